#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <thread>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "doctor/doctor.h"
#include "doctor/testcerts_test.h"

namespace deck::doctor {
namespace {

using testcerts::put;

class PrereqTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  Ops saved = ops();
  std::vector<std::string> stages;
  void SetUp() override {
    ops().backupDir = [this]() -> Result<std::string> { return JoinPath(dir.path(), "bk"); };
    ops().certsDir = [this]() -> Result<std::string> { return JoinPath(dir.path(), "certs"); };
    ops().gitDownloadURL = [] { return std::string("https://git.example/win"); };
  }
  void TearDown() override { ops() = saved; }
  Context staged() {
    return withStageReporter(Context(), [this](const std::string& s) { stages.push_back(s); });
  }
  std::size_t backups() { return ListFixBackups().value_or(std::vector<FixBackup>{}).size(); }
};

// Git's global settings as a fake git keeps them.
class GitConfigTest : public PrereqTest {
 protected:
  std::optional<std::string> longpaths;
  bool writeFails = false;
  bool writeIgnored = false;
  void SetUp() override {
    PrereqTest::SetUp();
    ops().detectGit = [] { return GitInfo{"", "/fake/git", "/fake", true}; };
    ops().runCommand = [this](const Context&, const std::string&, const std::vector<std::string>& a) -> Result<CommandResult> {
      if (a == std::vector<std::string>{"config", "--global", "--get", "core.longpaths"}) {
        if (!longpaths) return CommandResult{"", "", 1};
        return CommandResult{*longpaths + "\n", "", 0};
      }
      if (a.size() == 4 && a[2] == "--unset") {
        if (!longpaths) return CommandResult{"", "", 5};
        longpaths.reset();
        return CommandResult{};
      }
      if (a.size() == 4 && a[0] == "config") {
        if (writeFails) return CommandResult{"", "error: could not lock config file\n", 255};
        if (!writeIgnored) longpaths = a[3];
        return CommandResult{};
      }
      return std::unexpected(Error("unexpected git call"));
    };
  }
};

TEST_F(GitConfigTest, AlreadyTrueStillBacksUpAndRestoresTrue) {
  longpaths = "true";
  auto p = PreviewFix(Context(), "git-longpaths");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Changes[0].before, "true");
  EXPECT_EQ(p->Backup, "先把现在的值存进备份（现在：true）。");
  auto r = ApplyFix(Context(), "git-longpaths");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->Message, "已开启 Git 长路径支持；需要时可在体检页「还原」。");
  EXPECT_EQ((*ListFixBackups())[0].Summary, "Git 长路径设置（原值：true）");
  longpaths = "false";  // changed since: the restore writes the old value back
  auto back = RestoreFix(Context(), r->RollbackID);
  EXPECT_TRUE(back->Success);
  EXPECT_EQ(longpaths, "true");
}

TEST_F(GitConfigTest, UnsetIsRestoredByUnsettingAndAGoneKeyCountsAsDone) {
  EXPECT_EQ(PreviewFix(Context(), "git-longpaths")->Changes[0].before, "（未设置）");
  auto r = ApplyFix(Context(), "git-longpaths");
  ASSERT_TRUE(r->Success);
  EXPECT_EQ(longpaths, "true");
  EXPECT_EQ((*ListFixBackups())[0].Summary, "Git 长路径设置（原值：未设置）");
  longpaths.reset();  // removed by hand meanwhile: git answers 5
  auto back = RestoreFix(Context(), r->RollbackID);
  EXPECT_TRUE(back->Success) << back->Message;
  EXPECT_EQ(backups(), 0u);
}

TEST_F(GitConfigTest, FailedOrIneffectiveWritesLeaveNoBackup) {
  writeFails = true;
  auto r = ApplyFix(Context(), "git-longpaths");
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Message, "设置没有成功，Git 设置保持原样。error: could not lock config file");
  EXPECT_EQ(backups(), 0u);
  writeFails = false;
  writeIgnored = true;
  longpaths = "false";
  r = ApplyFix(Context(), "git-longpaths");
  EXPECT_EQ(r->Message, "设置写入后复查没有生效，已恢复原样。");
  EXPECT_EQ(longpaths, "false");
  EXPECT_EQ(backups(), 0u);
  ops().detectGit = [] { return GitInfo{}; };
  EXPECT_EQ(ApplyFix(Context(), "git-longpaths")->Message, "没有找到 Git，未做任何修改。请先安装 Git。");
  EXPECT_EQ(PreviewFix(Context(), "git-longpaths").error().message(), "没有找到 Git，无法设置长路径");
}

// winget as a script on this machine, or as a fake exit code.
class WingetTest : public PrereqTest {
 protected:
  std::string winget;
  bool gitAfter = false;
  void SetUp() override {
    PrereqTest::SetUp();
    winget = JoinPath(dir.path(), "winget");
    ops().lookPath = [this](const std::string& n) { return n == "winget" ? winget : std::string(); };
    ops().getenv = [](std::string_view) { return std::string(); };
    ops().detectGit = [this] { return gitAfter ? GitInfo{"", "C:\\Git\\cmd\\git.exe", "C:\\Git", false} : GitInfo{}; };
  }
  void script(const std::string& body) {
    ASSERT_TRUE(put(winget, "#!/bin/sh\n" + body));
    ::chmod(winget.c_str(), 0755);
  }
};

TEST_F(WingetTest, StagesOnlyMoveForwardAndASuccessFindsGit) {
  const std::string args = JoinPath(dir.path(), "args");
  script("echo \"$@\" > '" + args + "'\necho 'Found Git [Git.Git]'\necho 'Starting package install...'\nsleep 0.2\n"
         "echo 'Downloading https://github.com/x'\necho 'Successfully installed'\n");
  ops().runCommand = realRunCommand;
  ops().detectGit = [this, args] { return Exists(args) ? GitInfo{"", "C:\\Git\\cmd\\git.exe", "C:\\Git", false} : GitInfo{}; };
  auto r = ApplyFix(staged(), "git-install-winget");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success) << r->Message;
  EXPECT_EQ(r->Message, "Git 已安装。已经打开的终端需要关掉重开。");
  EXPECT_EQ(stages, (std::vector<std::string>{"prepare", "install"}));
  EXPECT_EQ(TrimSpace(*ReadFile(args)),
            "install --id Git.Git -e --source winget --silent --accept-package-agreements --accept-source-agreements");
  EXPECT_EQ((*ListFixBackups())[0].Summary, "通过 winget 安装的 Git（还原 = 卸载）");
}

TEST_F(WingetTest, ExitCodesAndRefusals) {
  script("exit 0\n");
  struct Case {
    Result<CommandResult> run;
    std::string message;
  };
  const std::vector<Case> cases = {
      {CommandResult{"", "", 0x8A150061}, "Windows 认为 Git 已经安装在这台电脑上（可能装在不常见的位置）。请关闭并重新打开 Deck，再体检一次。"},
      {CommandResult{"", "", 0x8A15002B}, "Windows 认为 Git 已经安装在这台电脑上（可能装在不常见的位置）。请关闭并重新打开 Deck，再体检一次。"},
      {CommandResult{"a\n\nb\nc\nd\n", "", 1},
       "安装没有成功（国内网络下载 GitHub 常会失败）。可以重试，或到 https://git.example/win 手动下载安装。（详细信息：b / c / d）"},
      {CommandResult{"", "", 1}, "安装没有成功（国内网络下载 GitHub 常会失败）。可以重试，或到 https://git.example/win 手动下载安装。"},
      {CommandResult{"", "", 0}, "安装程序已完成，但暂时还没检测到 Git。请重新打开 Deck 后再体检一次。"},
  };
  for (const auto& c : cases) {
    ops().runCommand = [&](const Context&, const std::string&, const std::vector<std::string>&) { return c.run; };
    auto r = ApplyFix(Context(), "git-install-winget");
    EXPECT_EQ(r->Message, c.message);
    if (!r->Success) {
      EXPECT_EQ(backups(), 0u);
    }
  }
  EXPECT_TRUE(wingetAlreadyInstalled(0x8A15010E));
  EXPECT_FALSE(wingetAlreadyInstalled(0x8A150001));
  gitAfter = true;
  EXPECT_EQ(ApplyFix(Context(), "git-install-winget")->Message, "已经检测到 Git，无需安装。");
  winget = "";
  EXPECT_EQ(ApplyFix(Context(), "git-install-winget")->Message,
            "这台电脑没有 Windows 应用安装器，未做任何修改。请到 https://git.example/win 手动下载 Git。");
  EXPECT_EQ(PreviewFix(Context(), "git-install-winget").error().message(),
            "这台电脑没有 Windows 应用安装器，无法自动安装 Git，请到 https://git.example/win 手动下载");
}

TEST_F(WingetTest, CancelStopsTheInstallerAndDropsTheBackup) {
  const std::string started = JoinPath(dir.path(), "started");
  script("touch '" + started + "'\nsleep 120\n");
  ops().runCommand = realRunCommand;
  std::stop_source stop;
  std::thread canceller([&] {
    for (int i = 0; i < 6000 && !Exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = ApplyFix(Context(stop.get_token()), "git-install-winget");
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(100));
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Message, "已取消。如果安装程序已经开始，它可能还会在后台装完；稍后重新体检就能确认。");
  EXPECT_EQ(backups(), 0u);
}

TEST_F(PrereqTest, GitFolderOnThePath) {
  ops().platform = [] { return std::string("windows"); };
  std::set<std::string> files = {"C:\\Git\\cmd\\git.exe"};
  ops().fileExists = [&](const std::string& p) { return files.count(p) > 0; };
  for (const std::string bad : {"Git\\cmd", "C:\\Other"}) {
    EXPECT_EQ(PreviewFix(Context(), "git-path-add:" + bad).error().message(), bad + " 里没有 git.exe，已拒绝加入 PATH");
    EXPECT_EQ(ApplyFix(Context(), "git-path-add:" + bad)->Message, bad + " 里没有 git.exe，已拒绝加入 PATH");
  }
  EXPECT_EQ(ApplyFix(Context(), "git-path-add:")->Message, "缺少 Git 所在的文件夹");

  std::vector<sysenv::RollbackEntry> journal = {{"old", "path_add", "", "", std::nullopt, "", ""}};
  bool present = false;
  ops().listRollbacks = [&]() -> Result<std::vector<sysenv::RollbackEntry>> { return journal; };
  ops().addToUserPath = [&](std::string_view) -> Result<void> {
    if (!present) journal.insert(journal.begin(), {"new", "path_add", "", "", std::nullopt, "", ""});
    present = true;
    return {};
  };
  auto r = ApplyFix(Context(), "git-path-add:C:\\Git\\cmd");
  ASSERT_TRUE(r->Success);
  EXPECT_EQ(r->Message, "已把 Git 加入 PATH。已经打开的终端需要关掉重开。");
  EXPECT_EQ(r->FixID, "git-path-add:C:\\Git\\cmd");
  EXPECT_EQ((*ListFixBackups())[0].Summary, "把 C:\\Git\\cmd 加入用户 PATH");
  r = ApplyFix(Context(), "git-path-add:C:\\Git\\cmd");
  EXPECT_EQ(r->Message, "Git 的文件夹本来就在 PATH 里，无需修改。");
  EXPECT_TRUE(r->RollbackID.empty());
  ops().addToUserPath = [&](std::string_view) -> Result<void> { return std::unexpected(Error("hive locked")); };
  EXPECT_EQ(ApplyFix(Context(), "git-path-add:C:\\Git\\cmd")->Message, "加入 PATH 失败，PATH 保持原样：hive locked");
}

class CertFixTest : public PrereqTest {
 protected:
  testcerts::Made root = testcerts::makeCert({"Test Corp Root", {"Test Corp"}, {}, ""});
  std::optional<tlsProbeResult> probe;
  std::map<std::string, std::string> userEnv, procEnv;
  bool setFails = false;
  void SetUp() override {
    PrereqTest::SetUp();
    probe = tlsProbeResult{"registry.example", true, "", root.der()};
    ops().tlsProbe = [this](const Context&) { return probe; };
    ops().lookupEnv = [this](std::string_view n) {
      auto it = procEnv.find(std::string(n));
      if (it != procEnv.end() && !it->second.empty()) return it->second;
      auto u = userEnv.find(std::string(n));
      return u == userEnv.end() ? std::string() : u->second;
    };
    ops().setUserEnv = [this](std::string_view k, std::string_view v) -> Result<void> {
      if (setFails) return std::unexpected(Error("hive locked"));
      userEnv[std::string(k)] = std::string(v);
      return {};
    };
    ops().getUserEnv = [this](std::string_view k) -> Result<std::string> {
      auto it = userEnv.find(std::string(k));
      return it == userEnv.end() ? std::string() : it->second;
    };
    ops().deleteUserEnv = [this](std::string_view k) -> Result<void> {
      userEnv.erase(std::string(k));
      return {};
    };
    ops().setProcessEnv = [this](const std::string& k, const std::string& v) { procEnv[k] = v; };
    ops().unsetProcessEnv = [this](const std::string& k) { procEnv.erase(k); };
  }
  std::string fp() { return certFingerprint(root.der()); }
};

TEST_F(CertFixTest, TrustedThenRestored) {
  const std::string id = "cert-extra-ca:" + ToLowerASCII(fp());
  auto p = PreviewFix(Context(), id);
  ASSERT_TRUE(p) << p.error().message();
  const std::string file = JoinPath(dir.path(), "certs/corporate-root-" + ToLowerASCII(fp().substr(0, 12)) + ".pem");
  EXPECT_EQ(p->FixID, "cert-extra-ca:" + fp());
  EXPECT_EQ(p->Steps[0], "这张证书已经被 Windows 信任：「Test Corp Root」，SHA-256 指纹 " + fp() + "。");
  ASSERT_EQ(p->Changes.size(), 2u);
  EXPECT_EQ(p->Changes[0].target, "证书文件");
  EXPECT_EQ(p->Changes[0].after, file);
  EXPECT_EQ(p->Changes[1].target, "环境变量 NODE_EXTRA_CA_CERTS");

  auto r = ApplyFix(Context(), id);
  ASSERT_TRUE(r->Success) << r->Message;
  EXPECT_EQ(r->FixID, id);
  EXPECT_EQ(r->Message, "已信任这张证书。请关闭并重新打开终端和编程工具后再试；不满意可以「还原」。");
  auto st = Stat(file);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0644u);
  EXPECT_EQ(*ReadFile(file), root.pem());
  EXPECT_TRUE(realBundleHasCert(file, root.der()).value_or(false));
  EXPECT_EQ(userEnv["NODE_EXTRA_CA_CERTS"], file);
  EXPECT_EQ(procEnv["NODE_EXTRA_CA_CERTS"], file);
  EXPECT_EQ((*ListFixBackups())[0].Summary, "信任公司根证书「Test Corp Root」（环境变量 NODE_EXTRA_CA_CERTS）");

  // Now set: a second trust is refused naming the value.
  EXPECT_EQ(ApplyFix(Context(), id)->Message, "未做任何修改：NODE_EXTRA_CA_CERTS 已经指向 " + file + "，Deck 不会覆盖你已有的设置");

  auto back = RestoreFix(Context(), r->RollbackID);
  EXPECT_EQ(back->Message, "已撤销对环境变量的修改。已打开的终端需要重开。");
  EXPECT_FALSE(userEnv.count("NODE_EXTRA_CA_CERTS"));
  EXPECT_FALSE(procEnv.count("NODE_EXTRA_CA_CERTS"));
  EXPECT_FALSE(Exists(file));
}

TEST_F(CertFixTest, RefusalsBeforeAnyChange) {
  const std::string good = "cert-extra-ca:" + fp();
  struct Case {
    std::string name, id;
    std::function<void()> arrange;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"bare", "cert-extra-ca", [] {}, "缺少要信任的证书指纹，请重新体检后再试"},
      {"63 digits", good.substr(0, good.size() - 1), [] {}, "缺少要信任的证书指纹，请重新体检后再试"},
      {"not hex", good.substr(0, good.size() - 1) + "G", [] {}, "证书指纹格式不对，请重新体检后再试"},
      {"offline", good, [this] { probe.reset(); }, "现在连不上用于检测的网站，无法确认要信任哪张证书，请联网后重新体检"},
      {"untrusted", good, [this] { probe->Verified = false; }, "现在没有发现被替换的证书，无需信任（网络环境可能已变化）"},
      {"another root", "cert-extra-ca:" + std::string(64, 'A'), [] {},
       "网络环境变了，现在看到的证书和你确认的不是同一张，已拒绝信任。请重新体检"},
      {"set in the process", good, [this] { procEnv["NODE_EXTRA_CA_CERTS"] = "/etc/corp.pem"; },
       "NODE_EXTRA_CA_CERTS 已经指向 /etc/corp.pem，Deck 不会覆盖你已有的设置"},
      {"set for the user", good, [this] { userEnv["NODE_EXTRA_CA_CERTS"] = "/u/corp.pem"; },
       "NODE_EXTRA_CA_CERTS 已经指向 /u/corp.pem，Deck 不会覆盖你已有的设置"},
  };
  for (const auto& c : cases) {
    probe = tlsProbeResult{"registry.example", true, "", root.der()};
    procEnv.clear();
    userEnv.clear();
    c.arrange();
    EXPECT_EQ(PreviewFix(Context(), c.id).error().message(), c.why) << c.name;
    auto r = ApplyFix(Context(), c.id);
    EXPECT_FALSE(r->Success);
    EXPECT_EQ(r->Message, "未做任何修改：" + c.why) << c.name;
    EXPECT_EQ(r->FixID, c.id);
  }
  EXPECT_EQ(backups(), 0u);
  EXPECT_FALSE(Exists(JoinPath(dir.path(), "certs")));
}

TEST_F(CertFixTest, AFailedVariableRemovesTheNewFileAndTheBackup) {
  setFails = true;
  auto r = ApplyFix(Context(), "cert-extra-ca:" + fp());
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Message, "设置环境变量失败，已撤回：hive locked");
  EXPECT_EQ(backups(), 0u);
  EXPECT_TRUE(ListDir(JoinPath(dir.path(), "certs")).value_or(std::vector<DirEntry>{}).empty());
}

}  // namespace
}  // namespace deck::doctor
