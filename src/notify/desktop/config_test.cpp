/*
 * Pins down the settings rules with tables of inputs and expected results, one table for each
 * parsing, checking or upgrading step. The cases sit mostly on the edges, such as the first and
 * last quiet minute or a list saved one revision ago. The remaining tests cover the JSON form and
 * the difference between an absent and an empty kind list.
 */
#include "notify/desktop/config.h"

#include <gtest/gtest.h>

namespace deck::notify::desktop {
namespace {

using Kinds = std::vector<std::string>;

// Only the hour and minute vary, since InQuietHours reads nothing else of the civil time.
Time At(int hour, int minute) { return Time::FromCivil({2026, 3, 1, hour, minute, 30, 0}, 8 * 3600); }

// The start minute is quiet and the end minute is not, both for a range within one day and for one
// across midnight. Unparsable times such as "bad" give false instead of an error.
TEST(Config, QuietHoursTable) {
  struct Case {
    std::string from, to;
    int h, m;
    bool quiet;
  } cases[] = {
      {"22:00", "08:00", 23, 59, true},  {"22:00", "08:00", 7, 59, true},  {"22:00", "08:00", 8, 0, false},
      {"22:00", "08:00", 21, 59, false}, {"22:00", "08:00", 22, 0, true},  {"12:00", "13:00", 12, 0, true},
      {"12:00", "13:00", 12, 59, true},  {"12:00", "13:00", 13, 0, false}, {"12:00", "12:00", 12, 0, false},
      {"", "", 12, 0, false},            {"bad", "13:00", 12, 30, false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.QuietFrom = c.from;
    cfg.QuietTo = c.to;
    EXPECT_EQ(cfg.InQuietHours(At(c.h, c.m)), c.quiet) << c.from << "-" << c.to << " " << c.h << ":" << c.m;
  }
}

// Surrounding blanks are trimmed, so " 22:00 " gives 22 * 60 = 1320, while a missing hour, a third
// part or an out-of-range number gives no value.
TEST(Config, ParseHHMMTable) {
  struct Case {
    std::string in;
    std::optional<int> want;
  } cases[] = {
      {"9:05", 545}, {" 22:00 ", 1320}, {"00:00", 0}, {"09:5", std::nullopt}, {"24:00", std::nullopt},
      {"12:60", std::nullopt}, {"1200", std::nullopt}, {"12:00:00", std::nullopt}, {":00", std::nullopt},
      {"ab:cd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHHMM(c.in), c.want) << c.in;
}

// "test" is rejected in a list because it is not selectable, although KindEnabled lets it through.
// An empty list is valid.
TEST(Config, ValidateTable) {
  auto cfg = [](std::string from, std::string to, std::optional<Kinds> kinds) {
    Config c;
    c.QuietFrom = std::move(from);
    c.QuietTo = std::move(to);
    c.Kinds = std::move(kinds);
    return c;
  };
  struct Case {
    Config c;
    std::string err;
  } cases[] = {
      {cfg("22:00", "", std::nullopt), "静音时段需要同时填写开始和结束时间"},
      {cfg("25:00", "08:00", std::nullopt), "静音开始时间 \"25:00\" 格式不对,应为 HH:MM(如 22:00)"},
      {cfg("22:00", "8", std::nullopt), "静音结束时间 \"8\" 格式不对,应为 HH:MM(如 08:00)"},
      {cfg("", "", Kinds{"test"}), "未知的通知类别 \"test\""},
      {cfg("22:00", "08:00", Kinds{}), ""},
      {cfg("", "", std::nullopt), ""},
  };
  for (const auto& c : cases) {
    auto r = c.c.Validate();
    // An empty string stands for success, so one comparison covers both outcomes.
    EXPECT_EQ(r ? std::string() : r.error().message(), c.err);
  }
}

// A list from revision 0 gains the kinds of all four revisions in order, and one from revision 3
// gains only the last. Unknown kinds and "test" are dropped, but duplicates already in the list
// stay. A revision above the current one, here 7, is kept.
TEST(Config, NormalizedTable) {
  struct Case {
    std::optional<Kinds> in;
    int rev;
    std::optional<Kinds> want;
    int wantRev;
  } cases[] = {
      {Kinds{"tool_stuck"}, 0,
       Kinds{"tool_stuck", "quota_low", "download_done", "download_failed", "download_approval", "quota_reset",
             "distill_hint"},
       4},
      {Kinds{"tool_stuck"}, 3, Kinds{"tool_stuck", "distill_hint"}, 4},
      {Kinds{}, 0, Kinds{}, 4},
      {std::nullopt, 0, std::nullopt, 4},
      {Kinds{"ci_failed"}, 7, Kinds{"ci_failed"}, 7},
      {Kinds{"ci_failed", "no-such", "ci_failed", "test"}, 4, Kinds{"ci_failed", "ci_failed"}, 4},
      {Kinds{"test"}, 0, Kinds{}, 4},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Kinds = c.in;
    cfg.KindsRev = c.rev;
    Config before = cfg;
    Config n = cfg.Normalized();
    EXPECT_EQ(n.Kinds, c.want);
    EXPECT_EQ(n.KindsRev, c.wantRev);
    // Normalized must work on a copy and leave its source as it was.
    EXPECT_EQ(cfg.Kinds, before.Kinds);
  }
}

TEST(Config, JSONAlwaysRevisionFourAndNullForAbsentKinds) {
  Config c;
  c.KindsRev = 1;
  EXPECT_EQ(c.MarshalJSON().dump(), R"({"enabled":false,"kinds":null,"kindsRev":4})");
  Config d = DefaultConfig();
  d.QuietFrom = "22:00";
  d.QuietTo = "08:00";
  auto j = d.MarshalJSON();
  EXPECT_EQ(j["kinds"].size(), 13u);
  EXPECT_EQ(j["kinds"][0], "session_done");
  EXPECT_EQ(j["quietFrom"], "22:00");
  auto back = ConfigFromJSON(nlohmann::ordered_json::parse(R"({"enabled":true,"kinds":null})"));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Enabled);
  EXPECT_FALSE(back->Kinds);
  // Without a "kinds" key the default base shows through, so all 13 kinds are listed; the null
  // above cleared them instead.
  auto full = ConfigFromJSON(nlohmann::ordered_json::parse(R"({"enabled":true})"));
  ASSERT_TRUE(full && full->Kinds);
  EXPECT_EQ(full->Kinds->size(), 13u);
}

TEST(Config, KindEnabled) {
  Config c;
  c.Kinds = Kinds{};
  EXPECT_TRUE(c.KindEnabled("test"));
  EXPECT_FALSE(c.KindEnabled("ci_failed"));
  c.Kinds = Kinds{"ci_failed"};
  EXPECT_TRUE(c.KindEnabled("ci_failed"));
  EXPECT_FALSE(c.KindEnabled("CI_FAILED"));
  c.Kinds.reset();
  // With no list, even a kind that users cannot select is enabled.
  EXPECT_TRUE(c.KindEnabled("bashguard_approval"));
}

}  // namespace
}  // namespace deck::notify::desktop
