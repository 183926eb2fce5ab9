#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "proxycore/proxycore.h"

namespace deck::proxycore {
namespace {

// Programs on a fake PATH: name -> (path, version output).
class FakeRunner final : public Runner {
 public:
  std::map<std::string, std::string> paths;    // name -> path
  std::map<std::string, std::string> outputs;  // path -> output
  mutable std::atomic<int> runs{0};
  bool ConfigExists(std::string_view) const override { return false; }
  Result<std::string> LookPath(std::string_view name) const override {
    auto it = paths.find(std::string(name));
    if (it == paths.end()) return Fail("not found");
    return it->second;
  }
  toolreg::RunOutput Output(const toolreg::Context&, std::string_view path, const std::vector<std::string>&) const override {
    ++runs;
    toolreg::RunOutput out;
    auto it = outputs.find(std::string(path));
    if (it != outputs.end()) out.output = it->second;
    out.err = Error("exit status 1");  // the exit status never matters
    return out;
  }
};

struct Machine {
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;
  std::vector<ProcInfo> procs;
  std::vector<UninstallEntry> entries;
  std::set<std::string> open;  // dial addresses that answer
  std::map<int, std::string> images;

  Deps deps() {
    Deps d;
    d.runner = runner;
    d.Stat = [this](const std::string& p) -> Result<FileInfo> {
      if (dirs.contains(p)) return FileInfo{true, false, 0};
      auto it = files.find(p);
      if (it == files.end()) return Fail("missing");
      return FileInfo{false, true, static_cast<int64_t>(it->second.size())};
    };
    d.ReadFile = [this](const std::string& p) -> Result<std::string> { return files.at(p); };
    d.ListProcs = [this](const Context&, const std::vector<std::string>&) -> Result<ProcList> {
      return ProcList{procs, false};
    };
    d.Uninstall = [this] { return entries; };
    d.ImagePath = [this](int pid) -> Result<std::string> {
      auto it = images.find(pid);
      if (it == images.end()) return Fail("gone");
      return it->second;
    };
    d.Dial = [this](const Context&, const std::string&, const std::string& addr) -> std::optional<Error> {
      if (open.contains(addr)) return std::nullopt;
      return Error("refused");
    };
    d.Listener = [](const Context&, int port) -> Result<ListenerOwner> {
      bool owned = port == 10809 || port == 10900;
      return ListenerOwner{owned ? 4242 : 0, "", owned};
    };
    d.Home = [] { return Result<std::string>("/home/u"); };
    d.Getenv = [](const std::string&) { return std::string(); };
    return d;
  }
};

std::vector<std::string> kinds(const Report& r) {
  std::vector<std::string> out;
  for (const auto& c : r.Cores) out.push_back(c.Kind);
  return out;
}

TEST(Detect, NothingInstalled) {
  Machine m;
  auto r = Detect(Context(), m.deps());
  EXPECT_TRUE(r.Cores.empty());
  EXPECT_FALSE(r.Degraded);
  EXPECT_TRUE(r.Notes.empty());
  EXPECT_FALSE(r.CheckedAt.empty());
}

TEST(Detect, MissingSourcesAreDegradedNotes) {
  Machine m;
  Deps d = m.deps();
  d.ListProcs = nullptr;
  d.Uninstall = nullptr;
  auto r = Detect(Context(), d);
  EXPECT_TRUE(r.Degraded);
  EXPECT_EQ(r.Notes, (std::vector<std::string>{"进程列表不可用,运行状态未知", "已安装应用列表不可用"}));
  d = m.deps();
  d.ListProcs = [](const Context&, const std::vector<std::string>&) -> Result<ProcList> { return ProcList{{}, true}; };
  EXPECT_EQ(Detect(Context(), d).Notes, (std::vector<std::string>{"进程列表只拿到部分字段"}));
  d.ListProcs = [](const Context&, const std::vector<std::string>&) -> Result<ProcList> { return Fail("no ps"); };
  EXPECT_EQ(Detect(Context(), d).Notes, (std::vector<std::string>{"进程列表不可用,运行状态未知"}));
}

TEST(Detect, PathConfigAndProbe) {
  Machine m;
  m.runner->paths = {{"xray", "/bin/xray"}, {"sing-box", "/bin/sing-box"}};
  m.runner->outputs = {{"/bin/xray", "Xray 1.8.4 (Xray, Penetrates Everything.)"},
                       {"/bin/sing-box", "some other tool 2.0"}};
  m.files["/home/u/.config/xray/config.json"] =
      "{// c\n\"inbounds\": [{\"protocol\": \"http\", \"port\": 1087}, {\"protocol\": \"socks\", \"port\": 10900},]}";
  m.open.insert("127.0.0.1:10900");
  auto r = Detect(Context(), m.deps());
  ASSERT_EQ(kinds(r), std::vector<std::string>{"xray"});
  const auto& x = r.Cores[0];
  EXPECT_EQ(x.FoundBy, (std::vector<std::string>{"path", "config"}));
  EXPECT_EQ(x.Version, "1.8.4");
  EXPECT_EQ(x.Path, "/bin/xray");
  EXPECT_EQ(x.ConfigPath, "/home/u/.config/xray/config.json");
  ASSERT_EQ(x.Inbounds.size(), 2u);
  EXPECT_FALSE(x.Inbounds[0].Reachable);
  EXPECT_TRUE(x.Inbounds[1].Reachable);
  EXPECT_EQ(x.Inbounds[1].OwnerPID, 4242);
  EXPECT_TRUE(x.InboundErr.empty());
}

TEST(Detect, ConfigOverLimitAndUnreadable) {
  Machine m;
  m.files["/home/u/.config/clash/config.yaml"] = std::string(kReadLimit + 1, ' ');
  m.dirs.insert("/home/u/.config/mihomo/config.yaml");  // a folder is no configuration
  m.files["/home/u/.config/mihomo/config.yml"] = "- a\n";
  auto r = Detect(Context(), m.deps());
  ASSERT_EQ(kinds(r), (std::vector<std::string>{"clash", "mihomo"}));
  EXPECT_EQ(r.Cores[0].FoundBy, std::vector<std::string>{"config"});
  EXPECT_EQ(r.Cores[0].InboundErr, "配置文件超过 2MB,未解析(入口信息通常在很小的配置里)");
  EXPECT_TRUE(r.Cores[0].Inbounds.empty());
  EXPECT_EQ(r.Cores[1].ConfigPath, "/home/u/.config/mihomo/config.yml");
  EXPECT_EQ(r.Cores[1].InboundErr, "配置的结构不符(顶层应是键值表)(第 1 行附近)");
}

TEST(Detect, ProcessesUninstallAndWellKnown) {
  Machine m;
  m.procs = {{31, 1, "clash-verge", {}}, {30, 1, "verge-mihomo", {}}, {40, 1, "v2ray", {}}};
  m.images[40] = "/opt/v2ray/v2ray";
  m.entries = {{"Clash Verge 1.3", "1.3.8", "", "\"/opt/cv/icon.png\",0"}, {"Clash Verge", "9.9", "", ""},
               {"v2rayN", "6.1", "", ""}};
  m.files["/opt/cv/icon.png"] = "png";
  m.open.insert("127.0.0.1:10809");  // v2rayN's HTTP port only
  Deps d = m.deps();
  d.ManagedSession = [](int pid) -> std::optional<std::string> {
    if (pid == 40) return std::string("s-1");
    return std::nullopt;
  };
  auto r = Detect(Context(), d);
  ASSERT_EQ(kinds(r), (std::vector<std::string>{"v2ray", "clash", "v2rayn", "clashverge"}));
  const auto& v2 = r.Cores[0];
  EXPECT_EQ(v2.FoundBy, std::vector<std::string>{"process"});
  EXPECT_EQ(v2.Path, "/opt/v2ray/v2ray");
  EXPECT_TRUE(v2.Version.empty());
  EXPECT_TRUE(v2.Managed);
  EXPECT_EQ(v2.SessionID, "s-1");
  // "Clash Verge" begins with the word Clash: the clash row counts it too.
  EXPECT_EQ(r.Cores[1].FoundBy, std::vector<std::string>{"uninstall"});
  const auto& n = r.Cores[2];
  EXPECT_EQ(n.FoundBy, (std::vector<std::string>{"uninstall", "wellknown"}));
  ASSERT_EQ(n.Inbounds.size(), 1u);
  EXPECT_EQ(n.Inbounds[0].Port, 10809);
  EXPECT_EQ(n.Inbounds[0].Source, "wellknown");
  EXPECT_EQ(n.Inbounds[0].URL, "http://127.0.0.1:10809");
  EXPECT_EQ(n.Inbounds[0].OwnerPID, 4242);
  const auto& cv = r.Cores[3];
  EXPECT_EQ(cv.FoundBy, (std::vector<std::string>{"uninstall", "process"}));
  EXPECT_EQ(cv.Version, "1.3.8");  // only the first matching entry counts
  EXPECT_EQ(cv.Path, "/opt/cv/icon.png");
  EXPECT_EQ(cv.PIDs, (std::vector<int>{30, 31}));
  EXPECT_TRUE(cv.Inbounds.empty());
}

TEST(Detect, WellKnownAloneAndProgramData) {
  Machine m;
  m.open.insert("127.0.0.1:7897");
  Deps d = m.deps();
  std::vector<std::string> asked;
  d.Stat = [&](const std::string& p) -> Result<FileInfo> {
    asked.push_back(p);
    return Fail("missing");
  };
  auto r = Detect(Context(), d);
  ASSERT_EQ(kinds(r), std::vector<std::string>{"clashverge"});
  EXPECT_EQ(r.Cores[0].FoundBy, std::vector<std::string>{"wellknown"});
  for (const auto& p : asked) EXPECT_EQ(p.find("ProgramData"), std::string::npos) << p;
  EXPECT_NE(std::find(asked.begin(), asked.end(), "/etc/xray/config.json"), asked.end());
}

TEST(IdentifyExe, FirstMatchingRowAndNoRunner) {
  Machine m;
  m.runner->outputs = {{"/x/core", "V2Ray 4.34.0 (V2Fly, a community-driven edition of V2Ray.)"},
                       {"/x/other", "hello"}};
  auto id = IdentifyExe(Context(), "/x/core", m.deps());
  EXPECT_TRUE(id.identified);
  EXPECT_EQ(id.kind, "v2ray");
  EXPECT_EQ(id.version, "4.34.0");
  m.runner->runs = 0;
  EXPECT_FALSE(IdentifyExe(Context(), "/x/other", m.deps()).identified);
  EXPECT_EQ(m.runner->runs.load(), 5);  // each command-line row tried once
  EXPECT_FALSE(IdentifyExe(Context(), "", m.deps()).identified);
  EXPECT_FALSE(IdentifyExe(Context(), "/x/core", Deps{}).identified);
}

TEST(Probe, AtMostEightInFlightAndOrderKept) {
  std::atomic<int> in_flight{0}, peak{0};
  std::mutex mu;
  std::vector<std::string> addrs;
  Deps d;
  d.Dial = [&](const Context&, const std::string&, const std::string& addr) -> std::optional<Error> {
    int now = ++in_flight;
    int prev = peak.load();
    while (now > prev && !peak.compare_exchange_weak(prev, now)) {
    }
    {
      std::lock_guard lock(mu);
      addrs.push_back(addr);
    }
    // Hold the slot until eight are in flight or a bound passes, so the cap is exercised.
    for (int i = 0; i < 2000 && peak.load() < 8; ++i) std::this_thread::yield();
    --in_flight;
    if (addr.ends_with(":1003")) return std::nullopt;
    return Error("refused");
  };
  std::vector<Inbound> list;
  for (int i = 0; i < 9; ++i) list.push_back(newInbound("http", "", 1000 + i));
  list[1].Listen = "::1";
  auto out = Probe(Context(), list, d);
  ASSERT_EQ(out.size(), 9u);
  EXPECT_LE(peak.load(), 8);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i].Port, 1000 + i);
  EXPECT_TRUE(out[3].Reachable);
  EXPECT_FALSE(out[0].Reachable);
  EXPECT_FALSE(list[3].Reachable);  // the caller's list is untouched
  std::sort(addrs.begin(), addrs.end());
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "[::1]:1001"), addrs.end());
  EXPECT_TRUE(Probe(Context(), {}, d).empty());
}

TEST(DialAddress, EmptyListenIsLocal) {
  Inbound in;
  in.Port = 7890;
  EXPECT_EQ(dialAddress(in), ":7890");
  in.Listen = "::1";
  EXPECT_EQ(dialAddress(in), "[::1]:7890");
}

TEST(HasPrefixFold, Table) {
  struct Case {
    std::string text;
    std::vector<std::string_view> prefixes;
    bool want;
  } cases[] = {
      {"v2rayN 6.23", {"v2rayn"}, true}, {"v2rayN", {"v2ray"}, false}, {"Clash Verge", {"clash"}, true},
      {"  CLASH for x", {"clash"}, true}, {"Clashy", {"clash"}, false}, {"clash2", {"clash"}, false},
      {"sing-box", {"sing-box"}, true},  {"anything", {""}, false},     {"xray-core", {"xray"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(hasPrefixFold(c.text, c.prefixes), c.want) << c.text;
}

TEST(MatchImage, Table) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {{"xray", true}, {"XRAY.EXE", true}, {"/usr/bin/xray", true}, {"C:\\bin\\Xray.exe", true},
               {"xray-helper", false}, {"xra", false}, {"a.b/xray", true}};
  for (const auto& c : cases) EXPECT_EQ(matchImage(c.name, {"xray"}), c.want) << c.name;
}

TEST(ExpandPath, Table) {
  Deps d;
  d.Home = [] { return Result<std::string>("/home/u/"); };
  d.Getenv = [](const std::string& n) { return n == "CFG" ? std::string("/etc/c") : std::string(); };
  EXPECT_EQ(expandPath("~/.config/x/config.json", d), "/home/u/.config/x/config.json");
  EXPECT_EQ(expandPath("/etc//x/../y/config.json", d), "/etc/y/config.json");
  EXPECT_EQ(expandPath("$CFG/a.json", d), "/etc/c/a.json");
  EXPECT_EQ(expandPath("$ProgramData/v2ray/config.json", d), std::nullopt);
  Deps no_home;
  EXPECT_EQ(expandPath("~/a", no_home), std::nullopt);
  EXPECT_EQ(expandPath("$CFG/a", no_home), std::nullopt);
  d.Home = [] { return Result<std::string>(""); };
  EXPECT_EQ(expandPath("~/a", d), std::nullopt);
}

TEST(IconPath, Table) {
  std::pair<std::string, std::string> cases[] = {
      {"\"C:\\Program Files\\v2rayN\\v2rayN.exe\",0", "C:\\Program Files\\v2rayN\\v2rayN.exe"},
      {"  /opt/a/icon.png  ", "/opt/a/icon.png"},
      {"/opt/a,b/icon.png", "/opt/a,b/icon.png"},
      {",0", ",0"},
      {"\"/opt/x\"", "/opt/x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(iconPath(in), want) << in;
}

TEST(Catalogue, OrderAndVersionNumber) {
  std::vector<std::string> order;
  for (const auto& row : coreSpecs()) order.emplace_back(row.kind);
  EXPECT_EQ(order, (std::vector<std::string>{"v2ray", "xray", "clash", "mihomo", "singbox", "v2rayn", "clashverge"}));
  EXPECT_EQ(versionNumber("mihomo Meta v1.18.1 linux"), "1.18.1");
  EXPECT_EQ(versionNumber("version 2.0"), "2.0");
  EXPECT_EQ(versionNumber("none"), "");
}

}  // namespace
}  // namespace deck::proxycore
