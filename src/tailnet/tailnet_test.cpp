#include "tailnet/tailnet.h"

#include <gtest/gtest.h>

#include <map>

#include "base/strings.h"

namespace deck::tailnet {
namespace {

using Json = nlohmann::ordered_json;

TEST(IsTailscaleV4, Edges) {
  const std::pair<std::string_view, bool> cases[] = {
      {"100.64.0.1", true},       {"100.127.255.255", true}, {"  100.101.102.103\n", true}, {"::ffff:100.64.0.1", true},
      {"100.63.255.255", false},  {"100.128.0.1", false},    {"10.0.0.1", false},           {"fd7a:115c:a1e0::1", false},
      {"::100.64.0.1", false},    {"100.64.0", false},       {"", false},                   {"tailscale", false},
  };
  for (auto [ip, ok] : cases) EXPECT_EQ(isTailscaleV4(ip), ok) << ip;
}

// A fake system: programs on PATH, files that exist, and scripted command answers.
struct FakeSystem {
  std::map<std::string, std::string> onPath;
  std::vector<std::string> files;
  std::map<std::string, RunResult> answers;  // "program arg arg" -> answer
  std::vector<std::string> ran;

  Deps deps(std::string goos = "linux") {
    Deps d;
    d.Now = Time::FromUnix(1760000000);
    d.GOOS = std::move(goos);
    d.LookPath = [this](std::string_view name) -> Result<std::string> {
      auto it = onPath.find(std::string(name));
      if (it == onPath.end()) return Fail(Error("executable file not found in $PATH"));
      return it->second;
    };
    d.Stat = [this](std::string_view path) -> Result<FileInfo> {
      for (const auto& f : files) {
        if (f == path) return FileInfo{};
      }
      return Fail(Error("no such file"));
    };
    d.Run = [this](const Context&, const std::string& program, const std::vector<std::string>& args) {
      std::string key = program;
      for (const auto& a : args) key += " " + a;
      ran.push_back(key);
      auto it = answers.find(key);
      if (it == answers.end()) return RunResult{"", Error("exit status 1")};
      return it->second;
    };
    return d;
  }
};

std::string statusJSON(std::string_view state, std::vector<std::string> selfIPs) {
  Json self = {{"ID", "n1"}, {"HostName", "box"}, {"DNSName", "box.tail1234.ts.net."}, {"OS", "linux"},
               {"TailscaleIPs", selfIPs}, {"Online", true}, {"LastSeen", "0001-01-01T00:00:00Z"}};
  Json doc = {{"Version", "1.80.2-t"}, {"BackendState", state}, {"Self", self},
              {"Peer", {{"nodekey:a", {{"ID", "n2"}, {"HostName", "laptop"}, {"DNSName", "laptop.tail1234.ts.net."},
                                       {"OS", "windows"}, {"TailscaleIPs", {"100.70.0.9"}}, {"Online", false},
                                       {"Tags", Json::array()}, {"LastSeen", "2026-03-01T10:20:30.5Z"},
                                       {"ExitNode", true}}},
                        {"nodekey:b", nullptr}}}};
  return doc.dump();
}

TEST(Status, RunningRules) {
  struct Case {
    std::string state;
    std::vector<std::string> ips;
    bool running;
    std::string shownState;
    bool degraded;
  };
  const Case cases[] = {
      {"Running", {"100.101.102.103", "fd7a::1"}, true, "Running", false},
      {"Running", {"fd7a::1"}, true, "Running", true},
      {"NeedsLogin", {"100.101.102.103"}, false, "NeedsLogin", false},
      {"Stopped", {"100.101.102.103"}, false, "Stopped", false},
      {"NoState", {}, false, "NoState", false},
      {"", {"100.101.102.103"}, true, "Running", false},
      {"", {}, false, "", false},
      {"Starting", {"100.101.102.103"}, true, "Starting", false},
      {"Starting", {}, false, "Starting", false},
  };
  for (const auto& tc : cases) {
    FakeSystem sys;
    sys.onPath["tailscale"] = "/opt/bin/tailscale";
    sys.answers["/opt/bin/tailscale version"] = {"1.80.2\n  tailscale commit: abc\n", std::nullopt};
    sys.answers["/opt/bin/tailscale status --json"] = {statusJSON(tc.state, tc.ips), std::nullopt};
    Report r = Status(Context(), sys.deps());
    EXPECT_TRUE(r.Installed);
    EXPECT_EQ(r.Running, tc.running) << tc.state;
    EXPECT_EQ(r.BackendState, tc.shownState) << tc.state;
    EXPECT_EQ(r.Degraded, tc.degraded) << tc.state;
    const bool noted = !r.Notes.empty() && r.Notes.back() == "后端在线但本机尚无 Tailscale IPv4;请在官方客户端确认已登录";
    EXPECT_EQ(noted, tc.degraded) << tc.state;
  }
}

TEST(Status, ThisMachineAndItsPeers) {
  FakeSystem sys;
  sys.onPath["tailscale"] = "/opt/bin/tailscale";
  sys.answers["/opt/bin/tailscale version"] = {"1.80.2\ncommit\n", std::nullopt};
  sys.answers["/opt/bin/tailscale status --json"] = {statusJSON("Running", {"100.101.102.103"}), std::nullopt};
  Report r = Status(Context(), sys.deps());
  EXPECT_EQ(r.CLIPath, "/opt/bin/tailscale");
  EXPECT_EQ(r.Version, "1.80.2");
  EXPECT_EQ(r.Notes, std::vector<std::string>{"cli:path"});
  ASSERT_TRUE(r.Self.has_value());
  EXPECT_EQ(r.Self->DNSName, "box.tail1234.ts.net");
  EXPECT_TRUE(r.Self->Self);
  ASSERT_EQ(r.Peers.size(), 1u);
  const Node& p = r.Peers[0];
  EXPECT_EQ(p.HostName, "laptop");
  EXPECT_FALSE(p.Self);
  EXPECT_TRUE(p.ExitNode);
  EXPECT_FALSE(p.Tags.has_value());
  EXPECT_EQ(FormatRFC3339Nano(p.LastSeen), "2026-03-01T10:20:30.5Z");
  EXPECT_EQ(SelfIPv4(r), "100.101.102.103");
  Json j = r;
  EXPECT_EQ(j["checkedAt"], "2025-10-09T08:53:20Z");
  EXPECT_EQ(j["peers"][0].dump(),
            R"({"id":"n2","hostName":"laptop","dnsName":"laptop.tail1234.ts.net","os":"windows","tailscaleIPs":["100.70.0.9"],)"
            R"("online":false,"lastSeen":"2026-03-01T10:20:30.5Z","self":false,"exitNode":true})");
  EXPECT_FALSE(j.contains("error"));
  // A node without a readable time keeps the zero time, written all the same.
  Node odd = nodeFromPeer(Json{{"LastSeen", "yesterday"}, {"TailscaleIPs", Json::array()}}, false);
  EXPECT_TRUE(odd.LastSeen.IsZero());
  EXPECT_FALSE(odd.TailscaleIPs.has_value());
  Json oj = odd;
  EXPECT_EQ(oj["lastSeen"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(oj["tailscaleIPs"].is_null());
}

TEST(Status, AFailingStatusFallsBackToTheAddress) {
  FakeSystem sys;
  sys.files = {"/usr/local/bin/tailscale"};
  sys.answers["/usr/local/bin/tailscale version"] = {"1.80.2", std::nullopt};
  sys.answers["/usr/local/bin/tailscale status --json"] = {"failed to connect to local tailscaled", Error("exit status 1")};
  sys.answers["/usr/local/bin/tailscale ip -4"] = {"100.101.102.103\n", std::nullopt};
  Report r = Status(Context(), sys.deps());
  EXPECT_TRUE(r.Installed);
  EXPECT_TRUE(r.Running);
  EXPECT_TRUE(r.Degraded);
  EXPECT_EQ(r.BackendState, "Unknown");
  EXPECT_EQ(r.Error, "exit status 1");
  ASSERT_TRUE(r.Self.has_value());
  EXPECT_EQ(r.Self->HostName, "self");
  EXPECT_TRUE(r.Self->Online && r.Self->Self);
  EXPECT_EQ(r.Notes, (std::vector<std::string>{"cli:install-path", "status --json 失败;若刚登录请稍后刷新,或检查控制面网络",
                                               "仅拿到本机 Tailscale IPv4,peer 列表不可用"}));
  // Without an address from ip -4 only the failure is told.
  sys.answers["/usr/local/bin/tailscale ip -4"] = {"fd7a:115c::1\n", std::nullopt};
  Report none = Status(Context(), sys.deps());
  EXPECT_FALSE(none.Running);
  EXPECT_FALSE(none.Self.has_value());
  EXPECT_EQ(none.Notes.size(), 2u);
}

TEST(Status, BrokenJSONAndNoClient) {
  FakeSystem sys;
  sys.onPath["tailscale"] = "/opt/bin/tailscale";
  sys.answers["/opt/bin/tailscale version"] = {"", Error("exit status 2")};
  for (std::string bad : {"{not json", R"({"BackendState": 3})", R"({"Self": {"Online": "yes"}})", "[]"}) {
    sys.answers["/opt/bin/tailscale status --json"] = {bad, std::nullopt};
    Report r = Status(Context(), sys.deps());
    EXPECT_TRUE(r.Degraded) << bad;
    EXPECT_FALSE(r.Error.empty()) << bad;
    EXPECT_EQ(r.Notes, (std::vector<std::string>{"cli:path", "version:exit status 2", "status JSON 解析失败"})) << bad;
  }
  FakeSystem empty;
  Report r = Status(Context(), empty.deps());
  EXPECT_FALSE(r.Installed);
  EXPECT_FALSE(r.Degraded);
  EXPECT_EQ(r.Notes, std::vector<std::string>{"未检测到 Tailscale 客户端;请自行安装官方客户端后再刷新"});
  EXPECT_TRUE(empty.ran.empty());
  EXPECT_EQ(SelfIPv4(std::nullopt), "");
}

TEST(Windows, TheServiceAndItsCommandLine) {
  {
    // Neither a command line nor a service.
    FakeSystem sys;
    Deps d = sys.deps("");
    d.QueryService = [&](std::string_view name) { return queryWindowsService(d, name); };
    sys.answers["sc query Tailscale"] = {"[SC] EnumQueryServicesStatus:OpenService FAILED 1060:", Error("exit status 1060")};
    Report r = Detect(Context(), d);
    EXPECT_FALSE(r.Installed);
    EXPECT_TRUE(r.Degraded);
    EXPECT_EQ(r.Notes, (std::vector<std::string>{"service:not-installed",
                                                 "未检测到 Tailscale 客户端;请自行安装官方客户端后再刷新"}));
  }
  {
    // Only the running service: installed, but no command line for the devices.
    FakeSystem sys;
    Deps d = sys.deps("windows");
    d.QueryService = [](std::string_view) { return std::pair{true, std::string("RUNNING")}; };
    Report r = Status(Context(), d);
    EXPECT_TRUE(r.Installed && r.Running && r.Degraded);
    EXPECT_EQ(r.Notes, (std::vector<std::string>{"service:RUNNING",
                                                 "已安装但找不到 CLI;请安装官方客户端或把 tailscale 加入 PATH 后再刷新设备列表"}));
  }
  {
    // tailscale.exe first on the path, then its install folder.
    FakeSystem sys;
    sys.onPath["tailscale"] = "C:\\bin\\tailscale";
    auto cli = findCLI(sys.deps("windows"));
    ASSERT_TRUE(cli.has_value());
    EXPECT_EQ(cli->first, "C:\\bin\\tailscale");
    sys.onPath["tailscale.exe"] = "C:\\bin\\tailscale.exe";
    EXPECT_EQ(findCLI(sys.deps("windows"))->first, "C:\\bin\\tailscale.exe");
    FakeSystem installed;
    installed.files = {commonCLIPaths("windows")[1]};
    auto found = findCLI(installed.deps("windows"));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->second, "install-path");
    EXPECT_TRUE(HasSuffix(found->first, "\\Tailscale\\tailscale-ipn.exe"));
  }
  FakeSystem sys;
  Deps d = sys.deps("windows");
  const std::pair<RunResult, std::pair<bool, std::string>> cases[] = {
      {{"STATE : 4 RUNNING", std::nullopt}, {true, "RUNNING"}},
      {{"STATE : 1 STOPPED", std::nullopt}, {false, "STOPPED"}},
      {{"STATE : 2 START_PENDING", std::nullopt}, {false, "unknown"}},
      {{"The specified service does not exist as an installed service.", Error("exit status 1")}, {false, "not-installed"}},
      {{"Access is denied.", Error("exit status 5")}, {false, "sc query: exit status 5"}},
  };
  for (const auto& [answer, want] : cases) {
    sys.answers["sc query Tailscale"] = answer;
    EXPECT_EQ(queryWindowsService(d, " Tailscale "), want) << answer.output;
  }
  EXPECT_EQ(queryWindowsService(d, "  "), (std::pair<bool, std::string>{false, "empty service name"}));
}

TEST(CommonCLIPaths, ByPlatform) {
  EXPECT_EQ(commonCLIPaths("linux"), (std::vector<std::string>{"/usr/bin/tailscale", "/usr/local/bin/tailscale"}));
  EXPECT_EQ(commonCLIPaths("darwin")[0], "/Applications/Tailscale.app/Contents/MacOS/Tailscale");
}

}  // namespace
}  // namespace deck::tailnet
