#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/processes/register.h"
#include "app/processes/terminal_front.h"
#include "app/tools/launch.h"
#include "base/testutil.h"
#include "bind/bind.h"
#include "process/test_hooks_test_util.h"

namespace deck::app {
namespace {

namespace fs = std::filesystem;
using process::testing::Eventually;

// Puts planning steps back after each test.
struct Slots {
  Slots()
      : os(termOS), look(termLookPath), shim(termProbeBrokenShim), com(termComSpec), skip(launchSkipPermissions),
        home(launchHomeDir) {
    termProbeBrokenShim = [](std::string_view) { return std::string(); };
  }
  ~Slots() {
    termOS = os;
    termLookPath = look;
    termProbeBrokenShim = shim;
    termComSpec = com;
    launchSkipPermissions = skip;
    launchHomeDir = home;
  }
  decltype(termOS) os;
  decltype(termLookPath) look;
  decltype(termProbeBrokenShim) shim;
  decltype(termComSpec) com;
  decltype(launchSkipPermissions) skip;
  decltype(launchHomeDir) home;
};

TEST(TermCommandAllowed, Table) {
  const std::string allowed255 = "claude " + std::string(248, 'a');
  ASSERT_EQ(allowed255.size(), 255u);
  struct Case {
    std::string cmd;
    bool ok;
  } cases[] = {
      {"claude --version", true},
      {"codex --model=gpt-5", true},
      {"  gemini -p hi  ", true},  // trimmed first
      {"npm install", true},        // the form is fine; the tool check refuses it later
      {"claude user@host:/a/b_c.d", true},
      {allowed255, true},
      {allowed255 + "a", false},
      {"", false},
      {"   ", false},
      {"claude && rm -rf /", false},
      {"claude \"x\"", false},
      {"claude 'x'", false},
      {"claude %PATH%", false},
      {"-claude", false},
      {"claude\t-p", false},
      {"claude a\\b", false},
      {"claude ; ls", false},
      {"claude $(id)", false},
      {"claude 中文", false},
  };
  for (const auto& c : cases) EXPECT_EQ(termCommandAllowed(c.cmd), c.ok) << c.cmd;
}

TEST(TermPlan, CommandRefusals) {
  Slots s;
  termLookPath = [](std::string_view n) { return Result<std::string>("/opt/bin/" + std::string(n)); };
  struct Case {
    std::string cmd, dir, err;
  } cases[] = {
      {"npm install", "", "bad-command: 「npm」不是 Deck 管理的工具，不能在这里运行"},
      {"claude && ls", "", "bad-command: 这条命令含有不能直接运行的字符。请复制它，到终端里手动运行"},
      {"claudex", "", "bad-command: 「claudex」不是 Deck 管理的工具，不能在这里运行"},
      {"claude", "relative/dir", "bad-cwd: 工作目录 relative/dir 不是绝对路径"},
  };
  for (const auto& c : cases) {
    auto p = planCommandSession(c.cmd, c.dir, 80, 24);
    ASSERT_FALSE(p) << c.cmd;
    EXPECT_EQ(p.error().message(), c.err);
  }
  // A single quote in a folder would end the payload of a shell line on this system.
  auto quote = planCommandSession("claude", "/tmp/it's", 80, 24);
  ASSERT_FALSE(quote);
  EXPECT_TRUE(quote.error().message().starts_with("bad-cwd:")) << quote.error().message();

  auto ok = planCommandSession("  codex --model=gpt-5  exec ", "/tmp", 90, 30);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Bin, "/opt/bin/codex");
  EXPECT_EQ(ok->Args, (std::vector<std::string>{"--model=gpt-5", "exec"}));
  EXPECT_EQ(ok->Dir, "/tmp");
  EXPECT_EQ(ok->CmdLine, "");
  EXPECT_EQ(ok->Cols, 90);
  ASSERT_TRUE(ok->Env);
}

TEST(TermPlan, ToolSessions) {
  Slots s;
  testutil::TempDir home("deck-term-home");
  launchHomeDir = [&] { return Result<std::string>(home.path()); };
  termLookPath = [](std::string_view n) { return Result<std::string>("/opt/bin/" + std::string(n)); };
  bool skip = false;
  launchSkipPermissions = [&] { return skip; };

  auto claude = planToolSession("  Claude ", 0, 0);
  ASSERT_TRUE(claude) << claude.error().message();
  EXPECT_EQ(claude->Bin, "/opt/bin/claude");
  EXPECT_TRUE(claude->Args.empty());
  EXPECT_EQ(claude->Dir, home.path());

  auto codex = planToolSession("codex", 80, 24);
  ASSERT_TRUE(codex);
  EXPECT_TRUE(codex->Args.empty());
  skip = true;
  codex = planToolSession("codex", 80, 24);
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->Args, std::vector<std::string>{"--dangerously-bypass-approvals-and-sandbox"});

  auto vim = planToolSession("vim", 80, 24);
  ASSERT_FALSE(vim);
  EXPECT_EQ(vim.error().message(), "not-found: unknown tool \"vim\"");

  termLookPath = [](std::string_view) { return Result<std::string>(std::unexpected(Error("not found"))); };
  auto missing = planToolSession("gemini", 80, 24);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not-found: gemini 还没装好，或刚装完还没被识别。请先安装，或点「重新检测」");

  termLookPath = [](std::string_view n) { return Result<std::string>("/opt/bin/" + std::string(n)); };
  termProbeBrokenShim = [](std::string_view) { return std::string("启动器坏了"); };
  auto broken = planToolSession("claude", 80, 24);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "broken-bin: 启动器坏了");
}

TEST(TermPlan, WindowsBatchShims) {
  Slots s;
  termOS = [] { return std::string("windows"); };
  termComSpec = [] { return std::string(); };
  struct Case {
    std::string path;
    std::string bin;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"C:\\npm\\claude.exe", "C:\\npm\\claude.exe", {"-p"}, ""},
      {"C:\\npm\\claude.cmd", "cmd.exe", {"/d", "/c", "C:\\npm\\claude.cmd", "-p"}, ""},
      {"C:\\a.b\\claude.BAT", "cmd.exe", {"/d", "/c", "C:\\a.b\\claude.BAT", "-p"}, ""},
      {"C:\\a.cmd\\claude", "C:\\a.cmd\\claude", {"-p"}, ""},
      {"C:\\R&D\\claude.cmd", "cmd.exe", {"/d", "/c", "C:\\R&D\\claude.cmd", "-p"},
       "\"cmd.exe\" /d /s /c \"\"C:\\R&D\\claude.cmd\" -p\""},
  };
  for (const auto& c : cases) {
    auto [bin, args] = termExec("windows", "", c.path, {"-p"});
    EXPECT_EQ(bin, c.bin) << c.path;
    EXPECT_EQ(args, c.args) << c.path;
    EXPECT_EQ(termShimCmdLine("windows", "", c.path, {"-p"}), c.line) << c.path;
  }
  EXPECT_EQ(termExec("windows", "C:\\Windows\\cmd.exe", "x.cmd", {}).first, "C:\\Windows\\cmd.exe");
  EXPECT_EQ(termShimCmdLine("windows", "", "C:\\(x)\\claude.cmd", {}), "\"cmd.exe\" /d /s /c \"\"C:\\(x)\\claude.cmd\"\"");
  // Elsewhere a batch name means nothing special.
  EXPECT_EQ(termExec("linux", "", "/opt/claude.cmd", {"-p"}).first, "/opt/claude.cmd");
  EXPECT_EQ(termShimCmdLine("linux", "", "/opt/R&D/claude.cmd", {}), "");

  termLookPath = [](std::string_view) { return Result<std::string>("C:\\100%\\claude.cmd"); };
  auto pct = planSession("claude", {}, "", 80, 24);
  ASSERT_FALSE(pct);
  EXPECT_EQ(pct.error().message(),
            "broken-bin: 工具所在的文件夹名里含有 % 符号，内置终端无法安全启动它。请把它装到不含 % 的位置后重试，或到系统终端里运行");
  termLookPath = [](std::string_view) { return Result<std::string>("C:\\R&D\\claude.cmd"); };
  auto amp = planSession("claude", {"--version"}, "", 80, 24);
  ASSERT_TRUE(amp);
  EXPECT_EQ(amp->Bin, "cmd.exe");
  EXPECT_EQ(amp->CmdLine, "\"cmd.exe\" /d /s /c \"\"C:\\R&D\\claude.cmd\" --version\"");
}

TEST(TermManager, OnePerApplicationAndFreshAfterClosing) {
  auto* key = reinterpret_cast<App*>(0x1);
  auto a = terminalManager(key);
  EXPECT_EQ(terminalManager(key), a);
  closeAllTerminals(key);
  auto b = terminalManager(key);
  EXPECT_NE(b, a);
  auto refused = a->Start(terminal::Spec{.Bin = "/bin/true", .Args = {}, .Env = {}, .CmdLine = "", .Dir = "", .Cols = 0, .Rows = 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "terminal manager closed");
  closeAllTerminals(key);
  closeAllTerminals(key);  // nothing left: no harm
}

TEST(JobSupervise, OverTheTable) {
  bind::BindingTable table;
  ASSERT_TRUE(RegisterJobSuperviseBindings(table));
  ASSERT_TRUE(table.Call("JobSuperviseTrack", bind::Json::array({"t-table", 2})));
  std::vector<bool> got;
  for (int i = 0; i < 3; ++i) got.push_back(table.Call("JobSuperviseNoteRestart", bind::Json::array({"t-table"}))->get<bool>());
  EXPECT_EQ(got, (std::vector<bool>{true, true, false}));
  auto list = table.Call("JobSuperviseList", bind::Json::array());
  ASSERT_TRUE(list);
  EXPECT_NE(std::find(list->begin(), list->end(), "t-table"), list->end());
  ASSERT_TRUE(table.Call("JobSuperviseStop", bind::Json::array({"t-table"})));
  auto again = table.Call("JobSuperviseStop", bind::Json::array({"t-table"}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "unknown job \"t-table\"");
}

}  // namespace
}  // namespace deck::app
