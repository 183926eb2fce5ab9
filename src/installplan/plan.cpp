/*
 * Decides which install routes become steps for one tool and which are skipped, then renders the
 * result as JSON. BuildPlan walks strategyOrder and asks evaluate about each id. evaluate
 * condenses the probe and the spec into Facts and takes the first row of kRules that belongs to
 * the id and holds. That row supplies the text, and its code tells a skip from a step, so the
 * order of rows within a route sets which reason the user sees. No state is kept between calls.
 */
#include "installplan/plan.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace deck::installplan {
namespace {

// What the rules look at: the probe, the ToolSpec and two facts several of them share.
struct Facts {
  // References into the arguments of evaluate, so a Facts must not outlive that call.
  const Env& env;
  const ToolSpec& spec;
  bool node_available;
  bool platform_fits;
};

// An empty answer, meaning not probed, is not a no, so a missing probe leaves the route in the
// plan.
bool No(const Reach& r) { return r == ReachNo; }

// One row of a route's rules. The rows of a route are tested in order and the
// first that holds decides; a row without a code is the route's step.
struct Rule {
  // Matched against the route id; rows of other routes are passed over, so only the order within
  // one route matters.
  std::string_view id;
  // A plain function pointer, so the lambdas in the table cannot capture and must read everything
  // from Facts.
  bool (*holds)(const Facts&);
  std::string_view code;
  std::string_view zh;
  std::string_view en;
};

// Used by the last row of each route, so a known id is decided within its own rows. A row placed
// after it for the same route would never be reached.
constexpr bool Always(const Facts&) { return true; }

// Every route's rules with both texts of every skip and step, one row each.
const Rule kRules[] = {
    {StrategyNative, [](const Facts& f) { return !f.spec.Native.has_value(); }, "no-native",
     "这个工具没有官方安装程序", "This tool has no official installer"},
    {StrategyNative, [](const Facts& f) { return !f.platform_fits; }, "platform",
     "官方安装程序不支持这台电脑的系统或架构", "The official installer does not support this OS or architecture"},
    {StrategyNative, [](const Facts& f) { return No(f.env.OfficialMeta); }, "official-unreachable",
     "现在连不上官方的版本信息", "The official version info is unreachable right now"},
    {StrategyNative, [](const Facts& f) { return No(f.env.OfficialBlob); }, "official-unreachable",
     "现在连不上官方的下载服务器", "The official download server is unreachable right now"},
    {StrategyNative, Always, "", "官方安装程序：下载后校验官方校验值再运行，装完自带自动更新",
     "Official installer: downloaded, checked against the official checksum, then run; it updates itself"},

    {StrategyMirror, [](const Facts& f) { return !f.spec.Native || !f.spec.Native->MirrorSources; }, "no-mirror",
     "这个工具没有可用的国内镜像", "No China mirror is available for this tool"},
    {StrategyMirror, [](const Facts& f) { return !f.platform_fits; }, "platform",
     "镜像文件不适用于这台电脑的系统或架构", "The mirrored file does not fit this OS or architecture"},
    {StrategyMirror, [](const Facts& f) { return No(f.env.OfficialMeta); }, "no-official-hash",
     "取不到官方校验值，不安装没法校验的文件",
     "The official checksum cannot be fetched, so an unverifiable file is not installed"},
    {StrategyMirror, [](const Facts& f) { return No(f.env.MirrorBlob); }, "mirror-unreachable",
     "国内镜像现在也连不上", "The China mirror is unreachable too"},
    {StrategyMirror, Always, "", "国内镜像直接下载同一个文件，仍用官方校验值核对",
     "Same file from the China mirror, still checked against the official checksum"},

    {StrategyWinget, [](const Facts& f) { return f.env.GOOS != "windows"; }, "not-windows",
     "winget 只在 Windows 上有", "winget is Windows-only"},
    {StrategyWinget, [](const Facts& f) { return f.spec.WingetID.empty(); }, "no-winget-id",
     "这个工具没有上架 winget", "This tool is not in winget"},
    {StrategyWinget, [](const Facts& f) { return No(f.env.Winget); }, "winget-missing",
     "这台电脑没有 winget（应用安装程序）", "winget (App Installer) is not on this PC"},
    {StrategyWinget, Always, "", "用系统自带的 winget 安装，它会自己校验",
     "Install with the built-in winget, which verifies packages itself"},

    {StrategyNpm, [](const Facts& f) { return f.spec.NpmPackage.empty(); }, "no-npm-package",
     "这个工具没有 npm 安装包", "This tool has no npm package"},
    {StrategyNpm, [](const Facts& f) { return No(f.env.NpmRegistry); }, "npm-unreachable",
     "npm 软件源现在连不上", "The npm registry is unreachable right now"},
    {StrategyNpm, [](const Facts& f) { return !f.node_available; }, "node-unavailable",
     "没有可用的 Node.js，也下载不到", "No usable Node.js, and it cannot be downloaded"},
    {StrategyNpm, Always, "", "通过 npm 软件源安装（走已设置的镜像）",
     "Install from the npm registry (through the configured mirror)"},

    // Bun shares npm's registry and Node conditions, tested before its own.
    {StrategyBun, [](const Facts& f) { return !f.spec.Bun; }, "no-bun",
     "这个工具没有备用安装通道", "This tool has no fallback channel"},
    {StrategyBun, [](const Facts& f) { return No(f.env.NpmRegistry); }, "npm-unreachable",
     "npm 软件源现在连不上", "The npm registry is unreachable right now"},
    {StrategyBun, [](const Facts& f) { return !f.node_available; }, "node-unavailable",
     "没有可用的 Node.js，也下载不到", "No usable Node.js, and it cannot be downloaded"},
    {StrategyBun, [](const Facts& f) { return !f.env.BunPresent && No(f.env.BunDist); }, "bun-unavailable",
     "没有 Bun，也下载不到", "No Bun, and it cannot be downloaded"},
    {StrategyBun, Always, "", "最后的备用通道（Bun）", "Last-resort channel (Bun)"},

    {StrategyManual, [](const Facts& f) { return f.spec.ManualURL.empty(); }, "no-manual",
     "没有手动指引页面", "No manual guide page"},
    {StrategyManual, Always, "", "以上都不行时，给出官方页面和手动步骤",
     "If everything above fails, an official page and manual steps"},
};

// The decision for an id that has no rows. Its code is not empty, so evaluate turns it into a skip
// that still carries the id it was asked about.
const Rule kUnknown = {"", Always, "unknown", "未知通道", "Unknown channel"};

// Both suffixes begin with their own separator because they are appended directly to the end of a
// step's reason.
constexpr std::string_view kPathSuffixZH = "；会把命令所在目录加入你的用户 PATH，取消或卸载时一并撤销";
constexpr std::string_view kPathSuffixEN = "; it adds the command folder to your user PATH, which is undone on cancel or uninstall";

// A tool without a native spec counts as fitting, which keeps the platform rows from hiding the
// real reason; the no-native and no-mirror rows deal with it. Otherwise the match is exact on
// "goos/goarch", so windows and amd64 must appear as "windows/amd64".
bool PlatformFits(const Env& env, const ToolSpec& spec) {
  if (!spec.Native || spec.Native->Platforms.empty()) return true;
  const std::string want = env.GOOS + "/" + env.GOARCH;
  const auto& p = spec.Native->Platforms;
  return std::find(p.begin(), p.end(), want) != p.end();
}

// An empty list becomes JSON null, not [], so readers of the JSON have to accept both null and an
// array. Elements are converted through their own to_json.
nlohmann::ordered_json ListOrNull(const auto& items) {
  if (items.empty()) return nullptr;
  auto arr = nlohmann::ordered_json::array();
  for (const auto& it : items) arr.push_back(it);
  return arr;
}

}  // namespace

// Gives 0 for "native" and 5 for "manual"; callers have to check for -1 before using the result as
// an index.
int strategyRank(std::string_view id) {
  for (std::size_t i = 0; i < strategyOrder.size(); ++i) {
    if (strategyOrder[i] == id) return static_cast<int>(i);
  }
  return -1;
}

std::variant<Step, Skip> evaluate(std::string_view id, const Env& env, const ToolSpec& spec) {
  // Node counts as available when it is installed or when its download source did not answer "no".
  // With NodePresent false, an empty NodeDist gives true and "no" gives false.
  const bool node_available = env.NodePresent || env.NodeDist != ReachNo;
  const Facts facts{env, spec, node_available, PlatformFits(env, spec)};
  const Rule* decided = &kUnknown;
  for (const Rule& r : kRules) {
    // The first match wins. For npm with the registry at "no" and no usable Node.js, the registry
    // row comes first, so the skip says npm-unreachable and the Node.js row is not tested.
    if (r.id == id && r.holds(facts)) {
      decided = &r;
      break;
    }
  }
  Text reason{std::string(decided->zh), std::string(decided->en)};
  if (!decided->code.empty()) return Skip{std::string(id), std::string(decided->code), std::move(reason)};
  // Only a kept native or mirror step reaches this with the PATH note; skips have already
  // returned. Both routes run the same vendor installer, so both tell the user about the PATH
  // change.
  if ((id == StrategyNative || id == StrategyMirror) && env.GOOS == "windows" && spec.Native &&
      spec.Native->WritesUserPath) {
    reason.ZH += kPathSuffixZH;
    reason.EN += kPathSuffixEN;
  }
  return Step{std::string(id), std::move(reason)};
}

// Each id in strategyOrder goes to exactly one of the two lists, and appending in that order keeps
// both lists sorted by rank.
Plan BuildPlan(const Env& env, const ToolSpec& spec) {
  Plan plan;
  plan.Tool = spec.Tool;
  plan.Env = env;
  for (std::string_view id : strategyOrder) {
    auto decided = evaluate(id, env, spec);
    if (auto* step = std::get_if<Step>(&decided)) {
      plan.Steps.push_back(std::move(*step));
    } else {
      // The variant has only two alternatives, so once it is not a Step this get cannot throw.
      plan.Skipped.push_back(std::get<Skip>(std::move(decided)));
    }
  }
  return plan;
}

bool Plan::Has(std::string_view id) const {
  return std::any_of(Steps.begin(), Steps.end(), [&](const Step& s) { return s.ID == id; });
}

std::vector<StrategyID> Plan::IDs() const {
  std::vector<StrategyID> ids;
  ids.reserve(Steps.size());
  for (const auto& s : Steps) ids.push_back(s.ID);
  return ids;
}

// A braced list of string-keyed pairs becomes a JSON object, and ordered_json keeps the keys in
// the order written.
void to_json(nlohmann::ordered_json& j, const Text& t) { j = {{"zh", t.ZH}, {"en", t.EN}}; }

// The probe answers are written as they are, so a source that was not probed appears as an empty
// string, while the two present fields are booleans.
void to_json(nlohmann::ordered_json& j, const Env& e) {
  j = {{"goos", e.GOOS},
       {"goarch", e.GOARCH},
       {"officialMeta", e.OfficialMeta},
       {"officialBlob", e.OfficialBlob},
       {"mirrorBlob", e.MirrorBlob},
       {"winget", e.Winget},
       {"npmRegistry", e.NpmRegistry},
       {"nodePresent", e.NodePresent},
       {"nodeDist", e.NodeDist},
       {"bunPresent", e.BunPresent},
       {"bunDist", e.BunDist}};
}

void to_json(nlohmann::ordered_json& j, const Step& s) { j = {{"id", s.ID}, {"reason", s.Reason}}; }

void to_json(nlohmann::ordered_json& j, const Skip& s) {
  j = {{"id", s.ID}, {"code", s.Code}, {"reason", s.Reason}};
}

// Env and the list elements go through the overloads above. A plan in which no route was skipped
// has "skipped": null.
void to_json(nlohmann::ordered_json& j, const Plan& p) {
  j = nlohmann::ordered_json::object();
  j["tool"] = p.Tool;
  j["env"] = p.Env;
  j["steps"] = ListOrNull(p.Steps);
  j["skipped"] = ListOrNull(p.Skipped);
}

}  // namespace deck::installplan
