/*
 * Drives the breaker with reported failures and a FakeClock, and compares the exact rests that
 * come out. Most tests repeat one cycle: report a failure, read the rest through RestState, move
 * the clock to its end, take the trial with Gate and report again, which climbs the ladder one
 * step. The others check trial claims, the scope of each slot, what Snapshot shows and which slots
 * go when the table is full.
 */
#include "relay/breaker.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace deck::relay {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

Failure F(std::string_view kind, std::string_view scope, nanoseconds ra = 0s, std::string msg = "boom") {
  Failure f;
  f.Kind = std::string(kind);
  f.Scope = std::string(scope);
  f.Switch = true;
  f.RetryAfter = ra;
  f.Message = std::move(msg);
  return f;
}

class BreakerTest : public ::testing::Test {
 protected:
  FakeClock clock;
  // Threshold 3 and a 30 s cooldown are what the expected numbers below rest on. The clock is
  // declared first because the breaker reads it through this lambda.
  CircuitBreaker cb{3, 30s, [this] { return clock.Now(); }};

  // The rest the channel (or its key/model) is given, read from the rest state.
  nanoseconds ChannelRest(const std::string& ch) {
    // No keys and no model are passed, so only the channel slot is looked at; 0 s stands for not
    // resting.
    auto st = cb.RestState(ch, {}, "");
    return st.resting ? st.until - clock.Now() : 0s;
  }
  nanoseconds KeyRest(const std::string& ch, const std::string& key) {
    // RestState checks the channel first, so this is the channel's rest whenever the channel rests
    // too.
    auto st = cb.RestState(ch, {key}, "");
    return st.resting ? st.until - clock.Now() : 0s;
  }
  // Waits out the current rest and takes the trial attempt, as the gateway would.
  void WaitAndTrial(const std::string& ch, const std::string& key = "") {
    auto st = cb.RestState(ch, key.empty() ? std::vector<std::string>{} : std::vector<std::string>{key}, "");
    ASSERT_TRUE(st.resting);
    // At the exact end of the rest the slot is already due, so Gate admits the attempt and claims
    // the trial.
    clock.Set(st.until);
    ASSERT_TRUE(cb.Gate(ch, key, ""));
  }
};

TEST_F(BreakerTest, TransportFailuresOpenAtThresholdThenDoubleToTenMinutes) {
  cb.Report("c1", "", "", F(kKindTransport, kScopeEndpoint));
  cb.Report("c1", "", "", F(kKindTransport, kScopeEndpoint));
  auto snap = cb.Snapshot();
  EXPECT_EQ(snap["c1"].Status, "closed");
  EXPECT_EQ(snap["c1"].ConsecutiveFailures, 2);
  EXPECT_TRUE(cb.Allow("c1"));

  cb.Report("c1", "", "", F(kKindTransport, kScopeEndpoint));
  std::vector<nanoseconds> rests{ChannelRest("c1")};
  // From here each failed trial reopens the slot by itself, and transport and server errors share
  // one ladder: 30 s doubles up to 480 s, then 960 s is cut to the 10 min cap.
  for (int i = 0; i < 6; ++i) {
    WaitAndTrial("c1");
    cb.Report("c1", "", "", F(kKindServerError, kScopeEndpoint));
    rests.push_back(ChannelRest("c1"));
  }
  EXPECT_EQ(rests, (std::vector<nanoseconds>{30s, 60s, 120s, 240s, 480s, 600s, 600s}));
}

TEST_F(BreakerTest, RateLimitLadderWithoutRetryAfter) {
  std::vector<nanoseconds> rests;
  for (int i = 0; i < 7; ++i) {
    // No wait here exceeds 30 min, well below the two hours that would restart the ladder. 60 s
    // doubles up to 960 s, then 1920 s is cut to 1800 s.
    if (i > 0) WaitAndTrial("c1", "k1");
    cb.Report("c1", "k1", "", F(kKindRateLimited, kScopeKey));
    rests.push_back(KeyRest("c1", "k1"));
  }
  EXPECT_EQ(rests, (std::vector<nanoseconds>{60s, 120s, 240s, 480s, 960s, 1800s, 1800s}));
  // The channel itself does not rest for its only key unless asked with its keys.
  EXPECT_FALSE(cb.RestState("c1", {}, "").resting);
}

TEST_F(BreakerTest, RetryAfterOpensServerErrorsAtOnceCappedAtAnHour) {
  cb.Report("a", "", "", F(kKindServerError, kScopeEndpoint, 120s));
  EXPECT_EQ(ChannelRest("a"), 120s);
  cb.Report("b", "", "", F(kKindServerError, kScopeEndpoint, 3h));
  EXPECT_EQ(ChannelRest("b"), 1h);
  // Without one a single server error rests nothing.
  cb.Report("c", "", "", F(kKindServerError, kScopeEndpoint));
  EXPECT_EQ(ChannelRest("c"), 0s);
}

TEST_F(BreakerTest, RestsByKind) {
  struct R {
    std::string_view kind;
    std::string_view scope;
    nanoseconds ra;
    nanoseconds want;
  };
  // 20 days is 480 h, clamped to 192 h. Out of credit rests at least 30 min, so 10 min is raised
  // and 2 h is kept. The kind "mystery" falls through to the 30 s cooldown without needing three
  // failures.
  const R cases[] = {
      {kKindQuotaExhausted, kScopeKey, 20 * 24h, 192h},
      {kKindQuotaExhausted, kScopeKey, 0s, 15min},
      {kKindOutOfCredit, kScopeKey, 10min, 30min},
      {kKindOutOfCredit, kScopeKey, 2h, 2h},
      {kKindAuthRejected, kScopeKey, 0s, 10min},
      {kKindRateLimited, kScopeKey, 5s, 5s},
      {kKindRateLimited, kScopeKey, 0s, 60s},
      {kKindModelUnserved, kScopeModel, 0s, 5min},
      {"mystery", kScopeEndpoint, 0s, 30s},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string ch = "ch" + std::to_string(n++);
    cb.Report(ch, "k", "m", F(c.kind, c.scope, c.ra));
    // Asking with both key and model finds the resting slot whichever scope the case used.
    auto st = cb.RestState(ch, {"k"}, "m");
    ASSERT_TRUE(st.resting) << c.kind;
    EXPECT_EQ(st.until - clock.Now(), c.want) << c.kind << " ra=" << c.ra.count();
  }
}

TEST_F(BreakerTest, RateLimitedWithRetryAfterSecondTripUsesLadder) {
  cb.Report("c", "k", "", F(kKindRateLimited, kScopeKey, 5s));
  EXPECT_EQ(KeyRest("c", "k"), 5s);
  WaitAndTrial("c", "k");
  cb.Report("c", "k", "", F(kKindRateLimited, kScopeKey, 5s));
  // The first trip took the 5 s as given; the second takes the larger of 5 s and the ladder's
  // first step of 60 s.
  EXPECT_EQ(KeyRest("c", "k"), 60s);
}

TEST_F(BreakerTest, CountersRestartAfterTwoQuietHours) {
  cb.Report("c", "k", "", F(kKindRateLimited, kScopeKey));
  WaitAndTrial("c", "k");
  cb.Report("c", "k", "", F(kKindRateLimited, kScopeKey));
  EXPECT_EQ(KeyRest("c", "k"), 120s);
  // The gap is measured from the second failure; without the restart this third trip would rest
  // 240 s.
  clock.Advance(2h + 1s);
  cb.Report("c", "k", "", F(kKindRateLimited, kScopeKey));
  EXPECT_EQ(KeyRest("c", "k"), 60s);

  // Two transport failures, a long pause, then one more: still below the threshold.
  cb.Report("t", "", "", F(kKindTransport, kScopeEndpoint));
  cb.Report("t", "", "", F(kKindTransport, kScopeEndpoint));
  clock.Advance(3h);
  cb.Report("t", "", "", F(kKindTransport, kScopeEndpoint));
  EXPECT_EQ(cb.Snapshot()["t"].ConsecutiveFailures, 1);
  EXPECT_EQ(cb.Snapshot()["t"].Status, "closed");
}

TEST_F(BreakerTest, HalfOpenKeyAdmitsOneTrialPerThirtySeconds) {
  cb.Report("c", "k", "", F(kKindAuthRejected, kScopeKey));
  EXPECT_FALSE(cb.Gate("c", "k", ""));
  clock.Advance(10min);
  EXPECT_TRUE(cb.Gate("c", "k", ""));
  EXPECT_FALSE(cb.Gate("c", "k", ""));
  clock.Advance(29s);
  EXPECT_FALSE(cb.Gate("c", "k", ""));
  // The live claim counts as a rest, so RestState reports the key as resting although its 10 min
  // are over.
  EXPECT_TRUE(cb.RestState("c", {"k"}, "").resting);
  // The claim is now exactly 30 s old and has lapsed, so another trial may start though the first
  // was never reported.
  clock.Advance(1s);
  EXPECT_TRUE(cb.Gate("c", "k", ""));
  // Release hands the trial back at once.
  cb.Release("c", "k", "");
  EXPECT_TRUE(cb.Gate("c", "k", ""));
  // A failed trial reopens it with the next, longer rest.
  cb.Report("c", "k", "", F(kKindAuthRejected, kScopeKey));
  EXPECT_EQ(KeyRest("c", "k"), 20min);
}

TEST_F(BreakerTest, RefusedGateDropsTrialClaimsTakenOnTheWay) {
  cb.Report("c", "k", "", F(kKindRateLimited, kScopeKey));  // key rests 60 s
  cb.Report("c", "", "", F(kKindServerError, kScopeEndpoint, 10min));
  clock.Advance(61s);
  // Gate admits the key first and claims its trial, then meets the resting channel and gives the
  // claim back.
  EXPECT_FALSE(cb.Gate("c", "k", ""));
  auto snap = cb.Snapshot();
  EXPECT_EQ(snap["c"].Status, "open");
  // The key became half-open without a claim: it does not rest now.
  EXPECT_EQ(snap["c"].KeysResting, 0);
  cb.Reset("c");
  cb.Report("c", "k", "", F(kKindRateLimited, kScopeKey));
  clock.Advance(61s);
  EXPECT_TRUE(cb.Gate("c", "k", ""));
  EXPECT_EQ(cb.Snapshot()["c"].KeysResting, 1);  // the claim rests it for 30 s
}

TEST_F(BreakerTest, RestStateNeedsEveryKeyResting) {
  cb.Report("c", "k1", "", F(kKindAuthRejected, kScopeKey));
  clock.Advance(1min);
  cb.Report("c", "k2", "", F(kKindAuthRejected, kScopeKey));
  // k3 has no slot yet, so it is usable, and one usable key keeps the channel going.
  EXPECT_FALSE(cb.RestState("c", {"k1", "k2", "k3"}, "").resting);
  cb.Report("c", "k3", "", F(kKindAuthRejected, kScopeKey));
  auto st = cb.RestState("c", {"k1", "k2", "k3"}, "");
  ASSERT_TRUE(st.resting);
  EXPECT_EQ(st.until - clock.Now(), 9min);  // k1's rest ends first
  EXPECT_FALSE(cb.RestState("c", {}, "").resting);
}

TEST_F(BreakerTest, ModelSlotsRestTheChannelForThatModelOnly) {
  // The names differ only after byte 128, where the slot key cuts them.
  std::string longa = std::string(128, 'm') + "-a";
  std::string longb = std::string(128, 'm') + "-b";
  cb.Report("c", "k", longa, F(kKindModelUnserved, kScopeModel));
  EXPECT_TRUE(cb.RestState("c", {}, longb).resting);  // same first 128 bytes
  EXPECT_FALSE(cb.RestState("c", {}, "other").resting);
  EXPECT_EQ(cb.SlotCount(), 1u);
  // A model report without a model changes nothing.
  cb.Report("d", "k", "", F(kKindModelUnserved, kScopeModel));
  cb.Report("d", "k", "", F(kKindRequestFault, ""));
  EXPECT_EQ(cb.SlotCount(), 1u);
}

TEST_F(BreakerTest, SnapshotOfChannelWithOnlyRestingKey) {
  // The three rests are 15, 10 and 30 min. The kind comes from the one that ends last, the next
  // probe from the one that ends first.
  cb.Report("c", "k", "", F(kKindQuotaExhausted, kScopeKey, 0s, "额度"));
  cb.Report("c", "k2", "", F(kKindAuthRejected, kScopeKey));
  cb.Report("c", "k3", "", F(kKindOutOfCredit, kScopeKey));
  auto snap = cb.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  const CircuitState& s = snap["c"];
  EXPECT_EQ(s.Status, "closed");
  EXPECT_EQ(s.KeysResting, 3);
  EXPECT_EQ(s.KeysRestKind, "out_of_credit");  // ends last (30 min)
  EXPECT_EQ(s.KeysNextProbeMs, (clock.Now() + 10min).UnixMilli());
  nlohmann::ordered_json j = ToJSON(s);
  // The channel has no slot of its own, so its times and error are zero or empty and left out,
  // while consecutiveFailures is written even at 0.
  EXPECT_EQ(j.dump(), R"({"endpointID":"c","status":"closed","consecutiveFailures":0,"keysResting":3,)"
                      R"("keysRestKind":"out_of_credit","keysNextProbeMs":)" +
                          std::to_string((clock.Now() + 10min).UnixMilli()) + "}");
}

TEST_F(BreakerTest, SucceedClosesChannelAndDropsKeyWithoutCreating) {
  // Succeed only changes or erases slots that exist, so successes on healthy channels don't fill
  // the table.
  cb.Succeed("none", "k", "m");
  EXPECT_EQ(cb.SlotCount(), 0u);
  for (int i = 0; i < 3; ++i) cb.Report("c", "", "", F(kKindTransport, kScopeEndpoint, 0s, "down"));
  cb.Report("c", "k", "", F(kKindAuthRejected, kScopeKey));
  cb.Succeed("c", "k", "");
  auto s = cb.Snapshot()["c"];
  EXPECT_EQ(s.Status, "closed");
  EXPECT_EQ(s.ConsecutiveFailures, 0);
  EXPECT_EQ(s.LastError, "");
  EXPECT_NE(s.LastFailureMs, 0);  // kept
  EXPECT_EQ(cb.SlotCount(), 1u);
  // Counters were cleared: two more failures do not reopen it.
  cb.Report("c", "", "", F(kKindTransport, kScopeEndpoint));
  cb.Report("c", "", "", F(kKindTransport, kScopeEndpoint));
  EXPECT_TRUE(cb.Allow("c"));
}

TEST_F(BreakerTest, ResetAndForgetKeys) {
  cb.Report("c", "k1", "", F(kKindAuthRejected, kScopeKey));
  cb.Report("c", "k2", "", F(kKindAuthRejected, kScopeKey));
  cb.Report("c", "k1", "m", F(kKindModelUnserved, kScopeModel));
  cb.Report("c", "", "", F(kKindServerError, kScopeEndpoint, 5s));
  cb.Report("cx", "k1", "", F(kKindAuthRejected, kScopeKey));  // shares the prefix "c"
  // Five slots exist: two keys, a model and the channel itself for "c", and one key for "cx". Only
  // k1 of "c" goes here.
  cb.ForgetKeys("c", {"k2"});
  EXPECT_EQ(cb.SlotCount(), 4u);
  cb.ForgetKeys("c", {});
  EXPECT_EQ(cb.SlotCount(), 3u);
  cb.Reset("c");
  EXPECT_EQ(cb.SlotCount(), 1u);
  // "cx" has no channel slot; it appears because its key is resting.
  EXPECT_EQ(cb.Snapshot().count("cx"), 1u);
}

TEST_F(BreakerTest, FullTableEvictsOldestFailure) {
  // 4,096 open slots, each failing one second after the previous one.
  for (size_t i = 0; i < CircuitBreaker::kMaxSlots; ++i) {
    // A rejected key opens the slot on its first report. Early 10 min rests run out during the
    // loop, which spans about 68 min, but such slots count as idle only a day after their rest
    // ends. None is swept, so c0, the oldest failure, has to make way.
    cb.Report("c" + std::to_string(i), "", "", F(kKindAuthRejected, kScopeEndpoint));
    clock.Advance(1s);
  }
  ASSERT_EQ(cb.SlotCount(), CircuitBreaker::kMaxSlots);
  cb.Report("new", "", "", F(kKindAuthRejected, kScopeEndpoint));
  EXPECT_EQ(cb.SlotCount(), CircuitBreaker::kMaxSlots);
  auto snap = cb.Snapshot();
  EXPECT_EQ(snap.count("c0"), 0u);
  EXPECT_EQ(snap.count("c1"), 1u);
  EXPECT_EQ(snap.count("new"), 1u);
}

TEST_F(BreakerTest, FullTableFirstDropsQuietClosedSlots) {
  for (size_t i = 0; i < CircuitBreaker::kMaxSlots; ++i) {
    // Below the threshold: closed slots.
    cb.Report("c" + std::to_string(i), "", "", F(kKindTransport, kScopeEndpoint));
  }
  // Two hours exceed the one-hour quiet limit, so the next insert clears all 4,096 closed slots,
  // not just the oldest.
  clock.Advance(2h);
  cb.Report("fresh", "", "", F(kKindTransport, kScopeEndpoint));
  EXPECT_EQ(cb.SlotCount(), 1u);
}

TEST_F(BreakerTest, RecordFailureIsAServerErrorWithoutWait) {
  for (int i = 0; i < 3; ++i) cb.RecordFailure("c", "probe failed");
  auto s = cb.Snapshot()["c"];
  EXPECT_EQ(s.Status, "open");
  EXPECT_EQ(s.RestKind, "server_error");
  EXPECT_EQ(s.LastError, "probe failed");
  EXPECT_EQ(s.NextProbeMs - s.LastFailureMs, 30000);
  cb.RecordSuccess("c");
  EXPECT_EQ(cb.Snapshot()["c"].Status, "closed");
}

TEST(Breaker, ZeroCooldownStillRestsAtLeastASecond) {
  FakeClock clock;
  // Threshold 1 opens on the first failure, and a zero cooldown is replaced by a base of 1 s.
  CircuitBreaker cb(1, 0s, [&] { return clock.Now(); });
  cb.Report("c", "", "", F(kKindTransport, kScopeEndpoint));
  auto st = cb.RestState("c", {}, "");
  ASSERT_TRUE(st.resting);
  EXPECT_EQ(st.until - clock.Now(), 1s);
}

}  // namespace
}  // namespace deck::relay
