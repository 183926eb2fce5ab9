#include "app/desktop/register.h"

#include <stdexcept>

#include "app/app.h"
#include "base/time.h"

namespace deck::notify::desktop {

// The page's settings form; members it leaves out keep their zero value, so a
// missing kinds list stays missing.
void from_json(const nlohmann::ordered_json& j, Config& c) {
  if (j.is_null()) return;
  auto r = ConfigFromJSON(j, Config{});
  if (!r) throw std::invalid_argument(r.error().message());
  c = *r;
}

}  // namespace deck::notify::desktop

namespace deck::app {

void to_json(nlohmann::ordered_json& j, const DesktopNotifyStatus& s) {
  j = nlohmann::ordered_json{{"config", s.Config.MarshalJSON()},
                             {"status", notify::desktop::StatusJSON(s.Status)},
                             {"platform", s.Platform},
                             {"registered", s.Registered},
                             {"kinds", s.Kinds},
                             {"registryWrites", s.RegistryWrites}};
}

void from_json(const nlohmann::ordered_json& j, DesktopPrefs& p) {
  if (!j.is_object()) throw std::invalid_argument("desktop preferences must be an object");
  auto flag = [&j](const char* key, bool& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_boolean()) throw std::invalid_argument(std::string(key) + ": want boolean");
    out = it->get<bool>();
  };
  flag("startMinimized", p.StartMinimized);
  flag("closeToTray", p.CloseToTray);
}

void to_json(nlohmann::ordered_json& j, const DesktopPrefsState& s) {
  j = nlohmann::ordered_json{{"startMinimized", s.StartMinimized},
                             {"closeToTray", s.CloseToTray},
                             {"activeCloseToTray", s.ActiveCloseToTray},
                             {"startedHidden", s.StartedHidden},
                             {"restartRequired", s.RestartRequired},
                             {"autostart", s.Autostart}};
  if (!s.AutostartError.empty()) j["autostartError"] = s.AutostartError;
}

void to_json(nlohmann::ordered_json& j, const CaptureResult& r) {
  j = nlohmann::ordered_json{{"imagePath", r.ImagePath}, {"takenAt", FormatRFC3339(r.TakenAt)}, {"bytes", r.Bytes}};
  if (!r.WorkspacePath.empty()) j["workspacePath"] = r.WorkspacePath;
  if (!r.WorkspaceNote.empty()) j["workspaceNote"] = r.WorkspaceNote;
}

void to_json(nlohmann::ordered_json& j, const HotkeyBinding& b) {
  j = nlohmann::ordered_json{{"key", b.Key}, {"shortcut", b.Shortcut}};
}

}  // namespace deck::app

namespace deck::bind {

template <>
struct TsRecord<notify::desktop::Config> {
  static constexpr std::string_view kName = "DesktopNotifyConfig";
  static std::string Declaration() {
    return "export interface DesktopNotifyConfig {\n  enabled: boolean\n  kinds?: string[] | null\n"
           "  quietFrom?: string\n  quietTo?: string\n  kindsRev?: number\n}\n";
  }
};

template <>
struct TsRecord<app::DesktopNotifyStatus> {
  static constexpr std::string_view kName = "DesktopNotifyStatus";
  static std::string Declaration() {
    return "export interface DesktopNotifierStatus {\n  available: boolean\n  initialized: boolean\n"
           "  clickSupported: boolean\n  lastError?: string\n  lastSentAt: string\n  sentCount: number\n"
           "  mergedCount: number\n}\n\n"
           "export interface DesktopNotifyStatus {\n  config: DesktopNotifyConfig\n  status: DesktopNotifierStatus\n"
           "  platform: string\n  registered: boolean\n  kinds: string[]\n  registryWrites: string[]\n}\n";
  }
};

template <>
struct TsRecord<app::DesktopPrefs> {
  static constexpr std::string_view kName = "DesktopPrefs";
  static std::string Declaration() {
    return "export interface DesktopPrefs {\n  startMinimized: boolean\n  closeToTray: boolean\n}\n";
  }
};

template <>
struct TsRecord<app::DesktopPrefsState> {
  static constexpr std::string_view kName = "DesktopPrefsState";
  static std::string Declaration() {
    // AutostartStatus is declared by the environment area.
    return "export interface DesktopPrefsState {\n  startMinimized: boolean\n  closeToTray: boolean\n"
           "  activeCloseToTray: boolean\n  startedHidden: boolean\n  restartRequired: boolean\n"
           "  autostart: AutostartStatus\n  autostartError?: string\n}\n";
  }
};

template <>
struct TsRecord<app::CaptureResult> {
  static constexpr std::string_view kName = "CaptureResult";
  static std::string Declaration() {
    return "export interface CaptureResult {\n  imagePath: string\n  takenAt: string\n  bytes: number\n"
           "  workspacePath?: string\n  workspaceNote?: string\n}\n";
  }
};

template <>
struct TsRecord<app::HotkeyBinding> {
  static constexpr std::string_view kName = "HotkeyBinding";
  static std::string Declaration() { return "export interface HotkeyBinding {\n  key: string\n  shortcut: string\n}\n"; }
};

}  // namespace deck::bind

namespace deck::app {

Result<void> RegisterDesktopBindings(bind::BindingTable& table) {
  if (auto r = table.Register("GetDesktopNotifyStatus", [] { return GetDesktopNotifyStatus(ActiveApp()); }); !r)
    return r;
  if (auto r = table.Register("SaveDesktopNotifyConfig",
                              [](const notify::desktop::Config& cfg) { return SaveDesktopNotifyConfig(ActiveApp(), cfg); });
      !r)
    return r;
  if (auto r = table.Register("TestDesktopNotification", [] { return TestDesktopNotification(ActiveApp()); }); !r)
    return r;
  if (auto r = table.Register("GetDesktopPrefs", [] { return GetDesktopPrefs(); }); !r) return r;
  if (auto r = table.Register("SaveDesktopPrefs", [](const DesktopPrefs& p) { return SaveDesktopPrefs(p); }); !r)
    return r;
  if (auto r = table.Register("CaptureScreen", [](const std::string& cwd) { return CaptureScreen(ActiveApp(), cwd); });
      !r)
    return r;
  if (auto r = table.Register("CaptureList", [](int limit) { return CaptureList(limit); }); !r) return r;
  if (auto r = table.Register("CaptureOpenFolder", [] { return CaptureOpenFolder(); }); !r) return r;
  if (auto r = table.Register("HotkeyList", [] { return HotkeyList(ActiveApp()); }); !r) return r;
  return table.Register("HotkeySet", [](const std::string& id, const std::string& shortcut) {
    return HotkeySet(ActiveApp(), id, shortcut);
  });
}

}  // namespace deck::app
