#include <filesystem>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "plugins/backup.h"
#include "plugins/driver.h"
#include "plugins/testfiles.h"

namespace deck::plugins {
namespace {

namespace fs = std::filesystem;
using testing::Put;
using testing::Slurp;

constexpr std::string_view kLayout = "{\n    \"model\": \"opus\",\n    \"enabledPlugins\": {\n        \"other@m\": true\n    }\n}\n";

// The agent's enable and disable, as scripted per test.
struct Agent {
  std::string enableHelp = "Usage: claude plugin enable [options] <plugin>\n  -s, --scope <scope>\n  --json\n";
  RunResult answer{"", "", 0, std::nullopt, false};
  std::function<void()> during;  // what the agent does to the files while it runs
  std::vector<std::string> runs;

  Runner runner() {
    return [this](const Context&, const std::string&, const std::vector<std::string>& args, const std::string&) {
      runs.push_back(Join(args, " "));
      if (args.back() == "--help") {
        RunResult r;
        r.Stdout = enableHelp;
        r.ExitCode = 0;
        return r;
      }
      if (during) during();
      return answer;
    };
  }
};

class PluginEnable : public ::testing::Test {
 protected:
  void SetUp() override {
    user = tmp.path() + "/home/.claude/settings.json";
    project = tmp.path() + "/proj/.claude/settings.json";
    local = tmp.path() + "/proj/.claude/settings.local.json";
    root = tmp.path() + "/plugins-backup";
  }
  OpResult set(std::string_view id, std::string_view scope, bool enabled, std::string_view projectPath = "x") {
    CLI c;
    c.Bin = "/opt/claude";
    c.Dir = tmp.path();
    c.Run = agent.runner();
    c.Probes = nullptr;
    return c.SetEnabled(Context(), id, scope, enabled, user, projectPath == "x" ? project : std::string(projectPath),
                        projectPath == "x" ? local : std::string(projectPath), root);
  }
  size_t backups() const { return fs::exists(root) ? std::distance(fs::directory_iterator(root), {}) : 0; }

  testutil::TempDir tmp;
  Agent agent;
  std::string user, project, local, root;
};

TEST_F(PluginEnable, RefusalsBeforeAnything) {
  struct Case {
    OpResult got;
    std::string message, method, nextStep;
  };
  const std::vector<Case> cases = {
      {set("bad id", "user", true), "插件编号不合法", "cli", ""},
      {set("demo@m", "managed", true), "作用域只能是用户级、项目级或本机项目级", "cli", ""},
      {set("demo@m", "project", true, ""), "项目级与本机项目级需要先选择一个项目目录", "", "choose-project"},
      {set("demo@m", "local", false, ""), "项目级与本机项目级需要先选择一个项目目录", "", "choose-project"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.Code, "invalid") << c.message;
    EXPECT_EQ(c.got.Message, c.message);
    EXPECT_EQ(c.got.Method, c.method);
    EXPECT_EQ(c.got.NextStep, c.nextStep);
  }
  EXPECT_EQ(cases[3].got.Op, "disable");
  EXPECT_TRUE(agent.runs.empty());
  EXPECT_EQ(backups(), 0u);

  CLI none;
  auto missing = none.SetEnabled(Context(), "demo@m", "user", true, user, "", "", root);
  EXPECT_EQ(missing.Code, "not-installed");
  EXPECT_EQ(missing.Method, "cli");
  EXPECT_EQ(backups(), 0u);
}

TEST_F(PluginEnable, DirectWriteWithoutAScopeOption) {
  for (const std::string help : {"Usage: claude plugin enable [options] <plugin>\n  --json\n",
                                 "Usage: claude plugin [options] [command]\n  list\n"}) {
    agent = Agent();
    agent.enableHelp = help;
    Put(tmp.path(), "home/.claude/settings.json", kLayout);
    auto r = set("demo@m", "user", false);
    EXPECT_TRUE(r.Success) << r.Message;
    EXPECT_EQ(r.Code, "ok");
    EXPECT_EQ(r.Op, "disable");
    EXPECT_EQ(r.Method, "settings");
    EXPECT_EQ(r.Fallback, "no-scope-flag");
    EXPECT_EQ(r.Message, "命令行工具不支持按作用域启停,已直接改写设置文件(改前已备份,可撤销)");
    EXPECT_EQ(r.Command, "");
    EXPECT_EQ(r.Dir, tmp.path());
    ASSERT_TRUE(r.Change.has_value());
    EXPECT_EQ(r.Change->Path, user);
    EXPECT_FALSE(r.Change->Before.has_value());
    EXPECT_EQ(r.Change->After, false);
    EXPECT_EQ(agent.runs, std::vector<std::string>{"plugin disable --help"});
    // The user's four-space layout stays; only the flag is new.
    EXPECT_EQ(Slurp(user),
              "{\n    \"model\": \"opus\",\n    \"enabledPlugins\": {\n        \"other@m\": true,\n"
              "        \"demo@m\": false\n    }\n}\n");
    ASSERT_FALSE(r.BackupID.empty());
    EXPECT_EQ(Restore(root, r.BackupID).Code, "ok");
    EXPECT_EQ(Slurp(user), kLayout);
  }
}

TEST_F(PluginEnable, ThroughTheAgent) {
  Put(tmp.path(), "proj/.claude/settings.json", kLayout);
  agent.answer.Stdout = R"({"outcome":"ok","message":"Enabled demo@m"})";
  agent.during = [&] { Put(tmp.path(), "proj/.claude/settings.json", "{\"enabledPlugins\": {\"demo@m\": true}}"); };
  auto r = set("demo@m", "project", true);
  EXPECT_EQ(r.Code, "ok");
  EXPECT_EQ(r.Method, "cli");
  EXPECT_EQ(r.Message, "Enabled demo@m");
  EXPECT_EQ(r.Command, "claude plugin enable demo@m --scope project --json");
  EXPECT_FALSE(r.BackupID.empty());
  EXPECT_EQ(r.Change->Scope, "project");

  // Already in that state: the file did not change, so no backup stays.
  agent.during = nullptr;
  agent.answer = RunResult{"", "Plugin demo@m is already enabled", 1, std::nullopt, false};
  const size_t before = backups();
  auto already = set("demo@m", "project", true);
  EXPECT_TRUE(already.Success);
  EXPECT_EQ(already.Code, "already");
  EXPECT_EQ(already.Method, "cli");
  EXPECT_EQ(already.BackupID, "");
  EXPECT_EQ(backups(), before);
}

TEST_F(PluginEnable, ScopeMismatchWritesTheFile) {
  Put(tmp.path(), "proj/.claude/settings.local.json", "{}\n");
  agent.answer = RunResult{"progress\n", "Error: Plugin demo@m is installed at project scope, not local", 1,
                           std::nullopt, false};
  auto r = set("demo@m", "local", true);
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Method, "settings");
  EXPECT_EQ(r.Fallback, "scope-mismatch");
  EXPECT_TRUE(r.Message.ends_with("命令行原话:Error: Plugin demo@m is installed at project scope, not local")) << r.Message;
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr, "");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(Slurp(local), "{\"enabledPlugins\":{\"demo@m\":true}}\n");  // a compact file stays compact
  EXPECT_FALSE(r.BackupID.empty());
}

TEST_F(PluginEnable, UnchangedAndFailedWrites) {
  agent.enableHelp = "Usage: claude plugin enable <plugin>\n";
  const std::string same = "{\n  \"enabledPlugins\": {\n    \"demo@m\": true\n  }\n}\n";
  Put(tmp.path(), "home/.claude/settings.json", same);
  auto unchanged = set("demo@m", "user", true);
  EXPECT_EQ(unchanged.Code, "ok");
  EXPECT_EQ(unchanged.Change->Before, true);
  EXPECT_EQ(unchanged.BackupID, "");
  EXPECT_EQ(backups(), 0u);

  // Not valid JSON: refused at the preview, no backup.
  Put(tmp.path(), "home/.claude/settings.json", "{ broken");
  auto bad = set("demo@m", "user", true);
  EXPECT_EQ(bad.Code, "failed");
  EXPECT_EQ(bad.NextStep, "open-file");
  EXPECT_EQ(bad.Method, "settings");
  EXPECT_TRUE(bad.Message.starts_with("设置文件不是合法 JSON,先修好再试:")) << bad.Message;
  ASSERT_TRUE(bad.Change.has_value());
  EXPECT_EQ(bad.Change->Key, "enabledPlugins");
  EXPECT_FALSE(bad.Change->Created);
  EXPECT_EQ(backups(), 0u);

  // The write itself fails (enabledPlugins is no object): the file stays, the backup goes.
  Put(tmp.path(), "home/.claude/settings.json", "{\"enabledPlugins\": null}");
  auto failed = set("demo@m", "user", true);
  EXPECT_EQ(failed.Code, "failed");
  EXPECT_EQ(failed.NextStep, "open-file");
  EXPECT_TRUE(failed.Message.starts_with("写入设置文件失败,原文件未改动:")) << failed.Message;
  EXPECT_EQ(Slurp(user), "{\"enabledPlugins\": null}");
  EXPECT_EQ(backups(), 0u);
}

TEST_F(PluginEnable, FailedProbeAndTimeout) {
  Put(tmp.path(), "home/.claude/settings.json", "{}");
  CLI c;
  c.Bin = "/opt/claude";
  c.Run = [](const Context&, const std::string&, const std::vector<std::string>&, const std::string&) {
    RunResult r;
    r.Err = Error("fork/exec /opt/claude: permission denied");
    return r;
  };
  auto probeFailed = c.SetEnabled(Context(), "demo@m", "user", true, user, "", "", root);
  EXPECT_EQ(probeFailed.Code, "failed");
  EXPECT_EQ(probeFailed.Method, "cli");
  EXPECT_EQ(probeFailed.Message, "无法运行这个命令行工具:探测失败:fork/exec /opt/claude: permission denied");
  EXPECT_EQ(probeFailed.Reason, "");
  EXPECT_EQ(backups(), 0u);

  // A run cut off at its limit keeps the backup of what it changed meanwhile.
  agent.answer = RunResult{"", "", -1, ErrContextDeadlineExceeded(), true};
  agent.during = [&] { Put(tmp.path(), "home/.claude/settings.json", "{\"half\": 1}"); };
  auto timedOut = set("demo@m", "user", true);
  EXPECT_EQ(timedOut.Code, "timeout");
  EXPECT_FALSE(timedOut.BackupID.empty());
  EXPECT_EQ(Restore(root, timedOut.BackupID).Code, "ok");
  EXPECT_EQ(Slurp(user), "{}");
}

}  // namespace
}  // namespace deck::plugins
