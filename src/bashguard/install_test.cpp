#include "bashguard/install.h"


#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testutil.h"
#include "hooksmgr/test_files.h"

namespace deck::bashguard {
namespace {

using namespace hooksmgr::testfiles;

std::string golden(const std::string& name) { return slurp(std::string(DECK_BASHGUARD_TESTDATA) + "/" + name); }

class GuardInstall : public ::testing::Test {
 protected:
  testutil::TempDir dir_{"guardinstall"};
  std::string path_ = dir_.path() + "/cfg/settings.json";
  // A program that exists, so the status reports no issue.
  std::string exe_ = dir_.path() + "/kavra-deck";
  void SetUp() override { spit(exe_, "#!/bin/sh\n"); }
};

TEST_F(GuardInstall, IntoAMissingFile) {
  ASSERT_TRUE(InstallHookExec(path_, "/opt/kavra/kavra-deck", {"--bashguard"}));
  EXPECT_EQ(slurp(path_), golden("guard_missing_after.json"));
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_FALSE(Exists(path_ + std::string(kGuardBackupSuffix)));
}

TEST_F(GuardInstall, WidensABashOnlyGroupAndKeepsItsOtherHandlersFirst) {
  ::mkdir((dir_.path() + "/cfg").c_str(), 0700);
  const std::string before = golden("guard_bash_before.json");
  spit(path_, before);
  ::chmod(path_.c_str(), 0640);
  auto st = CheckClaudeHook(path_);
  EXPECT_TRUE(st.Installed);
  EXPECT_TRUE(st.NeedsUpgrade);
  EXPECT_FALSE(st.CoversPowerShell);
  EXPECT_EQ(st.Matcher, "Bash");

  ASSERT_TRUE(InstallHookExec(path_, "/opt/kavra/kavra-deck", {"--bashguard"}));
  EXPECT_EQ(slurp(path_), golden("guard_bash_after.json"));
  EXPECT_EQ(modeOf(path_), 0640u);
  const std::string backup = path_ + std::string(kGuardBackupSuffix);
  EXPECT_EQ(slurp(backup), before);
  EXPECT_EQ(modeOf(backup), 0600u);

  st = CheckClaudeHook(path_);
  EXPECT_TRUE(st.CoversPowerShell);
  EXPECT_EQ(st.Matcher, "Bash|PowerShell");
  EXPECT_EQ(st.HookCmd, "/opt/kavra/kavra-deck --bashguard");
  // Installing again changes nothing.
  const std::string once = slurp(path_);
  ASSERT_TRUE(InstallHookExec(path_, "/opt/kavra/kavra-deck", {"--bashguard"}));
  EXPECT_EQ(slurp(path_), once);
}

TEST_F(GuardInstall, AnyMatcherKeepsItsMatcher) {
  for (const char* m : {"", "*"}) {
    spit(dir_.path() + "/s.json", std::string(R"({"hooks":{"PreToolUse":[{"matcher":")") + m +
                                      R"(","hooks":[{"type":"command","command":"/x","_kavra":"kavra-bashguard"}]}]}})");
    ASSERT_TRUE(InstallHookExec(dir_.path() + "/s.json", exe_, {"--bashguard"}));
    auto st = CheckClaudeHook(dir_.path() + "/s.json");
    EXPECT_EQ(st.Matcher, m);
    EXPECT_FALSE(st.NeedsUpgrade) << m;
    EXPECT_TRUE(st.CoversPowerShell) << m;
    EXPECT_EQ(st.Issue, "");
  }
}

TEST_F(GuardInstall, UninstallTakesOnlyTheGuard) {
  ::mkdir((dir_.path() + "/cfg").c_str(), 0700);
  spit(path_, golden("guard_bash_before.json"));
  ASSERT_TRUE(UninstallClaudeHook(path_));
  const std::string out = slurp(path_);
  EXPECT_EQ(out.find("kavra-bashguard"), std::string::npos) << out;
  EXPECT_NE(out.find("/bin/audit"), std::string::npos) << out;
  EXPECT_NE(out.find("\"matcher\": \"Bash\""), std::string::npos) << out;

  spit(path_, R"({"hooks":{"PreToolUse":[{"matcher":"Bash|PowerShell","hooks":[{"command":"/x","_kavra":"kavra-bashguard"}]}]}})");
  ASSERT_TRUE(UninstallClaudeHook(path_));
  // The compact file stays compact: only the guard's list went.
  EXPECT_EQ(slurp(path_), "{\"hooks\":{}}");
  // A missing file is left missing.
  ASSERT_TRUE(UninstallClaudeHook(dir_.path() + "/none.json"));
  EXPECT_FALSE(Exists(dir_.path() + "/none.json"));
}

// The user's own layout: keys out of byte order, tab indentation, a compact
// line. Installing and removing the guard touch only the PreToolUse list.
TEST_F(GuardInstall, KeepsEveryOtherLineOfTheUsersFile) {
  ::mkdir((dir_.path() + "/cfg").c_str(), 0700);
  const std::string before =
      "{\n"
      "\t\"model\": \"opus\",\n"
      "\t\"env\": {\"B\": \"2\", \"A\": \"1\"},\n"
      "\t\"hooks\": {\n"
      "\t\t\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"/bin/done\"}]}]\n"
      "\t},\n"
      "\t\"apiKeyHelper\": \"/bin/key\"\n"
      "}\n";
  spit(path_, before);
  ASSERT_TRUE(InstallHookExec(path_, "/opt/kavra/kavra-deck", {"--bashguard"}));
  const std::string after = slurp(path_);
  EXPECT_EQ(after,
            "{\n"
            "\t\"model\": \"opus\",\n"
            "\t\"env\": {\"B\": \"2\", \"A\": \"1\"},\n"
            "\t\"hooks\": {\n"
            "\t\t\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"/bin/done\"}]}],\n"
            "\t\t\"PreToolUse\": [\n"
            "\t\t\t{\n"
            "\t\t\t\t\"matcher\": \"Bash|PowerShell\",\n"
            "\t\t\t\t\"hooks\": [\n"
            "\t\t\t\t\t{\n"
            "\t\t\t\t\t\t\"type\": \"command\",\n"
            "\t\t\t\t\t\t\"command\": \"/opt/kavra/kavra-deck\",\n"
            "\t\t\t\t\t\t\"args\": [\n"
            "\t\t\t\t\t\t\t\"--bashguard\"\n"
            "\t\t\t\t\t\t],\n"
            "\t\t\t\t\t\t\"_kavra\": \"kavra-bashguard\"\n"
            "\t\t\t\t\t}\n"
            "\t\t\t\t]\n"
            "\t\t\t}\n"
            "\t\t]\n"
            "\t},\n"
            "\t\"apiKeyHelper\": \"/bin/key\"\n"
            "}\n");
  ASSERT_TRUE(UninstallClaudeHook(path_));
  EXPECT_EQ(slurp(path_), before);
}

TEST_F(GuardInstall, RefusesWhatIsNotPlainJSON) {
  ::mkdir((dir_.path() + "/cfg").c_str(), 0700);
  for (const std::string bad : {"{// c\n}", "\xEF\xBB\xBF{}", "{\"a\":1,}", "[]"}) {
    spit(path_, bad);
    auto in = InstallHookExec(path_, exe_, {"--bashguard"});
    ASSERT_FALSE(in);
    EXPECT_NE(in.error().message().find("refusing to overwrite it"), std::string::npos) << in.error().message();
    auto un = UninstallClaudeHook(path_);
    ASSERT_FALSE(un);
    EXPECT_NE(un.error().message().find("refusing to modify it"), std::string::npos);
    EXPECT_EQ(slurp(path_), bad);
    EXPECT_NE(CheckClaudeHook(path_).Issue.find("isn't valid JSON"), std::string::npos);
  }
}

TEST_F(GuardInstall, StatusReportsAMissingProgram) {
  ASSERT_TRUE(InstallHookExec(path_, exe_, {"--bashguard"}));
  auto st = CheckClaudeHook(path_);
  EXPECT_TRUE(st.Installed);
  EXPECT_EQ(st.Issue, "");
  EXPECT_FALSE(st.NeedsUpgrade);
  EXPECT_EQ(st.Tool, "claude");
  ::unlink(exe_.c_str());
  st = CheckClaudeHook(path_);
  EXPECT_NE(st.Issue.find(exe_), std::string::npos) << st.Issue;
  EXPECT_NE(st.Issue.find("the guard's executable is missing"), std::string::npos);
  EXPECT_TRUE(st.NeedsUpgrade);
  // A bare program name is not looked for.
  ASSERT_TRUE(InstallHookExec(path_, "kavra-deck", {"--bashguard"}));
  EXPECT_EQ(CheckClaudeHook(path_).Issue, "");
  EXPECT_EQ(CheckClaudeHook("/home/u/.quarn/settings.json").Tool, "quarn");
  EXPECT_FALSE(CheckClaudeHook(dir_.path() + "/none.json").Installed);
  EXPECT_EQ(InstallHookExec(path_, "", {}).error().message(), "hook executable required");
}

TEST(GuardMatcher, CoversAndUnion) {
  struct Case {
    std::string matcher;
    bool coversBoth;
    std::string widened;
  };
  const std::vector<Case> cases = {
      {"", true, ""},
      {" * ", true, "*"},
      {"Bash", false, "Bash|PowerShell"},
      {"Edit| bash |", false, "Edit|bash|PowerShell"},
      {"powershell|BASH", true, "powershell|BASH"},
      {"Bash|Bash|Edit", false, "Bash|Edit|PowerShell"},
      {"Ba.*", false, "Ba.*|Bash|PowerShell"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matcherCoversAll(c.matcher, {"Bash", "PowerShell"}), c.coversBoth) << c.matcher;
    EXPECT_EQ(unionMatcher(c.matcher, {"Bash", "PowerShell"}), c.widened) << c.matcher;
  }
}

TEST(GuardMatcher, HookExecutable) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/k/kavra-deck --bashguard", "/opt/k/kavra-deck"},
      {"\"/opt/my dir/kavra-deck\" --bashguard", "/opt/my dir/kavra-deck"},
      {"\"/opt/open --bashguard", "\"/opt/open --bashguard"},
      {"kavra-deck --bashguard", ""},
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hookExecutable(in), want) << in;
}

}  // namespace
}  // namespace deck::bashguard
