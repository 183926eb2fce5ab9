#include "installer/claw.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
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

}  // namespace
}  // namespace deck::installer
