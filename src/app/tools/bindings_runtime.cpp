#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/app.h"
#include "app/services.h"
#include "app/tools/register.h"
#include "app/tools/runtime_front.h"
#include "app/tools/tool_events.h"
#include "base/fmt.h"
#include "installer/manager.h"
#include "installer/portable.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

Result<DepCheckView> CheckDependencies() {
  installer::Manager* mgr = Core().instMgr.get();
  if (!mgr) return Fail(ErrNoInstallerManager());
  DepCheckView out;
  const auto r = mgr->CheckDependencies(toolsContext());
  out.allMet = r.AllMet;
  for (const auto& s : r.Runtimes) {
    out.runtimes.push_back({s.ID, s.Name, s.Installed, s.Version, s.Path, s.Required, s.Tools});
  }
  return out;
}

Result<DepInstallView> InstallDependency(const std::string& id) {
  installer::Manager* mgr = Core().instMgr.get();
  if (!mgr) return Fail(ErrNoInstallerManager());
  OpPtr op = startToolOp("install-runtime-" + id, "安装 " + id, "Installing " + id);
  const auto r = mgr->InstallDependencyWithProgress(toolsContext(), id, downloadProgress(id, op));
  emitToolEvent("tool:install:done", Json{{"tool", id}, {"success", r.Success}});
  closeToolOp(op, installer::InstallResult{id, r.Success, r.Version, r.Message, ""}, "已安装", "Installed");
  recordToolUsage("runtime:" + id, "install", r.Success, "analytics tracking failed for dependency install %s: %v", id);
  return DepInstallView{r.RuntimeIDValue, r.Success, r.Version, r.Message};
}

Result<std::string> InstallBun() {
  installer::Manager* mgr = Core().instMgr.get();
  if (!mgr) return Fail(ErrNoInstallerManager());
  return mgr->GetRuntime()->InstallBunWithProgress(toolsContext(), {});
}

bool CheckBunInstalled() { return installer::findBun().has_value(); }

bool CheckNodeInstalled() {
  installer::Manager* mgr = Core().instMgr.get();
  return mgr && mgr->GetNodeRuntime()->FindNode().has_value();
}

Result<void> RegisterRuntimeBindings(bind::BindingTable& table) {
  if (auto r = table.Register("CheckDependencies", [] { return CheckDependencies(); }); !r) return r;
  if (auto r = table.Register("InstallDependency", [](std::string id) { return InstallDependency(id); }, {"runtimeId"});
      !r) {
    return r;
  }
  if (auto r = table.Register("InstallBun", [] { return InstallBun(); }); !r) return r;
  if (auto r = table.Register("CheckBunInstalled", [] { return CheckBunInstalled(); }); !r) return r;
  return table.Register("CheckNodeInstalled", [] { return CheckNodeInstalled(); });
}

}  // namespace deck::app
