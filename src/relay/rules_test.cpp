/*
 * Exercises the routing-rule code on plain values: validation, clock and day parsing, window and
 * rule matching, previews, and the YAML and JSON forms. Most tests start from one of two small
 * builders, Prefer() and Pause(), change what they are about, and compare the result with an exact
 * value or message. Times are built in a fixed UTC+8 zone so that the machine's own zone cannot
 * alter an outcome; only the daylight saving test sets TZ. The message texts compared here are the
 * ones the rule editor shows, so rewording one in the validator means changing it here too.
 */
#include "relay/rules.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/rawjson.h"
#include "base/testutil.h"

namespace deck::relay {
namespace {

// Civil time at UTC+8, the zone the tests read windows in.
const Zone kZone = Zone::Fixed(8 * 3600);

// Names an instant by its wall clock in kZone, so At(2026, 10, 13, 23, 30) is 15:30 UTC on that
// day. The result carries the +8 offset, which matters because TimeWindow::Holds reads a time in
// the offset it carries.
Time At(int y, int mo, int d, int h, int mi, int s = 0) {
  CivilTime c;
  c.year = y;
  c.month = mo;
  c.day = d;
  c.hour = h;
  c.minute = mi;
  c.second = s;
  return kZone.FromCivil(c);
}

// The smallest rule that passes strict validation with a condition and a target. The validation
// table relies on this: each entry spoils or varies one aspect, so an error can only come from
// that edit.
Rule Prefer(std::string name = "r") {
  Rule r;
  r.Name = std::move(name);
  r.MatchTool = "claude";
  r.PreferEndpointID = "relay-a";
  return r;
}

// A valid pause rule needs at least one condition; here the night window is the only one. No tool,
// token bound or tool-use condition is set, because the last two are refused on a pause rule.
Rule Pause() {
  Rule r;
  r.Name = "p";
  r.PauseEndpointID = "relay-b";
  r.Time = TimeWindow{"22:00", "06:00", {}};
  return r;
}

// One row of the table: edit changes a fresh Prefer() in place, and want is the full message,
// compared by equality and not by substring.
struct ValidationCase {
  std::string what;
  std::function<void(Rule&)> edit;
  bool strict;
  std::string want;  // empty: accepted
};

TEST(RulesValidate, EveryMessage) {
  // 2^40 written out, the value of kMaxRuleTokens as it appears in the messages. The bound itself
  // is allowed, so the failing row uses 2^40 + 1.
  const std::string huge_tokens = "1099511627776";
  const std::vector<ValidationCase> cases = {
      {"long name", [](Rule& r) { r.Name = std::string(81, 'x'); }, true,
       "第 1 条规则「" + std::string(81, 'x') + "」的名字太长（最多 80 个字）：请缩短"},
      {"80 Chinese characters fit", [](Rule& r) {
         // The limit counts characters, not bytes: these 80 characters take 240 bytes in UTF-8 and
         // must still be accepted.
         r.Name.clear();
         for (int i = 0; i < 80; ++i) r.Name += "字";
       }, true, ""},
      {"tool too long", [](Rule& r) { r.MatchTool = std::string(65, 't'); }, true,
       "第 1 条规则「r」的工具名无效：请从列表里选择工具"},
      {"tool with line break", [](Rule& r) { r.MatchTool = "cla\nude"; }, true,
       "第 1 条规则「r」的工具名无效：请从列表里选择工具"},
      {"tool trimmed to fit", [](Rule& r) { r.MatchTool = "  " + std::string(64, 't') + "  "; }, true, ""},
      {"model prefix too long", [](Rule& r) { r.MatchModelPrefix = std::string(129, 'm'); }, true,
       "第 1 条规则「r」的模型前缀无效或过长（最多 128 个字符）"},
      {"model prefix with NUL", [](Rule& r) { r.MatchModelPrefix = std::string("gpt\0", 4); }, true,
       "第 1 条规则「r」的模型前缀无效或过长（最多 128 个字符）"},
      {"negative minimum", [](Rule& r) { r.MinTokens = -1; }, true,
       "第 1 条规则「r」的上下文长度超出范围：请填 0 到 " + huge_tokens + " 之间的整数"},
      {"maximum above 2^40", [](Rule& r) { r.MaxTokens = (int64_t{1} << 40) + 1; }, true,
       "第 1 条规则「r」的上下文长度超出范围：请填 0 到 " + huge_tokens + " 之间的整数"},
      {"empty interval", [](Rule& r) {
         // The minimum is inclusive and the maximum exclusive, so 1000 to 1000 leaves no size that
         // could match.
         r.MinTokens = 1000;
         r.MaxTokens = 1000;
       }, true, "第 1 条规则「r」的上下文区间是空的（下限 1000 ≥ 上限 1000）：请让下限小于上限"},
      {"bad from", [](Rule& r) { r.Time = TimeWindow{"24:00", "06:00", {}}; }, true,
       "第 1 条规则「r」的时段有误：时间 \"24:00\" 不是 HH:MM 写法：请写成 09:00 这样的 24 小时制"},
      {"bad to", [](Rule& r) { r.Time = TimeWindow{"09:00", "9:5", {}}; }, true,
       "第 1 条规则「r」的时段有误：时间 \"9:5\" 不是 HH:MM 写法：请写成 18:00 这样的 24 小时制"},
      {"bad day", [](Rule& r) { r.Time = TimeWindow{"09:00", "18:00", {"mo"}}; }, true,
       "第 1 条规则「r」的时段有误：\"mo\" 不是星期几：请用 mon / tue / wed / thu / fri / sat / sun"},
      {"whole day every day", [](Rule& r) { r.Time = TimeWindow{"09:00", "9:00", {}}; }, true,
       "第 1 条规则「r」的时段有误：时段是“每天整天”，等于没有限制：请改成具体的起止时间，或选定星期几"},
      {"whole day all seven days", [](Rule& r) {
         // Equal bounds mean a full day, whether written 9:00 or 09:00. Listing all seven days is
         // then the same as listing none, and both are refused as no restriction; with only some
         // days listed, as in the next row, the window is useful and passes.
         r.Time = TimeWindow{"09:00", "09:00", {"mon", "tue", "wed", "thu", "fri", "sat", "sun"}};
       }, true, "第 1 条规则「r」的时段有误：时段是“每天整天”，等于没有限制：请改成具体的起止时间，或选定星期几"},
      {"whole weekend days", [](Rule& r) { r.Time = TimeWindow{"00:00", "00:00", {"sat", "sun"}}; }, true, ""},
      {"prefer id too long", [](Rule& r) { r.PreferEndpointID = std::string(129, 'e'); }, true,
       "第 1 条规则「r」指定的渠道 ID 无效：请重新选择渠道"},
      {"pause id too long", [](Rule& r) {
         // The preferred channel has to be cleared in each pause row, since a rule with both ids
         // is refused for a different reason.
         r.PreferEndpointID.clear();
         r.PauseEndpointID = std::string(129, 'e');
       }, true, "第 1 条规则「r」指定的渠道 ID 无效：请重新选择渠道"},
      {"pause with token bound", [](Rule& r) {
         r.PreferEndpointID.clear();
         r.PauseEndpointID = "relay-b";
         r.MaxTokens = 5;
       }, true,
       "第 1 条规则「r」是暂停规则，只能按工具、模型前缀和时段来限定：暂停期间渠道不该因为请求大小或是否带工具而时开时关，"
       "请去掉上下文长度和工具调用条件"},
      {"pause with tool use", [](Rule& r) {
         r.PreferEndpointID.clear();
         r.PauseEndpointID = "relay-b";
         // An explicit false is still a condition ("only requests without tools"). What counts is
         // whether the optional holds a value, not which value it holds.
         r.HasTools = false;
       }, true,
       "第 1 条规则「r」是暂停规则，只能按工具、模型前缀和时段来限定：暂停期间渠道不该因为请求大小或是否带工具而时开时关，"
       "请去掉上下文长度和工具调用条件"},
      {"pause without condition", [](Rule& r) {
         r.PreferEndpointID.clear();
         r.PauseEndpointID = "relay-b";
         // Prefer() supplies the tool as its only condition, so clearing it leaves a pause that
         // would apply to every request.
         r.MatchTool.clear();
       }, true, "第 1 条规则「r」是暂停规则却没有任何条件，等于永久停用该渠道：请加上时段，或直接在渠道页删除渠道"},
      {"pause with a tool only", [](Rule& r) {
         r.PreferEndpointID.clear();
         r.PauseEndpointID = "relay-b";
       }, true, ""},
      {"both ids", [](Rule& r) { r.PauseEndpointID = "relay-b"; }, true,
       "第 1 条规则「r」同时写了“优先走”和“暂停”：一条规则只能二选一，请拆成两条"},
      {"no target, strict", [](Rule& r) { r.PreferEndpointID.clear(); }, true,
       "第 1 条规则「r」没有选择目标渠道：请选一个“优先走”的渠道，或把它改成暂停规则"},
      {"no target, not strict", [](Rule& r) { r.PreferEndpointID.clear(); }, false, ""},
      {"unnamed rule label", [](Rule& r) {
         // Without a name the message drops the 「」 part and names the rule by position alone. The
         // target is cleared only to provoke some error.
         r.Name.clear();
         r.PreferEndpointID.clear();
       }, true, "第 1 条规则没有选择目标渠道：请选一个“优先走”的渠道，或把它改成暂停规则"},
  };
  // The streamed got.error() in the accepting branch is evaluated only when the expectation fails,
  // that is, when there is an error to read. In the other branch ASSERT_FALSE must come first, as
  // it leaves the test before error() is called on a success.
  for (const auto& c : cases) {
    Rule r = Prefer();
    c.edit(r);
    auto got = ValidateRules({r}, c.strict);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().message(), c.want) << c.what;
    }
  }
}

TEST(RulesValidate, LimitPositionAndNormalisedResult) {
  // One more than kMaxRules. The message has no rule position because the list as a whole is at
  // fault; removing one rule brings it to 64, which is still allowed.
  std::vector<Rule> many(65, Prefer());
  auto r = ValidateRules(many, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "规则太多（最多 64 条）：请合并或删除不用的规则后再保存");
  many.pop_back();
  EXPECT_TRUE(ValidateRules(many, true));

  // The first failure is reported with its position; the list before it is fine.
  Rule bad = Prefer("second");
  bad.MinTokens = -5;
  r = ValidateRules({Prefer(), bad}, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("第 2 条规则「second」的上下文长度超出范围")) << r.error().message();

  // Normalising trims the tool id but keeps its capitals, since matching ignores case there. The
  // clock times gain a leading zero and lose their blanks. The days become codes in Monday-first
  // order without duplicates: Sunday, mon, MON, thurs turns into mon, thu, sun.
  Rule raw = Prefer();
  raw.MatchTool = "  Claude ";
  raw.Time = TimeWindow{" 9:00", "18:30 ", {"Sunday", "mon", "MON", "thurs"}};
  auto ok = ValidateRules({raw}, true);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->front().MatchTool, "Claude");
  EXPECT_EQ(ok->front().Time->From, "09:00");
  EXPECT_EQ(ok->front().Time->To, "18:30");
  EXPECT_EQ(ok->front().Time->Days, (std::vector<std::string>{"mon", "thu", "sun"}));
}

TEST(RulesClock, ClockMinutesAndDays) {
  struct C {
    std::string in;
    std::optional<int> want;
  };
  // The hour may have one digit but the minute needs two, so "9:00" gives 9 * 60 = 540 while "9:5"
  // is refused. The largest value is 23 * 60 + 59 = 1439; 24:00 is not accepted as an end of day.
  // The entry with a full-width zero shows that only ASCII digits count.
  for (const C& c : std::vector<C>{{"9:00", 540},
                                   {" 23:59 ", 1439},
                                   {"00:00", 0},
                                   {"24:00", std::nullopt},
                                   {"9:5", std::nullopt},
                                   {"09:00:00", std::nullopt},
                                   {"０9:00", std::nullopt},
                                   {"123:00", std::nullopt},
                                   {":30", std::nullopt},
                                   {"12:60", std::nullopt},
                                   {"", std::nullopt}}) {
    EXPECT_EQ(clockMinutes(c.in), c.want) << c.in;
  }
  struct D {
    std::string in;
    std::optional<std::string> want;
  };
  // The text must be a prefix of the full day name, compared without regard to case: "thurs" and
  // "Wednes" pass, "mo" is too short, and "mondays" runs past the name.
  for (const D& d : std::vector<D>{{"Mon", "mon"},
                                   {"monday", "mon"},
                                   {"thurs", "thu"},
                                   {"Wednes", "wed"},
                                   {" SAT ", "sat"},
                                   {"sun", "sun"},
                                   {"mo", std::nullopt},
                                   {"周一", std::nullopt},
                                   {"mondays", std::nullopt}}) {
    EXPECT_EQ(parseDay(d.in), d.want) << d.in;
  }
}

TEST(RulesWindow, AcrossMidnightOnFriday) {
  // The end lies before the start, so the window runs over midnight, and a listed day is the one
  // on which it opens. Saturday 05:59 therefore belongs to Friday's window, while Friday 05:00
  // belongs to Thursday's, which is not listed. The start minute is inside, the end minute
  // outside.
  const TimeWindow w{"22:00", "06:00", {"fri"}};
  struct C {
    Time t;
    bool want;
    const char* what;
  };
  for (const C& c : std::vector<C>{{At(2026, 10, 16, 23, 0), true, "Friday 23:00"},
                                   {At(2026, 10, 17, 5, 59), true, "Saturday 05:59"},
                                   {At(2026, 10, 16, 5, 0), false, "Friday 05:00 (Thursday's night)"},
                                   {At(2026, 10, 17, 22, 0), false, "Saturday 22:00"},
                                   {At(2026, 10, 17, 6, 0), false, "Saturday 06:00"},
                                   {At(2026, 10, 16, 21, 59), false, "Friday 21:59"},
                                   {At(2026, 10, 16, 22, 0), true, "Friday 22:00"}}) {
    EXPECT_EQ(w.Holds(c.t), c.want) << c.what;
  }
  // A window is read in the offset the time carries.
  EXPECT_FALSE(w.Holds(At(2026, 10, 16, 23, 0).UTC()));
  // A default-constructed Time is not inside the window either.
  EXPECT_FALSE(w.Holds(Time()));

  // Equal bounds cover each listed day from midnight to midnight: Saturday 00:00 and Sunday 23:59
  // are in, Monday noon is out.
  const TimeWindow weekend{"00:00", "00:00", {"sat", "sun"}};
  EXPECT_TRUE(weekend.Holds(At(2026, 10, 17, 0, 0)));
  EXPECT_TRUE(weekend.Holds(At(2026, 10, 18, 23, 59)));
  EXPECT_FALSE(weekend.Holds(At(2026, 10, 19, 12, 0)));

  // With no days listed the window applies daily, and it is half-open: 09:00 is in, 18:00 is out.
  const TimeWindow day{"09:00", "18:00", {}};
  EXPECT_TRUE(day.Holds(At(2026, 10, 13, 9, 0)));
  EXPECT_FALSE(day.Holds(At(2026, 10, 13, 18, 0)));
  // An unparsable bound (a rule kept as read at start-up) never holds.
  EXPECT_FALSE((TimeWindow{"9", "18:00", {}}).Holds(At(2026, 10, 13, 12, 0)));
}

TEST(RulesMatch, Conditions) {
  const Time t = At(2026, 10, 13, 12, 0);
  Rule r;
  // Blanks and case are ignored on both sides of the tool comparison, so a rule kept as read,
  // without normalising, still matches. The model prefix gets no such leniency. A rule that names
  // a tool does not match a request with an empty one.
  r.MatchTool = " Claude ";
  r.MatchModelPrefix = "claude-";
  r.MinTokens = 1000;
  PickHint h;
  h.Model = "claude-sonnet";
  h.EstimatedInputTokens = 1000;
  EXPECT_TRUE(r.matches(" claude", h, t));
  EXPECT_FALSE(r.matches("", h, t));
  EXPECT_FALSE(r.matches("codex", h, t));
  h.Model = "Claude-sonnet";
  EXPECT_FALSE(r.matches("claude", h, t)) << "the model prefix is case-sensitive";
  h.Model = "claude-sonnet";
  h.EstimatedInputTokens = 999;
  EXPECT_FALSE(r.matches("claude", h, t));

  // The upper bound is exclusive: 999 matches, 1000 does not. Together with the inclusive minimum
  // this lets two rules split at 1000 without overlap or gap.
  Rule max;
  max.MaxTokens = 1000;
  PickHint small;
  small.EstimatedInputTokens = 999;
  EXPECT_TRUE(max.matches("", small, t));
  small.EstimatedInputTokens = 1000;
  EXPECT_FALSE(max.matches("", small, t));

  Rule tools;
  // A value of false demands a request without tools; leaving the optional empty would match both
  // kinds.
  tools.HasTools = false;
  PickHint with;
  with.HasTools = true;
  EXPECT_FALSE(tools.matches("", with, t));
  with.HasTools = false;
  // Neither the new-turn flag nor the session key has a say in matching, so setting them must not
  // change the result.
  with.NewTurn = true;
  with.SessionKey = "s";
  EXPECT_TRUE(tools.matches("", with, t));
}

TEST(RulesTolerant, KeepsPreferRulesDropsBadPauses) {
  Rule badPrefer = Prefer("bad-prefer");
  badPrefer.Time = TimeWindow{"25:00", "06:00", {}};
  // A token bound makes an otherwise valid pause rule invalid, so the tolerant reader has to drop
  // it.
  Rule badPause = Pause();
  badPause.MinTokens = 10;
  // Valid but not canonical, to show that good rules come out normalised even when their
  // neighbours are bad.
  Rule loose = Prefer("fine");
  loose.Time = TimeWindow{"9:00", "18:00", {"MON"}};
  std::vector<Rule> in{badPrefer, badPause, loose};
  // 3 + 62 = 65 rules, one above the limit that ValidateRules enforces.
  for (int i = 0; i < 62; ++i) in.push_back(Prefer());
  ASSERT_EQ(in.size(), 65u);

  const auto out = tolerantRules(in);
  ASSERT_EQ(out.size(), 64u);  // only the bad pause went; no 64-rule limit
  // Comparing the whole rule shows that an invalid preferring rule comes back unchanged, its
  // "25:00" included.
  EXPECT_EQ(out[0], badPrefer);
  EXPECT_EQ(out[1].Name, "fine");
  EXPECT_EQ(out[1].Time->From, "09:00");
  EXPECT_EQ(out[1].Time->Days, std::vector<std::string>{"mon"});
  // The kept bad window never holds, so that rule never matches.
  EXPECT_FALSE(out[0].matches("claude", PickHint{}, At(2026, 10, 13, 23, 0)));
}

TEST(RulesExample, SampleThatMatches) {
  const Time tuesday_noon = At(2026, 10, 13, 12, 0);
  Rule r;
  r.MatchTool = "codex";
  r.MatchModelPrefix = "gpt-";
  // With only a maximum the sample size must lie below the exclusive bound; 9 gives 4. Once a
  // minimum of 3 is added, the sample uses that minimum instead. The prefix itself serves as the
  // model name, and At stays empty, meaning now, as the rule has no window.
  r.MaxTokens = 9;
  r.HasTools = true;
  RuleSample s = ExampleFor(tuesday_noon, kZone, r);
  EXPECT_EQ(s, (RuleSample{"codex", "gpt-", 4, true, ""}));

  r.MinTokens = 3;
  EXPECT_EQ(ExampleFor(tuesday_noon, kZone, r).EstTokens, 3);

  Rule monday;
  // The sample time is the window's start on the nearest listed day, counting today. From Tuesday
  // 13 October the next Monday is the 19th; at 08:00 on that Monday the same day is used, although
  // the window opens only at 09:30.
  monday.Time = TimeWindow{"09:30", "11:00", {"mon"}};
  EXPECT_EQ(ExampleFor(tuesday_noon, kZone, monday).At, "2026-10-19T09:30");
  EXPECT_EQ(ExampleFor(At(2026, 10, 19, 8, 0), kZone, monday).At, "2026-10-19T09:30") << "today when Monday";
  EXPECT_EQ(ExampleFor(At(2026, 10, 19, 8, 0).UTC(), kZone, monday).At, "2026-10-19T09:30")
      << "today is taken in the given zone";

  Rule night;
  // For a window over midnight the example is the opening on Friday 16 October, not the part that
  // falls on Saturday.
  night.Time = TimeWindow{"22:00", "06:00", {"fri"}};
  EXPECT_EQ(ExampleFor(tuesday_noon, kZone, night).At, "2026-10-16T22:00");

  Rule broken;
  broken.Time = TimeWindow{"22:00", "6", {}};
  EXPECT_EQ(ExampleFor(tuesday_noon, kZone, broken).At, "") << "a window that never holds gives no time";
}

TEST(RulesSampleTime, Forms) {
  // Far from the other dates in this test, so a result equal to it can only come from the blank
  // sample.
  const Time now = At(2026, 1, 1, 0, 0);
  auto t = parseSampleTime("2026-10-13T23:30", now, kZone);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, At(2026, 10, 13, 23, 30));
  EXPECT_EQ(t->Offset(), 8 * 3600);

  t = parseSampleTime(" 2026-10-13T23:30:05 ", now, kZone);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, At(2026, 10, 13, 23, 30, 5));

  // 15:30 UTC is 23:30 at +8: the instant stays and only the offset shown changes.
  t = parseSampleTime("2026-10-13T15:30:00Z", now, kZone);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, At(2026, 10, 13, 23, 30));
  EXPECT_EQ(t->Offset(), 8 * 3600) << "converted to the zone";

  t = parseSampleTime("  ", now, kZone);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, now);

  // Impossible dates such as 30 February and the hour 24 are refused, not rolled over the way
  // Zone::FromCivil normalises its fields. The message quotes the text as typed.
  for (const char* bad : {"2026/10/13 23:30", "2026-10-13 23:30", "2026-13-01T00:00", "2026-02-30T10:00",
                          "2026-10-13T24:00", "tomorrow"}) {
    auto r = parseSampleTime(bad, now, kZone);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("预览时间 \"") + bad +
                                       "\" 无法识别：请用“年-月-日T时:分”的写法，例如 2026-10-13T23:30");
  }
}

TEST(RulesZone, LocalZoneFollowsDaylightSaving) {
  // Zone::Local() follows TZ, so the override must be in place before the zone is used and last
  // until the final conversion. Berlin is at UTC+2 in July and UTC+1 in January, so the same noon
  // is 10:00 UTC in one case and 11:00 UTC in the other.
  testutil::ScopedTZ tz("Europe/Berlin");
  const Zone local = Zone::Local();
  CivilTime summer{2026, 7, 1, 12, 0, 0, 0};
  CivilTime winter{2026, 1, 1, 12, 0, 0, 0};
  EXPECT_EQ(local.FromCivil(summer), Time::FromCivil(summer, 2 * 3600));
  EXPECT_EQ(local.FromCivil(winter), Time::FromCivil(winter, 3600));
  // The night of the change back: 02:30 exists twice; either reading is one of them.
  const Time amb = local.FromCivil(CivilTime{2026, 10, 25, 2, 30, 0, 0});
  // Only the wall clock is checked, because both offsets are valid answers for this hour.
  EXPECT_EQ(amb.Civil().hour, 2);
  EXPECT_EQ(amb.Civil().minute, 30);
}

// ---- YAML and JSON forms ----

TEST(RulesYAML, StrictAndLenientReading) {
  // The last key should end in _id. Strict reading must name the key and its line so that the user
  // can find it in the text.
  const std::string misspelt =
      "rules:\n"
      "  - name: a\n"
      "    match_tool: claude\n"
      "    prefer_endpoint: relay-a\n";
  auto strict = DecodeRulesYAML(misspelt, true);
  ASSERT_FALSE(strict);
  EXPECT_NE(strict.error().message().find("prefer_endpoint"), std::string::npos) << strict.error().message();
  EXPECT_NE(strict.error().message().find("line 4"), std::string::npos) << strict.error().message();
  auto lenient = DecodeRulesYAML(misspelt, false);
  ASSERT_TRUE(lenient) << lenient.error().message();
  ASSERT_EQ(lenient->size(), 1u);
  EXPECT_EQ(lenient->front().MatchTool, "claude");
  // Lenient reading drops the unknown key, leaving a rule without a target; ValidateRules accepts
  // such a rule only when not strict.
  EXPECT_EQ(lenient->front().PreferEndpointID, "");

  // Unknown top-level and window keys as well.
  EXPECT_FALSE(DecodeRulesYAML("version: 2\nrules: []\n", true));
  EXPECT_TRUE(DecodeRulesYAML("version: 2\nrules: []\n", false));
  EXPECT_FALSE(DecodeRulesYAML("rules:\n  - time: {from: '09:00', to: '10:00', tz: x}\n", true));
}

TEST(RulesYAML, RepeatedKeysAndWrongTypesFailInBothModes) {
  // Lenient reading forgives unknown keys but not these. A repeated key is found even inside an
  // unknown one ("extra"), and a quoted '100' stays a string and is not converted to a number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rules:\n  - name: a\n    name: b\n", "mapping key \"name\" already defined at line 2"},
      {"rules: []\nrules: []\n", "mapping key \"rules\" already defined at line 1"},
      {"rules:\n  - time:\n      from: '09:00'\n      from: '10:00'\n", "already defined"},
      {"rules:\n  - extra: {a: 1, a: 2}\n", "already defined"},
      {"rules:\n  - min_tokens: lots\n", "cannot unmarshal !!str `lots` into int64"},
      {"rules:\n  - min_tokens: '100'\n", "cannot unmarshal !!str `100` into int64"},
      {"rules:\n  - has_tools: maybe\n", "into bool"},
      {"rules:\n  - name: [a, b]\n", "cannot unmarshal !!seq into string"},
      {"rules:\n  - time: '09:00'\n", "into TimeWindow"},
      {"rules:\n  - time: {from: '09:00', to: '10:00', days: fri}\n", "into []string"},
      {"rules: {name: a}\n", "into []Rule"},
      {"- name: a\n", "into Rules"},
      {"rules:\n  - name: [unclosed\n", "yaml: line"},
  };
  for (const auto& [text, want] : cases) {
    for (bool strict : {true, false}) {
      auto r = DecodeRulesYAML(text, strict);
      ASSERT_FALSE(r) << text;
      EXPECT_NE(r.error().message().find(want), std::string::npos) << text << " -> " << r.error().message();
    }
  }
}

TEST(RulesYAML, ValuesAndDocuments) {
  // Number forms are resolved: 0x10 is 16 and 1_000 is 1000. The unquoted 22:00 must stay text and
  // not become a base-60 number, and ~ leaves a string field empty. "Sat" keeps its capital
  // because decoding does not normalise; that is left to ValidateRules. The alias yields a full
  // third rule. The broken text after --- goes unnoticed, as only the first document is read.
  auto r = DecodeRulesYAML(
      "# comment\n"
      "rules:\n"
      "  - name: 夜间\n"
      "    min_tokens: 0x10\n"
      "    max_tokens: 1_000\n"
      "    has_tools: yes\n"
      "    time:\n"
      "      from: 22:00\n"
      "      to: \"06:00\"\n"
      "      days: [fri, Sat]\n"
      "    pause_endpoint_id: ~\n"
      "  - &second\n"
      "    name: copy\n"
      "  - *second\n"
      "---\n"
      "rules: [ broken\n",
      true);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  const Rule& a = (*r)[0];
  EXPECT_EQ(a.Name, "夜间");
  EXPECT_EQ(a.MinTokens, 16);
  EXPECT_EQ(a.MaxTokens, 1000);
  EXPECT_EQ(a.HasTools, std::optional<bool>(true));
  ASSERT_TRUE(a.Time);
  EXPECT_EQ(a.Time->From, "22:00");
  EXPECT_EQ(a.Time->To, "06:00");
  EXPECT_EQ(a.Time->Days, (std::vector<std::string>{"fri", "Sat"}));
  EXPECT_EQ(a.PauseEndpointID, "");
  EXPECT_EQ((*r)[2].Name, "copy");

  // A text without a document: an error only for the YAML tab.
  EXPECT_FALSE(DecodeRulesYAML("", true));
  EXPECT_FALSE(DecodeRulesYAML("# only a comment\n", true));
  auto empty = DecodeRulesYAML("", false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A lone --- does start a document, with null content, so even strict reading accepts it as an
  // empty list.
  auto nulldoc = DecodeRulesYAML("---\n", true);
  ASSERT_TRUE(nulldoc) << nulldoc.error().message();
  EXPECT_TRUE(nulldoc->empty());
}

TEST(RulesYAML, AliasBombIsRefused) {
  // Each level lists the one before it ten times, so a0 with 10 items grows to 10^9 items at a8
  // while the text stays tiny. The decoder has to stop by counting alias expansion.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) text += std::string(j ? ", " : "") + "*a" + std::to_string(i - 1);
    text += "]\n";
  }
  text += "rules: []\n";
  // Lenient, so that the unknown keys a0 to a8 cannot be the cause of the refusal.
  auto r = DecodeRulesYAML(text, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("excessive aliasing"), std::string::npos) << r.error().message();
}

TEST(RulesYAML, EncodingIsBlockStyleWithFourSpaces) {
  Rule r = Prefer("night");
  r.MatchModelPrefix = "claude-";
  r.MinTokens = 1;
  r.MaxTokens = 200000;
  r.HasTools = false;
  r.Time = TimeWindow{"22:00", "06:00", {"fri", "sat"}};
  Rule p = Pause();
  // The comparison is exact, so it fixes key order and indentation. Unset fields are left out, but
  // has_tools: false is written because the optional is set. Clock times are quoted, since a YAML
  // 1.1 reader may take a bare 22:00 for the number 22 * 60 = 1320.
  EXPECT_EQ(EncodeRulesYAML({r, p}),
            "rules:\n"
            "    - name: night\n"
            "      match_tool: claude\n"
            "      match_model_prefix: claude-\n"
            "      min_tokens: 1\n"
            "      max_tokens: 200000\n"
            "      has_tools: false\n"
            "      time:\n"
            "          from: \"22:00\"\n"
            "          to: \"06:00\"\n"
            "          days:\n"
            "              - fri\n"
            "              - sat\n"
            "      prefer_endpoint_id: relay-a\n"
            "    - name: p\n"
            "      time:\n"
            "          from: \"22:00\"\n"
            "          to: \"06:00\"\n"
            "      pause_endpoint_id: relay-b\n");
  EXPECT_EQ(RulesFileText({}), "# 由路由规则编辑器生成；当前没有规则。\nrules: []\n");
  EXPECT_TRUE(RulesFileText({r}).starts_with("# 由路由规则编辑器生成；也可以在 YAML 标签页里手工修改。时段按本机时区。\nrules:\n"));
}

TEST(RulesYAML, TrickyTextsSurviveAWriteAndAStrictRead) {
  std::vector<Rule> rules;
  // Texts that a careless writer would change: words and numbers YAML gives another type, leading
  // indicator characters, comment and mapping marks, outer blanks and control characters. An
  // unquoted ~ would come back empty, for example.
  for (const std::string name : {"", "a: b", "#tag", "x #y", "yes", "No", "true", "null", "~", "123", "1.5",
                                 "12:30", "- dash", "'quoted'", "\"dq\"", "line\nbreak", "tab\there", " pad ",
                                 "中文 名字", "back\\slash", "trailing:", "[x]", "{y}", "*star", "&amp", "!bang",
                                 "%pct", "@at", "`tick", "|pipe", ">gt", "?q", "ctl\x01", "bad\xff" "utf8"}) {
    Rule r = Prefer(name);
    r.MatchModelPrefix = name;
    rules.push_back(r);
  }
  // The list goes from writer to reader without ValidateRules, so texts the validator might refuse
  // are still tested for an unchanged round trip.
  auto back = DecodeRulesYAML(RulesFileText(rules), true);
  ASSERT_TRUE(back) << back.error().message() << "\n" << RulesFileText(rules);
  ASSERT_EQ(back->size(), rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    // The last entry holds the byte 0xFF, which is not valid UTF-8 and comes back as U+FFFD. It is
    // picked by position, so new texts must go before it.
    const std::string want = i + 1 == rules.size() ? "bad\uFFFDutf8" : rules[i].Name;
    EXPECT_EQ((*back)[i].Name, want) << i;
    EXPECT_EQ((*back)[i].MatchModelPrefix, want) << i;
  }
}

TEST(RulesJSON, RecordFormAndBack) {
  Rule r = Prefer("<night>");
  r.Time = TimeWindow{"22:00", "06:00", {}};
  r.HasTools = false;
  // Angle brackets are escaped as Go does it. Since rule signatures hash this text, a change in
  // escaping, key order or omitted keys would change the signature of an unchanged rule.
  EXPECT_EQ(RuleJSON(r),
            R"({"name":"\u003cnight\u003e","matchTool":"claude","hasTools":false,)"
            R"("time":{"from":"22:00","to":"06:00"},"preferEndpointID":"relay-a"})");
  EXPECT_EQ(RuleJSON(Rule{}), R"({"name":"","preferEndpointID":""})");

  Rule full = Pause();
  full.MatchModelPrefix = "gpt";
  // A pause rule with token bounds would fail validation; reading the record form checks types
  // only, so it must survive the round trip.
  full.MinTokens = 5;
  full.MaxTokens = 50;
  full.Time->Days = {"fri"};
  auto doc = json::ParseValue(RuleJSON(full));
  ASSERT_TRUE(doc);
  auto back = RuleFromJSON(*doc);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, full);

  // Keys match in any case, null leaves an optional field unset, and the unknown key is skipped.
  auto loose = json::ParseValue(R"({"NAME":"x","maxtokens":7,"hasTools":null,"time":null,"extra":1})");
  ASSERT_TRUE(loose);
  auto lr = RuleFromJSON(*loose);
  ASSERT_TRUE(lr);
  EXPECT_EQ(lr->Name, "x");
  EXPECT_EQ(lr->MaxTokens, 7);
  EXPECT_FALSE(lr->HasTools);
  EXPECT_FALSE(lr->Time);

  // All four are well-formed JSON, so parsing succeeds and the refusal comes from RuleFromJSON: a
  // fraction for an integer, a number for a string, a string for a list, and an array for the
  // record.
  for (const char* bad : {R"({"minTokens":1.5})", R"({"name":3})", R"({"time":{"days":"fri"}})", "[]"}) {
    auto v = json::ParseValue(bad);
    ASSERT_TRUE(v);
    EXPECT_FALSE(RuleFromJSON(*v)) << bad;
  }
}

}  // namespace
}  // namespace deck::relay
