/*
 * Runs the preflight judgement, the touched-file list, the cost estimate and the report's JSON
 * through small cases and compares the results with literal values. Check cases start from one
 * healthy set of facts, change a few fields and judge the copy again, so a difference in the
 * outcome comes from that change. Titles, details and cannot-do sentences are compared exactly, so
 * rewording one in the checks means rewording it here too. The path tests set an environment
 * lookup first, because CLAUDE_CONFIG_DIR decides which folder's plan files are left out.
 */
#include "assist/preflight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <tuple>

#include "base/files.h"

namespace deck::assist {
namespace {

// A ready folder in a clean repository, with the agent found and the
// official route: the checks every other case changes one thing of.
Facts Base() {
  // Fields not set here keep their defaults: no dirty files, no key, no balance, no model, no MCP,
  // no live session. That is what makes the optional checks absent in the rows with an empty edit.
  Facts f;
  f.Cwd = "/work/p";
  f.CwdExists = true;
  f.CwdWritable = true;
  f.GitRepo = true;
  f.Binary = "/usr/bin/quarn";
  f.Version = "1.0.3";
  f.Route = "official";
  // Without this the sentence about unmounted memory would turn up in every cannot-do case.
  f.MemoryMounted = true;
  return f;
}

// Returns a copy of the first check with this id, or nullopt, so that a missing check can be
// compared in the same way as a present one.
std::optional<Check> ByID(const std::vector<Check>& list, std::string_view id) {
  for (const auto& c : list)
    if (c.ID == id) return c;
  return std::nullopt;
}

TEST(Checks, EachCheckInItsCases) {
  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*edit)(Facts&);
    std::string id;
    std::optional<Check> want;  // nullopt: the check is absent
  };
  // A missing folder clears three facts together, since a folder that is absent can be neither
  // writable nor a repository; the git check then disappears instead of warning. An empty version
  // makes the cli detail fall back to the program's path. With fs and gh chosen and gh missing,
  // the mcp check warns and names gh alone.
  const std::vector<Case> cases = {
      {"agent found", [](Facts&) {}, "cli", Check{"cli", "ok", "Quarn 可用", "1.0.3", ""}},
      {"agent without version", [](Facts& f) { f.Version = ""; }, "cli",
       Check{"cli", "ok", "Quarn 可用", "/usr/bin/quarn", ""}},
      {"no agent", [](Facts& f) { f.Binary = ""; }, "cli",
       Check{"cli", "block", "未找到 Quarn", "请先在「工具」页安装 Quarn（或兼容的 Messages CLI）", "openTools"}},
      {"writable folder", [](Facts&) {}, "cwd", Check{"cwd", "ok", "工作目录", "", ""}},
      {"read-only folder", [](Facts& f) { f.CwdWritable = false; }, "cwd",
       Check{"cwd", "warn", "工作目录不可写", "", ""}},
      {"missing folder", [](Facts& f) { f.CwdExists = f.CwdWritable = f.GitRepo = false; }, "cwd",
       Check{"cwd", "block", "工作目录不存在", "", "pickCwd"}},
      {"missing folder has no git check", [](Facts& f) { f.CwdExists = f.CwdWritable = f.GitRepo = false; }, "git",
       std::nullopt},
      {"clean repository", [](Facts&) {}, "git", Check{"git", "ok", "git 仓库(干净)", "执行前会记检查点,可一键还原", ""}},
      {"three dirty files", [](Facts& f) { f.DirtyFiles = 3; }, "git",
       Check{"git", "info", "git 仓库(有未提交改动)", "3 个文件未提交;执行前会记检查点,不动你的工作区", ""}},
      {"not a repository", [](Facts& f) { f.GitRepo = false; }, "git",
       Check{"git", "warn", "不是 git 仓库", "改动无法生成检查点", ""}},
      {"measured gateway", [](Facts& f) { f.Route = "gateway", f.RouteTested = true, f.MainModel = "m-1"; }, "route",
       Check{"route", "ok", "网关线路已实测", "主模型 m-1", ""}},
      {"unmeasured gateway", [](Facts& f) { f.Route = "gateway"; }, "route",
       Check{"route", "warn", "网关线路未实测", "部分模型档可能中途被拒;建议先做一次线路实测", "calibrate"}},
      {"official", [](Facts&) {}, "route", Check{"route", "ok", "使用 Claude 官方账号", "", ""}},
      {"unknown route", [](Facts& f) { f.Route = "unknown"; }, "route",
       Check{"route", "warn", "读不到 Quarn 配置", "将按 Quarn 默认设置运行", ""}},
      {"no key", [](Facts& f) { f.EnvKeyIgnored = true; }, "envkey", std::nullopt},
      {"key ignored", [](Facts& f) { f.EnvKeySet = f.EnvKeyIgnored = true; }, "envkey",
       Check{"envkey", "info", "已忽略环境变量 ANTHROPIC_API_KEY", "助手使用 Claude 自己的登录/网关配置", ""}},
      {"key in force", [](Facts& f) { f.EnvKeySet = true; }, "envkey",
       Check{"envkey", "warn", "环境变量 ANTHROPIC_API_KEY 会生效",
             "它优先于 Claude 登录和 settings.json;若该 key 没有余额,任务会直接失败", "ignoreEnvKey"}},
      {"no balance", [](Facts&) {}, "balance", std::nullopt},
      {"balance", [](Facts& f) { f.HasBalance = true, f.Balance = "$12.00"; }, "balance",
       Check{"balance", "ok", "网关余额", "$12.00", ""}},
      {"low balance", [](Facts& f) { f.HasBalance = f.BalanceLow = true, f.Balance = "$0.40"; }, "balance",
       Check{"balance", "warn", "网关余额", "$0.40", ""}},
      {"default model", [](Facts&) {}, "model", std::nullopt},
      {"model", [](Facts& f) { f.Model = "opus"; }, "model", Check{"model", "info", "模型", "opus", ""}},
      {"no mcp", [](Facts&) {}, "mcp", std::nullopt},
      {"one of two mcp missing", [](Facts& f) { f.MCPMounted = {"fs", "gh"}, f.MCPMissing = {"gh"}; }, "mcp",
       Check{"mcp", "warn", "部分 MCP 找不到", "gh 不在 MCP 库里,不会挂载", "openAssistants"}},
      {"mcp mounted", [](Facts& f) { f.MCPMounted = {"fs", "gh"}; }, "mcp",
       Check{"mcp", "ok", "MCP 已挂载", "fs、gh", ""}},
      {"no limits", [](Facts&) {}, "perms", std::nullopt},
      {"tool limits", [](Facts& f) { f.Disallowed = {"Write", "WebSearch"}; }, "perms",
       Check{"perms", "info", "此助手禁用了部分工具", "Write、WebSearch", "openAssistants"}},
      {"alone in folder", [](Facts&) {}, "live", std::nullopt},
      {"two live sessions", [](Facts& f) { f.LiveSameCwd = 2; }, "live",
       Check{"live", "warn", "终端里有会话在同一目录工作", "2 个会话;两边同时改文件可能互相覆盖", ""}},
      {"not live", [](Facts&) {}, "fork", std::nullopt},
      {"session live", [](Facts& f) { f.SessionLive = true; }, "fork",
       Check{"fork", "info", "该会话正在终端里运行", "将以副本继续,不打扰终端里的会话", ""}},
  };
  for (const auto& c : cases) {
    // Fresh facts for each row, so one row's edit cannot leak into the next.
    Facts f = Base();
    c.edit(f);
    auto [checks, cannot] = Checks(f);
    // Compares all five fields at once: a right status with a wrong fix action still fails.
    EXPECT_EQ(ByID(checks, c.id), c.want) << c.name;
  }
}

// Turns on every optional check at once to pin their order, which the single-id lookups above
// cannot see.
TEST(Checks, FixedOrderWithEveryCheckPresent) {
  Facts f = Base();
  // The missing agent makes the first check a block, and the ten others must still follow: a block
  // does not cut the list short.
  f.Binary = "";
  f.DirtyFiles = 1;
  f.Route = "gateway";
  f.EnvKeySet = true;
  // The balance text stays empty here, so the flag alone must bring the check in.
  f.HasBalance = true;
  f.Model = "m";
  f.MCPMounted = {"a"};
  f.Disallowed = {"Bash"};
  f.LiveSameCwd = 1;
  f.SessionLive = true;
  auto [checks, cannot] = Checks(f);
  std::vector<std::string> ids;
  for (const auto& c : checks) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"cli", "cwd", "git", "route", "envkey", "balance", "model", "mcp", "perms",
                                           "live", "fork"}));
  EXPECT_EQ(checks.front().Status, "block");
}

// Judges the second half of the pair that Checks returns, including the order of its sentences.
TEST(Checks, CannotDoSentences) {
  struct Case {
    std::string name;
    void (*edit)(Facts&);
    std::vector<std::string> want;
  };
  // The order of the sentences is fixed and does not follow the input: WebFetch, Edit, Bash comes
  // out as commands, files, web. Either of Edit and Write is enough for the file sentence, and
  // either web tool for the web one. A missing folder yields no sentence at all, not even the one
  // about being unwritable, because its block check already covers it.
  const std::vector<Case> cases = {
      {"all well", [](Facts&) {}, {}},
      {"read-only, not a repository, no memory",
       [](Facts& f) { f.CwdWritable = f.GitRepo = f.MemoryMounted = false; },
       {"工作目录不可写,无法保存任何改动", "不是 git 仓库:执行后无法「还原到执行前」,也列不出改了哪些文件",
        "未挂载记忆(recallo),引用不了你过往的偏好和约定"}},
      {"missing folder says nothing of git", [](Facts& f) { f.CwdExists = f.CwdWritable = f.GitRepo = false; }, {}},
      {"missing mcp", [](Facts& f) { f.MCPMounted = {"fs", "gh", "db"}, f.MCPMissing = {"gh", "db"}; },
       {"用不了 MCP:gh、db"}},
      {"write and web search", [](Facts& f) { f.Disallowed = {"Write", "WebSearch"}; },
       {"此助手不能改文件(Edit/Write 已禁用)", "此助手不能联网查资料"}},
      {"bash, edit, webfetch", [](Facts& f) { f.Disallowed = {"WebFetch", "Edit", "Bash"}; },
       {"此助手不能执行命令(Bash 已禁用)", "此助手不能改文件(Edit/Write 已禁用)", "此助手不能联网查资料"}},
      {"letter case matters", [](Facts& f) { f.Disallowed = {"bash", "write", "websearch"}; }, {}},
  };
  for (const auto& c : cases) {
    Facts f = Base();
    c.edit(f);
    EXPECT_EQ(Checks(f).second, c.want) << c.name;
  }
}

// Covers both the choice between keys and the inputs that must give an empty string instead of an
// error.
TEST(JSONField, FirstNonEmptyStringInKeyOrder) {
  EXPECT_EQ(jsonField(R"({"file_path":"","notebook_path":"n.ipynb"})", {"file_path", "notebook_path"}), "n.ipynb");
  // The order of the key list decides, not the order in the object: notebook_path stands first in
  // the text, yet file_path wins.
  EXPECT_EQ(jsonField(R"({"notebook_path":"n","file_path":"f"})", {"file_path", "notebook_path"}), "f");
  // A number is not turned into text; it counts as no value, as do broken JSON and a top-level
  // array below.
  EXPECT_EQ(jsonField(R"({"file_path":3})", {"file_path"}), "");
  EXPECT_EQ(jsonField("not json", {"file_path"}), "");
  EXPECT_EQ(jsonField(R"(["file_path"])", {"file_path"}), "");
}

// Builds a tool-use event whose input is the raw JSON text of the call, the form from which
// WillTouch has to dig out the path.
Event Edit(std::string tool, std::string input) {
  Event e;
  e.Kind = std::string(kKindToolUse);
  e.ToolName = std::move(tool);
  e.ToolInput = std::move(input);
  return e;
}

// The test framework builds a new fixture for each test, so the lookup is in place before each
// body runs.
class WillTouchTest : public ::testing::Test {
 protected:
  // No override of the agent's folder unless a test sets one.
  EnvLookupRestore env_ = SetEnvLookupForTest(EnvFromMap({{"HOME", "/home/u"}}));
};

// Passes no events, so each result comes from the plan text alone.
TEST_F(WillTouchTest, PlanTextMentions) {
  struct Case {
    std::string plan;
    std::vector<std::string> want;
  };
  // A mention must end at a separator: a Chinese full stop or comma will do, but the ASCII dot
  // closing "edit main.go." loses the name. Bare domains and version numbers are dropped, while a
  // slash makes example.com a path. Absolute paths inside the folder become relative and those
  // outside vanish, yet a relative ../up/out.txt is kept. Sorting is by byte, so Alpha.c precedes
  // beta.c.
  const std::vector<Case> cases = {
      {"a.go b.go", {"a.go"}},  // the space is used up by the first match
      {"a.go, b.go", {"a.go", "b.go"}},
      {"`a.go` `b.go`", {"a.go", "b.go"}},
      {"edit main.go.", {}},
      {"改 main.go。然后 util.go，再看 x.md", {"main.go", "util.go", "x.md"}},
      {"见 (src/app.ts) 和（lib/x.rs）：", {"lib/x.rs", "src/app.ts"}},
      {"path:src\\win\\a.cpp;", {"src/win/a.cpp"}},
      {"see example.com and docs.github.io, e.g, i.e", {}},
      {"upgrade to v1.2.3, Node 18.17 or python3.11 and 2.0", {}},
      {"site/example.com", {"site/example.com"}},
      {"/work/p/src/in.go and /etc/passwd.txt", {"src/in.go"}},
      {"/home/u/.claude/plans/plan-1.md", {}},
      {"../up/out.txt", {"../up/out.txt"}},
      {"zeta.c, Alpha.c, beta.c", {"Alpha.c", "beta.c", "zeta.c"}},
      {"C:\\x\\y.txt", {}},
      {"a_b-c.d/e.tar.gz", {"a_b-c.d/e.tar.gz"}},
  };
  for (const auto& c : cases) EXPECT_EQ(WillTouch("/work/p", c.plan, {}), c.want) << c.plan;
}

// Merges both sources, paths from edit calls and names from the plan text, into one sorted list
// without repeats.
TEST_F(WillTouchTest, EditCallsAndPlanTogether) {
  // Two of these calls add a path: Edit, made relative to the folder, and NotebookEdit, read from
  // its other key. The rest add nothing: a file outside the folder, a plan file, a tool that only
  // reads, a tool name in the wrong letter case, and a blank path.
  std::vector<Event> events = {
      Edit("Edit", R"({"file_path":"/work/p/src/Main.go","old_string":"a"})"),
      Edit("Write", R"({"file_path":"/work/other/x.go"})"),
      Edit("NotebookEdit", R"({"notebook_path":"nb/a.ipynb"})"),
      Edit("MultiEdit", R"({"file_path":"/home/u/.claude/plans/p.md"})"),
      Edit("Read", R"({"file_path":"/work/p/read.go"})"),
      Edit("edit", R"({"file_path":"/work/p/lower.go"})"),
      Edit("Write", R"({"file_path":"  "})"),
  };
  // A text event dressed up with an edit tool's name and input; it must be ignored because the
  // kind is tested as well as the name.
  Event text;
  text.Kind = std::string(kKindText);
  text.ToolName = "Edit";
  text.ToolInput = R"({"file_path":"/work/p/text.go"})";
  events.push_back(text);
  // The same file by another spelling of its path comes once; a different
  // letter case is a different file here.
  auto got = WillTouch("/work/p", "then `src/Main.go` and ./src/Main.go and src/main.go", events);
  // Uppercase M sorts before lowercase m, which is why the two spellings stand in this order.
  EXPECT_EQ(got, (std::vector<std::string>{"nb/a.ipynb", "src/Main.go", "src/main.go"}));
}

// Sets its own lookup instead of using the fixture, because it needs an override folder first and
// none afterwards.
TEST(WillTouchPlans, OverrideFolderPlansAreLeftOut) {
  auto env = SetEnvLookupForTest(EnvFromMap({{"HOME", "/home/u"}, {"CLAUDE_CONFIG_DIR", "/cfg/claude"}}));
  EXPECT_TRUE(isPlanFile("/cfg/claude/plans/x.md"));
  // The match ends at a folder boundary, so a longer name that merely begins with plans does not
  // count.
  EXPECT_FALSE(isPlanFile("/cfg/claude/plansx/x.md"));
  EXPECT_FALSE(isPlanFile("/CFG/claude/plans/x.md"));
  // A .claude/plans folder counts under any parent, even while the override points elsewhere;
  // letter case matters in both forms.
  EXPECT_TRUE(isPlanFile("/any/.claude/plans/x.md"));
  EXPECT_FALSE(isPlanFile("/any/.Claude/plans/x.md"));
  std::vector<Event> events = {Edit("Write", R"({"file_path":"/cfg/claude/plans/p.md"})")};
  // The working folder is /cfg, so both plan files lie inside it. They can be missing only because
  // they are plan files, and keep.md shows that ordinary files there still come through.
  EXPECT_EQ(WillTouch("/cfg", "/cfg/claude/plans/q.md, /cfg/keep.md", events), std::vector<std::string>{"keep.md"});

  // The same path with the override gone: it held no .claude folder, so it is no longer a plan
  // file.
  auto plain = SetEnvLookupForTest(EnvFromMap({{"HOME", "/home/u"}}));
  EXPECT_FALSE(isPlanFile("/cfg/claude/plans/x.md"));
}

TEST(RelTo, Table) {
  struct Case {
    std::string cwd, path, want;
  };
  // An empty result means the path is not under the folder. /wx/b.go shares its first letters with
  // /w but is a different folder, so comparing plain prefixes would be wrong. A trailing slash on
  // the folder changes nothing, an empty folder contains no absolute path, and a drive-letter path
  // counts as absolute. Relative paths are only tidied, so ../x.go stays.
  for (const Case& c : std::vector<Case>{
           {"/w", "a/./b.go", "a/b.go"},
           {"/w", "a\\b.go", "a/b.go"},
           {"/w", "../x.go", "../x.go"},
           {"/w/", "/w/a/b.go", "a/b.go"},
           {"/w", "/wx/b.go", ""},
           {"/w", "/b.go", ""},
           {"", "/w/b.go", ""},
           {"/w", "D:\\w\\b.go", ""},
       })
    EXPECT_EQ(relTo(c.cwd, c.path), c.want) << c.cwd << " " << c.path;
}

TEST(Estimator, Table) {
  // Makes samples that carry a cost but no turns or tokens, so these rows exercise the cost range
  // and the budget alone.
  auto costs = [](std::vector<double> v) {
    std::vector<Sample> out;
    for (double c : v) out.push_back(Sample{c, true, 0, 0});
    return out;
  };
  struct Case {
    std::string name;
    std::vector<Sample> project, all;
    std::string scope;
    // Written as count, P50, P90 and the insufficient flag.
    Range cost;
    double budget;
    std::string basis;
  };
  // The percentiles interpolate between sorted values: for 1, 2, 3, 4 the P90 sits at 0.9 x 3 =
  // 2.7, giving 3.7, and the budget is 1.5 times that, 5.55. For three costs of 0.1 the product
  // 0.15 is raised to 0.5. Free tasks and fewer than three costs give the default 2.0. Two costs
  // in the folder against ten overall switch the scope to all, with P90 9.1 and budget 13.65.
  const std::vector<Case> cases = {
      {"quartiles", costs({4, 1, 3, 2}), {}, "project", {4, 2.5, 3.7, false}, 5.55, "p90"},
      {"minimum budget", costs({0.1, 0.1, 0.1}), {}, "project", {3, 0.1, 0.1, false}, 0.5, "p90"},
      {"free tasks", costs({0, 0, 0}), {}, "project", {3, 0, 0, false}, 2.0, "default"},
      {"two costs", costs({5, 6}), costs({5, 6}), "project", {2, 0, 0, true}, 2.0, "default"},
      {"whole cents", costs({2, 2, 2}), {}, "project", {3, 2, 2, false}, 3.0, "p90"},
      {"few in folder", costs({9, 9}), costs({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), "all", {10, 5.5, 9.1, false}, 13.65,
       "p90"},
      {"both empty", {}, {}, "project", {0, 0, 0, true}, 2.0, "default"},
  };
  for (const auto& c : cases) {
    Estimate e = Estimator(c.project, c.all);
    EXPECT_EQ(e.Scope, c.scope) << c.name;
    EXPECT_EQ(e.Cost.N, c.cost.N) << c.name;
    EXPECT_EQ(e.Cost.Insufficient, c.cost.Insufficient) << c.name;
    // Interpolation leaves tiny rounding differences, hence the tolerance.
    EXPECT_NEAR(e.Cost.P50, c.cost.P50, 1e-9) << c.name;
    EXPECT_NEAR(e.Cost.P90, c.cost.P90, 1e-9) << c.name;
    EXPECT_DOUBLE_EQ(e.SuggestedBudgetUSD, c.budget) << c.name;
    EXPECT_EQ(e.BudgetBasis, c.basis) << c.name;
  }
}

TEST(Estimator, TurnsAndTokensTakeOnlyPositiveValues) {
  // Each sample feeds only the ranges it has values for, so the three counts differ although the
  // list is the same.
  std::vector<Sample> s = {
      {0.5, true, 0, 0},  // zero turns: counts for cost only
      {1.0, true, 4, 0},
      {0, false, 6, 0},
      {0, false, 8, 0},
      {0, false, 0, 1000},  // token-only samples of transcripts
      {0, false, 0, 3000},
      {0, false, 0, 2000},
  };
  Estimate e = Estimator(s, s);
  // Only the two samples flagged as having a cost count; the zeros of the others must not pull the
  // range down.
  EXPECT_EQ(e.Cost.N, 2);
  EXPECT_TRUE(e.Cost.Insufficient);
  // Turns are 4, 6 and 8: the P90 position is 0.9 x 2 = 1.8, so 6 + 0.8 x 2 = 7.6.
  EXPECT_EQ(e.Turns.N, 3);
  EXPECT_NEAR(e.Turns.P50, 6, 1e-9);
  EXPECT_NEAR(e.Turns.P90, 7.6, 1e-9);
  // Tokens are sorted first: 1000, 2000, 3000 give 2000 + 0.8 x 1000 = 2800.
  EXPECT_EQ(e.Tokens.N, 3);
  EXPECT_NEAR(e.Tokens.P50, 2000, 1e-9);
  EXPECT_NEAR(e.Tokens.P90, 2800, 1e-9);

  // Samples without tokens must give an empty range marked insufficient, not a measured zero.
  std::vector<Sample> threads = {{1, true, 2, 0}, {2, true, 3, 0}, {3, true, 4, 0}};
  Estimate none = Estimator(threads, threads);
  EXPECT_EQ(none.Tokens, (Range{0, 0, 0, true}));
}

// Checks the exact text of some keys, then reads the report back and compares the fields.
TEST(ReportJSON, KeysAndRoundTrip) {
  Facts f = Base();
  // Gives one check with a detail and a fix, next to a cwd check that has neither, so both JSON
  // shapes occur.
  f.Binary = "";
  Report r;
  std::tie(r.Checks, r.CannotDo) = Checks(f);
  r.Blocked = true;
  // Costs 1, 2, 3 give P90 2.8 and budget 4.2, the numbers searched for below. Three costs are
  // enough, so the empty second list is not needed.
  r.Estimate = Estimator({{1, true, 2, 0}, {2, true, 3, 0}, {3, true, 4, 0}}, {});
  r.WillTouch = {"a.go"};
  std::string text = ReportJSON(r);
  EXPECT_NE(text.find(R"({"id":"cli","status":"block","title":"未找到 Quarn","detail":)"), std::string::npos);
  // The brace straight after the title proves that an empty detail and fix are left out, not
  // written as empty strings.
  EXPECT_NE(text.find(R"({"id":"cwd","status":"ok","title":"工作目录"})"), std::string::npos);
  EXPECT_NE(text.find(R"("cost":{"n":3,"p50":2,"p90":2.8,"insufficient":false})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("scope":"project","suggestedBudgetUsd":4.2,"budgetBasis":"p90"})"), std::string::npos) << text;
  // An empty plan error has no key either; it is filled in next to show that it survives the round
  // trip.
  EXPECT_EQ(text.find("planError"), std::string::npos);

  r.PlanError = "stopped";
  auto back = ParseReport(ReportJSON(r));
  // Stops the test here on a parse error, since the lines below dereference the result.
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Checks, r.Checks);
  EXPECT_EQ(back->CannotDo, r.CannotDo);
  EXPECT_EQ(back->Estimate.Cost, r.Estimate.Cost);
  EXPECT_DOUBLE_EQ(back->Estimate.SuggestedBudgetUSD, 4.2);
  EXPECT_TRUE(back->Blocked);
  EXPECT_EQ(back->WillTouch, r.WillTouch);
  EXPECT_EQ(back->PlanError, "stopped");
}

}  // namespace
}  // namespace deck::assist
