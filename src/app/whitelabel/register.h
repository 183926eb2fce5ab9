// The white-label area: the sidecar check that locks a branded copy to its
// hub at every start, the end-user lock of the builder, and the reseller's
// builder, preflight and package zip.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bindings.h"
#include "bind/bind.h"
#include "whitelabel/profile.h"

namespace deck::app {

Result<void> RegisterWhiteLabelBindings(bind::BindingTable& table);

// The start-up phase "whitelabel-sidecar": no sidecar, nothing happens; one
// that cannot be verified ends the process through the fatal handler; a
// verified one locks the settings to its hub, tenant and brand.
void applyWhiteLabelSidecar();

// The 32-byte sidecar signing key.
Result<std::string> whitelabelHMACKey();

// The refusal of every builder method in the end-user mode; none when the
// settings cannot be read.
Result<void> wlLockedErr();

// Replaceable for tests: where the sidecar is, where the key comes from,
// what ends the process, and which executable a package copies.
struct WhiteLabelHooks {
  std::function<std::string()> findSidecar = whitelabel::FindSidecarPath;
  std::function<Result<std::string>()> hmacKey = whitelabelHMACKey;
  std::function<void(const std::string& reason)> fatal;  // banner and exit code 1 when unset
  std::function<Result<std::string>()> baseBinary;        // the running program when unset
};
WhiteLabelHooks& WhiteLabelHooksForProcess();

// Writes the banner with the reason to standard error and exits with 1.
[[noreturn]] void whitelabelFatalBanner(const std::string& reason);

// The team-pack public key a package embeds, with warnings (it lives with the
// pack publishing methods, which own the signing key).
struct PackKeyResolution {
  std::string key;
  std::vector<std::string> warnings;
};
Result<PackKeyResolution> resolveWhiteLabelPackPubKey(const std::string& hub_url, const std::string& tenant_slug,
                                                      const std::string& given_key);
// Where end users fetch the reseller's pack: the hub address, "/api/v2/",
// the tenant slug as one escaped path segment, "/deck/teampack".
std::string teampackResellerPackURL(std::string_view hub_url, std::string_view tenant_slug);
// Registers (or refreshes) the system source "reseller" of a verified
// sidecar; a build without a pack key has none and registers nothing.
Result<void> teampackRegisterResellerSource(const std::string& hub_url, const std::string& tenant_slug,
                                            const std::string& pack_pub_key);
void teampackNoteResellerSourceResult(const std::optional<Error>& err);

// The builder's request; empty strings stand for absent values.
struct WhiteLabelInputs {
  std::string brandName, hubUrl, tenantSlug, primaryColor, logoBase64, supportContact, outputDir, iconPath,
      packPubKey;

  static constexpr std::string_view kTsName = "WhiteLabelInputs";
  static constexpr auto Fields() {
    using P = WhiteLabelInputs;
    return std::tuple{bind::Field("brandName", &P::brandName),       bind::Field("hubUrl", &P::hubUrl),
                      bind::Field("tenantSlug", &P::tenantSlug),     bind::Field("primaryColor", &P::primaryColor),
                      bind::Field("logoBase64", &P::logoBase64),     bind::Field("supportContact", &P::supportContact),
                      bind::Field("outputDir", &P::outputDir),       bind::Field("iconPath", &P::iconPath),
                      bind::Field("packPubKey", &P::packPubKey)};
  }
};

struct WhiteLabelOutput {
  std::string outputDir, binaryPath, sidecarPath, binarySha256, sidecarSha256;
  std::vector<std::string> notes;
};
void to_json(nlohmann::ordered_json& j, const WhiteLabelOutput& o);

struct BuildHistoryEntry {
  std::string builtAt, brandName, hubUrl, binaryPath, sha256;
};
void to_json(nlohmann::ordered_json& j, const BuildHistoryEntry& e);

struct PreflightCheck {
  std::string id;
  bool pass = false;
  std::string titleZh, titleEn, detailZh, detailEn;
};
struct PreflightReport {
  bool ok = false;
  std::vector<PreflightCheck> checks;
};
void to_json(nlohmann::ordered_json& j, const PreflightReport& r);

// Front-end methods, callable directly by tests.
Result<WhiteLabelOutput> BuildWhiteLabelPackage(const WhiteLabelInputs& in);
Result<nlohmann::ordered_json> PreviewWhiteLabelLogo(const std::string& logo_base64);
Result<std::vector<BuildHistoryEntry>> ListWhiteLabelBuilds(int64_t limit);
Result<PreflightReport> WhiteLabelPreflight(const std::string& hub_url, const std::string& tenant_slug);
Result<void> OpenWhiteLabelOutputDir(const std::string& dir);
Result<std::string> ZipWhiteLabelOutputDir(const std::string& dir);

// <data folder>/whitelabel-builds/<brand, lower-cased, other characters "-">.
std::string defaultBuildOutputDir(const std::string& brand);
std::string buildHistoryPath();

}  // namespace deck::app
