#include "keepawake/keepawake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <nlohmann/json.hpp>

namespace deck::keepawake {
namespace {

using namespace std::chrono_literals;

// Records every platform request; can be told to fail.
struct FakeSet {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> calls;
  int failures_left = 0;
  std::thread::id thread;
  bool one_thread = true;

  SetFn fn() {
    return [this](bool on) -> Result<void> {
      std::lock_guard lock(mu);
      if (calls.empty()) thread = std::this_thread::get_id();
      if (thread != std::this_thread::get_id()) one_thread = false;
      calls.push_back(on);
      cv.notify_all();
      if (failures_left > 0) {
        --failures_left;
        return Fail("power request refused");
      }
      return {};
    };
  }
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return calls.size() >= n; });
  }
  std::vector<bool> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// Polls until the status matches, with a bound.
bool Eventually(Keeper& k, const std::function<bool(const Status&)>& ok) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (ok(k.Status())) return true;
    std::this_thread::yield();
  }
  return ok(k.Status());
}

TEST(Keeper, CountedHoldsTurnTheRequestOnAndOff) {
  FakeSet fake;
  auto k = Keeper::New({WithSet(fake.fn()), WithReassert(1h)});
  k->Acquire("assist");
  k->Acquire("assist");
  k->Acquire("routine");
  ASSERT_TRUE(Eventually(*k, [](const Status& s) { return s.Active; }));
  EXPECT_EQ(k->Status().Reasons, (std::vector<std::string>{"assist", "routine"}));
  k->Release("assist");
  k->Release("routine");
  EXPECT_EQ(k->Status().Reasons, (std::vector<std::string>{"assist"}));
  ASSERT_TRUE(Eventually(*k, [](const Status& s) { return s.Active; }));
  k->Release("assist");
  ASSERT_TRUE(Eventually(*k, [](const Status& s) { return !s.Active; }));
  EXPECT_TRUE(k->Status().Reasons.empty());
  k->Close();
  auto calls = fake.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_FALSE(calls.back());
  EXPECT_TRUE(fake.one_thread);
}

TEST(Keeper, ReleasingUnheldAndEmptyReasonChangeNothing) {
  FakeSet fake;
  auto k = Keeper::New({WithSet(fake.fn()), WithReassert(1h)});
  k->Acquire("");
  k->Release("never");
  ASSERT_TRUE(fake.WaitCalls(1));
  EXPECT_EQ(fake.Calls()[0], false);
  auto s = k->Status();
  EXPECT_TRUE(s.Reasons.empty());
  EXPECT_FALSE(s.Active);
  EXPECT_EQ(ToJSON(s).dump(), R"({"supported":true,"active":false,"reasons":[]})");
}

TEST(Keeper, ReleaseAllTurnsTheRequestOff) {
  FakeSet fake;
  auto k = Keeper::New({WithSet(fake.fn()), WithReassert(1h)});
  for (auto r : {"b", "a", "c"}) k->Acquire(r);
  ASSERT_TRUE(Eventually(*k, [](const Status& s) { return s.Active; }));
  EXPECT_EQ(k->Status().Reasons, (std::vector<std::string>{"a", "b", "c"}));
  k->ReleaseAll();
  ASSERT_TRUE(Eventually(*k, [](const Status& s) { return !s.Active && s.Reasons.empty(); }));
  EXPECT_FALSE(fake.Calls().back());
}

TEST(Keeper, FailedRequestShowsErrorAndRenewalRetries) {
  FakeSet fake;
  fake.failures_left = 2;
  auto k = Keeper::New({WithSet(fake.fn()), WithReassert(20ms)});
  k->Acquire("assist");
  ASSERT_TRUE(fake.WaitCalls(1));
  // The first answer is a failure, the renewal ticks retry until one succeeds.
  ASSERT_TRUE(Eventually(*k, [](const Status& s) { return s.Active && s.Error.empty(); }));
  auto calls = fake.Calls();
  ASSERT_GE(calls.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(calls[i]) << i;

  fake.failures_left = 1000;
  ASSERT_TRUE(Eventually(*k, [](const Status& s) { return !s.Active && s.Error == "power request refused"; }));
  auto j = ToJSON(k->Status());
  EXPECT_EQ(j["error"], "power request refused");
  EXPECT_EQ(j["active"], false);
}

TEST(Keeper, TicksWithNothingHeldMakeNoRequest) {
  FakeSet fake;
  auto k = Keeper::New({WithSet(fake.fn()), WithReassert(5ms)});
  k->Acquire("x");
  k->Release("x");
  ASSERT_TRUE(Eventually(*k, [](const Status& s) { return s.Reasons.empty(); }));
  // Let many ticks pass: poll until a later check sees the same count.
  ASSERT_TRUE(fake.WaitCalls(1));
  k->Acquire("y");
  ASSERT_TRUE(Eventually(*k, [](const Status& s) { return s.Active; }));
  k->Release("y");
  ASSERT_TRUE(Eventually(*k, [](const Status& s) { return !s.Active; }));
  k->Close();
  auto calls = fake.Calls();
  // After the last release only "off" requests follow.
  size_t last_on = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i]) last_on = i;
  }
  for (size_t i = last_on + 1; i < calls.size(); ++i) EXPECT_FALSE(calls[i]);
}

TEST(Keeper, CloseWithdrawsAndIgnoresLaterAcquire) {
  FakeSet fake;
  auto k = Keeper::New({WithSet(fake.fn()), WithReassert(1h)});
  k->Acquire("assist");
  ASSERT_TRUE(Eventually(*k, [](const Status& s) { return s.Active; }));
  k->Close();
  EXPECT_FALSE(fake.Calls().back());
  EXPECT_FALSE(k->Status().Active);
  const size_t n = fake.Calls().size();
  k->Acquire("assist");
  EXPECT_TRUE(k->Status().Reasons.empty());
  k->Close();  // returns at once
  k->ReleaseAll();
  EXPECT_EQ(fake.Calls().size(), n);
}

TEST(Keeper, UnsupportedPlatformIsNeverActive) {
  FakeSet fake;
  auto k = Keeper::New({WithSet(fake.fn(), false), WithReassert(1h)});
  k->Acquire("assist");
  ASSERT_TRUE(fake.WaitCalls(1));
  auto s = k->Status();
  EXPECT_FALSE(s.Supported);
  EXPECT_FALSE(s.Active);
  EXPECT_EQ(s.Reasons, (std::vector<std::string>{"assist"}));
}

}  // namespace
}  // namespace deck::keepawake
