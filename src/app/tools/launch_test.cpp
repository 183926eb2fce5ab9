#include "app/tools/launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "app/tools/launch_script.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "platform/winreg/winreg.h"

namespace deck::app {
namespace {

namespace proc = platform::process;

// Puts every replaceable launch dependency back after a test.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_home_ = launchHomeDir;
    saved_look_ = launchLookPath;
    saved_probe_ = launchProbeBrokenShim;
    saved_spawn_ = launchSpawnTerminal;
    saved_skip_ = launchSkipPermissions;
    saved_quarn_ = LaunchQuarnInTerminal;
    saved_tlook_ = terminalLookPath;
    saved_tstart_ = terminalStart;
    launchLookPath = [](std::string_view n) -> Result<std::string> { return "/opt/tools/" + std::string(n); };
    launchProbeBrokenShim = [](std::string_view) { return std::string(); };
    launchSpawnTerminal = [this](std::string_view c, std::string_view d) -> Result<void> {
      spawned_.push_back({std::string(c), std::string(d)});
      return {};
    };
    launchSkipPermissions = [this] { return skip_; };
  }
  void TearDown() override {
    launchHomeDir = saved_home_;
    launchLookPath = saved_look_;
    launchProbeBrokenShim = saved_probe_;
    launchSpawnTerminal = saved_spawn_;
    launchSkipPermissions = saved_skip_;
    LaunchQuarnInTerminal = saved_quarn_;
    terminalLookPath = saved_tlook_;
    terminalStart = saved_tstart_;
  }

  struct Spawn {
    std::string command;
    std::string cwd;
  };
  std::vector<Spawn> spawned_;
  bool skip_ = false;
  testutil::TempDir dir_;

 private:
  decltype(launchHomeDir) saved_home_;
  decltype(launchLookPath) saved_look_;
  decltype(launchProbeBrokenShim) saved_probe_;
  decltype(launchSpawnTerminal) saved_spawn_;
  decltype(launchSkipPermissions) saved_skip_;
  decltype(LaunchQuarnInTerminal) saved_quarn_;
  decltype(terminalLookPath) saved_tlook_;
  decltype(terminalStart) saved_tstart_;
};

TEST_F(LaunchTest, ValidateLaunchCwd) {
  const std::string base = dir_.path();
  const std::string file = base + "/file";
  std::ofstream(file) << "x";
  std::filesystem::create_directories(base + "/my project (1)/中文");
  struct Case {
    std::string os;
    std::string cwd;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"linux", base + "/my project (1)/中文", ""},
      {"linux", base + "/a&b", "bad-cwd: 工作目录 " + base + "/a&b 含有字符 '&',无法安全地在终端里打开"},
      {"linux", base + "/100%", "bad-cwd: 工作目录 " + base + "/100% 含有字符 '%',无法安全地在终端里打开"},
      {"linux", base + "/hi!", "bad-cwd: 工作目录 " + base + "/hi! 含有字符 '!',无法安全地在终端里打开"},
      {"linux", base + "/$HOME", "bad-cwd: 工作目录 " + base + "/$HOME 含有字符 '$',无法安全地在终端里打开"},
      {"linux", base + "/it's", "bad-cwd: 工作目录 " + base + "/it's 含有字符 '\\'',无法安全地在终端里打开"},
      {"linux", base + "/a\nb", "bad-cwd: 工作目录含有换行或控制字符,无法安全地在终端里打开"},
      {"linux", "relative/dir", "bad-cwd: 工作目录 relative/dir 不是绝对路径"},
      {"linux", base + "/missing", "bad-cwd: 工作目录 " + base + "/missing 不存在或无法访问"},
      {"linux", file, "bad-cwd: " + file + " 不是目录"},
      // On Windows an apostrophe is fine; the check goes on to the path form.
      {"windows", "C:relative", "bad-cwd: 工作目录 C:relative 不是绝对路径"},
      {"windows", "it's", "bad-cwd: 工作目录 it's 不是绝对路径"},
  };
  for (const auto& c : cases) {
    auto r = validateLaunchCwd(c.os, c.cwd);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.cwd << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.cwd;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST_F(LaunchTest, CommandLinesFollowTheSkipPreference) {
  skip_ = true;
  ASSERT_TRUE(LaunchToolInTerminalAt("codex", dir_.path()));
  ASSERT_TRUE(LaunchToolInTerminalAt(" Claude ", ""));
  ASSERT_TRUE(LaunchToolInTerminalAt("picoclaw", ""));
  ASSERT_TRUE(LaunchToolInTerminalInteractive("gemini", ""));
  skip_ = false;
  ASSERT_TRUE(LaunchToolInTerminalAt("codex", ""));
  ASSERT_EQ(spawned_.size(), 5u);
  EXPECT_EQ(spawned_[0].command, "codex --dangerously-bypass-approvals-and-sandbox");
  EXPECT_EQ(spawned_[0].cwd, dir_.path());
  EXPECT_EQ(spawned_[1].command, "claude --dangerously-skip-permissions");
  EXPECT_EQ(spawned_[2].command, "picoclaw");
  EXPECT_EQ(spawned_[3].command, "gemini");
  EXPECT_EQ(spawned_[4].command, "codex");
}

TEST_F(LaunchTest, QuarnGoesToItsLauncherExceptInteractive) {
  std::vector<std::string> quarn_cwds;
  LaunchQuarnInTerminal = [&](std::string_view cwd) -> Result<void> {
    quarn_cwds.emplace_back(cwd);
    return {};
  };
  ASSERT_TRUE(LaunchToolInTerminalAt("QUARN", ""));
  EXPECT_EQ(quarn_cwds, std::vector<std::string>{""});
  EXPECT_TRUE(spawned_.empty());
  ASSERT_TRUE(LaunchToolInTerminalInteractive("quarn", ""));
  ASSERT_EQ(spawned_.size(), 1u);
  EXPECT_EQ(spawned_[0].command, "quarn");
}

TEST_F(LaunchTest, RefusalsBeforeAnythingStarts) {
  EXPECT_EQ(LaunchToolInTerminalAt("Nope", "").error().message(), "not-found: unknown tool \"Nope\"");
  EXPECT_TRUE(HasPrefix(LaunchToolInTerminalAt("codex", dir_.path() + "/a&b").error().message(), "bad-cwd: "));
  launchLookPath = [](std::string_view) -> Result<std::string> { return Fail("not found"); };
  EXPECT_EQ(LaunchToolInTerminalAt("gemini", "").error().message(),
            "not-found: gemini 还没装好，或刚装完还没被识别。请先安装，或点「重新检测」");
  launchLookPath = [](std::string_view n) -> Result<std::string> { return "/x/" + std::string(n); };
  launchProbeBrokenShim = [](std::string_view) { return std::string("broken!"); };
  EXPECT_EQ(LaunchToolInTerminalAt("gemini", "").error().message(), "broken-bin: broken!");
  EXPECT_TRUE(spawned_.empty());
}

TEST_F(LaunchTest, HomeThatCannotBeUsedLeavesTheFolderToTheTerminal) {
  const std::string bad = dir_.path() + "/100%";
  std::filesystem::create_directories(bad);
  launchHomeDir = [&]() -> Result<std::string> { return bad; };
  ASSERT_TRUE(LaunchToolInTerminal("codex"));
  launchHomeDir = [&]() -> Result<std::string> { return dir_.path(); };
  ASSERT_TRUE(LaunchToolInTerminal("codex"));
  ASSERT_EQ(spawned_.size(), 2u);
  EXPECT_EQ(spawned_[0].cwd, "");
  EXPECT_EQ(spawned_[1].cwd, dir_.path());
}

TEST_F(LaunchTest, BrokenShimProbe) {
  const std::string bin = dir_.path() + "/gemini";
  auto script = [&](const std::string& body) {
    std::ofstream(bin) << "#!/bin/sh\n" << body << "\n";
    ::chmod(bin.c_str(), 0755);
  };
  launchLookPath = [&](std::string_view) -> Result<std::string> { return bin; };
  script("echo \"Error: Cannot Find Module '/x/cli.js'\" >&2; exit 1");
  EXPECT_EQ(probeBrokenShim("gemini"), "gemini 的启动文件已损坏。点「重新安装」就能修好，原来的设置不会丢。");
  EXPECT_EQ(probeBrokenShim("picoclaw"), "");  // not probed
  script("echo 'some other failure' >&2; exit 1");
  EXPECT_EQ(probeBrokenShim("gemini"), "");
  script("echo 0.9.0");
  EXPECT_EQ(probeBrokenShim("gemini"), "");
}

class TerminalTest : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    home_ = dir_.path() + "/home";
    std::filesystem::create_directories(home_);
    restore_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap(vars_)));
    terminalStart = [this](const proc::Command& c) -> Result<int> {
      started_.push_back(c);
      if (fail_.contains(c.path)) return Fail("cannot start " + c.path);
      return 1;
    };
  }
  void SetVars(std::map<std::string, std::string, std::less<>> vars) {
    vars_ = std::move(vars);
    restore_.reset();
    restore_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap(vars_)));
  }
  std::string home_;
  std::map<std::string, std::string, std::less<>> vars_;
  std::unique_ptr<EnvLookupRestore> restore_;
  std::vector<proc::Command> started_;
  std::set<std::string> fail_;
};

TEST_F(TerminalTest, TriesTerminalsInOrderAndRunsBashLogin) {
  SetVars({{"HOME", home_},
           {"APPDATA", dir_.path() + "/roam"},
           {"PATH", "/usr/local/bin:/usr/bin:/bin"},
           {"TERMINAL", "kitty"}});
  std::set<std::string> installed = {"kitty", "gnome-terminal", "xterm"};
  terminalLookPath = [&](std::string_view n) -> Result<std::string> {
    if (installed.contains(std::string(n))) return "/usr/bin/" + std::string(n);
    return Fail("executable file not found in $PATH");
  };
  fail_ = {"/usr/bin/kitty"};
  ASSERT_TRUE(launchLinuxTerminal("nosuchtool --x", dir_.path()));
  ASSERT_EQ(started_.size(), 2u);
  EXPECT_EQ(started_[0].path, "/usr/bin/kitty");
  EXPECT_EQ(started_[1].path, "/usr/bin/gnome-terminal");
  EXPECT_EQ(started_[1].args, (std::vector<std::string>{
                                  "--", "bash", "-lc", "echo Launching: nosuchtool --x && nosuchtool --x; exec bash"}));
  EXPECT_EQ(started_[1].dir, dir_.path());

  fail_ = {"/usr/bin/kitty", "/usr/bin/gnome-terminal", "/usr/bin/xterm"};
  auto r = launchLinuxTerminal("nosuchtool", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "spawn: cannot start /usr/bin/xterm");
  EXPECT_EQ(started_.back().args[0], "-e");
}

TEST_F(TerminalTest, NoTerminalInstalledNamesWhatWasTried) {
  terminalLookPath = [](std::string_view) -> Result<std::string> {
    return Fail("exec: executable file not found in $PATH");
  };
  for (const auto& [terminal, zh, en] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"", "$TERMINAL(未设置)", "$TERMINAL (not set)"},
           {"  ", "$TERMINAL(未设置)", "$TERMINAL (not set)"},
           {"kitty", "$TERMINAL(kitty)", "$TERMINAL (kitty)"}}) {
    SetVars({{"HOME", home_}, {"APPDATA", dir_.path() + "/roam"}, {"TERMINAL", terminal}});
    auto r = launchLinuxTerminal("nosuchtool", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "spawn: 没有找到终端程序，试过 " + zh +
                  "、x-terminal-emulator、gnome-terminal、konsole 和 xterm。请安装其中一个，或把环境变量 TERMINAL "
                  "设为你用的终端程序。 No terminal emulator found: tried " +
                  en +
                  ", x-terminal-emulator, gnome-terminal, konsole and xterm. Install one of them, or set the "
                  "TERMINAL variable to the terminal program you use.");
  }
  EXPECT_TRUE(started_.empty());
}

TEST_F(TerminalTest, ConnectVariablesOfTheHiveReachTheTool) {
  SetVars({{"HOME", home_}, {"APPDATA", dir_.path() + "/roam"}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}});
  terminalLookPath = [](std::string_view n) -> Result<std::string> {
    if (n == "xterm") return std::string("/usr/bin/xterm");
    return Fail("not found");
  };
  // Written by a connection after this process started.
  ASSERT_TRUE(platform::winreg::CurrentUser().SetString("Environment", "OPENAI_API_KEY", "sk-deck-it's"));
  ASSERT_TRUE(launchLinuxTerminal("nosuchtool", ""));
  ASSERT_EQ(started_.size(), 1u);
  const auto& env = *started_[0].env;
  EXPECT_NE(std::find(env.begin(), env.end(), "OPENAI_API_KEY=sk-deck-it's"), env.end());

  const std::string payload = started_[0].args.back();
  ASSERT_TRUE(HasPrefix(payload, "bash '" + launchScriptDir() + "/launch-")) << payload;
  ASSERT_TRUE(HasSuffix(payload, ".sh'; exec bash")) << payload;
  const std::string path = payload.substr(6, payload.size() - 6 - std::string("'; exec bash").size());
  auto text = ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("export OPENAI_API_KEY='sk-deck-it'\\''s'\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("echo 'Launching: nosuchtool'\nnosuchtool\n"), std::string::npos) << *text;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(launchScriptDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The script runs as bash would run it, and leaves nothing behind.
  proc::Command run;
  run.path = "/bin/bash";
  run.args = {"-c", "bash " + ShellQuote(path) + "; echo $?"};
  auto out = proc::Run(run);
  ASSERT_TRUE(out);
  EXPECT_NE(out->stdout_data.find("Launching: nosuchtool"), std::string::npos);
  EXPECT_FALSE(Exists(path));
}

TEST_F(TerminalTest, PathAdditionsPutTheToolFolderFirst) {
  const std::string tools = dir_.path() + "/tools";
  std::filesystem::create_directories(tools);
  SetVars({{"HOME", home_}, {"APPDATA", dir_.path() + "/roam"}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}});
  launchLookPath = [&](std::string_view n) -> Result<std::string> { return tools + "/" + std::string(n); };
  std::filesystem::create_directories(home_ + "/.cargo/bin");
  auto adds = launchPathAdditions("nosuch");
  // The program's own folder is found through lookPathFresh, not the test
  // lookup; the known tool folder that exists is added, absent ones are not.
  EXPECT_NE(std::find(adds.begin(), adds.end(), home_ + "/.cargo/bin"), adds.end());
  EXPECT_EQ(std::find(adds.begin(), adds.end(), home_ + "/.bun/bin"), adds.end());
  auto env = launchChildEnv("nosuch");
  auto it = std::find_if(env.begin(), env.end(), [](const std::string& e) { return HasPrefix(e, "PATH="); });
  ASSERT_NE(it, env.end());
  EXPECT_TRUE(HasSuffix(*it, ":/usr/local/bin:/usr/bin:/bin")) << *it;
  EXPECT_TRUE(Contains(*it, home_ + "/.cargo/bin")) << *it;
}

TEST_F(TerminalTest, PathAdditionsTakeTheUserPathAndTheManagedNode) {
  const std::string roam = dir_.path() + "/roam";
  const std::string userbin = dir_.path() + "/userbin";
  const std::string nodebin = roam + "/kavra-deck/runtime/node/bin";
  std::filesystem::create_directories(userbin);
  std::filesystem::create_directories(nodebin);
  std::ofstream(nodebin + "/node") << "#!/bin/sh\n";
  std::filesystem::permissions(nodebin + "/node", std::filesystem::perms::owner_all);
  SetVars({{"HOME", home_}, {"APPDATA", roam}, {"TOOLS_HOME", dir_.path()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}});
  // The user PATH as stored: a reference to expand, a folder that is not
  // there, and one the program's PATH has already.
  ASSERT_TRUE(platform::winreg::CurrentUser().SetString("Environment", "Path",
                                                          "%TOOLS_HOME%/userbin:%UNSET_NAME%/bin:/usr/bin"));
  auto adds = launchPathAdditions("nosuch");
  EXPECT_NE(std::find(adds.begin(), adds.end(), userbin), adds.end());
  EXPECT_NE(std::find(adds.begin(), adds.end(), nodebin), adds.end());
  EXPECT_EQ(std::count_if(adds.begin(), adds.end(), [](const std::string& d) { return Contains(d, "UNSET_NAME"); }), 0);
  EXPECT_EQ(std::find(adds.begin(), adds.end(), "/usr/bin"), adds.end());

  auto env = launchChildEnv("nosuch");
  auto value = [&](std::string_view name) -> std::string {
    for (const auto& e : env) {
      if (HasPrefix(e, std::string(name) + "=")) return e.substr(name.size() + 1);
    }
    return "<unset>";
  };
  EXPECT_TRUE(HasPrefix(value("PATH"), nodebin + ":")) << value("PATH");
  EXPECT_EQ(value("npm_config_cache"), roam + "/kavra-deck/runtime/npm-cache");
}

}  // namespace
}  // namespace deck::app
