// Follows the running engine's tasks through its event stream and turns
// what it sees into desktop notices (finished, failed, waiting for the
// user's OK) and a small live summary for the tray and the page. It keeps
// its own copy of every task's status across engine sessions, so a change
// made while it was away is announced once when it comes back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "dlengine/client/client.h"
#include "dlengine/prefs.h"
#include "notify/event.h"

namespace deck::dlengine {

struct Summary {
  int Active = 0;
  int Queued = 0;
  int64_t SpeedBps = 0;
  int PendingCaptures = 0;

  bool operator==(const Summary&) const = default;
  // {"active", "queued", "speedBps", "pendingCaptures"}
  nlohmann::ordered_json ToJSON() const;
};

// The engine connection as the watcher reads it.
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual Result<void> Call(const Context& ctx, std::string_view method, const std::optional<client::Json>& params,
                            client::Json* out) = 0;
  // Listeners run on the connection's reader; the answer ends the subscription.
  virtual std::function<void()> Subscribe(client::Client::Listener listener) = 0;
  // Closed when the connection ends.
  virtual const client::DoneSignal& Done() const = 0;
  // Two sources over one connection are the same source.
  virtual const void* Identity() const = 0;
};

// An engine client as an event source; keeps the client alive.
std::shared_ptr<EventSource> sourceOf(std::shared_ptr<client::Client> c);

// Stops a timer; true when it had not fired yet.
using StopFunc = std::function<bool()>;

struct WatchOptions {
  std::function<std::shared_ptr<EventSource>()> Source;
  std::function<dlengine::Prefs()> Prefs;
  std::function<std::string()> Lang;
  std::function<void(const Summary&)> OnSummary;
  std::function<void(const notify::Event&)> Publish;
  std::chrono::nanoseconds Window{0};
  std::chrono::nanoseconds Poll{0};
  std::function<Time()> Now;
  std::function<StopFunc(std::chrono::nanoseconds, std::function<void()>)> After;
};

enum class noticeKind { done = 0, failed = 1, approval = 2 };

struct watchNotice {
  noticeKind kind = noticeKind::done;
  std::string taskID, name, reason;
  int count = 0;
};

struct noticeText {
  std::string doneOne, doneMany, failedOne, failedMany, failedHint, approvalTitle, approvalBody, unnamed, etc, sep;
};
const noticeText& textsFor(std::string_view lang);

// The file name as a notice shows it: no control or format characters, no
// links, only the last path element, at most 60 characters.
std::string cleanName(std::string_view name);
// A failure reason as a notice shows it: links elided, white space folded, at most 60 characters.
std::string SanitizeReason(std::string_view reason);
// The events of one batch of notices; idSeq advances once per event.
std::vector<notify::Event> buildEvents(const std::vector<watchNotice>& notices, const Prefs& prefs,
                                       std::string_view lang, const Time& now, int64_t& idSeq);

struct watchTask {
  int status = 0;
  int64_t speed = 0;
  std::string name;
};

// The watcher's copy of the engine's tasks.
struct tracker {
  std::map<std::string, watchTask> tasks;
  int captures = 0;
  bool primed = false;
  std::string epoch;
  int64_t seq = 0;

  // A "system.snapshot" answer; the notices it gives.
  Result<std::vector<watchNotice>> loadSnapshot(const client::Json& raw);
  std::vector<watchNotice> replaceTasks(const client::Json& list);
  std::vector<watchNotice> applyFrame(const client::Json& event);
  std::vector<watchNotice> applyDaemonEvent(const client::Json& ev);
  std::vector<watchNotice> observe(const std::string& id, int status, const std::string& name,
                                   const std::string& reason, std::optional<int64_t> speed);
  Summary summary() const;
};

// Frames pushed by the connection's reader, taken by the loop all at once.
struct frameQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<client::EventFrame> frames;
  bool ready = false;
  void push(const client::EventFrame& f);
};

class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  static std::shared_ptr<Watcher> NewWatcher(WatchOptions o);
  ~Watcher();

  // The first call starts the loop; later ones do nothing.
  void Start(const Context& ctx);
  // Ends the loop, waits for it and drops pending timers and notices.
  void Stop();
  // All zero while no engine session is attached.
  dlengine::Summary Summary();

  // What the loop does with one frame: false when a resync is needed.
  bool handleFrame(const client::EventFrame& f);
  // Loads a snapshot from the source and announces what it shows.
  Result<void> resync(EventSource& src, const Context& ctx);
  // Ends a session: speeds zero, summary pushed when it was attached.
  void detach();
  void emitSummary();

 private:
  explicit Watcher(WatchOptions o) : o_(std::move(o)) {}
  void run(std::stop_token stop, Context ctx);
  void session(const std::shared_ptr<EventSource>& src, std::stop_token stop, const Context& ctx);
  void afterChange(std::vector<watchNotice> notices);
  void flush();

  WatchOptions o_;
  std::mutex mu_;
  tracker tr_;
  bool attached_ = false;
  std::vector<watchNotice> notices_;
  StopFunc flushT_;
  int64_t idSeq_ = 0;
  dlengine::Summary lastSummary_;
  Time lastEmitAt_;
  bool haveEmitted_ = false;
  StopFunc sumTimer_;
  std::mutex sumMu_;
  std::mutex pubMu_;
  std::once_flag startOnce_;
  std::jthread loop_;
};

}  // namespace deck::dlengine
