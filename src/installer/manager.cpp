/*
 * Routes requests by tool id to the registered installers and gathers their answers. Single-tool
 * calls look the installer up with find and return an error for an unknown id, while the calls
 * over all tools carry on past a failing tool and report it in their result. InstallTool also
 * consults the current manifest and the tool's dependencies before it runs the installer. The
 * manifest is shared state guarded by mu_, and SetManifest also passes its download details on to
 * the installers that accept them.
 */
#include "installer/manager.h"

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/strings.h"
#include "installer/claw.h"
#include "installer/clis.h"
#include "installer/openclaw.h"
#include "installer/quarn.h"

namespace deck::installer {

using Json = nlohmann::ordered_json;

void to_json(Json& j, const ToolStatus& s) {
  j = Json{{"name", s.Name},
           {"installed", s.Installed},
           {"version", s.Version},
           {"latestVersion", s.LatestVersion},
           {"updateAvailable", s.UpdateAvailable},
           {"path", s.Path}};
}

// helpUrl is added only when there is one, so readers must treat the key as optional.
void to_json(Json& j, const InstallResult& r) {
  j = Json{{"tool", r.Tool}, {"success", r.Success}, {"version", r.Version}, {"message", r.Message}};
  if (!r.HelpURL.empty()) j["helpUrl"] = r.HelpURL;
}

// This order decides both the sequence of the calls over all tools and the list in the
// unknown-tool message. A tool missing here is skipped by those calls even if it has an installer.
const std::vector<std::string>& ToolOrder() {
  static const std::vector<std::string> order = {"quarn",    "claude",   "codex",    "gemini",
                                                 "picoclaw", "nullclaw", "zeroclaw", "openclaw"};
  return order;
}

std::string PlatformKey() {
#if defined(__aarch64__)
  // The choice is made when the program is built, and anything but 64-bit ARM counts as amd64.
  return "linux/arm64";
#else
  return "linux/amd64";
#endif
}

Error UnknownToolError(std::string_view id) {
  return Errorf("未知工具（unknown tool）: %s，可选值: %s", id, Join(ToolOrder(), ", "));
}

Manager::Manager(InstallerMap installers)
    : installers_(std::move(installers)),
      runtime_(std::make_shared<BunRuntime>()),
      nodeRuntime_(std::make_shared<NodeRuntime>()) {}

std::unique_ptr<Manager> NewManager() {
  // Each tool's installer joins this map when it exists; all share one Bun.
  auto bun = std::make_shared<BunRuntime>();
  auto mgr = std::make_unique<Manager>(Manager::InstallerMap{
      {"quarn", std::make_shared<QuarnInstaller>(bun)},
      {"claude", std::make_shared<ClaudeInstaller>(bun)},
      {"codex", std::make_shared<CodexInstaller>(bun)},
      {"gemini", std::make_shared<GeminiInstaller>(bun)},
      {"picoclaw", std::make_shared<PicoClawInstaller>()},
      {"nullclaw", std::make_shared<NullClawInstaller>()},
      {"zeroclaw", std::make_shared<ZeroClawInstaller>()},
      {"openclaw", std::make_shared<OpenClawInstaller>(bun)},
  });
  // Passes the manager's own Node runtime back unchanged together with the Bun the installers
  // hold, so both sides work with the same Bun object.
  mgr->useRuntimes(mgr->GetNodeRuntime(), bun);
  return mgr;
}

// The pointer stays owned by the map; null means that no installer is registered under the id.
ToolInstaller* Manager::find(const std::string& id) const {
  auto it = installers_.find(id);
  return it == installers_.end() ? nullptr : it->second.get();
}

std::map<std::string, ToolStatus> Manager::DetectAll(const Context& ctx) {
  std::map<std::string, ToolStatus> out;
  for (const auto& [id, inst] : installers_) {
    auto st = inst->Detect(ctx);
    if (st) {
      out[id] = *st;
    } else {
      // A failed detection still gives the tool an entry, shown as not installed, so the map
      // covers every registered id.
      ToolStatus missing;
      missing.Name = id;
      out[id] = missing;
    }
  }
  return out;
}

Result<InstallResult> Manager::InstallTool(const Context& ctx, const std::string& id) {
  ToolInstaller* inst = find(id);
  if (!inst) return Fail(UnknownToolError(id));
  toolmanifest::ManifestPtr manifest;
  {
    // The lock is held just for the copy, as detection and installation below can take long. The
    // rest of the call works from this one manifest even if SetManifest swaps in another.
    std::lock_guard lock(mu_);
    manifest = manifest_;
  }
  if (manifest) {
    auto it = manifest->tools.find(id);
    if (it != manifest->tools.end()) {
      // Success stays false, and the call ends before any detection, dependency or installer work.
      if (it->second.status == toolmanifest::kComingSoon) {
        InstallResult r;
        r.Tool = id;
        r.Message = Sprintf("%s 暂未发布稳定版 — Kavra 上架后在 Deck 中刷新即可一键安装", id);
        return r;
      }
      if (const std::string& latest = it->second.latest_version; !latest.empty()) {
        // Versions are compared as plain text, so 1.2.0 and v1.2.0 count as different and lead to
        // an install. A failed detection also falls through to the install.
        if (auto st = inst->Detect(ctx); st && st->Installed && st->Version == latest) {
          InstallResult r;
          r.Tool = id;
          r.Success = true;
          r.Version = latest;
          r.Message = "已是最新版本";
          return r;
        }
      }
    }
  }
  // Dependencies come before the installer, and their failures return as unsuccessful results with
  // a message, not as errors.
  auto deps = EnsureToolDependencies(ctx, id);
  if (!deps) {
    InstallResult r;
    r.Tool = id;
    r.Message = Sprintf("依赖解析失败: %v", deps.error());
    return r;
  }
  for (const auto& d : *deps) {
    // The first unavailable dependency ends the call, and the tool's installer is not run.
    if (!d.Success) {
      InstallResult r;
      r.Tool = id;
      r.Message = Sprintf("缺少必需依赖 %s（dependency not available）: %s", d.RuntimeIDValue, d.Message);
      return r;
    }
  }
  return inst->Install(ctx);
}

namespace {

// One result per tool of the fixed order that has an installer; an error
// becomes a failed result worded by `failed`.
template <class Op>
std::vector<InstallResult> forAll(const Manager::InstallerMap& installers, std::string_view failed, Op op) {
  // failed must hold one %v for the error. op runs only for ids known to be in the map, which is
  // why the callers below use find(id) without a null check.
  std::vector<InstallResult> out;
  for (const auto& id : ToolOrder()) {
    if (!installers.count(id)) continue;
    auto r = op(id);
    if (r) {
      out.push_back(std::move(*r));
    } else {
      InstallResult f;
      f.Tool = id;
      f.Message = Sprintf(failed, r.error());
      out.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace

std::vector<InstallResult> Manager::InstallAll(const Context& ctx) {
  // Calls the installers directly, without the manifest and dependency steps of InstallTool.
  return forAll(installers_, "安装失败: %v", [&](const std::string& id) { return find(id)->Install(ctx); });
}

Result<InstallResult> Manager::UpdateTool(const Context& ctx, const std::string& id) {
  ToolInstaller* inst = find(id);
  if (!inst) return Fail(UnknownToolError(id));
  // Package tools take the UpdateToolTo route with an empty last argument; the others use their
  // installer's own Update.
  if (packageToolOf(id)) return UpdateToolTo(ctx, id, "");
  return inst->Update(ctx);
}

std::vector<InstallResult> Manager::UpdateAll(const Context& ctx) {
  // Goes through UpdateTool, so each tool takes the same route as in a single update.
  return forAll(installers_, "更新失败: %v", [&](const std::string& id) { return UpdateTool(ctx, id); });
}

Result<InstallResult> Manager::UninstallTool(const Context& ctx, const std::string& id) {
  ToolInstaller* inst = find(id);
  if (!inst) return Fail(UnknownToolError(id));
  return inst->Uninstall(ctx);
}

std::vector<InstallResult> Manager::UninstallAll(const Context& ctx) {
  return forAll(installers_, "卸载失败: %v", [&](const std::string& id) { return find(id)->Uninstall(ctx); });
}

Result<void> Manager::ConfigureTool(const Context& ctx, const std::string& id, const std::string& endpoint,
                                    const std::string& key) {
  ToolInstaller* inst = find(id);
  if (!inst) return Fail(Errorf("未知工具（unknown tool）: %s", id));
  // The endpoint is passed on as given, whereas ConfigureAllProxy first adapts it to each tool
  // with ToolEndpoint.
  return inst->ConfigureProxy(ctx, endpoint, key);
}

std::map<std::string, Error> Manager::ConfigureAllProxy(const Context& ctx, const std::string& endpoint,
                                                        const std::string& key) {
  std::map<std::string, Error> out;
  for (const auto& [id, inst] : installers_) {
    auto st = inst->Detect(ctx);
    // Tools that are absent or cannot be detected are skipped silently. The returned map holds
    // failures only, so an empty one means no configuration attempt failed.
    if (!st || !st->Installed) continue;
    if (auto r = inst->ConfigureProxy(ctx, ToolEndpoint(id, endpoint), key); !r) out.emplace(id, r.error());
  }
  return out;
}

std::map<std::string, Error> Manager::ConfigureAllModels(const Context& ctx, const std::string& default_model,
                                                         const std::map<std::string, std::string>& per_tool) {
  std::map<std::string, Error> out;
  for (const auto& [id, inst] : installers_) {
    // Model support is optional, and the cast gives null for an installer without it.
    auto* mc = dynamic_cast<ModelConfigurable*>(inst.get());
    if (!mc) continue;
    auto st = inst->Detect(ctx);
    if (!st || !st->Installed) continue;
    std::string model = default_model;
    // An empty entry for a tool does not override the default; with no default either, the tool is
    // left untouched.
    if (auto it = per_tool.find(id); it != per_tool.end() && !it->second.empty()) model = it->second;
    if (model.empty()) continue;
    if (auto r = mc->ConfigureModel(ctx, model); !r) out.emplace(id, r.error());
  }
  return out;
}

void Manager::SetManifest(toolmanifest::ManifestPtr manifest, const std::string& platform) {
  // A null manifest keeps the previous one and its download overrides in place.
  if (!manifest) return;
  // Held through the loop so that two concurrent calls cannot leave the manifest of one beside the
  // overrides of the other.
  std::lock_guard lock(mu_);
  manifest_ = manifest;
  for (const auto& [id, inst] : installers_) {
    auto* aware = dynamic_cast<ManifestAware*>(inst.get());
    if (!aware) continue;
    auto asset = toolmanifest::GetPlatformAsset(manifest.get(), id, platform);
    // Empty strings clear what an earlier manifest set when the new one has no asset for this tool
    // and platform.
    aware->SetOverrideURL(asset ? asset->url : "");
    aware->SetExpectedSHA256(asset ? asset->sha256 : "");
  }
}

toolmanifest::ManifestPtr Manager::CurrentManifest() const {
  std::lock_guard lock(mu_);
  return manifest_;
}

void Manager::SetProgressCallback(const std::string& id, ProgressFn fn) {
  std::lock_guard lock(mu_);
  // An unknown id, or an installer that is not ManifestAware, gives a null pointer here, and the
  // callback is dropped without an error.
  if (auto* aware = dynamic_cast<ManifestAware*>(find(id))) aware->SetProgressFn(std::move(fn));
}

}  // namespace deck::installer
