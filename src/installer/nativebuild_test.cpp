// The vendors' release documents read from a loopback feed, with the
// platform forced to Windows where the vendor ships.
#include "installer/nativebuild.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "platform/http/server.h"

namespace deck::installer {
namespace {

namespace http = platform::http;
namespace ip = installplan;

// Serves fixed bodies by path; anything else is a 404.
class Feed {
 public:
  // The port comes from the running server, so the feed must be started here, before base() is
  // first asked for an address.
  Feed() {
    http::ServerOptions o;
    o.handler = [this](http::Request& req, http::ResponseWriter& w) {
      // Set takes the same lock, so a test can swap a body between two requests while the server
      // keeps running.
      std::lock_guard lock(mu_);
      auto it = bodies_.find(req.Path());
      if (it == bodies_.end()) {
        http::WriteError(w, "not found", 404);
        return;
      }
      (void)w.Write(it->second);
    };
    server_ = std::make_unique<http::Server>(o);
    (void)server_->Start();
  }
  // The handler uses mu_ and bodies_ through this, so the server is shut down before the members
  // go; server_ is also declared last and therefore destroyed first.
  ~Feed() { (void)server_->Shutdown(std::chrono::milliseconds(500)); }
  void Set(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[path] = std::move(body);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  std::unique_ptr<http::Server> server_;
};

// GOOS and GOARCH are set before WithDefaults, which fills in the rest, so the vendor code takes
// its Windows path on a Linux test machine.
ip::Deps windows() {
  ip::Deps d;
  d.GOOS = "windows";
  d.GOARCH = "amd64";
  return d.WithDefaults();
}

class NativeBuildTest : public ::testing::Test {
 protected:
  Feed feed_;
  testutil::TempDir tmp_;
  // Members are initialised in order of declaration, and this map needs the feed's port and the
  // temporary folder, so env_ has to stay below feed_ and tmp_. The Claude base ends in "/" on
  // purpose: the URLs expected below hold a single slash, which proves the trimming.
  EnvLookupRestore env_ = SetEnvLookupForTest(EnvFromMap({{"HOME", tmp_.path()},
                                                          {"KAVRA_CLAUDE_RELEASE_URL", feed_.base() + "/claude/"},
                                                          {"KAVRA_CODEX_RELEASE_URL", feed_.base()},
                                                          {"KAVRA_GITHUB_API_URL", feed_.base() + "/gh"},
                                                          {"KAVRA_CN_MIRROR_URL", feed_.base() + "/mirror"}}));
  // 64 hex digits, the length of a written SHA-256.
  const std::string sha_ = std::string(64, 'a');
};

// An unsupported pair must leave both names empty as well as clear the flag. windows/386 shows
// that a known system with an unknown processor is refused too.
TEST(ClaudePlatform, NamesTheVendorsPlatformsOnly) {
  struct Case {
    std::string goos, goarch, platform, binary;
    bool ok;
  } cases[] = {{"windows", "amd64", "win32-x64", "claude.exe", true},
               {"windows", "arm64", "win32-arm64", "claude.exe", true},
               {"darwin", "arm64", "darwin-arm64", "claude", true},
               {"darwin", "amd64", "darwin-x64", "claude", true},
               {"linux", "amd64", "", "", false},
               {"windows", "386", "", "", false}};
  for (const auto& c : cases) {
    auto p = claudePlatform(c.goos, c.goarch);
    EXPECT_EQ(p.supported, c.ok) << c.goos << "/" << c.goarch;
    EXPECT_EQ(p.platform, c.platform);
    EXPECT_EQ(p.binary, c.binary);
  }
}

TEST_F(NativeBuildTest, ClaudesReleaseComesFromThePointerAndTheManifest) {
  // The line break after the version must not reach the version or any address built from it.
  feed_.Set("/claude/latest", "2.0.14\n");
  feed_.Set("/claude/2.0.14/manifest.json",
            R"({"version":"2.0.14","platforms":{"win32-x64":{"binary":"","checksum":")" + sha_ +
                R"(","size":1234},"win32-arm64":{"binary":"claude.exe","size":9}}})");
  auto a = claudeResolver(Context(), windows());
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Version, "2.0.14");
  // The manifest's "binary" for win32-x64 is empty, so the claude.exe in the URL comes from the
  // platform's own default. The saved name carries version and platform, which keeps downloads of
  // different releases apart.
  EXPECT_EQ(a->Name, "claude-2.0.14-win32-x64.exe");
  EXPECT_EQ(a->URL, feed_.base() + "/claude/2.0.14/win32-x64/claude.exe");
  EXPECT_EQ(a->SHA256, sha_);
  EXPECT_EQ(a->Size, 1234);

  // An entry without a checksum counts as absent.
  ip::Deps arm = windows();
  arm.GOARCH = "arm64";
  auto none = claudeResolver(Context(), arm);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "platform win32-arm64 not found in the manifest");

  // The mirror address is derived from the artifact: the platform becomes part of the package name
  // and the version ends the file name, giving claude-code-win32-x64-2.0.14.tgz. The program then
  // sits inside the archive, hence Archive and Member.
  auto mirror = claudeMirrorSources(*a, windows());
  ASSERT_EQ(mirror.size(), 1u);
  EXPECT_EQ(mirror[0].URL,
            feed_.base() + "/mirror/@anthropic-ai/claude-code-win32-x64/-/claude-code-win32-x64-2.0.14.tgz");
  EXPECT_EQ(mirror[0].Archive, "tgz");
  EXPECT_EQ(mirror[0].Member, "package/claude.exe");
  // "latest" is no release version, so no mirror address may be built from it and the list comes
  // back empty.
  a->Version = "latest";
  EXPECT_TRUE(claudeMirrorSources(*a, windows()).empty());
}

TEST_F(NativeBuildTest, ABlockedRegionsPageIsNoVersion) {
  // The page is longer than 40 bytes, so the error has to shorten it; it holds no double quote of
  // its own, which the search for the quotes below relies on.
  feed_.Set("/claude/latest", "<html><body>This service is not available in your region, sorry</body></html>");
  auto a = claudeResolver(Context(), windows());
  ASSERT_FALSE(a);
  const std::string msg = a.error().message();
  EXPECT_TRUE(HasPrefix(msg, "unexpected version pointer \"")) << msg;
  EXPECT_NE(msg.find("(service unreachable or not available in this region)"), std::string::npos);
  // The text between the first two quotes is the quoted page. It may hold at most 40 bytes plus
  // the truncation mark, counted in bytes because size() counts the mark's Chinese characters that
  // way.
  const auto q1 = msg.find('"'), q2 = msg.find('"', q1 + 1);
  EXPECT_LE(q2 - q1 - 1, 40u + std::string("...(已截断)").size());
  // Now the pointer is good and the manifest is broken, so the error must come from the second
  // document.
  feed_.Set("/claude/latest", "2.0.15");
  feed_.Set("/claude/2.0.15/manifest.json", "{not json");
  EXPECT_TRUE(HasPrefix(claudeResolver(Context(), windows()).error().message(), "manifest is not valid JSON: "));
}

TEST_F(NativeBuildTest, OnLinuxThereIsNoNativeClaudeOrCodex) {
  // DefaultDeps describes the machine the test runs on, so the expected messages hold on Linux
  // only.
  ip::Deps linux_deps = ip::DefaultDeps();
  EXPECT_EQ(claudeResolver(Context(), linux_deps).error().message(), "unsupported platform linux/" + linux_deps.GOARCH);
  // The version is a valid one, so the empty list is due to the platform and not to the version
  // check.
  EXPECT_TRUE(claudeMirrorSources(ip::Artifact{.Version = "2.0.14"}, linux_deps).empty());
  EXPECT_EQ(codexResolver(Context(), linux_deps, {codexChannelURL()}).error().message(),
            "no verified installer for linux");
}

TEST_F(NativeBuildTest, CodexReadsTheChannelThenGitHub) {
  const std::string script_url = feed_.base() + "/codex/releases/0.46.0/install.ps1";
  // codex.zip stands first so that the script must be picked by name, not by position. The tag
  // rust-v0.46.0 has to lose its prefix and become 0.46.0.
  feed_.Set("/codex/channels/latest", R"({"tag_name":"rust-v0.46.0","assets":[{"name":"codex.zip"},{"name":"install.ps1","digest":"sha256:)" +
                                          sha_ + R"(","browser_download_url":")" + script_url + R"(","size":77}]})");
  auto a = codexResolver(Context(), windows(), {codexChannelURL(), codexGitHubLatestURL()});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Version, "0.46.0");
  EXPECT_EQ(a->Name, "codex-0.46.0-install.ps1");
  EXPECT_EQ(a->URL, script_url);
  // The digest is passed on as the document gives it, with its "sha256:" prefix, unlike Claude's
  // bare checksum.
  EXPECT_EQ(a->SHA256, "sha256:" + sha_);
  EXPECT_EQ(a->Size, 77);

  // Each document gets past the checks before the one it is meant to fail: "v1.2" lacks a third
  // number, the next names a foreign host, the third has no script, and the last is not a JSON
  // object.
  struct Case {
    std::string doc, want;
  } cases[] = {
      {R"({"tag_name":"v1.2","assets":[]})", "unexpected release tag \"v1.2\""},
      {R"({"tag_name":"v1.2.3","assets":[{"name":"install.ps1","digest":"x","browser_download_url":"https://evil.example/codex/install.ps1"}]})",
       "installer URL is outside the vendor's release hosts"},
      {R"({"tag_name":"v1.2.3","assets":[{"name":"other"}]})", "release 1.2.3 has no install.ps1 asset"},
      {"[1,2", "release metadata is not valid JSON: not a JSON object"},
  };
  // The channel keeps the last document, "[1,2", after the loop. The checks below need that broken
  // channel, so a new case added at the end changes what they test.
  for (const auto& c : cases) {
    feed_.Set("/codex/channels/latest", c.doc);
    auto r = codexArtifactFrom(Context(), windows(), codexChannelURL(), "install.ps1");
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The channel fails one way, GitHub another: the channel's error is told.
  feed_.Set("/gh/repos/openai/codex/releases/latest", R"({"tag_name":"bad"})");
  auto both = codexResolver(Context(), windows(), {codexChannelURL(), codexGitHubLatestURL()});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "release metadata is not valid JSON: not a JSON object");
  // GitHub's copy is used when the channel fails.
  feed_.Set("/gh/repos/openai/codex/releases/latest",
            R"({"tag_name":"rust-v0.47.0","assets":[{"name":"install.ps1","digest":"d","browser_download_url":"https://github.com/openai/codex/releases/download/rust-v0.47.0/install.ps1"}]})");
  // The github.com address passes the host check that refused evil.example above.
  auto gh = codexResolver(Context(), windows(), {codexChannelURL(), codexGitHubLatestURL()});
  ASSERT_TRUE(gh);
  EXPECT_EQ(gh->Version, "0.47.0");
  // With no sources there is no earlier failure to report, so an empty list has a message of its
  // own.
  EXPECT_EQ(codexResolver(Context(), windows(), {}).error().message(), "no release source configured");
}

TEST_F(NativeBuildTest, NativePathsAndFootprints) {
  // The first path mixes upper case with backslashes, so matching must ignore both differences.
  // The Bun and node_modules paths belong to package installs and must not count as native.
  struct Case {
    bool claude;
    std::string path;
    bool want;
  } cases[] = {{true, "C:\\Users\\a\\.LOCAL\\BIN\\Claude.EXE", true},
               {true, "/home/a/.local/share/claude/versions/2.0.14", true},
               {true, "/home/a/.bun/bin/claude", false},
               {false, "C:\\Users\\a\\AppData\\Local\\Programs\\OpenAI\\Codex\\bin\\codex.exe", true},
               {false, "/home/a/.codex/packages/standalone/codex", true},
               {false, "/usr/lib/node_modules/@openai/codex/bin/codex.js", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.claude ? claudeIsNativePath(c.path) : codexIsNativePath(c.path), c.want) << c.path;
  }
  // The paths start at HOME, which the fixture points to the temporary folder. Both program names
  // are listed, with and without .exe.
  EXPECT_EQ(claudeFootprint(), (std::vector<std::string>{tmp_.path() + "/.local/bin/claude.exe",
                                                         tmp_.path() + "/.local/bin/claude",
                                                         tmp_.path() + "/.local/share/claude"}));
  EXPECT_EQ(codexFootprint(), (std::vector<std::string>{tmp_.path() + "/.codex/packages/standalone"}));
  EXPECT_EQ(codexPowerShell(windows()), "powershell.exe");
  auto spec = codexNativeSpec();
  // The artifact's version reaches the script through CODEX_RELEASE, not through an argument.
  auto cmd = spec.Command(ip::Artifact{.Version = "0.46.0"}, "C:/t/install.ps1", windows());
  EXPECT_EQ(cmd.Args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                                                "C:/t/install.ps1"}));
  EXPECT_EQ(cmd.Env, (std::vector<std::string>{"CODEX_NON_INTERACTIVE=1", "CODEX_RELEASE=0.46.0"}));
  // Claude's arguments do not depend on the artifact, so an empty one is enough here.
  EXPECT_EQ(claudeNativeSpec().Command({}, "/t/claude.exe", windows()).Args,
            (std::vector<std::string>{"install", "latest"}));
}

}  // namespace
}  // namespace deck::installer
