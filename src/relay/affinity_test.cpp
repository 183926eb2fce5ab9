/*
 * Checks that a session noted on a channel is sent back there while its entry is fresh enough.
 * Note stores the channel and a cached count, and Lookup returns that channel or an empty id, with
 * a reason that depends on mode, age and count. A FakeClock drives time, so day-long ages cost no
 * waiting.
 */
#include "relay/affinity.h"

#include <gtest/gtest.h>

#include <string>

namespace deck::relay {
namespace {

using namespace std::chrono_literals;

TEST(KeyIDTest, NamesKeysByAPrefixedHash) {
  EXPECT_EQ(KeyID("sk-abc"), "234e9ea986e0fab6");
  // Surrounding blanks don't count, so a blank key is no key at all and gets an empty id.
  EXPECT_EQ(KeyID("  sk-abc\t\n"), KeyID("sk-abc"));
  EXPECT_NE(KeyID("sk-abd"), KeyID("sk-abc"));
  EXPECT_EQ(KeyID("   "), "");
  EXPECT_EQ(KeyID(""), "");
}

TEST(StickModeTest, Valid) {
  for (const char* ok : {"", "auto", "session", "off"}) EXPECT_TRUE(StickModeValid(ok)) << ok;
  for (const char* bad : {"Auto", "sticky", " off"}) EXPECT_FALSE(StickModeValid(bad)) << bad;
}

class AffinityTest : public ::testing::Test {
 protected:
  // Declared before aff, so it is built first and destroyed last; the lambda in aff reads it.
  FakeClock clock;
  Affinity aff{[this] { return clock.Now(); }};
};

TEST_F(AffinityTest, HashIsSaltedAndHidesTheKey) {
  const std::string h = aff.Hash("session-1");
  EXPECT_EQ(h.size(), 32u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(aff.Hash("session-1"), h);
  EXPECT_EQ(aff.Hash(""), "");
  Affinity other;
  EXPECT_NE(other.Hash("session-1"), h) << "each table draws its own salt";
}

TEST_F(AffinityTest, LookupReasonsOverTime) {
  struct Case {
    std::chrono::seconds after;
    int64_t cached;
    std::string mode;
    std::string want_id;
    std::string want_reason;
  };
  // With auto, ages of 10 s and 20 s stick even when the count is unknown (-1), 120 s needs a
  // large enough count (1024 does, 500 does not), and 360 s is too old even with 5000. With
  // session, 23 h still sticks; after 25 h the entry is gone in both modes.
  const std::vector<Case> cases = {
      {10s, 5000, "auto", "relay-a", "burst"},
      {20s, -1, "auto", "relay-a", "burst"},
      {120s, 5000, "auto", "relay-a", "cache"},
      {120s, 1024, "", "relay-a", "cache"},
      {120s, 500, "auto", "", "no-cache"},
      {120s, -1, "auto", "", "no-cache"},
      {360s, 5000, "auto", "", "cold"},
      {23h, 0, "session", "relay-a", "session"},
      {10s, 5000, "off", "", "off"},
      {25h, 5000, "auto", "", "first"},
      {25h, 5000, "session", "", "first"},
  };
  for (const auto& c : cases) {
    // A new table per case, with the clock set back at the end, keeps the cases independent.
    Affinity a{[this] { return clock.Now(); }};
    const Time start = clock.Now();
    a.Note("s1", "relay-a", c.cached);
    clock.Advance(c.after);
    const StickLookup got = a.Lookup("s1", c.mode);
    EXPECT_EQ(got.endpointID, c.want_id) << c.mode << " after " << c.after.count() << "s";
    EXPECT_EQ(got.reason, c.want_reason) << c.mode << " after " << c.after.count() << "s";
    if (c.want_reason == "first") {
      EXPECT_EQ(a.Len(), 0u) << "an expired entry is removed";
    }
    clock.Set(start);
  }
  EXPECT_EQ(aff.Lookup("never-noted", "auto").reason, "first");
  EXPECT_EQ(aff.Lookup("", "session").reason, "first");
}

TEST_F(AffinityTest, UnknownCacheKeepsTheLastCountOnTheSameChannel) {
  aff.Note("s", "relay-a", 5000);
  // -1 means unknown and leaves the 5000 in place, so the entry still counts as cached two minutes
  // later.
  aff.Note("s", "relay-a", -1);
  clock.Advance(2min);
  EXPECT_EQ(aff.Lookup("s", "auto").reason, "cache");

  aff.Note("s", "relay-b", 5000);
  aff.Note("s", "relay-c", -1);  // another channel: the count is unknown again
  clock.Advance(2min);
  const StickLookup got = aff.Lookup("s", "auto");
  EXPECT_EQ(got.reason, "no-cache");
  EXPECT_EQ(aff.Lookup("s", "session").endpointID, "relay-c");
}

TEST_F(AffinityTest, NoteIgnoresEmptyInputs) {
  aff.Note("", "relay-a", 1);
  aff.Note("s", "", 1);
  EXPECT_EQ(aff.Len(), 0u);
}

TEST_F(AffinityTest, HoldsAtMost512Sessions) {
  for (int i = 0; i < 513; ++i) aff.Note("s" + std::to_string(i), "relay-a", 0);
  EXPECT_EQ(aff.Len(), 512u);
  EXPECT_EQ(aff.Lookup("s0", "session").reason, "first");
  EXPECT_EQ(aff.Lookup("s1", "session").reason, "session");

  // A refreshed entry moves to the front and outlives the ones noted after it.
  aff.Note("s1", "relay-a", 0);
  // The table is full with s1 to s512, so this pushes out the oldest note, which is now s2.
  aff.Note("extra", "relay-a", 0);
  EXPECT_EQ(aff.Lookup("s1", "session").reason, "session");
  EXPECT_EQ(aff.Lookup("s2", "session").reason, "first");
}

TEST_F(AffinityTest, NoteDropsEntriesOlderThanADay) {
  aff.Note("old", "relay-a", 0);
  clock.Advance(24h + 1s);
  // Len is read without a Lookup in between, so it is Note itself that removes the expired entry.
  aff.Note("new", "relay-a", 0);
  EXPECT_EQ(aff.Len(), 1u);
}

TEST_F(AffinityTest, ForgetOnlyForTheNotedChannel) {
  aff.Note("s", "relay-a", 0);
  aff.Forget("s", "relay-b");
  EXPECT_EQ(aff.Len(), 1u);
  aff.Forget("s", "relay-a");
  EXPECT_EQ(aff.Len(), 0u);
  EXPECT_EQ(aff.Lookup("s", "session").reason, "first");
}

}  // namespace
}  // namespace deck::relay
