#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testutil.h"
#include "pluginstudio/internal.h"

namespace deck::pluginstudio {
namespace {

namespace fs = std::filesystem;

// Puts the runner and the time limit back after each test.
class ValidateTest : public ::testing::Test {
 protected:
  void TearDown() override {
    validationRunner() = ExecValidateRunner;
    validationTimeout() = std::chrono::milliseconds(60000);
  }
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = tmp_.path() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms(0755));
    return path;
  }
  testutil::TempDir tmp_{"pluginstudio-validate"};
};

const std::string kReport =
    R"({"manifest":{"errors":[{"path":"plugin.json","message":"bad"}],"warnings":[]},)"
    R"("contents":[{"errors":[],"warnings":[{"path":"","message":"w"}]}]})";

TEST_F(ValidateTest, OutcomesOfARun) {
  struct Case {
    std::string name;
    ValidateRun run;
    ValidateResult want;
  };
  const deck::Error failed("exit status 1");
  const std::vector<Case> cases = {
      {"passed", {kReport, kReport, 0, std::nullopt}, {.Message = "校验通过", .Summary = "plugin.json: bad; w", .Output = kReport, .Passed = true}},
      {"refused", {kReport, kReport + "\nerr", 1, failed},
       {.Message = "校验没有通过,详情见输出", .Summary = "plugin.json: bad; w", .Output = kReport + "\nerr"}},
      {"tool error", {kReport, "EACCES", 2, failed},
       {.ToolError = true, .Message = "校验工具本身出错(不是插件内容的问题),请重试或检查目录权限/路径长度", .Output = "EACCES"}},
      {"too old", {"", "error: Unknown Option '--json'", 1, failed},
       {.Skipped = true, .Message = "本机这个工具版本过旧,无法做 JSON 格式的校验,已跳过", .Output = "error: Unknown Option '--json'"}},
      {"old words but passed", {"", "unknown flag mentioned", 0, std::nullopt},
       {.Message = "校验通过", .Output = "unknown flag mentioned", .Passed = true}},
      {"never started", {"", "", -1, deck::Error("exec: not found")}, {.Message = "校验没有通过,详情见输出"}},
      {"not json", {"Validation failed", "Validation failed", 1, failed},
       {.Message = "校验没有通过,详情见输出", .Output = "Validation failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    validationRunner() = [&](const Context&, const std::string& command, const std::string& dir) {
      asked.push_back(command + " " + dir);
      return c.run;
    };
    auto got = Validate(Context(), "claude", "/p/demo");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(asked, std::vector<std::string>{"claude /p/demo"});
    EXPECT_EQ(got->Skipped, c.want.Skipped);
    EXPECT_EQ(got->ToolError, c.want.ToolError);
    EXPECT_EQ(got->Message, c.want.Message);
    EXPECT_EQ(got->Summary, c.want.Summary);
    EXPECT_EQ(got->Output, c.want.Output);
    EXPECT_EQ(got->Passed, c.want.Passed);
  }

  bool ran = false;
  validationRunner() = [&](const Context&, const std::string&, const std::string&) {
    ran = true;
    return ValidateRun{};
  };
  auto none = Validate(Context(), "", "/p/demo");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Skipped);
  EXPECT_EQ(none->Message, "未安装,跳过校验");
  EXPECT_FALSE(ran);
}

TEST_F(ValidateTest, TheRealRunnerKeepsBothStreams) {
  const std::string agent = script("agent", R"(echo "args: $*"
echo to-err >&2
echo last
exit 3
)");
  ValidateRun r = ExecValidateRunner(Context(), agent, "/some dir");
  EXPECT_EQ(r.ExitCode, 3);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Stdout, "args: plugin validate /some dir --json\nlast\n");
  EXPECT_NE(r.Combined.find("args: plugin validate /some dir --json\n"), std::string::npos) << r.Combined;
  EXPECT_NE(r.Combined.find("to-err\n"), std::string::npos) << r.Combined;
  EXPECT_EQ(r.Combined.size(), r.Stdout.size() + 7);

  ValidateRun missing = ExecValidateRunner(Context(), tmp_.path() + "/no-such-agent", "/x");
  EXPECT_EQ(missing.ExitCode, -1);
  EXPECT_TRUE(missing.Err);
}

TEST_F(ValidateTest, AChattyAgentIsKeptToTheCap) {
  const std::string agent = script("chatty", "head -c 3145728 /dev/zero | tr '\\0' a\nhead -c 2097152 /dev/zero >&2\n");
  ValidateRun r = ExecValidateRunner(Context(), agent, "/x");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Stdout.size(), kValidateOutputCap);
  EXPECT_EQ(r.Combined.size(), 2 * kValidateOutputCap);
}

TEST_F(ValidateTest, AnAgentThatLeavesAChildHoldingItsOutputStillEnds) {
  const std::string agent = script("leaver", "echo '{}'\nsleep 600 &\nexit 0\n");
  ValidateRun r = ExecValidateRunner(Context(), agent, "/x");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stdout, "{}\n");
}

TEST_F(ValidateTest, TheTimeLimitKillsTheAgentAndWhatItStarted) {
  const std::string pidFile = tmp_.path() + "/child.pid";
  const std::string agent = script("hung", "sleep 600 &\necho $! > '" + pidFile + "'\nwait\n");
  validationTimeout() = std::chrono::milliseconds(500);
  auto got = Validate(Context(), agent, "/x");
  ASSERT_FALSE(got);
  ASSERT_NE(AsError(got.error()), nullptr);
  EXPECT_EQ(AsError(got.error())->Kind, "failed");
  EXPECT_EQ(got.error().message(), "failed: 校验超时: context deadline exceeded");
  std::string pid;
  std::ifstream(pidFile) >> pid;
  ASSERT_FALSE(pid.empty());
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    gone = testutil::GoneOrZombie(std::stoi(pid));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the agent's child " << pid << " still runs";
}

TEST(ValidateSummary, Findings) {
  struct Case {
    std::string stdoutText;
    std::string want;
  };
  const std::vector<Case> cases = {
      {kReport, "plugin.json: bad; w"},
      {R"({"manifest":{"errors":[{"path":"a","message":""},{"path":"","message":""}],"warnings":[{"message":"m"}]},)"
       R"("contents":[{"errors":[{"path":"skills/x","message":"e"}]},null,{"warnings":[{"path":"p","message":"v"}]}]})",
       "a: ; m; skills/x: e; p: v"},
      {"Validation passed", ""},
      {"", ""},
      {R"({"manifest":{"errors":"oops"}})", ""},
      {R"({"manifest":{"errors":[{"path":1,"message":"x"}]}})", ""},
      {R"({"success":true,"manifest":{"errors":[],"warnings":[]},"contents":[]})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(buildValidateSummary(c.stdoutText), c.want) << c.stdoutText;
}

TEST(NextStepsTest, Commands) {
  GenerateResult market;
  market.PluginDir = "/home/ann/My Plugins/team/plugins/demo";
  market.MarketplaceDir = "/home/ann/My Plugins/team";
  NextSteps m = BuildNextSteps("claude", "demo", "team", market);
  EXPECT_EQ(m.LocalAddMarketplace, "claude plugin marketplace add \"/home/ann/My Plugins/team\"");
  EXPECT_EQ(m.LocalInstall, "claude plugin install demo@team");
  EXPECT_EQ(m.TeamAddMarketplace, "claude plugin marketplace add <owner>/<repo>");
  EXPECT_EQ(m.ResellerNote,
            "推送到团队的 Git 仓库后,把上面「团队安装」那条命令换成你仓库的 owner/repo "
            "发给客户或成员;经销商白标场景下,可以把这份说明和安装包一起分发。");
  EXPECT_EQ(m.SourceURLs, (std::vector<std::string>{
                              "https://code.claude.com/docs/en/plugins/manifest-reference",
                              "https://code.claude.com/docs/en/plugins/marketplace-reference",
                              "https://code.claude.com/docs/en/hooks",
                              "https://code.claude.com/docs/en/plugins/loading",
                              "https://code.claude.com/docs/en/plugins/cli-reference",
                          }));

  market.MarketplaceDir = "/srv/team";
  NextSteps bare = BuildNextSteps("", "demo", "", market);
  EXPECT_EQ(bare.LocalAddMarketplace, "<cli> plugin marketplace add /srv/team");
  EXPECT_EQ(bare.LocalInstall, "<cli> plugin install demo@");
  EXPECT_EQ(bare.TeamAddMarketplace, "<cli> plugin marketplace add <owner>/<repo>");

  GenerateResult alone;
  alone.PluginDir = "/out/with\ttab/demo";
  NextSteps a = BuildNextSteps("claude", "demo", "", alone);
  EXPECT_EQ(a.LocalAddMarketplace, "");
  EXPECT_EQ(a.TeamAddMarketplace, "");
  EXPECT_EQ(a.LocalInstall, "claude --plugin-dir \"/out/with\ttab/demo\"");
  EXPECT_EQ(a.ResellerNote, "这是一个没有市场的单体插件目录,适合先自己试用;要分发给团队或客户,回到第 4 步打开「生成本地市场」。");
  EXPECT_EQ(a.SourceURLs.size(), 5u);
}

}  // namespace
}  // namespace deck::pluginstudio
