// Keep-awake while the user's AI work runs, and the OS-aware snapshot. One
// controller per process owns the keep-awake keeper: it holds "assist" while
// an assistant task is live and "routine" while a routine runs, re-checked
// every 15 s, and can be turned off (the choice kept in osaware.json). Other
// features place their own reasons on the same keeper (team sharing's
// "team-sharing"); evaluations never touch a reason the controller does not hold.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "bind/bind.h"
#include "keepawake/keepawake.h"
#include "routine/model.h"
#include "sysprofile/ports.h"
#include "sysprofile/profile.h"

namespace deck::app {

class App;

struct KeepAwakeInfo {
  bool enabled = false;
  bool supported = false;
  bool active = false;
  std::vector<std::string> reasons;
  std::string error;  // left out when empty
};
void to_json(nlohmann::ordered_json& j, const KeepAwakeInfo& v);

struct OSAwareRoutines {
  int enabled = 0;
  int heavy = 0;  // turned on, an assist or distill action, not run by hand only
  int running = 0;
};
void to_json(nlohmann::ordered_json& j, const OSAwareRoutines& v);

struct OSAwareState {
  bool ready = false;
  std::string collectedAt;  // the profile's generatedAt; the zero time without one
  sysprofile::Power power;
  sysprofile::NetworkCost networkCost;
  int gatewayPort = 0;
  bool portsScanned = false;
  std::vector<sysprofile::PortUse> ports;
  KeepAwakeInfo keepAwake;
  OSAwareRoutines routines;
  int liveAssist = 0;
};
void to_json(nlohmann::ordered_json& j, const OSAwareState& v);

struct PortOwnerInfo {
  int port = 0;
  bool busy = false;
  std::optional<sysprofile::PortUse> owner;
};
void to_json(nlohmann::ordered_json& j, const PortOwnerInfo& v);

// Enabled unless the file says "keepAwake": false; a file that cannot be
// decoded or lacks the key is logged and counts as enabled.
bool loadOSAwareSettings(const std::string& path);
OSAwareRoutines routineLoadOf(const std::vector<routine::Routine>& list);

class osAwareCtl : public std::enable_shared_from_this<osAwareCtl> {
 public:
  osAwareCtl(std::shared_ptr<keepawake::Keeper> keeper, std::string path, std::function<int()> liveAssist,
             std::function<OSAwareRoutines()> routineLoad);
  ~osAwareCtl();

  // The background loop, once: an evaluation now and every tick after.
  void start(const Context& ctx);
  void shutdown();
  // Ends the controller for good: every hold of the keeper dropped, the keeper closed.
  void release();
  void evaluate();
  Result<void> setEnabled(bool on);
  // At most once per controller: fn after the pre-warm delay unless ctx ended first.
  void schedulePrewarm(const Context& ctx, std::function<void()> fn);
  KeepAwakeInfo info();

  keepawake::Keeper& keeper() { return *keeper_; }
  const std::string& path() const { return path_; }

  std::chrono::milliseconds tick{15000};
  std::chrono::milliseconds prewarmDelay{20000};

 private:
  void applyLocked(const std::map<std::string, bool>& want);
  void loop(Context ctx);

  std::shared_ptr<keepawake::Keeper> keeper_;
  std::string path_;
  std::function<int()> liveAssist_;
  std::function<OSAwareRoutines()> routineLoad_;

  std::mutex mu_;
  bool enabled_ = true;
  std::map<std::string, bool> held_;
  bool started_ = false;
  bool stopped_ = false;

  std::mutex sigMu_;
  std::condition_variable_any sigCv_;
  bool stopSignal_ = false;
  std::thread loop_;
  std::once_flag prewarmOnce_;
};

std::shared_ptr<osAwareCtl> newOSAwareCtl(std::shared_ptr<keepawake::Keeper> keeper, std::string path,
                                          std::function<int()> liveAssist,
                                          std::function<OSAwareRoutines()> routineLoad);

// The replaceable functions, so the controller and the snapshot run without the real system.
struct CachedProfile {
  std::shared_ptr<const sysprofile::Profile> profile;  // null: nothing collected yet
  std::function<void()> prewarm;
};
struct OSAwareHooks {
  std::function<std::shared_ptr<keepawake::Keeper>()> newKeeper;
  std::function<std::string()> osAwareSettingsFile;
  std::function<Result<sysprofile::Power>()> readPower;
  std::function<Result<sysprofile::NetworkCost>()> readNetworkCost;
  std::function<CachedProfile(App*)> cachedProfile;
  std::function<Result<sysprofile::ListenerLookup>(const Context&, int)> portListener;
};
OSAwareHooks& osAwareHooks();

// The process-wide controller, made and started on first use; never null.
osAwareCtl& osAware();
// Shuts it down when it was made; it stays the process-wide one, holding nothing.
void stopOSAware();
OSAwareRoutines routineLoad();

KeepAwakeInfo KeepAwakeStatus();
Result<void> KeepAwakeSetEnabled(bool on);
OSAwareState OSAwareSnapshot();
Result<PortOwnerInfo> PortOwner(int port);

Result<void> RegisterOSAwareBindings(bind::BindingTable& table);

}  // namespace deck::app

namespace deck::bind {
template <>
struct TsRecord<app::KeepAwakeInfo> {
  static constexpr std::string_view kName = "KeepAwakeInfo";
  static std::string Declaration();
};
template <>
struct TsRecord<app::OSAwareState> {
  static constexpr std::string_view kName = "OSAwareState";
  static std::string Declaration();
};
template <>
struct TsRecord<app::PortOwnerInfo> {
  static constexpr std::string_view kName = "PortOwnerInfo";
  static std::string Declaration();
};
}  // namespace deck::bind
