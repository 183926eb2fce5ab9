#include "plugins/driver.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "plugins/json.h"
#include "plugins/testfiles.h"

namespace deck::plugins {
namespace {

using namespace std::chrono_literals;

// A help text in the agent's style for the subcommand words and options.
std::string helpText(const std::string& usage, const std::vector<std::string>& flags) {
  std::string text = "Usage: claude " + usage + " [options] <plugin>\n\nOptions:\n";
  for (const auto& f : flags) text += "  " + f + "  something\n";
  return text + "  -h, --help  Display help for command\n";
}

// A scripted agent: answers by the arguments, records every run.
struct FakeAgent {
  std::map<std::string, RunResult> answers;  // joined arguments -> result
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> dirs;
  std::mutex mu;

  // usage: the words as the usage line shows them ("plugin install|i").
  void help(const std::string& usage, const std::vector<std::string>& flags, int exit = 0) {
    RunResult r;
    r.Stdout = helpText(usage, flags);
    r.ExitCode = exit;
    std::vector<std::string> words;
    for (const auto& w : Split(usage, " ")) words.push_back(Split(w, "|")[0]);
    answers[Join(words, " ") + " --help"] = r;
  }
  void answer(const std::string& args, std::string out, std::string err = "", int exit = 0) {
    RunResult r;
    r.Stdout = std::move(out);
    r.Stderr = std::move(err);
    r.ExitCode = exit;
    answers[args] = r;
  }
  size_t count(const std::string& args) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& r : runs) n += Join(r, " ") == args;
    return n;
  }
  Runner runner() {
    return [this](const Context&, const std::string&, const std::vector<std::string>& args, const std::string& dir) {
      std::lock_guard lock(mu);
      runs.push_back(args);
      dirs.push_back(dir);
      auto it = answers.find(Join(args, " "));
      if (it != answers.end()) return it->second;
      RunResult r;
      r.Stderr = "error: unknown command";
      r.ExitCode = 1;
      return r;
    };
  }
};

class PluginDriver : public ::testing::Test {
 protected:
  CLI cli() {
    CLI c;
    c.Bin = "/opt/tools/claude";
    c.Dir = "/work/p";
    c.Run = agent.runner();
    c.Probes = &probes;
    c.Clock = &clock;
    return c;
  }
  FakeAgent agent;
  ProbeCache probes;
  FakeClock clock;
};

TEST_F(PluginDriver, RefusalsRunNothing) {
  const CLI c = cli();
  testutil::TempDir tmp;
  const Context ctx;
  struct Case {
    OpResult got;
    std::string op;
    std::string message;
  };
  const std::string longID(201, 'a');
  const std::vector<Case> cases = {
      {c.RemoveMarketplace(ctx, "../up"), "marketplace-remove", "市场名不合法"},
      {c.UpdateMarketplace(ctx, "-x"), "marketplace-update", "市场名不合法"},
      {c.Install(ctx, longID, "user"), "install", "插件编号不合法"},
      {c.Install(ctx, "a..b@m", "user"), "install", "插件编号不合法"},
      {c.Install(ctx, "demo@m", ""), "install", "作用域只能是用户级、项目级或本机项目级"},
      {c.Install(ctx, "demo@m", "managed"), "install", "作用域只能是用户级、项目级或本机项目级"},
      {c.Uninstall(ctx, "demo@m", "managed", false), "uninstall", "作用域不合法"},
      {c.Update(ctx, "demo@m", "global"), "update", "作用域不合法"},
      {c.Details(ctx, "@m"), "details", "插件编号不合法"},
      {c.Validate(ctx, "relative/dir"), "validate", "请给出插件或市场目录的完整路径"},
      {c.Validate(ctx, tmp.path() + "/a&b"), "validate",
       "路径里含有 & | < > ^ % ! 引号或换行等字符,无法安全地交给命令行;请把目录改个名字,或在终端里手动运行 plugin validate"},
      {c.Validate(ctx, tmp.path() + "/gone"), "validate", "这个路径不存在"},
  };
  for (const auto& cs : cases) {
    EXPECT_FALSE(cs.got.Success) << cs.message;
    EXPECT_EQ(cs.got.Code, "invalid");
    EXPECT_EQ(cs.got.Op, cs.op);
    EXPECT_EQ(cs.got.Method, "cli");
    EXPECT_EQ(cs.got.Message, cs.message);
    EXPECT_EQ(cs.got.NextStep, "");
    EXPECT_EQ(cs.got.Dir, "");
  }
  EXPECT_TRUE(agent.runs.empty());
}

TEST_F(PluginDriver, NoAgent) {
  CLI c = cli();
  c.Bin.clear();
  auto r = c.Install(Context(), "demo@m", "user");
  EXPECT_EQ(r.Code, "not-installed");
  EXPECT_EQ(r.NextStep, "install-tool");
  EXPECT_EQ(r.Message, "本机没有找到这个命令行工具,先到工具页安装它");
  c = cli();
  c.Run = nullptr;
  EXPECT_EQ(c.UpdateMarketplace(Context(), "").Code, "not-installed");
  EXPECT_TRUE(agent.runs.empty());
}

TEST_F(PluginDriver, MissingOptionRunsNothing) {
  agent.help("plugin install|i", {"--json"});
  auto r = cli().Install(Context(), "demo@m", "user");
  EXPECT_EQ(r.Code, "unsupported");
  EXPECT_EQ(r.NextStep, "upgrade-tool");
  EXPECT_EQ(r.Reason, "no-flag");
  EXPECT_EQ(r.ReasonParams, (std::map<std::string, std::string>{{"flag", "--scope"}}));
  EXPECT_EQ(r.Message, "当前安装的命令行工具不支持 --scope 参数,升级到新版本后再试");
  EXPECT_TRUE(r.Args.empty());
  EXPECT_EQ(r.Command, "");
  EXPECT_EQ(agent.runs.size(), 1u);  // the help alone

  // Missing subcommand: a help that names another usage, or one that exits 1 with the right one.
  agent.help("plugin marketplace", {});
  auto missing = cli().AddMarketplace(Context(), "owner/repo");
  EXPECT_EQ(missing.Code, "unsupported");
  EXPECT_EQ(missing.Reason, "no-subcommand");
  EXPECT_EQ(missing.ReasonParams.at("path"), "plugin marketplace add");
  EXPECT_EQ(missing.Message, "当前安装的命令行工具没有「plugin marketplace add」这个子命令,升级到新版本后再试");
  agent.help("plugin details", {}, 1);
  EXPECT_EQ(cli().Details(Context(), "demo@m").Reason, "no-subcommand");
}

TEST_F(PluginDriver, Classification) {
  struct Case {
    std::string name;
    std::vector<std::string> helpFlags;
    std::string out, err;
    int exit;
    std::string code, message, reason, nextStep;
    bool outcome;
  };
  const std::string failedLine = R"({"command":"install","outcome":"failed","message":"marketplace gone"})";
  const std::vector<Case> cases = {
      {"ok with outcome", {"--scope", "--json"}, "Installing…\n" R"({"outcome":"ok","message":"Installed demo"})" "\n", "",
       0, "ok", "Installed demo", "", "", true},
      {"ok without json", {"--scope"}, "Installed demo@m\n\n", "", 0, "ok", "Installed demo@m", "", "", false},
      {"silent ok", {"--scope"}, "", "", 0, "ok", "完成", "", "", false},
      {"exit 0 but failed outcome", {"--scope", "--json"}, failedLine, "", 0, "failed", "marketplace gone", "", "retry",
       true},
      {"already from stderr", {"--scope"}, "", "Plugin demo@m is already enabled", 1, "already", "已经是目标状态", "", "",
       false},
      {"already from outcome", {"--scope", "--json"}, R"({"outcome":"failed","alreadyInGoalState":true})", "", 1,
       "already", R"({"outcome":"failed","alreadyInGoalState":true})", "", "", true},
      {"stderr line", {"--scope"}, "some progress", "warn\nError: plugin not found\n", 1, "failed",
       "Error: plugin not found", "", "retry", false},
      {"needs terminal", {"--scope", "--json"}, "", "Error: Not a TTY", 1, "needs-terminal",
       "这个插件的安装要先在终端里确认它要运行的命令;复制命令到终端里执行,看清命令后按 y 接受即可:Error: Not a TTY",
       "needs-terminal", "open-terminal", false},
      {"not json last line", {"--scope", "--json"}, "{\"outcome\":\"ok\"}\nplain last line", "", 0, "ok",
       "plain last line", "", "", false},
      {"wrong type", {"--scope", "--json"}, R"({"outcome":"ok","alreadyInGoalState":"yes"})", "", 0, "ok",
       R"({"outcome":"ok","alreadyInGoalState":"yes"})", "", "", false},
  };
  for (const auto& c : cases) {
    agent.answers.clear();
    agent.runs.clear();
    ProbeCache fresh;
    agent.help("plugin install|i", c.helpFlags);
    const bool json = std::find(c.helpFlags.begin(), c.helpFlags.end(), "--json") != c.helpFlags.end();
    const std::string args = std::string("plugin install demo@m --scope user") + (json ? " --json" : "");
    agent.answer(args, c.out, c.err, c.exit);
    CLI d = cli();
    d.Probes = &fresh;
    auto r = d.Install(Context(), "demo@m", "user");
    EXPECT_EQ(r.Code, c.code) << c.name;
    EXPECT_EQ(r.Success, c.code == "ok" || c.code == "already") << c.name;
    EXPECT_EQ(r.Message, c.message) << c.name;
    EXPECT_EQ(r.Reason, c.reason) << c.name;
    EXPECT_EQ(r.NextStep, c.nextStep) << c.name;
    EXPECT_EQ(r.Outcome.has_value(), c.outcome) << c.name;
    EXPECT_EQ(Join(r.Args, " "), args) << c.name;
    EXPECT_EQ(r.Command, "claude " + args) << c.name;
    EXPECT_EQ(r.Dir, "/work/p") << c.name;
    EXPECT_EQ(r.ExitCode, c.exit) << c.name;
    if (c.code == "needs-terminal") {
      EXPECT_EQ(r.TerminalCommand, "claude plugin install demo@m --scope user") << c.name;
      EXPECT_EQ(r.ReasonParams.at("detail"), "Error: Not a TTY");
    } else {
      EXPECT_EQ(r.TerminalCommand, "") << c.name;
    }
  }
}

TEST_F(PluginDriver, ArgumentsOfEachAction) {
  agent.help("plugin marketplace update", {"--json"});
  agent.help("plugin uninstall|remove", {"--scope", "--keep-data", "--json"});
  agent.help("plugin update", {"--scope", "--json"});
  agent.help("plugin details", {});
  agent.help("plugin validate", {"--json"});
  agent.help("plugin marketplace add", {"--json"});
  testutil::TempDir tmp;
  const Context ctx;
  const CLI c = cli();
  c.UpdateMarketplace(ctx, "");
  c.UpdateMarketplace(ctx, "acme");
  c.Uninstall(ctx, "demo@m", "", false);
  c.Uninstall(ctx, "demo@m", "local", true);
  c.Update(ctx, "demo@m", "managed");
  auto details = c.Details(ctx, "demo@m");
  c.Validate(ctx, tmp.path());
  c.AddMarketplace(ctx, "acme/tools");
  std::vector<std::string> actions;
  for (const auto& r : agent.runs) {
    if (r.back() != "--help") actions.push_back(Join(r, " "));
  }
  EXPECT_EQ(actions, (std::vector<std::string>{
                         "plugin marketplace update",
                         "plugin marketplace update acme",
                         "plugin uninstall demo@m --json",
                         "plugin uninstall demo@m --scope local --keep-data --json",
                         "plugin update demo@m --scope managed --json",
                         "plugin details demo@m",
                         "plugin validate " + tmp.path(),
                         "plugin marketplace add acme/tools",
                     }));
  // Details: a fixed message and reason, its output never read as an outcome.
  EXPECT_EQ(details.Code, "failed");  // the fake had no answer
  agent.answer("plugin details demo@m", R"({"outcome":"failed"})");
  details = c.Details(ctx, "demo@m");
  EXPECT_TRUE(details.Success);
  EXPECT_EQ(details.Message, "已读取组件清单与上下文开销,详见下方输出");
  EXPECT_EQ(details.Reason, "details-read");
  EXPECT_FALSE(details.Outcome.has_value());
  EXPECT_EQ(details.Stdout, R"({"outcome":"failed"})");
}

TEST_F(PluginDriver, ProbeCache) {
  agent.help("plugin install|i", {"--scope"});
  agent.answer("plugin install demo@m --scope user", "done");
  const CLI c = cli();
  c.Install(Context(), "demo@m", "user");
  c.Install(Context(), "demo@m", "user");
  EXPECT_EQ(agent.count("plugin install --help"), 1u);
  clock.Advance(10min);
  c.Install(Context(), "demo@m", "user");
  EXPECT_EQ(agent.count("plugin install --help"), 2u);
  // Another executable has its own entry.
  CLI other = cli();
  other.Bin = "/usr/bin/claude";
  other.Install(Context(), "demo@m", "user");
  EXPECT_EQ(agent.count("plugin install --help"), 3u);
}

TEST_F(PluginDriver, ProbeFailures) {
  // A help that printed something before its time ran out is a usable probe, cached.
  int helpRuns = 0;
  bool printed = true;
  CLI c = cli();
  c.Run = [&](const Context&, const std::string&, const std::vector<std::string>& args, const std::string&) {
    RunResult r;
    if (args.back() == "--help") {
      ++helpRuns;
      if (printed) r.Stdout = helpText("plugin install", {"--scope"});
      r.Err = ErrContextDeadlineExceeded();
      r.TimedOut = true;
    }
    return r;
  };
  auto first = c.Install(Context(), "demo@m", "user");
  EXPECT_EQ(first.Reason, "no-subcommand");
  c.Install(Context(), "demo@m", "user");
  EXPECT_EQ(helpRuns, 1);

  // One that printed nothing failed and is asked again next time.
  printed = false;
  c.Bin = "/other/claude";
  auto failed = c.Install(Context(), "demo@m", "user");
  EXPECT_EQ(failed.Code, "failed");
  EXPECT_EQ(failed.NextStep, "retry");
  EXPECT_EQ(failed.Reason, "spawn-failed");
  EXPECT_EQ(failed.Message, "无法运行这个命令行工具:探测超时:context deadline exceeded");
  EXPECT_EQ(failed.ReasonParams.at("detail"), "探测超时:context deadline exceeded");
  c.Install(Context(), "demo@m", "user");
  EXPECT_EQ(helpRuns, 3);
}

TEST_F(PluginDriver, OutputShown) {
  testutil::TempDir tmp;
  const std::string market = testing::Mkdir(tmp.path(), "m");
  testing::Put(market, ".claude-plugin/marketplace.json", R"({"name": "m", "plugins": []})");
  agent.help("plugin marketplace add", {});
  const std::string big(300000, 'x');
  agent.answer("plugin marketplace add " + market, "\x1b[32mAdded\x1b[0m \x1b[?25lmarket\r\n" + big + "\n\n",
               "\x1b[1mwarn\x1b[0m\n");
  auto r = cli().AddMarketplace(Context(), market);
  ASSERT_EQ(r.Code, "ok") << r.Message << " " << Join(r.Args, " ");
  ASSERT_EQ(r.Stdout.size(), kOutputCap + std::string_view("\n…(输出过长,已截断)").size());
  EXPECT_TRUE(r.Stdout.starts_with("Added market\r\nxxx"));
  EXPECT_TRUE(r.Stdout.ends_with("xx\n…(输出过长,已截断)"));
  EXPECT_EQ(r.Stderr, "warn");

  EXPECT_EQ(cleanOutput("a\x1b[2Kb\x1b" "c\r\n\r\n"), "ab\x1b" "c");
  const std::string wide = std::string(kOutputCap - 1, 'a') + "é";  // the cut falls inside the character
  EXPECT_EQ(cleanOutput(wide), std::string(kOutputCap - 1, 'a') + "\n…(输出过长,已截断)");
}

TEST_F(PluginDriver, TimeoutMessage) {
  CLI c = cli();
  agent.help("plugin install|i", {"--scope", "--json"});
  c.Run = [&](const Context& ctx, const std::string& bin, const std::vector<std::string>& args, const std::string& dir) {
    if (args.back() == "--help") return agent.runner()(ctx, bin, args, dir);
    RunResult r;
    r.Err = ErrContextDeadlineExceeded();
    r.TimedOut = true;
    r.Stdout = R"({"outcome":"ok"})";
    return r;
  };
  auto r = c.Install(Context(), "demo@m", "user");
  EXPECT_EQ(r.Code, "timeout");
  EXPECT_EQ(r.NextStep, "retry");
  EXPECT_EQ(r.ReasonParams.at("timeout"), "2m0s");
  EXPECT_EQ(r.Message,
            "命令运行超过 2m0s 仍未结束,已连同它启动的子进程一起停止;网络慢时稍等片刻,先点「刷新」看看结果,再决定是否重试");
  EXPECT_FALSE(r.Outcome.has_value());
  EXPECT_EQ(r.ExitCode, -1);
}

// The real runner and a sleeping agent with a child of its own: both go at the limit.
TEST_F(PluginDriver, SleeperPastTheLimit) {
  testutil::TempDir tmp;
  const std::string pidFile = tmp.path() + "/grandchild";
  const std::string bin = testing::Put(tmp.path(), "claude",
                                       "#!/bin/sh\n"
                                       "if [ \"$3\" = --help ]; then echo 'Usage: claude plugin install [options]'; "
                                       "echo '  --scope <scope>'; exit 0; fi\n"
                                       "sleep 600 & echo $! > '" + pidFile + "'\necho working\nwait\n");
  ::chmod(bin.c_str(), 0755);
  CLI c;
  c.Bin = bin;
  c.Run = ExecRunner;
  c.Timeout = 700ms;
  auto r = c.Install(Context(), "demo@m", "user");
  EXPECT_EQ(r.Code, "timeout") << r.Message;
  EXPECT_EQ(r.ReasonParams.at("timeout"), "700ms");
  EXPECT_EQ(r.Stdout, "working");
  EXPECT_EQ(r.ExitCode, -1);
  // It ran until about the limit (the kill may come a part of a millisecond
  // early, as the time left is handed down in whole milliseconds).
  EXPECT_GE(r.DurationMs, 600);
  const int grandchild = std::stoi(testing::Slurp(pidFile));
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!testutil::GoneOrZombie(grandchild) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(testutil::GoneOrZombie(grandchild));
}

TEST_F(PluginDriver, StateChangesOneAtATime) {
  agent.help("plugin install|i", {"--scope"});
  agent.help("plugin validate", {});
  std::atomic<int> inside{0}, most{0};
  std::atomic<bool> validateBeside{false}, validated{false};
  CLI c = cli();
  c.Run = [&](const Context& ctx, const std::string& bin, const std::vector<std::string>& args, const std::string& dir) {
    if (args.back() == "--help") return agent.runner()(ctx, bin, args, dir);
    if (args[1] == "validate") {
      validateBeside = inside.load() > 0;
      validated = true;
      return RunResult{"ok", "", 0, std::nullopt, false};
    }
    const int now = ++inside;
    most = std::max(most.load(), now);
    // The first action stays open until validate has run beside it (bounded,
    // should validate wrongly wait for the lock).
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!validated.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    --inside;
    return RunResult{"done", "", 0, std::nullopt, false};
  };
  testutil::TempDir tmp;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { c.Install(Context(), "demo@m", "user"); });
    threads.emplace_back([&] {
      while (inside.load() == 0) std::this_thread::yield();
      c.Validate(Context(), tmp.path());
    });
  }
  EXPECT_EQ(most.load(), 1);
  EXPECT_TRUE(validateBeside.load()) << "validate waited for the lock";
}

TEST(PluginDriverText, UsageLines) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
    bool want;
  };
  const std::vector<Case> cases = {
      {"Usage: claude plugin install|i [options] <plugin>", {"plugin", "install"}, true},
      {"usage: claude PLUGIN|plugins Marketplace ADD <source>", {"plugin", "marketplace", "add"}, true},
      {"Usage: claude plugin marketplace [options] [command]\n  add <source>", {"plugin", "marketplace", "add"}, false},
      {"Usage: claude plugin installer", {"plugin", "install"}, false},
      {"no usage here\n  plugin enable <id>\n", {"plugin", "enable"}, true},
      {"no usage here\n  plugin disable <id>\n", {"plugin", "enable"}, false},
      {"Usage: claude a.b c", {"a.b"}, true},
      {"Usage: claude axb c", {"a.b"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(usageMatches(c.text, c.words), c.want) << c.text;
}

TEST(PluginDriverText, ReadingTheAgent) {
  EXPECT_EQ(displayCommand("/opt/x/claude.exe", {"plugin", "marketplace", "add", "/my market"}),
            "claude.exe plugin marketplace add \"/my market\"");
  EXPECT_EQ(lastLine("  one\n two \n\n  \n"), "two");
  EXPECT_EQ(lastLine(" \n "), "");
  auto o = parseOutcome("noise\n{\"Outcome\":\"ok\",\"message\":\"hi\",\"extra\":[1],\"failureCode\":null}\n");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->Outcome, "ok");
  EXPECT_EQ(o->Message, "hi");
  EXPECT_FALSE(parseOutcome(R"({"message":"no outcome"})").has_value());
  EXPECT_FALSE(parseOutcome(R"({"outcome":"ok"} trailing)").has_value());
  EXPECT_TRUE(scopeMismatchText("Plugin x is installed at project scope, not user"));
  EXPECT_FALSE(scopeMismatchText("is installed at project"));
  EXPECT_TRUE(needsTerminal("... the command was not run ..."));

  OpResult r;
  r.Op = "install";
  r.Code = "ok";
  r.Success = true;
  r.Outcome = CLIOutcome{"install", "ok", "", "", false};
  EXPECT_EQ(Json(r).dump(),
            R"({"success":true,"message":"","code":"ok","op":"install","exitCode":0,"durationMs":0,)"
            R"("outcome":{"command":"install","outcome":"ok"}})");
}

}  // namespace
}  // namespace deck::plugins
