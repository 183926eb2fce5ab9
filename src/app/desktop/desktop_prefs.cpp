// The window preferences (start minimised, close to the tray), shown with the
// autostart entry of the environment area, which follows the start-minimised
// choice whenever it is saved.
#include <atomic>

#include "app/desktop/register.h"
#include "app/environment/register.h"
#include "appconfig/settings.h"
#include "applog/applog.h"
#include "base/fmt.h"

namespace deck::app {
namespace {

std::atomic<bool> activeCloseToTray{false};
std::atomic<bool> startedHidden{false};

DesktopPrefsState stateOf(const appconfig::AppSettings& s) {
  DesktopPrefsState st;
  st.StartMinimized = s.startMinimized;
  st.CloseToTray = s.closeToTray;
  st.ActiveCloseToTray = activeCloseToTray.load();
  st.StartedHidden = startedHidden.load();
  st.RestartRequired = st.CloseToTray != st.ActiveCloseToTray;
  AutostartStatus partial;
  if (auto a = GetAutostartStatus(&partial)) {
    st.Autostart = *a;
  } else {
    st.Autostart = partial;
    st.AutostartError = a.error().message();
  }
  return st;
}

}  // namespace

void SetDesktopStartValues(bool active_close_to_tray, bool started_hidden) {
  activeCloseToTray = active_close_to_tray;
  startedHidden = started_hidden;
}

Result<DesktopPrefsState> GetDesktopPrefs() {
  auto settings = appconfig::LoadAppSettings();
  if (!settings) return Fail(Errorf("读取应用设置失败: %w", settings.error()));
  return stateOf(*settings);
}

Result<DesktopPrefsState> SaveDesktopPrefs(const DesktopPrefs& prefs) {
  auto settings = appconfig::LoadAppSettings();
  if (!settings) return Fail(Errorf("读取应用设置失败(未改动任何内容): %w", settings.error()));
  settings->startMinimized = prefs.StartMinimized;
  settings->closeToTray = prefs.CloseToTray;
  if (auto r = appconfig::SaveAppSettings(&*settings); !r) return Fail(Errorf("保存应用设置失败: %w", r.error()));
  if (auto r = refreshAutostartArgs(prefs.StartMinimized); !r) {
    applog::Printf("desktop: 同步开机自启参数失败: %v", r.error());
    DesktopPrefsState st = stateOf(*settings);
    st.AutostartError = "偏好已保存,但同步开机自启参数失败:" + r.error().message();
    return st;
  }
  return stateOf(*settings);
}

}  // namespace deck::app
