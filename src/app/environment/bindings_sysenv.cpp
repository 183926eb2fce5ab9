#include <algorithm>

#include "app/environment/register.h"
#include "appconfig/settings.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::sysenv {

void to_json(nlohmann::ordered_json& j, const PathEntry& e) {
  j = nlohmann::ordered_json{{"dir", e.Dir}, {"exists", e.Exists}};
}

void to_json(nlohmann::ordered_json& j, const AutostartConfig& c) {
  j = nlohmann::ordered_json{{"enabled", c.Enabled}, {"args", c.Args}, {"exe", c.Exe}};
}

void to_json(nlohmann::ordered_json& j, const GitInfo& g) {
  j = nlohmann::ordered_json{
      {"installed", g.Installed}, {"version", g.Version}, {"userName", g.UserName}, {"userEmail", g.UserEmail}};
}

void to_json(nlohmann::ordered_json& j, const RollbackEntry& e) {
  j = nlohmann::ordered_json{{"id", e.ID}, {"action", e.Action}, {"oldValue", e.OldValue}, {"newValue", e.NewValue}};
  if (e.OldExists) j["oldExists"] = *e.OldExists;
  if (!e.OldExePath.empty()) j["oldExePath"] = e.OldExePath;
  j["timestamp"] = e.Timestamp;
}

}  // namespace deck::sysenv

namespace deck::app {

std::function<Result<std::string>()> autostartExecutable = sysenv::CurrentExecutable;
std::function<Result<sysenv::AutostartConfig>()> autostartIsEnabled = sysenv::IsAutostartEnabled;
std::function<Result<void>(std::string_view, std::string_view)> autostartEnable = sysenv::EnableAutostart;
std::function<Result<void>()> autostartDisable = sysenv::DisableAutostart;

namespace {

constexpr std::string_view kMinimized = "--minimized";

bool hasMinimizedWord(std::string_view args) {
  const auto words = Fields(args);
  return std::find(words.begin(), words.end(), kMinimized) != words.end();
}

// Where the entry lives, as the user would write it: under the home folder
// with "~".
std::string autostartLocation() {
  const std::string path = sysenv::AutostartEntryPath();
  if (auto home = HomeDir(); home && !home->empty() && HasPrefix(path, *home + "/")) {
    return "~" + path.substr(home->size());
  }
  return path;
}

std::string withMinimized(bool minimized) { return minimized ? std::string(kMinimized) : std::string(); }

}  // namespace

void to_json(nlohmann::ordered_json& j, const SystemEnvironment& s) {
  j = nlohmann::ordered_json{{"pathEntries", s.PathEntries}, {"autostart", s.Autostart}, {"git", s.Git}};
}

void to_json(nlohmann::ordered_json& j, const AutostartStatus& s) {
  j = nlohmann::ordered_json{{"supported", s.Supported},
                             {"enabled", s.Enabled},
                             {"args", s.Args},
                             {"startsMinimized", s.StartsMinimized},
                             {"plannedCommand", s.PlannedCommand},
                             {"location", s.Location},
                             {"needsRefresh", s.NeedsRefresh},
                             {"registeredExe", s.RegisteredExe},
                             {"exeStale", s.ExeStale}};
}

bool startMinimizedSetting() {
  auto settings = appconfig::LoadAppSettings();
  return settings ? settings->startMinimized : true;
}

bool sameExePath(std::string_view a, std::string_view b) { return CleanPath(a) == CleanPath(b); }

Result<SystemEnvironment> GetSystemEnvironment() {
  SystemEnvironment env;
  auto path = sysenv::GetUserPath();
  if (!path) return Fail(Errorf("failed to read PATH: %w", path.error()));
  env.PathEntries = std::move(*path);
  auto autostart = sysenv::IsAutostartEnabled();
  if (!autostart) return Fail(Errorf("failed to check autostart: %w", autostart.error()));
  env.Autostart = std::move(*autostart);
  auto git = sysenv::DetectGit();
  if (!git) return Fail(Errorf("failed to detect git: %w", git.error()));
  env.Git = std::move(*git);
  return env;
}

Result<void> AddToPath(const std::string& dir) {
  if (dir.empty()) return Fail(Error("directory path must not be empty"));
  return sysenv::AddToUserPath(dir);
}

Result<void> RemoveFromPath(const std::string& dir) {
  if (dir.empty()) return Fail(Error("directory path must not be empty"));
  return sysenv::RemoveFromUserPath(dir);
}

Result<void> SetEnvironmentVariable(const std::string& name, const std::string& value) {
  if (name.empty()) return Fail(Error("variable name must not be empty"));
  return sysenv::SetEnvVar(name, value);
}

Result<void> DeleteEnvironmentVariable(const std::string& name) {
  if (name.empty()) return Fail(Error("variable name must not be empty"));
  return sysenv::DeleteEnvVar(name);
}

Result<void> EnableAutostart(const std::string& args) {
  auto exe = autostartExecutable();
  if (!exe) return Fail(Errorf("failed to determine executable path: %w", exe.error()));
  return autostartEnable(*exe, args);
}

Result<void> DisableAutostart() { return autostartDisable(); }

Result<std::vector<sysenv::RollbackEntry>> GetRollbackHistory() { return sysenv::ListRollbacks(); }

Result<void> ApplyRollback(const std::string& id) {
  if (id.empty()) return Fail(Error("rollback ID must not be empty"));
  return sysenv::ApplyRollback(id);
}

Result<AutostartStatus> GetAutostartStatus(AutostartStatus* partial) {
  AutostartStatus s;
  s.Supported = true;
  s.Location = autostartLocation();
  const bool minimized = startMinimizedSetting();
  auto exe = autostartExecutable();
  if (exe) s.PlannedCommand = "\"" + *exe + "\"" + (minimized ? " " + std::string(kMinimized) : "");
  if (partial) *partial = s;
  auto cfg = autostartIsEnabled();
  if (!cfg) return Fail(Errorf("读取开机自启状态失败: %w", cfg.error()));
  s.Enabled = cfg->Enabled;
  s.Args = cfg->Args;
  s.RegisteredExe = cfg->Exe;
  s.StartsMinimized = s.Enabled && hasMinimizedWord(s.Args);
  s.ExeStale = s.Enabled && !s.RegisteredExe.empty() && exe && !exe->empty() && !sameExePath(s.RegisteredExe, *exe);
  s.NeedsRefresh = s.Enabled && (s.StartsMinimized != minimized || s.ExeStale);
  return s;
}

Result<AutostartStatus> SetAutostartEnabled(bool enabled) {
  if (enabled) {
    auto exe = autostartExecutable();
    if (!exe) return Fail(Errorf("找不到当前程序路径: %w", exe.error()));
    if (auto r = autostartEnable(*exe, withMinimized(startMinimizedSetting())); !r) {
      return Fail(Errorf("开启开机自启失败: %w", r.error()));
    }
  } else if (auto r = autostartDisable(); !r) {
    return Fail(Errorf("关闭开机自启失败: %w", r.error()));
  }
  return GetAutostartStatus();
}

Result<void> refreshAutostartArgs(bool minimized) {
  auto cfg = autostartIsEnabled();
  if (!cfg) return Fail(cfg.error());
  if (!cfg->Enabled) return {};
  auto exe = autostartExecutable();
  if (!exe) return Fail(exe.error());
  if (hasMinimizedWord(cfg->Args) == minimized && (cfg->Exe.empty() || sameExePath(cfg->Exe, *exe))) return {};
  return autostartEnable(*exe, withMinimized(minimized));
}

}  // namespace deck::app

namespace deck::bind {

template <>
struct TsRecord<app::SystemEnvironment> {
  static constexpr std::string_view kName = "SystemEnvironment";
  static std::string Declaration() {
    return "export interface PathEntry {\n  dir: string\n  exists: boolean\n}\n\n"
           "export interface AutostartConfig {\n  enabled: boolean\n  args: string\n  exe: string\n}\n\n"
           "export interface GitInfo {\n  installed: boolean\n  version: string\n  userName: string\n"
           "  userEmail: string\n}\n\n"
           "export interface SystemEnvironment {\n  pathEntries: PathEntry[]\n  autostart: AutostartConfig\n"
           "  git: GitInfo\n}\n";
  }
};

template <>
struct TsRecord<app::AutostartStatus> {
  static constexpr std::string_view kName = "AutostartStatus";
  static std::string Declaration() {
    return "export interface AutostartStatus {\n  supported: boolean\n  enabled: boolean\n  args: string\n"
           "  startsMinimized: boolean\n  plannedCommand: string\n  location: string\n  needsRefresh: boolean\n"
           "  registeredExe: string\n  exeStale: boolean\n}\n";
  }
};

template <>
struct TsRecord<sysenv::RollbackEntry> {
  static constexpr std::string_view kName = "RollbackEntry";
  static std::string Declaration() {
    return "export interface RollbackEntry {\n  id: string\n  action: string\n  oldValue: string\n  newValue: string\n"
           "  oldExists?: boolean\n  oldExePath?: string\n  timestamp: string\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

Result<void> RegisterEnvironmentBindings(bind::BindingTable& table) {
  if (auto r = table.Register("GetSystemEnvironment", [] { return GetSystemEnvironment(); }); !r) return r;
  if (auto r = table.Register("AddToPath", [](const std::string& dir) { return AddToPath(dir); }, {"dir"}); !r) {
    return r;
  }
  if (auto r = table.Register("RemoveFromPath", [](const std::string& dir) { return RemoveFromPath(dir); }, {"dir"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "SetEnvironmentVariable",
          [](const std::string& name, const std::string& value) { return SetEnvironmentVariable(name, value); },
          {"name", "value"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "DeleteEnvironmentVariable", [](const std::string& name) { return DeleteEnvironmentVariable(name); },
          {"name"});
      !r) {
    return r;
  }
  if (auto r = table.Register("EnableAutostart", [](const std::string& args) { return EnableAutostart(args); },
                              {"args"});
      !r) {
    return r;
  }
  if (auto r = table.Register("DisableAutostart", [] { return DisableAutostart(); }); !r) return r;
  if (auto r = table.Register("GetRollbackHistory", [] { return GetRollbackHistory(); }); !r) return r;
  if (auto r = table.Register("ApplyRollback", [](const std::string& id) { return ApplyRollback(id); }, {"id"}); !r) {
    return r;
  }
  if (auto r = table.Register("AutostartStatus", [] { return GetAutostartStatus(); }); !r) return r;
  return table.Register("SetAutostartEnabled", [](bool enabled) { return SetAutostartEnabled(enabled); },
                        {"enabled"});
}

}  // namespace deck::app
