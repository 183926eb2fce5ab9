// The environment area: the front-end methods of the environment page (the
// user PATH, user variables, the autostart entry, git, and the journal that
// undoes any of their changes), the autostart status the preferences show,
// and keeping the autostart command in step with the start-minimised
// setting. The methods hold no state; they check their arguments and call
// package sysenv.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bindings.h"
#include "sysenv/sysenv.h"

namespace deck::sysenv {
void to_json(nlohmann::ordered_json& j, const PathEntry& e);
void to_json(nlohmann::ordered_json& j, const AutostartConfig& c);
void to_json(nlohmann::ordered_json& j, const GitInfo& g);
void to_json(nlohmann::ordered_json& j, const RollbackEntry& e);
}  // namespace deck::sysenv

namespace deck::app {

Result<void> RegisterEnvironmentBindings(bind::BindingTable& table);

struct SystemEnvironment {
  std::vector<sysenv::PathEntry> PathEntries;
  sysenv::AutostartConfig Autostart;
  sysenv::GitInfo Git;
};
void to_json(nlohmann::ordered_json& j, const SystemEnvironment& s);

// The autostart state as the preferences and the environment page show it.
struct AutostartStatus {
  bool Supported = false;
  bool Enabled = false;
  std::string Args;
  bool StartsMinimized = false;  // enabled and "--minimized" is one of the words of Args
  std::string PlannedCommand;    // what enabling would register now
  std::string Location;
  bool NeedsRefresh = false;
  std::string RegisteredExe;
  bool ExeStale = false;  // registered for another copy of the program
};
void to_json(nlohmann::ordered_json& j, const AutostartStatus& s);

// ---- front-end methods, in the order of the table ----

Result<SystemEnvironment> GetSystemEnvironment();
Result<void> AddToPath(const std::string& dir);
Result<void> RemoveFromPath(const std::string& dir);
Result<void> SetEnvironmentVariable(const std::string& name, const std::string& value);
Result<void> DeleteEnvironmentVariable(const std::string& name);
Result<void> EnableAutostart(const std::string& args);
Result<void> DisableAutostart();
Result<std::vector<sysenv::RollbackEntry>> GetRollbackHistory();
Result<void> ApplyRollback(const std::string& id);
// On failure *partial (when given) holds the record filled so far.
Result<AutostartStatus> GetAutostartStatus(AutostartStatus* partial = nullptr);
// On failure the record is all empty.
Result<AutostartStatus> SetAutostartEnabled(bool enabled);

// ---- for other areas ----

// The StartMinimized setting, read afresh; on when the settings cannot be read.
bool startMinimizedSetting();
// Both paths cleaned lexically and compared exactly (Linux paths differ by case).
bool sameExePath(std::string_view a, std::string_view b);
// After the start-minimised preference was saved: an enabled entry is
// registered again for the running program with "--minimized" exactly when
// minimized is set; a disabled one is left off.
Result<void> refreshAutostartArgs(bool minimized);

// Replaceable in tests: the running program's path and the three autostart
// operations of sysenv.
extern std::function<Result<std::string>()> autostartExecutable;
extern std::function<Result<sysenv::AutostartConfig>()> autostartIsEnabled;
extern std::function<Result<void>(std::string_view exe, std::string_view args)> autostartEnable;
extern std::function<Result<void>()> autostartDisable;

}  // namespace deck::app
