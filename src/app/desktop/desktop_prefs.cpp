// The window preferences (start minimised, close to the tray) and this
// program's autostart entry: on Linux the XDG autostart file
// `kavra-deck.desktop` in the user's autostart folder.
#include <unistd.h>

#include <atomic>

#include "app/desktop/register.h"
#include "appconfig/settings.h"
#include "applog/applog.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::app {
namespace {

std::atomic<bool> activeCloseToTray{false};
std::atomic<bool> startedHidden{false};

constexpr std::string_view kMinimized = "--minimized";

// One argument of an Exec line: quoted when it holds anything but plain
// characters, with the characters the desktop entry format reserves escaped.
std::string execQuote(std::string_view arg) {
  bool plain = !arg.empty();
  for (char c : arg) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' || c == '_' || c == '.' || c == '+')) {
      plain = false;
    }
  }
  if (plain) return std::string(arg);
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// The value's string escapes (\\, \s, \n, \t, \r) undone, then split into
// arguments as the desktop entry format quotes them.
std::vector<std::string> execSplit(std::string_view value) {
  std::string v;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      v += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n == '\\' ? '\\' : n;
      if (n != 's' && n != 'n' && n != 't' && n != 'r' && n != '\\') v.insert(v.size() - 1, 1, '\\');
      continue;
    }
    v += value[i];
  }
  std::vector<std::string> out;
  std::string cur;
  bool in_quote = false, have = false;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (in_quote) {
      if (c == '\\' && i + 1 < v.size()) {
        cur += v[++i];
      } else if (c == '"') {
        in_quote = false;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == '"') {
      in_quote = have = true;
    } else if (c == ' ' || c == '\t') {
      if (have) out.push_back(cur);
      cur.clear();
      have = false;
    } else if (c == '%' && i + 1 < v.size() && v[i + 1] == '%') {
      cur += '%';
      ++i;
      have = true;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) out.push_back(cur);
  return out;
}

struct Entry {
  bool present = false;
  bool hidden = false;
  std::vector<std::string> exec;
};

Result<Entry> readEntry(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) {
    if (text.error().Is(ErrNotExist())) return Entry{};
    return Fail(text.error());
  }
  Entry e;
  e.present = true;
  bool in_group = false;
  for (std::string_view line : Split(*text, "\n")) {
    line = TrimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, eq));
    std::string_view value = TrimSpace(line.substr(eq + 1));
    if (key == "Exec") e.exec = execSplit(value);
    if (key == "Hidden") e.hidden = ToLowerASCII(value) == "true";
  }
  return e;
}

Result<void> writeEntry(const std::string& path, const std::string& exe, bool minimized) {
  // The value's own escape level comes on top of the argument quoting.
  std::string exec = ReplaceAll(execQuote(exe), "\\", "\\\\");
  if (minimized) exec += " " + std::string(kMinimized);
  std::string text = "[Desktop Entry]\nType=Application\nName=Kavra Deck\nExec=" + exec +
                     "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return atomicfile::WriteFile(path, text, 0644);
}

std::string ownExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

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

std::function<std::string()> runningExecutable = ownExecutable;

void SetDesktopStartValues(bool active_close_to_tray, bool started_hidden) {
  activeCloseToTray = active_close_to_tray;
  startedHidden = started_hidden;
}

std::string autostartEntryPath() {
  std::string config;
  if (auto xdg = Getenv("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    config = *xdg;
  } else if (auto home = HomeDir()) {
    config = JoinPath(*home, ".config");
  }
  return JoinPath(JoinPath(config, "autostart"), "kavra-deck.desktop");
}

Result<AutostartStatus> GetAutostartStatus(AutostartStatus* partial) {
  AutostartStatus s;
  s.Supported = true;
  s.Location = autostartEntryPath();
  const std::string exe = runningExecutable();
  bool minimized_setting = false;
  if (auto settings = appconfig::LoadAppSettings()) minimized_setting = settings->startMinimized;
  s.PlannedCommand = Quote(exe);
  if (minimized_setting) s.PlannedCommand += " " + std::string(kMinimized);
  if (partial) *partial = s;
  auto e = readEntry(s.Location);
  if (!e) return Fail(Errorf("读取开机自启状态失败: %w", e.error()));
  s.Enabled = e->present && !e->hidden && !e->exec.empty();
  if (!s.Enabled) return s;
  s.RegisteredExe = e->exec[0];
  std::vector<std::string> args(e->exec.begin() + 1, e->exec.end());
  s.Args = Join(args, " ");
  for (const auto& a : args) {
    if (a == kMinimized) s.StartsMinimized = true;
  }
  s.ExeStale = s.RegisteredExe != exe;
  s.NeedsRefresh = s.StartsMinimized != minimized_setting || s.ExeStale;
  return s;
}

Result<void> refreshAutostartArgs(bool minimized) {
  auto s = GetAutostartStatus();
  if (!s) return Fail(s.error());
  if (!s->Enabled) return {};
  const std::string exe = runningExecutable();
  if (exe.empty()) return Fail("无法确定本程序的路径");
  if (s->StartsMinimized == minimized && s->RegisteredExe == exe) return {};
  return writeEntry(s->Location, exe, minimized);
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
