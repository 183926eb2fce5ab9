#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "doctor/doctor.h"
#include "doctor/testcerts_test.h"

namespace deck::doctor {
namespace {

using testcerts::put;

class ToolsTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  Ops saved = ops();
  void SetUp() override {
    ops().backupDir = [this]() -> Result<std::string> { return JoinPath(dir.path(), "bk"); };
  }
  void TearDown() override {
    ops() = saved;
    DetectInstalledTools = nullptr;
    InstallerManager = {};
  }
  void windows() { ops().platform = [] { return std::string("windows"); }; }
  void pathOf(std::vector<sysenv::PathEntry> e) {
    ops().userPath = [e]() -> Result<std::vector<sysenv::PathEntry>> { return e; };
    ops().systemPath = [] { return std::vector<std::string>{}; };
  }
  std::vector<std::string> ids(const Result<std::vector<Finding>>& got) {
    std::vector<std::string> out;
    if (got) {
      for (const auto& f : *got) out.push_back(f.ID);
    }
    return out;
  }
  // Fake command runs keyed by program and first argument.
  std::map<std::string, Result<CommandResult>> runs;
  std::vector<std::string> ran;
  void fakeCommands() {
    ops().runCommand = [this](const Context&, const std::string& path,
                              const std::vector<std::string>& args) -> Result<CommandResult> {
      const std::string key = path + " " + Join(args, " ");
      ran.push_back(key);
      for (const auto& [k, v] : runs) {
        if (HasPrefix(key, k)) return v;
      }
      return std::unexpected(Error("no such program: " + path));
    };
  }
};

TEST_F(ToolsTest, ExecutionPolicyTable) {
  windows();
  const std::string shims = JoinPath(dir.path(), "npm");
  ASSERT_TRUE(MkdirAll(shims, 0755));
  ASSERT_TRUE(put(JoinPath(shims, "codex.ps1"), "#"));
  ASSERT_TRUE(put(JoinPath(shims, "claude.ps1"), "#"));
  pathOf({{shims, true}, {shims, true}, {JoinPath(dir.path(), "gone"), false}});
  ops().fileExists = [](const std::string& p) { return Exists(ReplaceAll(p, "\\", "/")); };
  struct Case {
    std::string name, listing;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"all undefined: Restricted by default, shims found",
       "MachinePolicy=Undefined\nUserPolicy=Undefined\nProcess=Undefined\nCurrentUser=Undefined\nLocalMachine=Undefined\n",
       {"execpolicy-ps1-shim"}},
      {"CurrentUser over LocalMachine", "CurrentUser=RemoteSigned\r\nLocalMachine=Restricted\r\n", {}},
      {"MachinePolicy by group policy", "MachinePolicy = AllSigned\nCurrentUser=Bypass\n", {"execpolicy-enforced"}},
      {"unrestricted", "LocalMachine=Unrestricted\n", {}},
      {"nothing read", "garbage without equals\n", {}},
  };
  for (const auto& c : cases) {
    ops().execPolicies = [&](const Context&) -> Result<execPolicy> { return parseExecPolicy(c.listing); };
    auto got = checkExecPolicy(Context());
    EXPECT_EQ(ids(got), c.ids) << c.name;
    if (!c.ids.empty() && c.ids[0] == "execpolicy-ps1-shim") {
      // Sorted as text, each once: claude.ps1 comes first.
      EXPECT_TRUE(HasPrefix((*got)[0].Detail, "当前脚本策略是 Restricted，而 " + shims + "\\claude.ps1 这类启动脚本"))
          << (*got)[0].Detail;
      EXPECT_EQ(ps1ShimsOnPath().size(), 2u);
    }
    if (!c.ids.empty() && c.ids[0] == "execpolicy-enforced") {
      EXPECT_TRUE(HasPrefix((*got)[0].Detail, "这台电脑的组策略把脚本策略设为 AllSigned。"));
    }
  }
  EXPECT_EQ(parseExecPolicy("a=1\na=2\n").scopes.at("a"), "2");
  EXPECT_EQ(parseExecPolicy("").effective(), (std::pair<std::string, std::string>{"Restricted", "default"}));
  ops().execPolicies = [](const Context&) -> Result<execPolicy> { return std::unexpected(Error("no powershell")); };
  EXPECT_TRUE(checkExecPolicy(Context())->empty());
  ops().platform = [] { return std::string("linux"); };
  ops().execPolicies = [&](const Context&) -> Result<execPolicy> { return parseExecPolicy(cases[2].listing); };
  EXPECT_TRUE(checkExecPolicy(Context())->empty());
}

TEST_F(ToolsTest, GitFoundOnlyInItsInstallFolderAndTheLongPathValues) {
  windows();
  fakeCommands();
  pathOf({});
  const std::string git = "C:\\Program Files\\Git\\cmd\\git.exe";
  ops().detectGit = [git] { return GitInfo{"", git, "C:\\Program Files\\Git", false}; };
  struct Case {
    Result<CommandResult> longpaths;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {CommandResult{"", "", 1}, {"git-not-on-path", "git-longpaths-off"}},
      {CommandResult{"TRUE\n", "", 0}, {"git-not-on-path"}},
      {CommandResult{"1\n", "", 0}, {"git-not-on-path", "git-longpaths-off"}},
      {std::unexpected(Error("timed out")), {"git-not-on-path"}},
  };
  for (const auto& c : cases) {
    runs.clear();
    runs.emplace(git + " config --global --get core.longpaths", c.longpaths);
    auto got = checkGit(Context());
    ASSERT_EQ(ids(got), c.ids);
    EXPECT_EQ((*got)[0].FixID, "git-path-add:C:\\Program Files\\Git\\cmd");
    EXPECT_EQ((*got)[0].Detail, "位置：C:\\Program Files\\Git\\cmd。把它加入你的用户 PATH 即可（只改当前用户，可随时撤销）。");
    if (got->size() > 1) {
      EXPECT_EQ((*got)[1].FixID, "git-longpaths");
    }
  }
  // On the stored user PATH (another case, trailing backslash): no PATH finding.
  pathOf({{"c:\\program files\\git\\cmd\\", true}});
  runs.clear();
  runs.emplace(git + " config", CommandResult{"true", "", 0});
  EXPECT_TRUE(ids(checkGit(Context())).empty());
  // Git Bash alone: nothing.
  ops().detectGit = [] { return GitInfo{"C:\\Git\\bin\\bash.exe", "", "C:\\Git", false}; };
  EXPECT_TRUE(ids(checkGit(Context())).empty());
}

TEST_F(ToolsTest, GitMissingOffersWingetOnlyWhenItWorks) {
  windows();
  fakeCommands();
  ops().detectGit = [] { return GitInfo{}; };
  ops().gitDownloadURL = [] { return std::string("https://git.example/win"); };
  ops().lookPath = [](const std::string&) { return std::string(); };
  ops().getenv = [](std::string_view n) { return n == "LOCALAPPDATA" ? std::string("C:\\Users\\u\\AppData\\Local") : ""; };
  std::set<std::string> files;
  ops().fileExists = [&](const std::string& p) { return files.count(p) > 0; };

  auto got = checkGit(Context());
  ASSERT_EQ(ids(got), std::vector<std::string>{"git-missing"});
  EXPECT_TRUE((*got)[0].FixID.empty());
  EXPECT_FALSE((*got)[0].Reversible);
  EXPECT_TRUE(Contains((*got)[0].Detail, "可以让 Deck 用 Windows 应用安装器帮你装；也可以自己到 https://git.example/win 下载安装"));

  const std::string winget = "C:\\Users\\u\\AppData\\Local\\Microsoft\\WindowsApps\\winget.exe";
  files.insert(winget);
  EXPECT_EQ(wingetPath(), winget);
  runs.emplace(winget + " --version", CommandResult{"v1.9.25180\n", "", 0});
  got = checkGit(Context());
  EXPECT_EQ((*got)[0].FixID, "git-install-winget");
  EXPECT_EQ((*got)[0].FixLabel, "帮我安装 Git");
  EXPECT_TRUE((*got)[0].Reversible);

  runs.clear();
  runs.emplace(winget + " --version", CommandResult{"", "", 0});
  got = checkGit(Context());
  EXPECT_TRUE((*got)[0].FixID.empty());
  EXPECT_TRUE(Contains((*got)[0].Detail, "这台电脑的自动安装功能暂时不能用，请自己到 https://git.example/win 下载安装"));
}

TEST_F(ToolsTest, WingetHealth) {
  windows();
  fakeCommands();
  ops().lookPath = [](const std::string& n) { return n == "winget" ? std::string("C:\\w\\winget.exe") : ""; };
  struct Case {
    Result<CommandResult> run;
    std::string detailStart;  // empty: no finding
  };
  const std::vector<Case> cases = {
      {CommandResult{"v1.7.10861\n", "", 0}, ""},
      {CommandResult{"", "", 0}, "运行 winget 没有返回版本号。Deck 会改用内置方式安装"},
      {CommandResult{"v1.0", "", 5}, "运行 winget 没有返回版本号。"},
      {std::unexpected(Error("exec failed")), "exec failed。Deck 会改用内置方式安装，不受影响。"},
  };
  for (const auto& c : cases) {
    runs.clear();
    runs.emplace("C:\\w\\winget.exe --version", c.run);
    auto got = checkWinget(Context());
    if (c.detailStart.empty()) {
      EXPECT_TRUE(got->empty());
      continue;
    }
    ASSERT_EQ(ids(got), std::vector<std::string>{"winget-broken"});
    EXPECT_TRUE(HasPrefix((*got)[0].Detail, c.detailStart)) << (*got)[0].Detail;
  }
  ops().lookPath = [](const std::string&) { return std::string(); };
  ops().getenv = [](std::string_view) { return std::string(); };
  EXPECT_EQ(ids(checkWinget(Context())), std::vector<std::string>{"winget-missing"});
}

TEST_F(ToolsTest, ZoneIdentifierValues) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=https://x\r\n", 3},
      {"[ZoneTransfer]\nZoneId=2\n", 2},
      {"[ZoneTransfer]\nzoneid = 4 \n", 4},
      {"[ZoneTransfer]\nZoneId=abc\nZoneId=3\n", 3},
      {"[ZoneTransfer]\nHostUrl=about:internet\n", 0},
      {"", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(zoneID(text), want) << text;
}

// Download marks kept beside each file as "<file>:Zone.Identifier".
class MarksTest : public ToolsTest {
 protected:
  std::string data, bin, runtime;
  int reads = 0;
  void SetUp() override {
    ToolsTest::SetUp();
    windows();
    data = JoinPath(dir.path(), "kavra-deck");
    bin = JoinPath(data, "bin");
    runtime = JoinPath(data, "runtime");
    ASSERT_TRUE(MkdirAll(bin, 0755));
    ASSERT_TRUE(MkdirAll(runtime, 0755));
    ops().managedDirs = [this] { return std::vector<std::string>{bin, runtime}; };
    ops().readZoneStream = [this](const std::string& p) -> std::optional<std::string> {
      ++reads;
      auto t = ReadFile(ReplaceAll(p, "\\", "/") + ":Zone.Identifier");
      return t ? std::optional<std::string>(*t) : std::nullopt;
    };
    ops().removeZoneStream = [](const std::string& p) -> Result<void> {
      if (::unlink((ReplaceAll(p, "\\", "/") + ":Zone.Identifier").c_str()) != 0) return std::unexpected(ErrnoError("unlink", errno));
      return {};
    };
    ops().writeZoneStream = [](const std::string& p, const std::string& text) -> Result<void> {
      if (!put(ReplaceAll(p, "\\", "/") + ":Zone.Identifier", text)) return std::unexpected(Error("write"));
      return {};
    };
    ops().fileExists = [](const std::string& p) { return Exists(ReplaceAll(p, "\\", "/")); };
    ops().dirExists = [](const std::string& p) { return Exists(ReplaceAll(p, "\\", "/")); };
  }
  void marked(const std::string& folder, const std::string& name, int zone) {
    ASSERT_TRUE(MkdirAll(folder, 0755));
    ASSERT_TRUE(put(JoinPath(folder, name), "MZ"));
    ASSERT_TRUE(put(JoinPath(folder, name) + ":Zone.Identifier", Sprintf("[ZoneTransfer]\r\nZoneId=%d\r\n", int64_t{zone})));
  }
};

TEST_F(MarksTest, MarkedFilesNamedThreeAndCountedWithinTheWalkBounds) {
  for (int i = 1; i <= 5; ++i) marked(bin, Sprintf("tool%d.exe", int64_t{i}), 3);
  marked(bin, "trusted.dll", 2);           // trusted sites: no mark that counts
  marked(bin, "readme.txt", 3);            // not a program file
  marked(JoinPath(runtime, "node_modules/x"), "hidden.node", 3);
  marked(JoinPath(runtime, "NODE_MODULES"), "hidden2.node", 3);
  marked(JoinPath(runtime, "1/2/3/4/5/6"), "deep6.cmd", 4);
  marked(JoinPath(runtime, "1/2/3/4/5/6/7"), "deep7.cmd", 4);
  auto got = checkMOTW(Context());
  ASSERT_EQ(ids(got), std::vector<std::string>{"motw-marked"});
  EXPECT_TRUE(HasPrefix((*got)[0].Detail, "tool1.exe、tool2.exe、tool3.exe 等 6 个文件带有 Windows 的下载标记"))
      << (*got)[0].Detail;
  auto scan = scanMOTW(Context());
  ASSERT_EQ(scan.hits.size(), 6u);
  EXPECT_TRUE(HasSuffix(scan.hits.back().Path, "deep6.cmd"));
  EXPECT_EQ((*got)[0].FixID, "motw-unblock");
}

TEST_F(MarksTest, FifteenMarkedFilesPreviewedAppliedAndRestored) {
  for (int i = 1; i <= 15; ++i) marked(runtime, Sprintf("f%02d.dll", int64_t{i}), 3);
  auto p = PreviewFix(Context(), "motw-unblock");
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->Changes.size(), 11u);
  EXPECT_EQ(p->Changes[0].before, "来自互联网（ZoneId=3）");
  EXPECT_EQ(p->Changes[0].after, "无标记");
  EXPECT_EQ(p->Changes[10].target, "……另有 5 个文件");
  EXPECT_EQ(p->Changes[10].before, "来自互联网");
  EXPECT_EQ(p->Steps[0], "只处理 Deck 自己的程序文件夹里的 15 个文件，不碰其它位置。");

  auto r = ApplyFix(Context(), "motw-unblock");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->Message, "已清除 15 个文件的下载标记。");
  EXPECT_TRUE(scanMOTW(Context()).hits.empty());
  auto list = ListFixBackups();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Summary, "清除了 15 个文件的下载标记");

  auto back = RestoreFix(Context(), r->RollbackID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Message, "已恢复 15 个文件的下载标记。");
  EXPECT_EQ(scanMOTW(Context()).hits.size(), 15u);

  // Nothing marked any more after a second apply: the preview refuses, the apply has nothing to do.
  ASSERT_TRUE(ApplyFix(Context(), "motw-unblock")->Success);
  EXPECT_EQ(PreviewFix(Context(), "motw-unblock").error().message(), "没有发现带下载标记的文件");
  EXPECT_EQ(ApplyFix(Context(), "motw-unblock")->Message, "没有发现带下载标记的文件，无需处理。");
}

TEST_F(MarksTest, SomeOrAllRemovalsFail) {
  for (int i = 1; i <= 3; ++i) marked(bin, Sprintf("f%d.exe", int64_t{i}), 3);
  int calls = 0;
  ops().removeZoneStream = [&](const std::string&) -> Result<void> {
    if (++calls == 2) return std::unexpected(ErrnoError("unlink", ENOENT));  // already gone: no failure
    return std::unexpected(Error("in use"));
  };
  auto r = ApplyFix(Context(), "motw-unblock");
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->Message, "已清除 1 个文件的下载标记。另有 2 个没能清除，可关闭杀毒软件扫描后再试一次。");
  ops().removeZoneStream = [&](const std::string&) -> Result<void> { return std::unexpected(Error("in use")); };
  r = ApplyFix(Context(), "motw-unblock");
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Message, "所有文件的标记都没能清除（可能被杀毒软件占用），文件保持原样。");
  EXPECT_EQ(ListFixBackups()->size(), 1u);  // only the first apply's
}

TEST_F(MarksTest, TheScanStopsAfter4000ProgramFiles) {
  for (int i = 0; i < 4001; ++i) ASSERT_TRUE(put(JoinPath(bin, Sprintf("s%04d.ps1", int64_t{i})), ""));
  auto scan = scanMOTW(Context());
  EXPECT_EQ(reads, 4000);
  EXPECT_FALSE(scan.err);
  Context done(std::stop_token{}, Context::Clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(scanMOTW(done).err.has_value());
}

TEST_F(ToolsTest, PortableNodeFolderWithoutItsProgram) {
  const std::string node = JoinPath(dir.path(), "runtime/node");
  ops().portableNodeDir = [node]() -> Result<std::string> { return node; };
  ops().portableNodeExe = [node]() -> Result<std::string> { return JoinPath(node, "bin/node"); };
  EXPECT_TRUE(checkPortableNodeIntegrity(Context())->empty());  // not installed
  ASSERT_TRUE(MkdirAll(node, 0755));
  auto got = checkPortableNodeIntegrity(Context());
  ASSERT_EQ(ids(got), std::vector<std::string>{"portable-node-missing"});
  EXPECT_EQ((*got)[0].Detail, JoinPath(node, "bin/node"));
  EXPECT_TRUE((*got)[0].FixID.empty());
  DetectInstalledTools = [](const Context&) { return std::map<std::string, InstalledTool>{}; };
  InstallerManager.ensureRuntime = [](const Context&, const std::string&) -> Result<InstallOutcome> { return InstallOutcome{}; };
  got = checkPortableNodeIntegrity(Context());
  EXPECT_EQ((*got)[0].FixID, "node-reinstall");
  EXPECT_EQ((*got)[0].FixLabel, "重新部署内置 Node.js");
  ASSERT_TRUE(MkdirAll(JoinPath(node, "bin"), 0755));
  ASSERT_TRUE(put(JoinPath(node, "bin/node"), ""));
  EXPECT_TRUE(checkPortableNodeIntegrity(Context())->empty());
  ops().portableNodeDir = []() -> Result<std::string> { return std::unexpected(Error("no home")); };
  EXPECT_FALSE(checkPortableNodeIntegrity(Context()));
}

TEST_F(ToolsTest, ToolCopiesOnThePath) {
  auto exe = [&](const std::string& folder, const std::string& name, mode_t mode = 0755) {
    ASSERT_TRUE(MkdirAll(folder, 0755));
    ASSERT_TRUE(put(JoinPath(folder, name), "#!/bin/sh\n"));
    ::chmod(JoinPath(folder, name).c_str(), mode);
  };
  const std::string a = JoinPath(dir.path(), "a"), b = JoinPath(dir.path(), "b"), c = JoinPath(dir.path(), "c");
  exe(a, "claude");
  exe(b, "claude");
  exe(c, "claude", 0644);  // not runnable: no copy
  exe(b, "codex");
  ASSERT_TRUE(MkdirAll(JoinPath(a, "codex"), 0755));  // a folder of that name is none
  pathOf({{a, true}, {c, true}, {b, true}, {JoinPath(dir.path(), "gone"), false}});
  auto got = checkToolShadowing(Context());
  ASSERT_EQ(ids(got), std::vector<std::string>{"tool-shadow:claude"});
  EXPECT_EQ((*got)[0].Detail, "生效版本（PATH 中最先出现）: " + JoinPath(a, "claude") + "；其余: " + JoinPath(b, "claude"));
  EXPECT_EQ((*got)[0].Severity, "warn");
  EXPECT_EQ((*got)[0].Domain, "tool");

  // Windows: the suffixed names, letter case ignored, one per folder.
  windows();
  const std::string w1 = JoinPath(dir.path(), "w1"), w2 = JoinPath(dir.path(), "w2");
  exe(w1, "claude.cmd", 0644);
  exe(w2, "Claude.EXE", 0644);
  exe(w1, "codex.cmd", 0644);
  exe(w1, "codex.exe", 0644);
  pathOf({{w1, true}, {w2, true}});
  got = checkToolShadowing(Context());
  ASSERT_EQ(ids(got), std::vector<std::string>{"tool-shadow:claude"});
  EXPECT_EQ((*got)[0].Detail, "生效版本（PATH 中最先出现）: " + w1 + "\\claude.cmd；其余: " + w2 + "\\Claude.EXE");

  ops().userPath = []() -> Result<std::vector<sysenv::PathEntry>> { return std::unexpected(Error("hive gone")); };
  EXPECT_FALSE(checkToolShadowing(Context()));
}

TEST_F(ToolsTest, InstalledToolsWhoseProgramIsGone) {
  const std::string present = JoinPath(dir.path(), "codex");
  ASSERT_TRUE(put(present, ""));
  EXPECT_TRUE(checkInstalledButMissing(Context())->empty());  // no installer wired
  DetectInstalledTools = [&](const Context&) {
    return std::map<std::string, InstalledTool>{{"claude", {true, false, JoinPath(dir.path(), "gone/claude")}},
                                                {"codex", {true, false, present}},
                                                {"gemini", {false, false, JoinPath(dir.path(), "gone/gemini")}},
                                                {"qwen", {true, false, ""}}};
  };
  auto got = checkInstalledButMissing(Context());
  ASSERT_EQ(ids(got), std::vector<std::string>{"tool-missing-binary:claude"});
  EXPECT_EQ((*got)[0].FixID, "tool-reinstall:claude");
  EXPECT_EQ((*got)[0].Severity, "critical");
  EXPECT_EQ((*got)[0].Detail, JoinPath(dir.path(), "gone/claude"));
}

TEST_F(ToolsTest, TheFifteenChecksInTheirOrder) {
  std::vector<std::string> names;
  for (const auto& c : checks()) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"tls-certificate-chain", "config-writability", "disk-space",
                                             "powershell-exec-policy", "git-for-windows", "installed-but-missing",
                                             "mark-of-the-web", "portable-node-integrity", "path-orphans",
                                             "path-duplicates", "tool-shadowing", "user-paths", "long-paths", "winget",
                                             "download-engine"}));
}

}  // namespace
}  // namespace deck::doctor
