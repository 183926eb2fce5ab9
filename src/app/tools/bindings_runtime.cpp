#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/app.h"
#include "app/services.h"
#include "app/tools/register.h"
#include "app/tools/runtime_front.h"
#include "base/fmt.h"
#include "installer/manager.h"
#include "installer/portable.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {

namespace {

using Json = nlohmann::ordered_json;

const Error& ErrNoManager() {
  static const Error err("installer manager not initialized");
  return err;
}

deck::Context appContext() {
  App* app = ActiveApp();
  return app ? deck::Context(app->StopToken()) : deck::Context();
}

void emit(std::string_view name, Json payload) {
  App* app = ActiveApp();
  if (!app) return;
  uiruntime::EventsEmit(app->Context(), std::string(name), std::move(payload));
}

}  // namespace

Result<DepCheckView> CheckDependencies() {
  installer::Manager* mgr = Core().instMgr.get();
  if (!mgr) return Fail(ErrNoManager());
  DepCheckView out;
  const auto r = mgr->CheckDependencies(appContext());
  out.allMet = r.AllMet;
  for (const auto& s : r.Runtimes) {
    out.runtimes.push_back({s.ID, s.Name, s.Installed, s.Version, s.Path, s.Required, s.Tools});
  }
  return out;
}

Result<DepInstallView> InstallDependency(const std::string& id) {
  installer::Manager* mgr = Core().instMgr.get();
  if (!mgr) return Fail(ErrNoManager());
  App* app = ActiveApp();
  std::optional<activity::Op> op;
  if (app) op.emplace(app->activityBus().Op("install-runtime-" + id, "安装 " + id, "Installing " + id));
  auto progress = [&](int64_t, int64_t, int percent) {
    emit("tool:install:progress", Json{{"tool", id}, {"percent", percent}});
    if (op) op->Progress("下载中…", "Downloading…", percent, 0, 0);
  };
  const auto r = mgr->InstallDependencyWithProgress(appContext(), id, progress);
  emit("tool:install:done", Json{{"tool", id}, {"success", r.Success}});
  if (op) {
    if (r.Success) {
      op->Done("已安装", "Installed");
    } else {
      op->Error(r.Message);
    }
  }
  if (analytics::Tracker* tracker = Core().tracker.get()) {
    analytics::Event ev;
    ev.tool = "runtime:" + id;
    ev.action = "install";
    ev.success = r.Success;
    if (auto rec = tracker->Record(std::move(ev)); !rec) {
      std::printf("%s\n", Sprintf("analytics tracking failed for dependency install %s: %v", id, rec.error()).c_str());
    }
  }
  return DepInstallView{r.RuntimeIDValue, r.Success, r.Version, r.Message};
}

Result<std::string> InstallBun() {
  installer::Manager* mgr = Core().instMgr.get();
  if (!mgr) return Fail(ErrNoManager());
  return mgr->GetRuntime()->InstallBunWithProgress(appContext(), {});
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
