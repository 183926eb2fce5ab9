// The shared refresh state, the refresh of one channel, the warnings sent to the notification
// bus and the background watcher.
#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "app/app.h"
#include "app/balance/balance.h"
#include "appconfig/settings.h"
#include "applog/applog.h"
#include "base/encoding.h"
#include "datadir/datadir.h"

namespace deck::app {

namespace {

// Holds the process-wide refresh state and everything that changes it. User refreshes and watcher
// rounds both run through refreshChannel, which queries, fills the caches, records history,
// evaluates alerts and builds the card. One mutex guards the state and the watcher slot; it is
// held while the stores are opened and the maps are used, but not during queries. Alerts leave
// through balanceNotify on a thread of their own. The watcher repeats its rounds until it is
// stopped and then frees its slot for a later start.
struct cachedBalance {
  provbalance::Result res;
  Time at;
};

// dir and owner record what the state was opened for, and a mismatch causes a new one to be
// opened. owner is only compared, never dereferenced.
struct balanceState {
  std::string dir;
  const App* owner = nullptr;
  BalanceDeps deps;
  std::map<std::string, cachedBalance, std::less<>> balances;
  std::map<std::string, cachedPlan, std::less<>> plans;
  std::map<std::string, Time, std::less<>> lastRefresh;
  std::shared_ptr<QuerySlots> slots;
};

// The balance lock: guards the state, its caches and the watcher's stop source.
std::mutex& balanceMu() {
  static std::mutex mu;
  return mu;
}
std::unique_ptr<balanceState>& stateSlot() {
  static std::unique_ptr<balanceState> state;
  return state;
}
// A non-null source means a watcher is registered. Its identity also lets a finishing watcher tell
// its own registration from a newer one.
std::shared_ptr<std::stop_source>& watcherSlot() {
  static std::shared_ptr<std::stop_source> src;
  return src;
}

// Separate from the balance lock, so sending a notification never needs that lock.
std::mutex& busMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<NotificationBus>& busSlot() {
  static std::shared_ptr<NotificationBus> bus;
  return bus;
}

// Nothing notifies the condition variable and the predicate is constantly false, so the wait ends
// only on timeout or stop. True means the time passed without a stop request.
bool waitOrStop(const std::stop_token& token, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, token, d, [] { return false; });
  return !token.stop_requested();
}

BalanceHooks defaultHooks() {
  BalanceHooks h;
  h.dataDir = [] { return datadir::AppDataBaseDir(); };
  h.now = [] { return Now(); };
  h.endUser = [] {
    // Settings that cannot be loaded count as not being in end-user mode.
    auto s = appconfig::LoadAppSettings();
    return s && s->appMode == "enduser";
  };
  h.wait = waitOrStop;
  h.round = [](const Context& ctx) { balanceWatchOnce(ctx); };
  return h;
}

Time nowTime() { return balanceHooks().now(); }

// The state for the current folder and application object, opened when missing or stale.
balanceState& stateLocked(const std::string& dir) {
  auto& st = stateSlot();
  const App* owner = ActiveApp();
  // A different folder or application object replaces the stores, caches and slots together.
  // Queries already running keep the old slots alive through their shared pointer.
  if (!st || st->dir != dir || st->owner != owner) {
    auto next = std::make_unique<balanceState>();
    next->dir = dir;
    next->owner = owner;
    auto clock = [] { return nowTime(); };
    std::filesystem::path base(dir);
    next->deps.history = balancehist::Open((base / "balance-history.json").string(), clock);
    next->deps.settings = balancehist::OpenConfig((base / "balance-channels.json").string());
    next->deps.alerter = std::make_shared<balancehist::Alerter>(
        next->deps.history,
        [](std::string_view kind, std::string_view title, std::string_view body) { balanceNotify(kind, title, body); },
        clock);
    next->slots = std::make_shared<QuerySlots>(kBalanceQuerySlots);
    // Assigned last, so an exception while opening the stores leaves the previous state in place.
    st = std::move(next);
  }
  return *st;
}

// Makes room for one entry before an insert. An id already present needs no room, so refreshing a
// known channel in a full map evicts nothing, while a new id pushes out the entry with the oldest
// time. The limit must be above zero, because an empty map has nothing to erase.
template <class Map>
void evictOldestLocked(Map& m, std::string_view incoming) {
  if (m.size() < kBalanceCacheMax || m.find(incoming) != m.end()) return;
  auto oldest = std::min_element(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
  m.erase(oldest);
}

void markRefreshed(const std::string& id) {
  // The folder hook runs before the lock is taken, here and in the other accessors. The mutex is
  // not recursive, so a hook that needed it would deadlock under it.
  std::string dir = balanceHooks().dataDir();
  std::lock_guard lock(balanceMu());
  auto& st = stateLocked(dir);
  Time now = nowTime();
  st.lastRefresh[id] = now;
  // On overflow only the current id is kept. The other channels merely lose their guard, so their
  // next refresh queries at once.
  if (st.lastRefresh.size() > kLastRefreshMax) st.lastRefresh = {{id, now}};
}

// Digits are produced lowest first and then reversed: 71 gives z for 35, then 1, and becomes 1z.
// Zero is handled apart because the loop would return an empty string.
std::string base36(uint64_t v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

// Returns the live object without a lock, so replace hooks only while no other thread is using
// them.
BalanceHooks& balanceHooks() {
  static BalanceHooks hooks = defaultHooks();
  return hooks;
}

void resetBalanceForTest() {
  // Comes before the lock below because stopping takes the same mutex. It requests the stop but
  // does not wait for a running round.
  stopBalanceWatcher();
  balanceHooks() = defaultHooks();
  std::lock_guard lock(balanceMu());
  stateSlot().reset();
}

void SetNotificationBus(std::shared_ptr<NotificationBus> bus) {
  std::lock_guard lock(busMu());
  busSlot() = std::move(bus);
}

std::shared_ptr<NotificationBus> CurrentNotificationBus() {
  std::lock_guard lock(busMu());
  return busSlot();
}

// Waits for a free slot until the context is stopped or its deadline passes. Only a true result
// may be paired with Release.
bool QuerySlots::Acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  auto ready = [this] { return free_ > 0; };
  bool got = ctx.deadline() ? cv_.wait_until(lock, ctx.token(), *ctx.deadline(), ready)
                            : cv_.wait(lock, ctx.token(), ready);
  // The wait reports success whenever a slot is free, even if the context has already ended, so
  // the context is checked again before taking it.
  if (!got || ctx.Done()) return false;
  --free_;
  return true;
}

void QuerySlots::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  // Notified after unlocking, so the woken thread does not run straight into a held mutex.
  cv_.notify_one();
}

// Hands out a copy, so callers use the stores without holding the balance lock.
BalanceDeps balanceDeps() {
  std::string dir = balanceHooks().dataDir();
  std::lock_guard lock(balanceMu());
  return stateLocked(dir).deps;
}

std::shared_ptr<QuerySlots> balanceQuerySlots() {
  std::string dir = balanceHooks().dataDir();
  std::lock_guard lock(balanceMu());
  return stateLocked(dir).slots;
}

std::optional<provbalance::Result> cachedBalanceOf(std::string_view id) {
  std::string dir = balanceHooks().dataDir();
  std::lock_guard lock(balanceMu());
  auto& st = stateLocked(dir);
  auto it = st.balances.find(id);
  if (it == st.balances.end()) return std::nullopt;
  return it->second.res;
}

// The entry may belong to an earlier address or key; the caller has to compare its sig with
// planSig.
std::optional<cachedPlan> cachedPlanOf(std::string_view id) {
  std::string dir = balanceHooks().dataDir();
  std::lock_guard lock(balanceMu());
  auto& st = stateLocked(dir);
  auto it = st.plans.find(id);
  if (it == st.plans.end()) return std::nullopt;
  return it->second;
}

size_t balanceCacheSize() {
  std::string dir = balanceHooks().dataDir();
  std::lock_guard lock(balanceMu());
  return stateLocked(dir).balances.size();
}

// Plan readings stay, because they depend on the base URL and key and not on the balance settings.
// Dropping the refresh time lets the next user refresh through.
void forgetBalanceCache(std::string_view id) {
  std::string dir = balanceHooks().dataDir();
  std::lock_guard lock(balanceMu());
  auto& st = stateLocked(dir);
  // Found first and erased by iterator, since lookup accepts a string_view without building a
  // string.
  if (auto it = st.balances.find(id); it != st.balances.end()) st.balances.erase(it);
  if (auto it = st.lastRefresh.find(id); it != st.lastRefresh.end()) st.lastRefresh.erase(it);
}

// Uses the first 8 bytes of the hash as 16 hex digits, so the cache can notice a changed address
// or key without storing the key. A byte 0xa7 becomes a, then 7.
std::string planSig(const balanceChannel& ch) {
  auto d = Sha256(ch.BaseURL + "|" + ch.Key);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

std::string balanceEventID(Time t) { return "balance-" + base36(static_cast<uint64_t>(t.UnixNano())); }

Context balanceCtx() {
  if (App* app = ActiveApp()) return Context(app->StopToken());
  return Context();
}

// Balance and plan queries run side by side, and the card is built only after both have finished.
BalanceCard refreshChannel(const Context& ctx, bool watcher, const balanceChannel& ch) {
  BalanceDeps deps = balanceDeps();
  auto cfg = deps.settings->Get(ch.ID).first;

  // Watcher rounds skip this guard but do set the refresh time, so a user's refresh soon after a
  // round is answered from the cache. An age of exactly kUserRefreshGuard no longer counts as
  // recent.
  if (!watcher) {
    std::string dir = balanceHooks().dataDir();
    bool recent = false;
    {
      std::lock_guard lock(balanceMu());
      auto& st = stateLocked(dir);
      if (auto it = st.lastRefresh.find(ch.ID); it != st.lastRefresh.end()) {
        recent = nowTime().Sub(it->second) < kUserRefreshGuard;
      }
    }
    if (recent) return buildBalanceCard(ch, std::nullopt);
  }

  std::string method = balanceMethod(cfg, ch.BaseURL);
  bool plan = provbalance::PlanSupported(ch.BaseURL);
  if (method == "none" && !plan) {
    provbalance::Result r;
    r.Err = "这个渠道暂不支持自动查询余额:点「配置」填写余额查询地址与取值表达式(或套用模板)";
    r.CheckedAt = nowTime();
    return buildBalanceCard(ch, r);
  }
  // Only the plan could be queried here, and that needs a key, so the card is built from what is
  // known.
  if (method == "none" && ch.Key.empty()) return buildBalanceCard(ch, std::nullopt);

  std::future<std::string> planTask;
  if (plan && !ch.Key.empty()) {
    // The task captures copies, not references. Should the balance part throw, the future from
    // std::async still waits for the task when it is destroyed.
    planTask = std::async(std::launch::async, [ctx, deps, ch, cfg] {
      std::string warn;
      applog::RunGuarded("balance-plan", [&] { warn = refreshPlan(ctx, *deps.alerter, ch, cfg); });
      return warn;
    });
  }

  std::string warn;
  std::optional<provbalance::Result> result;
  if (method != "none") {
    provbalance::Result r = queryBalance(ctx, ch, cfg);
    // Scrubbed before it is stored, so the cached error text does not carry the key either.
    r.Err = scrubKey(std::move(r.Err), ch.Key);
    {
      std::string dir = balanceHooks().dataDir();
      std::lock_guard lock(balanceMu());
      auto& st = stateLocked(dir);
      evictOldestLocked(st.balances, ch.ID);
      // Failures are cached too and replace an earlier good balance, unlike plan readings, which
      // keep their last good one.
      st.balances[ch.ID] = cachedBalance{r, nowTime()};
    }
    auto [amount, currency, trackable] = r.Trackable();
    if (trackable) {
      // Recording can fail outright or succeed with an error attached. Both become a warning on
      // the card, and the alert check below still runs.
      if (auto rec = deps.history->Record(ch.ID, currency, amount, r.CheckedAt); !rec) {
        warn = rec.error().message();
      } else if (rec->err) {
        warn = rec->err->message();
      }
      // A limit of 0 is off. The check follows Record, so the trend it is given is read after the
      // new amount was handed to the history.
      if (cfg.LowBelow > 0 || cfg.RunwayDays > 0) {
        auto alerted = deps.alerter->Evaluate(ch.ID, ch.Name, currency, deps.history->Trend(ch.ID), amount,
                                              cfg.LowBelow, cfg.RunwayDays);
        if (alerted.err && warn.empty()) warn = alerted.err->message();
      }
    }
    result = std::move(r);
  }

  // Waits for the plan task before the card is built, because the card reads its windows from the
  // cache that task fills.
  std::string planWarn = planTask.valid() ? planTask.get() : "";
  // Set once the queries are over, failed ones included, so the guard time counts from the end of
  // the refresh.
  markRefreshed(ch.ID);
  BalanceCard card = buildBalanceCard(ch, result);
  if (warn.empty()) warn = planWarn;
  // One warning is shown: a store's load error first, then the balance warning, then the plan
  // warning.
  if (card.Warn.empty()) card.Warn = warn;
  return card;
}

std::string refreshPlan(const Context& ctx, balancehist::Alerter& alerter, const balanceChannel& ch,
                        const balancehist::ChannelConfig& cfg) {
  provbalance::PlanResult r = queryPlan(ctx, ch);
  r.Err = scrubKey(std::move(r.Err), ch.Key);
  {
    std::string dir = balanceHooks().dataDir();
    std::lock_guard lock(balanceMu());
    auto& st = stateLocked(dir);
    cachedPlan entry;
    // Starts from the existing entry so that its last good reading survives a failed query.
    if (auto it = st.plans.find(ch.ID); it != st.plans.end()) entry = it->second;
    std::string sig = planSig(ch);
    // A good reading taken with another address or key must not stand in for this one.
    if (entry.sig != sig) entry.good.reset();
    entry.last = r;
    entry.at = nowTime();
    entry.sig = sig;
    // Windows replace the good reading, a success without windows clears it, and a failure leaves
    // it for the card to show as stale.
    if (r.OK && !r.Windows.empty()) {
      entry.good = r;
    } else if (r.OK) {
      entry.good.reset();
    }
    evictOldestLocked(st.plans, ch.ID);
    st.plans[ch.ID] = std::move(entry);
  }
  // The cache is updated even with the alert off; only the evaluation is skipped. It runs after
  // the lock has been released.
  if (!cfg.PlanAlert || !r.OK || r.Windows.empty()) return "";
  std::vector<balancehist::PlanWindowInput> windows;
  for (const auto& w : r.Windows) {
    balancehist::PlanWindowInput in;
    in.ID = w.ID;
    in.Name = w.Name;
    in.Used = w.Used;
    if (w.ResetsAt) in.ResetsAt = *w.ResetsAt;
    in.Span = std::chrono::seconds(w.SpanSecs);
    in.Aside = w.Aside;
    windows.push_back(std::move(in));
  }
  auto alerted = alerter.EvaluatePlan(ch.ID, ch.Name, windows, nowTime());
  return alerted.err ? alerted.err->message() : "";
}

void balanceNotify(std::string_view kind, std::string_view title, std::string_view body) {
  std::shared_ptr<NotificationBus> bus;
  {
    std::lock_guard lock(busMu());
    // Copied under the lock, so the bus stays alive for the sending thread even if another one is
    // set meanwhile.
    bus = busSlot();
  }
  if (!bus) return;
  notify::Event e;
  e.time = nowTime();
  e.ID = balanceEventID(e.time);
  // Only waste maps to the reset kind; every other kind is sent as quota_low.
  e.Kind = kind == "waste" ? "quota_reset" : "quota_low";
  e.Severity = "warning";
  e.Title = std::string(title);
  e.Body = std::string(body);
  // Sent from a detached thread that owns its bus and event, so evaluating an alert does not wait
  // for delivery.
  std::thread([bus, e = std::move(e)] {
    applog::RunGuarded("balance-notify", [&] {
      (void)(*bus)(Context().WithTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(kNotifyDeadline)), e);
    });
  }).detach();
}

namespace {

void runWatcher(const std::shared_ptr<std::stop_source>& src, BalanceHooks hooks) {
  std::stop_token token = src->get_token();
  Context ctx(token);
  try {
    // The pause is counted from the end of a round, so rounds never overlap. A stop during either
    // wait ends the loop without another round.
    if (hooks.wait(token, hooks.firstRound)) {
      do {
        hooks.round(ctx);
      } while (hooks.wait(token, hooks.roundEvery));
    }
  } catch (...) {
    applog::Printf("balance: watcher stopped by panic: %v", applog::DescribeCurrentException());
  }
  // Whether stopped, ended with the application or dead by a panic, a later start may begin anew.
  std::lock_guard lock(balanceMu());
  // After a stop and a quick restart the slot holds a newer source, which this watcher must not
  // clear.
  if (watcherSlot() == src) watcherSlot().reset();
}

}  // namespace

void startBalanceWatcher() {
  App* app = ActiveApp();
  if (!app) return;
  auto src = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(balanceMu());
    // Check and registration happen under one lock, so simultaneous calls start a single watcher.
    if (watcherSlot()) return;
    watcherSlot() = src;
  }
  BalanceHooks hooks = balanceHooks();
  app->Go("balance-watcher", [src, hooks = std::move(hooks)](std::stop_token app_token) {
    // Passes the application's stop on to the watcher's own source, so either one ends it. If the
    // application is already stopping, the callback runs at once.
    std::stop_callback follow(app_token, [src] { src->request_stop(); });
    runWatcher(src, hooks);
  });
}

void stopBalanceWatcher() {
  std::shared_ptr<std::stop_source> src;
  {
    std::lock_guard lock(balanceMu());
    src = std::move(watcherSlot());
    watcherSlot().reset();
  }
  // Called outside the lock because stop callbacks run on the calling thread. It does not wait for
  // the watcher to finish.
  if (src) src->request_stop();
}

// Turns false as soon as a stop is requested, even while the last round is still ending.
bool balanceWatcherRunning() {
  std::lock_guard lock(balanceMu());
  return watcherSlot() != nullptr;
}

void balanceWatchOnce(const Context& ctx) {
  // Checked in each round, so a watcher that is already running goes idle when the mode changes.
  if (balanceHooks().endUser()) return;
  auto list = balanceChannels();
  if (!list) {
    applog::Printf("balance: watcher skipped a round: %v", list.error());
    return;
  }
  BalanceDeps deps = balanceDeps();
  std::vector<balanceChannel> due;
  for (const auto& ch : list->channels) {
    auto [cfg, stored] = deps.settings->Get(ch.ID);
    // The plan alert alone is enough to be due, without watch. Channels with no stored settings or
    // no key are skipped.
    if (!stored || !(cfg.Watch || cfg.PlanAlert) || ch.Key.empty()) continue;
    std::string method = balanceMethod(cfg, ch.BaseURL);
    if (method == "none" && !provbalance::PlanSupported(ch.BaseURL)) continue;
    due.push_back(ch);
  }
  // Gives the rounds a fixed order by id, whatever order the stores list the channels in.
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  for (const auto& ch : due) {
    // Channels are refreshed one after another, and a stop takes effect before the next one
    // begins.
    if (ctx.Done()) return;
    (void)refreshChannel(ctx, true, ch);
  }
}

}  // namespace deck::app
