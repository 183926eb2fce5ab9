// What to download for a tool published as release assets on the code
// forge, and the SHA-256 it must have: the latest release, the one asset
// built for this system and processor (chosen from the tokens in the asset
// names), and the digest from the release's own checksum list. Also the
// wording of network and HTTP failures the installs share.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace deck::installer {

struct GitHubAsset {
  std::string Name;
  std::string BrowserDownloadURL;
};

struct GitHubRelease {
  std::string TagName;
  std::vector<GitHubAsset> Assets;
};

// The release API's base (KAVRA_GITHUB_API_URL, else the public API);
// replaceable for tests, empty restores the default.
std::string ReleaseAPIBase();
void SetReleaseAPIBaseForTest(std::string base);

Result<GitHubRelease> fetchLatestRelease(const Context& ctx, std::string_view owner, std::string_view repo);

struct AssetChoice {
  std::string url;
  std::string name;  // both empty when nothing fits
};
// goos "windows", "darwin" or anything else (Linux); goarch "amd64", "arm64".
AssetChoice findPlatformAssetFor(std::string_view goos, std::string_view goarch,
                                 const std::vector<GitHubAsset>& assets);

struct OfficialChecksum {
  std::string digest;  // 64 lower-case hex digits; empty without a checksum list
  std::string note;
};
Result<OfficialChecksum> officialChecksumFor(const Context& ctx, const std::vector<GitHubAsset>& assets,
                                             std::string_view file_name);

// The lower-cased digest of the first line naming file_name, or empty.
std::string parseChecksumList(std::string_view text, std::string_view file_name);

enum class ArchClass { kAmd64, kArm64, kUniversal };

// Each takes a lower-cased asset name.
bool isChecksumAsset(std::string_view lower);
bool nonBinaryAsset(std::string_view lower);
std::set<ArchClass> assetArches(std::string_view lower);
bool hasOtherArchToken(std::string_view lower);
// The token occurs with no ASCII letter or digit directly on either side.
bool hasToken(std::string_view name, std::string_view token);

// One GET of a small text; a status other than 200 is "HTTP <code>"; the
// body beyond limit is dropped.
Result<std::string> fetchSmallText(const Context& ctx, const std::string& url, size_t limit);

// Chinese reason of a download or request failure.
std::string networkReason(const Error& err);
std::string httpStatusReason(int status);
bool isLikelyGitHubBlocked(std::string_view text);

// The next step after a network failure, with the proxy hint when the
// failure looks like a blocked connection.
std::string networkNextStep(std::string_view err_text);

}  // namespace deck::installer
