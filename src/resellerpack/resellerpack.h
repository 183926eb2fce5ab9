// The reseller's side of team packs: a pack folder turned into a
// byte-for-byte reproducible gzip-compressed tar archive with its digest,
// the Ed25519 signing key sealed for the current user, the version rule, and
// publishing the signed archive through the hub's admin interface.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "hub/admin/reports.h"
#include "teampack/pack.h"

namespace deck::resellerpack {

// What the preview shows of a pack folder.
struct BuildView {
  std::string Name;
  std::string Version;
  int64_t Files = 0;
  int64_t Bytes = 0;
  // Always the six keys "skills", "rules", "agents", "mcp", "hooks", "env".
  std::map<std::string, int64_t> Resources;
  std::vector<std::string> Risks;    // left out of the JSON when empty
  std::vector<std::string> Blocked;  // left out of the JSON when empty
};

// The publishable result; held in memory only.
struct Built {
  std::string Name;
  std::string Version;
  std::string Archive;
  std::string SHA256;  // lower-case hex of the archive's digest
  int64_t Files = 0;
  int64_t Bytes = 0;
};

struct KeyInfo {
  bool Exists = false;
  std::string PubKeyHex;  // left out when empty
  std::string CreatedAt;  // left out when empty
};

struct PublishResult {
  std::string Version;
  std::string SHA256;
  int64_t Size = 0;
  int64_t UpdatedAt = 0;
  std::string PackURL;
};

struct RemoteMeta {
  bool Published = false;
  std::string Version;  // the rest left out when empty or zero
  std::string SHA256;
  int64_t Size = 0;
  int64_t UpdatedAt = 0;
};

void to_json(nlohmann::ordered_json& j, const BuildView& v);
void to_json(nlohmann::ordered_json& j, const KeyInfo& v);
void to_json(nlohmann::ordered_json& j, const PublishResult& v);
void to_json(nlohmann::ordered_json& j, const RemoteMeta& v);

// The hub accepts compressed archives up to this size, inclusive.
inline constexpr int64_t kMaxArchiveBytes = 8388608;
inline constexpr int64_t kMaxKeyFileBytes = 65536;
inline constexpr std::string_view kKeyFileName = "key.json";

// The archive and its view; an error only when the folder cannot be used at
// all or the archive cannot be written. A pack problem is a Blocked line of
// the view, and then there is no Built.
struct BuildOutcome {
  std::optional<resellerpack::Built> built;
  BuildView view;
};
Result<BuildOutcome> Build(std::string_view folder);

// Creates the signing key in the folder; an existing key is kept unless
// overwrite is true.
Result<KeyInfo> GenerateKey(const std::string& folder, bool overwrite);
// No key file: Exists false and no error.
Result<KeyInfo> LoadKey(const std::string& folder);
// 128 lower-case hex characters of the Ed25519 signature of message.
Result<std::string> SignWithKey(const std::string& folder, std::string_view message);

// Nothing when the version meets the grammar; from_manifest picks the
// wording of the refusal.
std::optional<Error> ValidateVersion(std::string_view version, bool from_manifest);
// "版本号只能含字母、数字和 . _ + -(1-64 位)", wrapped by every refusal.
const Error& ErrVersionGrammar();

using UploadFunc = std::function<Result<hub::admin::TeamPackMeta>(
    const Context& ctx, std::string_view slug, std::string_view version, std::string_view archive,
    std::string_view sig_hex)>;
using SignFunc = std::function<Result<std::string>(std::string_view archive)>;

// Signs and uploads a built pack; the hub's answer must carry the archive's
// digest. The result's PackURL is left for the caller.
Result<PublishResult> Publish(const Context& ctx, const UploadFunc& upload, const SignFunc& sign,
                              std::string_view slug, std::string_view version, const Built* built);

// Pieces visible to the package's tests.
std::string treeErrText(const Error& err);
std::vector<std::string> splitErr(const Error& err);
// "earlier / later" for the first two paths equal but for letter case.
std::optional<std::string> caseClash(const teampack::FileMap& files);
std::vector<std::string> riskLines(const teampack::Pack& pack, const std::vector<std::string>& warnings);
Result<std::string> deterministicTarGz(const teampack::FileMap& files);
struct KeyFile {
  std::string PubHex;
  std::string PrivSealed;
  std::string CreatedAt;
};
Result<KeyFile> readKeyFile(const std::string& folder);
void zero(std::string& bytes);

}  // namespace deck::resellerpack
