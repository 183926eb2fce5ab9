/*
 * Drives an Alerter over a real store in a temporary directory, with a fake clock and a notify
 * function that collects what it is given. The Evaluate tests move the clock to check thresholds,
 * repeat intervals and re-arming. The EvaluatePlan tests check that a reset is warned about once,
 * and the rest cover wasteDue and the text helpers directly. Most checks look at both the returned
 * kinds and the stored record, as the record decides the next call.
 */
#include "balancehist/alert.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>

#include "base/testutil.h"

namespace deck::balancehist {
namespace {

using namespace std::chrono_literals;

// The helpers below take their times as offsets from this point.
const Time kStart = Time::FromUnix(1767225600);

struct Sent {
  std::string kind, title, body;
};

// Member order matters: the store needs the directory and clock, and the alerter needs the store.
// The lambdas capture this, so a Fixture must stay where it was built.
struct Fixture {
  testutil::TempDir dir;
  FakeClock clock{kStart};
  std::shared_ptr<Store> store = Open(dir.path() + "/balance-history.json", [this] { return clock.Now(); });
  std::vector<Sent> sent;
  Alerter alerter{store,
                  [this](std::string_view k, std::string_view t, std::string_view b) {
                    sent.push_back({std::string(k), std::string(t), std::string(b)});
                  },
                  [this] { return clock.Now(); }};

  // Passes a runway of 0, which switches that check off and leaves only the low one.
  std::vector<std::string> low(std::chrono::nanoseconds at, double balance, double threshold = 10) {
    clock.Set(kStart + at);
    return alerter.Evaluate("relay:a", "主力渠道", "CNY", std::nullopt, balance, threshold, 0).sent;
  }
  // Passes a low threshold of 0, so only the runway check runs. With 7 days as its threshold,
  // re-arming needs more than 10.5.
  std::vector<std::string> runway(std::chrono::nanoseconds at, std::optional<double> days_left,
                                  double balance = 50) {
    clock.Set(kStart + at);
    Trend t;
    t.DaysLeft = days_left;
    return alerter.Evaluate("relay:a", "主力渠道", "USD", t, balance, 0, 7).sent;
  }
};

using Kinds = std::vector<std::string>;

TEST(Evaluate, LowBalanceWarnsOncePerDay) {
  Fixture f;
  EXPECT_EQ(f.low(0h, 9.99), Kinds{"low"});
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].kind, "low");
  EXPECT_EQ(f.sent[0].title, "渠道「主力渠道」余额不足");
  EXPECT_EQ(f.sent[0].body, "当前余额 ¥9.99,低于你设置的 ¥10.00。请及时充值,以免请求中断。");
  EXPECT_EQ(f.low(1h, 9.5), Kinds{});
  EXPECT_EQ(f.low(24h, 9.5), Kinds{"low"});  // 24 hours after the first
  // The wait counts from the latest send at 24 h, not from the first one.
  EXPECT_EQ(f.low(25h, 9.5), Kinds{});
  EXPECT_EQ(f.low(48h + 1s, 9.5), Kinds{"low"});
  EXPECT_EQ(f.sent.size(), 3u);
}

TEST(Evaluate, LowBalanceReArmsAfterRecovery) {
  struct C {
    std::string name;
    std::chrono::hours at;
    double recovered;
    bool rearmed;
  };
  // The threshold is 10, so the re-arm level is 11. A balance of 10.5 is neither low nor
  // recovered, and 11 after 5 hours has recovered but falls short of the 6-hour wait.
  const std::vector<C> cases = {
      {"below 1.1 times", 7h, 10.5, false},
      {"1.1 times after 7 hours", 7h, 11, true},
      {"1.1 times after 5 hours", 5h, 11, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_EQ(f.low(0h, 9), Kinds{"low"});
    EXPECT_EQ(f.low(c.at, c.recovered), Kinds{});
    EXPECT_EQ(f.store->alertSentAt("relay:a", "low").IsZero(), c.rearmed);
    // At most 8 hours have passed since the first warning, so a record that is still there
    // silences this one; only a cleared record lets it through.
    EXPECT_EQ(f.low(c.at + 1h, 9.9), c.rearmed ? Kinds{"low"} : Kinds{});
  }
}

TEST(Evaluate, RunwayWarningAndReArm) {
  Fixture f;
  // Exactly 7 days left against a threshold of 7 already warns.
  EXPECT_EQ(f.runway(0h, 7), Kinds{"runway"});
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].title, "渠道「主力渠道」余额预计 7 天内用完");
  EXPECT_EQ(f.sent[0].body, "当前余额 $50.00,按近期用量约 7 天后耗尽(预测值,仅供参考)。");
  EXPECT_EQ(f.runway(7h, 10.5), Kinds{});  // exactly 1.5 times: still armed down
  EXPECT_FALSE(f.store->alertSentAt("relay:a", "runway").IsZero());
  // Above 10.5 and more than 6 hours after the send, so the record is cleared without anything
  // being sent.
  EXPECT_EQ(f.runway(8h, 10.6), Kinds{});
  EXPECT_TRUE(f.store->alertSentAt("relay:a", "runway").IsZero());
  // Only 9 hours after the first warning, which the 24-hour limit would have stopped had the
  // record remained.
  EXPECT_EQ(f.runway(9h, 6.5), Kinds{"runway"});
  EXPECT_EQ(f.sent.back().body, "当前余额 $50.00,按近期用量约 6.5 天后耗尽(预测值,仅供参考)。");

  Fixture none;
  EXPECT_EQ(none.runway(0h, std::nullopt), Kinds{});
  EXPECT_EQ(none.runway(30h, std::nullopt), Kinds{});
  EXPECT_TRUE(none.sent.empty());
}

// Balance 0 is under the threshold of 5, while the runway check wants a positive balance even
// though the trend says 0 days.
TEST(Evaluate, EmptyBalanceSkipsRunwayButNotLow) {
  Fixture f;
  Trend t;
  t.DaysLeft = 0;
  auto got = f.alerter.Evaluate("relay:a", "x", "USD", t, 0, 5, 7);
  EXPECT_EQ(got.sent, Kinds{"low"});
  // With the low check off and a negative balance, neither check runs.
  got = f.alerter.Evaluate("relay:a", "x", "USD", t, -1, 0, 7);
  EXPECT_TRUE(got.sent.empty());
  EXPECT_TRUE(f.alerter.Evaluate("bad|id", "x", "USD", t, 1, 5, 7).sent.empty());
  EXPECT_TRUE(f.alerter.Evaluate("relay:a", "x", "USD", t, NAN, 5, 7).sent.empty());
  // Without a store the call returns before it reaches the lock or the null notify function.
  Alerter detached(nullptr, nullptr);
  EXPECT_TRUE(detached.Evaluate("relay:a", "x", "USD", t, 1, 5, 7).sent.empty());
}

TEST(Evaluate, RecordingFailuresAreReturnedButWarningsStillGo) {
  testutil::TempDir dir;
  std::string path = dir.path() + "/balance-history.json";
  // A link to itself cannot be resolved by any user, root included, whereas removed read
  // permission would not stop root.
  ASSERT_EQ(::symlink(path.c_str(), path.c_str()), 0);  // unreadable: every write is refused
  auto store = Open(path);
  int calls = 0;
  Alerter a(store, [&](std::string_view, std::string_view, std::string_view) { ++calls; });
  Trend t;
  t.DaysLeft = 1;
  auto got = a.Evaluate("relay:a", "x", "CNY", t, 1, 5, 7);
  EXPECT_EQ(got.sent, (Kinds{"low", "runway"}));
  EXPECT_EQ(calls, 2);
  // Both records fail here, and err holds the first failure, which carries the store's load error.
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->message(), store->LoadErr());
}

// The reset is set relative to kStart, not to the time a test later passes as now.
PlanWindowInput window(std::string id, std::chrono::hours span, std::chrono::nanoseconds resets_in, double used,
                       std::string name = "每周") {
  PlanWindowInput w;
  w.ID = std::move(id);
  w.Name = std::move(name);
  w.Span = span;
  w.ResetsAt = kStart + resets_in;
  w.Used = used;
  return w;
}

TEST(EvaluatePlan, WarnsAboutUnusedQuotaBeforeAReset) {
  Fixture f;
  // A 168-hour span gives a lead of 24 hours, so 20 hours left is inside it.
  auto got = f.alerter.EvaluatePlan("relay:p", "套餐", {window("7d", 168h, 20h, 30)}, kStart);
  EXPECT_EQ(got.sent, Kinds{"7d"});
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].kind, "waste");
  EXPECT_EQ(f.sent[0].title, "渠道「套餐」的每周额度即将重置");
  EXPECT_TRUE(f.sent[0].body.starts_with("约 20 小时 后重置,当前已用 30%,还剩 70%。")) << f.sent[0].body;
  // The record holds the moment of the reset, which is what later calls compare against.
  EXPECT_EQ(f.store->alertSentAt("relay:p", "waste:7d"), kStart + 20h);
  // The same reset reported again, 5 minutes later: not again.
  got = f.alerter.EvaluatePlan("relay:p", "套餐", {window("7d", 168h, 20h + 5min, 30)}, kStart + 1h);
  EXPECT_TRUE(got.sent.empty());
  // Ten minutes early is the edge of the tolerance and still the same reset.
  got = f.alerter.EvaluatePlan("relay:p", "套餐", {window("7d", 168h, 20h - 10min, 30)}, kStart + 1h);
  EXPECT_TRUE(got.sent.empty());
  // Eleven minutes off is another reset.
  Fixture g;
  ASSERT_EQ(g.alerter.EvaluatePlan("relay:p", "套餐", {window("7d", 168h, 20h, 30)}, kStart).sent, Kinds{"7d"});
  EXPECT_EQ(g.alerter.EvaluatePlan("relay:p", "套餐", {window("7d", 168h, 20h + 11min, 30)}, kStart + 1h).sent,
            Kinds{"7d"});
  // The next period's reset is.
  got = f.alerter.EvaluatePlan("relay:p", "套餐", {window("7d", 168h, 188h, 30)}, kStart + 168h);
  // Again 20 hours are left, but this reset lies 168 hours from the recorded one.
  EXPECT_EQ(got.sent, Kinds{"7d"});
}

TEST(WasteDue, LeadTimeAndUse) {
  struct C {
    std::string name;
    PlanWindowInput w;
    bool due;
  };
  // This window would be due but for the flag, so the flag alone decides the case.
  PlanWindowInput aside = window("7d", 168h, 20h, 30);
  aside.Aside = true;
  PlanWindowInput unknown = window("7d", 168h, 20h, 30);
  unknown.ResetsAt = Time();
  // The lead is a seventh of the span within 12 to 72 hours, so the daily and monthly rows test
  // the two bounds and the weekly rows the 24 hours between them. Spans under a day are never due.
  const std::vector<C> cases = {
      {"weekly, 20 h left, 30% used", window("7d", 168h, 20h, 30), true},
      {"weekly, 60% used", window("7d", 168h, 20h, 60), false},
      {"weekly, exactly half used", window("7d", 168h, 20h, 50), true},
      {"weekly, 25 h left", window("7d", 168h, 25h, 30), false},
      {"daily, 12 h left", window("1d", 24h, 12h, 0), true},
      {"daily, 12 h and a minute left", window("1d", 24h, 12h + 1min, 0), false},
      {"monthly, 72 h left", window("month", 720h, 72h, 10), true},
      {"monthly, 73 h left", window("month", 720h, 73h, 10), false},
      {"5 hours", window("5h", 5h, 1h, 0), false},
      {"already reset", window("7d", 168h, 0h, 0), false},
      {"used out of range", window("7d", 168h, 20h, -1), false},
      {"aside", aside, false},
      {"unknown reset", unknown, false},
  };
  for (const auto& c : cases) EXPECT_EQ(wasteDue(c.w, kStart), c.due) << c.name;
}

TEST(EvaluatePlan, AtMostThreeInIDOrderAndOnlyValidIDs) {
  Fixture f;
  std::vector<PlanWindowInput> ws;
  // Given out of order to show that the ids are sorted before the cap applies.
  for (std::string id : {"e", "c", "a", "d", "b"}) ws.push_back(window(id, 168h, 20h, 10));
  // Refused for the slash, for non-ASCII bytes and for being 49 bytes long, one over the limit.
  for (std::string id : {std::string("a/b"), std::string("中"), std::string(49, 'x')}) ws.push_back(window(id, 168h, 20h, 10));
  auto got = f.alerter.EvaluatePlan("relay:p", "套餐", ws, Time());
  EXPECT_EQ(got.sent, (Kinds{"a", "b", "c"}));
  got = f.alerter.EvaluatePlan("relay:p", "套餐", ws, Time());
  // The three already recorded are skipped without using up places, so the remaining two get their
  // turn.
  EXPECT_EQ(got.sent, (Kinds{"d", "e"}));
  got = f.alerter.EvaluatePlan("relay:p", "套餐", ws, Time());
  EXPECT_TRUE(got.sent.empty());

  Fixture g;
  // The id is exactly 48 bytes, the longest accepted, and the blank window name falls back to the
  // default.
  got = g.alerter.EvaluatePlan("relay:p", std::string(50, 'n'), {window("ok." + std::string(45, 'x'), 168h, 20h, 0, " \t ")},
                               Time());
  ASSERT_EQ(got.sent.size(), 1u);
  EXPECT_EQ(g.sent[0].title, "渠道「" + std::string(40, 'n') + "…」的长期额度即将重置");
}

TEST(Formats, NamesAmountsAndDurations) {
  // The control character stands between two spaces, so this fails if trimming comes before
  // removal.
  EXPECT_EQ(cleanName(" \x01 上游\x7f "), "上游");
  EXPECT_EQ(cleanName("\t"), "未命名渠道");
  EXPECT_EQ(cleanWindowName("  周  额度\n"), "周 额度");
  EXPECT_EQ(cleanWindowName(std::string(30, 'w')), std::string(24, 'w') + "…");
  struct A {
    std::string code;
    double v;
    std::string want;
  };
  const std::vector<A> amounts = {
      {"CNY", 9.99, "¥9.99"}, {" rmb", 1, "¥1.00"}, {"usd", 2.5, "$2.50"}, {"EUR", 3, "€3.00"},
      {"GBP", 4, "£4.00"},    {"", 5, "5.00"},      {"%", 6, "6.00"},      {"jpy", 1200, "JPY 1200.00"},
      {" jpy", 1, " JPY 1.00"},
  };
  for (const auto& a : amounts) EXPECT_EQ(formatAmount(a.code, a.v), a.want) << a.code;
  EXPECT_EQ(formatDays(7), "7");
  EXPECT_EQ(formatDays(6.5), "6.5");
  EXPECT_EQ(formatDays(INFINITY), "?");
  EXPECT_EQ(formatDays(NAN), "?");
  EXPECT_EQ(formatLeadTime(59min), "不到 1 小时");
  EXPECT_EQ(formatLeadTime(90min), "2 小时");
  EXPECT_EQ(formatLeadTime(47h), "47 小时");
  // 60 hours are 2.5 days and round up, while 59 hours are about 2.46 and round down.
  EXPECT_EQ(formatLeadTime(60h), "3 天");
  EXPECT_EQ(formatLeadTime(59h), "2 天");
  EXPECT_EQ(formatPct(12.5), "12.5");
  EXPECT_EQ(formatPct(30), "30");
}

}  // namespace
}  // namespace deck::balancehist
