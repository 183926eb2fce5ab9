#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/downloads/blobs.h"
#include "app/downloads/capture.h"
#include "app/downloads/dl_close.h"
#include "app/downloads/dl_mcp.h"
#include "app/downloads/nmh.h"
#include "app/downloads/register.h"
#include "app/downloads/weights.h"
#include "app/system/open_directory.h"
#include "appconfig/settings.h"
#include "base/strings.h"
#include "dlengine/errors.h"
#include "uiruntime/uiruntime.h"

namespace deck::dlengine {

void to_json(nlohmann::ordered_json& j, const Status& s) { j = s.ToJSON(); }
void to_json(nlohmann::ordered_json& j, const ConnectInfo& c) { j = c.ToJSON(); }
void to_json(nlohmann::ordered_json& j, const Prefs& p) {
  j = {{"startMode", p.StartMode},          {"followDeckProxy", p.FollowDeckProxy},
       {"notifyDone", p.NotifyDone},        {"notifyFailed", p.NotifyFailed},
       {"notifyApproval", p.NotifyApproval}, {"clipboardWatch", p.ClipboardWatch},
       {"mcpAllowRss", p.McpAllowRss},      {"mcpAllowDeleteFiles", p.McpAllowDeleteFiles}};
}
// Absent or mistyped members keep their defaults.
void from_json(const nlohmann::ordered_json& j, Prefs& p) {
  if (!j.is_object()) return;
  auto text = [&](const char* k, std::string& out) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  auto flag = [&](const char* k, bool& out) {
    if (auto it = j.find(k); it != j.end() && it->is_boolean()) out = it->get<bool>();
  };
  text("startMode", p.StartMode);
  flag("followDeckProxy", p.FollowDeckProxy);
  flag("notifyDone", p.NotifyDone);
  flag("notifyFailed", p.NotifyFailed);
  flag("notifyApproval", p.NotifyApproval);
  flag("clipboardWatch", p.ClipboardWatch);
  flag("mcpAllowRss", p.McpAllowRss);
  flag("mcpAllowDeleteFiles", p.McpAllowDeleteFiles);
}

}  // namespace deck::dlengine

namespace deck::bind {

std::string TsRecord<dlengine::Status>::Declaration() {
  return R"(export interface DlErrorInfo {
  kind: string
  message: string
  hint?: string
  portOwner?: string
}
export interface DlStatus {
  state: string
  engineVersion: string
  protocolVersion: number
  agentPort: number
  bridgePort: number
  pid: number
  restartCount: number
  daemonConnected: boolean
  degraded: boolean
  endpointChanged: boolean
  lastError?: DlErrorInfo
}
)";
}
std::string TsRecord<dlengine::ConnectInfo>::Declaration() {
  return "export interface DlConnection {\n  wsUrl: string\n  token: string\n  protocolVersion: number\n"
         "  engineVersion: string\n}\n";
}
std::string TsRecord<dlengine::Prefs>::Declaration() {
  return R"(export interface DlPrefs {
  startMode: 'lazy' | 'always' | string
  followDeckProxy: boolean
  notifyDone: boolean
  notifyFailed: boolean
  notifyApproval: boolean
  clipboardWatch: boolean
  mcpAllowRss: boolean
  mcpAllowDeleteFiles: boolean
}
)";
}

}  // namespace deck::bind

namespace deck::app {

namespace {

Error lockError() { return dlLockError(); }


}  // namespace

Error dlLockError() { return dlengine::MakeError(dlengine::kKindLocked, "下载中心在该模式下不可用"); }
dlengine::Manager* dlManager() { return dlManagerSource() ? dlManagerSource()() : nullptr; }

Error dlNoEngineError() { return dlengine::MakeError(dlengine::kKindEngineConfig, "这个版本没有携带下载引擎"); }

std::function<dlengine::Manager*()>& dlManagerSource() {
  static std::function<dlengine::Manager*()> source = [] { return static_cast<dlengine::Manager*>(nullptr); };
  return source;
}

namespace {
}  // namespace

bool dlLocked() {
  auto s = appconfig::LoadAppSettings();
  return s && s->appMode == appconfig::ModeEndUser.String();
}

Result<dlengine::Status> DlEngineStatus() {
  if (dlLocked()) {
    dlengine::Status s;
    s.state = "locked";
    return s;
  }
  auto* m = dlManager();
  if (!m) return Fail(dlNoEngineError());
  return m->GetStatus();
}

Result<dlengine::Status> DlEnsureEngine() {
  if (dlLocked()) return Fail(lockError());
  auto* m = dlManager();
  if (!m) return Fail(dlNoEngineError());
  return m->Ensure(ActiveAppContext());
}

Result<dlengine::Status> DlRestartEngine() {
  if (dlLocked()) return Fail(lockError());
  auto* m = dlManager();
  if (!m) return Fail(dlNoEngineError());
  return m->Restart(ActiveAppContext());
}

Result<void> DlStopEngine() {
  if (dlLocked()) return Fail(lockError());
  auto* m = dlManager();
  if (!m) return Fail(dlNoEngineError());
  return m->Stop();
}

Result<dlengine::ConnectInfo> DlConnectInfo() {
  if (dlLocked()) return Fail(lockError());
  auto* m = dlManager();
  if (!m) return Fail(dlNoEngineError());
  return m->ConnectInfo();
}

Result<dlengine::Prefs> DlGetPrefs() {
  auto* m = dlManager();
  if (!m) return dlengine::Prefs{};
  return m->GetPrefs();
}

Result<void> DlSavePrefs(dlengine::Prefs p) {
  if (dlLocked()) return Fail(lockError());
  auto* m = dlManager();
  if (!m) return Fail(dlNoEngineError());
  return m->SavePrefs(std::move(p));
}

Result<std::string> DlPickDirectory(const std::string& start) {
  if (dlLocked()) return Fail(lockError());
  uiruntime::OpenDialogOptions o;
  o.title = "选择文件夹";
  o.default_directory = std::string(TrimSpace(start));
  o.can_create_directories = true;
  App* app = ActiveApp();
  if (!app) return std::string();
  return uiruntime::OpenDirectoryDialog(app->Context(), o);
}

Result<void> DlOpenEngineFolder(const std::string& kind) {
  if (dlLocked()) return Fail(lockError());
  auto* m = dlManager();
  if (!m) return Fail(dlNoEngineError());
  auto path = m->FolderPath(kind);
  if (!path) return Fail(path.error());
  return OpenDirectory(*path);
}

Result<void> RegisterDownloadBindings(bind::BindingTable& table) {
  if (auto r = table.Register("DlEngineStatus", [] { return DlEngineStatus(); }); !r) return r;
  if (auto r = table.Register("DlEnsureEngine", [] { return DlEnsureEngine(); }); !r) return r;
  if (auto r = table.Register("DlRestartEngine", [] { return DlRestartEngine(); }); !r) return r;
  if (auto r = table.Register("DlStopEngine", [] { return DlStopEngine(); }); !r) return r;
  if (auto r = table.Register("DlConnectInfo", [] { return DlConnectInfo(); }); !r) return r;
  if (auto r = table.Register("DlGetPrefs", [] { return DlGetPrefs(); }); !r) return r;
  if (auto r = RegisterDownloadBlobBindings(table); !r) return r;
  if (auto r = table.Register("DlSavePrefs", [](dlengine::Prefs p) { return DlSavePrefs(std::move(p)); }, {"prefs"});
      !r) {
    return r;
  }
  if (auto r = table.Register("DlPickDirectory", [](const std::string& s) { return DlPickDirectory(s); }, {"start"});
      !r) {
    return r;
  }
  if (auto r = table.Register("DlOpenEngineFolder", [](const std::string& k) { return DlOpenEngineFolder(k); }, {"kind"});
      !r) {
    return r;
  }
  dlclose::installDownloadCloseGuard();
  if (auto r = table.Register("DlResolveClose", [](const std::string& c) { return dlclose::DlResolveClose(c); }, {"choice"});
      !r) {
    return r;
  }
  if (auto r = RegisterDownloadWeightsBindings(table); !r) return r;
  if (auto r = RegisterDownloadMcpBindings(table); !r) return r;
  if (auto r = RegisterDownloadCaptureBindings(table); !r) return r;
  return RegisterDownloadNmhBindings(table);
}

}  // namespace deck::app
