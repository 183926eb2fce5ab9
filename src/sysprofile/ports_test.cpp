#include "sysprofile/ports.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sysprofile/fakes_test_util.h"

namespace deck::sysprofile {
namespace {

using testing::FakeRunner;
using testing::Fixture;
using testing::MapFS;

TEST(ParseNetstatListeners, Table) {
  const std::string text =
      "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           PID\r\n"
      "  TCP    0.0.0.0:7890           0.0.0.0:0              LISTENING       100\r\n"
      "  TCP    [::]:7890              [::]:0                 LISTENING       200\r\n"
      "  TCP    127.0.0.1:19090        127.0.0.1:51000        ESTABLISHED     300\r\n"
      "  TCP    127.0.0.1:11434        0.0.0.0:0              ABHÖREN         400\r\n"
      "  tcp    127.0.0.1:1080         *:*                    X               500\r\n"
      "  TCPv6  [::1]:8118             [::]:0                 Listening       600\r\n"
      "  UDP    0.0.0.0:5353           *:*                                    700\r\n"
      "  TCP    0.0.0.0:0              0.0.0.0:0              LISTENING       800\r\n"
      "  TCP    0.0.0.0:70000          0.0.0.0:0              LISTENING       900\r\n"
      "  TCP    0.0.0.0:1234           0.0.0.0:0              LISTENING       -1\r\n"
      "  TCP    0.0.0.0:2000  LISTENING\r\n";
  const std::map<int, int> want = {{7890, 100}, {11434, 400}, {1080, 500}, {8118, 600}};
  EXPECT_EQ(parseNetstatListeners(text), want);
}

TEST(ParseTasklistCSV, Table) {
  struct Case {
    std::string name, text;
    std::map<int, std::string> want;
  };
  const std::vector<Case> cases = {
      {"quoted records", "\"System Idle Process\",\"0\",\"Services\",\"0\",\"8 K\"\r\n\"python3.exe\",\"4321\",\"Console\",\"1\",\"9,000 K\"\r\n",
       {{0, "System Idle Process"}, {4321, "python3.exe"}}},
      {"later record wins", "\"a.exe\",\"7\"\n\"b.exe\",\"7\"\n", {{7, "b.exe"}}},
      {"bare fields trimmed", " kavra-deck.exe , 12 \n", {{12, "kavra-deck.exe"}}},
      {"pid not a number", "\"a.exe\",\"N/A\"\n\"b.exe\",\"8\"\n", {{8, "b.exe"}}},
      {"one field", "INFO: No tasks are running which match the specified criteria.\n", {}},
      {"comma inside quotes", "\"odd, name.exe\",\"9\"\n", {{9, "odd, name.exe"}}},
      {"unterminated quote at the end", "\"ok.exe\",\"3\"\n\"bad.exe,\"4\n", {{3, "ok.exe"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTasklistCSV(c.text), c.want) << c.name;
}

TEST(ProxyPort, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"127.0.0.1:7890", "7890"},
      {" 127.0.0.1:7890 ", "7890"},
      {"http://127.0.0.1:8118", "8118"},
      {"socks5h://u:***@127.0.0.1:1080/", "1080"},
      {"http://proxy.example", ""},
      {"http=127.0.0.1:8001;https=127.0.0.1:8002", "8001"},
      {"127.0.0.1:8003;https=127.0.0.1:8002", std::nullopt},
      {"localhost", std::nullopt},
      {"host:abc", std::nullopt},
      {"[::1]:9000", "9000"},
      {"http://[::1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(proxyPort(c.in), c.want) << c.in;
}

TEST(WatchedPortUses, RolesAndOwners) {
  Network net;
  net.Candidates.push_back({"clash", "http://127.0.0.1:7897", "http", 7897});
  net.SystemProxy.Server = "http=127.0.0.1:8899;https=127.0.0.1:8899";  // counted although disabled
  net.EnvProxies.push_back({"HTTPS_PROXY", "http://u:***@127.0.0.1:3128"});
  const std::map<int, Listener> listeners = {
      {7890, {100, "python3"}},    {7897, {101, "clash"}},       {8899, {102, "mitm"}},
      {3128, {103, "squid"}},      {11434, {104, "ollama"}},     {8080, {4242, "kavra-deck"}},
      {9999, {105, "unwatched"}},  {24000, {106, "kavra-deck"}},
  };
  // The gateway on a port of the proxy table takes the gateway role.
  auto uses = watchedPortUses(8080, 4242, listeners, net);
  std::vector<std::tuple<int, int, std::string, std::string, bool>> got;
  for (const auto& u : uses) got.emplace_back(u.Port, u.PID, u.Process, u.Role, u.Self);
  const std::vector<std::tuple<int, int, std::string, std::string, bool>> want = {
      {3128, 103, "squid", "proxy", false},      {7890, 100, "python3", "proxy", false},
      {7897, 101, "clash", "proxy", false},      {8080, 4242, "kavra-deck", "gateway", true},
      {8899, 102, "mitm", "proxy", false},       {11434, 104, "ollama", "local-model", false},
  };
  EXPECT_EQ(got, want);

  // Another instance of this program holding the gateway's port is not ourselves.
  uses = watchedPortUses(24000, 4242, listeners, net);
  auto it = std::find_if(uses.begin(), uses.end(), [](const PortUse& u) { return u.Port == 24000; });
  ASSERT_NE(it, uses.end());
  EXPECT_EQ(it->Role, "gateway");
  EXPECT_FALSE(it->Self);
  EXPECT_TRUE(isDeckImage(it->Process));
  EXPECT_TRUE(isDeckImage("KAVRA-DECK.EXE"));
  EXPECT_FALSE(isDeckImage("python3"));
  // Without this process's id nothing is ourselves.
  for (const auto& u : watchedPortUses(8080, 0, listeners, net)) EXPECT_FALSE(u.Self) << u.Port;
}

// A /proc laid out as the kernel shows it: one IPv4 and one IPv6 listener on
// 7890 (the first wins), a connected socket, and an owner whose fds cannot be read.
void writeProc(testing::Tree& tree) {
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  tree.Write("/proc/net/tcp",
             head +
                 "   0: 0100007F:1ED2 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 5001 1 0 100 0 0 10 0\n"
                 "   1: 0100007F:4A92 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 5002 1 0 100 0 0 10 0\n"
                 "   2: 0100007F:C350 0100007F:1ED2 01 00000000:00000000 00:00000000 00000000  1000        0 5003 1 0 100 0 0 10 0\n"
                 "   3: 00000000:2CAA 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5004 1 0 100 0 0 10 0\n");
  tree.Write("/proc/net/tcp6",
             head + "   0: 00000000000000000000000000000000:1ED2 00000000000000000000000000000000:0000 0A "
                    "00000000:00000000 00:00000000 00000000  1000        0 6001 1 0 100 0 0 10 0\n");
  tree.Link("/proc/100/fd/3", "socket:[5001]");
  tree.Link("/proc/100/fd/4", "socket:[6001]");
  tree.Link("/proc/100/fd/0", "/dev/null");
  tree.Write("/proc/100/comm", "python3\n");
  tree.Link("/proc/4242/fd/7", "socket:[5002]");
  tree.Link("/proc/4242/fd/8", "socket:[5003]");
  tree.Write("/proc/4242/comm", "kavra-deck\n");
  tree.Mkdir("/proc/300");  // another user's: no readable fd folder
  tree.Write("/proc/300/comm", "sshd\n");
  tree.Mkdir("/proc/self");
}

TEST(ProcListeners, FromFixtureTree) {
  Fixture f;
  writeProc(f.tree);
  auto fs = osFS(f.tree.root());
  auto got = procListeners(*fs);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[7890].PID, 100);
  EXPECT_EQ(got[7890].Image, "python3");
  EXPECT_EQ(got[19090].PID, 4242);
  EXPECT_EQ(got[19090].Image, "kavra-deck");
  EXPECT_EQ(got[11434].PID, 0);
  EXPECT_EQ(got[11434].Image, "");
  EXPECT_EQ(got.count(50000), 0u);  // connected, not listening
}

TEST(ProbePorts, LinuxProfileFromProc) {
  testutil::ScopedEnv appdata("APPDATA", "/appdata");
  Fixture f;
  writeProc(f.tree);
  auto pc = f.ctx();
  Profile p;
  auto r = probePorts(Context(), *pc);
  ASSERT_FALSE(r.err) << r.err->message();
  r.apply(p);
  EXPECT_EQ(p.Network.GatewayPort, 19090);
  EXPECT_TRUE(p.Network.PortsScanned);
  ASSERT_EQ(p.Network.Ports.size(), 3u);
  EXPECT_EQ(Json(p.Network.Ports).dump(),
            R"([{"port":7890,"pid":100,"process":"python3","role":"proxy","self":false},)"
            R"({"port":11434,"pid":0,"process":"","role":"local-model","self":false},)"
            R"({"port":19090,"pid":4242,"process":"kavra-deck","role":"gateway","self":true}])");
}

TEST(ProbePorts, GatewayPortFromHookThenFileThenDefault) {
  testutil::ScopedEnv appdata("APPDATA", "/appdata");
  struct Case {
    std::string name;
    int hook;  // < 0: no hook
    std::string file;
    int want;
  };
  const std::vector<Case> cases = {
      {"hook", 24001, R"({"port": 24002})", 24001},
      {"hook 0 falls to the file", 0, R"({"port": 24002, "enabled": true})", 24002},
      {"no hook, no file", -1, "", 19090},
      {"hook 0, no file", 0, "", 19090},
      {"out of range", 70000, R"({"port": 70000})", 19090},
      {"not a number", -1, R"({"port": "24003"})", 19090},
      {"undecodable", -1, "{port", 19090},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (!c.file.empty()) f.tree.Write("/appdata/kavra-deck/gateway.json", c.file);
    auto pc = f.ctx();
    if (c.hook >= 0) pc->deps.Hooks.GatewayPort = [h = c.hook] { return h; };
    EXPECT_EQ(gatewayPort(*pc), c.want) << c.name;
  }
}

TEST(ProbePorts, WindowsListingsAndFailure) {
  Fixture f;
  f.goos = "windows";
  f.fs = std::make_shared<MapFS>();
  f.runner = std::make_shared<FakeRunner>([](const Context&, const std::string& prog, const std::vector<std::string>&) {
    if (prog == "netstat.exe") {
      return RunOutput{"  TCP    127.0.0.1:7890   0.0.0.0:0   LISTENING   55\r\n"
                       "  TCP    127.0.0.1:19090  0.0.0.0:0   LISTENING   66\r\n", "", std::nullopt};
    }
    return RunOutput{"\"clash.exe\",\"55\",\"Console\",\"1\",\"1 K\"\r\n\"kavra-deck.exe\",\"66\",\"Console\",\"1\",\"1 K\"\r\n", "",
                     std::nullopt};
  });
  auto pc = f.ctx();
  pc->deps.SelfPID = [] { return 66; };
  Profile p;
  auto r = probePorts(Context(), *pc);
  ASSERT_FALSE(r.err);
  r.apply(p);
  EXPECT_EQ(Json(p.Network.Ports).dump(),
            R"([{"port":7890,"pid":55,"process":"clash.exe","role":"proxy","self":false},)"
            R"({"port":19090,"pid":66,"process":"kavra-deck.exe","role":"gateway","self":true}])");

  // netstat failing without output: only the gateway port is stored.
  Fixture g;
  g.goos = "windows";
  g.fs = std::make_shared<MapFS>();
  auto pg = g.ctx();
  Profile q;
  q.Network.Ports.push_back({1, 1, "x", "proxy", false});
  auto fail = probePorts(Context(), *pg);
  ASSERT_TRUE(fail.err);
  EXPECT_EQ(fail.err->message().rfind("netstat: ", 0), 0u) << fail.err->message();
  fail.apply(q);
  EXPECT_EQ(q.Network.GatewayPort, 19090);
  EXPECT_FALSE(q.Network.PortsScanned);
}

TEST(LookupListener, WindowsRoad) {
  MapFS fs;
  fs.files["C:\\Windows\\System32\\netstat.exe"] = "";
  std::vector<std::string> programs;
  FakeRunner runner([&](const Context&, const std::string& prog, const std::vector<std::string>& args) {
    programs.push_back(prog + (args.size() > 1 ? " " + args[1] : ""));
    if (HasSuffix(prog, "netstat.exe")) {
      return RunOutput{"  TCP    0.0.0.0:11434   0.0.0.0:0   LISTENING   77\r\n", "", std::nullopt};
    }
    return RunOutput{"\"ollama.exe\",\"77\",\"Console\",\"1\",\"1 K\"\r\n", "", std::nullopt};
  });
  auto r = lookupListener(Context(), 11434, runner, "C:\\Windows", 1, fs);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->found);
  EXPECT_EQ(Json(r->use).dump(), R"({"port":11434,"pid":77,"process":"ollama.exe","role":"local-model","self":false})");
  EXPECT_EQ(programs, (std::vector<std::string>{"C:\\Windows\\System32\\netstat.exe -p", "tasklist.exe PID eq 77"}));

  auto freePort = lookupListener(Context(), 7891, runner, "", 1, fs);
  ASSERT_TRUE(freePort);
  EXPECT_FALSE(freePort->found);
  EXPECT_EQ(freePort->use.Port, 7891);

  for (int bad : {0, -1, 70000}) {
    auto e = lookupListener(Context(), bad, runner, "", 1, fs);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "invalid port " + std::to_string(bad));
  }
  FakeRunner broken;
  auto e = lookupListener(Context(), 80, broken, "", 1, fs);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message().rfind("netstat: ", 0), 0u);
}

TEST(LookupListener, ProcRoad) {
  Fixture f;
  writeProc(f.tree);
  auto fs = osFS(f.tree.root());
  auto r = lookupListenerProc(7890, *fs, 4242);
  ASSERT_TRUE(r);
  EXPECT_EQ(Json(r->use).dump(), R"({"port":7890,"pid":100,"process":"python3","role":"proxy","self":false})");
  r = lookupListenerProc(19090, *fs, 4242);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->use.Role, "other");  // the gateway role is the port-owner query's to add
  EXPECT_TRUE(r->use.Self);
  r = lookupListenerProc(7891, *fs, 4242);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->found);
  EXPECT_EQ(lookupListenerProc(0, *fs, 4242).error().message(), "invalid port 0");
}

TEST(LookupListener, RealLoopbackListener) {
  // This process listening on a loopback port is found as itself.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  auto r = LookupListener(Context(), port);
  ::close(fd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->found);
  EXPECT_EQ(r->use.PID, static_cast<int>(::getpid()));
  EXPECT_TRUE(r->use.Self);
  EXPECT_EQ(r->use.Role, "other");
}

}  // namespace
}  // namespace deck::sysprofile
