#include "installer/portable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "installer/archive_test_util.h"
#include "installer/buncli.h"
#include "installer/manager.h"
#include "platform/http/client_test_util.h"
#include "runtimepaths/runtimepaths.h"

namespace deck::installer {
namespace {

namespace fs = std::filesystem;
namespace ct = platform::http::clienttest;
using namespace std::chrono_literals;

std::string archiveBytes(const std::string& dir, const std::vector<testarchive::Entry>& entries, bool zip) {
  const std::string p = dir + (zip ? "/a.zip" : "/a.tgz");
  EXPECT_TRUE(testarchive::Write(p, entries, zip));
  auto data = ReadFile(p);
  fs::remove(p);
  return data ? *data : "";
}

// Serves files by path; a path in `stall` sends a few bytes and then
// nothing until the test ends.
class Dist {
 public:
  std::map<std::string, std::string> files;
  std::set<std::string> stall;
  std::chrono::milliseconds delay{0};
  std::atomic<int> hits{0};
  std::atomic<bool> release{false};

  Dist()
      : server_([this](int fd, const ct::Request& req) {
          if (!files.count(req.path)) return ct::WriteAll(fd, ct::Response(404, "Not Found", {}, ""));
          ++hits;
          if (delay.count()) std::this_thread::sleep_for(delay);
          const std::string& body = files[req.path];
          if (stall.count(req.path)) {
            std::string head = ct::Response(200, "OK", {}, body, true);
            ct::WriteAll(fd, head + body.substr(0, 10));
            for (int i = 0; i < 300 && !release.load(); ++i) std::this_thread::sleep_for(10ms);
            return false;
          }
          return ct::WriteAll(fd, ct::Response(200, "OK", {}, body));
        }) {}
  ~Dist() { release = true; }
  std::string base() const { return server_.Url(""); }

 private:
  ct::TestServer server_;
};

class PortableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    runtime_ = tmp_.path() + "/roaming/kavra-deck/runtime";
    bun_zip_ = archiveBytes(tmp_.path(), {{"bun-linux-x64/", 'd'}, {"bun-linux-x64/bun", 'f', "#!/bin/sh\necho 1.4.2\n", 0644}},
                            true);
    baseline_zip_ = archiveBytes(
        tmp_.path(), {{"bun-linux-x64-baseline/", 'd'}, {"bun-linux-x64-baseline/bun", 'f', "#!/bin/sh\necho 1.4.2b\n"}}, true);
    SetBunAssetsForTest({{PlatformKey(),
                          {"bun-linux-x64.zip", Sha256Hex(bun_zip_), "bun-linux-x64-baseline.zip", Sha256Hex(baseline_zip_)}}});
    SetBunDistBaseURL("");  // the official base of this test's environment
    SetNodeDistBaseURL("");
  }
  void TearDown() override {
    SetBunAssetsForTest({});
    SetNodeAssetsForTest({});
    SetBunRunVersionForTest(nullptr);
    SetWatchdogLimitsForTest(std::nullopt);
    SetBunDistBaseURL("");
    SetNodeDistBaseURL("");
  }
  std::string bunPath(std::string_view base) const {
    return std::string(base) + "/oven-sh/bun/releases/download/bun-v1.4.2/";
  }

  testutil::TempDir tmp_;
  Dist official_, mirror_;
  EnvLookupRestore env_ = SetEnvLookupForTest(EnvFromMap({{"APPDATA", tmp_.path() + "/roaming"},
                                                          {"LOCALAPPDATA", tmp_.path() + "/local"},
                                                          {"HOME", tmp_.path()},
                                                          {"KAVRA_BUN_DIST_URL", official_.base()},
                                                          {"KAVRA_NODE_DIST_URL", official_.base()},
                                                          {"KAVRA_CN_MIRROR_URL", mirror_.base()}}));
  std::string runtime_, bun_zip_, baseline_zip_;
};

TEST_F(PortableTest, TheOfficialArchiveIsPlacedStartsAndIsReusedFromTheCache) {
  official_.files["/oven-sh/bun/releases/download/bun-v1.4.2/bun-linux-x64.zip"] = bun_zip_;
  EXPECT_EQ(bunCandidateBases(), (std::vector<std::string>{bunPath(official_.base()).substr(0, bunPath(official_.base()).size() - 11),
                                                           mirror_.base() + "/-/binary/bun/"}));
  std::vector<std::string> stages;
  BunInstallOptions o;
  o.Stage = [&](const std::string& zh, const std::string&) { stages.push_back(zh); };
  auto r = InstallPortableBun(Context(), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Path, runtime_ + "/bun/bun");
  EXPECT_FALSE(r->UsedMirrorFallback);
  EXPECT_FALSE(r->Baseline);
  EXPECT_EQ(fs::status(r->Path).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(*runBunVersion(Context(), r->Path), "1.4.2");
  EXPECT_FALSE(fs::exists(runtime_ + "/.bun-staging"));
  EXPECT_FALSE(fs::exists(runtime_ + "/.bun-backup"));
  EXPECT_EQ(stages.front(), "正在下载运行环境…");

  const int hits = official_.hits.load();
  auto again = InstallPortableBun(Context(), {});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Source, "");  // the cached archive, no download
  EXPECT_EQ(official_.hits.load(), hits);
}

TEST_F(PortableTest, AFailedStartPutsThePreviousCopyBack) {
  official_.files["/oven-sh/bun/releases/download/bun-v1.4.2/bun-linux-x64.zip"] = bun_zip_;
  official_.files["/oven-sh/bun/releases/download/bun-v1.4.2/bun-linux-x64-baseline.zip"] = baseline_zip_;
  ASSERT_TRUE(MkdirAll(runtime_ + "/bun"));
  std::ofstream(runtime_ + "/bun/bun") << "previous";
  std::vector<std::string> ran;
  SetBunRunVersionForTest([&](const Context&, const std::string& exe) -> Result<std::string> {
    ran.push_back(*ReadFile(exe));
    return Fail(Error("illegal instruction"));
  });
  auto r = InstallPortableBun(Context(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "运行环境已下载但无法启动（bun failed its start-up check）: illegal instruction");
  ASSERT_EQ(ran.size(), 2u);  // the normal build, then the baseline build
  EXPECT_EQ(ran[1], "#!/bin/sh\necho 1.4.2b\n");
  EXPECT_EQ(*ReadFile(runtime_ + "/bun/bun"), "previous");
  EXPECT_FALSE(fs::exists(runtime_ + "/.bun-backup"));
}

TEST_F(PortableTest, AStalledOfficialSourceGivesWayToTheMirror) {
  official_.files["/oven-sh/bun/releases/download/bun-v1.4.2/bun-linux-x64.zip"] = bun_zip_ + std::string(4 << 20, '\0');
  official_.stall.insert("/oven-sh/bun/releases/download/bun-v1.4.2/bun-linux-x64.zip");
  mirror_.files["/-/binary/bun/bun-v1.4.2/bun-linux-x64.zip"] = bun_zip_;
  WatchdogLimits lim;
  lim.stall = 5000ms;
  lim.early = 300ms;  // far from the 1 MiB the early check wants
  SetWatchdogLimitsForTest(lim);
  std::vector<std::string> stages;
  BunInstallOptions o;
  o.Stage = [&](const std::string& zh, const std::string&) { stages.push_back(zh); };
  auto r = InstallPortableBun(Context(), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->UsedMirrorFallback);
  EXPECT_EQ(r->Source, mirror_.base() + "/-/binary/bun/");
  EXPECT_NE(std::find(stages.begin(), stages.end(),
                      "官方源响应太慢，改用国内镜像下载（文件仍会校验官方指纹）…"),
            stages.end());
  EXPECT_TRUE(fs::exists(runtime_ + "/bun/bun"));
}

TEST_F(PortableTest, ChecksumMismatchesNeverFallBackOtherFailuresSayWingetIsAbsent) {
  SetBunDistBaseURL(mirror_.base() + "/custom");
  mirror_.files["/custom/bun-v1.4.2/bun-linux-x64.zip"] = bun_zip_ + "tampered";
  BunRuntime rt;
  auto bad = rt.InstallBunWithProgress(Context(), {});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("integrity check failed"), std::string::npos) << bad.error().message();
  EXPECT_EQ(bad.error().message().find("备用安装"), std::string::npos);
  EXPECT_FALSE(fs::exists(runtime_ + "/bun"));
  EXPECT_FALSE(fs::exists(tmp_.path() + "/local/kavra-deck/cache/bun/v1.4.2-bun-linux-x64.zip"));

  SetBunDistBaseURL("http://127.0.0.1:1/");
  auto down = rt.InstallBunWithProgress(Context(), {});
  ASSERT_FALSE(down);
  EXPECT_TRUE(HasSuffix(down.error().message(), "；" + std::string(kNoSystemInstall)))
      << down.error().message();
  EXPECT_EQ(down.error().message().find("winget"), std::string::npos) << "a Windows program named on Linux";
}

TEST_F(PortableTest, NodeLandsInItsBinFolderAndConcurrentInstallsDownloadOnce) {
  const std::string tgz = archiveBytes(tmp_.path(),
                                       {{"node-v24.21.0-linux-x64/bin/node", 'f', "#!/bin/sh\necho v24.21.0\n", 0755},
                                        {"node-v24.21.0-linux-x64/lib/node_modules/npm/bin/npm-cli.js", 'f', "//", 0755},
                                        {"node-v24.21.0-linux-x64/bin/npm", 'l', "../lib/node_modules/npm/bin/npm-cli.js"}},
                                       false);
  SetNodeAssetsForTest({{PlatformKey(), {"node-v24.21.0-linux-x64.tar.gz", Sha256Hex(tgz), "", ""}}});
  SetNodeDistBaseURL(mirror_.base() + "/dist");
  EXPECT_EQ(nodeCandidateBases(), std::vector<std::string>{mirror_.base() + "/dist/"});
  mirror_.files["/dist/v24.21.0/node-v24.21.0-linux-x64.tar.gz"] = tgz;
  mirror_.delay = 300ms;

  NodeRuntime a, b;
  Result<std::string> ra = Fail(Error("not run")), rb = Fail(Error("not run"));
  std::thread ta([&] { ra = a.InstallPortableNode(Context(), nullptr); });
  std::thread tb([&] { rb = b.InstallPortableNode(Context(), nullptr); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra) << ra.error().message();
  ASSERT_TRUE(rb) << rb.error().message();
  EXPECT_EQ(mirror_.hits.load(), 1);
  EXPECT_EQ(*ra, runtime_ + "/node/bin/node");
  EXPECT_EQ(a.GetPath(), *ra);
  EXPECT_TRUE(fs::is_symlink(runtime_ + "/node/bin/npm"));
  auto env = runtimepaths::ManagedNodeEnv({"PATH=/usr/bin"});
  EXPECT_EQ(env.front(), "PATH=" + runtime_ + "/node/bin:/usr/bin");
  EXPECT_EQ(*a.FindNode(), *ra);  // the portable copy wins over a Node on PATH
}

TEST_F(PortableTest, ANodeArchiveOfTwoFoldersLeavesThePreviousCopy) {
  ASSERT_TRUE(MkdirAll(runtime_ + "/node/bin"));
  std::ofstream(runtime_ + "/node/bin/node") << "previous";
  const std::string tgz = archiveBytes(tmp_.path(), {{"a/x", 'f', "1"}, {"b/y", 'f', "2"}}, false);
  std::ofstream(tmp_.path() + "/n.tgz") << tgz;
  auto r = installPortableNodeArchive(tmp_.path() + "/n.tgz", "n.tgz", runtime_ + "/node");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Node.js 包结构异常: multiple top-level directories");
  EXPECT_EQ(*ReadFile(runtime_ + "/node/bin/node"), "previous");
  EXPECT_EQ(installPortableNodeArchive(tmp_.path() + "/n.tgz", "n.7z", runtime_ + "/node").error().message(),
            "unsupported node archive type: n.7z");
}

TEST_F(PortableTest, BunOnPathWinsNodeOnPathLosesAndAnOldNodeIsReplaced) {
  ASSERT_TRUE(MkdirAll(runtime_ + "/bun"));
  std::ofstream(runtime_ + "/bun/bun") << "portable";
  const std::string old_node = tmp_.path() + "/node20";
  std::ofstream(old_node) << "#!/bin/sh\necho v20.11.1\n";
  fs::permissions(old_node, fs::perms(0755));
  auto saved = lookPath;
  lookPath = [&](std::string_view name) -> Result<std::string> {
    if (name == "bun") return std::string("/opt/bun/bin/bun");
    if (name == "node") return old_node;
    return Fail(Error("not found"));
  };
  Manager m;
  EXPECT_EQ(*m.GetRuntime()->FindBun(), "/opt/bun/bin/bun");
  EXPECT_EQ(m.InstallDependency(Context(), "bun").Message, "已安装");

  // Node.js 20 is too old: the portable Node.js is installed and found first from then on.
  const std::string tgz = archiveBytes(tmp_.path(), {{"node-v24.21.0-linux-x64/bin/node", 'f', "#!/bin/sh\necho v24.21.0\n", 0755}},
                                       false);
  SetNodeAssetsForTest({{PlatformKey(), {"node-v24.21.0-linux-x64.tar.gz", Sha256Hex(tgz), "", ""}}});
  official_.files["/dist/v24.21.0/node-v24.21.0-linux-x64.tar.gz"] = tgz;
  SetWatchdogLimitsForTest(WatchdogLimits{});
  Manager fresh;
  EXPECT_EQ(*fresh.GetNodeRuntime()->FindNode(), old_node);
  EXPECT_FALSE(fresh.GetNodeRuntime()->MeetsMinVersion(Context(), 22));
  std::vector<int> percents;
  auto r = fresh.InstallDependencyWithProgress(Context(), "nodejs", [&](int64_t, int64_t, int p) { percents.push_back(p); });
  lookPath = saved;
  ASSERT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(r.Message, "已安装至 " + runtime_ + "/node/bin/node");
  EXPECT_EQ(r.Version, "24.21.0");
  EXPECT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
}

TEST(RuntimeRules, TheInstallChainDecidesWhatEachToolNeeds) {
  testutil::TempDir tmp;
  auto check = [&](std::string chain) {
    auto env = SetEnvLookupForTest(EnvFromMap({{"APPDATA", tmp.path()}, {"HOME", tmp.path()}, {"KAVRA_INSTALL_CHAIN", chain}}));
    return Manager().CheckDependencies(Context());
  };
  auto on = check("");
  ASSERT_EQ(on.Runtimes.size(), 3u);
  EXPECT_EQ(on.Runtimes[0].ID, "nodejs");
  EXPECT_EQ(on.Runtimes[0].Tools, std::vector<std::string>{"openclaw"});
  EXPECT_EQ(on.Runtimes[1].ID, "bun");
  EXPECT_EQ(on.Runtimes[1].Tools, (std::vector<std::string>{"openclaw", "quarn"}));
  EXPECT_FALSE(on.Runtimes[1].Installed);
  EXPECT_EQ(on.Runtimes[2].Name, "Standalone");
  EXPECT_EQ(on.Runtimes[2].Tools.size(), 6u);
  EXPECT_FALSE(on.AllMet);
  auto off = check(" OFF ");
  EXPECT_EQ(off.Runtimes[0].Tools.size(), 5u);
  EXPECT_EQ(check("2").Runtimes[0].Tools.size(), 1u);  // not a setting: the settings decide (chain on)

  auto env = SetEnvLookupForTest(EnvFromMap({{"APPDATA", tmp.path()}, {"HOME", tmp.path()}}));
  Manager m;
  auto deps = m.EnsureToolDependencies(Context(), "claude");
  ASSERT_TRUE(deps);
  ASSERT_EQ(deps->size(), 1u);
  EXPECT_EQ((*deps)[0].Message, "无需运行时");
  EXPECT_EQ(m.InstallDependency(Context(), "rust").Message, "未知运行时（unknown runtime）: rust");
}

TEST(BunCommandLine, EachUseHasItsArgumentsLimitAndEnvironment) {
  EXPECT_EQ(bunArgs(BunUse::kInstall, {"@openai/codex@latest"}),
            (std::vector<std::string>{"install", "-g", "@openai/codex@latest"}));
  EXPECT_EQ(bunArgs(BunUse::kAddOpenClaw, {}), (std::vector<std::string>{"add", "-g", "--trust", "openclaw@latest"}));
  EXPECT_EQ(bunArgs(BunUse::kListGlobal, {}), (std::vector<std::string>{"pm", "ls", "-g"}));
  EXPECT_EQ(bunArgs(BunUse::kRunScript, {"/q/cli.ts"}), (std::vector<std::string>{"/q/cli.ts", "--version"}));
  EXPECT_TRUE(bunUsesManagedEnv(BunUse::kInstall));
  EXPECT_FALSE(bunUsesManagedEnv(BunUse::kRemove));
  EXPECT_FALSE(bunUsesManagedEnv(BunUse::kVersion));
  EXPECT_EQ(bunLimit(BunUse::kListGlobal), 5s);
  EXPECT_EQ(extractVersion("v24.21.0-nightly"), "24.21.0");
  EXPECT_EQ(extractVersion("none"), "unknown");
  EXPECT_EQ(ClassifyOrigin("/home/u/.bun/bin/codex"), "bun");
  EXPECT_EQ(ClassifyOrigin("/home/u/.config/kavra-deck/runtime/node/bin/codex"), "npm");
  EXPECT_EQ(ClassifyOrigin("/home/u/.local/bin/claude"), "native");
  EXPECT_EQ(ClassifyOrigin(""), "unknown");
}

}  // namespace
}  // namespace deck::installer
