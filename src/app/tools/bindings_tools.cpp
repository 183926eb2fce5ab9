#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/configs/change_audit.h"
#include "app/app.h"
#include "app/services.h"
#include "app/tools/register.h"
#include "app/tools/tool_events.h"
#include "app/tools/tool_manifest_front.h"
#include "app/tools/tools_front.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "installer/manager.h"
#include "toolmanifest/manifest.h"
#include "toolreg/catalog.h"
#include "updater/checker.h"
#include "updater/version.h"

#ifndef DECK_VERSION
#define DECK_VERSION "dev"
#endif

namespace deck::app {

namespace {

using Json = nlohmann::ordered_json;
using installer::InstallResult;

void printLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

InstallResult failedResult(const std::string& tool, std::string message) {
  InstallResult r;
  r.Tool = tool;
  r.Message = std::move(message);
  return r;
}

// One activity operation around a manager call, then its usage record.
Result<InstallResult> runToolOp(const std::string& tool, const std::string& verb_id, const std::string& zh,
                                const std::string& en, const std::string& done_zh, const std::string& done_en,
                                const std::string& action, std::string_view failure_line,
                                const std::function<Result<InstallResult>(installer::Manager&)>& call) {
  installer::Manager* mgr = Core().instMgr.get();
  if (!mgr) return Fail(ErrNoInstallerManager());
  OpPtr op = startToolOp(verb_id + tool, zh + tool, en + tool);
  auto r = call(*mgr);
  closeToolOp(op, r, done_zh, done_en);
  if (r) recordToolUsage(tool, action, r->Success, failure_line, tool);
  return r;
}

// One operation over every tool, closed with the number of results.
std::vector<InstallResult> runAllOp(const std::string& id, const std::string& zh, const std::string& en,
                                    const std::function<std::vector<InstallResult>(installer::Manager&)>& call) {
  installer::Manager* mgr = Core().instMgr.get();
  if (!mgr) return {};
  OpPtr op = startToolOp(id, zh, en);
  auto out = call(*mgr);
  if (op) op->Done(Sprintf("%d 项已处理", out.size()), Sprintf("%d items processed", out.size()));
  return out;
}

}  // namespace

std::vector<std::string> installableCoreToolIDs() {
  std::vector<std::string> out;
  for (const auto& id : installer::ToolOrder()) {
    auto t = toolreg::Lookup(id);
    if (t && t->Retired()) continue;
    out.push_back(id);
  }
  return out;
}

void recordToolUpdateHistory(const std::string& tool, const Result<InstallResult>& r) {
  auto h = updater::StdHistory();
  if (!h) return;
  updater::Entry e;
  e.at = Now();
  e.kind = "tool";
  e.name = tool;
  if (!r) {
    e.outcome = "failed";
    e.error = r.error().message();
  } else if (!r->Success) {
    e.outcome = "failed";
    e.error = r->Message;
    e.toVersion = r->Version;
  } else {
    e.outcome = "success";
    e.toVersion = r->Version;
  }
  if (auto rec = h->Record(std::move(e)); !rec) {
    printLine(Sprintf("update history record failed for %s: %v", tool, rec.error()));
  }
}

Result<std::map<std::string, installer::ToolStatus>> DetectAllTools() {
  installer::Manager* mgr = Core().instMgr.get();
  if (!mgr) return Fail(ErrNoInstallerManager());
  return mgr->DetectAll(toolsContext());
}

Result<InstallResult> InstallTool(const std::string& tool) {
  installer::Manager* mgr = Core().instMgr.get();
  if (!mgr) return Fail(ErrNoInstallerManager());
  OpPtr op = startToolOp("install-" + tool, "安装 " + tool, "Installing " + tool);
  mgr->SetProgressCallback(tool, downloadProgress(tool, op));
  auto r = mgr->InstallTool(toolsContext(), tool);
  mgr->SetProgressCallback(tool, nullptr);
  const bool success = r && r->Success;
  emitToolEvent("tool:install:done", Json{{"tool", tool}, {"success", success}});
  closeToolOp(op, r, "已安装", "Installed");
  if (r) recordToolUsage(tool, "install", success, "analytics tracking failed for install %s: %v", tool);
  return r;
}

std::vector<InstallResult> InstallAllTools() {
  const auto ids = installableCoreToolIDs();
  const int n = static_cast<int>(ids.size());
  OpPtr op = startToolOp("install-all", "安装所有 CLI 工具", "Installing all CLI tools");
  std::vector<InstallResult> out;
  int installed = 0;
  for (int i = 0; i < n; ++i) {
    const std::string& id = ids[i];
    if (op) op->Progress("正在装 " + id, "Installing " + id, i * 100 / n, n, i + 1);
    auto r = InstallTool(id);
    if (r) {
      if (r->Success) ++installed;
      out.push_back(std::move(*r));
    } else {
      out.push_back(failedResult(id, Sprintf("install failed: %v", r.error())));
    }
  }
  // The count is of tools that installed, so failures never read as done.
  if (op) op->Done(Sprintf("%d/%d 安装完成", installed, n), Sprintf("%d/%d installed", installed, n));
  return out;
}

Result<InstallResult> UpdateTool(const std::string& tool) {
  if (installer::packageToolOf(tool) && Core().upgradeTool) {
    auto r = Core().upgradeTool(tool);
    if (!r) return Fail(r.error());
    if (!*r) return failedResult(tool, "no result");
    return **r;
  }
  auto r = runToolOp(tool, "update-", "更新 ", "Updating ", "已更新", "Updated", "update",
                     "analytics tracking failed for update %s: %v",
                     [&](installer::Manager& m) { return m.UpdateTool(toolsContext(), tool); });
  recordToolUpdateHistory(tool, r);
  return r;
}

std::vector<InstallResult> UpdateAllTools() {
  auto out = runAllOp("update-all", "更新所有工具", "Updating all tools",
                      [](installer::Manager& m) { return m.UpdateAll(toolsContext()); });
  for (const auto& r : out) recordToolUpdateHistory(r.Tool, r);
  return out;
}

Result<InstallResult> UninstallTool(const std::string& tool) {
  return runToolOp(tool, "uninstall-", "卸载 ", "Uninstalling ", "已卸载", "Uninstalled", "uninstall",
                   "analytics tracking failed for uninstall %s: %v",
                   [&](installer::Manager& m) { return m.UninstallTool(toolsContext(), tool); });
}

std::vector<InstallResult> UninstallAllTools() {
  return runAllOp("uninstall-all", "卸载所有工具", "Uninstalling all tools",
                  [](installer::Manager& m) { return m.UninstallAll(toolsContext()); });
}

std::map<std::string, ToolUpdateView> CheckAllUpdates() {
  std::map<std::string, std::string> installed;
  if (installer::Manager* mgr = Core().instMgr.get()) {
    for (const auto& [id, st] : mgr->DetectAll(toolsContext())) {
      if (st.Installed) installed[id] = st.Version;
    }
  }
  std::map<std::string, ToolUpdateView> out;
  if (proxy::ProxyManager* pm = Core().proxyMgr.get()) {
    const std::string base(TrimRight(pm->GetSettings().APIEndpoint, "/"));
    if (!base.empty()) {
      updater::CloudVersionChecker cloud(base, std::chrono::seconds(10));
      auto latest = cloud.FetchAllVersions(toolsContext());
      if (latest && !latest->empty()) {
        for (const auto& [id, current] : installed) {
          std::string v = "unknown";
          if (auto it = latest->find(id); it != latest->end() && !it->second.empty()) v = it->second;
          const bool newer = v != "unknown" && !current.empty() && v != current && updater::isNewer(v, current);
          out[id] = ToolUpdateView{id, current, v, newer};
        }
        return out;
      }
    }
  }
  std::unique_ptr<updater::NpmChecker> own;
  const updater::NpmChecker* npm = Core().npmChecker.get();
  if (!npm) npm = (own = std::make_unique<updater::NpmChecker>()).get();
  for (const auto& [id, info] : npm->CheckAllTools(installed)) {
    out[id] = ToolUpdateView{info.name, info.currentVersion, info.latestVersion, info.updateAvailable};
  }
  return out;
}

std::vector<updater::UpdateInfoLite> toolUpdatesForScheduler() {
  std::vector<updater::UpdateInfoLite> out;
  // Only installed tools whose latest version was learned: a check that
  // reached nothing (offline) then still counts as one that learned nothing.
  for (const auto& [id, u] : CheckAllUpdates()) {
    if (u.currentVersion.empty() || u.latestVersion == "unknown") continue;
    out.push_back(updater::UpdateInfoLite{u.name, u.currentVersion, u.latestVersion, u.updateAvailable});
  }
  return out;
}

std::string GetAppVersion() {
  App* app = ActiveApp();
  return app ? app->Version() : std::string(DECK_VERSION);
}

Result<void> RegisterToolOpsBindings(bind::BindingTable& table) {
  using Tool = std::string;
  if (auto r = table.Register("DetectAllTools", [] { return DetectAllTools(); }); !r) return r;
  if (auto r = table.Register("InstallTool", [](Tool t) { return InstallTool(t); }, {"tool"}); !r) return r;
  if (auto r = table.Register("GetToolDownloadManifest", [] { return Json(*ActiveManifest()); }); !r) return r;
  if (auto r = table.Register("InstallAllTools", [] { return InstallAllTools(); }); !r) return r;
  if (auto r = table.Register("UpdateTool", [](Tool t) { return UpdateTool(t); }, {"tool"}); !r) return r;
  if (auto r = table.Register("UpdateAllTools", [] { return UpdateAllTools(); }); !r) return r;
  if (auto r = table.Register("UninstallTool", [](Tool t) { return UninstallTool(t); }, {"tool"}); !r) return r;
  if (auto r = table.Register("UninstallAllTools", [] { return UninstallAllTools(); }); !r) return r;
  if (auto r = table.Register("CheckAllUpdates", [] { return CheckAllUpdates(); }); !r) return r;
  if (auto r = table.Register("GetAppVersion", [] { return GetAppVersion(); }); !r) return r;
  if (auto r = table.Register("GetFirstRunPlan", [] { return GetFirstRunPlan(); }); !r) return r;
  if (auto r = table.Register("FirstRunInstallTool", [](Tool t) { return FirstRunInstallTool(t); }, {"tool"}); !r) {
    return r;
  }
  if (auto r = table.Register("CancelFirstRunInstall", [] { return CancelFirstRunInstall(); }); !r) return r;
  return table.Register("ConnectToolGuarded", [](Tool t) -> Result<Json> {
    auto r = ConnectToolGuarded(t);
    if (!r) return Fail(r.error());
    RecordToolChange(kToolConnectOp, *r);
    return ToJSON(*r);
  }, {"tool"});
}

}  // namespace deck::app
