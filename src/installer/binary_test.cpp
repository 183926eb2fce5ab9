/*
 * Runs the installer end to end against a fake release and temporary folders, then tests the
 * helpers alone. The fixture redirects the environment lookup and the release API base, so an
 * install writes below the temporary folder and its requests can be counted. Each install test
 * changes one condition, such as the served bytes, the checksum list or the manifest-only flag,
 * and checks the message together with what is left on disk and on the PATH.
 */
#include "installer/binary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "installer/archive_test_util.h"
#include "installer/fake_release_test_util.h"
#include "installer/release.h"
#include "platform/http/client_test_util.h"
#include "sysenv/sysenv.h"

namespace deck::installer {
namespace {

namespace fs = std::filesystem;

// Gives each test fresh folders and a fresh release, holding an archive of a README and an
// executable.
class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    // Matches the data folder that APPDATA in env_ leads to, so the tests expect the managed bin
    // folder at data_ + "/bin".
    data_ = tmp_.path() + "/roaming/kavra-deck";
    // The README comes first, so taking the first entry blindly would fail the content check. The
    // tool is stored with mode 0600, so a later 0755 must come from the installer.
    ASSERT_TRUE(testarchive::Write(tmp_.path() + "/t.tgz",
                                   {{"tool_Linux_x86_64/README.md", 'f', "read me"},
                                    {"tool_Linux_x86_64/tool", 'f', "#!/bin/sh\necho tool 0.1.0\n", 0600}},
                                   false));
    rel_.archive = *ReadFile(tmp_.path() + "/t.tgz");
    // served is what a download receives. It starts equal to archive, and a test can alter it
    // alone to imitate tampering.
    rel_.served = rel_.archive;
    SetReleaseAPIBaseForTest(rel_.base());
  }
  void TearDown() override {
    // The API base and the manifest-only flag are process-wide, so they are reset here to keep one
    // test from affecting the next.
    SetReleaseAPIBaseForTest("");
    SetManifestOnly(false);
  }
  // With no arguments this takes the release path; passing an address switches to the override
  // path.
  InstallResult install(const std::string& override_url = "", const std::string& sha = "") {
    return downloadAndInstallBinary(Context(), override_url, sha, nullptr, {"tool", "acme", "tool", "tool"});
  }
  // Each comparison adds 0 or 1, so the result also reveals duplicates. An unreadable PATH fails
  // the test and counts as 0.
  int pathEntries(const std::string& dir) {
    auto entries = sysenv::GetUserPath();
    EXPECT_TRUE(entries);
    int n = 0;
    for (const auto& e : entries ? *entries : std::vector<sysenv::PathEntry>{}) n += e.Dir == dir;
    return n;
  }

  // Must stay ahead of env_, whose initialiser reads the folder's path; members are built in
  // declaration order.
  testutil::TempDir tmp_;
  EnvLookupRestore env_ = SetEnvLookupForTest(EnvFromMap({{"APPDATA", tmp_.path() + "/roaming"},
                                                          {"LOCALAPPDATA", tmp_.path() + "/local"},
                                                          {"HOME", tmp_.path()}}));
  std::string data_;
  FakeRelease rel_;
};

TEST_F(BinaryTest, AReleaseInstallsIntoTheManagedBinFolderOnce) {
  auto r = install();
  ASSERT_TRUE(r.Success) << r.Message;
  const std::string exe = data_ + "/bin/tool";
  EXPECT_EQ(*ReadFile(exe), "#!/bin/sh\necho tool 0.1.0\n");
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(r.Message, "已安装到 " + exe + "。（已按官方 SHA256 清单校验） 已设置好：新打开的终端窗口里可以直接使用，已经打开的窗口需要关掉重开。");
  EXPECT_TRUE(fs::exists(tmp_.path() + "/local/kavra-deck/cache/tool/tool_Linux_x86_64.tar.gz"));  // kept
  EXPECT_EQ(pathEntries(data_ + "/bin"), 1);
  // The other architecture and the package were never fetched.
  for (const auto& p : rel_.paths()) {
    EXPECT_FALSE(Contains(p, "arm64") || Contains(p, ".deb")) << p;
  }

  // The second run replaces the existing executable and finds the folder already registered.
  auto again = install();
  ASSERT_TRUE(again.Success) << again.Message;
  EXPECT_EQ(again.Message, "已安装到 " + exe + "。（已按官方 SHA256 清单校验）");  // no PATH note the second time
  EXPECT_EQ(pathEntries(data_ + "/bin"), 1);
  EXPECT_EQ(*findBinaryExecutable("tool"), exe);
  ASSERT_TRUE(removeManagedBinary("tool"));
  EXPECT_FALSE(fs::exists(exe));
  EXPECT_TRUE(removeManagedBinary("tool"));  // a missing file is no failure
}

TEST_F(BinaryTest, ATamperedAssetIsDroppedAndNothingInstalled) {
  rel_.served = rel_.archive;
  // Flipping one bit of the last byte keeps the length unchanged, so it is the digest that has to
  // catch it.
  rel_.served.back() ^= 1;
  auto r = install();
  EXPECT_FALSE(r.Success);
  EXPECT_TRUE(HasPrefix(r.Message, "下载的文件和官方指纹对不上，已丢弃，没有安装。下一步：点「重试」重新下载（详情：SHA256 mismatch: expected "))
      << r.Message;
  EXPECT_FALSE(fs::exists(data_ + "/bin/tool"));
  EXPECT_FALSE(fs::exists(tmp_.path() + "/local/kavra-deck/cache/tool/tool_Linux_x86_64.tar.gz"));
  // Registration comes after verification, so a rejected file adds no PATH entry.
  EXPECT_EQ(pathEntries(data_ + "/bin"), 0);
}

// The missing list must stop the install between the release lookup and the download.
TEST_F(BinaryTest, AReleaseWithoutAChecksumListInstallsNothing) {
  rel_.with_checksums = false;
  auto r = install();
  EXPECT_FALSE(r.Success);
  EXPECT_TRUE(HasPrefix(r.Message, "没有拿到官方校验值，为安全起见没有安装")) << r.Message;
  EXPECT_FALSE(fs::exists(data_ + "/bin/tool"));
  for (const auto& p : rel_.paths()) EXPECT_FALSE(Contains(p, "/dl/")) << p;  // not even downloaded
}

TEST_F(BinaryTest, ManifestOnlyWithoutAnOverrideAsksNobody) {
  SetManifestOnly(true);
  auto r = install();
  EXPECT_FALSE(r.Success);
  EXPECT_TRUE(HasPrefix(r.Message, "tool 不在工具清单中，且当前启用了「仅从工具清单安装」")) << r.Message;
  // No hits at all shows that the flag is tested before even the release lookup.
  EXPECT_EQ(rel_.hits.load(), 0);
}

TEST_F(BinaryTest, OverridesMustBeHttpsWithADigest) {
  // The digest is correct here, so the refusal is due to the address alone.
  auto plain = install(rel_.base() + "/dl/tool_Linux_x86_64.tar.gz", Sha256Hex(rel_.archive));
  EXPECT_FALSE(plain.Success);
  EXPECT_TRUE(HasPrefix(plain.Message, "没有拿到官方校验值，为安全起见没有安装（原因：工具清单给的下载地址不是 https 地址）"))
      << plain.Message;
  // Passes the https and digest checks, then fails because the last path element ".." is no usable
  // file name.
  auto dots = install("https://example.invalid/..", Sha256Hex(rel_.archive));
  EXPECT_FALSE(dots.Success);
  EXPECT_TRUE(HasPrefix(dots.Message, "安装包名称 \"..\" 不安全")) << dots.Message;
  auto bare = install("https://example.invalid/tool", "");
  EXPECT_FALSE(bare.Success);
  EXPECT_TRUE(Contains(bare.Message, "工具清单没有给出这个下载的 SHA-256")) << bare.Message;
  // All three refusals come before the first request.
  EXPECT_EQ(rel_.hits.load(), 0);
}

TEST(BinaryHelpers, PathRegistrationComparesExactlyAndExpandsVariables) {
  // Knows a single variable; an empty answer stands for unset.
  const VarLookup env = [](std::string_view n) { return n == "XDG" ? std::string("/home/u/.config") : std::string(); };
  int appended = 0;
  auto reg = [&](std::vector<std::string> entries) {
    return registerBinDir(
        "/home/u/.config/kavra-deck/bin", [&]() -> Result<std::vector<std::string>> { return entries; },
        [&](const std::string&) -> Result<void> {
          ++appended;
          return {};
        },
        env);
  };
  // Needs three steps to match: blanks trimmed, "$XDG" expanded and the trailing slash dropped.
  EXPECT_EQ(reg({" $XDG/kavra-deck/bin/ "}), "");
  EXPECT_EQ(reg({"${XDG}/kavra-deck/bin"}), "");
  EXPECT_EQ(appended, 0);
  EXPECT_NE(reg({"/HOME/u/.config/kavra-deck/bin", "$NOPE/kavra-deck/bin"}), "");  // case differs, unset stays
  EXPECT_EQ(appended, 1);
  // "${XDG}x" ends its name at the brace, whereas "$XDG_" reads the underscore as part of the name
  // and finds no such variable.
  EXPECT_EQ(expandVars("$ ${} $NOPE ${XDG}x $XDG_", env), "$ ${} $NOPE /home/u/.configx $XDG_");

  // The appender would succeed, so the failure note can only come from the unreadable list.
  auto failed = registerBinDir(
      "/b", []() -> Result<std::vector<std::string>> { return Fail(Error("unreadable")); },
      [](const std::string&) -> Result<void> { return {}; }, env);
  EXPECT_TRUE(HasPrefix(failed, "没能自动设置好命令入口"));
}

TEST(BinaryHelpers, TailsCutOnACharacterBoundary) {
  std::string zh;
  for (int i = 0; i < 134; ++i) zh += "中";  // 402 bytes
  // The cut starts at byte 402 - 301 = 101, the last byte of the 34th character. That one byte is
  // dropped, leaving 300 bytes, or 100 whole characters.
  const std::string cut = tailString(zh, 301);  // 301 splits a character: its pieces go
  EXPECT_TRUE(HasPrefix(cut, "...(已截断)"));
  EXPECT_EQ(cut.substr(std::string("...(已截断)").size()), std::string(zh.end() - 300, zh.end()));
  EXPECT_EQ(tailString("short", 300), "short");
  auto r = installFailDetail("tool", "没能下载 tool", "网络连接超时", "检查网络后点「重试」", "boom");
  EXPECT_EQ(r.Message, "没能下载 tool（原因：网络连接超时）。下一步：检查网络后点「重试」（详情：boom）");
  EXPECT_FALSE(r.Success);
}

TEST(BinaryHelpers, DigestCheck) {
  testutil::TempDir tmp;
  const std::string f = tmp.path() + "/f";
  // The stream is a temporary, destroyed at the end of the statement, so "abc" is flushed before
  // the file is hashed.
  std::ofstream(f) << "abc";
  // An upper-case digest must pass, as hex case carries no meaning.
  EXPECT_TRUE(verifySHA256(f, ToUpperASCII(Sha256Hex("abc"))));
  auto bad = verifySHA256(f, Sha256Hex("abd"));
  ASSERT_FALSE(bad);
  // The installer relies on this type to choose between its mismatch and could-not-check messages.
  EXPECT_NE(bad.error().As<sha256MismatchError>(), nullptr);
  EXPECT_FALSE(verifySHA256(f, ""));  // nothing to check against is no pass
  EXPECT_FALSE(verifySHA256(tmp.path() + "/none", Sha256Hex("abc")));
}

}  // namespace
}  // namespace deck::installer
