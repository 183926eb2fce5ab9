#include "dlengine/watcher.h"

#include <regex>
#include <set>

#include "base/fmt.h"
#include "base/strings.h"
#include "dlengine/errors.h"

namespace deck::dlengine {

using client::Json;

nlohmann::ordered_json Summary::ToJSON() const {
  return {{"active", Active}, {"queued", Queued}, {"speedBps", SpeedBps}, {"pendingCaptures", PendingCaptures}};
}

namespace {

class clientSource final : public EventSource {
 public:
  explicit clientSource(std::shared_ptr<client::Client> c) : c_(std::move(c)) {}
  Result<void> Call(const Context& ctx, std::string_view method, const std::optional<Json>& params,
                    Json* out) override {
    return c_->Call(ctx, method, params, out);
  }
  std::function<void()> Subscribe(client::Client::Listener l) override { return c_->Subscribe(std::move(l)); }
  const client::DoneSignal& Done() const override { return c_->Done(); }
  const void* Identity() const override { return c_.get(); }

 private:
  std::shared_ptr<client::Client> c_;
};

const noticeText kZh{"已下载完成,点开查看",
                     "%d 个下载已完成",
                     "下载失败:%s",
                     "%d 个下载失败",
                     "点开下载中心查看原因并重试",
                     "%d 个下载等你确认",
                     "来自浏览器或其他程序,确认后才会开始下载",
                     "一个文件",
                     " 等",
                     "\u3001"};
const noticeText kEn{"Finished downloading. Open to view.",
                     "%d downloads finished",
                     "Download failed: %s",
                     "%d downloads failed",
                     "Open the download center to see why and retry",
                     "%d downloads waiting for your OK",
                     "Sent by a browser or another program. Nothing starts until you confirm.",
                     "a file",
                     " and more",
                     ", "};

const std::regex& linkPattern() {
  static const std::regex re(R"(\b[a-z][a-z0-9+.\-]*://\S+|magnet:\?\S+)", std::regex::icase | std::regex::ECMAScript);
  return re;
}

// Unicode categories Cc and Cf.
bool controlOrFormat(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) return true;
  static constexpr std::pair<char32_t, char32_t> kCf[] = {
      {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
      {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}};
  for (auto [lo, hi] : kCf) {
    if (r >= lo && r <= hi) return true;
  }
  return false;
}

// The first n code points of s.
std::string firstRunes(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) {
    auto d = DecodeRune(s, pos);
    pos += d.size ? d.size : 1;
  }
  return std::string(s.substr(0, pos));
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  bool inSpace = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto d = DecodeRune(s, pos);
    std::size_t n = d.size ? d.size : 1;
    if (IsSpace(d.rune)) {
      if (!inSpace) out += ' ';
      inSpace = true;
    } else {
      out.append(s.substr(pos, n));
      inSpace = false;
    }
    pos += n;
  }
  return out;
}

// The notice a status change gives, if any.
std::optional<noticeKind> noticeFor(int status, const std::string& reason) {
  if (status == 3) return noticeKind::done;
  if (status == 4 && reason != "deleted") return noticeKind::failed;
  return std::nullopt;
}

std::vector<std::string> uniqueNames(const std::vector<const watchNotice*>& ns) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto* n : ns) {
    std::string c = cleanName(n->name);
    if (c.empty() || !seen.insert(c).second) continue;
    out.push_back(c);
    if (out.size() == 3) break;
  }
  return out;
}

std::string joinNames(const std::vector<const watchNotice*>& ns, const noticeText& t) {
  auto names = uniqueNames(ns);
  if (names.empty()) return "";
  std::string out = Join(names, t.sep);
  if (names.size() < ns.size()) out += t.etc;
  return out;
}

int intOf(const Json& j, const char* key, int def = 0) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int>() : def;
}
std::string textOf(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::shared_ptr<EventSource> sourceOf(std::shared_ptr<client::Client> c) {
  if (!c) return nullptr;
  return std::make_shared<clientSource>(std::move(c));
}

const noticeText& textsFor(std::string_view lang) {
  return HasPrefix(ToLowerASCII(TrimSpace(lang)), "zh") ? kZh : kEn;
}

std::string cleanName(std::string_view name) {
  std::string kept;
  std::size_t pos = 0;
  while (pos < name.size()) {
    auto d = DecodeRune(name, pos);
    std::size_t n = d.size ? d.size : 1;
    if (!controlOrFormat(d.rune)) kept.append(name.substr(pos, n));
    pos += n;
  }
  std::string s(TrimSpace(kept));
  if (s.empty() || std::regex_search(s, linkPattern())) return "";
  if (auto cut = s.find_last_of("\\/"); cut != std::string::npos) s = s.substr(cut + 1);
  if (RuneCount(s) > 60) s = firstRunes(s, 59) + "…";
  return s;
}

std::string SanitizeReason(std::string_view reason) {
  std::string s = std::regex_replace(std::string(reason), linkPattern(), "…");
  s = collapseSpace(TrimSpace(s));
  if (RuneCount(s) > 60) s = std::string(TrimSpace(firstRunes(s, 59))) + "…";
  return s;
}

std::vector<notify::Event> buildEvents(const std::vector<watchNotice>& notices, const Prefs& prefs,
                                       std::string_view lang, const Time& now, int64_t& idSeq) {
  const noticeText& t = textsFor(lang);
  std::vector<const watchNotice*> done, failed;
  int approval = 0;
  for (const auto& n : notices) {
    if (n.kind == noticeKind::done) done.push_back(&n);
    if (n.kind == noticeKind::failed) failed.push_back(&n);
    if (n.kind == noticeKind::approval) approval = std::max(approval, n.count);
  }
  std::vector<notify::Event> out;
  auto make = [&](std::string_view kind, std::string_view severity) {
    notify::Event e;
    e.ID = Sprintf("dl-%s-%d-%d", kind, now.UnixNano(), ++idSeq);
    e.time = now;
    e.Tool = "download";
    e.Kind = std::string(kind);
    e.Severity = std::string(severity);
    return e;
  };
  auto titleOf = [&](const watchNotice& n) {
    std::string c = cleanName(n.name);
    return c.empty() ? t.unnamed : c;
  };
  if (!done.empty() && prefs.NotifyDone) {
    auto e = make("download_done", "success");
    if (done.size() == 1) {
      e.Title = titleOf(*done[0]);
      e.Body = t.doneOne;
      e.ThreadID = done[0]->taskID;
    } else {
      e.Title = Sprintf(t.doneMany, static_cast<int64_t>(done.size()));
      e.Body = joinNames(done, t);
    }
    out.push_back(std::move(e));
  }
  if (!failed.empty() && prefs.NotifyFailed) {
    auto e = make("download_failed", "error");
    if (failed.size() == 1) {
      e.Title = titleOf(*failed[0]);
      e.ThreadID = failed[0]->taskID;
      std::string reason = SanitizeReason(failed[0]->reason);
      e.Body = reason.empty() ? t.failedHint : Sprintf(t.failedOne, reason);
    } else {
      e.Title = Sprintf(t.failedMany, static_cast<int64_t>(failed.size()));
      e.Body = joinNames(failed, t);
    }
    out.push_back(std::move(e));
  }
  if (approval > 0 && prefs.NotifyApproval) {
    auto e = make("download_approval", "warning");
    e.Title = Sprintf(t.approvalTitle, static_cast<int64_t>(approval));
    e.Body = t.approvalBody;
    out.push_back(std::move(e));
  }
  return out;
}

// ---- tracker ----

std::vector<watchNotice> tracker::replaceTasks(const Json& list) {
  std::vector<watchNotice> out;
  std::map<std::string, watchTask> next;
  if (list.is_array()) {
    for (const auto& w : list) {
      if (!w.is_object()) continue;
      std::string id = textOf(w, "taskId");
      if (id.empty()) continue;
      watchTask t{intOf(w, "status"), 0, textOf(w, "fileName")};
      std::string reason = textOf(w, "errorMessage");
      if (auto old = tasks.find(id); old != tasks.end()) {
        if (t.name.empty()) t.name = old->second.name;
        if (t.status == 1) t.speed = old->second.speed;
        if (t.status != old->second.status && primed) {
          if (auto k = noticeFor(t.status, reason)) out.push_back({*k, id, t.name, reason, 0});
        }
      }
      next[id] = std::move(t);
    }
  }
  tasks = std::move(next);
  return out;
}

Result<std::vector<watchNotice>> tracker::loadSnapshot(const Json& raw) {
  if (!raw.is_object()) return Fail(Errorf("decode snapshot: %s", "not an object"));
  std::string snapEpoch;
  int64_t snapSeq = 0;
  Json body;
  try {
    snapEpoch = raw.value("epoch", "");
    snapSeq = raw.value("sequence", int64_t{0});
    body = raw.value("body", Json::object());
  } catch (const std::exception& e) {
    return Fail(Errorf("decode snapshot: %s", e.what()));
  }
  std::string role = body.is_object() ? textOf(body, "role") : "";
  Json snap = body.is_object() ? body.value("snapshot", Json()) : Json();
  Json list = Json::array();
  int count = 0;
  if (role == "agent") {
    if (!snap.is_null() && !snap.is_object()) return Fail(Errorf("decode agent snapshot: %s", "not an object"));
    if (snap.is_object()) {
      if (auto d = snap.find("daemon"); d != snap.end() && d->is_object()) list = d->value("tasks", Json::array());
      if (auto p = snap.find("pendingCaptures"); p != snap.end() && p->is_array()) count = static_cast<int>(p->size());
    }
  } else if (role == "daemon") {
    if (!snap.is_null() && !snap.is_object()) return Fail(Errorf("decode daemon snapshot: %s", "not an object"));
    if (snap.is_object()) list = snap.value("tasks", Json::array());
  }
  auto out = replaceTasks(list);
  if (primed && captures == 0 && count > 0) out.push_back({noticeKind::approval, "", "", "", count});
  captures = count;
  epoch = snapEpoch;
  seq = snapSeq;
  primed = true;
  return out;
}

std::vector<watchNotice> tracker::observe(const std::string& id, int status, const std::string& name,
                                          const std::string& reason, std::optional<int64_t> speed) {
  if (id.empty()) return {};
  if (status == 4 && reason == "deleted") {
    tasks.erase(id);
    return {};
  }
  auto [it, fresh] = tasks.try_emplace(id, watchTask{-1, 0, ""});
  watchTask& t = it->second;
  int prev = t.status;
  t.status = status;
  if (!name.empty()) t.name = name;
  if (status != 1) {
    t.speed = 0;
  } else if (speed) {
    t.speed = *speed;
  }
  if (status != prev) {
    if (auto k = noticeFor(status, reason)) return {{*k, id, t.name, reason, 0}};
  }
  return {};
}

std::vector<watchNotice> tracker::applyDaemonEvent(const Json& ev) {
  if (!ev.is_object()) return {};
  std::string type = textOf(ev, "type");
  Json data = ev.value("data", Json());
  if (type == "engine" && data.is_object()) {
    std::string t = textOf(data, "type");
    if (t == "taskProgress") {
      int64_t sp = data.contains("speed") && data["speed"].is_number() ? data["speed"].get<int64_t>() : 0;
      return observe(textOf(data, "taskId"), intOf(data, "status"), textOf(data, "fileName"),
                     textOf(data, "errorMessage"), sp);
    }
    if (t == "tasksSnapshot") return replaceTasks(data.value("tasks", Json::array()));
    return {};
  }
  if (type == "taskChanged" && data.is_object()) {
    return observe(textOf(data, "taskId"), intOf(data, "status"), textOf(data, "fileName"),
                   textOf(data, "errorMessage"), std::nullopt);
  }
  if (type == "taskDeleted" && data.is_object()) {
    tasks.erase(textOf(data, "taskId"));
    return {};
  }
  if (type == "snapshotReplaced" && data.is_object()) return replaceTasks(data.value("tasks", Json::array()));
  return {};
}

std::vector<watchNotice> tracker::applyFrame(const Json& event) {
  if (!event.is_object()) return {};
  std::string service = textOf(event, "service");
  Json inner = event.value("event", Json());
  if (service == "daemon") return applyDaemonEvent(inner);
  if (service != "agent" || !inner.is_object()) return {};
  std::string type = textOf(inner, "type");
  Json data = inner.value("data", Json());
  if (type == "daemon") return applyDaemonEvent(data);
  if (type == "daemonSnapshotReplaced" && data.is_object()) return replaceTasks(data.value("tasks", Json::array()));
  if (type == "pendingCapturesChanged" && data.is_array()) {
    int count = static_cast<int>(data.size());
    std::vector<watchNotice> out;
    if (captures == 0 && count > 0) out.push_back({noticeKind::approval, "", "", "", count});
    captures = count;
    return out;
  }
  return {};
}

Summary tracker::summary() const {
  Summary s;
  for (const auto& [id, t] : tasks) {
    if (t.status == 1 || t.status == 5) ++s.Active;
    if (t.status == 0) ++s.Queued;
    if (t.status == 1) s.SpeedBps += t.speed;
  }
  s.PendingCaptures = captures;
  return s;
}

void frameQueue::push(const client::EventFrame& f) {
  {
    std::lock_guard l(mu);
    frames.push_back(f);
    ready = true;
  }
  cv.notify_one();
}

// ---- watcher ----

namespace {

// A one-shot timer on a thread of its own; stopping wakes it.
StopFunc defaultAfter(std::chrono::nanoseconds d, std::function<void()> fn) {
  struct timerState {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false, fired = false;
  };
  auto st = std::make_shared<timerState>();
  std::thread([st, d, fn = std::move(fn)] {
    {
      std::unique_lock l(st->mu);
      if (st->cv.wait_for(l, d, [&] { return st->stopped; })) return;
      st->fired = true;
    }
    fn();
  }).detach();
  return [st] {
    std::lock_guard l(st->mu);
    if (st->fired || st->stopped) return false;
    st->stopped = true;
    st->cv.notify_all();
    return true;
  };
}

}  // namespace

std::shared_ptr<Watcher> Watcher::NewWatcher(WatchOptions o) {
  if (o.Window <= std::chrono::nanoseconds::zero()) o.Window = std::chrono::seconds(1);
  if (o.Poll <= std::chrono::nanoseconds::zero()) o.Poll = std::chrono::milliseconds(500);
  if (!o.Now) o.Now = [] { return Now(); };
  if (!o.After) o.After = defaultAfter;
  return std::shared_ptr<Watcher>(new Watcher(std::move(o)));
}

Watcher::~Watcher() {
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

void Watcher::Start(const Context& ctx) {
  std::call_once(startOnce_, [&] {
    loop_ = std::jthread([this, ctx](std::stop_token stop) { run(stop, ctx); });
  });
}

void Watcher::Stop() {
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
  std::lock_guard l(mu_);
  if (flushT_) flushT_();
  flushT_ = nullptr;
  if (sumTimer_) sumTimer_();
  sumTimer_ = nullptr;
  notices_.clear();
}

dlengine::Summary Watcher::Summary() {
  std::lock_guard l(mu_);
  return attached_ ? tr_.summary() : dlengine::Summary{};
}

namespace {
// Waits up to d unless stop is asked; false when stopped.
bool pause(std::stop_token stop, std::chrono::nanoseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  return !cv.wait_for(l, stop, d, [] { return false; });
}
}  // namespace

void Watcher::run(std::stop_token stop, Context parent) {
  while (!stop.stop_requested() && !parent.Done()) {
    std::shared_ptr<EventSource> src = o_.Source ? o_.Source() : nullptr;
    if (src) session(src, stop, parent);
    detach();
    if (!pause(stop, o_.Poll)) break;
  }
  detach();
}

void Watcher::session(const std::shared_ptr<EventSource>& src, std::stop_token stop, const Context& parent) {
  auto q = std::make_shared<frameQueue>();
  auto unsubscribe = src->Subscribe([q](const client::EventFrame& f) { q->push(f); });
  struct guard {
    std::function<void()> f;
    ~guard() {
      if (f) f();
    }
  } g{unsubscribe};
  Context ctx(stop);
  if (!resync(*src, ctx)) return;
  std::stop_callback wake(stop, [q] { q->cv.notify_all(); });
  auto nextTick = std::chrono::steady_clock::now() + o_.Poll;
  while (!stop.stop_requested() && !parent.Done() && !src->Done().Closed()) {
    std::vector<client::EventFrame> batch;
    {
      std::unique_lock l(q->mu);
      // The connection's end is seen at the next tick at the latest.
      q->cv.wait_until(l, nextTick, [&] { return q->ready || stop.stop_requested(); });
      if (q->ready) {
        batch.swap(q->frames);
        q->ready = false;
      }
    }
    if (stop.stop_requested()) return;
    for (const auto& f : batch) {
      if (!handleFrame(f) && !resync(*src, ctx)) return;
    }
    if (std::chrono::steady_clock::now() >= nextTick) {
      nextTick = std::chrono::steady_clock::now() + o_.Poll;
      auto now = o_.Source ? o_.Source() : nullptr;
      if (!now || now->Identity() != src->Identity()) return;
    }
  }
}

bool Watcher::handleFrame(const client::EventFrame& f) {
  std::vector<watchNotice> notices;
  {
    std::lock_guard l(mu_);
    if (f.Epoch == tr_.epoch && f.Sequence == tr_.seq + 1) {
      tr_.seq = f.Sequence;
      notices = tr_.applyFrame(f.Event);
    } else if (f.Epoch == tr_.epoch && f.Sequence <= tr_.seq) {
      return true;
    } else {
      return false;
    }
  }
  afterChange(std::move(notices));
  return true;
}

Result<void> Watcher::resync(EventSource& src, const Context& ctx) {
  Json raw;
  if (auto r = src.Call(ctx.WithTimeout(std::chrono::seconds(10)), "system.snapshot", std::nullopt, &raw); !r) {
    return r;
  }
  std::vector<watchNotice> notices;
  {
    std::lock_guard l(mu_);
    auto loaded = tr_.loadSnapshot(raw);
    if (!loaded) return Fail(loaded.error());
    notices = std::move(*loaded);
    attached_ = true;
  }
  afterChange(std::move(notices));
  return {};
}

void Watcher::detach() {
  bool was;
  {
    std::lock_guard l(mu_);
    was = attached_;
    attached_ = false;
    for (auto& [id, t] : tr_.tasks) t.speed = 0;
  }
  if (was) emitSummary();
}

void Watcher::afterChange(std::vector<watchNotice> notices) {
  if (!notices.empty()) {
    std::lock_guard l(mu_);
    for (auto& n : notices) notices_.push_back(std::move(n));
    if (!flushT_) {
      std::weak_ptr<Watcher> weak = weak_from_this();
      flushT_ = o_.After(o_.Window, [weak] {
        if (auto self = weak.lock()) self->flush();
      });
    }
  }
  emitSummary();
}

void Watcher::flush() {
  std::vector<watchNotice> batch;
  int64_t seq;
  {
    std::lock_guard l(mu_);
    batch.swap(notices_);
    flushT_ = nullptr;
    seq = idSeq_;
  }
  if (batch.empty() || !o_.Publish) return;
  Prefs prefs = o_.Prefs ? o_.Prefs() : Prefs{};
  std::string lang = o_.Lang ? o_.Lang() : "en";
  auto events = buildEvents(batch, prefs, lang, o_.Now(), seq);
  {
    std::lock_guard l(mu_);
    idSeq_ = seq;
  }
  std::lock_guard p(pubMu_);
  for (const auto& e : events) o_.Publish(e);
}

void Watcher::emitSummary() {
  if (!o_.OnSummary) return;
  std::lock_guard s(sumMu_);
  dlengine::Summary sum;
  {
    std::lock_guard l(mu_);
    sum = attached_ ? tr_.summary() : dlengine::Summary{};
    if (haveEmitted_ && sum == lastSummary_) return;
    Time now = o_.Now();
    if (haveEmitted_ && now - lastEmitAt_ < o_.Window) {
      if (!sumTimer_) {
        std::weak_ptr<Watcher> weak = weak_from_this();
        sumTimer_ = o_.After(o_.Window - (now - lastEmitAt_), [weak] {
          auto self = weak.lock();
          if (!self) return;
          {
            std::lock_guard l2(self->mu_);
            self->sumTimer_ = nullptr;
          }
          self->emitSummary();
        });
      }
      return;
    }
    lastSummary_ = sum;
    lastEmitAt_ = now;
    haveEmitted_ = true;
  }
  o_.OnSummary(sum);
}

}  // namespace deck::dlengine
