// The personal memory service: the one object through which the running
// program owns the memory feature. It holds the supervisor of the memory
// server, the preferences, the three session registries and, built on first
// need, the transcript sync and its trigger. It is off in the white-label
// end-user mode, turns every failure the page sees into a coded error, sends
// the supervisor's status to the page as "memory:status", and records the
// program's own agent sessions so that the sync leaves them out.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/memory/memory_prefs.h"
#include "base/context.h"
#include "base/error.h"
#include "recallo/client.h"
#include "recallo/memsync/registry.h"
#include "recallo/memsync/syncer.h"
#include "recallo/memsync/trigger.h"
#include "recallo/sidecar/manager.h"

namespace deck::app {

class App;

// What the service needs of the supervisor (sidecar::Manager serves it).
class memoryManager {
 public:
  virtual ~memoryManager() = default;
  virtual void ClearStalePort() = 0;
  // The running server's client; else an error wrapping "the memory sidecar is not running".
  virtual Result<std::shared_ptr<const recallo::Client>> Client() = 0;
  virtual Result<void> Install(const Context& ctx) = 0;
  virtual bool NeedsInstall() = 0;
  virtual recallo::sidecar::ReconcileResult Reconcile(const Context& ctx) = 0;
  virtual Result<void> Start(const Context& ctx) = 0;
  virtual recallo::sidecar::Status Status() = 0;
  virtual void Stop() = 0;
};
std::shared_ptr<memoryManager> managerOf(std::shared_ptr<recallo::sidecar::Manager> m);

// Every assistant session id, and those of stored tasks started fresh.
struct assistSessionIDs {
  std::map<std::string, bool> All;
  std::map<std::string, bool> Own;
};

using TaskFunc = std::function<void(std::stop_token)>;

struct memoryDeps {
  std::string DataDir;                       // the memory data folder
  std::function<std::string()> PrefsPath;    // unset: memory-prefs.json in the data folder
  std::function<void(std::string_view event, const nlohmann::ordered_json& value)> Emit;  // unset: nothing
  std::function<std::vector<std::string>()> OwnCwds;
  std::function<Result<assistSessionIDs>()> AssistSessions;  // unset: none
  std::function<bool()> BudgetSoft;
  // Starts a named background task (the application's runner); unset: a detached thread.
  std::function<void(std::string name, TaskFunc fn)> Go;
  // The application log; unset: the process's.
  std::function<void(const std::string& line)> Log;
  // The sync's transcript sources; unset: the sync engine's defaults.
  std::function<std::vector<recallo::memsync::SessionFile>()> Files;
  // The coding agent's settings file for the context hook; unset or empty: none.
  std::function<std::string()> ClaudeSettings;
  // This program's executable; unset: the running one.
  std::function<Result<std::string>()> Executable;
};

class memoryService : public std::enable_shared_from_this<memoryService> {
 public:
  struct coreParts {
    std::shared_ptr<recallo::memsync::Syncer> syncer;
    std::shared_ptr<recallo::memsync::SelfSessions> self;
    std::shared_ptr<recallo::memsync::Trigger> trigger;
  };

  memoryService(memoryDeps deps, std::shared_ptr<memoryManager> mgr);

  void attach(std::shared_ptr<memoryManager> mgr) { mgr_ = std::move(mgr); }
  memoryManager* manager() const { return mgr_.get(); }
  memoryPrefsStore& prefs() { return prefs_; }
  const memoryDeps& deps() const { return deps_; }

  // The sync engine, the own-session registry and the trigger, built once.
  Result<coreParts> core();
  Result<std::shared_ptr<const recallo::Client>> client();
  void kick();

  void startAtLaunch(const Context& ctx);
  Result<void> start(const Context& ctx);
  Result<void> installAndStart(const Context& ctx);
  Result<void> stop();
  void shutdown();

  void onSidecarStatus(const recallo::sidecar::Status& st);
  Result<std::map<std::string, bool>> assistSessions();
  // The first registry that cannot be read, as a coded error.
  std::optional<Error> registryError();
  // The names of the files reset, sorted.
  Result<std::vector<std::string>> resetDamaged(const Context& ctx);
  Result<void> switchesOff(const Context& ctx);
  Error wrapErr(const Error& err);

  Result<void> noteOwnSession(std::string_view id);
  Result<void> noteAssistSession(std::string_view id);
  void frontendReady();
  void identityChanged();

  std::string claudeSettings() const;
  Result<std::string> executable() const;
  // The context hook entry brought in line with the server's "generate".
  void syncContextHook(bool want);
  void reconcileContextHook();
  // At start-up: the hook entry and the bridge entries re-pointed after a move.
  void healIntegration();

  // Called after every change of remembered content (the context-cache refresh).
  std::function<void()> afterMutation;
  std::mutex cacheMu;

 private:
  void go(std::string name, TaskFunc fn);
  void log(const std::string& line);
  void emitStatus(const recallo::sidecar::Status& st);

  memoryDeps deps_;
  std::shared_ptr<memoryManager> mgr_;
  memoryPrefsStore prefs_;
  std::shared_ptr<recallo::memsync::SelfSessions> self_;
  std::shared_ptr<recallo::memsync::SelfSessions> assistReg_;
  std::shared_ptr<recallo::memsync::SelfSessions> denied_;
  std::mutex coreMu_;
  std::shared_ptr<recallo::memsync::Syncer> syncer_;
  std::shared_ptr<recallo::memsync::Trigger> trigger_;
  std::mutex runMu_;
  std::function<void()> cancel_;
};

// Builds the service without touching the disk; the supervisor may follow.
std::shared_ptr<memoryService> newMemoryService(memoryDeps deps, std::shared_ptr<memoryManager> mgr = nullptr);
// The program's service: the supervisor with the managed release, the
// gateway's address, the signed-in user and the synthesis app's token.
std::shared_ptr<memoryService> newProductionMemoryService(App& app);

// An install failure with the code the page words it by.
Error installError(const Error& err);
// The white-label end-user mode (an unreadable settings file is not).
bool memoryLocked();

// The running program's memory service, or null.
std::shared_ptr<memoryService> currentMemoryService();
// The entry points other parts of the program call; each does nothing
// without a memory service.
void memoryFrontendReady();
void memoryIdentityChanged();
void memoryHealIntegration();

inline constexpr std::string_view kLockedMsg = "个人记忆在企业终端用户模式下不可用";
inline constexpr std::string_view kUnavailableMsg = "个人记忆服务尚未初始化,稍后再试";

}  // namespace deck::app
