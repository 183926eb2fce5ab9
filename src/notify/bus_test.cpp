/*
 * Exercises the bus, the approval router and the event JSON through their public calls, with fake
 * transports as receivers. A bus test registers fakes, publishes an event, then compares what the
 * fakes recorded with the count from Publish or the list from Recent. Deliveries can run in
 * parallel, so what they write to is guarded by a mutex. The router tests follow a decision from
 * Route into a DecisionQueue and read it back without waiting.
 */
#include "notify/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>

#include "applog/applog.h"

namespace deck::notify {
namespace {

class FakeTransport : public Transport {
 public:
  FakeTransport(std::string name, bool approval = false, std::optional<std::string> fail = std::nullopt)
      : name_(std::move(name)), approval_(approval), fail_(std::move(fail)) {}
  Result<void> Deliver(const Context&, const Event& e) override {
    // The hook runs before the lock is taken, so a hook that blocks does not hold mu. The ID is
    // recorded even when the delivery then fails.
    if (onDeliver) onDeliver();
    {
      std::lock_guard lock(mu);
      got.push_back(e.ID);
    }
    if (fail_) return Fail(*fail_);
    return {};
  }
  std::string Name() const override { return name_; }
  bool SupportsApproval() const override { return approval_; }

  std::function<void()> onDeliver;
  std::mutex mu;
  std::vector<std::string> got;

 private:
  std::string name_;
  bool approval_;
  std::optional<std::string> fail_;
};

Event Ev(std::string id) {
  Event e;
  e.ID = std::move(id);
  e.Kind = "test";
  return e;
}

struct LogCapture {
  LogCapture() : old(applog::Output()) {
    applog::SetOutput([this](std::string_view line) -> Result<void> {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
      return {};
    });
  }
  // The sink captures this, so the old one must be back before mu and lines are destroyed; a
  // destructor body runs ahead of that.
  ~LogCapture() { applog::SetOutput(old); }
  applog::Sink old;
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(Bus, RegisterReplacesInPlaceAndUnregisterKeepsOrder) {
  auto bus = NewBus();
  auto a1 = std::make_shared<FakeTransport>("a");
  auto a2 = std::make_shared<FakeTransport>("a");
  bus->Register(a1);
  bus->Register(std::make_shared<FakeTransport>("b"));
  bus->Register(std::make_shared<FakeTransport>("c"));
  bus->Register(nullptr);
  // The second transport named "a" takes the slot of the first, so the order stays a, b, c. The
  // null above adds nothing, which leaves three deliveries.
  bus->Register(a2);
  EXPECT_EQ(bus->TransportNames(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(bus->Publish(Context(), Ev("1")), 3);
  EXPECT_TRUE(a1->got.empty());
  EXPECT_EQ(a2->got, std::vector<std::string>{"1"});
  bus->Unregister("b");
  EXPECT_EQ(bus->TransportNames(), (std::vector<std::string>{"a", "c"}));
}

TEST(Bus, ApprovalEventReachesOnlyApprovalTransports) {
  auto bus = NewBus();
  auto plain = std::make_shared<FakeTransport>("plain");
  bus->Register(plain);
  Event e = Ev("ask");
  e.Approval = std::make_shared<ApprovalRequest>();
  // No transport supports approval yet, so nothing is delivered, but the event still enters the
  // history.
  EXPECT_EQ(bus->Publish(Context(), e), 0);
  EXPECT_TRUE(plain->got.empty());
  ASSERT_EQ(bus->Recent().size(), 1u);
  auto approver = std::make_shared<FakeTransport>("approver", true);
  bus->Register(approver);
  EXPECT_EQ(bus->Publish(Context(), e), 1);
  EXPECT_EQ(approver->got, std::vector<std::string>{"ask"});
}

TEST(Bus, RecentKeepsTheLastThirtyOldestFirst) {
  auto bus = NewBus();
  // Events are kept even with no transport registered; the 31st pushes out "1", so the list runs
  // from "2" to "31".
  for (int i = 1; i <= 31; ++i) bus->Publish(Context(), Ev(std::to_string(i)));
  auto recent = bus->Recent();
  ASSERT_EQ(recent.size(), 30u);
  EXPECT_EQ(recent.front().ID, "2");
  EXPECT_EQ(recent.back().ID, "31");
}

TEST(Bus, OneFailureCountsOutAndLogsOnceTracerSeesBoth) {
  LogCapture log;
  auto bus = NewBus();
  bus->Register(std::make_shared<FakeTransport>("good"));
  bus->Register(std::make_shared<FakeTransport>("bad", false, "boom"));
  std::mutex mu;
  std::map<std::string, std::string> traced;
  bus->SetTracer([&](const std::string& name, const Event&, const std::optional<Error>& err) {
    std::lock_guard lock(mu);
    traced[name] = err ? err->message() : "ok";
  });
  EXPECT_EQ(bus->Publish(Context(), Ev("x")), 1);
  EXPECT_EQ(traced, (std::map<std::string, std::string>{{"bad", "boom"}, {"good", "ok"}}));
  std::vector<std::string> failures;
  // Reading lines without the lock relies on Publish returning only after its deliveries and their
  // logging are done.
  for (const auto& l : log.lines) {
    if (l.find("deliver failed") != std::string::npos) failures.push_back(l);
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("notify: transport bad deliver failed: boom"), std::string::npos);
}

TEST(Bus, DeliveriesRunTogetherAndLateRegistrationMissesTheEvent) {
  auto bus = NewBus();
  auto a = std::make_shared<FakeTransport>("a");
  auto b = std::make_shared<FakeTransport>("b");
  // Each delivery waits for the other: only parallel deliveries finish.
  std::latch both(2);
  auto late = std::make_shared<FakeTransport>("late");
  a->onDeliver = [&] {
    // This would hang if Publish held a lock that Register needs while it waits for deliveries.
    // The set of targets is already fixed by now, so "late" gets nothing.
    bus->Register(late);
    both.arrive_and_wait();
  };
  b->onDeliver = [&] { both.arrive_and_wait(); };
  bus->Register(a);
  bus->Register(b);
  EXPECT_EQ(bus->Publish(Context(), Ev("p")), 2);
  EXPECT_TRUE(late->got.empty());
  EXPECT_EQ(bus->TransportNames().back(), "late");
}

TEST(ApprovalRouter, RouteOnceForgetAndSinglePending) {
  ApprovalRouter r;
  auto q = std::make_shared<DecisionQueue>(1);
  r.Register("", q);
  r.Register("id", nullptr);
  // Neither an empty id nor a null queue makes an entry, so nothing is pending.
  EXPECT_FALSE(r.SinglePendingID());
  r.Register("id", q);
  EXPECT_EQ(r.SinglePendingID(), std::optional<std::string>("id"));
  r.Register("other", std::make_shared<DecisionQueue>(1));
  EXPECT_FALSE(r.SinglePendingID());
  EXPECT_TRUE(r.Route("id", kDecisionAllow));
  // The first Route used up the entry, so a second decision for the same id is refused.
  EXPECT_FALSE(r.Route("id", kDecisionBlock));
  EXPECT_EQ(q->PopUntil(std::chrono::steady_clock::now()), std::optional<Decision>("allow"));
  EXPECT_FALSE(q->PopUntil(std::chrono::steady_clock::now()));
  r.Forget("other");
  EXPECT_FALSE(r.Route("other", kDecisionAllow));
  EXPECT_FALSE(r.SinglePendingID());
}

TEST(ApprovalRouter, FullQueueDropsTheDecisionWithoutWaiting) {
  ApprovalRouter r;
  auto q = std::make_shared<DecisionQueue>(1);
  ASSERT_TRUE(q->TryPush(kDecisionBlock));
  r.Register("id", q);
  // True means that the id was known, not that the decision was stored: the single slot already
  // holds "block", so "allow" is lost.
  EXPECT_TRUE(r.Route("id", kDecisionAllow));
  EXPECT_EQ(q->PopUntil(std::chrono::steady_clock::now()), std::optional<Decision>("block"));
  EXPECT_FALSE(q->PopUntil(std::chrono::steady_clock::now()));
}

TEST(Event, JSONLeavesOutEmptyOptionalKeys) {
  Event e = Ev("j");
  e.time = Time::FromUnix(1700000000, 500000000);
  e.ThreadID = "t1";
  auto j = EventJSON(e);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // title and body appear though they are empty, while other unset fields leave no key.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "time", "kind", "severity", "title", "body", "threadId"}));
  EXPECT_EQ(j["time"], "2023-11-14T22:13:20.5Z");
}

}  // namespace
}  // namespace deck::notify
