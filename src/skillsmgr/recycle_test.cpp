#include "skillsmgr/recycle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "skillsmgr/internal.h"
#include "skillsmgr/test_util.h"

namespace deck::skillsmgr {
namespace {

using skilltest::readAll;
using skilltest::writeFile;
namespace fs = std::filesystem;

std::vector<std::string> show(const std::vector<RecycleOutcome>& outcomes) {
  std::vector<std::string> out;
  for (const auto& o : outcomes) out.push_back(o.Path + " " + o.Status + (o.Err.empty() ? "" : " " + o.Err));
  return out;
}

class RecycleTest : public skilltest::HomeTest {
 protected:
  void SetUp() override { useEnv({{"XDG_DATA_HOME", JoinPath(tmp_.path(), "xdg")}}); }
  void TearDown() override {
    platformRecycle() = trashRecycle;
    recycleMaxBytes() = int64_t{2147483648};
  }
  std::string trash() const { return JoinPath(tmp_.path(), "xdg/Trash"); }
};

TEST_F(RecycleTest, ItemsGoToTheTrashWithTheirInfo) {
  const std::string demo = skill(".claude/skills/demo", "demo", "d");
  writeFile(at(".claude/agents/rev.md"), "review");
  const std::string target = skill("real/target", "target", "d");
  ASSERT_EQ(::symlink(target.c_str(), at(".claude/skills/linked").c_str()), 0);

  RecycleAnswer got = Recycle(Context(), {demo, demo + "/", " " + at(".claude/agents/rev.md"), "relative/x", "",
                                          at(".claude/skills/gone"), at(".claude/skills/linked")});
  ASSERT_FALSE(got.err) << got.err->message();
  EXPECT_EQ(show(got.outcomes), (std::vector<std::string>{at(".claude/skills/gone") + " missing", demo + " ok",
                                                          at(".claude/agents/rev.md") + " ok",
                                                          at(".claude/skills/linked") + " ok"}));
  EXPECT_FALSE(fs::exists(demo));
  EXPECT_TRUE(fs::exists(JoinPath(trash(), "files/demo/SKILL.md")));
  const std::string info = readAll(JoinPath(trash(), "info/demo.trashinfo"));
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + demo + "\nDeletionDate=")) << info;
  // The link went, what it led to stayed.
  EXPECT_TRUE(fs::is_symlink(JoinPath(trash(), "files/linked")));
  EXPECT_TRUE(fs::exists(JoinPath(target, "SKILL.md")));
  nlohmann::ordered_json j = got.outcomes[0];
  EXPECT_EQ(j.dump(), R"({"path":")" + at(".claude/skills/gone") + R"(","status":"missing"})");
}

TEST_F(RecycleTest, LimitsRefuseBeforeTheRecycler) {
  std::vector<std::vector<recycleItem>> handed;
  platformRecycle() = [&](const std::vector<recycleItem>& items, const Context& ctx) {
    handed.push_back(items);
    EXPECT_TRUE(ctx.deadline().has_value());
    RecycleAnswer a;
    for (const auto& i : items) a.outcomes.push_back({i.Path, "ok", ""});
    return a;
  };
  // Nothing queued: the recycler is not asked.
  EXPECT_EQ(show(Recycle(Context(), {at("gone")}).outcomes), std::vector<std::string>{at("gone") + " missing"});
  EXPECT_TRUE(handed.empty());

  for (int i = 0; i < 4000; ++i) writeFile(at("full/f" + std::to_string(i)), "");
  for (int i = 0; i <= 4000; ++i) writeFile(at("over/sub/f" + std::to_string(i)), "");
  recycleMaxBytes() = 100;
  writeFile(at("fits"), std::string(100, 'x'));
  writeFile(at("big"), std::string(101, 'x'));
  writeFile(at("bigdir/a"), std::string(60, 'x'));
  writeFile(at("bigdir/b"), std::string(60, 'x'));
  const std::string too = "too-large: 体积超过安全上限,请用文件管理器手动处理";
  RecycleAnswer got = Recycle(Context(), {at("full"), at("over"), at("fits"), at("big"), at("bigdir")});
  EXPECT_EQ(show(got.outcomes), (std::vector<std::string>{at("over") + " error " + too, at("big") + " error " + too,
                                                          at("bigdir") + " error " + too, at("full") + " ok",
                                                          at("fits") + " ok"}));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_TRUE(handed[0][0].IsDir);
  EXPECT_FALSE(handed[0][1].IsDir);
}

TEST_F(RecycleTest, RecyclerErrorsComeWithTheOutcomesSoFar) {
  writeFile(at("a"), "a");
  platformRecycle() = [](const std::vector<recycleItem>& items, const Context&) {
    RecycleAnswer a;
    a.outcomes.push_back({items[0].Path, "ok", ""});
    a.err = newErr(kErrFailed, "回收站操作超时");
    return a;
  };
  RecycleAnswer got = Recycle(Context(), {at("gone"), at("a")});
  EXPECT_EQ(show(got.outcomes), (std::vector<std::string>{at("gone") + " missing", at("a") + " ok"}));
  ASSERT_TRUE(got.err);

  // The trash recycler stops at the deadline.
  RecycleAnswer late = trashRecycle({{at("a"), false}}, Context().WithTimeout(std::chrono::milliseconds(0)));
  ASSERT_TRUE(late.err);
  EXPECT_EQ(late.err->message(), "failed: 回收站操作超时: context deadline exceeded");
  EXPECT_TRUE(fs::exists(at("a")));
}

TEST(PowerShellRecycler, CommandAsText) {
  const recycleCmd cmd = buildRecycleCmd("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
                                         "C:\\T\\deck-skillsmgr-in-1.json", "C:\\T\\deck-skillsmgr-in-1-out.json");
  ASSERT_EQ(cmd.args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(cmd.args.begin(), cmd.args.begin() + 3),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
  EXPECT_EQ(cmd.env, (std::vector<std::string>{"DECK_SKILLSMGR_IN=C:\\T\\deck-skillsmgr-in-1.json",
                                               "DECK_SKILLSMGR_OUT=C:\\T\\deck-skillsmgr-in-1-out.json"}));
  const std::string& s = cmd.args[3];
  for (const char* line : {"$ErrorActionPreference = 'Stop'", "throw 'missing io path'",
                           "Add-Type -AssemblyName Microsoft.VisualBasic",
                           "[Microsoft.VisualBasic.FileIO.UIOption]::OnlyErrorDialogs",
                           "[Microsoft.VisualBasic.FileIO.RecycleOption]::SendToRecycleBin",
                           "New-Object System.Text.UTF8Encoding($false)",
                           "[Microsoft.VisualBasic.FileIO.FileSystem]::DeleteDirectory($p, $ui, $bin)",
                           "[Microsoft.VisualBasic.FileIO.FileSystem]::DeleteFile($p, $ui, $bin)",
                           "[System.IO.FileShare]::None", "catch [System.UnauthorizedAccessException]",
                           "'in-use: 文件正被其他程序占用,关掉相关程序后再试'", "Report $p 'missing' ''",
                           "Report $p 'error' $_.Exception.Message", "ConvertTo-Json -InputObject $o -Compress",
                           "[Environment]::NewLine"}) {
    EXPECT_NE(s.find(line), std::string::npos) << line;
  }
  // The output file is emptied before the first item.
  EXPECT_LT(s.find("WriteAllText($outPath, ''"), s.find("foreach"));

  auto env = EnvFromMap({{"SystemRoot", "C:\\Windows"}});
  const std::string full = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  EXPECT_EQ(powershellPath(env, [&](const std::string& p) { return p == full; }), full);
  EXPECT_EQ(powershellPath(env, [](const std::string&) { return false; }), "powershell.exe");
  EXPECT_EQ(powershellPath(EnvFromMap({}), [](const std::string&) { return true; }), "powershell.exe");
}

TEST(PowerShellRecycler, ParseOutcomes) {
  struct Case {
    std::string text;
    std::vector<std::string> want;  // or {"error: ..."}
  };
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF{\"p\":\"C:\\\\a\",\"s\":\"ok\"}\r\n{\"p\":\"C:\\\\b\",\"s\":\"error\",\"e\":\"in-use: x\"}\r\n",
       {"C:\\a ok", "C:\\b error in-use: x"}},
      {R"([{"p":"/a","s":"missing"}])", {"/a missing"}},
      {"garbage\n{\"p\":\"\",\"s\":\"ok\"}\n\xEF\xBB\xBF{\"p\":\"/c\",\"s\":\"ok\"}\n{\"p\":1}", {"/c ok"}},
      {"  \n", {"error: failed: 回收站脚本没有输出结果"}},
      {"nothing useful", {"error: failed: 回收站脚本的输出无法解析"}},
  };
  for (const auto& c : cases) {
    auto got = parseRecycleOutcomes(c.text);
    EXPECT_EQ(got ? show(*got) : std::vector<std::string>{"error: " + got.error().message()}, c.want) << c.text;
  }
}

TEST(PowerShellRecycler, CollectOutcomes) {
  struct Case {
    recycleRun run;
    std::vector<std::string> outcomes;
    std::string err;
  };
  const std::string line = "{\"p\":\"/a\",\"s\":\"ok\"}\n";
  std::vector<Case> cases;
  cases.push_back({recycleRun{line, {}, {}, "", false}, {"/a ok"}, ""});
  cases.push_back({recycleRun{line, {}, {}, "", true}, {"/a ok"}, "failed: 回收站操作超时: context deadline exceeded"});
  cases.push_back({recycleRun{line, {}, deck::Error("exit status 1"), "  boom \n", false},
                   {"/a ok"},
                   "failed: 回收站脚本出错:boom: exit status 1"});
  cases.push_back({recycleRun{std::nullopt, deck::Error("open out: no such file"), {}, "", false},
                   {},
                   "failed: 回收站脚本出错: open out: no such file"});
  cases.push_back({recycleRun{"", {}, {}, std::string(450, 'x'), false}, {},
                   "failed: 回收站脚本出错:" + std::string(400, 'x') + "…"});
  for (const auto& c : cases) {
    RecycleAnswer a = collectRecycleOutcomes(c.run);
    EXPECT_EQ(show(a.outcomes), c.outcomes);
    EXPECT_EQ(a.err ? a.err->message() : "", c.err);
  }
}

TEST(PowerShellRecycler, RunsWithItsFilesAndRemovesThem) {
  testutil::TempDir tmp("skillsmgr-ps");
  std::string seen_in;
  std::string in_path;
  RecycleAnswer got = powershellRecycle(
      {{"/x/skill", true}, {"/x/a.md", false}}, Context(), tmp.path(),
      [&](const recycleCmd& cmd, const std::string& out_path, const Context&) {
        in_path = cmd.env[0].substr(std::string("DECK_SKILLSMGR_IN=").size());
        seen_in = readAll(in_path);
        EXPECT_EQ(out_path, in_path.substr(0, in_path.size() - 5) + "-out.json");
        EXPECT_EQ(cmd.env[1], "DECK_SKILLSMGR_OUT=" + out_path);
        writeFile(out_path, "{\"p\":\"/x/skill\",\"s\":\"ok\"}\n{\"p\":\"/x/a.md\",\"s\":\"missing\"}\n");
        return recycleRun{};
      });
  EXPECT_EQ(seen_in, "[{\"p\":\"/x/skill\",\"d\":true},{\"p\":\"/x/a.md\",\"d\":false}]\n");
  EXPECT_TRUE(ParentDir(in_path) == tmp.path() && in_path.find("/deck-skillsmgr-in-") != std::string::npos);
  EXPECT_EQ(show(got.outcomes), (std::vector<std::string>{"/x/skill ok", "/x/a.md missing"}));
  EXPECT_FALSE(got.err);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(PowerShellRecycler, ProcessRunnerPassesTheFilesAndStopsAtTheDeadline) {
  testutil::TempDir tmp("skillsmgr-ps");
  const std::string out = JoinPath(tmp.path(), "out.json");
  recycleCmd cmd = buildRecycleCmd("/bin/sh", JoinPath(tmp.path(), "in.json"), out);
  cmd.args = {"-c", "printf '{\"p\":\"%s\",\"s\":\"ok\"}' \"$DECK_SKILLSMGR_IN\" > \"$DECK_SKILLSMGR_OUT\"; echo done"};
  recycleRun run = processRecycleRunner(cmd, out, Context().WithTimeout(std::chrono::seconds(30)));
  EXPECT_FALSE(run.run_err);
  EXPECT_FALSE(run.deadline_passed);
  EXPECT_EQ(run.printed, "done\n");
  EXPECT_EQ(readAll(out), "{\"p\":\"" + JoinPath(tmp.path(), "in.json") + "\",\"s\":\"ok\"}");

  cmd.args = {"-c", "exec sleep 30"};
  recycleRun slow = processRecycleRunner(cmd, out, Context().WithTimeout(std::chrono::milliseconds(200)));
  EXPECT_TRUE(slow.deadline_passed);
  cmd.args = {"-c", "echo nope >&2; exit 3"};
  recycleRun failed = processRecycleRunner(cmd, out, Context());
  ASSERT_TRUE(failed.run_err);
  EXPECT_EQ(failed.run_err->message(), "exit status 3");
  EXPECT_EQ(failed.printed, "nope\n");
}

}  // namespace
}  // namespace deck::skillsmgr
