// Where the program is installed (its install scope), whether its folder can
// be written before an update downloads anything, and the installed-version
// stamp of its uninstall entry.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace deck::updater {

using InstallScope = std::string;
inline constexpr std::string_view kScopeAllUsers = "all-users";
inline constexpr std::string_view kScopePerUser = "per-user";
inline constexpr std::string_view kScopePortable = "portable";

// The sentinel every InstallDirNotWritableError wraps ("install_dir_not_writable").
const Error& ErrInstallDirNotWritable();

struct InstallDirNotWritableError {
  std::string Dir;
  InstallScope Scope;
  deck::Error Cause{"unknown"};

  std::string Error() const;
  std::string NextStepKey() const;
};
// The typed error, wrapping the sentinel and the cause.
Error NewInstallDirNotWritable(InstallDirNotWritableError e);

struct ScopeRoots {
  std::string user;
  std::vector<std::string> machine;
};
// ProgramFiles, ProgramW6432, ProgramFiles(x86) when set, else /usr and /opt;
// the user root is LOCALAPPDATA, else ~/.local.
ScopeRoots scopeRootsFromEnv();

// Slashes collapsed, trailing "/" dropped; Linux paths keep their case.
std::string normPath(std::string_view p);
bool underDir(std::string_view path, std::string_view dir);
InstallScope ClassifyInstallScope(std::string_view exe, std::string_view user_root,
                                  const std::vector<std::string>& machine_roots);
InstallScope DetectInstallScope(std::string_view exe);

Result<void> probeWritable(std::string_view dir);
Result<void> checkInstallDirWritable(std::string_view exe, std::string_view user_root,
                                     const std::vector<std::string>& machine_roots);
Result<void> CheckInstallDirWritable(std::string_view exe);

struct SelfUpdateReadiness {
  InstallScope scope;
  std::string exePath;
  bool canApply = false;
  std::string nextStepKey;  // left out when empty
};
nlohmann::ordered_json ToJSON(const SelfUpdateReadiness& r);
Result<SelfUpdateReadiness> InspectSelfUpdate();

// One open uninstall key.
class regKey {
 public:
  virtual ~regKey() = default;
  virtual Result<void> Close() = 0;
  virtual std::optional<std::string> GetString(std::string_view name) = 0;
  virtual Result<void> SetString(std::string_view name, std::string_view value) = 0;
};
// root 0: the current user's hive; 1: the machine's.
class uninstallRegistry {
 public:
  virtual ~uninstallRegistry() = default;
  virtual Result<std::unique_ptr<regKey>> OpenWrite(int root, std::string_view key) = 0;
};
inline constexpr std::string_view kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\kavra-deckkavra-deck";

using LogFn = std::function<void(const std::string& line)>;
Result<void> reconcileInstalledVersion(std::string_view scope, std::string_view version, uninstallRegistry* reg,
                                       const LogFn& log);
Result<void> stampInstalledVersion(std::string_view scope, std::string_view version, uninstallRegistry* reg,
                                   const LogFn& log);
// The uninstall entry's DisplayVersion follows the running version.
Result<void> ReconcileInstalledVersion(std::string_view version);

}  // namespace deck::updater
