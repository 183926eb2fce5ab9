/*
 * Turns bus events into desktop toasts and toast clicks back into front-end events.
 * Transport::Deliver filters an event by the settings, has Ensure start the toast service if
 * needed, then lets admit choose between sending now and adding to a batch for that kind. When the
 * merge window ends, a timer calls flush, which sends one summary for the batch. mu_ guards the
 * counters, flags and batches and is never held across a call into the UI; initMu_ serialises the
 * start-up.
 */
#include "notify/desktop/notifier.h"

#include <condition_variable>
#include <thread>

#include "applog/applog.h"
#include "base/fmt.h"
#include "uiruntime/uiruntime.h"

namespace deck::notify::desktop {
namespace {

namespace shell = platform::shell;

std::string stringField(const std::map<std::string, shell::Json>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_string()) return "";
  return it->second.get<std::string>();
}

// A one-shot timer on a thread of its own; stopping it before it fires
// prevents the call.
std::function<bool()> startTimer(std::chrono::nanoseconds delay, std::function<void()> fn) {
  // Shared by the timer thread and the returned function, so it lives until both are done with it.
  // Both flags change under mu, so either the stop wins or the call goes ahead, never both.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    bool fired = false;
  };
  auto st = std::make_shared<State>();
  std::thread([st, delay, fn = std::move(fn)] {
    {
      std::unique_lock lock(st->mu);
      if (st->cv.wait_for(lock, delay, [&] { return st->stopped; })) return;
      st->fired = true;
    }
    // Runs with the timer's lock released, so the callback may take other locks or stop timers.
    fn();
  }).detach();
  return [st] {
    std::lock_guard lock(st->mu);
    if (st->fired || st->stopped) return false;
    st->stopped = true;
    st->cv.notify_all();
    return true;
  };
}

class ShellUI final : public UI {
 public:
  explicit ShellUI(shell::WindowContext ctx) : ctx_(std::move(ctx)) {}
  void EventsEmit(const std::string& name, const nlohmann::ordered_json& data) override {
    uiruntime::EventsEmit(ctx_, name, data);
  }
  Result<void> InitializeNotifications() override { return uiruntime::InitializeNotifications(ctx_); }
  bool IsNotificationAvailable() override { return uiruntime::IsNotificationAvailable(ctx_); }
  bool OnNotificationResponse(std::function<void(const shell::NotificationResult&)> cb) override {
    return uiruntime::OnNotificationResponse(ctx_, std::move(cb));
  }
  Result<void> RegisterNotificationCategory(const shell::NotificationCategory& c) override {
    return uiruntime::RegisterNotificationCategory(ctx_, c);
  }
  Result<void> SendNotificationWithActions(const shell::NotificationOptions& o) override {
    return uiruntime::SendNotificationWithActions(ctx_, o);
  }
  void WindowShow() override { uiruntime::WindowShow(ctx_); }

 private:
  shell::WindowContext ctx_;
};

}  // namespace

const Error& ErrUnavailable() {
  static const Error* e = new Error("unavailable: 系统通知当前不可用");
  return *e;
}

std::shared_ptr<UI> NewShellUI(shell::WindowContext ctx) { return std::make_shared<ShellUI>(std::move(ctx)); }

nlohmann::ordered_json StatusJSON(const Status& s) {
  nlohmann::ordered_json j;
  j["available"] = s.Available;
  j["initialized"] = s.Initialized;
  j["clickSupported"] = s.ClickSupported;
  if (!s.LastError.empty()) j["lastError"] = s.LastError;
  j["lastSentAt"] = FormatRFC3339Nano(s.LastSentAt);
  j["sentCount"] = s.SentCount;
  j["mergedCount"] = s.MergedCount;
  return j;
}

std::string safeToken(std::string_view s) {
  if (s.empty() || s.size() > 128) return "";
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    // One bad character rejects the whole text instead of being cut out, so "bad kind" gives "".
    // Bytes of non-ASCII text fail too.
    if (!ok) return "";
  }
  return std::string(s);
}

Notifier::Notifier(std::shared_ptr<UI> ui) : ui_(std::move(ui)), now_(&SystemClock()), afterFunc_(startTimer) {}

std::shared_ptr<Notifier> NewNotifier(std::shared_ptr<UI> ui) { return std::make_shared<Notifier>(std::move(ui)); }

Error Notifier::unavailable(const std::string& reason) {
  bool logged;
  {
    std::lock_guard lock(mu_);
    logged = unavailableLogged_;
    unavailableLogged_ = true;
    lastErr_ = reason;
  }
  // Logged once until Ensure succeeds and clears the flag, so a platform without toasts does not
  // fill the log with a line for every event. mu_ is taken above, so callers must not hold it.
  if (!logged) applog::Printf("desktop-notify: 系统通知不可用:%s", reason);
  return Errorf("%w:%s", ErrUnavailable(), reason);
}

Result<void> Notifier::Ensure() {
  if (!ui_) return Fail(ErrUnavailable());
  {
    std::lock_guard lock(mu_);
    if (initialized_) return {};
  }
  // Concurrent first callers queue up here, and the second check lets the later ones leave once
  // the first has finished. initMu_ is taken before mu_; keep that order. After a failure
  // initialized_ stays false, so the next event tries again.
  std::lock_guard init(initMu_);
  {
    std::lock_guard lock(mu_);
    if (initialized_) return {};
  }
  if (!ui_->IsNotificationAvailable()) return Fail(unavailable("当前平台或窗口不支持系统通知"));
  if (auto r = ui_->InitializeNotifications(); !r) return Fail(unavailable("初始化失败:" + r.error().message()));
  shell::NotificationCategory cat;
  cat.id = kCategoryOpen;
  cat.actions.push_back({"open", labels().OpenButton, false});
  if (auto r = ui_->RegisterNotificationCategory(cat); !r) {
    applog::Printf("desktop-notify: 注册按钮分类 %s 失败(退化为无按钮通知): %v", cat.id, r.error());
  }
  // The UI may keep the callback as long as it lives, and this object owns the UI, so a shared
  // pointer would form a cycle. weak_from_this needs the notifier to be held by a shared_ptr, as
  // NewNotifier does.
  std::weak_ptr<Notifier> self = weak_from_this();
  bool click = ui_->OnNotificationResponse([self](const shell::NotificationResult& r) {
    if (auto n = self.lock()) n->handleResponse(r);
  });
  {
    std::lock_guard lock(mu_);
    initialized_ = true;
    clickSupported_ = click;
    unavailableLogged_ = false;
    lastErr_.clear();
  }
  // Comes after the state is set, so a failure here leaves the notifier initialized.
  if (identity_) {
    if (auto r = identity_(); !r) {
      applog::Printf("desktop-notify: 写入通知中心身份失败(通知仍可用,只是显示 exe 名和空白图标): %v", r.error());
    }
  }
  return {};
}

Status Notifier::GetStatus() {
  Status s;
  // Asks the UI each time, before taking mu_, so it can be true while Initialized is still false.
  s.Available = ui_ && ui_->IsNotificationAvailable();
  std::lock_guard lock(mu_);
  s.Initialized = initialized_;
  s.ClickSupported = clickSupported_;
  s.LastError = lastErr_;
  s.LastSentAt = lastSent_;
  s.SentCount = sentCount_;
  s.MergedCount = mergedTotal_;
  return s;
}

void Notifier::DropPending() {
  std::lock_guard lock(mu_);
  for (auto& [kind, batch] : pending_) {
    // Stopping under mu_ cannot deadlock with startTimer: its thread lets go of the timer's lock
    // before it calls flush.
    if (batch.stop) batch.stop();
  }
  pending_.clear();
}

bool Notifier::admit(const Event& e, const Config& cfg) {
  if (e.Kind == "test") return true;
  const Time t = now_->Now();
  std::lock_guard lock(mu_);
  auto last = lastByKind_.find(e.Kind);
  // The first event of a kind, or one at least 10 seconds after the last toast, goes out at once
  // and opens a new window.
  if (last == lastByKind_.end() || t - last->second >= kMergeWindow) {
    lastByKind_[e.Kind] = t;
    return true;
  }
  auto it = pending_.find(e.Kind);
  if (it == pending_.end()) {
    it = pending_.emplace(e.Kind, mergedBatch{}).first;
    std::weak_ptr<Notifier> self = weak_from_this();
    std::string kind = e.Kind;
    // One timer serves the whole batch and ends with the window: an event 3 seconds after the last
    // toast waits 10 - 3 = 7 seconds, and later ones join it. The timer function must not call
    // back at once, because flush locks mu_, which is held here.
    it->second.stop = afterFunc_(kMergeWindow - (t - last->second), [self, kind] {
      if (auto n = self.lock()) n->flush(kind);
    });
  }
  mergedBatch& b = it->second;
  ++b.count;
  b.cfg = cfg;
  // A summary can open a thread only while it stands for a single event; the second event clears
  // the ID.
  b.threadID = b.count == 1 ? safeToken(e.ThreadID) : "";
  // Keeps the first four distinct names; count still includes the events whose names are left out.
  if (std::string name = summaryName(e); !name.empty() && b.names.size() < 4 &&
                                         std::find(b.names.begin(), b.names.end(), name) == b.names.end()) {
    b.names.push_back(name);
  }
  ++mergedTotal_;
  return false;
}

void Notifier::flush(const std::string& kind) {
  mergedBatch b;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(kind);
    // DropPending may have cleared the batch after the timer fired.
    if (it == pending_.end()) return;
    b = std::move(it->second);
    pending_.erase(it);
    // The summary opens a window of its own: after a flush at 10 s, an event at 12 s is merged
    // again and waits until 20 s.
    lastByKind_[kind] = now_->Now();
  }
  if (b.count == 0) return;
  const Time t = now_->Now();
  if (b.cfg.InQuietHours(t) || !b.cfg.KindEnabled(kind)) return;
  Event e;
  e.Kind = kind;
  e.ThreadID = b.threadID;
  if (auto r = send(e, RenderSummary(kind, b.count, b.names)); !r) {
    applog::Printf("desktop-notify: 补发汇总失败: %v", r.error());
  }
}

Result<void> Notifier::send(const Event& e, const RenderedToast& t) {
  const std::string kind = safeToken(e.Kind);
  shell::NotificationOptions o;
  {
    std::lock_guard lock(mu_);
    ++seq_;
    // The sequence number keeps ids apart even when two toasts read the same clock value.
    o.id = Sprintf("deck-%s-%d-%d", kind, now_->Now().UnixNano(), seq_);
  }
  o.title = t.Title;
  o.body = t.Body;
  o.category_id = t.Category;
  o.data["kind"] = kind;
  if (!t.Page.empty()) o.data["page"] = t.Page;
  if (!t.Tab.empty()) o.data["tab"] = t.Tab;
  if (!e.ThreadID.empty()) o.data["threadId"] = safeToken(e.ThreadID);
  auto r = ui_ ? ui_->SendNotificationWithActions(o) : Result<void>(Fail(ErrUnavailable()));
  std::lock_guard lock(mu_);
  if (!r) {
    lastErr_ = "发送失败:" + r.error().message();
    return Fail(Errorf("send: %w", r.error()));
  }
  lastErr_.clear();
  lastSent_ = now_->Now();
  ++sentCount_;
  return {};
}

void Notifier::handleResponse(const shell::NotificationResult& r) {
  // The window comes up even when the click could not be parsed, so the user still sees a
  // reaction.
  if (ui_) ui_->WindowShow();
  if (r.error) {
    applog::Printf("desktop-notify: 解析通知点击失败(已仅拉起窗口): %v", *r.error);
    return;
  }
  const auto& info = r.response.user_info;
  nlohmann::ordered_json ev;
  // All five keys are always sent; a value that is missing, not a string or not a plain token
  // becomes "".
  ev["action"] = safeToken(r.response.action_identifier);
  ev["kind"] = safeToken(stringField(info, "kind"));
  ev["page"] = safeToken(stringField(info, "page"));
  ev["tab"] = safeToken(stringField(info, "tab"));
  ev["threadId"] = safeToken(stringField(info, "threadId"));
  if (ui_) ui_->EventsEmit(kOpenEvent, ev);
}

// The clock is picked up once, here, so a later SetClock on the notifier does not reach this
// transport.
Transport::Transport(std::shared_ptr<Notifier> n, Config cfg)
    : n_(std::move(n)), cfg_(std::move(cfg)), now_(n_ ? &n_->clock() : &SystemClock()) {}

std::shared_ptr<Transport> New(std::shared_ptr<Notifier> n, Config cfg) {
  return std::make_shared<Transport>(std::move(n), std::move(cfg));
}

Result<void> Transport::Deliver(const Context& ctx, const Event& e) {
  if (auto err = ctx.Err()) return Fail(*err);
  const bool test = e.Kind == "test";
  // An event held back by a filter returns success, so the bus does not count it as a failure. The
  // filters come before Ensure, so a switched-off transport never starts the toast service.
  if (!cfg_.Enabled && !test) return {};
  if (!cfg_.KindEnabled(e.Kind)) return {};
  if (!test && cfg_.InQuietHours(now_->Now().Local())) return {};
  if (!n_) return Fail(ErrUnavailable());
  if (auto r = n_->Ensure(); !r) return r;
  // A merged event also counts as delivered; if its summary fails later, flush only logs it.
  if (!n_->admit(e, cfg_)) return {};
  return n_->send(e, Render(e));
}

}  // namespace deck::notify::desktop
