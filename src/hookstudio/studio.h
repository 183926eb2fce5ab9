// The hook studio service: where the agent's settings files and the
// studio's backups are, the machine it looks at, and the completion of every
// loaded snapshot (shells, this program's own handlers, findings, bridge).
// One per process, reached only through the front-end methods.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hookstudio/load.h"
#include "hookstudio/shell.h"
#include "hookstudio/testrun.h"

namespace deck::hookstudio {

// A coded failure of a studio operation; the text of the error is Message.
struct StudioError {
  std::string Code;
  std::string Message;
  std::string Fix;
  std::map<std::string, std::string> Params;
};
Json ToJson(const StudioError& e);

// Plans, applying, backups and revert: plan.h, apply.h and backups.h.
struct Change;
struct Plan;
struct PlanResult;
struct ApplyResult;
struct Backup;
struct RevertResult;

class Studio {
 public:
  std::string UserSettingsPath;  // empty when it cannot be determined
  std::string ManagedSettingsPath;
  std::string PluginsRoot;  // empty: next to the user settings file
  std::string BackupDir;
  // The folder inside a project that holds the project and local files: the
  // one of the agent whose user file UserSettingsPath is.
  std::string ProjectConfigDir = ".quarn";
  hookstudio::Env Env;
  std::function<Time()> Now;
  std::function<bool(const Snapshot&)> BridgeInstalled;

  Time now() const;
  // Never fails.
  Snapshot Load(std::string_view projectDir) const;
  void finish(Snapshot& snap) const;
  bool bridgeInstalled(const Snapshot& snap) const;
  struct Target {
    std::string path;
    std::optional<StudioError> err;
  };
  Target targetPath(std::string_view scope, std::string_view projectDir) const;
  std::string cleanDir(std::string_view dir) const;

  // Change plans (plan.h): never fail; a coded failure is a result.
  PlanResult Plan(const Change& c);
  // Applying a pending plan (apply.h); the caller holds the settings lock.
  ApplyResult Apply(std::string_view planID);
  // Backups (backups.h), newest first.
  Result<std::vector<Backup>> Backups() const;
  RevertResult Revert(std::string_view backupID, bool force);

  // Guards the plan store; held through a whole apply or revert.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const hookstudio::Plan>> plans;
  std::vector<std::string> order;  // oldest first

  // Test runs. Unset: the default HTTP client.
  HTTPClientFactory HTTPClient;
  // Never fails: every problem is a result with Success false.
  TestResult Test(const Context& ctx, const TestRequest& req) const;
  std::string workDir(std::string_view projectDir) const;
  TestResult runCommand(const Context& ctx, const hookstudio::Handler& h, std::string_view event,
                        std::string_view payload, std::string_view projectDir, std::string_view pluginRoot,
                        std::string_view pluginId, TestResult base) const;
  TestResult runHTTP(const Context& ctx, const hookstudio::Handler& h, std::string_view event,
                     std::string_view payload, const hookstudio::Policy& policy, TestResult base) const;
  Result<std::string> lookPath(std::string_view name) const;
};

// 16 lower-case hexadecimal characters from the secure random source.
std::string newID();

}  // namespace deck::hookstudio
