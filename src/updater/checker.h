// The release and version checkers: is there a newer build of the program
// (the maker's hub first, the public release repository on GitHub second),
// and which versions of the package-managed coding tools are the latest (the
// cloud tool-versions endpoint, else the npm registry). They keep no state;
// any number of checks may run at once.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace deck::platform::http {
class Transport;
}

namespace deck::updater {

// The latest version of a source that could not be reached.
inline constexpr std::string_view kUnknownOffline = "unknown (offline)";

// The answer of every update check.
struct UpdateInfo {
  std::string name;            // what the caller asked about
  std::string currentVersion;  // as the caller passed it
  std::string latestVersion;
  bool updateAvailable = false;
  std::string downloadUrl;   // program checks only; left out when empty
  std::string releaseNotes;  // program checks only; left out when empty
};
nlohmann::ordered_json ToJSON(const UpdateInfo& info);

// Both versions present and the latest one newer.
bool updateAvailable(std::string_view latest, std::string_view current);

// One source of the program's latest release.
class Checker {
 public:
  virtual ~Checker() = default;
  virtual Result<UpdateInfo> CheckUpdate(std::string_view name, std::string_view current) const = 0;
};

// Build settings: the public release repository and the official release
// domain that hub download addresses may point at.
std::string_view ReleaseOwner();
std::string_view ReleaseRepo();
std::string_view OfficialReleaseDomain();
// Where the checkers ask: KAVRA_GITHUB_API_URL, else GitHub's REST API;
// KAVRA_NPM_REGISTRY_URL, else the public npm registry (trailing "/" removed).
std::string GitHubAPIBase();
std::string NpmRegistryBase();

// "amd64" or "arm64": the machine this build runs on.
std::string_view HostArch();

// The maker's hub's release endpoint.
class HubReleaseChecker final : public Checker {
 public:
  // Spaces and every trailing "/" are trimmed from endpoint. A null
  // transport means the process-wide one.
  explicit HubReleaseChecker(std::string_view endpoint, std::shared_ptr<platform::http::Transport> transport = nullptr);
  Result<UpdateInfo> CheckUpdate(std::string_view name, std::string_view current) const override;
  const std::string& endpoint() const { return endpoint_; }

  std::chrono::milliseconds timeout{5000};

 private:
  std::string endpoint_;
  std::shared_ptr<platform::http::Transport> transport_;
};

// The latest release of the public release repository.
class GitHubChecker final : public Checker {
 public:
  GitHubChecker(std::string owner, std::string repo, std::string api_base = GitHubAPIBase(),
                std::shared_ptr<platform::http::Transport> transport = nullptr);
  // An unreachable GitHub is no error: the answer says "unknown (offline)".
  Result<UpdateInfo> CheckUpdate(std::string_view name, std::string_view current) const override;
  // The notes of one released version (tag "v<version>", then "<version>");
  // empty without error when neither tag exists.
  Result<std::string> FetchReleaseNotes(std::string_view version) const;

  std::chrono::milliseconds timeout{15000};

 private:
  std::string owner_;
  std::string repo_;
  std::string apiBase_;
  std::shared_ptr<platform::http::Transport> transport_;
};

// The public npm registry's latest-version documents.
class NpmChecker {
 public:
  explicit NpmChecker(std::string registry_base = NpmRegistryBase(),
                      std::shared_ptr<platform::http::Transport> transport = nullptr);
  // pkg goes into the path as it is, scope and "/" included.
  Result<UpdateInfo> CheckUpdate(std::string_view pkg, std::string_view current) const;
  // claude, codex, gemini and openclaw, keyed by tool id; a failed check
  // gives the latest version "unknown". Never fails.
  std::map<std::string, UpdateInfo> CheckAllTools(const std::map<std::string, std::string>& installed) const;

  std::chrono::milliseconds timeout{15000};

 private:
  std::string registryBase_;
  std::shared_ptr<platform::http::Transport> transport_;
};

// The maker's cloud list of the tools' latest versions.
class CloudVersionChecker {
 public:
  CloudVersionChecker(std::string_view endpoint, std::chrono::milliseconds timeout,
                      std::shared_ptr<platform::http::Transport> transport = nullptr);
  Result<std::map<std::string, std::string>> FetchAllVersions(const Context& ctx) const;

 private:
  std::string endpoint_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<platform::http::Transport> transport_;
};

// The program's check: a hub that reports an update wins; otherwise
// GitHub's answer (offline included); the hub's when GitHub failed.
Result<UpdateInfo> checkUpdateWithFallback(std::string_view name, std::string_view current, const Checker* hub,
                                           const Checker& github);

// A hub's download address must be https on the official release domain
// (or below it) or on the hub's own host.
Result<void> validateMirrorDownloadURL(std::string_view download_url, std::string_view hub_endpoint,
                                       std::string_view official_domain = OfficialReleaseDomain());

// A release asset built for this platform ("linux" and "x64"/"amd64", or
// "arm64"/"aarch64"); checksum, signature and text files never match.
bool matchesPlatformAsset(std::string_view name, std::string_view os = "linux", std::string_view arch = HostArch());

}  // namespace deck::updater
