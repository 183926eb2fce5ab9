#include "routine/model.h"

#include <gtest/gtest.h>

#include "base/testutil.h"

namespace deck::routine {
namespace {

Time local(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return Time::FromUnix(std::mktime(&tm)).Local();
}

std::string errText(const Result<void>& r) { return r ? "" : r.error().message(); }

TEST(ParseAt, AcceptsAndRefuses) {
  for (const char* ok : {"9:5", "09:05", "  09:05 ", "0:0", "23:59"}) EXPECT_TRUE(parseAt(ok)) << ok;
  for (const char* bad : {"24:00", "12:60", "-1:30", "1230", "12:30:00", "", "a:b"}) {
    auto r = parseAt(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("时间格式应为 HH:MM,收到 \"") + bad + "\"");
  }
  EXPECT_EQ(parseAt(" 7:08").value().hour, 7);
  EXPECT_EQ(parseAt(" 7:08").value().minute, 8);
}

TEST(Validate, ScheduleTable) {
  struct Case {
    Schedule s;
    std::string want;
  } cases[] = {
      {{.Kind = "daily", .At = "09:00"}, ""},
      {{.Kind = "daily", .At = "25:00"}, "时间格式应为 HH:MM,收到 \"25:00\""},
      {{.Kind = "weekly", .At = "09:00", .Weekdays = {3, 3, 1}}, ""},
      {{.Kind = "weekly", .At = "09:00"}, "每周例程至少选择一天"},
      {{.Kind = "weekly", .At = "09:00", .Weekdays = {1, 7}}, "无效的星期 7"},
      {{.Kind = "interval", .EveryMinutes = 4}, "间隔至少 5 分钟"},
      {{.Kind = "interval", .EveryMinutes = 5}, ""},
      {{.Kind = "interval", .EveryMinutes = 10080}, ""},
      {{.Kind = "interval", .EveryMinutes = 10081}, "间隔最长 7 天"},
      {{.Kind = "manual"}, ""},
      {{.Kind = "event"}, "请选择触发事件"},
      {{.Kind = "event", .Event = EventTrigger{.Kind = "budget_alert"}},
       "预算告警事件暂未接入,请改选「会话完成」或「工具卡住」"},
      {{.Kind = "event", .Event = EventTrigger{.Kind = "nope"}}, "未知的触发事件 \"nope\""},
      {{.Kind = "event", .Event = EventTrigger{.Kind = "git_commit", .Path = "  "}}, "请填写要监视的仓库目录"},
      {{.Kind = "event", .Event = EventTrigger{.Kind = "file_change"}}, "请填写要监视的文件或目录"},
      {{.Kind = "event", .Event = EventTrigger{.Kind = "session_done", .CooldownMinutes = -1}}, "冷却时间不能为负"},
      {{.Kind = "event", .Event = EventTrigger{.Kind = "ci_failed", .CooldownMinutes = 10081}}, "冷却时间最长 7 天"},
      {{.Kind = "event", .Event = EventTrigger{.Kind = "cli_hook", .HookMatcher = "^(Edit|Write)$"}}, ""},
      {{.Kind = "hourly"}, "未知的调度类型 \"hourly\""},
  };
  for (const auto& c : cases) EXPECT_EQ(errText(ValidateSchedule(c.s)), c.want) << c.s.Kind << " " << c.want;
}

TEST(Validate, MatcherIsCompiledWithRE2) {
  auto r = validateEvent(EventTrigger{.Kind = "cli_hook", .HookMatcher = "("});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("matcher 正则不合法: ")) << r.error().message();
  EXPECT_GT(r.error().message().size(), std::string("matcher 正则不合法: ").size());
}

TEST(Validate, ActionTableAndName) {
  struct Case {
    Action a;
    std::string want;
  } cases[] = {
      {{.Kind = "assist", .Prompt = " "}, "请写下要让助手做的事"},
      {{.Kind = "assist", .Prompt = "x", .BudgetUSD = -1}, "预算不能为负"},
      {{.Kind = "digest"}, "摘要窗口应在 1 到 90 天之间"},
      {{.Kind = "digest", .DigestDays = 91}, "摘要窗口应在 1 到 90 天之间"},
      {{.Kind = "digest", .DigestDays = 90}, ""},
      {{.Kind = "distill", .DistillDays = 1}, "沉淀需要指定项目目录"},
      {{.Kind = "distill", .Cwd = "/p", .DistillDays = 31}, "沉淀范围应在 1 到 30 天之间"},
      {{.Kind = "distill", .Cwd = "/p", .BudgetUSD = -0.1, .DistillDays = 2}, "预算不能为负"},
      {{.Kind = "shell"}, "未知的动作类型 \"shell\""},
  };
  for (const auto& c : cases) EXPECT_EQ(errText(ValidateAction(c.a)), c.want) << c.a.Kind;
  Routine r{.Name = "  ", .Sched = {.Kind = "manual"}, .Act = {.Kind = "digest", .DigestDays = 1}};
  EXPECT_EQ(errText(Validate(r)), "请给例程起个名字");
  r.Name = "x";
  EXPECT_EQ(errText(Validate(r)), "");
}

TEST(Normalize, CleansTriggerAndDistill) {
  Routine ev{.Sched = {.Kind = "event",
                       .Event = EventTrigger{.Kind = " git_commit ", .Cwd = " /a//b/./c/../ ", .Path = "/r/"}}};
  Normalize(ev);
  EXPECT_EQ(ev.Sched.Event->Kind, "git_commit");
  EXPECT_EQ(ev.Sched.Event->Cwd, "/a/b");
  EXPECT_EQ(ev.Sched.Event->Path, "/r");
  EXPECT_EQ(ev.Sched.Event->CooldownMinutes, 30);

  Routine neg{.Sched = {.Kind = "event", .Event = EventTrigger{.Kind = "ci_failed", .CooldownMinutes = -1}}};
  Normalize(neg);
  EXPECT_EQ(errText(ValidateSchedule(neg.Sched)), "冷却时间不能为负");

  Routine daily{.Sched = {.Kind = "daily", .At = "09:00", .Event = EventTrigger{.Kind = "ci_failed"}}};
  Normalize(daily);
  EXPECT_FALSE(daily.Sched.Event);

  Routine dist{.Sched = {.Kind = "daily", .At = "23:30"}, .Act = {.Kind = "distill", .Cwd = "/p/q/"}};
  Normalize(dist);
  EXPECT_EQ(dist.Act.Cwd, "/p/q");
  EXPECT_EQ(dist.Act.DistillDays, 1);
  EXPECT_EQ(cleanPath("   "), "");
}

TEST(Normalize, SessionEndDistillTakesItsProjectAsFolderFilter) {
  Routine r{.Sched = {.Kind = "event", .Event = EventTrigger{.Kind = "cli_hook", .HookEvent = "SessionEnd"}},
            .Act = {.Kind = "distill", .Cwd = "/work/proj/"}};
  Normalize(r);
  EXPECT_EQ(r.Sched.Event->Cwd, "/work/proj");
  // A filter the user gave stays.
  Routine given{.Sched = {.Kind = "event", .Event = EventTrigger{.Kind = "cli_hook", .Cwd = "/work"}},
                .Act = {.Kind = "distill", .Cwd = "/work/proj"}};
  Normalize(given);
  EXPECT_EQ(given.Sched.Event->Cwd, "/work");
}

TEST(Next, Table) {
  testutil::ScopedTZ tz("Europe/Berlin");
  Time mon10 = local(2026, 3, 2, 10, 0);  // a Monday
  struct Case {
    Schedule s;
    Time now;
    Time want;
  } cases[] = {
      {{.Kind = "daily", .At = "09:00"}, local(2026, 3, 2, 8, 59, 59), local(2026, 3, 2, 9, 0)},
      {{.Kind = "daily", .At = "09:00"}, local(2026, 3, 2, 9, 0, 0), local(2026, 3, 3, 9, 0)},
      {{.Kind = "daily", .At = "09:00"}, local(2026, 12, 31, 10, 0), local(2027, 1, 1, 9, 0)},
      {{.Kind = "weekly", .At = "09:00", .Weekdays = {1}}, mon10, local(2026, 3, 9, 9, 0)},
      {{.Kind = "weekly", .At = "11:00", .Weekdays = {1}}, mon10, local(2026, 3, 2, 11, 0)},
      {{.Kind = "weekly", .At = "09:00", .Weekdays = {5, 3, 3}}, mon10, local(2026, 3, 4, 9, 0)},
      {{.Kind = "weekly", .At = "09:00", .Weekdays = {0, 6}}, mon10, local(2026, 3, 7, 9, 0)},
      {{.Kind = "interval", .EveryMinutes = 5}, mon10 + std::chrono::milliseconds(1500),
       mon10 + std::chrono::minutes(5) + std::chrono::milliseconds(1500)},
      // 29 March 2026 is the spring change in Berlin: 09:00 stays 09:00 local.
      {{.Kind = "daily", .At = "09:00"}, local(2026, 3, 28, 10, 0), local(2026, 3, 29, 9, 0)},
  };
  for (const auto& c : cases) {
    auto got = Next(c.s, c.now);
    ASSERT_TRUE(got) << c.s.Kind;
    EXPECT_EQ(FormatRFC3339Nano(*got), FormatRFC3339Nano(c.want)) << c.s.Kind << " " << c.s.At;
  }
  // Across the change the gap is 23 hours, yet the wall clock reads 09:00.
  Time sat = *Next({.Kind = "daily", .At = "09:00"}, local(2026, 3, 28, 8, 0));
  Time sun = *Next({.Kind = "daily", .At = "09:00"}, sat);
  EXPECT_EQ(sun - sat, std::chrono::hours(23));
  EXPECT_EQ(FormatRFC3339(sun), "2026-03-29T09:00:00+02:00");

  auto ev = Next({.Kind = "manual"}, mon10);
  ASSERT_FALSE(ev);
  EXPECT_TRUE(ev.error().Is(ErrNoAutomaticRun()));
  EXPECT_EQ(ev.error().message(), "routine: schedule has no automatic run");
  EXPECT_FALSE(Next({.Kind = "event", .Event = EventTrigger{.Kind = "ci_failed"}}, mon10));
  EXPECT_EQ(Next({.Kind = "daily", .At = "9"}, mon10).error().message(), "时间格式应为 HH:MM,收到 \"9\"");
}

TEST(Templates, TwelveRowsInOrderAndFresh) {
  auto t = Templates();
  ASSERT_EQ(t.size(), 12u);
  const char* ids[] = {"repo-checkup",        "dependency-audit",  "todo-triage",          "doc-drift",
                       "weekly-digest",       "daily-digest",      "nightly-distill",      "post-commit-checkup",
                       "ci-failure-triage",   "hook-posttooluse-test", "hook-stop-worklog", "hook-sessionend-distill"};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(t[i].ID, ids[i]);
  EXPECT_EQ(t[1].Sched.Weekdays, std::vector<int>{1});
  EXPECT_EQ(t[3].Sched.Weekdays, std::vector<int>{5});
  EXPECT_FALSE(t[2].Notify);
  EXPECT_EQ(t[9].Sched.Event->HookMatcher, "^(Edit|Write)$");
  EXPECT_EQ(t[4].Act.Prompt, "");
  EXPECT_EQ(t[10].Act.Prompt,
            "仓库 {{cwd}} 里命令行工具刚完成一轮回复({{event}})。请只读地看一眼最近的改动(例如未提交的改动),"
            "用简体中文写一行工作日志:做了什么、改了哪些文件,不超过 40 字。不要修改任何文件。");
  EXPECT_NE(t[0].Act.Prompt.find("\n1. 工作区"), std::string::npos);
  Json j = t[7];
  EXPECT_EQ(j.dump(), Json::parse(R"({"id":"post-commit-checkup","name":"提交后体检","description":")" +
                                  t[7].Description + R"(","schedule":{"kind":"event","event":{"kind":"git_commit",)"
                                  R"("cooldownMinutes":60}},"action":{"kind":"assist","prompt":)" +
                                  Json(t[7].Act.Prompt).dump() + R"(,"budgetUsd":0.5},"notify":true})")
                        .dump());
  t[0].Name = "changed";
  t[1].Sched.Weekdays.push_back(3);
  EXPECT_EQ(Templates()[0].Name, "每日仓库体检");
  EXPECT_EQ(Templates()[1].Sched.Weekdays.size(), 1u);
}

TEST(Records, JsonRoundTripAndTimes) {
  Routine r{.ID = "a", .Name = "n", .Enabled = true, .Sched = {.Kind = "interval", .EveryMinutes = 10},
            .Act = {.Kind = "digest", .DigestDays = 7}};
  r.CreatedAt = *ParseRFC3339("2026-03-01T09:30:00.25+01:00");
  r.UpdatedAt = r.CreatedAt;
  Json j = r;
  EXPECT_EQ(j["createdAt"], "2026-03-01T09:30:00.25+01:00");
  EXPECT_FALSE(j.contains("nextRunAt"));
  EXPECT_FALSE(j.contains("lastRun"));
  EXPECT_FALSE(j.contains("watchError"));
  EXPECT_EQ(j["running"], false);
  Routine back = j.get<Routine>();
  EXPECT_EQ(back.CreatedAt, r.CreatedAt);
  EXPECT_EQ(back.Sched.EveryMinutes, 10);
  Json run = routine::Run{.ID = "x"};
  EXPECT_TRUE(run.contains("costUsd"));
  EXPECT_FALSE(run.contains("finishedAt"));
  EXPECT_EQ(cutRunes("一二三四", 3), "一二三…");
  EXPECT_EQ(cutRunes("一二三", 3), "一二三");
}

}  // namespace
}  // namespace deck::routine
