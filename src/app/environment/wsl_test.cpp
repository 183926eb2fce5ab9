#include "app/environment/wsl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/strings.h"

namespace deck::app {
namespace {

// A backend answering from fixed records; Distros may be held until released.
struct FakeBackend : wslBackend {
  std::vector<wslenv::Distro> distros;
  std::string mode = "nat";
  std::map<std::string, wslenv::Identity> identities;
  std::set<std::string> running;
  std::atomic<int> distroCalls{0}, hostCalls{0}, probeCalls{0};
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  wslenv::Reach reach{"unreachable", "connect-failed"};

  Result<wslenv::ApplyResult> ApplyProfile(const Context&, std::string_view, std::string_view) override {
    return wslenv::ApplyResult{};
  }
  Result<std::vector<wslenv::Distro>> Distros(const Context&) override {
    ++distroCalls;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !hold; });
    return distros;
  }
  Result<std::string> HostAddressFor(const Context&, std::string_view) override {
    ++hostCalls;
    return std::string("172.20.0.1");
  }
  Result<wslenv::Identity> Identity(const Context&, std::string_view d) override {
    ++probeCalls;
    auto it = identities.find(std::string(d));
    if (it == identities.end()) return Fail(Error("exit status 1: no user"));
    return it->second;
  }
  std::string NetworkMode(const Context&) override { return mode; }
  Result<std::vector<wslenv::Tool>> ProbeTools(const Context&, std::string_view,
                                               const std::vector<std::string>& names) override {
    std::vector<wslenv::Tool> out;
    for (const auto& n : names) out.push_back({n, n == "claude" ? "/home/dev/.local/bin/claude" : "", n == "claude" ? "2.1.0" : ""});
    return out;
  }
  std::pair<wslenv::Reach, std::optional<Error>> Reachability(const Context&, std::string_view,
                                                              std::string_view) override {
    return {reach, std::nullopt};
  }
  Result<wslenv::Profile> ReadProfile(const Context&, std::string_view) override { return wslenv::Profile{}; }
  Result<wslenv::ApplyResult> RemoveProfile(const Context&, std::string_view) override {
    return wslenv::ApplyResult{};
  }
  Result<std::set<std::string>> RunningDistros(const Context&) override { return running; }
  Result<std::string> ToWSLPath(const Context&, std::string_view, std::string_view p) override {
    if (HasPrefix(p, "/srv")) return std::string("/mnt/srv");
    return Fail(Error("exit status 1: wslpath: bad"));
  }
  void release() {
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    cv.notify_all();
  }
};

class WSLTest : public ::testing::Test {
 protected:
  WSLHooks saved = wslHooks();
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::vector<std::pair<std::vector<std::string>, std::string>> launched;
  std::vector<std::map<std::string, std::vector<std::string>>> handed;
  std::set<std::string> dirs;
  uint32_t build = 0;
  bool skip = false;
  std::mutex handedMu;

  void SetUp() override {
    wslResetCaches();
    auto& h = wslHooks();
    h.backend = [this] { return backend; };
    h.supported = [] { return true; };
    h.windowsBuild = [this] { return build; };
    h.dirAccessible = [this](const std::string& p) { return dirs.contains(p); };
    h.setExtraRoots = [this](const std::map<std::string, std::vector<std::string>>& roots) {
      std::lock_guard lock(handedMu);
      handed.push_back(roots);
    };
    h.reindex = [] {};
    h.launchTerminal = [this](const std::vector<std::string>& words, const std::string& cwd) -> Result<void> {
      launched.emplace_back(words, cwd);
      return {};
    };
    h.skipPermissions = [this] { return skip; };
    backend->distros = {{"Debian", "Stopped", 2, false, false},
                        {"alpine", "Running", 1, false, true},
                        {"Ubuntu", "Running", 2, true, true}};
    backend->identities = {{"Ubuntu", {"/home/dev", "/usr/bin/zsh", "dev"}}, {"alpine", {"/root/", "/bin/ash", "root"}}};
    backend->running = {"ubuntu", "alpine"};
  }
  void TearDown() override {
    wslHooks() = saved;
    wslResetCaches();
  }
  size_t handedCount() {
    std::lock_guard lock(handedMu);
    return handed.size();
  }
};

TEST_F(WSLTest, OverviewListsDefaultFirstAndProbesOnlyRunning) {
  auto view = WSLOverview(false);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->Supported);
  EXPECT_TRUE(view->Installed);
  EXPECT_TRUE(view->MirroredSupported);
  ASSERT_EQ(view->Distros.size(), 3u);
  EXPECT_EQ(view->Distros[0].Name, "Ubuntu");
  EXPECT_EQ(view->Distros[1].Name, "alpine");
  EXPECT_EQ(view->Distros[2].Name, "Debian");

  const auto& ubuntu = view->Distros[0];
  EXPECT_TRUE(ubuntu.Probed);
  EXPECT_EQ(ubuntu.Home, "/home/dev");
  ASSERT_EQ(ubuntu.Tools.size(), wslToolBinaries().size());
  EXPECT_TRUE(std::is_sorted(ubuntu.Tools.begin(), ubuntu.Tools.end(),
                             [](const auto& a, const auto& b) { return a.ID < b.ID; }));
  auto claude = std::find_if(ubuntu.Tools.begin(), ubuntu.Tools.end(), [](const auto& t) { return t.ID == "claude"; });
  EXPECT_EQ(claude->Version, "2.1.0");
  EXPECT_EQ(ubuntu.GatewayURL.rfind("http://172.20.0.1:", 0), 0u);

  // Version 1: the host is reached on loopback without asking.
  EXPECT_EQ(view->Distros[1].HostAddress, "127.0.0.1");
  EXPECT_EQ(backend->hostCalls.load(), 1);

  const auto& debian = view->Distros[2];
  EXPECT_FALSE(debian.Probed);
  EXPECT_TRUE(debian.Tools.empty());
  EXPECT_TRUE(debian.TranscriptRoots.empty());
  EXPECT_EQ(debian.GatewayURL, "");

  // Within the cache's life nothing is asked again.
  ASSERT_TRUE(WSLOverview(false));
  EXPECT_EQ(backend->distroCalls.load(), 1);
}

TEST_F(WSLTest, UnsupportedAndFailedSteps) {
  wslHooks().supported = [] { return false; };
  auto view = WSLOverview(true);
  EXPECT_FALSE(view->Supported);
  EXPECT_TRUE(view->Distros.empty());
  EXPECT_EQ(view->Error, "unsupported: WSL 只在 Windows 上可用");
  EXPECT_EQ(WSLProbeDistro("Ubuntu").error().message(), "unsupported: WSL 只在 Windows 上可用");
  EXPECT_EQ(backend->distroCalls.load(), 0);

  wslHooks().supported = [] { return true; };
  // No identity for this one: the home step fails alone, the rest is filled.
  backend->identities.erase("Ubuntu");
  auto probed = WSLProbeDistro("ubuntu");
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->Error, "home: exit status 1: no user");
  EXPECT_FALSE(probed->GatewayURL.empty());
  EXPECT_EQ(WSLProbeDistro("a b").error().message(), "bad-distro: 发行版名 \"a b\" 不合法");
  EXPECT_EQ(WSLProbeDistro("Arch").error().message(), "not-found: 没有名为 Arch 的发行版,刷新后再试");
}

TEST_F(WSLTest, AFailureEscapingOneDistributionMarksOnlyIt) {
  struct Throwing : FakeBackend {
    Result<wslenv::Identity> Identity(const Context& ctx, std::string_view d) override {
      if (d == "alpine") throw std::runtime_error("boom");
      return FakeBackend::Identity(ctx, d);
    }
  };
  auto throwing = std::make_shared<Throwing>();
  throwing->distros = backend->distros;
  throwing->identities = backend->identities;
  throwing->running = backend->running;
  wslHooks().backend = [throwing] { return throwing; };
  auto view = WSLOverview(true);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->Distros[1].Name, "alpine");
  EXPECT_EQ(view->Distros[1].Error, "probe panic: boom");
  EXPECT_FALSE(view->Distros[1].Probed);
  EXPECT_TRUE(view->Distros[0].Probed);
  EXPECT_EQ(view->Distros[0].Error, "");
}

TEST_F(WSLTest, ConcurrentCallersShareOneComputation) {
  backend->hold = true;
  std::vector<std::thread> callers;
  std::vector<Result<WSLView>> results(3);
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] { results[i] = WSLOverview(i == 2); });
  }
  // Every caller is in before the one computation may finish.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((backend->distroCalls.load() == 0 || wslOverviewWaiters() < 2) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int waiters = wslOverviewWaiters();
  backend->release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(waiters, 2);
  EXPECT_EQ(backend->distroCalls.load(), 1);
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->CheckedAt, results[0]->CheckedAt);
    EXPECT_EQ(r->Distros.size(), 3u);
  }
}

TEST_F(WSLTest, ReachHints) {
  struct Case {
    std::string mode;
    bool running;
    int version;
    uint32_t build;
    std::string reachable;
    std::string hint;
  } cases[] = {
      {"nat", false, 2, 22631, "ok", ""},
      {"nat", false, 2, 22631, "unknown", ""},
      {"nat", false, 2, 22631, "unreachable", "gateway-down"},
      {"mirrored", true, 2, 22631, "unreachable", "firewall"},
      {"nat", true, 1, 22631, "unreachable", "firewall"},
      {"nat", true, 2, 19045, "unreachable", "win10-nat"},
      {"nat", true, 2, 22620, "unreachable", "win10-nat"},
      {"nat", true, 2, 22631, "unreachable", "nat-loopback"},
      {"nat", true, 2, 0, "unreachable", "nat-loopback"},
  };
  for (const auto& c : cases) {
    build = c.build;
    WSLDistroView v;
    v.Version = c.version;
    v.Reachable = c.reachable;
    EXPECT_EQ(wslReachHint(c.mode, c.running, v), c.hint) << c.mode << c.build << c.reachable;
  }
}

TEST_F(WSLTest, TranscriptRootsFollowTheFoldersAndTheRunningSet) {
  dirs = {"\\\\wsl$\\Ubuntu\\home\\dev\\.claude\\projects", "\\\\wsl$\\alpine\\root\\.codex\\sessions",
          "\\\\wsl$\\Debian\\home\\dev\\.claude\\projects"};
  auto view = WSLOverview(false);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->Distros[0].TranscriptRoots,
            (std::vector<std::string>{"\\\\wsl$\\Ubuntu\\home\\dev\\.claude\\projects"}));
  EXPECT_EQ(view->Distros[1].TranscriptRoots, (std::vector<std::string>{"\\\\wsl$\\alpine\\root\\.codex\\sessions"}));
  EXPECT_TRUE(view->Distros[2].TranscriptRoots.empty());
  EXPECT_EQ(view->TranscriptDistros, 2);
  EXPECT_EQ(wslCachedTranscriptRoots(),
            (std::vector<std::string>{"\\\\wsl$\\Ubuntu\\home\\dev\\.claude\\projects",
                                      "\\\\wsl$\\alpine\\root\\.codex\\sessions"}));
  // The index gets the new roots once.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (handedCount() == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(handedCount(), 1u);
  EXPECT_EQ(handed[0].at("claude").size(), 1u);

  // The same roots in other letter case are no change.
  WSLView copy = *view;
  copy.Distros[0].TranscriptRoots = {"\\\\WSL$\\ubuntu\\home\\dev\\.claude\\projects"};
  wslStoreView(copy, nullptr, false);
  EXPECT_EQ(wslCachedTranscriptRoots().front(), "\\\\wsl$\\Ubuntu\\home\\dev\\.claude\\projects");

  EXPECT_TRUE(wslExtraRootAlive("claude", "/home/me/.claude/projects"));
  EXPECT_TRUE(wslExtraRootAlive("claude", "\\\\wsl$\\Ubuntu\\home\\dev\\.claude\\projects"));
  EXPECT_FALSE(wslExtraRootAlive("claude", "\\\\wsl$\\Debian\\home\\dev\\.claude\\projects"));
}

TEST(WSLPure, RootsKeyUNCPathAndShellNote) {
  EXPECT_EQ(wslRootsKey({}), "");
  EXPECT_EQ(wslRootsKey({{"codex", {"\\\\wsl$\\B\\x"}}, {"claude", {"\\\\wsl$\\A\\Y", "\\\\wsl$\\A\\x"}}}),
            "claude=\\\\wsl$\\a\\x|claude=\\\\wsl$\\a\\y|codex=\\\\wsl$\\b\\x");

  WSLView v;
  WSLDistroView d;
  d.TranscriptRoots = {"\\\\wsl$\\U\\root\\.gemini\\sessions", "\\\\wsl$\\U\\root\\other"};
  v.Distros.push_back(d);
  auto roots = wslRootsFromView(&v);
  EXPECT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots["gemini"].size(), 1u);
  EXPECT_TRUE(wslRootsFromView(nullptr).empty());

  struct Case {
    std::string path;
    WSLPath want;
  } cases[] = {
      {"//wsl.localhost/Ubuntu/home/dev/src", {"Ubuntu", "/home/dev/src", true}},
      {"\\\\wsl$\\Ubuntu\\home\\..\\etc", {"Ubuntu", "", true}},
      {"\\\\WSL$\\Ubuntu\\.\\home\\\\dev\\", {"Ubuntu", "/home/dev", true}},
      {"\\\\wsl$\\Ubuntu", {"Ubuntu", "/", true}},
      {"C:\\Users\\dev", {"", "", false}},
      {"/home/dev", {"", "", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(wslUNCPath(c.path), c.want) << c.path;

  struct Note {
    std::string shell, note;
  } notes[] = {{"/usr/bin/zsh", "zsh"}, {"/bin/bash", ""}, {"/usr/bin/FISH", "fish"}, {"C:\\x\\zsh", "zsh"}, {"", ""}};
  for (const auto& n : notes) EXPECT_EQ(wslShellNote(n.shell), n.note) << n.shell;

  struct Line {
    std::string folder, bin;
    std::vector<std::string> args;
    std::string line;
  } lines[] = {
      {"~", "claude", {"--dangerously-skip-permissions"},
       "wsl.exe -d Ubuntu --cd ~ -- exec $SHELL -lic 'claude --dangerously-skip-permissions'"},
      {"", "picoclaw", {}, "wsl.exe -d Ubuntu -- exec $SHELL -lic 'picoclaw'"},
      {"/home/dev/src", "gemini", {"--yolo"}, "wsl.exe -d Ubuntu --cd /home/dev/src -- exec $SHELL -lic 'gemini --yolo'"},
  };
  for (const auto& l : lines) EXPECT_EQ(wslLaunchCommand("Ubuntu", l.folder, l.bin, l.args), l.line);

  // Without the registry the recipe says so before anything else.
  EXPECT_EQ(wslGatewayVars("").error().message(), "not-ready: 网关的应用登记还没准备好,稍后再试");
}

TEST_F(WSLTest, LaunchChecksBeforeRunningAndFollowsThePreference) {
  EXPECT_EQ(WSLLaunchTool("Ubuntu", "vim", "").error().message(), "not-found: unknown tool \"vim\"");
  EXPECT_EQ(backend->distroCalls.load(), 0);

  ASSERT_TRUE(WSLLaunchTool("Ubuntu", " Claude ", ""));
  skip = true;
  ASSERT_TRUE(WSLLaunchTool("ubuntu", "claude", "\\\\wsl$\\Ubuntu\\home\\dev\\src"));
  ASSERT_TRUE(WSLLaunchTool("Ubuntu", "codex", "/srv"));
  ASSERT_TRUE(WSLLaunchTool("Ubuntu", "gemini", "/tmp"));
  ASSERT_EQ(launched.size(), 4u);
  EXPECT_EQ(Join(launched[0].first, " "), "wsl.exe -d Ubuntu --cd ~ -- exec $SHELL -lic 'claude'");
  EXPECT_EQ(Join(launched[1].first, " "),
            "wsl.exe -d Ubuntu --cd /home/dev/src -- exec $SHELL -lic 'claude --dangerously-skip-permissions'");
  EXPECT_EQ(launched[1].second, "");
  EXPECT_EQ(Join(launched[2].first, " "),
            "wsl.exe -d Ubuntu --cd /mnt/srv -- exec $SHELL -lic 'codex --dangerously-bypass-approvals-and-sandbox'");
  EXPECT_EQ(launched[2].second, "/srv");
  // A folder wslpath cannot translate still opens, without --cd.
  EXPECT_EQ(Join(launched[3].first, " "), "wsl.exe -d Ubuntu -- exec $SHELL -lic 'gemini --yolo'");

  EXPECT_EQ(WSLLaunchTool("Ubuntu", "claude", "\\\\wsl$\\alpine\\root").error().message(),
            "bad-cwd: 目录 \\\\wsl$\\alpine\\root 属于发行版 alpine,不是 Ubuntu");
  EXPECT_EQ(WSLLaunchTool("Ubuntu", "claude", "\\\\wsl$\\Ubuntu\\home\\my dir").error().message(),
            "bad-cwd: 发行版里的路径 \\\\wsl$\\Ubuntu\\home\\my dir 含有空格或特殊字符,无法安全地在终端里打开");
  EXPECT_EQ(WSLLaunchTool("Ubuntu", "claude", "\\\\wsl$\\Ubuntu\\..\\x").error().message(),
            "bad-cwd: 发行版里的路径 \\\\wsl$\\Ubuntu\\..\\x 含有空格或特殊字符,无法安全地在终端里打开");
  EXPECT_EQ(launched.size(), 4u);
}

TEST_F(WSLTest, RecipeUsesAFreshCachedViewOnly) {
  ASSERT_TRUE(WSLOverview(false));
  const int probes = backend->probeCalls.load();
  const Context ctx;
  auto cached = wslDistroForRecipe(ctx, *backend, "ubuntu");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->first.Name, "Ubuntu");
  EXPECT_EQ(backend->probeCalls.load(), probes);

  // A stopped distribution has no gateway URL in the cache: probed afresh, not stored.
  auto fresh = wslDistroForRecipe(ctx, *backend, "Debian");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(backend->probeCalls.load(), probes + 1);
  EXPECT_TRUE(fresh->first.Probed);
  EXPECT_FALSE(WSLOverview(false)->Distros[2].Probed);
}

}  // namespace
}  // namespace deck::app
