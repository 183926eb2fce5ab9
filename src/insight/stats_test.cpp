/*
 * Checks counting, day placement, merging, trends and scoring on small hand-made events and
 * buckets. Tests that turn instants into local days first fix the zone, and choose times around
 * the clock changes, where a day lasts 23 or 25 hours. One test feeds transcript text through the
 * parser, so the signals it extracts are covered together with the counting.
 */
#include "insight/stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testutil.h"

namespace deck::insight {
namespace {

using conversation::Event;

// US Eastern with its rules spelled out, so no zone database is needed:
// in 2026 the clocks go forward on 8 March and back on 1 November.
constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";

// A bad literal marks the test as failed and yields a zero time, so the empty result is not
// dereferenced.
Time At(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : Time{};
}

// A null ts leaves the timestamp zero, which ScanDays reads as belonging to the day before it in
// the list. Reusing a messageId imitates one message spread over several events.
Event Assistant(const char* ts, std::string messageId, int toolCalls = 0) {
  Event e;
  e.Type = "assistant";
  if (ts) e.Timestamp = At(ts);
  e.MessageID = std::move(messageId);
  e.hasSignals = true;
  e.signals.ToolCalls = toolCalls;
  return e;
}

// A user event can carry interrupts, rejects and errors but does not make a turn.
Event User(const char* ts, conversation::Signals s) {
  Event e;
  e.Type = "user";
  if (ts) e.Timestamp = At(ts);
  e.hasSignals = true;
  e.signals = s;
  return e;
}

std::vector<std::string> Dates(const std::vector<DayBucket>& days) {
  std::vector<std::string> out;
  for (const auto& d : days) out.push_back(d.Date);
  return out;
}

// Midnight on 8 March falls at 05:00Z and the next one at 04:00Z, because the clocks move in
// between. The last case shows that the machine's zone decides, not the offset in the text:
// 00:30+09:00 is 11:30 on 8 March in the Eastern zone.
TEST(DayKey, FollowsTheLocalZoneAcrossAClockChange) {
  testutil::ScopedTZ tz(kEastern);
  const std::pair<const char*, const char*> cases[] = {
      {"2026-03-08T04:59:59Z", "2026-03-07"},  // 23:59:59 EST
      {"2026-03-08T05:00:00Z", "2026-03-08"},  // midnight EST
      {"2026-03-09T03:59:59Z", "2026-03-08"},  // 23:59:59 EDT
      {"2026-03-09T04:00:00Z", "2026-03-09"},  // midnight EDT
      {"2026-11-02T04:30:00Z", "2026-11-01"},  // 23:30 EST, the long day
      {"2026-03-09T00:30:00+09:00", "2026-03-08"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DayKey(At(in)), want) << in;
}

TEST(FillDays, CountsCalendarDaysNotSpansOf24Hours) {
  testutil::ScopedTZ tz(kEastern);
  // 00:30 on the day after the 23-hour day: 24 hours earlier is still 7 March.
  const Time now = At("2026-03-09T04:30:00Z");
  // The repeated date must be summed (3 + 2), and 1 March lies outside the three days, so its 9
  // turns must not turn up anywhere.
  auto days = FillDays({{"2026-03-08", {.Turns = 3}}, {"2026-03-08", {.Turns = 2}}, {"2026-03-01", {.Turns = 9}}},
                       now, 3);
  EXPECT_EQ(Dates(days), (std::vector<std::string>{"2026-03-07", "2026-03-08", "2026-03-09"}));
  EXPECT_EQ(days[1].counts.Turns, 5);  // equal dates summed
  EXPECT_TRUE(days[0].counts.IsZero());
  EXPECT_TRUE(days[2].counts.IsZero());

  // 23:30 on 2 November, the day after the 25-hour day: each date comes once.
  auto autumn = FillDays({}, At("2026-11-03T04:30:00Z"), 3);
  EXPECT_EQ(Dates(autumn), (std::vector<std::string>{"2026-10-31", "2026-11-01", "2026-11-02"}));

  // Five days from 24 to 28 February and nine in March make fourteen, both ends included.
  auto fortnight = FillDays({}, now, 14);
  ASSERT_EQ(fortnight.size(), 14u);
  EXPECT_EQ(fortnight.front().Date, "2026-02-24");
  EXPECT_EQ(fortnight.back().Date, "2026-03-09");
  // A count of zero or below gives no buckets, even when one matches today.
  EXPECT_TRUE(FillDays({{"2026-03-09", {.Turns = 1}}}, now, 0).empty());
  EXPECT_TRUE(FillDays({}, now, -3).empty());
}

TEST(LocalMidnightBefore, TakesTheOffsetOfThatDay) {
  testutil::ScopedTZ tz(kEastern);
  // Noon EDT on 9 March; 13 days back is 24 February, still on EST.
  EXPECT_EQ(localMidnightBefore(At("2026-03-09T16:00:00Z"), 13), At("2026-02-24T05:00:00Z"));
  // Today's midnight is at 04:00Z and the February one at 05:00Z; using today's offset for both
  // would put the earlier one an hour off.
  EXPECT_EQ(localMidnightBefore(At("2026-03-09T16:00:00Z"), 0), At("2026-03-09T04:00:00Z"));
}

TEST(ScanInterventions, CountsTurnsOncePerMessageAndSkipsSideChains) {
  // Carries an interrupt and a reject of its own, so letting side chains through would raise both
  // expected counts to 2.
  Event side = User(nullptr, {.Interrupt = true, .ToolRejects = 1});
  side.IsSidechain = true;
  Event meta = Assistant(nullptr, "m9");
  meta.IsMeta = true;
  Event metaType = Assistant(nullptr, "m8");
  metaType.Type = "meta";
  Event toolUse;
  toolUse.Type = "tool_use";
  toolUse.Role = "assistant";
  Event toolUseNoRole;
  toolUseNoRole.Type = "tool_use";
  const std::vector<Event> events = {
      Assistant(nullptr, "m1", 2),
      Assistant(nullptr, "m1", 1),  // the same message again: tool calls count, the turn does not
      Assistant(nullptr, ""),       // no id: always a turn
      Assistant(nullptr, ""),
      User(nullptr, {.Interrupt = true, .ToolRejects = 1, .ToolErrors = 2}),
      toolUse,
      toolUseNoRole,  // neither assistant role nor message id: not a turn
      side, meta, metaType,
  };
  Counts c = ScanInterventions(events);
  // The four turns are m1 once, the two messages without an id, and the tool use with the
  // assistant role. The three tool calls are 2 + 1 from the two m1 events.
  EXPECT_EQ(c, (Counts{.Interrupts = 1, .ToolRejects = 1, .ToolErrors = 2, .Turns = 4, .ToolCalls = 3,
                       .Sessions = 1}));
  EXPECT_EQ(ScanInterventions({side, meta, metaType}), Counts{});  // nothing counted, no session
}

// The line breaks sit in ordinary literals because a raw string would keep \n as two characters,
// and the parser is given one JSON object per line.
TEST(ScanInterventions, ReadsTheSignalsOfRealTranscriptLines) {
  auto parsed = conversation::ParseText(
      R"({"type":"assistant","message":{"id":"a1","role":"assistant","content":[{"type":"tool_use","name":"Bash"}]}})"
      "\n"
      R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":true,"content":"exit status 1"}]}})"
      "\n"
      R"({"type":"user","message":{"content":"[Request interrupted by user]"}})"
      "\n");
  Counts c = ScanInterventions(parsed.events);
  EXPECT_EQ(c.ToolCalls, 1);
  EXPECT_EQ(c.ToolErrors, 1);
  EXPECT_EQ(c.Interrupts, 1);
  // The assistant line is the one turn; the tool result and the interrupt notice come from the
  // user side.
  EXPECT_EQ(c.Turns, 1);
}

TEST(ScanDays, PlacesEventsOnTheDayOfTheLastTimestamp) {
  testutil::ScopedTZ tz(kEastern);
  // 05:30Z on 8 March is 00:30 local time, so b opens the new day.
  const std::vector<Event> events = {
      User(nullptr, {.Interrupt = true}),  // before any timestamp: not counted
      Assistant("2026-03-07T15:00:00Z", "a"),
      User(nullptr, {.ToolErrors = 1}),  // no timestamp: 7 March
      Assistant("2026-03-08T05:30:00Z", "b", 2),
      Assistant("2026-03-08T06:00:00Z", "a"),  // seen on the 7th: no second turn
  };
  auto days = ScanDays(events);
  ASSERT_EQ(Dates(days), (std::vector<std::string>{"2026-03-07", "2026-03-08"}));
  EXPECT_EQ(days[0].counts, (Counts{.ToolErrors = 1, .Turns = 1, .Sessions = 1}));
  // The repeated a adds nothing to the 8th: its turn was counted on the 7th, and the day already
  // has its session.
  EXPECT_EQ(days[1].counts, (Counts{.Turns = 1, .ToolCalls = 2, .Sessions = 1}));
  Event side = Assistant("2026-03-10T12:00:00Z", "c");
  side.IsSidechain = true;
  EXPECT_TRUE(ScanDays({side}).empty());  // a day with nothing counted is dropped
}

// The same kind of input goes through both merges. Adding gives 1 + 4 = 5 turns on 2 March, while
// the maximum keeps 5 of 5 and 3 turns on 5 March and takes the prompts from the other list.
// Inputs are out of date order to show that the results are sorted.
TEST(Merge, BucketsAddAndMaxTakesEachFieldsLargest) {
  auto added = MergeBuckets({{{"2026-03-02", {.Turns = 1}}, {"2026-03-01", {.Prompts = 2}}},
                             {{"2026-03-02", {.Corrections = 1, .Turns = 4}}}});
  ASSERT_EQ(Dates(added), (std::vector<std::string>{"2026-03-01", "2026-03-02"}));
  EXPECT_EQ(added[1].counts, (Counts{.Corrections = 1, .Turns = 5}));

  auto max = MergeMax({{"2026-03-05", {.Turns = 5}}, {"2026-03-09", {.ToolErrors = 1}}},
                      {{"2026-03-05", {.Prompts = 2, .Turns = 3}}, {"2026-03-01", {.Sessions = 1}}});
  ASSERT_EQ(Dates(max), (std::vector<std::string>{"2026-03-01", "2026-03-05", "2026-03-09"}));
  EXPECT_EQ(max[1].counts, (Counts{.Prompts = 2, .Turns = 5}));
}

TEST(ComputeTrend, AbsentDenominatorsAreNull) {
  // The dates are mere labels here, as the trend sums whatever it is given. The current side
  // totals 8 turns, 2 tool calls and 2 sessions but no prompts; the previous side has prompts and
  // no turns.
  WeekTrend t = ComputeTrend({{"d1", {.Interrupts = 1, .ToolRejects = 1, .Turns = 4, .ToolCalls = 2, .Sessions = 2}},
                              {"d2", {.Turns = 4}}},
                             {{"d0", {.Corrections = 1, .Prompts = 4}}});
  EXPECT_EQ(t.Current.Turns, 8);
  ASSERT_EQ(t.Metrics.size(), 6u);
  const char* keys[] = {"interrupt_rate", "reject_rate", "tool_error_rate", "correction_rate", "turns_per_session",
                        "tools_per_turn"};
  const bool lower[] = {true, true, true, true, false, false};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(t.Metrics[i].Key, keys[i]);
    EXPECT_EQ(t.Metrics[i].Lower, lower[i]);
  }
  // 1 interrupt over 8 turns, 1 reject over 2 calls, 0 errors over 2 calls: the last is a true
  // zero, unlike the missing correction ratio below.
  EXPECT_DOUBLE_EQ(*t.Metrics[0].Current, 0.125);
  EXPECT_DOUBLE_EQ(*t.Metrics[1].Current, 0.5);
  EXPECT_DOUBLE_EQ(*t.Metrics[2].Current, 0.0);
  EXPECT_FALSE(t.Metrics[3].Current);
  EXPECT_DOUBLE_EQ(*t.Metrics[3].Previous, 0.25);
  EXPECT_DOUBLE_EQ(*t.Metrics[4].Current, 4.0);
  EXPECT_FALSE(t.Metrics[0].Previous);
  auto j = ToJSON(t);
  EXPECT_TRUE(j["metrics"][3]["current"].is_null());
  EXPECT_TRUE(j["metrics"][0]["previous"].is_null());
  // Two empty periods still list the six metrics, so a reader can count on the rows being there.
  EXPECT_EQ(ToJSON(ComputeTrend({}, {}))["metrics"].size(), 6u);
}

TEST(Friction, ScoresWeightsAndTriggers) {
  struct Case {
    Counts in;
    int64_t score;
    bool triggered;
    std::vector<std::string> reasons;
  };
  // The first case sits exactly on both limits, 2 x 10 points and 15 calls, and the second misses
  // by one call despite its 100 points. In the third, 2 x 6 for corrections outranks 10 for the
  // interrupt, but without tool calls nothing triggers.
  const Case cases[] = {
      {{.Interrupts = 2, .ToolCalls = 15}, 20, true, {"interrupt_rate"}},
      {{.Interrupts = 10, .ToolCalls = 14}, 100, false, {"interrupt_rate"}},
      {{.Interrupts = 1, .Corrections = 2}, 22, false, {"correction_rate", "interrupt_rate"}},
      // Equal points keep table order: reject (8) before tool error (8).
      {{.ToolRejects = 1, .ToolErrors = 2, .ToolCalls = 30}, 16, false, {"reject_rate", "tool_error_rate"}},
      {{.Turns = 50, .ToolCalls = 50}, 0, false, {}},
  };
  for (const auto& c : cases) {
    FrictionScore s = Friction(c.in);
    EXPECT_EQ(s.Score, c.score);
    EXPECT_EQ(s.Triggered, c.triggered);
    EXPECT_EQ(s.Reasons, c.reasons);
  }
  // With no reasons the key is left out, not written as an empty list.
  EXPECT_FALSE(ToJSON(Friction({})).contains("reasons"));
}

TEST(DayBucketJSON, CountsSitBesideTheDate) {
  auto j = ToJSON(DayBucket{"2026-03-01", {.Interrupts = 1, .Sessions = 2}});
  // Comparing the dumped text fixes the key order and shows that zero counts are written too.
  EXPECT_EQ(j.dump(), R"({"date":"2026-03-01","interrupts":1,"toolRejects":0,"toolErrors":0,"corrections":0,)"
                      R"("prompts":0,"turns":0,"toolCalls":0,"sessions":2})");
  // Reading the object back must restore an equal bucket, so writer and reader agree on the key
  // names.
  auto back = DayBucketFromJSON(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (DayBucket{"2026-03-01", {.Interrupts = 1, .Sessions = 2}}));
}

}  // namespace
}  // namespace deck::insight
