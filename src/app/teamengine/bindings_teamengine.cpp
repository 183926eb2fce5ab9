// The team engine's front-end methods and the process's one engine Manager.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/team/teamlock.h"
#include "applog/applog.h"
#include "app/teamengine/register.h"
#include "appconfig/settings.h"
#include "base/files.h"

namespace deck::bind {

template <>
struct TsRecord<teamapi::EngineStatus> {
  static constexpr std::string_view kName = "TeamEngineStatus";
  static std::string Declaration() {
    return "export interface TeamEngineStatus {\n"
           "  phase: 'not_installed' | 'downloading' | 'verifying' | 'stopped' | 'starting' | 'bootstrapping' | 'ready' | "
           "'error'\n"
           "  installed: boolean\n  version: string\n  running: boolean\n  port: number\n"
           "  downloadDone: number\n  downloadTotal: number\n  lastError?: string\n  lastErrorHint?: string\n"
           "  logPath: string\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

std::atomic<teamengine::Manager*> g_manager{nullptr};

}  // namespace

Error teamLockedRefusal() {
  return teamengine::MakeUserError(std::string(team::kLockedMsg), std::string(team::kLockedHint));
}

teamengine::Manager* teamEngineManager() {
  static std::once_flag once;
  std::call_once(once, [] {
    teamengine::Options o;
    // Beside the settings file; left empty the Manager picks its own fallback.
    if (auto settings = appconfig::SettingsPath()) o.DataDir = JoinPath(ParentDir(*settings), "team-engine");
    g_manager.store(new teamengine::Manager(std::move(o)));  // lives as long as the process
  });
  return g_manager.load();
}

void stopTeamEngine() {
  teamShutdown();
  teamengine::Manager* m = g_manager.load();
  if (!m) return;
  if (auto r = m->Stop(); !r) std::fprintf(stderr, "shutdown: team engine stop failed: %s\n", r.error().what());
}

namespace teamenginemethods {

teamapi::EngineStatus TeamEngineStatus() {
  if (team::teamLocked()) {
    teamapi::EngineStatus s;
    s.Phase = std::string(teamapi::kPhaseNotInstalled);
    s.LastError = std::string(team::kLockedMsg);
    s.LastErrorHint = std::string(team::kLockedHint);
    return s;
  }
  return teamEngineManager()->Status();
}

Result<void> TeamEngineInstall() {
  if (team::teamLocked()) return Fail(teamLockedRefusal());
  teamengine::Manager* m = teamEngineManager();
  // The running install goes on; the page follows it through the status.
  if (m->Installing()) return {};
  if (m->Status().Running) return Fail(teamengine::MakeUserError("引擎正在运行,不能重新安装", "先停止引擎再安装"));
  // The whole install may take 40 minutes; its outcome shows in the status only, which tells of
  // it as soon as this answers.
  auto claimed = m->ClaimInstall();
  if (!claimed) return Fail(claimed.error());
  if (!*claimed) return {};
  auto run = [m](std::stop_token stop) {
    const Context ctx(std::move(stop), Context::Clock::now() + std::chrono::minutes(40));
    if (auto r = m->InstallClaimed(ctx); !r) applog::Printf("teamengine: 安装引擎失败: %v", r.error());
  };
  if (App* app = ActiveApp()) {
    app->Go("team-engine-install", run);
  } else {
    std::thread([run] { App::SafeGo("team-engine-install", [&] { run(std::stop_token()); }); }).detach();
  }
  return {};
}

Result<void> TeamEngineStart() {
  if (team::teamLocked()) return Fail(teamLockedRefusal());
  return teamEngineManager()->Start(ActiveAppContext());
}

Result<void> TeamEngineStop() {
  if (team::teamLocked()) return Fail(teamLockedRefusal());
  return teamEngineManager()->Stop();
}

}  // namespace teamenginemethods

Result<void> RegisterTeamEngineBindings(bind::BindingTable& table) {
  using namespace teamenginemethods;
  if (auto r = table.Register("TeamEngineStatus", [] { return TeamEngineStatus(); }); !r) return r;
  if (auto r = table.Register("TeamEngineInstall", [] { return TeamEngineInstall(); }); !r) return r;
  if (auto r = RegisterTeamBindings(table); !r) return r;
  if (auto r = table.Register("TeamEngineStart", [] { return TeamEngineStart(); }); !r) return r;
  return table.Register("TeamEngineStop", [] { return TeamEngineStop(); });
}

}  // namespace deck::app
