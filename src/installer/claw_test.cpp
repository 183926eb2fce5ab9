#include "installer/claw.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "clawcfg/clawcfg.h"
#include "installer/archive_test_util.h"
#include "installer/fake_release_test_util.h"
#include "installer/release.h"

namespace deck::installer {
namespace {

namespace fs = std::filesystem;

class ClawInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(pathDir());
    SetReleaseAPIBaseForTest(rel_.base());
    // Executables are looked up on the process's own PATH.
    if (const char* p = std::getenv("PATH")) savedPath_ = p;
    ::setenv("PATH", (pathDir() + ":" + savedPath_).c_str(), 1);
    SetRegisterPathHookForTest([](const std::string&) { return std::string(); });
  }
  void TearDown() override {
    SetReleaseAPIBaseForTest("");
    SetRegisterPathHookForTest(nullptr);
    clawLocate = findBinaryExecutable;
    ::setenv("PATH", savedPath_.c_str(), 1);
  }
  std::string pathDir() const { return tmp_.path() + "/path"; }
  std::string binDir() const { return tmp_.path() + "/roaming/kavra-deck/bin"; }
  std::string cacheDir() const { return tmp_.path() + "/local/kavra-deck/cache/nullclaw"; }
  static void Script(const std::string& p, const std::string& body) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms(0755));
  }
  void Release(const std::string& script) {
    ASSERT_TRUE(testarchive::Write(tmp_.path() + "/n.tgz", {{"nullclaw_Linux_x86_64/nullclaw", 'f', "#!/bin/sh\n" + script, 0600}},
                                   false));
    rel_.archive = *ReadFile(tmp_.path() + "/n.tgz");
    rel_.served = rel_.archive;
  }

  testutil::TempDir tmp_;
  std::string savedPath_;
  EnvLookupRestore env_ = SetEnvLookupForTest(EnvFromMap({{"APPDATA", tmp_.path() + "/roaming"},
                                                          {"LOCALAPPDATA", tmp_.path() + "/local"},
                                                          {"HOME", tmp_.path() + "/home"},
                                                          {"PATH", tmp_.path() + "/path"}}));
  FakeRelease rel_{"nullclaw", "nullclaw", "nullclaw"};
  NullClawInstaller inst_;
};

TEST_F(ClawInstallerTest, InstallFromTheReleaseThenUninstallRemovesBinaryExtraNameAndCache) {
  Release("echo 'nullclaw v2.3.4 (build 7)'\n");
  auto r = inst_.Install(Context());
  ASSERT_TRUE(r && r->Success) << (r ? r->Message : r.error().message());
  EXPECT_EQ(r->Version, "2.3.4");
  EXPECT_TRUE(fs::exists(binDir() + "/nullclaw"));
  EXPECT_TRUE(fs::exists(cacheDir()));
  auto st = inst_.Detect(Context());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Installed);
  EXPECT_EQ(st->Path, binDir() + "/nullclaw");

  // An update with the same release downloads and places it again.
  const int hits = rel_.hits.load();
  Release("echo 'nullclaw v2.3.5'\n");
  auto up = inst_.Update(Context());
  ASSERT_TRUE(up && up->Success) << (up ? up->Message : up.error().message());
  EXPECT_GT(rel_.hits.load(), hits);
  EXPECT_EQ(up->Version, "2.3.5");

  Script(binDir() + "/nclaw", "exit 0\n");
  auto u = inst_.Uninstall(Context());
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->Success);
  EXPECT_EQ(u->Message, "卸载成功");
  EXPECT_EQ(u->Tool, "nullclaw");
  EXPECT_FALSE(fs::exists(binDir() + "/nullclaw"));
  EXPECT_FALSE(fs::exists(binDir() + "/nclaw"));
  EXPECT_FALSE(fs::exists(cacheDir()));
  EXPECT_FALSE(inst_.Detect(Context())->Installed);

  // Already gone: still a success.
  EXPECT_TRUE(inst_.Uninstall(Context())->Success);
}

// The other two from their own releases: the names differ, ZeroClaw has no second one.
TEST_F(ClawInstallerTest, PicoClawAndZeroClawInstallFromTheirReleasesAndUninstallTheirNames) {
  PicoClawInstaller pico;
  ZeroClawInstaller zero;
  struct Case {
    ToolInstaller* inst;
    std::string owner, tool, extra;
  } cases[] = {{&pico, "sipeed", "picoclaw", "pclaw"}, {&zero, "zeroclaw-labs", "zeroclaw", ""}};
  for (const auto& c : cases) {
    FakeRelease rel(c.owner, c.tool, c.tool);
    SetReleaseAPIBaseForTest(rel.base());
    ASSERT_TRUE(testarchive::Write(tmp_.path() + "/a.tgz",
                                   {{c.tool + "_Linux_x86_64/" + c.tool, 'f', "#!/bin/sh\necho " + c.tool + " 0.4.1\n", 0600}},
                                   false));
    rel.archive = *ReadFile(tmp_.path() + "/a.tgz");
    rel.served = rel.archive;
    auto r = c.inst->Install(Context());
    ASSERT_TRUE(r && r->Success) << c.tool << ": " << (r ? r->Message : r.error().message());
    EXPECT_EQ(r->Tool, c.tool);
    EXPECT_EQ(r->Version, "0.4.1");
    const std::string cache = tmp_.path() + "/local/kavra-deck/cache/" + c.tool;
    EXPECT_TRUE(fs::exists(cache)) << c.tool;
    // A same-named file that is no second name of this tool must survive.
    Script(binDir() + "/pclaw", "exit 0\n");
    Script(binDir() + "/nclaw", "exit 0\n");
    auto u = c.inst->Uninstall(Context());
    ASSERT_TRUE(u && u->Success) << c.tool;
    EXPECT_FALSE(fs::exists(binDir() + "/" + c.tool));
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_EQ(fs::exists(binDir() + "/pclaw"), c.extra != "pclaw") << c.tool;
    EXPECT_TRUE(fs::exists(binDir() + "/nclaw")) << c.tool;
  }
}

TEST_F(ClawInstallerTest, InstallWithoutAVersionAnswerLeavesVersionEmpty) {
  Release("echo no numbers here\n");
  auto r = inst_.Install(Context());
  ASSERT_TRUE(r && r->Success) << (r ? r->Message : r.error().message());
  EXPECT_EQ(r->Version, "");
}

TEST_F(ClawInstallerTest, DetectPrefersThePathAndReportsUnknownForAFailingVersion) {
  Script(binDir() + "/nullclaw", "echo 9.9.9\n");
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"echo 'nullclaw 1.2.3'\n", "1.2.3"},
      {"echo 'nullclaw 1.2.3'; exit 1\n", "unknown"},
      {"echo nullclaw\n", "unknown"},
      // Held past the 3-second limit: the answer that would follow is never read.
      {"sleep 6; echo 'nullclaw 1.2.3'\n", "unknown"},
  };
  for (const auto& c : cases) {
    Script(pathDir() + "/nullclaw", c.body);
    auto st = inst_.Detect(Context());
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Installed);
    EXPECT_EQ(st->Path, pathDir() + "/nullclaw");
    EXPECT_EQ(st->Version, c.want) << c.body;
  }
}

TEST_F(ClawInstallerTest, ZeroClawCheckPassesUnlessTheToolObjects) {
  const std::string exe = pathDir() + "/zeroclaw";
  clawLocate = [&](std::string_view) -> Result<std::string> { return exe; };
  struct Case {
    std::string body;
    bool rejects;
  } cases[] = {
      {"echo ok\n", false},
      {"echo \"error: Unrecognized subcommand 'config'\"; exit 2\n", false},
      {"echo 'missing provider' >&2; exit 1\n", true},
  };
  for (const auto& c : cases) {
    Script(exe, c.body);
    auto err = zeroClawConfigCheck(Context());
    ASSERT_EQ(err.has_value(), c.rejects) << c.body;
    if (c.rejects) {
      const auto* rej = err->As<clawcfg::toolRejection>();
      ASSERT_NE(rej, nullptr);
      EXPECT_EQ(rej->Output, "missing provider");
      EXPECT_EQ(rej->Err, "exit status 1");
    }
  }
  clawLocate = [](std::string_view) -> Result<std::string> { return Fail("not found"); };
  EXPECT_FALSE(zeroClawConfigCheck(Context()).has_value());
}

TEST_F(ClawInstallerTest, NullClawConnectAndModelWrapErrors) {
  ASSERT_TRUE(inst_.ConfigureProxy(Context(), "http://127.0.0.1:19090/v1", "sk-deck-x"));
  ASSERT_TRUE(inst_.ConfigureModel(Context(), "m2"));
  auto text = ReadFile(tmp_.path() + "/home/.nullclaw/config.json");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"primary\": \"custom:http://127.0.0.1:19090/v1/m2\""), std::string::npos) << *text;
  EXPECT_TRUE(fs::exists(tmp_.path() + "/home/.nullclaw/config.json.deck-new"));
}

// ZeroClaw's own check around a write: failing only after it rolls back with
// the rejection; failing before as well keeps the files and asks for its set-up.
TEST_F(ClawInstallerTest, ZeroClawConnectRollsBackOrReportsNeedsInit) {
  const std::string exe = pathDir() + "/zeroclaw";
  const std::string file = tmp_.path() + "/home/.zeroclaw/config.toml";
  clawLocate = [&](std::string_view) -> Result<std::string> { return exe; };
  ZeroClawInstaller zero;

  Script(exe, "if [ -f '" + file + "' ]; then echo 'unknown field uri' >&2; exit 1; fi\necho ok\n");
  auto r = zero.ConfigureProxy(Context(), "http://127.0.0.1:19090", "sk-deck-z");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "写入 ZeroClaw 配置失败: ZeroClaw 不接受刚写入的配置，Deck 已自动还原为原来的内容。原因：unknown field uri。"
            "下一步：请先在终端运行 zeroclaw quickstart 完成初始化，再回来点「重试」");
  EXPECT_NE(r.error().As<clawcfg::toolRejection>(), nullptr);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file + ".deck-new"));

  Script(exe, "echo 'no workspace yet'; exit 1\n");
  r = zero.ConfigureProxy(Context(), "http://127.0.0.1:19090", "sk-deck-z");
  ASSERT_FALSE(r);
  const auto* need = r.error().As<clawcfg::ClawNeedsInitError>();
  ASSERT_NE(need, nullptr) << r.error().message();
  EXPECT_EQ(need->InitCommand, "zeroclaw quickstart");
  EXPECT_EQ(need->Reason, "no workspace yet");
  EXPECT_NE(ReadFile(file).value_or("").find("uri = \"http://127.0.0.1:19090\""), std::string::npos);
  EXPECT_TRUE(fs::exists(file + ".deck-new"));

  // A model change is checked the same way and comes back unwrapped.
  auto m = zero.ConfigureModel(Context(), "m2");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().As<clawcfg::ClawNeedsInitError>(), nullptr);
  EXPECT_TRUE(HasPrefix(m.error().message(), "网关设置已经写好")) << m.error().message();
}

TEST_F(ClawInstallerTest, PicoClawConnectWritesTheKeyFileAndReturnsPlanRefusalsUnwrapped) {
  PicoClawInstaller pico;
  ASSERT_TRUE(pico.ConfigureProxy(Context(), "http://127.0.0.1:19090/v1", "sk-deck-p"));
  EXPECT_NE(ReadFile(tmp_.path() + "/home/.picoclaw/.security.yml").value_or("").find("- sk-deck-p"), std::string::npos);
  ASSERT_TRUE(pico.ConfigureModel(Context(), "m3"));
  EXPECT_NE(ReadFile(tmp_.path() + "/home/.picoclaw/config.json").value_or("").find("\"openai/m3\""), std::string::npos);

  std::ofstream(tmp_.path() + "/home/.picoclaw/config.json", std::ios::binary) << "{\"model_list\": 1}";
  auto r = pico.ConfigureProxy(Context(), "http://127.0.0.1:19090/v1", "sk-deck-p");
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(), "配置中的 model_list 不是数组")) << r.error().message();
}

}  // namespace
}  // namespace deck::installer
