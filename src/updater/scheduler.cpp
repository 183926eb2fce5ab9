/*
 * Runs a caller's update check on a background thread at jittered intervals and keeps the policy
 * and the last result in a JSON file. The loop arms a timer, waits on cv_, runs tick and arms the
 * next; tick and RunNow meet in runChecked, which lets one check run at a time and shares its
 * result with those who wait. mu_ guards the shared state and is released before the check
 * function, the timer factory and the callback are called, since these may take long or call back
 * in. InitScheduler loads the saved state before the loop starts, and Stop joins the loop.
 */
#include "updater/scheduler.h"

#include <unistd.h>

#include <climits>

#include <nlohmann/json.hpp>

#include "applog/applog.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/json.h"

namespace deck::updater {

using Json = nlohmann::ordered_json;

namespace {

class DeadlineTimer final : public Timer {
 public:
  explicit DeadlineTimer(std::chrono::steady_clock::time_point at) : at_(at) {}
  std::optional<std::chrono::steady_clock::time_point> Deadline() const override { return at_; }

 private:
  std::chrono::steady_clock::time_point at_;
};

// Reads the saved records strictly: a key of the wrong kind makes the whole
// file unreadable, as a damaged file would.
Result<std::string> Text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Errorf("%s: want a string", key));
  return it->get<std::string>();
}

Result<bool> Flag(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) return Fail(Errorf("%s: want a boolean", key));
  return it->get<bool>();
}

// A missing or null key gives 0. 24 passes, while 24.0 and 1.5 are floating-point numbers to the
// parser and fail, as does an unsigned value above INT64_MAX, which would not fit the result.
Result<int64_t> Whole(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return int64_t{0};
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))) {
    return it->get<int64_t>();
  }
  return Fail(Errorf("%s: want a whole number", key));
}

Result<std::optional<Time>> TimeField(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<Time>();
  if (!it->is_string()) return Fail(Errorf("%s: want a time", key));
  auto t = ParseRFC3339(it->get<std::string>());
  if (!t) return Fail(t.error());
  return std::optional<Time>(*t);
}

Result<UpdateInfoLite> LiteFromJSON(const Json& j) {
  if (!j.is_object()) return Fail(Error("update entry: want an object"));
  UpdateInfoLite u;
  auto name = Text(j, "name");
  auto cur = Text(j, "currentVersion");
  auto latest = Text(j, "latestVersion");
  auto avail = Flag(j, "updateAvailable");
  for (const auto* r : {&name, &cur, &latest}) {
    if (!*r) return Fail(r->error());
  }
  if (!avail) return Fail(avail.error());
  u.name = *name;
  u.currentVersion = *cur;
  u.latestVersion = *latest;
  u.updateAvailable = *avail;
  return u;
}

Result<CheckSummary> SummaryFromJSON(const Json& j) {
  if (!j.is_object()) return Fail(Error("lastSummary: want an object"));
  CheckSummary s;
  auto at = TimeField(j, "checkedAt");
  if (!at) return Fail(at.error());
  if (*at) s.checkedAt = **at;
  if (auto it = j.find("selfUpdate"); it != j.end() && !it->is_null()) {
    auto u = LiteFromJSON(*it);
    if (!u) return Fail(u.error());
    s.selfUpdate = std::move(*u);
  }
  if (auto it = j.find("toolUpdates"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error("toolUpdates: want a list"));
    for (const auto& item : *it) {
      auto u = LiteFromJSON(item);
      if (!u) return Fail(u.error());
      s.toolUpdates.push_back(std::move(*u));
    }
  }
  auto errors = Whole(j, "errorCount");
  if (!errors) return Fail(errors.error());
  s.errorCount = static_cast<int>(*errors);
  return s;
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

bool CheckSummary::HasAvailable() const {
  if (selfUpdate && selfUpdate->updateAvailable) return true;
  for (const auto& t : toolUpdates) {
    if (t.updateAvailable) return true;
  }
  return false;
}

Json ToJSON(const UpdateInfoLite& u) {
  return Json{{"name", u.name},
              {"currentVersion", u.currentVersion},
              {"latestVersion", u.latestVersion},
              {"updateAvailable", u.updateAvailable}};
}

Json ToJSON(const CheckSummary& s) {
  Json j{{"checkedAt", FormatRFC3339Nano(s.checkedAt)}};
  if (s.selfUpdate) j["selfUpdate"] = ToJSON(*s.selfUpdate);
  if (!s.toolUpdates.empty()) {
    Json list = Json::array();
    for (const auto& t : s.toolUpdates) list.push_back(ToJSON(t));
    j["toolUpdates"] = std::move(list);
  }
  j["errorCount"] = s.errorCount;
  return j;
}

Json ToJSON(const State& s) {
  Json j{{"policy", Json{{"enabled", s.policy.enabled}, {"intervalHours", s.policy.intervalHours}}}};
  if (s.lastCheckAt) j["lastCheckAt"] = FormatRFC3339Nano(*s.lastCheckAt);
  if (s.lastSummary) j["lastSummary"] = ToJSON(*s.lastSummary);
  return j;
}

Result<State> StateFromJSON(const Json& j) {
  if (!j.is_object()) return Fail(Error("update state: want an object"));
  State s;
  if (auto it = j.find("policy"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Error("policy: want an object"));
    // Keys the file leaves out keep the defaults, as decoding over them would.
    if (it->contains("enabled")) {
      // Flag gives false for a missing key, so without the test above a file with only
      // intervalHours would switch the check off.
      auto enabled = Flag(*it, "enabled");
      if (!enabled) return Fail(enabled.error());
      s.policy.enabled = *enabled;
    }
    if (it->contains("intervalHours")) {
      auto hours = Whole(*it, "intervalHours");
      if (!hours) return Fail(hours.error());
      s.policy.intervalHours = *hours;
    }
  }
  auto at = TimeField(j, "lastCheckAt");
  if (!at) return Fail(at.error());
  s.lastCheckAt = *at;
  if (auto it = j.find("lastSummary"); it != j.end() && !it->is_null()) {
    auto sum = SummaryFromJSON(*it);
    if (!sum) return Fail(sum.error());
    s.lastSummary = std::move(*sum);
  }
  return s;
}

// Ignores the fire callback and starts no thread: these timers carry a deadline, and the loop sets
// timerFired_ itself when it has passed.
TimerFactory RealTimers() {
  return [](std::chrono::nanoseconds after, std::function<void()>) -> std::unique_ptr<Timer> {
    return std::make_unique<DeadlineTimer>(std::chrono::steady_clock::now() +
                                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(after));
  };
}

// Mixes each byte in before the multiplication, which wraps at 32 bits. Bytes are taken as
// unsigned; as signed chars those from 0x80 up would extend into the high bits and change the
// hash.
uint32_t fnv1a32(std::string_view data) {
  uint32_t h = 2166136261u;
  for (unsigned char c : data) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// seed % 2000 picks one of 2000 steps of 0.0001: 0 gives 1 + 0 - 0.1 = 0.9, 1500 gives 1 + 0.15 -
// 0.1 = 1.05, and 1999 gives 1.0999.
double jitterFactor(uint32_t seed) { return 1 + (static_cast<double>(seed % 2000) / 1000.0) * 0.1 - 0.1; }

uint32_t jitterSeed() {
  std::string path = ExecutablePath();
  if (!path.empty()) return fnv1a32(path);
  // The buffer is zeroed and its last byte held back, so a name cut short still ends in a null.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return fnv1a32(host);
}

// --- Scheduler ---

Scheduler::Scheduler(std::string file_path) : filePath_(std::move(file_path)), newTimer_(RealTimers()), seed_(jitterSeed()) {}

// Joins the loop while every member still lives; those declared after loop_ would otherwise be
// destroyed first, with the thread still using them.
Scheduler::~Scheduler() { Stop(); }

void Scheduler::setTimerFactory(TimerFactory f) {
  std::lock_guard lock(mu_);
  newTimer_ = std::move(f);
}

void Scheduler::setJitterSeed(uint32_t seed) {
  std::lock_guard lock(mu_);
  seed_ = seed;
}

void Scheduler::OnUpdatesAvailable(std::function<void(const CheckSummary&)> fn) {
  std::lock_guard lock(mu_);
  onAvailable_ = std::move(fn);
}

State Scheduler::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Takes mu_ itself, so never call it with the lock held. With 24 hours and seed 1500 it gives 24 h
// x 1.05 = 25 h 12 min.
std::chrono::nanoseconds Scheduler::nextInterval() const {
  int64_t hours;
  uint32_t seed;
  {
    std::lock_guard lock(mu_);
    hours = state_.policy.intervalHours;
    seed = seed_;
  }
  if (hours <= 0) hours = 1;
  // Beyond a year the product would overflow the nanosecond count and the
  // loop would spin; the policy keeps whatever the user chose.
  if (hours > kMaxArmedIntervalHours) hours = kMaxArmedIntervalHours;
  const double span = static_cast<double>(hours * int64_t{3600} * int64_t{1000000000});
  return std::chrono::nanoseconds(static_cast<int64_t>(jitterFactor(seed) * span));
}

void Scheduler::saveLocked() {
  // A failed save after a check is not worth more than the next try.
  (void)atomicfile::WriteFile(filePath_, json::Marshal(ToJSON(state_), {.indent = ""}), 0644);
}

Result<void> Scheduler::SetPolicy(bool enabled, int64_t interval_hours) {
  if (interval_hours <= 0) return Fail(Errorf("updater: intervalHours must be >= 1, got %d", interval_hours));
  // The lock stays held through the write, so two changes at once reach the file in the same order
  // as memory.
  std::lock_guard lock(mu_);
  state_.policy = Policy{enabled, interval_hours};
  if (auto r = atomicfile::WriteFile(filePath_, json::Marshal(ToJSON(state_), {.indent = ""}), 0644); !r) return r;
  if (running_) {
    // A flag, not a count: several changes before the loop wakes lead to one re-arm, which reads
    // the latest hours.
    reschedule_ = true;
    cv_.notify_all();
  }
  return {};
}

// The first caller runs the check; one who comes meanwhile finds inFlight_ and waits. The runner
// gets its own result and a waiter reads the stored one, so after a failure the runner has no
// summary, while the waiter has the last good one beside the error.
Scheduler::Outcome Scheduler::runChecked(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (inFlight_) {
    // Holds its own reference to this flight, because the runner resets inFlight_ at the end and a
    // later check brings a new one.
    auto flight = inFlight_;
    flightCv_.wait(lock, [&] { return flight->done; });
    return Outcome{state_.lastSummary, lastErr_};
  }
  auto flight = std::make_shared<Flight>();
  inFlight_ = flight;
  CheckFunc fn = checkFn_;
  // The check may take long; with mu_ held, State, SetPolicy and Stop would block until it ended.
  lock.unlock();

  Result<std::optional<CheckSummary>> got = Fail(Error("updater: no check function wired"));
  if (fn) {
    // Turns a std::exception into an ordinary failure; let through, it would skip the steps below
    // that clear inFlight_ and wake the waiters.
    try {
      got = fn(ctx);
    } catch (const std::exception& e) {
      got = Fail(Errorf("updater: check failed: %s", e.what()));
    }
  }

  lock.lock();
  state_.lastCheckAt = Now();
  if (got) {
    // Cleared so that those who waited for a good check don't get the error of an earlier one.
    lastErr_.reset();
    // A good check that brings no summary clears the stored one too.
    state_.lastSummary = *got;
  } else {
    lastErr_ = got.error();
  }
  saveLocked();
  // The results, inFlight_ and done change under one lock, so a woken waiter finds the results in
  // place.
  inFlight_.reset();
  flight->done = true;
  lock.unlock();
  flightCv_.notify_all();
  if (!got) return Outcome{std::nullopt, got.error()};
  return Outcome{*got, std::nullopt};
}

Result<std::optional<CheckSummary>> Scheduler::RunNow(const Context& ctx) {
  {
    // Turned away here, a call before Start leaves lastCheckAt and the file untouched; runChecked
    // would record it as a failed check.
    std::lock_guard lock(mu_);
    if (!checkFn_) return Fail(Error("updater: no check function wired"));
  }
  auto out = runChecked(ctx);
  if (out.err) return Fail(*out.err);
  return out.summary;
}

std::unique_ptr<Timer> Scheduler::arm(std::chrono::nanoseconds after) {
  TimerFactory factory;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    // A new number per arming makes the callback of a replaced timer return without effect.
    gen = ++timerGen_;
    timerFired_ = false;
    factory = newTimer_;
  }
  // Called without mu_, because a factory that fires at once would lock it again in the callback.
  return factory(after, [this, gen] {
    std::lock_guard lock(mu_);
    if (gen != timerGen_) return;
    timerFired_ = true;
    cv_.notify_all();
  });
}

void Scheduler::tick(const Context& ctx) {
  bool enabled;
  bool wired;
  {
    std::lock_guard lock(mu_);
    enabled = state_.policy.enabled;
    wired = static_cast<bool>(checkFn_);
  }
  if (!enabled || !wired) return;
  Outcome out = runChecked(ctx);
  if (out.err) {
    applog::Printf("updater: background check failed: %v", *out.err);
    return;
  }
  if (!out.summary || !out.summary->HasAvailable()) return;
  std::function<void(const CheckSummary&)> cb;
  {
    std::lock_guard lock(mu_);
    // Copied out and called without mu_, so the callback may use State or SetPolicy.
    cb = onAvailable_;
  }
  if (cb) cb(*out.summary);
}

void Scheduler::loop(std::stop_token stop, Context parent) {
  // The loop ends with Stop or with the owner's cancellation.
  std::stop_source own;
  // Either stop request passes to own, and so ends both the wait and, through ctx, a running
  // check. If one was made already, its callback runs here at once.
  std::stop_callback from_stop(stop, [&own] { own.request_stop(); });
  std::stop_callback from_parent(parent.token(), [&own] { own.request_stop(); });
  const Context ctx(own.get_token(), parent.deadline());
  const std::stop_token token = own.get_token();

  std::unique_ptr<Timer> timer = arm(kFirstCheckDelay);
  for (;;) {
    bool fired = false;
    bool rearm = false;
    {
      std::unique_lock lock(mu_);
      auto woken = [&] { return timerFired_ || reschedule_; };
      for (;;) {
        if (token.stop_requested() || woken()) break;
        if (auto at = timer->Deadline()) {
          // wait_until also returns false on a stop, so the timer counts as fired only when the
          // clock has reached the deadline and no stop is asked.
          if (!cv_.wait_until(lock, token, *at, woken) && std::chrono::steady_clock::now() >= *at &&
              !token.stop_requested()) {
            timerFired_ = true;
          }
        } else {
          cv_.wait(lock, token, woken);
        }
      }
      if (token.stop_requested()) return;
      // A firing goes before a policy change. reschedule_ then stays set, and after the check the
      // next pass re-arms once more without a second check.
      if (timerFired_) {
        fired = true;
      } else {
        reschedule_ = false;
        rearm = true;
      }
    }
    if (fired) tick(ctx);
    if (fired || rearm) timer = arm(nextInterval());
  }
}

void Scheduler::Start(const Context& ctx, CheckFunc fn) {
  std::lock_guard lock(mu_);
  if (running_) return;
  checkFn_ = std::move(fn);
  running_ = true;
  // A request left over from a stopped loop would make the new one trade its 90 s first delay for
  // a whole interval.
  reschedule_ = false;
  loop_ = std::jthread([this, ctx](std::stop_token stop) { loop(stop, ctx); });
}

// The thread is moved out and joined without mu_, which the loop needs to leave its wait. checkFn_
// stays, so RunNow works afterwards. A loop ended by its owner's cancellation still counts as
// running until Stop is called.
void Scheduler::Stop() {
  std::jthread loop;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    loop = std::move(loop_);
  }
  loop.request_stop();
  if (loop.joinable()) loop.join();
}

// --- loading and the standard instances ---

std::shared_ptr<Scheduler> InitScheduler(std::string_view data_dir) {
  auto s = std::make_shared<Scheduler>(JoinPath(data_dir, kPolicyFileName));
  State st;
  auto data = ReadFile(JoinPath(data_dir, kPolicyFileName));
  if (!data) {
    if (!data.error().Is(ErrNotExist())) {
      applog::Printf("updater: scheduler state read failed, using defaults: %v", data.error());
    }
    return s;
  }
  auto parsed = json::Unmarshal(*data);
  Result<State> loaded = parsed ? StateFromJSON(*parsed) : Result<State>(Fail(parsed.error()));
  if (!loaded) {
    applog::Printf("updater: scheduler state corrupt, using defaults: %v", loaded.error());
    return s;
  }
  st = std::move(*loaded);
  // A file with 0 hours loses its enabled flag as well, but keeps its last check and summary.
  if (st.policy.intervalHours <= 0) st.policy = Policy{};
  s->loadState(std::move(st));
  return s;
}

namespace {
std::mutex g_std_mu;
std::shared_ptr<Scheduler> g_std;
std::shared_ptr<History> g_std_history;

// Installs both; a scheduler replaced here is stopped outside the lock.
void ReplaceStd(std::shared_ptr<Scheduler> sched, std::shared_ptr<History> hist) {
  std::shared_ptr<Scheduler> old;
  {
    std::lock_guard lock(g_std_mu);
    old = std::exchange(g_std, std::move(sched));
    g_std_history = std::move(hist);
  }
  // Stop may wait for a running check, and one that asks for Std() would hang if g_std_mu were
  // held here.
  if (old) old->Stop();
}

}  // namespace

void InitStd(std::string_view data_dir) {
  ReplaceStd(InitScheduler(data_dir), std::make_shared<History>(JoinPath(data_dir, kHistoryFileName)));
}

std::shared_ptr<Scheduler> Std() {
  std::lock_guard lock(g_std_mu);
  return g_std;
}

std::shared_ptr<History> StdHistory() {
  std::lock_guard lock(g_std_mu);
  return g_std_history;
}

void ResetStd() { ReplaceStd(nullptr, nullptr); }

}  // namespace deck::updater
