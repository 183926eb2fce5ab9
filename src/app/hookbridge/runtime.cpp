/*
 * Runs the hook bridge for the life of the program and connects it to notifications, routines, the
 * assistant and insights. The tailer reads events and hands each to the dispatcher, which
 * publishes notices through appHookPublisher and passes hook events to hookBridgeRoutineSink.
 * Other areas are reached through one table of replaceable functions, where an unset entry counts
 * as an absent service. Starting and stopping are serialised by a mutex, while readers take the
 * current tailer and dispatcher from atomic shared pointers without it.
 */
#include "app/hookbridge/runtime.h"

#include <atomic>
#include <mutex>

#include "app/app.h"
#include "routine/scheduler.h"
#include "app/balance/balance.h"
#include "app/insights/register.h"
#include "app/notify/wiring.h"
#include "applog/applog.h"
#include "base/files.h"
#include "deeplink/dispatch.h"
#include "notify/bus.h"
#include "notify/recorder.h"

namespace deck::app {

namespace {

// Each load gives the reader its own reference, so an object stays alive while in use even after
// stopHookBridge has cleared the global. A set g_tailer also serves as the sign that the bridge is
// running.
std::atomic<std::shared_ptr<hookbridge::Tailer>> g_tailer;
std::atomic<std::shared_ptr<hookbridge::Dispatcher>> g_dispatcher;
// Start and stop never overlap each other.
std::mutex g_lifeMu;

// The mutex guards the other three fields, which are written together so that an answer is not
// paired with the time of another.
struct listenerCache {
  std::mutex mu;
  const HookRoutineScheduler* sched = nullptr;
  std::chrono::steady_clock::time_point at{};
  bool listens = false;
};
listenerCache& cache() {
  static listenerCache c;
  return c;
}

// The running program's scheduler as the bridge sees it.
class runningRoutines : public HookRoutineScheduler {
 public:
  explicit runningRoutines(routine::Scheduler* s) : s_(s) {}
  bool HasEnabledEventRoutine(const std::string& kind) override { return s_->HasEnabledEventRoutine(kind); }
  void Trigger(const routine::EventPayload& p) override { s_->Trigger(p); }
  bool IsOwnSession(const std::string& sessionId) override { return s_->IsOwnSession(sessionId); }

 private:
  // Not owned. The shared pointer handed out by the neighbours keeps only this adapter alive, so
  // the scheduler itself must outlive every adapter.
  routine::Scheduler* s_;
};

std::chrono::steady_clock::time_point nowOf(const HookBridgeNeighbours& n) {
  return n.now ? n.now() : std::chrono::steady_clock::now();
}

}  // namespace

HookBridgeNeighbours DefaultHookBridgeNeighbours() {
  HookBridgeNeighbours n;
  n.bus = []() -> std::optional<std::function<int(const Context&, const notify::Event&)>> {
    auto bus = CurrentNotificationBus();
    // An empty function inside the bus counts as no bus, so that the publisher falls back to the
    // routines instead of calling nothing.
    if (!bus || !*bus) return std::nullopt;
    return *bus;
  };
  n.routines = []() -> std::shared_ptr<HookRoutineScheduler> {
    auto* s = CurrentRoutineScheduler();
    if (!s) return nullptr;
    return std::make_shared<runningRoutines>(s);
  };
  n.assistantSessions = [] {
    std::set<std::string> out;
    if (auto mgr = Core().assistMgr) {
      for (const auto& [id, live] : mgr->SessionIDs()) {
        // The map also holds sessions that are not live; those are left out and so are not treated
        // as the program's own on the assistant's account.
        if (live) out.insert(id);
      }
    }
    return out;
  };
  n.friction = [](const hookbridge::Event& e) { return insightFriction(e); };
  return n;
}

// One mutable table for the process. The bus, routines, sessions and time entries are read at each
// use, but friction and clock only in startHookBridge, so a replacement for those two must be set
// before the start.
HookBridgeNeighbours& hookBridgeNeighbours() {
  static HookBridgeNeighbours n = DefaultHookBridgeNeighbours();
  return n;
}

std::shared_ptr<hookbridge::Tailer> currentHookTailer() { return g_tailer.load(); }
std::shared_ptr<hookbridge::Dispatcher> currentHookDispatcher() { return g_dispatcher.load(); }

void startHookBridge(const std::string& dataDir) {
  std::lock_guard life(g_lifeMu);
  if (g_tailer.load()) return;
  const HookBridgeNeighbours& n = hookBridgeNeighbours();
  auto dispatcher = std::make_shared<hookbridge::Dispatcher>(hookbridge::LoadConfig(dataDir),
                                                             std::make_shared<appHookPublisher>(),
                                                             hookBridgeRoutineSink);
  dispatcher->SetOwnSessionFilter(hookBridgeOwnSession);
  if (n.friction) dispatcher->SetFrictionHook(n.friction);
  // The callback holds the dispatcher weakly, so g_dispatcher decides its lifetime. An event
  // arriving after it is released is dropped.
  std::weak_ptr<hookbridge::Dispatcher> weak = dispatcher;
  auto tailer = std::make_shared<hookbridge::Tailer>(
      dataDir,
      [weak](const hookbridge::Event& e) {
        if (auto d = weak.lock()) d->Handle(e);
      },
      n.clock ? *n.clock : SystemClock());
  // Both globals are set, and the filter and friction hook installed, before Start, so the first
  // event already meets a complete bridge.
  g_dispatcher.store(dispatcher);
  g_tailer.store(tailer);
  tailer->Start();
  std::weak_ptr<hookbridge::Tailer> weakTailer = tailer;
  // The ping is set last, when there is a started tailer to wake. Its weak reference makes a link
  // that arrives after shutdown do nothing.
  deeplink::SetHookPing([weakTailer] {
    if (auto t = weakTailer.lock()) t->Ping();
  });
}

void stopHookBridge() {
  std::lock_guard life(g_lifeMu);
  // The ping goes first so that no new link wakes a tailer that is ending. The dispatcher goes
  // last, so events handed over while Stop runs still find it.
  deeplink::SetHookPing({});
  if (auto t = g_tailer.exchange(nullptr)) t->Stop();
  g_dispatcher.store(nullptr);
}

// Returns the bus's delivery count, or 0 on the routine fallback even when a routine was
// triggered. The default stop token can never request a stop, so the deadline is the only limit in
// the context.
int appHookPublisher::Publish(std::chrono::steady_clock::time_point deadline, const notify::Event& e) {
  const HookBridgeNeighbours& n = hookBridgeNeighbours();
  auto bus = n.bus ? n.bus() : std::nullopt;
  if (bus) return (*bus)(Context(std::stop_token(), deadline), e);
  // Without notifications the routines still hear of what they listen for,
  // exactly as the bus's routine trigger would have told them.
  auto sched = n.routines ? n.routines() : nullptr;
  if (!sched) return 0;
  routine::NotifyTrigger trigger([] { return routineSessionRefs(ActiveApp()); },
                                 [sched](const routine::EventPayload& p) { sched->Trigger(p); });
  (void)trigger.Deliver(Context(std::stop_token(), deadline), e);
  return 0;
}

void hookBridgeRoutineSink(const std::string& name, const std::string& matcher, const std::string& cwd,
                           const std::string& sessionId) {
  const HookBridgeNeighbours& n = hookBridgeNeighbours();
  auto sched = n.routines ? n.routines() : nullptr;
  if (!sched) return;
  bool listens = false;
  {
    listenerCache& c = cache();
    std::lock_guard lock(c.mu);
    auto now = nowOf(n);
    if (c.sched == sched.get() && c.at != std::chrono::steady_clock::time_point{} && now - c.at < kListenerCacheFor) {
      listens = c.listens;
    } else {
      listens = sched->HasEnabledEventRoutine("cli_hook");
      c.sched = sched.get();
      c.at = now;
      c.listens = listens;
    }
  }
  // Trigger is reached after the cache lock is released, so queueing an event does not hold up
  // other callers of the cache.
  if (!listens) return;
  routine::EventPayload p;
  p.Kind = "cli_hook";
  p.Cwd = cwd;
  p.SessionID = sessionId;
  p.HookEvent = name;
  p.HookMatcher = matcher;
  sched->Trigger(p);
}

// The scheduler is asked first, and the assistant's session set is built only if it says no. With
// both services absent the answer is false, so the session is treated as the user's.
bool hookBridgeOwnSession(const std::string& sessionId) {
  const HookBridgeNeighbours& n = hookBridgeNeighbours();
  if (auto sched = n.routines ? n.routines() : nullptr; sched && sched->IsOwnSession(sessionId)) return true;
  return n.assistantSessions && n.assistantSessions().contains(sessionId);
}

bool hookBridgeActive(const std::string& sessionId) {
  auto tailer = g_tailer.load();
  auto dispatcher = g_dispatcher.load();
  // The two pointers are loaded separately and can differ during a stop, when the tailer is
  // already cleared and the dispatcher is not, so both are checked.
  if (!tailer || !dispatcher) return false;
  if (!dispatcher->RuleEnabled(hookbridge::kRuleSessionDone)) return false;
  return tailer->StoppedRecently(sessionId);
}

void resetHookListenerCacheForTest() {
  listenerCache& c = cache();
  std::lock_guard lock(c.mu);
  c.sched = nullptr;
  // The zero time marks the cache as never filled, so the next event asks the scheduler again.
  c.at = {};
  c.listens = false;
}

// Without the variable, or with an empty one, the publisher comes back unwrapped. Otherwise a
// successful recording counts as one more delivery: if next reports 2 and the record is written,
// the result is 3. An unset next counts as 0, so recording works without a bus.
NoticePublisher withNotifyRecorderFromEnv(NoticePublisher next) {
  auto path = Getenv("KAVRA_NOTIFY_RECORD");
  if (!path || path->empty()) return next;
  auto recorder = std::make_shared<notify::RecorderTransport>(*path);
  applog::Printf("notify: notices recorded to %s", *path);
  return [recorder, next = std::move(next)](const Context& ctx, const notify::Event& e) {
    int delivered = next ? next(ctx, e) : 0;
    if (recorder->Deliver(ctx, e)) ++delivered;
    return delivered;
  };
}

}  // namespace deck::app
