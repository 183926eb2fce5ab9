// The hook bridge inside the running program: one spool tailer and one
// dispatcher from start-up to shutdown, woken by each deck://hook link. The
// dispatcher's notices go to the notification bus (without one, to the
// routines as events), hook events feed the routines listening for
// "cli_hook", and sessions this program started itself raise no notice.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "hookbridge/dispatcher.h"
#include "hookbridge/tailer.h"
#include "notify/event.h"
#include "routine/model.h"

namespace deck::app {

// What the bridge needs of the routine scheduler. The running program's
// scheduler answers through it once it keeps an event queue.
class HookRoutineScheduler {
 public:
  virtual ~HookRoutineScheduler() = default;
  // True also when the routines cannot be listed.
  virtual bool HasEnabledEventRoutine(const std::string& kind) = 0;
  // Queues the event without blocking.
  virtual void Trigger(const routine::EventPayload& p) = 0;
  virtual bool IsOwnSession(const std::string& sessionId) = 0;
};

// The services of other areas the bridge reads; each unset or empty answer
// means the service is absent. Replaceable for tests.
struct HookBridgeNeighbours {
  // The application's notification bus: deliveries made.
  std::function<std::optional<std::function<int(const Context&, const notify::Event&)>>()> bus;
  std::function<std::shared_ptr<HookRoutineScheduler>()> routines;
  // Agent session ids of the assistant's live threads.
  std::function<std::set<std::string>()> assistantSessions;
  std::function<std::optional<hookbridge::FrictionScore>(const hookbridge::Event&)> friction;
  std::function<std::chrono::steady_clock::time_point()> now;
  // The tailer's clock.
  const Clock* clock = nullptr;
};
HookBridgeNeighbours& hookBridgeNeighbours();
HookBridgeNeighbours DefaultHookBridgeNeighbours();

// Start-up phase "hookbridge"; a second call keeps the running bridge.
void startHookBridge(const std::string& dataDir);
// At shutdown: the ping let go, the tailer's loop ended, both references cleared.
void stopHookBridge();

std::shared_ptr<hookbridge::Tailer> currentHookTailer();
std::shared_ptr<hookbridge::Dispatcher> currentHookDispatcher();

// The dispatcher's publisher.
class appHookPublisher : public hookbridge::Publisher {
 public:
  int Publish(std::chrono::steady_clock::time_point deadline, const notify::Event& e) override;
};

inline constexpr auto kListenerCacheFor = std::chrono::seconds(5);
void hookBridgeRoutineSink(const std::string& name, const std::string& matcher, const std::string& cwd,
                           const std::string& sessionId);
bool hookBridgeOwnSession(const std::string& sessionId);
// Whether a "Stop" of the session, seen in the last 120 s while the
// finished-turn rule is on, has already told the user; the notification
// rules ask this before their own "finished" notice.
bool hookBridgeActive(const std::string& sessionId);
void resetHookListenerCacheForTest();

// The application's publish function, with every notice also written as one
// JSON line to $KAVRA_NOTIFY_RECORD when that names a file. For tests of the
// running program.
using NoticePublisher = std::function<int(const Context&, const notify::Event&)>;
NoticePublisher withNotifyRecorderFromEnv(NoticePublisher next);

}  // namespace deck::app
