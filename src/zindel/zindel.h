// The maker's sibling products: the static table of seven, the launcher
// (web products opened with the user's platform token, Fabrin started from
// where it is installed, local services only observed), the Fabrin locator
// and installer download, and the parallel reachability check.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "toolmanifest/manifest.h"

namespace deck::zindel {

// "web", "desktop", "local" or "service".
using ProductKind = std::string;

inline constexpr std::string_view kNotInstalled = "product not installed";
inline constexpr std::string_view kLocalOnly = "请在本机启动该产品(Deck 只观察,不代为启动)";
inline constexpr std::string_view kFabrinTool = "kavra-fabrin";

struct ZindelProduct {
  std::string ID, Name, Description;
  ProductKind Kind;
  std::string LaunchURL, DownloadURL, ServiceURL;
};

struct ZindelStatus {
  std::string ProductID;
  bool Available = false;
  int64_t LatencyMs = 0;
  std::string Version, Error;
};

void to_json(nlohmann::ordered_json& j, const ZindelProduct& p);
void to_json(nlohmann::ordered_json& j, const ZindelStatus& s);

// The seven rows, a fresh copy each call; the web addresses come from
// KAVRA_ZINDEL_TOLLEN_URL, KAVRA_ZINDEL_FABRIN_RELEASES_URL and KAVRA_ZINDEL_CORLAN_URL.
std::vector<ZindelProduct> Products();

using OpenURL = std::function<void(const std::string&)>;
Result<void> Launch(const ZindelProduct& p, const std::string& token, const OpenURL& open);
std::string appendToken(const std::string& address, const std::string& token);

Result<std::string> FindFabrinExe();
struct Asset {
  std::string URL, SHA256;
};
Result<Asset> FabrinAsset(const toolmanifest::Manifest* manifest);
// The manifest's platform key of this machine ("linux/amd64").
std::string platformKey();
Result<void> DownloadFabrin(const Context& ctx, const toolmanifest::Manifest* manifest, const std::string& destDir,
                            const std::function<void(int percent)>& progress);
Result<void> launchInstaller(const std::string& path);

std::vector<ZindelStatus> CheckStatus(const Context& ctx, const std::vector<ZindelProduct>& products);
struct Ping {
  int64_t LatencyMs = -1;
  bool Available = false;
};
Ping pingURL(const Context& ctx, const std::string& address);

}  // namespace deck::zindel
