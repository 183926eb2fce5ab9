#include "sysprofile/readers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "sysprofile/fakes_test_util.h"

namespace deck::sysprofile {
namespace {

using namespace std::chrono_literals;
using testing::FakeRegistry;
using testing::FakeRunner;
using testing::MapFS;

std::string U16(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

TEST(EnvView, NamesIgnoreCaseOnWindowsOnly) {
  auto win = newEnvViewFor("windows", {"Path=C:\\a", "=C:=C:\\", "noequals", "PATH=C:\\b", "home=x"});
  EXPECT_EQ(win.order, (std::vector<std::string>{"Path", "home"}));
  EXPECT_EQ(win.get("path"), "C:\\b");
  EXPECT_TRUE(win.has("HOME"));
  EXPECT_EQ(win.listSep(), ";");

  auto lin = newEnvViewFor("linux", {"Path=/a", "PATH=/b", "EMPTY="});
  EXPECT_EQ(lin.get("PATH"), "/b");
  EXPECT_EQ(lin.get("Path"), "/a");
  EXPECT_EQ(lin.get("path"), "");
  EXPECT_TRUE(lin.has("EMPTY"));
  EXPECT_FALSE(lin.has("empty"));
  EXPECT_EQ(lin.listSep(), ":");
}

TEST(EnvView, HomeAndThePathList) {
  struct Case {
    std::string platform;
    std::vector<std::string> env;
    std::string home;
    std::vector<std::string> path;
  };
  const Case cases[] = {
      {"windows", {"USERPROFILE=C:\\Users\\u", "HOME=/h", "PATH=\"C:\\a b\";;  C:\\c ;"}, "C:\\Users\\u",
       {"C:\\a b", "C:\\c"}},
      {"windows", {"USERPROFILE=", "HOME=/h", "PATH="}, "/h", {}},
      {"linux", {"HOME=/home/u", "PATH=/usr/bin::\"/opt/x\""}, "/home/u", {"/usr/bin", "/opt/x"}},
  };
  for (const auto& tc : cases) {
    auto v = newEnvViewFor(tc.platform, tc.env);
    EXPECT_EQ(v.home(), tc.home);
    EXPECT_EQ(v.pathList(), tc.path);
  }
}

TEST(PathIndex, FindsProgramsByNameWithTheWindowsExtensions) {
  MapFS fs;
  fs.dirs["C:\\Git\\cmd"] = {"git.exe", "README"};
  fs.dirs["c:\\git\\cmd\\"] = {"git.exe"};
  fs.dirs["C:\\Tools"] = {"Node.CMD", "git.bat"};
  auto view = newEnvViewFor("windows", {"PATH=C:\\Git\\cmd;c:\\git\\cmd\\;C:\\Missing;C:\\Tools", "PATHEXT="});
  auto idx = newPathIndex(fs, view);
  EXPECT_EQ(idx.exts, (std::vector<std::string>{".com", ".exe", ".bat", ".cmd"}));
  // One match per folder, the same folder twice counted once, the folder as written on the path.
  EXPECT_EQ(idx.all("git"), (std::vector<std::string>{"C:\\Git\\cmd\\git.exe", "C:\\Tools\\git.bat"}));
  EXPECT_EQ(idx.all("git.exe"), std::vector<std::string>{});
  EXPECT_EQ(idx.first("NODE"), "C:\\Tools\\Node.CMD");
  EXPECT_EQ(idx.first("missing"), "");

  auto own = newEnvViewFor("windows", {"PATH=C:\\Tools", "PATHEXT=.BAT; .Exe"});
  EXPECT_EQ(newPathIndex(fs, own).exts, (std::vector<std::string>{".bat", ".exe"}));
}

TEST(PathIndex, LinuxNamesAreExact) {
  MapFS fs;
  fs.dirs["/usr/bin"] = {"git", "Node"};
  fs.dirs["/usr/bin/"] = {"git"};
  auto idx = newPathIndex(fs, newEnvViewFor("linux", {"PATH=/usr/bin:/usr/bin/"}));
  EXPECT_EQ(idx.all("git"), std::vector<std::string>{"/usr/bin/git"});
  EXPECT_EQ(idx.first("node"), "");
  EXPECT_EQ(idx.first("Node"), "/usr/bin/Node");
}

TEST(Decode, ConsoleOutputAsText) {
  const std::string bom = "\xFF\xFE" + U16(u"Ubuntu");
  const std::string nobom = U16(u"NAME  STATE\r\n* Ubuntu  Running");
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {bom, "Ubuntu"},
      {nobom, "NAME  STATE\r\n* Ubuntu  Running"},
      {"plain ascii output", "plain ascii output"},
      {"ab", "ab"},
  };
  for (const auto& tc : cases) EXPECT_EQ(decodeConsole(tc.in), tc.want) << tc.want;
  EXPECT_EQ(decodeUTF16LE(U16(u"\xD83D\xDE00!")), "\xF0\x9F\x98\x80!");  // a surrogate pair joined
  EXPECT_EQ(decodeUTF16LE(U16(u"\xD800x")), "\xEF\xBF\xBDx");            // an unpaired one replaced
  EXPECT_EQ(decodeUTF16LE(U16(std::u16string_view(u"a\0b\0", 4)) + "z"), "ab");  // NULs dropped, odd byte ignored
}

TEST(Registry, ValuesAsTextAndNumbers) {
  RegValues v;
  v["sz"] = testing::Sz("text");
  v["expand"] = testing::Bin("", 2);
  v["expand"].Str = "%SystemRoot%";
  v["bin"] = testing::Bin(U16(u"Speakers") + std::string(4, '\0'));
  v["multi"] = testing::Multi({"first", "second"});
  v["emptymulti"] = testing::Multi({});
  v["dword"] = testing::Dword(7);
  v["qword"] = testing::Qword(1ull << 40);
  v["raw4"] = testing::Bin(std::string("\x01\x02\x00\x00", 4), 0);
  v["raw8"] = testing::Bin(std::string("\x01\x00\x00\x00\x00\x00\x00\x01", 8), 3);
  v["raw3"] = testing::Bin("abc", 3);
  EXPECT_EQ(regStr(v, "sz"), "text");
  EXPECT_EQ(regStr(v, "expand"), "%SystemRoot%");
  EXPECT_EQ(regStr(v, "bin"), "Speakers");
  EXPECT_EQ(regStr(v, "multi"), "first");
  EXPECT_EQ(regStr(v, "emptymulti"), "");
  EXPECT_EQ(regStr(v, "dword"), "");
  EXPECT_EQ(regStr(v, "absent"), "");
  EXPECT_EQ(regInt(v, "dword"), std::optional<uint64_t>(7));
  EXPECT_EQ(regInt(v, "qword"), std::optional<uint64_t>(1ull << 40));
  EXPECT_EQ(regInt(v, "raw4"), std::optional<uint64_t>(0x0201));
  EXPECT_EQ(regInt(v, "raw8"), std::optional<uint64_t>(0x0100000000000001ull));
  EXPECT_EQ(regInt(v, "raw3"), std::nullopt);
  EXPECT_EQ(regInt(v, "sz"), std::nullopt);
  EXPECT_EQ(regInt(v, "absent"), std::nullopt);
}

TEST(Text, VersionsAndPaths) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"git version 2.43.0.windows.1", "2.43.0"},
      {"v20.11.1", "20.11.1"},
      {"PowerShell 7.4.1-preview.2 (x)", "7.4.1-preview.2"},
      {"go1.22 linux", "1.22"},
      {"build 12 of 3.9+local.1", "3.9+local.1"},
      {"1.2.3.4", "1.2.3"},
      {"version 5", ""},
      {"1.", ""},
      {"x 10.a 2.5", "2.5"},
  };
  for (const auto& tc : cases) EXPECT_EQ(extractVersion(tc.in), tc.want) << tc.in;
  EXPECT_EQ(lowerSlash("C:\\Program Files\\Git"), "c:/program files/git");
}

TEST(Text, GlobalIPv6Addresses) {
  auto a6 = [](const char* s) {
    std::string b(16, '\0');
    EXPECT_EQ(inet_pton(AF_INET6, s, b.data()), 1) << s;
    return b;
  };
  EXPECT_TRUE(isGlobalV6(a6("2001:db8::1")));
  EXPECT_TRUE(isGlobalV6(a6("2408:8207::5")));
  EXPECT_FALSE(isGlobalV6(a6("fd00::1")));
  EXPECT_FALSE(isGlobalV6(a6("fe80::1")));
  EXPECT_FALSE(isGlobalV6(a6("::1")));
  EXPECT_FALSE(isGlobalV6(a6("::")));
  EXPECT_FALSE(isGlobalV6(a6("ff02::1")));
  EXPECT_FALSE(isGlobalV6(a6("::ffff:8.8.8.8")));
  EXPECT_FALSE(isGlobalV6(std::string("\x08\x08\x08\x08", 4)));
}

TEST(RunText, StdoutElseStderrAndTheContextsErrorOnALimit) {
  FakeRunner runner([](const Context& ctx, const std::string& prog, const std::vector<std::string>&) -> RunOutput {
    if (prog == "quiet") return {"  \n", "warning: on stderr\n", Error("exit status 1")};
    if (prog == "ok") return {U16(u"wide out"), "", std::nullopt};
    // Runs into its limit, as a killed child does.
    while (!ctx.Done()) std::this_thread::sleep_for(2ms);
    return {"partial", "", Error("signal: killed")};
  });
  auto q = runText(Context(), runner, 1s, "quiet", {});
  EXPECT_EQ(q.text, "warning: on stderr");
  ASSERT_TRUE(q.err);
  EXPECT_EQ(q.err->message(), "exit status 1");
  auto ok = runText(Context(), runner, 1s, "ok", {});
  EXPECT_EQ(ok.text, "wide out");
  EXPECT_FALSE(ok.err);
  auto slow = runText(Context(), runner, 30ms, "slow", {});
  EXPECT_EQ(slow.text, "partial");
  ASSERT_TRUE(slow.err);
  EXPECT_TRUE(slow.err->Is(ErrContextDeadlineExceeded()));
}

TEST(ExecRunner, RunsAProgramAndStopsItWithTheContext) {
  auto r = execRunner();
  auto out = r->Run(Context(), "/bin/sh", {"-c", "printf out; printf err >&2; exit 3"});
  EXPECT_EQ(out.Stdout, "out");
  EXPECT_EQ(out.Stderr, "err");
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->message(), "exit status 3");
  // A child that would run long, with a grandchild holding its output, ends with the limit.
  auto t = runText(Context(), *r, 200ms, "/bin/sh", {"-c", "sleep 60 & echo started; sleep 60"});
  EXPECT_EQ(t.text, "started");
  ASSERT_TRUE(t.err);
  EXPECT_TRUE(t.err->Is(ErrContextDeadlineExceeded()));
  auto missing = r->Run(Context(), "no-such-program-here", {});
  EXPECT_TRUE(missing.Err);
}

TEST(Uninstall, EntriesFromTheRootsInOrder) {
  EXPECT_TRUE(UninstallEntries(nullptr).empty());
  auto reg = std::make_shared<FakeRegistry>();
  const std::string lm = std::string(kUninstallRoot);
  reg->Set(HKLM, lm + "\\Git_is1", "DisplayName", testing::Sz("Git"));
  reg->Set(HKLM, lm + "\\Git_is1", "DisplayVersion", testing::Sz("2.43.0"));
  reg->Set(HKLM, lm + "\\Git_is1", "InstallLocation", testing::Sz("\"C:\\Program Files\\Git\\\""));
  reg->Set(HKLM, lm + "\\Git_is1", "DisplayIcon", testing::Sz("\"C:\\Program Files\\Git\\git-bash.exe\""));
  reg->Set(HKLM, lm + "\\NoName", "Publisher", testing::Sz("Nobody"));
  reg->Set(HKCU, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\WezTerm", "DisplayName",
           testing::Sz("WezTerm"));
  reg->Set(HKLM, "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Git_is1", "DisplayName",
           testing::Sz("Git"));
  auto e = UninstallEntries(reg);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].DisplayName, "Git");
  EXPECT_EQ(e[0].DisplayVersion, "2.43.0");
  EXPECT_EQ(e[0].InstallLocation, "C:\\Program Files\\Git\\");
  EXPECT_EQ(e[0].DisplayIcon, "C:\\Program Files\\Git\\git-bash.exe");
  EXPECT_EQ(e[1].DisplayName, "Git");  // listed under both machine roots: twice
  EXPECT_EQ(e[2].DisplayName, "WezTerm");
}

TEST(WinSys, AdapterKinds) {
  struct Case {
    uint32_t type;
    std::string desc, want;
  };
  const Case cases[] = {
      {6, "Mihomo Meta Tunnel", "tunnel"},   {71, "TAP-Windows Adapter V9", "tunnel"},
      {6, "Hyper-V Virtual Ethernet", "virtual"}, {6, "Intel(R) Ethernet I219-V", "ethernet"},
      {71, "Intel Wi-Fi 6 AX201", "wifi"},   {24, "Software Loopback", "loopback"},
      {53, "Some adapter", "virtual"},       {131, "Some adapter", "tunnel"},
      {1, "Some adapter", "other"},          {6, "vEthernet (WSL)", "virtual"},
  };
  for (const auto& tc : cases) EXPECT_EQ(adapterKind(tc.type, tc.desc), tc.want) << tc.desc;
}

TEST(WinSys, CoresDisplaysAndAdaptersFromTheCallsResults) {
  auto record = [](uint32_t size) {
    std::string r(size, '\0');
    for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    return r;
  };
  EXPECT_EQ(countCoreRecords(record(48) + record(48) + record(48)), 3);
  EXPECT_EQ(countCoreRecords(record(48) + std::string(8, '\0')), 1);  // a zero size ends the walk
  EXPECT_EQ(countCoreRecords(""), 0);

  const std::vector<WinDisplayDevice> devices = {
      {"\\\\.\\DISPLAY1", "NVIDIA GeForce RTX 4090", 1 | 4, true, 2560, 1440, 144},
      {"\\\\.\\DISPLAY2", "NVIDIA GeForce RTX 4090", 0, true, 0, 0, 0},
      {"\\\\.\\DISPLAY3", "Intel UHD", 1, false, 0, 0, 0},
      {"\\\\.\\DISPLAY4", "Mirror", 8, false, 0, 0, 0},
  };
  auto d = displaysFromDevices(devices);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_TRUE(d[0].Primary);
  EXPECT_EQ(d[0].Width, 2560);
  EXPECT_EQ(d[0].RefreshHz, 144);
  EXPECT_FALSE(d[1].Primary);
  EXPECT_EQ(d[1].Width, 0);

  auto v4 = [](const char* s) {
    std::string sa(16, '\0');
    sa[0] = 2;
    inet_pton(AF_INET, s, sa.data() + 4);
    return sa;
  };
  auto v6 = [](const char* s) {
    std::string sa(28, '\0');
    sa[0] = 23;
    inet_pton(AF_INET6, s, sa.data() + 8);
    return sa;
  };
  WinAdapterRecord r;
  r.FriendlyName = "Ethernet";
  r.Description = "Intel(R) Ethernet";
  r.DNSSuffix = "lan";
  r.OperStatus = 1;
  r.IfType = 6;
  r.Gateways = 1;
  r.Unicast = {v6("fe80::1"), v6("2001:db8::5"), v4("192.168.1.9"), std::string(10, '\0'), v6("::1").substr(0, 20)};
  r.DNSServers = {v6("fec0:0:0:ffff::1"), v4("8.8.8.8"), v6("::ffff:1.1.1.1")};
  auto a = adaptersFromRecords({r});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].Kind, "ethernet");
  EXPECT_TRUE(a[0].Up);
  EXPECT_TRUE(a[0].HasGateway);
  EXPECT_TRUE(a[0].IPv4);
  EXPECT_TRUE(a[0].IPv6Global);
  EXPECT_EQ(a[0].DNSServers, (std::vector<std::string>{"8.8.8.8", "1.1.1.1"}));
  EXPECT_EQ(a[0].DNSSuffix, "lan");
}

}  // namespace
}  // namespace deck::sysprofile
