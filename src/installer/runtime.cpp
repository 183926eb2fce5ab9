#include "installer/runtime.h"

#include <nlohmann/json.hpp>

#include "appconfig/settings.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "installer/buncli.h"
#include "installer/manager.h"
#include "installer/portable.h"
#include "runtimepaths/runtimepaths.h"

#include <algorithm>

namespace deck::installer {

using Json = nlohmann::ordered_json;

void to_json(Json& j, const RuntimeStatus& s) {
  j = Json{{"id", s.ID},     {"name", s.Name},         {"installed", s.Installed}, {"version", s.Version},
           {"path", s.Path}, {"required", s.Required}, {"tools", s.Tools}};
}

void to_json(Json& j, const DepCheckResult& r) {
  j = Json{{"runtimes", Json::array()}, {"allMet", r.AllMet}};
  for (const auto& s : r.Runtimes) j["runtimes"].push_back(s);
}

void to_json(Json& j, const DepInstallResult& r) {
  j = Json{{"runtimeId", r.RuntimeIDValue}, {"success", r.Success}, {"version", r.Version}, {"message", r.Message}};
}

const std::map<std::string, std::vector<RuntimeID>>& chainRuntimeNeeds() {
  static const std::map<std::string, std::vector<RuntimeID>> t = {
      {"quarn", {"bun"}},       {"claude", {"none"}},   {"codex", {"none"}},    {"gemini", {"none"}},
      {"openclaw", {"nodejs", "bun"}}, {"picoclaw", {"none"}}, {"nullclaw", {"none"}}, {"zeroclaw", {"none"}}};
  return t;
}

const std::map<std::string, std::vector<RuntimeID>>& legacyRuntimeNeeds() {
  static const std::map<std::string, std::vector<RuntimeID>> t = {
      {"quarn", {"nodejs", "bun"}},    {"claude", {"nodejs", "bun"}}, {"codex", {"nodejs", "bun"}},
      {"gemini", {"nodejs", "bun"}},   {"openclaw", {"nodejs", "bun"}}, {"picoclaw", {"none"}},
      {"nullclaw", {"none"}},          {"zeroclaw", {"none"}}};
  return t;
}

bool installChainEnabled() {
  const std::string v = ToLowerASCII(TrimSpace(Getenv("KAVRA_INSTALL_CHAIN").value_or("")));
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  auto settings = appconfig::LoadAppSettings();
  if (!settings) return true;
  return !settings->disableInstallChain;
}

const std::map<std::string, std::vector<RuntimeID>>& runtimeNeeds() {
  return installChainEnabled() ? chainRuntimeNeeds() : legacyRuntimeNeeds();
}

std::string ToolEndpoint(std::string_view tool, std::string_view base_in) {
  std::string base(base_in);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const bool ends_v1 = base.size() > 2 && HasSuffix(base, "/v1");
  if (tool == "codex" || tool == "nullclaw" || tool == "picoclaw") return ends_v1 ? base : base + "/v1";
  if (ends_v1) base.resize(base.size() - 3);
  return base;
}

namespace {

bool entryExists(const std::string& p) { return Lstat(p).has_value(); }

// The entries matching dir/*/rest, in the sorted order of their names.
std::vector<std::string> globOne(const std::string& dir, std::string_view rest) {
  std::vector<std::string> out;
  auto entries = ListDir(dir);
  if (!entries) return out;
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string p = JoinPath(JoinPath(dir, n), rest);
    if (entryExists(p)) out.push_back(p);
  }
  return out;
}

// The stage sink of a plan's install, as the portable runtimes take it.
std::function<void(const std::string&, const std::string&)> stageOf(const Context& ctx) {
  const StageSink* sink = stageSinkFrom(ctx);
  if (!sink) return {};
  return [sink = *sink](const std::string& zh, const std::string& en) { sink(zh, en); };
}

Error bunNotFound() {
  return Error("未检测到 Bun 运行时（bun not found），请先安装 Bun: https://bun.sh");
}

}  // namespace

Result<std::string> BunRuntime::FindBun() {
  {
    std::lock_guard lock(mu_);
    if (!bunPath_.empty()) return bunPath_;
  }
  std::string hit;
  if (auto p = lookPath("bun")) {
    hit = *p;
  } else if (auto exe = PortableBunExe(); exe && entryExists(*exe)) {
    hit = *exe;
  } else {
    auto home = userHomeDir();
    if (!home) return Fail(Errorf("failed to get home directory: %w", home.error()));
    const std::string user = JoinPath(*home, ".bun/bin/bun");
    if (!entryExists(user)) return Fail(bunNotFound());
    hit = user;
  }
  std::lock_guard lock(mu_);
  bunPath_ = hit;
  return hit;
}

std::string BunRuntime::GetPath() const {
  std::lock_guard lock(mu_);
  return bunPath_;
}

Result<std::string> BunRuntime::InstallBunWithProgress(const Context& ctx_in, const BunInstallOptions& opts) {
  const Context ctx = ctx_in.WithTimeout(std::chrono::minutes(15));
  auto r = InstallPortableBun(ctx, opts);
  if (r) {
    std::lock_guard lock(mu_);
    bunPath_ = r->Path;
    return r->Path;
  }
  if (ctx.Done() || isIntegrityError(r.error())) return Fail(r.error());
  // Nothing is installed with this system's package manager: the user hears how to do it.
  return Fail(Errorf("%v；%v", r.error(), Error(std::string(kNoSystemInstall))));
}

Result<std::string> BunRuntime::InstallBun(const Context& ctx) { return InstallBunWithProgress(ctx, {}); }

Result<std::string> BunRuntime::EnsureBun(const Context& ctx) {
  if (auto p = FindBun()) return p;
  return InstallBunWithProgress(ctx, {});
}

Result<std::string> NodeRuntime::FindNode() {
  {
    std::lock_guard lock(mu_);
    if (!nodePath_.empty()) return nodePath_;
  }
  std::string hit;
  if (auto exe = runtimepaths::PortableNodeExe(); exe && entryExists(*exe)) {
    hit = *exe;
  } else if (auto p = lookPath("node")) {
    hit = *p;
  } else {
    auto home = userHomeDir();
    if (!home) return Fail(Errorf("failed to get home directory: %w", home.error()));
    std::vector<std::string> cands = {"/usr/local/bin/node"};
    for (auto& p : globOne(JoinPath(*home, ".nvm/versions/node"), "bin/node")) cands.push_back(std::move(p));
    for (auto& p : globOne(JoinPath(*home, ".local/share/fnm/node-versions"), "installation/bin/node")) {
      cands.push_back(std::move(p));
    }
    for (const auto& c : cands) {
      if (entryExists(c)) {
        hit = c;
        break;
      }
    }
    if (hit.empty()) {
      return Fail(Error("未检测到 Node.js 运行时（node not found），请先安装 Node.js 22+: https://nodejs.org"));
    }
  }
  std::lock_guard lock(mu_);
  nodePath_ = hit;
  return hit;
}

std::string NodeRuntime::GetPath() const {
  std::lock_guard lock(mu_);
  return nodePath_;
}

Result<std::string> NodeRuntime::GetVersion(const Context& ctx) {
  auto node = FindNode();
  if (!node) return Fail(node.error());
  auto out = runCmd(ctx.WithTimeout(std::chrono::seconds(5)), *node, {"--version"});
  if (!out) return Fail(Errorf("failed to get node version: %w", out.error()));
  return extractVersion(*out);
}

Result<std::string> NodeRuntime::InstallNode(const Context&) { return Fail(Error(std::string(kNoSystemInstall))); }

bool NodeRuntime::MeetsMinVersion(const Context& ctx, int major) {
  auto v = GetVersion(ctx);
  if (!v) return false;
  const std::string first = v->substr(0, v->find('.'));
  if (first.empty() || !std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoi(first) >= major;
}

Result<std::string> NodeRuntime::InstallPortableNode(const Context& ctx, const ProgressFn& progress,
                                                     const std::function<void(const std::string&, const std::string&)>& stage) {
  auto r = installPortableNodeFiles(ctx, progress, stage);
  if (!r) return r;
  std::lock_guard lock(mu_);
  nodePath_ = *r;
  return *r;
}

Result<std::string> findBun() {
  if (auto p = lookPath("bun")) return p;
  auto home = userHomeDir();
  if (home) {
    const std::string user = JoinPath(*home, ".bun/bin/bun");
    if (entryExists(user)) return user;
  }
  return Fail(Error("bun not found"));
}

Result<std::vector<DepInstallResult>> Manager::EnsureToolDependencies(const Context& ctx, const std::string& id) {
  std::vector<DepInstallResult> out;
  const auto& needs = runtimeNeeds();
  auto it = needs.find(id);
  if (it == needs.end()) return out;
  for (const auto& rt : it->second) {
    // OpenClaw's installer picks (or prepares) a Node.js its own version rule
    // accepts and explains a refusal; the general check would answer first
    // with a weaker rule and a vaguer message.
    if (id == "openclaw" && rt == "nodejs") continue;
    out.push_back(InstallDependencyWithProgress(ctx, rt, nullptr));
    if (!out.back().Success) break;
  }
  return out;
}

DepCheckResult Manager::CheckDependencies(const Context& ctx) {
  const auto& needs = runtimeNeeds();
  std::vector<std::string> node_tools, bun_tools;
  auto add = [](std::vector<std::string>& v, const std::string& id) {
    if (std::find(v.begin(), v.end(), id) == v.end()) v.push_back(id);
  };
  for (const auto& [id, list] : needs) {
    for (const auto& rt : list) {
      if (rt == "nodejs") add(node_tools, id);
      if (rt == "bun") add(bun_tools, id);
    }
  }
  DepCheckResult out;
  out.AllMet = true;
  if (!node_tools.empty()) {
    RuntimeStatus st{"nodejs", "Node.js", false, "", "", true, node_tools};
    if (nodeRuntime_) {
      if (auto p = nodeRuntime_->FindNode()) {
        st.Installed = true;
        st.Path = *p;
        if (auto v = nodeRuntime_->GetVersion(ctx)) st.Version = *v;
      }
    }
    out.AllMet = out.AllMet && st.Installed;
    out.Runtimes.push_back(std::move(st));
  }
  if (!bun_tools.empty()) {
    RuntimeStatus st{"bun", "Bun", false, "", "", true, bun_tools};
    if (runtime_) {
      if (auto p = runtime_->FindBun()) {
        st.Installed = true;
        st.Path = *p;
      }
    }
    out.AllMet = out.AllMet && st.Installed;
    out.Runtimes.push_back(std::move(st));
  }
  std::vector<std::string> standalone;
  for (const auto& [id, list] : runtimeNeeds()) {
    if (list == std::vector<RuntimeID>{"none"}) add(standalone, id);
  }
  if (!standalone.empty()) out.Runtimes.push_back({"none", "Standalone", true, "", "", false, standalone});
  return out;
}

DepInstallResult Manager::InstallDependencyWithProgress(const Context& ctx, const std::string& runtime_id,
                                                        const ProgressFn& progress) {
  DepInstallResult r;
  r.RuntimeIDValue = runtime_id;
  if (runtime_id == "none") {
    r.Success = true;
    r.Message = "无需运行时";
  } else if (runtime_id == "nodejs") {
    if (!nodeRuntime_) {
      r.Message = "Node.js 运行时未初始化（node runtime not initialized）";
    } else if (nodeRuntime_->FindNode() && nodeRuntime_->MeetsMinVersion(ctx, 22)) {
      r.Success = true;
      if (auto v = nodeRuntime_->GetVersion(ctx)) r.Version = *v;
      r.Message = "已安装";
    } else {
      auto portable = nodeRuntime_->InstallPortableNode(ctx, progress, stageOf(ctx));
      Result<std::string> installed = portable;
      if (!portable) {
        auto fallback = nodeRuntime_->InstallNode(ctx);
        if (!fallback) {
          r.Message = Sprintf("内置 Node.js 下载失败（%v）；系统包管理器回退也失败（%v）", portable.error(), fallback.error());
          return r;
        }
        installed = fallback;
      }
      r.Success = true;
      if (auto v = nodeRuntime_->GetVersion(ctx)) r.Version = *v;
      r.Message = "已安装至 " + *installed;
    }
  } else if (runtime_id == "bun") {
    if (!runtime_) {
      r.Message = "Bun 运行时未初始化（bun runtime not initialized）";
    } else if (runtime_->FindBun()) {
      r.Success = true;
      r.Message = "已安装";
    } else if (auto p = runtime_->InstallBunWithProgress(ctx, {progress, stageOf(ctx)})) {
      r.Success = true;
      r.Message = "已安装至 " + *p;
    } else {
      r.Message = p.error().message();
    }
  } else {
    r.Message = "未知运行时（unknown runtime）: " + runtime_id;
  }
  return r;
}

}  // namespace deck::installer
