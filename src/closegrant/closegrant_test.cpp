#include "closegrant/closegrant.h"

#include <gtest/gtest.h>

namespace deck::closegrant {
namespace {

const Time t0 = Time::FromUnixNano(1'700'000'000'000'000'000);
Time at(int seconds) { return t0 + std::chrono::seconds(seconds); }

TEST(GrantTest, OperationsInSequence) {
  struct Case {
    const char* name;
    std::function<void(Grant&)> before;  // runs at t0
    int now;                            // seconds after t0
    bool keep;
    bool wantSettled;
    bool wantValidAfter;  // at `now`
    bool wantHeldAfter;
  };
  const std::vector<Case> cases = {
      {"not held: settle leaves a given grant alone", [](Grant& g) { g.give(t0, 15s); }, 5, false, false, true, false},
      {"held, keep, valid: a fresh short grant", [](Grant& g) { g.hold(t0); }, 100, true, false, true, false},
      {"held, keep, past the hold: withdrawn", [](Grant& g) { g.hold(t0); }, 180, true, true, false, false},
      {"held, no keep: withdrawn", [](Grant& g) { g.hold(t0); }, 1, false, true, false, false},
      {"holdIfValid on an expired grant does nothing", [](Grant& g) { g.give(t0, 15s); g.holdIfValid(at(15)); }, 15, true, false, false, false},
      {"holdIfValid on a valid grant holds it", [](Grant& g) { g.give(t0, 15s); g.holdIfValid(at(14)); }, 100, true, false, true, false},
      {"empty grant", [](Grant&) {}, 0, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Grant g;
    c.before(g);
    EXPECT_EQ(g.settle(at(c.now), c.keep, 15s), c.wantSettled);
    EXPECT_EQ(g.valid(at(c.now)), c.wantValidAfter);
    EXPECT_EQ(g.held, c.wantHeldAfter);
  }
}

TEST(GrantTest, KeptGrantRunsForTheShortSpanFromTheSettle) {
  Grant g;
  g.hold(t0);
  EXPECT_TRUE(g.valid(at(179)));
  EXPECT_FALSE(g.valid(at(180)));  // strictly before the end
  EXPECT_FALSE(g.settle(at(100), true, 15s));
  EXPECT_TRUE(g.valid(at(114)));
  EXPECT_FALSE(g.valid(at(115)));
}

TEST(GrantTest, TakeClearsWhateverTheAnswer) {
  Grant g;
  g.give(t0, 15s);
  EXPECT_FALSE(g.take(at(20)));
  EXPECT_FALSE(g.ok);
  g.give(t0, 15s);
  EXPECT_TRUE(g.take(at(1)));
  EXPECT_FALSE(g.take(at(1)));
}

TEST(GrantTest, TheStandInIsNoDownloadsAndTheClockCanBeMoved) {
  auto dl = Downloads();
  ASSERT_NE(dl, nullptr);
  EXPECT_FALSE(dl->TakeAllow(t0));
  EXPECT_FALSE(dl->Ask(platform::shell::WindowContext()));
  SetClock([] { return at(42); });
  EXPECT_EQ(Now(), at(42));
  SetClock(nullptr);
  EXPECT_NE(Now(), at(42));
}

}  // namespace
}  // namespace deck::closegrant
