#include "dlengine/watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "base/fmt.h"

namespace deck::dlengine {
namespace {

using client::EventFrame;
using client::Json;

watchNotice done(std::string id, std::string name) { return {noticeKind::done, std::move(id), std::move(name), "", 0}; }
watchNotice failed(std::string id, std::string name, std::string reason) {
  return {noticeKind::failed, std::move(id), std::move(name), std::move(reason), 0};
}

TEST(CleanName, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"  a\u200bb\u202e.zip \n", "ab.zip"},
      {"C:\\Users\\me\\Downloads\\x.iso", "x.iso"},
      {"/home/me/y.tar.gz", "y.tar.gz"},
      {"https://example.test/file.bin", ""},
      {"see HTTP://host/a for it", ""},
      {"magnet:?xt=urn:btih:abc", ""},
      {"\x01\x02\x7f", ""},
      {"   ", ""},
      {std::string(100, 'n'), std::string(59, 'n') + "…"},
      {std::string(60, 'n'), std::string(60, 'n')},
      {"模型权重-" + std::string(70, 'w'), "模型权重-" + std::string(54, 'w') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanName(c.in), c.want) << c.in;
}

TEST(SanitizeReason, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"connection refused", "connection refused"},
      {"  timeout \t\n while   reading  ", "timeout while reading"},
      {"https://host/x?token=1", "…"},
      {"failed at http://a/b then magnet:?xt=1 too", "failed at … then … too"},
      {"", ""},
      {std::string(59, 'r') + "      tail", std::string(59, 'r') + "…"},
      {std::string(80, 'r'), std::string(59, 'r') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeReason(c.in), c.want) << c.in;
}

TEST(TextsFor, LanguagePrefix) {
  EXPECT_EQ(textsFor(" ZH-cn ").unnamed, "一个文件");
  EXPECT_EQ(textsFor("zh").sep, "\u3001");
  EXPECT_EQ(textsFor("en").unnamed, "a file");
  EXPECT_EQ(textsFor("").unnamed, "a file");
  EXPECT_EQ(textsFor("fr").etc, " and more");
}

TEST(BuildEvents, Table) {
  Prefs all;
  Prefs noFailed;
  noFailed.NotifyFailed = false;
  struct Case {
    std::string name;
    std::vector<watchNotice> in;
    Prefs prefs;
    std::string lang;
    // kind|title|body|thread per event
    std::vector<std::string> want;
  } cases[] = {
      {"one finished", {done("t1", "a.zip")}, all, "zh", {"download_done|a.zip|已下载完成,点开查看|t1"}},
      {"five finished",
       {done("1", "a"), done("2", "b"), done("3", "a"), done("4", "c"), done("5", "d")},
       all,
       "zh",
       {"download_done|5 个下载已完成|a、b、c 等|"}},
      {"two finished, no etc", {done("1", "a"), done("2", "b")}, all, "en", {"download_done|2 downloads finished|a, b|"}},
      {"unnamed link", {done("1", "https://x/y")}, all, "en", {"download_done|a file|Finished downloading. Open to view.|1"}},
      {"blank reason", {failed("1", "f.bin", "  ")}, all, "en",
       {"download_failed|f.bin|Open the download center to see why and retry|1"}},
      {"link reason", {failed("1", "f.bin", "http://h/x?k=1")}, all, "zh", {"download_failed|f.bin|下载失败:…|1"}},
      {"failures off", {failed("1", "f", "x"), done("2", "g")}, noFailed, "en",
       {"download_done|g|Finished downloading. Open to view.|2"}},
      {"approval count is the largest",
       {{noticeKind::approval, "", "", "", 2}, {noticeKind::approval, "", "", "", 4}},
       all,
       "zh",
       {"download_approval|4 个下载等你确认|来自浏览器或其他程序,确认后才会开始下载|"}},
      {"all three in order",
       {{noticeKind::approval, "", "", "", 1}, failed("2", "b", ""), failed("3", "c", ""), done("1", "a")},
       all,
       "en",
       {"download_done|a|Finished downloading. Open to view.|1", "download_failed|2 downloads failed|b, c|",
        "download_approval|1 downloads waiting for your OK|Sent by a browser or another program. Nothing starts until "
        "you confirm.|"}},
  };
  for (const auto& c : cases) {
    int64_t seq = 7;
    Time now = Time::FromUnix(1700000000, 5);
    auto evs = buildEvents(c.in, c.prefs, c.lang, now, seq);
    std::vector<std::string> got;
    for (const auto& e : evs) {
      got.push_back(e.Kind + "|" + e.Title + "|" + e.Body + "|" + e.ThreadID);
      EXPECT_EQ(e.Tool, "download");
      EXPECT_EQ(e.time, now);
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(seq, 7 + static_cast<int64_t>(evs.size())) << c.name;
    if (!evs.empty()) {
      EXPECT_EQ(evs[0].ID, "dl-" + evs[0].Kind + "-1700000000000000005-8") << c.name;
    }
  }
}

Json snapshot(std::string epoch, int64_t seq, Json tasks, int captures = 0) {
  Json caps = Json::array();
  for (int i = 0; i < captures; ++i) caps.push_back(Json::object());
  return {{"epoch", epoch},
          {"sequence", seq},
          {"body", {{"role", "agent"}, {"snapshot", {{"daemon", {{"tasks", tasks}}}, {"pendingCaptures", caps}}}}}};
}
Json task(std::string id, int status, std::string name = "", std::string reason = "") {
  return {{"taskId", id}, {"status", status}, {"fileName", name}, {"errorMessage", reason}};
}
EventFrame changed(std::string epoch, int64_t seq, Json t) {
  return {epoch, seq, {{"service", "daemon"}, {"event", {{"type", "taskChanged"}, {"data", t}}}}};
}
EventFrame progress(std::string epoch, int64_t seq, std::string id, int64_t speed) {
  Json msg = {{"type", "taskProgress"}, {"taskId", id}, {"status", 1}, {"speed", speed}};
  Json daemonEvent = {{"type", "engine"}, {"data", msg}};
  return {epoch, seq, {{"service", "agent"}, {"event", {{"type", "daemon"}, {"data", daemonEvent}}}}};
}

// A source whose snapshots and frames the test hands in.
class fakeSource final : public EventSource {
 public:
  Json snap;
  std::atomic<int> snapshots{0};
  Result<void> Call(const Context&, std::string_view method, const std::optional<Json>&, Json* out) override {
    if (method != "system.snapshot") return Fail(Errorf("unexpected %s", std::string(method)));
    ++snapshots;
    *out = snap;
    return {};
  }
  std::function<void()> Subscribe(client::Client::Listener l) override {
    listener = std::move(l);
    return [] {};
  }
  const client::DoneSignal& Done() const override { return done_; }
  const void* Identity() const override { return this; }
  client::Client::Listener listener;
  client::DoneSignal done_;
};

// Timers that fire only when the test says so, and a clock it moves.
struct manualTimers {
  struct timer {
    std::chrono::nanoseconds delay;
    std::function<void()> fn;
    bool live = true;
  };
  std::vector<std::shared_ptr<timer>> timers;
  Time now = Time::FromUnix(1700000000);
  void apply(WatchOptions& o) {
    o.Now = [this] { return now; };
    o.After = [this](std::chrono::nanoseconds d, std::function<void()> fn) -> StopFunc {
      auto t = std::make_shared<timer>(timer{d, std::move(fn)});
      timers.push_back(t);
      return [t] {
        bool was = t->live;
        t->live = false;
        return was;
      };
    };
  }
  int live() const {
    int n = 0;
    for (const auto& t : timers) n += t->live;
    return n;
  }
  void fireAll() {
    auto ts = timers;
    for (auto& t : ts) {
      if (!t->live) continue;
      t->live = false;
      t->fn();
    }
  }
};

struct harness {
  manualTimers clock;
  std::vector<Summary> summaries;
  std::vector<notify::Event> published;
  std::shared_ptr<Watcher> w;
  fakeSource src;
  harness() {
    WatchOptions o;
    o.Source = [] { return nullptr; };
    o.OnSummary = [this](const Summary& s) { summaries.push_back(s); };
    o.Publish = [this](const notify::Event& e) { published.push_back(e); };
    o.Lang = [] { return "zh"; };
    clock.apply(o);
    w = Watcher::NewWatcher(std::move(o));
  }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& e : published) out.push_back(e.Kind + ":" + e.Title);
    return out;
  }
};

TEST(Watcher, FirstSnapshotPrimesWithoutNoticesLaterOnesAnnounce) {
  harness h;
  h.src.snap = snapshot("e1", 10, Json::array({task("a", 3, "old.bin"), task("b", 1, "b.bin")}));
  ASSERT_TRUE(h.w->resync(h.src, Context()));
  h.clock.fireAll();
  EXPECT_TRUE(h.published.empty());
  EXPECT_EQ(h.w->Summary(), (Summary{1, 0, 0, 0}));

  // Away: b finished, a new task c appeared already finished (not announced
  // by a snapshot), captures went 0 -> 2.
  h.w->detach();
  EXPECT_EQ(h.w->Summary(), Summary{});
  h.src.snap = snapshot("e2", 1, Json::array({task("a", 3), task("b", 3), task("c", 3, "c.bin")}), 2);
  ASSERT_TRUE(h.w->resync(h.src, Context()));
  h.clock.fireAll();
  EXPECT_EQ(h.titles(), (std::vector<std::string>{"download_done:b.bin", "download_approval:2 个下载等你确认"}));
}

TEST(Watcher, SequenceRules) {
  harness h;
  h.src.snap = snapshot("e1", 5, Json::array({task("a", 1, "a.bin")}));
  ASSERT_TRUE(h.w->resync(h.src, Context()));
  struct Case {
    std::string name;
    EventFrame f;
    bool applied, ok;
  } cases[] = {
      {"equal is ignored", changed("e1", 5, task("a", 0)), false, true},
      {"older is ignored", changed("e1", 3, task("a", 0)), false, true},
      {"next is applied", changed("e1", 6, task("a", 0)), true, true},
      {"gap asks for a snapshot", changed("e1", 8, task("a", 5)), false, false},
      {"new epoch asks for a snapshot", changed("e2", 7, task("a", 5)), false, false},
  };
  for (const auto& c : cases) {
    Summary before = h.w->Summary();
    EXPECT_EQ(h.w->handleFrame(c.f), c.ok) << c.name;
    EXPECT_EQ(h.w->Summary() != before, c.applied) << c.name;
  }
  // Only the one applied frame changed anything: a is queued, not active.
  EXPECT_EQ(h.w->Summary(), (Summary{0, 1, 0, 0}));
}

TEST(Watcher, LiveEventsAnnounceDeletedIsForgottenCapturesOnlyFromZero) {
  harness h;
  h.src.snap = snapshot("e", 0, Json::array({task("a", 1, "a.bin"), task("b", 1, "b.bin")}));
  ASSERT_TRUE(h.w->resync(h.src, Context()));
  EXPECT_TRUE(h.w->handleFrame(progress("e", 1, "a", 300)));
  EXPECT_EQ(h.w->Summary().SpeedBps, 300);
  EXPECT_TRUE(h.w->handleFrame(changed("e", 2, task("b", 4, "", "deleted"))));
  EXPECT_TRUE(h.w->handleFrame(changed("e", 3, task("a", 4, "", "disk full"))));
  EXPECT_TRUE(h.w->handleFrame(changed("e", 4, task("n", 3, "new.bin"))));
  auto caps = [](int64_t seq, int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back(i);
    return EventFrame{"e", seq, {{"service", "agent"}, {"event", {{"type", "pendingCapturesChanged"}, {"data", list}}}}};
  };
  EXPECT_TRUE(h.w->handleFrame(caps(5, 2)));
  EXPECT_TRUE(h.w->handleFrame(caps(6, 3)));
  EXPECT_EQ(h.w->Summary(), (Summary{0, 0, 0, 3}));
  // One flush for the whole window, beside the delayed summary.
  EXPECT_EQ(h.clock.live(), 2);
  h.clock.fireAll();
  EXPECT_EQ(h.titles(), (std::vector<std::string>{"download_done:new.bin", "download_failed:a.bin",
                                                  "download_approval:2 个下载等你确认"}));
  EXPECT_EQ(h.published[1].Body, "下载失败:disk full");
}

TEST(Watcher, SummaryThrottleKeepsTheLastChange) {
  harness h;
  h.src.snap = snapshot("e", 0, Json::array({task("a", 1, "a.bin")}));
  ASSERT_TRUE(h.w->resync(h.src, Context()));
  ASSERT_EQ(h.summaries.size(), 1u);  // the first goes out at once
  h.clock.now += std::chrono::seconds(5);
  h.summaries.clear();
  for (int i = 1; i <= 10; ++i) {
    h.clock.now += std::chrono::milliseconds(50);
    h.w->handleFrame(progress("e", i, "a", i * 100));
  }
  ASSERT_EQ(h.summaries.size(), 1u);
  EXPECT_EQ(h.summaries[0].SpeedBps, 100);
  ASSERT_EQ(h.clock.live(), 1);
  // The rest of the window after the push at once.
  EXPECT_EQ(h.clock.timers.back()->delay, std::chrono::milliseconds(950));
  h.clock.now += std::chrono::seconds(1);
  h.clock.fireAll();
  ASSERT_EQ(h.summaries.size(), 2u);
  EXPECT_EQ(h.summaries[1].SpeedBps, 1000);
  // Unchanged: nothing more.
  h.clock.now += std::chrono::seconds(2);
  h.w->emitSummary();
  EXPECT_EQ(h.summaries.size(), 2u);
}

TEST(Watcher, StopDropsPendingNoticesAndStoppedEngineReadsZero) {
  harness h;
  h.src.snap = snapshot("e", 0, Json::array({task("a", 1, "a.bin")}));
  ASSERT_TRUE(h.w->resync(h.src, Context()));
  h.w->handleFrame(changed("e", 1, task("a", 3)));
  h.w->Stop();
  h.clock.fireAll();
  EXPECT_TRUE(h.published.empty());
  h.w->detach();
  EXPECT_EQ(h.w->Summary(), Summary{});
}

TEST(Watcher, RunLoopAttachesThroughTheSourceAndResyncsOnAGap) {
  std::shared_ptr<fakeSource> src = std::make_shared<fakeSource>();
  src->snap = snapshot("e", 0, Json::array({task("a", 1, "a.bin")}));
  std::atomic<bool> have{false};
  WatchOptions o;
  o.Source = [&]() -> std::shared_ptr<EventSource> { return have ? src : nullptr; };
  o.Poll = std::chrono::milliseconds(20);
  auto w = Watcher::NewWatcher(std::move(o));
  w->Start(Context());
  auto until = [](const std::function<bool()>& f) {
    for (int i = 0; i < 2000 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return f();
  };
  EXPECT_EQ(w->Summary(), Summary{});
  have = true;
  ASSERT_TRUE(until([&] { return w->Summary().Active == 1; }));
  ASSERT_TRUE(until([&] { return static_cast<bool>(src->listener); }));
  src->snap = snapshot("e", 9, Json::array({task("a", 0)}));
  src->listener(changed("e", 4, task("a", 5)));  // a gap
  ASSERT_TRUE(until([&] { return w->Summary().Queued == 1; }));
  EXPECT_EQ(src->snapshots.load(), 2);
  have = false;
  ASSERT_TRUE(until([&] { return w->Summary() == Summary{}; }));
  w->Stop();
}

}  // namespace
}  // namespace deck::dlengine
