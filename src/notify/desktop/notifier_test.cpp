/*
 * Drives the real transport and notifier against a fake UI, a fake clock and fake timers, so merge
 * windows of several seconds pass without waiting. A test moves time with Fixture::at, which fires
 * the timers that fall due on the way, delivers events, and then looks at the toasts and front-end
 * events the fake UI collected. Everything runs on the test's own thread, so the fakes need no
 * locks.
 */
#include "notify/desktop/notifier.h"

#include <gtest/gtest.h>

namespace deck::notify::desktop {
namespace {

namespace shell = platform::shell;

class FakeUI : public UI {
 public:
  void EventsEmit(const std::string& name, const nlohmann::ordered_json& data) override {
    emitted.emplace_back(name, data);
  }
  Result<void> InitializeNotifications() override {
    ++inits;
    return {};
  }
  bool IsNotificationAvailable() override { return available; }
  bool OnNotificationResponse(std::function<void(const shell::NotificationResult&)> cb) override {
    click = std::move(cb);
    return true;
  }
  Result<void> RegisterNotificationCategory(const shell::NotificationCategory& c) override {
    categories.push_back(c);
    return {};
  }
  Result<void> SendNotificationWithActions(const shell::NotificationOptions& o) override {
    // A refused toast is not recorded, so sent holds only those that went through.
    if (failSend) return Fail("no server");
    sent.push_back(o);
    return {};
  }
  void WindowShow() override { ++shown; }

  bool available = true;
  bool failSend = false;
  int inits = 0;
  int shown = 0;
  std::vector<shell::NotificationOptions> sent;
  std::vector<shell::NotificationCategory> categories;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> emitted;
  std::function<void(const shell::NotificationResult&)> click;
};

// Timers that fire only when the test moves the clock past them.
struct FakeTimers {
  struct Timer {
    Time due;
    std::function<void()> fn;
    bool stopped = false;
  };
  FakeClock* clock;
  std::vector<std::shared_ptr<Timer>> timers;

  AfterFunc func() {
    // The function captures this, so the timers must outlive the notifier; Fixture declares them
    // first, which destroys them after it.
    return [this](std::chrono::nanoseconds d, std::function<void()> fn) {
      auto t = std::make_shared<Timer>(Timer{clock->Now() + d, std::move(fn)});
      timers.push_back(t);
      return std::function<bool()>([t] {
        bool prevented = !t->stopped && t->fn != nullptr;
        t->stopped = true;
        return prevented;
      });
    };
  }
  void AdvanceTo(Time at) {
    for (;;) {
      std::shared_ptr<Timer> next;
      for (auto& t : timers) {
        // Picks the earliest due timer. The strict comparison makes timers with the same due time
        // fire in the order they were created.
        if (!t->stopped && t->fn && t->due <= at && (!next || t->due < next->due)) next = t;
      }
      if (!next) break;
      // The callback must see its own due time, not the target: a summary due at 10 s then opens
      // its window at 10 s, even when the test jumps to 12 s.
      clock->Set(next->due);
      auto fn = std::move(next->fn);
      // A null fn marks the timer as fired, so it is not picked again and stopping it reports
      // false. It is cleared before the call because a moved-from function has no certain state.
      next->fn = nullptr;
      fn();
    }
    clock->Set(at);
  }
};

struct Fixture {
  Fixture() : start(Time::FromUnix(1767225600)), clock(start) {
    timers.clock = &clock;
    n = NewNotifier(ui);
    // Must come before New, because the transport takes its clock pointer from the notifier when
    // it is built.
    n->SetClock(&clock);
    n->SetAfterFunc(timers.func());
    cfg.Enabled = true;
    cfg.Kinds.reset();
    t = New(n, cfg);
  }
  Event ev(std::string kind, std::string project, std::string thread = "") {
    Event e;
    e.Kind = std::move(kind);
    e.Severity = "warning";
    e.Project = std::move(project);
    e.ThreadID = std::move(thread);
    e.Body = "b";
    return e;
  }
  void at(int sec) { timers.AdvanceTo(start + std::chrono::seconds(sec)); }

  Time start;
  FakeClock clock;
  FakeTimers timers;
  std::shared_ptr<FakeUI> ui = std::make_shared<FakeUI>();
  std::shared_ptr<Notifier> n;
  Config cfg;
  std::shared_ptr<Transport> t;
};

TEST(Notifier, MergeSequenceAcrossWindows) {
  SetDefaultLabels([] { return EnglishLabels(); });
  Fixture f;
  struct Step {
    int sec;
    const char* project;  // nullptr: only move the clock
    size_t sentAfter;
  } steps[] = {
      {0, "p0", 1}, {3, "p3", 1}, {5, "p5", 1}, {10, nullptr, 2}, {12, "p12", 2}, {20, nullptr, 3}, {31, "p31", 4},
  };
  // p0 goes out at 0 s. p3 and p5 are merged and summed up at 10 s, which opens a window to 20 s,
  // so p12 waits for the summary at 20 s. At 31 s, 11 seconds have passed since then, and p31 goes
  // out directly.
  for (const auto& s : steps) {
    f.at(s.sec);
    if (s.project) {
      ASSERT_TRUE(f.t->Deliver(Context(), f.ev("quota_low", s.project)));
    }
    ASSERT_EQ(f.ui->sent.size(), s.sentAfter) << "at " << s.sec << "s";
  }
  EXPECT_EQ(f.ui->sent[0].title, "Channel balance is low \u00b7 p0");
  EXPECT_EQ(f.ui->sent[1].title, "Channel balance is low \u00b7 2 more");
  EXPECT_EQ(f.ui->sent[1].body, "p3, p5");
  EXPECT_EQ(f.ui->sent[2].title, "Channel balance is low \u00b7 1 more");
  EXPECT_EQ(f.ui->sent[2].body, "p12");
  EXPECT_EQ(f.ui->sent[3].title, "Channel balance is low \u00b7 p31");
  Status st = f.n->GetStatus();
  // Summaries count as sent toasts, giving 4, while the merged count covers the events p3, p5 and
  // p12.
  EXPECT_EQ(st.SentCount, 4);
  EXPECT_EQ(st.MergedCount, 3);
  EXPECT_TRUE(st.Initialized);
  EXPECT_EQ(f.ui->inits, 1);
  ASSERT_EQ(f.ui->categories.size(), 1u);
  EXPECT_EQ(f.ui->categories[0].actions[0].title, "Open Deck");
  // The labels are global, and other tests here expect the default texts.
  SetDefaultLabels(nullptr);
}

TEST(Notifier, SummaryNamesFirstFourAndThreadOnlyWhenSingle) {
  Fixture f;
  f.at(0);
  ASSERT_TRUE(f.t->Deliver(Context(), f.ev("ci_failed", "first")));
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(f.t->Deliver(Context(), f.ev("ci_failed", "p" + std::to_string(i), "t")));
  ASSERT_TRUE(f.t->Deliver(Context(), f.ev("api_error", "x")));
  f.at(1);
  ASSERT_TRUE(f.t->Deliver(Context(), f.ev("api_error", "y", "thread-1")));
  f.at(10);
  // Two direct toasts and two summaries. Both summaries fall due at 10 s, since 0 + 10 and 1 + 9
  // agree; the ci_failed timer was created first, so its summary is sent[2].
  ASSERT_EQ(f.ui->sent.size(), 4u);
  const auto& ci = f.ui->sent[2];
  EXPECT_EQ(ci.body, "p1、p2、p3、p4 等");
  // Five events were merged, so no single thread fits and the key is left out.
  EXPECT_EQ(ci.data.count("threadId"), 0u);
  const auto& api = f.ui->sent[3];
  EXPECT_EQ(api.data.at("threadId"), "thread-1");
  EXPECT_EQ(api.data.at("page"), "live");
}

TEST(Notifier, DropPendingCancelsTheSummary) {
  Fixture f;
  f.at(0);
  ASSERT_TRUE(f.t->Deliver(Context(), f.ev("quota_low", "a")));
  ASSERT_TRUE(f.t->Deliver(Context(), f.ev("quota_low", "b")));
  f.n->DropPending();
  // Well past the 10 s at which the summary for "b" would have been sent.
  f.at(15);
  EXPECT_EQ(f.ui->sent.size(), 1u);
}

TEST(Notifier, FiltersCountAsDeliveredAndTestPassesThem) {
  Fixture f;
  Config off;
  off.Enabled = false;
  off.Kinds = std::vector<std::string>{};
  off.QuietFrom = "00:00";
  off.QuietTo = "23:59";
  auto t = New(f.n, off);
  f.at(0);
  EXPECT_TRUE(t->Deliver(Context(), f.ev("quota_low", "a")));
  EXPECT_TRUE(f.ui->sent.empty());
  Event test = f.ev("test", "");
  EXPECT_TRUE(t->Deliver(Context(), test));
  // Two test toasts at the same moment both appear, because admit lets "test" through without
  // merging.
  EXPECT_TRUE(t->Deliver(Context(), test));
  ASSERT_EQ(f.ui->sent.size(), 2u);
  EXPECT_EQ(f.ui->sent[0].data.at("page"), "settings");
}

TEST(Notifier, UnavailableAndSendFailures) {
  Fixture f;
  f.ui->available = false;
  auto r = f.t->Deliver(Context(), f.ev("quota_low", "a"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUnavailable()));
  EXPECT_EQ(r.error().message(), "unavailable: 系统通知当前不可用:当前平台或窗口不支持系统通知");
  EXPECT_EQ(f.n->GetStatus().LastError, "当前平台或窗口不支持系统通知");
  f.ui->available = true;
  f.ui->failSend = true;
  // The first attempt failed in Ensure, before admit could open a window, so the same kind is not
  // merged now and reaches the failing send.
  r = f.t->Deliver(Context(), f.ev("quota_low", "a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "send: no server");
  EXPECT_EQ(f.n->GetStatus().LastError, "发送失败:no server");
  auto none = New(nullptr, f.cfg)->Deliver(Context(), f.ev("quota_low", "a"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "unavailable: 系统通知当前不可用");
}

TEST(Notifier, UnsafeKindEmptiesTheIdentifierPart) {
  Fixture f;
  ASSERT_TRUE(f.t->Deliver(Context(), f.ev("bad kind", "a")));
  // One character over the limit of 128. Merging goes by the raw kind, so these two events do not
  // share a window although both ids have an empty kind part.
  ASSERT_TRUE(f.t->Deliver(Context(), f.ev(std::string(129, 'k'), "a")));
  ASSERT_EQ(f.ui->sent.size(), 2u);
  for (const auto& o : f.ui->sent) {
    EXPECT_EQ(o.id.rfind("deck--", 0), 0u) << o.id;
    EXPECT_EQ(o.data.at("kind"), "");
  }
}

TEST(Notifier, ClickShowsWindowAndEmitsFiveKeys) {
  Fixture f;
  // Installs the click callback; before Ensure has run, click is empty.
  ASSERT_TRUE(f.n->Ensure());
  ASSERT_TRUE(f.ui->click);
  shell::NotificationResult r;
  r.response.action_identifier = "open";
  // The thread ID is a number on purpose: only strings are passed on, so it arrives as "".
  r.response.user_info = {{"kind", "quota_low"}, {"page", "gateway"}, {"tab", "relay"}, {"threadId", 42}};
  f.ui->click(r);
  shell::NotificationResult bad;
  bad.error = Error("broken");
  f.ui->click(bad);
  // Both clicks raise the window, but only the parsed one emits an event.
  EXPECT_EQ(f.ui->shown, 2);
  ASSERT_EQ(f.ui->emitted.size(), 1u);
  EXPECT_EQ(f.ui->emitted[0].first, "desktop:notification-open");
  EXPECT_EQ(f.ui->emitted[0].second.dump(),
            R"({"action":"open","kind":"quota_low","page":"gateway","tab":"relay","threadId":""})");
}

TEST(Notifier, CancelledCallerShowsNothing) {
  Fixture f;
  std::stop_source src;
  src.request_stop();
  // Cancellation is checked before anything else, so it stops even a test toast, which the other
  // filters let through.
  auto r = f.t->Deliver(Context(src.get_token()), f.ev("test", ""));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrContextCanceled()));
  EXPECT_TRUE(f.ui->sent.empty());
}

TEST(Status, JSONBeforeAnyToast) {
  Fixture f;
  // Available is already true because it is asked live, lastError is left out while empty, and a
  // time never set prints as year 1.
  EXPECT_EQ(StatusJSON(f.n->GetStatus()).dump(),
            R"({"available":true,"initialized":false,"clickSupported":false,"lastSentAt":"0001-01-01T00:00:00Z","sentCount":0,"mergedCount":0})");
}

}  // namespace
}  // namespace deck::notify::desktop
