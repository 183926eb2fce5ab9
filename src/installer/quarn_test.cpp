// Quarn found, installed from a fake source checkout and pointed at the
// gateway, in a temporary home with fake programs standing in for Bun and
// Quarn.
#include "installer/quarn.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "installer/buncli.h"

namespace deck::installer {
namespace {

// Fixture that keeps the tests inside a temporary folder by replacing process-wide hooks. The
// member initializers copy the old hooks before SetUp or a test replaces them, and TearDown puts
// them back; the environment lookup goes back when env_ is destroyed.
class QuarnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vars_ = {{"HOME", home()}, {"PATH", "/usr/bin:/bin"}, {"KAVRA_QUARN_ROOT", checkout()}};
    apply();
    // Looks only in fakebin, not along the PATH in vars_, so a Bun or Quarn really installed on
    // the test machine is not found this way.
    lookPath = [this](std::string_view name) -> Result<std::string> {
      std::string p = JoinPath(fakebin(), name);
      if (Exists(p)) return p;
      return Fail(Errorf("%s: not found", name));
    };
    // Writes land in vars_ and apply at once: a second Install sees the PATH the first one left,
    // and a test can read it from vars_.
    setProcessEnv = [this](const std::string& name, const std::string& value) {
      vars_[name] = value;
      apply();
    };
  }
  void TearDown() override {
    lookPath = oldLookPath_;
    setProcessEnv = oldSetEnv_;
    quarnScriptRun = oldRun_;
  }
  // The old lookup goes back before the new one is set.
  void apply() {
    // With emplace alone the new lookup would be set first, as its argument, and the old restore
    // object destroyed after it, undoing the change.
    env_.reset();
    env_.emplace(SetEnvLookupForTest(EnvFromMap(vars_)));
  }

  std::string home() const { return tmp_.path() + "/home"; }
  std::string checkout() const { return tmp_.path() + "/src/quarn"; }
  std::string fakebin() const { return tmp_.path() + "/fakebin"; }
  void write(const std::string& path, const std::string& text, bool exec = false) {
    ASSERT_TRUE(MkdirAll(ParentDir(path), 0755));
    // The temporary stream closes at the end of this statement, so the whole text is written out
    // before chmod and before anything runs the file.
    std::ofstream(path, std::ios::binary) << text;
    if (exec) {
      ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
  }
  // A fake Bun: "--version" answers its own; a script path answers the script's.
  void fakeBun() { write(fakebin() + "/bun", "#!/bin/sh\n[ \"$1\" = --version ] && echo 1.2.9 && exit 0\necho quarn 0.4.2\n", true); }
  // An install script that records each run and may install a launcher.
  void fakeScript(bool installs, int exit_code = 0, const std::string& say = "") {
    // Appending with >> leaves one line per run, which is what runs() counts.
    std::string body = "#!/bin/bash\necho run >>" + tmp_.path() + "/runs\n";
    if (installs) {
      // The doubled backslashes leave \n for the shell's printf to expand, giving a two-line
      // launcher that prints quarn 0.5.0.
      body += "mkdir -p " + home() + "/.local/bin\nprintf '#!/bin/sh\\necho quarn 0.5.0\\n' >" + home() +
              "/.local/bin/quarn\nchmod +x " + home() + "/.local/bin/quarn\n";
    }
    // say is pasted in as shell text right before the exit line, so it must be empty or end in a
    // newline.
    body += say + "exit " + std::to_string(exit_code) + "\n";
    write(checkout() + "/scripts/install-quarn.sh", body, true);
  }
  int runs() {
    // Before the first run there is no such file: the stream fails to open, the loop does not
    // start and the count is 0.
    std::ifstream in(tmp_.path() + "/runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  testutil::TempDir tmp_;
  std::map<std::string, std::string, std::less<>> vars_;
  std::optional<EnvLookupRestore> env_;
  decltype(lookPath) oldLookPath_ = lookPath;
  decltype(setProcessEnv) oldSetEnv_ = setProcessEnv;
  QuarnScriptRunFn oldRun_ = quarnScriptRun;
  QuarnInstaller quarn_{std::make_shared<BunRuntime>()};
};

// Adds the places from the least preferred to the most, so the program on PATH has to win over a
// checkout that is still there.
TEST_F(QuarnTest, DetectWalksPathLocalBinThenTheCheckout) {
  auto st = quarn_.Detect(Context());
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Installed);
  EXPECT_EQ(st->Name, "quarn");

  // Only a checkout, and no Bun to ask: found, version unknown. A folder
  // named quarn in ~/.local/bin is not the tool.
  ASSERT_TRUE(MkdirAll(home() + "/.local/bin/quarn", 0755));
  write(checkout() + "/bin/quarn.js", "");
  st = quarn_.Detect(Context());
  EXPECT_TRUE(st->Installed);
  EXPECT_EQ(st->Path, checkout() + "/bin/quarn.js");
  EXPECT_EQ(st->Version, "unknown");

  fakeBun();  // the entry script runs through Bun
  // The fake Bun prints 1.2.9 when its first argument is --version and 0.4.2 otherwise, so this
  // result shows that the entry script was passed first.
  EXPECT_EQ(quarn_.Detect(Context())->Version, "0.4.2");

  write(fakebin() + "/quarn", "#!/bin/sh\necho quarn 1.2.3\n", true);
  st = quarn_.Detect(Context());
  EXPECT_EQ(st->Path, fakebin() + "/quarn");
  EXPECT_EQ(st->Version, "1.2.3");
}

TEST_F(QuarnTest, InstallRunsTheCheckoutScriptOnceAndPutsLocalBinOnPathOnce) {
  fakeBun();
  fakeScript(true);
  auto r = quarn_.Install(Context());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success) << r->Message;
  // fakebin holds no quarn, so 0.5.0 can only come from the launcher the script has just put into
  // ~/.local/bin.
  EXPECT_EQ(r->Version, "0.5.0");
  EXPECT_EQ(r->Message, "Quarn 已安装到 ~/.local/bin（若当前终端找不到 quarn，请新开一个终端）");
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(vars_["PATH"], home() + "/.local/bin:/usr/bin:/bin");
  // Update is Install again: the script runs a second time, but PATH already holds ~/.local/bin
  // and must not get it twice.
  ASSERT_TRUE(quarn_.Update(Context())->Success);
  EXPECT_EQ(runs(), 2);
  EXPECT_EQ(vars_["PATH"], home() + "/.local/bin:/usr/bin:/bin");
}

TEST_F(QuarnTest, InstallFailuresAreResults) {
  struct Case {
    std::string name;
    bool bun, script, installs, entry;
    int exit_code;
    std::string want_prefix;  // of the message
  } cases[] = {
      {"no bun", false, true, true, false, 0, "需要先安装 Bun（"},
      {"script fails", true, true, false, false, 3, "install-quarn.sh 失败: ...(已截断)"},
      {"script leaves nothing", true, true, false, false, 0, "install-quarn.sh 已运行完毕，但仍然找不到 quarn"},
      {"no checkout", true, false, false, false, 0, "没有找到 Quarn 源码仓库的安装脚本"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Clears the programs, the checkout and the runs file of the case before, so each count starts
    // at 0. The folder itself goes too and has to be made again.
    std::filesystem::remove_all(tmp_.path(), ec);
    ASSERT_TRUE(MkdirAll(tmp_.path(), 0700));
    if (c.bun) fakeBun();
    // The output is about 1,900 bytes, well over the 500 allowed below, so the message must drop
    // the beginning and keep LAST-LINE, where a script's real error usually stands.
    if (c.script) fakeScript(c.installs, c.exit_code, "for i in $(seq 200); do echo noise-$i; done\necho LAST-LINE\n");
    auto r = quarn_.Install(Context());
    ASSERT_TRUE(r) << c.name;
    EXPECT_FALSE(r->Success) << c.name;
    EXPECT_EQ(r->Version, "") << c.name;
    EXPECT_TRUE(HasPrefix(r->Message, c.want_prefix)) << c.name << ": " << r->Message;
    if (c.name == "script fails") {
      EXPECT_TRUE(HasSuffix(r->Message, "LAST-LINE")) << r->Message;
      EXPECT_LE(r->Message.size(), std::string("install-quarn.sh 失败: ...(已截断)").size() + 500);
    }
    if (c.name == "no checkout") {
      EXPECT_NE(r->Message.find("KAVRA_QUARN_ROOT"), std::string::npos);
    }
    // The "no bun" case has a script and still expects 0 runs: Bun is checked before the script is
    // started.
    EXPECT_EQ(runs(), c.bun && c.script ? 1 : 0) << c.name;
  }
}

// Same missing script as the "no checkout" case above, but a quarn on PATH turns the failure into
// a success. The bare output 2.0.1, without a name in front, is read as a version too.
TEST_F(QuarnTest, WithoutAScriptAnInstalledQuarnIsReported) {
  fakeBun();
  write(fakebin() + "/quarn", "#!/bin/sh\necho 2.0.1\n", true);
  auto r = quarn_.Install(Context());
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->Version, "2.0.1");
  EXPECT_EQ(r->Message, "已检测到 quarn");
}

TEST_F(QuarnTest, WindowsRunsThePowerShellScriptAndJoinsPathWithSemicolons) {
  QuarnInstaller win(std::make_shared<BunRuntime>(), "windows");
  fakeBun();
  write(checkout() + "/scripts/install-quarn.ps1", "");
  write(fakebin() + "/quarn", "#!/bin/sh\necho 1.0.0\n", true);
  std::vector<std::string> seen;
  // Records the command instead of running it, so the test needs no PowerShell. The default BunRun
  // counts as a successful run, and the quarn in fakebin is what Install then finds.
  quarnScriptRun = [&](const Context&, const std::string& program, const std::vector<std::string>& args) {
    seen = {program};
    seen.insert(seen.end(), args.begin(), args.end());
    return BunRun{};
  };
  ASSERT_TRUE(win.Install(Context())->Success);
  EXPECT_EQ(seen, (std::vector<std::string>{"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                            checkout() + "/scripts/install-quarn.ps1"}));
  // Only the new entry is joined with a semicolon; the old PATH value keeps its colon as it was.
  EXPECT_EQ(vars_["PATH"], home() + "/.local/bin;/usr/bin:/bin");
}

// The refusal is an ordinary result with Success false, not an error, and the launcher stays on
// disk.
TEST_F(QuarnTest, UninstallRemovesNothingAndSaysSo) {
  write(home() + "/.local/bin/quarn", "#!/bin/sh\n", true);
  auto r = quarn_.Uninstall(Context());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Success);
  EXPECT_NE(r->Message.find("请手动从 PATH 移除 quarn"), std::string::npos);
  EXPECT_TRUE(Exists(home() + "/.local/bin/quarn"));
}

TEST_F(QuarnTest, ConfigureProxyWritesTheGatewayAndRefusesTheCloud) {
  ASSERT_TRUE(quarn_.ConfigureProxy(Context(), "http://127.0.0.1:19090", "sk-deck-q"));
  const std::string text = ReadFile(home() + "/.quarn/settings.json").value_or("");
  EXPECT_NE(text.find("\"QUARN_BASE_URL\": \"http://127.0.0.1:19090\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"QUARN_MODEL\": \"glm-4-flash\""), std::string::npos) << text;

  auto cloud = quarn_.ConfigureProxy(Context(), "https://api.anthropic.com", "k");
  ASSERT_FALSE(cloud);
  EXPECT_EQ(cloud.error().message(),
            "quarn gateway config: refusing Anthropic cloud URL \"https://api.anthropic.com\" — use company New API "
            "gateway");
  // The refused address must leave the settings of the earlier call byte for byte as they were.
  EXPECT_EQ(ReadFile(home() + "/.quarn/settings.json").value_or(""), text);
}

}  // namespace
}  // namespace deck::installer
