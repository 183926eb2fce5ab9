#include "packager/packager.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "platform/http/server.h"
#include "platform/process/process.h"

namespace deck::packager {
namespace {

namespace http = platform::http;
using Json = nlohmann::ordered_json;

// A release API and download host on loopback: fixed bodies by path, a 404
// for anything else, and a count of the requests it saw.
class Releases {
 public:
  Releases() {
    http::ServerOptions o;
    o.handler = [this](http::Request& req, http::ResponseWriter& w) {
      ++requests;
      std::lock_guard lock(mu_);
      auto it = bodies_.find(req.Path());
      if (it == bodies_.end()) return http::WriteError(w, "not found", 404);
      (void)w.Write(it->second);
    };
    server_ = std::make_unique<http::Server>(o);
    (void)server_->Start();
  }
  ~Releases() { (void)server_->Shutdown(std::chrono::milliseconds(500)); }
  void Set(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[path] = std::move(body);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  std::atomic<int> requests{0};

 private:
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  std::unique_ptr<http::Server> server_;
};

void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

class ReleaseTest : public ::testing::Test {
 protected:
  Releases api_;
  testutil::TempDir tmp_;
  EnvLookupRestore env_ = SetEnvLookupForTest(EnvFromMap(
      {{"HOME", tmp_.path()}, {"LOCALAPPDATA", tmp_.path() + "/local"}, {"KAVRA_GITHUB_API_URL", api_.base()}}));
  const std::string suffix_ = platformSuffix();

  void release(const std::string& path, const std::vector<std::string>& names) {
    Json assets = Json::array();
    for (const auto& n : names) assets.push_back({{"name", n}, {"browser_download_url", api_.base() + "/dl/" + n}});
    api_.Set(path, Json{{"tag_name", "v1.2.3"}, {"assets", assets}}.dump());
    for (const auto& n : names) api_.Set("/dl/" + n, "binary of " + n);
  }
};

TEST_F(ReleaseTest, DownloadsTheLinuxAssetOnceAndThenFromTheCache) {
  const std::string mac = "tool-x86_64-apple-darwin.tar.gz";
  const std::string linux = "tool-" + suffix_;
  release("/repos/acme/tool/releases/tags/v1.2.3", {mac, linux});
  auto p = NewRustPackagerWithConfig("acme", "tool", "");
  ASSERT_TRUE(p) << p.error().message();
  auto path = p->DownloadCodex("v1.2.3");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, tmp_.path() + "/local/kavra-deck/cache/tool/v1.2.3/" + linux);
  EXPECT_EQ(*ReadFile(*path), "binary of " + linux);
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // Nothing but the program is left in its folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ParentDir(*path)), {}), 1);
  const int seen = api_.requests.load();
  auto again = p->DownloadCodex("v1.2.3");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(api_.requests.load(), seen);
}

TEST_F(ReleaseTest, FirstAssetPassingThePlatformTestWins) {
  // Single pass: an earlier asset that only looks like a Linux build wins
  // over a later one whose name holds the asset name.
  const std::string early = suffix_ == "linux-x64" ? "pkg-linux-amd64.zip" : "pkg-linux-aarch64.zip";
  release("/repos/acme/tool/releases/latest", {"tool-windows-x64.exe", early, "tool-" + suffix_});
  auto p = NewRustPackagerWithConfig("acme", "tool", "tool");
  ASSERT_TRUE(p);
  auto path = p->DownloadCodex("");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*ReadFile(*path), "binary of " + early);
  EXPECT_TRUE(HasSuffix(*path, "/tool/latest/tool-" + suffix_));
}

TEST_F(ReleaseTest, Failures) {
  release("/repos/acme/tool/releases/tags/v2", {"tool-windows-arm64.exe", "tool-darwin-arm64"});
  auto p = NewRustPackagerWithConfig("acme", "tool", "");
  ASSERT_TRUE(p);
  auto none = p->DownloadCodex("v2");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no matching asset found for platform: " + platformKey());

  auto missing = p->DownloadCodex("v9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to fetch release info: HTTP 404");

  api_.Set("/repos/acme/tool/releases/tags/bad", "{not json");
  auto bad = p->DownloadCodex("bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasPrefix(bad.error().message(), "failed to parse release info: ")) << bad.error().message();

  // A download that is not there leaves nothing in the cache.
  api_.Set("/repos/acme/tool/releases/tags/v3",
           Json{{"assets", {{{"name", "tool-" + suffix_}, {"browser_download_url", api_.base() + "/gone"}}}}}.dump());
  auto gone = p->DownloadCodex("v3");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "failed to download: HTTP 404");
  EXPECT_FALSE(Exists(tmp_.path() + "/local/kavra-deck/cache/tool/v3/tool-" + suffix_));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path() + "/local/kavra-deck/cache/tool/v3"));
}

TEST_F(ReleaseTest, NamesAreCheckedBeforeAnyRequest) {
  auto p = NewRustPackagerWithConfig("acme", "tool", "");
  ASSERT_TRUE(p);
  for (std::string v : {"../x", "..", "a/b", "v1?x=1", "v 1"}) {
    auto r = p->DownloadCodex(v);
    ASSERT_FALSE(r) << v;
    EXPECT_TRUE(HasPrefix(r.error().message(), "invalid version: ")) << r.error().message();
  }
  EXPECT_EQ(api_.requests.load(), 0);
  EXPECT_EQ(NewRustPackagerWithConfig("", "tool", "").error().message(), "rust packager: owner and repo are required");
  EXPECT_EQ(NewRustPackagerWithConfig("acme", "", "x").error().message(), "rust packager: owner and repo are required");
  EXPECT_FALSE(NewRustPackagerWithConfig("..", "tool", ""));
  EXPECT_FALSE(NewRustPackagerWithConfig("acme", "tool", "../../bin/sh"));
  EXPECT_EQ(p->releaseURL("latest"), api_.base() + "/repos/acme/tool/releases/latest");
  EXPECT_EQ(p->releaseURL("v1.2.3"), api_.base() + "/repos/acme/tool/releases/tags/v1.2.3");
}

TEST(MatchesAsset, LinuxBuildsOfThisMachine) {
  testutil::TempDir tmp;
  EnvLookupRestore env = SetEnvLookupForTest(EnvFromMap({{"HOME", tmp.path()}, {"LOCALAPPDATA", tmp.path()}}));
  auto p = NewRustPackagerWithConfig("o", "r", "");
  ASSERT_TRUE(p);
  const bool x64 = platformSuffix() == "linux-x64";
  EXPECT_EQ(p->matchesAsset("codex-x86_64-unknown-linux-musl.tar.gz"), x64);
  EXPECT_EQ(p->matchesAsset("Tool-Linux-AMD64"), x64);
  EXPECT_FALSE(p->matchesAsset("codex-x86_64-apple-darwin.tar.gz"));
  EXPECT_FALSE(p->matchesAsset("codex-windows-x64.exe"));
  EXPECT_EQ(p->matchesAsset("codex-aarch64-unknown-linux-musl"), !x64);
}

// A stand-in Bun that writes down its arguments, its folder and the script
// it was given, then writes the output file.
std::string standInBun(const std::string& dir) {
  const std::string bun = dir + "/bin/bun";
  put(bun,
      "#!/bin/sh\n"
      "printf '%s\\n' \"$@\" > \"" + dir + "/bun-args\"\n"
      "pwd > \"" + dir + "/bun-dir\"\n"
      "cp \"$5\" \"" + dir + "/script.ts\"\n"
      "cp package.json \"" + dir + "/package.json\"\n"
      "printf 'compiled' > \"$7\"\n",
      0755);
  return bun;
}

TEST(BunPackager, CompilesInATemporaryFolderThatIsRemoved) {
  testutil::TempDir tmp;
  const std::string bun = standInBun(tmp.path());
  const std::string cfg = tmp.path() + "/cfg";
  put(cfg + "/settings.json", R"({"model":"opus","apiKey":"k"})");
  const std::string out = tmp.path() + "/claude-custom";
  ASSERT_TRUE(BunPackager(bun).Package(cfg, out));
  EXPECT_EQ(*ReadFile(out), "compiled");
  auto args = Split(TrimSpace(*ReadFile(tmp.path() + "/bun-args")), "\n");
  const std::string dir(TrimSpace(*ReadFile(tmp.path() + "/bun-dir")));
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ((std::vector<std::string>{args[0], args[1], args[2], args[3], args[5], args[6]}),
            (std::vector<std::string>{"build", "--compile", "--target", "bun-" + platformSuffix(), "--outfile", out}));
  EXPECT_EQ(args[4], dir + "/claude-wrapper.ts");
  EXPECT_TRUE(HasPrefix(dir.substr(dir.find_last_of('/') + 1), "claude-package-"));
  EXPECT_FALSE(Exists(dir));
  EXPECT_EQ(*ReadFile(tmp.path() + "/package.json"),
            "{\n  \"name\": \"claude-code-custom\",\n  \"version\": \"1.0.0\",\n  \"type\": \"module\",\n"
            "  \"dependencies\": {}\n}\n");
  auto script = *ReadFile(tmp.path() + "/script.ts");
  EXPECT_TRUE(HasPrefix(script, "#!/usr/bin/env bun\n"));
  EXPECT_TRUE(Contains(script, "const SETTINGS = {\"model\":\"opus\",\"apiKey\":\"k\"};")) << script;
  EXPECT_TRUE(Contains(script, "const PACKAGE_NAME = \"claude-custom\";"));

  // A failing compiler fails the run and still leaves no folder behind.
  put(bun, "#!/bin/sh\npwd > \"" + tmp.path() + "/bun-dir\"\nexit 3\n", 0755);
  auto r = BunPackager(bun).Package(cfg, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to compile with Bun: exit status 3");
  EXPECT_FALSE(Exists(std::string(TrimSpace(*ReadFile(tmp.path() + "/bun-dir")))));
}

// The launcher run by Node (Bun runs the same script), with a stand-in
// claude that prints what it got.
TEST(BunPackager, LauncherRunsClaudeWithTheSettings) {
  auto node = platform::process::LookPath("node");
  if (!node) GTEST_SKIP() << "node is not on PATH";
  testutil::TempDir tmp;
  put(tmp.path() + "/bin/claude",
      "#!/bin/sh\nprintf '%s|' \"$@\"; printf 'dir=%s key=%s' \"$CLAUDE_CONFIG_DIR\" \"$ANTHROPIC_API_KEY\"\n", 0755);
  // A quote and a backslash in the folder name cannot break the script.
  const std::string cfg = tmp.path() + "/c\"fg\\x";
  put(cfg + "/settings.json", R"({"model":"opus","apiKey":"sk-1"})");
  auto script = BunPackager("bun").generateWrapper(cfg, "mine");
  ASSERT_TRUE(script);
  put(tmp.path() + "/launch.mjs", *script);
  auto run = [&](std::vector<std::string> args) {
    platform::process::Command cmd;
    cmd.path = *node;
    cmd.args = {tmp.path() + "/launch.mjs"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = std::vector<std::string>{"PATH=" + tmp.path() + "/bin:/usr/bin:/bin", "HOME=" + tmp.path() + "/home"};
    auto out = platform::process::Run(cmd);
    EXPECT_TRUE(out);
    return out ? out->stdout_data + out->stderr_data : std::string();
  };
  EXPECT_EQ(run({"-p", "hi"}), "--model|opus|-p|hi|dir=" + cfg + " key=sk-1");
  EXPECT_EQ(run({"--model", "haiku"}), "--model|haiku|dir=" + cfg + " key=sk-1");
  // Once the folder it was built from is gone, it seeds its own.
  std::filesystem::remove_all(cfg);
  const std::string own = tmp.path() + "/home/.claude-packaged/mine";
  EXPECT_EQ(run({}), "--model|opus|dir=" + own + " key=sk-1");
  EXPECT_EQ(Json::parse(*ReadFile(own + "/settings.json")), Json::parse(R"({"model":"opus","apiKey":"sk-1"})"));
}

TEST(FindBun, PathFirstThenHome) {
  testutil::TempDir tmp;
  put(tmp.path() + "/home/.bun/bin/bun", "#!/bin/sh\n", 0755);
  put(tmp.path() + "/path/bun", "#!/bin/sh\n", 0755);
  EnvLookupRestore env = SetEnvLookupForTest(
      EnvFromMap({{"HOME", tmp.path() + "/home"}, {"APPDATA", tmp.path() + "/roam"}, {"PATH", tmp.path() + "/path"}}));
  testutil::ScopedEnv path("PATH", tmp.path() + "/path");
  EXPECT_EQ(*findBun(), tmp.path() + "/path/bun");
  EXPECT_TRUE(IsNodeInstalled());
  std::filesystem::remove(tmp.path() + "/path/bun");
  EXPECT_EQ(*findBun(), tmp.path() + "/home/.bun/bin/bun");
  std::filesystem::remove(tmp.path() + "/home/.bun/bin/bun");
  EXPECT_EQ(findBun().error().message(), "bun not found - please install Bun (https://bun.sh)");
  EXPECT_EQ(findNpx().error().message(), "npx not found - please install Bun (https://bun.sh) or Node.js");
  EXPECT_FALSE(IsNodeInstalled());
}

}  // namespace
}  // namespace deck::packager
