/*
 * Drives the hooks editor and the command guard by method name through the binding table, against
 * real files in a temporary folder. The fixture swaps the process-wide providers for ones that
 * point at that folder, then registers the methods on a fresh table. The tests call them with
 * positional JSON arguments and check both the returned JSON and the bytes on disk. The settings
 * file does not exist until a test or a called method writes it.
 */
#include <gtest/gtest.h>

#include <thread>


#include "app/agenthooks/register.h"
#include "base/files.h"
#include "base/testutil.h"
#include "hooksmgr/test_files.h"

namespace deck::app {
namespace {

using namespace hooksmgr::testfiles;

// Each test works on its own settings file, data folder and program path,
// through the same table the page calls.
class AgentHooksFront : public ::testing::Test {
 protected:
  // The providers are shared by the whole process, so the current set is copied before it is
  // changed. Registering last is fine, since the bound methods look the providers up on each call.
  void SetUp() override {
    saved_ = agentHooksProviders();
    auto& p = agentHooksProviders();
    p.settingsPath = [this] { return path_; };
    p.exePath = [this]() -> Result<std::string> { return exe_; };
    p.dataDir = [this] { return tmp_.path(); };
    spit(exe_, "#!/bin/sh\n");
    ASSERT_TRUE(RegisterAgentHooksBindings(table_));
  }
  // Without this, code running later in the process would call lambdas that point into a destroyed
  // fixture.
  void TearDown() override { agentHooksProviders() = saved_; }

  Result<bind::Json> call(std::string_view name, bind::Json args = bind::Json::array()) {
    return table_.Call(name, args);
  }

  // Declared first because path_ and exe_ are built from it, and members are initialised in
  // declaration order.
  testutil::TempDir tmp_{"agenthooks"};
  std::string path_ = tmp_.path() + "/settings.json";
  std::string exe_ = tmp_.path() + "/kavra-deck";
  AgentHooksProviders saved_;
  bind::BindingTable table_;
};

TEST_F(AgentHooksFront, AddSnapshotsFirstAndRestoreGoesBack) {
  spit(path_, R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "/bin/a"}]}]}})");
  const std::string before = slurp(path_);
  EXPECT_EQ(*call("HasClaudeHooksSnapshot"), false);
  auto add = call("AddClaudeHook", bind::Json::array({{{"event", "PreToolUse"}, {"matcher", "Bash"},
                                                       {"command", "/bin/lint"}, {"args", {"-q"}}, {"timeout", 10}}}));
  ASSERT_TRUE(add) << add.error().message();
  EXPECT_EQ(*call("HasClaudeHooksSnapshot"), true);
  // The backup holds the exact bytes from before the add, not a re-encoded copy.
  EXPECT_EQ(slurp(hooksmgr::BackupPath(path_)), before);
  auto list = call("ListClaudeHooks");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // PreToolUse is listed first although Stop was already in the file. The async key is missing
  // because false is not written.
  EXPECT_EQ((*list)[0], bind::Json::parse(R"({"event":"PreToolUse","matcher":"Bash","command":"/bin/lint",
                                               "args":["-q"],"timeout":10,"managed":false})"));
  ASSERT_TRUE(call("RestoreClaudeHooksSnapshot"));
  list = call("ListClaudeHooks");
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["command"], "/bin/a");
}

TEST_F(AgentHooksFront, RemoveRefusesTheGuardAndWritesNothing) {
  ASSERT_TRUE(call("BashGuardInstallClaude"));
  const std::string installed = slurp(path_);
  // With args left out the key accepts any arguments, so the guard's own --bashguard does not keep
  // it from matching; the refusal has to come from the managed check.
  auto rm = call("RemoveClaudeHook", bind::Json::array({{{"event", "PreToolUse"}, {"matcher", "Bash|PowerShell"},
                                                         {"command", exe_}}}));
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error().message(), "hooksmgr: refusing to remove a Deck-managed hook");
  EXPECT_EQ(slurp(path_), installed);
  auto status = call("BashGuardClaudeStatus");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["installed"], true);
  EXPECT_EQ((*status)["hookCmd"], exe_ + " --bashguard");
  EXPECT_EQ((*status)["coversPowerShell"], true);
  EXPECT_FALSE(status->contains("issue"));
  ASSERT_TRUE(call("BashGuardUninstallClaude"));
  EXPECT_EQ((*call("BashGuardClaudeStatus"))["installed"], false);
}

TEST_F(AgentHooksFront, KeyArgsAbsentMeansAnyPresentMeansExactly) {
  spit(path_, R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "/a"},
                                                {"type": "command", "command": "/a", "args": ["x"]}]}]}})");
  // An empty args list matches just the hook without arguments, so the entry with "x" stays. The
  // next removal leaves args out and takes that one too.
  ASSERT_TRUE(call("RemoveClaudeHook", bind::Json::array({{{"event", "Stop"}, {"command", "/a"}, {"args", bind::Json::array()}}})));
  EXPECT_EQ(call("ListClaudeHooks")->size(), 1u);
  ASSERT_TRUE(call("RemoveClaudeHook", bind::Json::array({{{"event", "Stop"}, {"command", "/a"}}})));
  EXPECT_TRUE(call("ListClaudeHooks")->empty());
}

TEST_F(AgentHooksFront, WholeHooksValueThroughTheSectionReader) {
  // The comment line is not strict JSON, so the reader has to accept it, and a file without a
  // hooks member has to read as an empty object.
  spit(path_, "{\n  // keep me\n  \"model\": \"opus\"\n}\n");
  EXPECT_EQ(*call("GetClaudeHooks"), bind::Json::object());
  ASSERT_TRUE(call("SaveClaudeHooks", bind::Json::array({{{"Stop", {{{"hooks", {{{"type", "command"}, {"command", "/z"}}}}}}}}})));
  const std::string out = slurp(path_);
  EXPECT_NE(out.find("// keep me"), std::string::npos) << out;
  EXPECT_EQ((*call("GetClaudeHooks"))["Stop"][0]["hooks"][0]["command"], "/z");

  // Replaced after registration, which works because the path is asked for at call time.
  agentHooksProviders().settingsPath = [] { return std::string(); };
  for (const char* m : {"GetClaudeHooks", "RestoreClaudeHooksSnapshot"}) {
    auto r = call(m);
    ASSERT_FALSE(r) << m;
    EXPECT_EQ(r.error().message(), kSettingsPathUnavailable) << m;
  }
  EXPECT_EQ(call("SaveClaudeHooks", bind::Json::array({bind::Json::object()})).error().message(),
            kSettingsPathUnavailable);
}

TEST_F(AgentHooksFront, WritersAtTheSameTimeLoseNothing) {
  // The guard installer and the hooks editor rewrite the same file; each
  // must see the other's change.
  constexpr int kRounds = 15;
  // Each add uses its own command, /bin/n0 to /bin/n14, so a lost update shows up as fewer than 15
  // Stop entries. The 15 installs must still leave a single managed entry.
  std::thread guard([&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(call("BashGuardInstallClaude"));
  });
  std::thread editor([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(call("AddClaudeHook", bind::Json::array({{{"event", "Stop"}, {"command", "/bin/n" + std::to_string(i)}}})));
    }
  });
  guard.join();
  editor.join();
  auto list = call("ListClaudeHooks");
  ASSERT_TRUE(list);
  int stops = 0, guards = 0;
  for (const auto& e : *list) {
    if (e["event"] == "Stop") ++stops;
    if (e["managed"] == true) ++guards;
  }
  EXPECT_EQ(stops, kRounds);
  EXPECT_EQ(guards, 1);
}

TEST_F(AgentHooksFront, EventsRulesAndTestBench) {
  auto events = call("ClaudeHookEvents");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 8u);
  EXPECT_EQ((*events)[0], "PreToolUse");
  auto rules = call("BashGuardListRules");
  ASSERT_TRUE(rules);
  // An exact count, so adding or dropping a default rule means changing this number.
  EXPECT_EQ(rules->size(), 33u);
  EXPECT_TRUE((*rules)[0].contains("reasonEn"));

  auto ps = call("BashGuardTestCommandForShell", bind::Json::array({"Remove-Item -Recurse C:\\", "powershell"}));
  ASSERT_TRUE(ps) << ps.error().message();
  EXPECT_EQ((*ps)["allowed"], false);
  EXPECT_EQ((*ps)["rule"]["id"], "ps-remove-item-root");
  // Runs of spaces shrink to one and the trailing shell comment goes. An allowed result carries
  // neither rule nor reason.
  auto ok = call("BashGuardTestCommand", bind::Json::array({"ls   -la  # listing"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, bind::Json::parse(R"({"allowed":true,"normalizedCommand":"ls -la"})"));
  auto reset = call("BashGuardTestCommand", bind::Json::array({"git reset --hard"}));
  EXPECT_EQ((*reset)["allowed"], false);

  auto preview = call("BashGuardPreviewUpgrade");
  ASSERT_TRUE(preview);
  EXPECT_EQ(*preview, bind::Json({{"matcher", "Bash|PowerShell"}, {"command", exe_}, {"args", {"--bashguard"}}}));
  // No block log exists in the temporary folder, and that must read as an empty list, not as a
  // failure.
  auto blocks = call("BashGuardRecentBlocks", bind::Json::array({50}));
  ASSERT_TRUE(blocks);
  EXPECT_TRUE(blocks->empty());
}

}  // namespace
}  // namespace deck::app
