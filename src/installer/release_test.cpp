/*
 * Checks the choice of assets, the reading of checksum lists, the release lookup and the wording
 * of failures. Name matching and wording are tested on plain strings; the lookups talk to a local
 * test server whose replies each test controls. Tests that redirect the release API change a
 * process-wide base and have to reset it at the end.
 */
#include "installer/release.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "platform/http/client_test_util.h"

namespace deck::installer {
namespace {

namespace ct = platform::http::clienttest;

// Each address is built from the name, so a test can tell that the url and name of a choice belong
// to the same asset.
std::vector<GitHubAsset> assets(std::initializer_list<std::string> names) {
  std::vector<GitHubAsset> out;
  for (const auto& n : names) out.push_back({n, "https://dl/" + n});
  return out;
}

// An empty want means that nothing may be chosen. In the Windows case with three unfit files,
// tool-win32.zip fails the system check, the x86 zip is a 32-bit build and the msi is a package.
// The riscv case offers a generic tool-windows.exe, yet an unsupported processor gets nothing at
// all.
TEST(AssetChoice, PicksThisMachinesBuildAndNeverTheWrongKind) {
  struct Case {
    std::string goos, goarch;
    std::vector<GitHubAsset> in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"linux", "amd64",
       assets({"tool_0.1_amd64.deb", "checksums.txt", "tool_Linux_arm64.tar.gz", "tool_Linux_x86_64.tar.gz"}),
       "tool_Linux_x86_64.tar.gz"},
      // Only the other architecture, a checksum list and a package: nothing.
      {"linux", "amd64", assets({"tool_Linux_arm64.tar.gz", "tool_checksums.txt", "tool_amd64.deb", "tool_linux_x64.rpm"}),
       ""},
      {"linux", "arm64", assets({"tool_Linux_x86_64.tar.gz", "tool-linux-aarch64.zip"}), "tool-linux-aarch64.zip"},
      {"linux", "arm64", assets({"tool_Linux_x86_64.tar.gz"}), ""},  // no amd64 stand-in off Windows
      {"linux", "amd64", assets({"tool-linux-x64.zip", "tool-linux-amd64.tgz"}), "tool-linux-amd64.tgz"},
      {"linux", "amd64", assets({"tool-linux", "tool-linux-universal.zip"}), "tool-linux-universal.zip"},
      {"linux", "amd64", assets({"tool-linux-i686.tar.gz", "tool-linux-x86.tar.gz", "tool-linux"}), "tool-linux"},
      {"linux", "amd64", assets({"tool-darwin-x64.tar.gz", "tool-linux-setup-x64.tar.gz"}), ""},
      {"windows", "amd64",
       assets({"tool_Linux_x86_64.tar.gz", "tool_Windows_arm64.zip", "tool_Windows_x86_64.zip", "checksums.txt"}),
       "tool_Windows_x86_64.zip"},
      {"windows", "amd64", assets({"tool-win32.zip", "tool-windows-x86.zip", "tool-windows-x64.msi"}), ""},
      {"windows", "amd64", assets({"tool-windows-universal.zip", "tool-windows-amd64.exe"}), "tool-windows-amd64.exe"},
      {"windows", "riscv", assets({"tool-windows.exe"}), ""},
  };
  for (const auto& c : cases) {
    auto got = findPlatformAssetFor(c.goos, c.goarch, c.in);
    EXPECT_EQ(got.name, c.want) << c.goos << "/" << c.goarch;
    if (!c.want.empty()) {
      EXPECT_EQ(got.url, "https://dl/" + c.want);
    }
  }
}

TEST(AssetChoice, TokensNeedSeparators) {
  EXPECT_TRUE(hasToken("tool-win-x64.zip", "win"));
  // The digit 3 follows "win" directly; in the next line an r stands before it. Either one spoils
  // the token.
  EXPECT_FALSE(hasToken("tool-win32.zip", "win"));
  EXPECT_FALSE(hasToken("tool-darwin.zip", "win"));
  EXPECT_TRUE(hasToken("TOOL_Linux_x86_64", "linux"));
}

TEST(ChecksumList, FindsTheLineOfTheFile) {
  const std::string d(64, 'A');
  // Each line tests one step: "junk" has too few fields, other.zip has a good digest but the wrong
  // name, and the last needs its asterisk and folder removed and its capital digest lower-cased.
  const std::string list = "junk\n" + std::string(64, 'b') + "  other.zip\n" + d + " *dist\\tool_Windows_x86_64.zip\n";
  EXPECT_EQ(parseChecksumList(list, "tool_Windows_x86_64.zip"), std::string(64, 'a'));
  EXPECT_EQ(parseChecksumList(list, "TOOL_windows_x86_64.zip"), "");
  // The name fits, but "xyz" is not 64 hex digits, so the line does not count.
  EXPECT_EQ(parseChecksumList("xyz tool.zip\n", "tool.zip"), "");
  EXPECT_TRUE(isChecksumAsset("checksums.txt"));
  EXPECT_FALSE(isChecksumAsset("checksums.txt.sig"));
}

TEST(ReleaseLookup, ReadsTheReleaseAndWordsFailures) {
  int status = 200;
  std::string body = R"({"tag_name":"v1.2.3","assets":[{"name":"a.tar.gz","browser_download_url":"https://x/a"}]})";
  std::string accept;
  // The handler reads status and body by reference, so changing the locals below changes the next
  // reply without a new server.
  ct::TestServer server([&](int fd, const ct::Request& req) {
    accept = req.header.Get("Accept");
    return ct::WriteAll(fd, ct::Response(status, "X", {}, body));
  });
  SetReleaseAPIBaseForTest(server.Url(""));
  auto rel = fetchLatestRelease(Context(), "acme", "tool");
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(rel->TagName, "v1.2.3");
  ASSERT_EQ(rel->Assets.size(), 1u);
  EXPECT_EQ(rel->Assets[0].BrowserDownloadURL, "https://x/a");
  EXPECT_EQ(accept, "application/vnd.github+json");

  status = 404;
  EXPECT_TRUE(HasPrefix(fetchLatestRelease(Context(), "acme", "tool").error().message(),
                        "GitHub 仓库 acme/tool 不存在或暂未发布 Release（HTTP 404）"));
  status = 429;
  EXPECT_EQ(fetchLatestRelease(Context(), "acme", "tool").error().message(),
            "没能查询 acme/tool 的最新版本（原因：GitHub 暂时限制了访问频率（HTTP 429），请 10 分钟后再试）。下一步：稍后点「重试」");
  status = 200;
  // Status 200 with a page instead of JSON, as a network login page would send: the lookup must
  // report unreadable data, not an empty release.
  body = "<html>captive portal</html>";
  EXPECT_TRUE(HasPrefix(fetchLatestRelease(Context(), "acme", "tool").error().message(),
                        "GitHub 返回的版本信息读不出来"));
  // An empty base brings back the default for tests that run later in the same process.
  SetReleaseAPIBaseForTest("");
}

// A list that exists but cannot be read must be an error, while a release without any list is a
// success with an empty digest. The failing lookups each wait out the 800 ms pause before the
// second attempt, so this test takes over a second and a half.
TEST(ReleaseLookup, AChecksumListThatCannotBeFetchedStopsTheInstall) {
  int hits = 0;
  ct::TestServer server([&](int fd, const ct::Request&) {
    ++hits;
    return ct::WriteAll(fd, ct::Response(500, "X", {}, ""));
  });
  std::vector<GitHubAsset> list = {{"tool.zip", server.Url("/tool.zip")}, {"checksums.txt", server.Url("/sums")}};
  auto r = officialChecksumFor(Context(), list, "tool.zip");
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(), "官方校验清单（checksums.txt）暂时取不到：HTTP 500。为了确保下载的文件没有被篡改或损坏"))
      << r.error().message();
  // Both hits are for the checksum list; tool.zip itself is not requested.
  EXPECT_EQ(hits, 2);  // fetched twice
  // The scheme is checked before a request is built, so the file is not opened; the refusal
  // appears as the reason inside the longer message.
  auto local = officialChecksumFor(Context(), {{"checksums.txt", "file:///etc/passwd"}}, "tool.zip");
  ASSERT_FALSE(local);
  EXPECT_NE(local.error().message().find("not a web address"), std::string::npos) << local.error().message();
  auto none = officialChecksumFor(Context(), {{"tool.zip", "x"}}, "tool.zip");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->digest, "");
}

TEST(Wording, ReasonsAndTheProxyHint) {
  // The status is picked out of the middle of a longer text, while "boom" below has none and gets
  // the general wording.
  EXPECT_EQ(networkReason(Error("下载返回 HTTP 403 (x)")), "GitHub 暂时限制了访问频率（HTTP 403），请 10 分钟后再试");
  EXPECT_EQ(networkReason(ErrContextDeadlineExceeded()), "网络连接超时");
  EXPECT_EQ(networkReason(Error("boom")), "网络连接超时或被中断");
  EXPECT_EQ(httpStatusReason(502), "GitHub 服务器暂时出了问题（HTTP 502），请稍后再试");
  EXPECT_TRUE(isLikelyGitHubBlocked("dial tcp: i/o timeout"));
  // The capital C shows that letter case does not matter when the proxy hint is chosen.
  EXPECT_EQ(networkNextStep("Connection refused"), "检查网络后点「重试」；如果你有自己的代理，可在「设置」里配置");
}

}  // namespace
}  // namespace deck::installer
