#include <gtest/gtest.h>

#include "sysprofile/fakes_test_util.h"
#include "sysprofile/probes.h"

namespace deck::sysprofile {
namespace {

using testing::Bin;
using testing::Dword;
using testing::Fixture;
using testing::MapFS;
using testing::Sz;

constexpr std::string_view kSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

Network RunNetwork(Fixture& fx, std::optional<std::string>* err = nullptr) {
  auto pc = fx.ctx();
  auto r = probeNetwork(Context(), *pc);
  if (err) *err = r.err ? std::optional<std::string>(r.err->message()) : std::nullopt;
  Profile p;
  if (r.apply) r.apply(p);
  return p.Network;
}

TEST(NetworkProbe, ChinaMirrorHosts) {
  struct Case {
    std::string host;
    bool cn;
  };
  for (const auto& c : std::vector<Case>{{"registry.npmmirror.com", true},
                                         {"NPMMIRROR.COM", true},
                                         {"registry.npm.taobao.org", true},
                                         {"mirrors.tuna.tsinghua.edu.cn", true},
                                         {"pypi.mirrors.ustc.edu.cn", true},
                                         {"goproxy.cn", true},
                                         {"docker.m.daocloud.io", true},
                                         {"rsproxy.cn", true},
                                         {"registry.npmjs.org", false},
                                         {"evilnpmmirror.com", false},  // a dot must come before the entry
                                         {"npmmirror.com.evil.org", false},
                                         {"proxy.golang.org", false},
                                         {"", false}}) {
    EXPECT_EQ(isCNMirror(c.host), c.cn) << c.host;
  }
}

TEST(NetworkProbe, AddingMirrors) {
  struct Case {
    std::string eco, value;
    bool added;
    std::string url, host;
    bool cn;
  };
  for (const auto& c : std::vector<Case>{
           {"npm", "https://registry.npmmirror.com/", true, "https://registry.npmmirror.com/", "registry.npmmirror.com", true},
           {"pip", " \"https://pypi.tuna.tsinghua.edu.cn/simple\" ", true, "https://pypi.tuna.tsinghua.edu.cn/simple",
            "pypi.tuna.tsinghua.edu.cn", false},
           {"pip", "'mirrors.aliyun.com/pypi/simple'", true, "mirrors.aliyun.com/pypi/simple", "mirrors.aliyun.com", true},
           {"npm", "https://u:tok@npm.corp.lan:4873/", true, "https://u:***@npm.corp.lan:4873/", "npm.corp.lan", false},
           {"docker", "https://[2001:db8::1]:5000", true, "https://[2001:db8::1]:5000", "2001:db8::1", false},
           {"go", "direct", false, "", "", false},
           {"go", "off", false, "", "", false},
           {"npm", "direct", true, "direct", "direct", false},
           {"npm", "  ''  ", false, "", "", false}}) {
    std::vector<Mirror> list;
    addMirror(list, c.eco, c.value, "SRC");
    ASSERT_EQ(list.size(), c.added ? 1u : 0u) << c.value;
    if (!c.added) continue;
    EXPECT_EQ(list[0].Ecosystem, c.eco);
    EXPECT_EQ(list[0].URL, c.url) << c.value;
    EXPECT_EQ(list[0].Host, c.host) << c.value;
    EXPECT_EQ(list[0].IsCNMirror, c.cn) << c.value;
    EXPECT_EQ(list[0].Source, "SRC");
  }
}

TEST(NetworkProbe, FileReaders) {
  Fixture fx;
  fx.tree.Write("/h/a.ini", "; comment\n[global]\nIndex-URL = https://a/simple\r\nindex-url=https://b\nnoequals\n#x=y\n");
  fx.tree.Write("/h/conda", "channels:\n  - conda-forge\n  # a comment keeps the list open\n\n  - https://mirrors.tuna.tsinghua.edu.cn/anaconda/pkgs/main\n"
                            "show_channel_urls: true\n  - not-a-channel\ndefault_channels:\n- https://d/main extra\n");
  fx.tree.Write("/h/uv1.toml", "index-url = \"https://top\"\n[[index]]\nurl = \"https://first\"\n[[index]]\nurl = \"https://dflt\"\ndefault = true\n");
  fx.tree.Write("/h/uv2.toml", "[[index]]\nurl = \"https://only\"\n");
  fx.tree.Write("/h/uv3.toml", "[pip]\nindex-url = \"https://pip-table\"\n");
  fx.tree.Write("/h/uv4.toml", "index-url = [broken\n");
  fx.tree.Write("/h/cargo1.toml", "[source.crates-io]\nreplace-with = 'ustc'\n[source.ustc]\nregistry = \"sparse+https://mirrors.ustc.edu.cn/crates.io-index/\"\n");
  fx.tree.Write("/h/cargo2.toml", "[source.crates-io]\nreplace-with = 'missing'\n");
  auto pc = fx.ctx();
  auto ini = parseINI(*pc, "/h/a.ini");
  EXPECT_EQ(ini, (std::map<std::string, std::string>{{"index-url", "https://a/simple"}}));  // the first one wins
  EXPECT_TRUE(parseINI(*pc, "/h/none.ini").empty());
  EXPECT_EQ(condaChannels(*pc, "/h/conda"),
            (std::vector<std::string>{"conda-forge", "https://mirrors.tuna.tsinghua.edu.cn/anaconda/pkgs/main",
                                      "https://d/main"}));
  EXPECT_EQ(uvTomlIndex(*pc, "/h/uv1.toml"), "https://dflt");
  EXPECT_EQ(uvTomlIndex(*pc, "/h/uv2.toml"), "https://only");
  EXPECT_EQ(uvTomlIndex(*pc, "/h/uv3.toml"), "https://pip-table");
  EXPECT_EQ(uvTomlIndex(*pc, "/h/uv4.toml"), "");
  EXPECT_EQ(cargoMirror(*pc, "/h/cargo1.toml"), "https://mirrors.ustc.edu.cn/crates.io-index/");
  EXPECT_EQ(cargoMirror(*pc, "/h/cargo2.toml"), "");
  EXPECT_EQ(cargoMirror(*pc, "/h/none.toml"), "");
}

// A home folder holding every source the mirror list reads.
TEST(NetworkProbe, MirrorsFromEverySourceInEcosystemOrder) {
  Fixture fx;
  fx.environ = {"HOME=/home/u", "NPM_CONFIG_REGISTRY=https://registry.npmmirror.com",
                "GOPROXY=https://goproxy.cn,direct", "XDG_CONFIG_HOME=/home/u/xdg"};
  fx.tree.Write("/home/u/.npmrc", "registry=https://ignored-when-the-variable-is-set/\nhttps-proxy=http://me:secret@127.0.0.1:3128\n");
  fx.tree.Write("/home/u/.yarnrc.yml", "yarnPath: .yarn/releases/yarn.cjs\nnpmRegistryServer: \"https://registry.yarnpkg.com\"\n");
  fx.tree.Write("/home/u/.pip/pip.conf", "[global]\nindex-url = \"https://pypi.tuna.tsinghua.edu.cn/simple\"\n");
  fx.tree.Write("/home/u/xdg/uv/uv.toml", "[[index]]\nurl = \"https://mirrors.aliyun.com/pypi/simple\"\ndefault = true\n");
  fx.tree.Write("/home/u/.cargo/config.toml",
                "[source.crates-io]\nreplace-with = \"sjtu\"\n[source.sjtu]\nregistry = \"sparse+https://mirror.sjtu.edu.cn/crates.io-index/\"\n");
  fx.tree.Write("/home/u/.docker/daemon.json", "{\n  // mirrors\n  \"registry-mirrors\": [\"https://docker.m.daocloud.io\",],\n}");
  fx.tree.Write("/etc/docker/daemon.json", R"({"registry-mirrors": ["https://mirror.ccs.tencentyun.com", 5]})");
  fx.tree.Write("/home/u/.condarc", "channels:\n  - defaults\n  - https://mirrors.bfsu.edu.cn/anaconda/cloud/conda-forge\n");
  auto pc = fx.ctx();
  const auto& m = pc->mirrorList();
  std::vector<std::string> got;
  for (const auto& e : m) got.push_back(e.Ecosystem + " " + e.URL + " " + e.Source + (e.IsCNMirror ? " cn" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "cargo https://mirror.sjtu.edu.cn/crates.io-index/ /home/u/.cargo/config.toml cn",
                     "conda https://mirrors.bfsu.edu.cn/anaconda/cloud/conda-forge /home/u/.condarc cn",
                     "docker https://docker.m.daocloud.io /home/u/.docker/daemon.json cn",
                     "docker https://mirror.ccs.tencentyun.com /etc/docker/daemon.json cn",
                     "go https://goproxy.cn GOPROXY cn",
                     "npm https://registry.npmmirror.com NPM_CONFIG_REGISTRY cn",
                     "npm https://registry.yarnpkg.com /home/u/.yarnrc.yml",
                     "pip https://pypi.tuna.tsinghua.edu.cn/simple /home/u/.pip/pip.conf",
                     "uv https://mirrors.aliyun.com/pypi/simple /home/u/xdg/uv/uv.toml cn",
                 }));
  EXPECT_EQ(&pc->mirrorList(), &m);  // read once per collection
  EXPECT_EQ(pc->npmProxy(), "http://me:***@127.0.0.1:3128");
}

TEST(NetworkProbe, MirrorsFromTheSecondChoices) {
  Fixture fx;
  fx.environ = {"HOME=/home/u", "APPDATA=/home/u/roam", "CARGO_HOME=/opt/cargo", "UV_INDEX_URL=https://uv.example/simple"};
  fx.tree.Write("/home/u/.npmrc", "proxy=http://127.0.0.1:8080\nregistry = https://npm.example/\n");
  fx.tree.Write("/home/u/roam/go/env", "GOFLAGS=-mod=mod\ngoproxy=lower-case-is-another-key\nGOPROXY=https://proxy.golang.org|https://x\n");
  fx.tree.Write("/home/u/roam/pip/pip.ini", "[global]\nindex-url=https://roaming.example/simple\n");
  fx.tree.Write("/home/u/.pip/pip.conf", "[global]\nindex-url=https://later.example/simple\n");
  fx.tree.Write("/opt/cargo/config", "[source.crates-io]\nreplace-with = \"r\"\n[source.r]\nregistry = \"https://rsproxy.cn/crates.io-index\"\n");
  auto pc = fx.ctx();
  std::vector<std::string> got;
  for (const auto& e : readMirrors(*pc)) got.push_back(e.Ecosystem + " " + e.URL + " " + e.Source);
  EXPECT_EQ(got, (std::vector<std::string>{"cargo https://rsproxy.cn/crates.io-index /opt/cargo/config",
                                           "go https://proxy.golang.org /home/u/roam/go/env",
                                           "npm https://npm.example/ /home/u/.npmrc",
                                           "pip https://roaming.example/simple /home/u/roam/pip/pip.ini",
                                           "uv https://uv.example/simple UV_INDEX_URL"}));
  EXPECT_EQ(pc->npmProxy(), "http://127.0.0.1:8080");
  EXPECT_EQ(goEnvFileValue(*pc, "GOFLAGS"), "-mod=mod");
  EXPECT_EQ(goEnvFileValue(*pc, "GONOPROXY"), "");
}

// Locations built on unset variables are never read from the working folder.
TEST(NetworkProbe, NoRelativeLocations) {
  for (const std::string goos : {"windows", "linux"}) {
    Fixture fx;
    fx.goos = goos;
    fx.environ = {"PATH=", "CARGO_HOME=rel", "NPM_CONFIG_USERCONFIG=npmrc"};
    auto fs = std::make_shared<MapFS>();
    for (const char* rel : {"npmrc", ".npmrc", "pip\\pip.ini", "pip/pip.ini", "uv\\uv.toml", "uv/uv.toml", "go\\env",
                            "go/env", "rel\\config.toml", "rel/config.toml", "docker\\config\\daemon.json",
                            "docker/config/daemon.json", ".condarc", ".yarnrc.yml"}) {
      fs->files[rel] = "registry=https://planted\nindex-url=https://planted\nGOPROXY=https://planted\n";
    }
    fx.fs = fs;
    auto pc = fx.ctx();
    EXPECT_TRUE(readMirrors(*pc).empty()) << goos;
    EXPECT_EQ(pc->npmProxy(), "") << goos;
    EXPECT_TRUE(npmrcFiles(*pc).empty()) << goos;
  }
}

TEST(NetworkProbe, WindowsProxyAdaptersAndIPv6) {
  Fixture fx;
  fx.goos = "windows";
  fx.environ = {"USERPROFILE=C:\\Users\\u", "http_proxy=http://a:b@127.0.0.1:1", "HTTPS_PROXY=127.0.0.1:2", "no_proxy=localhost"};
  fx.fs = std::make_shared<MapFS>();
  fx.reg->Set(HKCU, std::string(kSettings), "ProxyEnable", Dword(1));
  fx.reg->Set(HKCU, std::string(kSettings), "ProxyServer", Sz("http=u:pw@127.0.0.1:7890;https=127.0.0.1:7890"));
  fx.reg->Set(HKCU, std::string(kSettings), "ProxyOverride", Sz("localhost;<local>"));
  fx.reg->Set(HKCU, std::string(kSettings), "AutoConfigURL", Sz("http://user:pass@wpad/proxy.pac"));
  std::string conn(12, '\0');
  conn[8] = 0x09;
  fx.reg->Set(HKCU, std::string(kSettings) + "\\Connections", "DefaultConnectionSettings", Bin(conn));
  Adapter lo{"lo", "Loopback", "loopback", true, false, true, false, {"127.0.0.1"}, ""};
  Adapter eth{"Ethernet", "Intel", "ethernet", true, true, true, true, {"223.5.5.5", "8.8.8.8"}, "lan"};
  Adapter wifi{"Wi-Fi", "Intel AX", "wifi", true, false, true, false, {"8.8.8.8", ""}, ""};
  Adapter down{"VPN", "WireGuard", "tunnel", false, false, false, true, {"10.0.0.1"}, ""};
  fx.sys->adapters = {lo, eth, wifi, down};
  fx.reg->Set(HKLM, "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters", "DisabledComponents", Dword(0x20));
  std::optional<std::string> err;
  Network n = RunNetwork(fx, &err);
  EXPECT_FALSE(err);
  EXPECT_TRUE(n.SystemProxy.Enabled);
  EXPECT_EQ(n.SystemProxy.Server, "http=u:***@127.0.0.1:7890;https=127.0.0.1:7890");
  EXPECT_EQ(n.SystemProxy.Bypass, "localhost;<local>");
  EXPECT_EQ(n.SystemProxy.AutoConfigURL, "http://user:***@wpad/proxy.pac");
  EXPECT_TRUE(n.SystemProxy.AutoDetect);  // from the connection flags
  ASSERT_EQ(n.EnvProxies.size(), 2u);     // one variable in any letter case
  EXPECT_EQ(n.EnvProxies[0].Name, "http_proxy");
  EXPECT_EQ(n.EnvProxies[0].Value, "http://a:***@127.0.0.1:1");
  EXPECT_EQ(n.EnvProxies[1].Name, "HTTPS_PROXY");
  EXPECT_EQ(n.NoProxy, "localhost");
  ASSERT_EQ(n.Adapters.size(), 3u);
  EXPECT_EQ(n.Adapters[0].Name, "Ethernet");
  EXPECT_EQ(n.DNSServers, (std::vector<std::string>{"223.5.5.5", "8.8.8.8"}));  // not the down one's
  EXPECT_TRUE(n.IPv6Global);
  EXPECT_TRUE(n.IPv6Enabled);

  struct Case {
    std::optional<RegValue> value;
    bool enabled;
  };
  for (const auto& c : std::vector<Case>{{Dword(0xFF), false}, {Dword(0x1FF), false}, {Dword(0x20), true},
                                         {Sz("255"), true}, {std::nullopt, true}}) {
    testing::FakeRegistry reg;
    if (c.value) reg.Set(HKLM, "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters", "DisabledComponents", *c.value);
    EXPECT_EQ(ipv6Enabled(reg), c.enabled);
  }

  // Eight bytes of connection settings are too short to hold the flags.
  fx.reg->Set(HKCU, std::string(kSettings) + "\\Connections", "DefaultConnectionSettings", Bin(std::string(8, '\x09')));
  fx.reg->Set(HKCU, std::string(kSettings), "AutoDetect", Dword(0));
  EXPECT_FALSE(RunNetwork(fx).SystemProxy.AutoDetect);

  fx.sys->adaptersError = "no adapters";
  Network failed = RunNetwork(fx, &err);
  EXPECT_EQ(err, "adapters: no adapters");
  EXPECT_TRUE(failed.Adapters.empty());
  EXPECT_FALSE(failed.IPv6Enabled);
  EXPECT_TRUE(failed.SystemProxy.Enabled);  // the rest is still published
}

TEST(NetworkProbe, LinuxDesktopProxyVariablesAndIPv6) {
  Fixture fx;
  fx.environ = {"HOME=/home/u", "HTTP_PROXY=http://127.0.0.1:1", "http_proxy=http://127.0.0.1:2", "NO_PROXY=",
                "no_proxy=.lan"};
  auto deps = fx.deps();
  fx.tree.Write("/proc/sys/net/ipv6/conf/all/disable_ipv6", "0\n");
  auto run = [&](std::optional<proxydetect::DesktopProxySetting> desktop) {
    auto pc = fx.ctx();
    pc->deps.DesktopProxy = [desktop] { return desktop; };
    Profile p;
    probeNetwork(Context(), *pc).apply(p);
    return p.Network;
  };
  Network n = run(proxydetect::DesktopProxySetting{"manual", "http=127.0.0.1:7890;socks=127.0.0.1:1080", "localhost;::1", ""});
  EXPECT_TRUE(n.SystemProxy.Enabled);
  EXPECT_EQ(n.SystemProxy.Server, "http=127.0.0.1:7890;socks=127.0.0.1:1080");
  EXPECT_EQ(n.SystemProxy.Bypass, "localhost;::1");
  EXPECT_FALSE(n.SystemProxy.AutoDetect);
  ASSERT_EQ(n.EnvProxies.size(), 1u);  // the lower-case twin is not listed again
  EXPECT_EQ(n.EnvProxies[0].Name, "HTTP_PROXY");
  EXPECT_EQ(n.NoProxy, ".lan");
  EXPECT_TRUE(n.IPv6Enabled);

  n = run(proxydetect::DesktopProxySetting{"auto", "", "", "http://u:p@wpad/x.pac"});
  EXPECT_FALSE(n.SystemProxy.Enabled);
  EXPECT_TRUE(n.SystemProxy.AutoDetect);
  EXPECT_EQ(n.SystemProxy.AutoConfigURL, "http://u:***@wpad/x.pac");
  n = run(std::nullopt);  // no GSettings: the record stays off
  EXPECT_FALSE(n.SystemProxy.Enabled);
  EXPECT_FALSE(n.SystemProxy.AutoDetect);

  fx.tree.Write("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1\n");
  EXPECT_FALSE(run(std::nullopt).IPv6Enabled);
  auto pc = fx.ctx();
  testing::Tree empty;
  EXPECT_FALSE(linuxIPv6Enabled(*osFS(empty.root())));  // no IPv6 in the kernel
}

TEST(NetworkProbe, ProxyCandidatesFromTheHook) {
  Fixture fx;
  auto pc = fx.ctx();
  EXPECT_FALSE(probeProxyCandidates(Context(), *pc).apply);  // no hook, nothing to apply
  pc->deps.Hooks.Proxies = [] {
    return std::vector<proxydetect::DetectedProxy>{{"env", "127.0.0.1", 7890, "http", "http://u:pw@127.0.0.1:7890"},
                                                   {"clash", "127.0.0.1", 7891, "socks5", "socks5h://127.0.0.1:7891"}};
  };
  Profile p;
  probeProxyCandidates(Context(), *pc).apply(p);
  ASSERT_EQ(p.Network.Candidates.size(), 2u);
  EXPECT_EQ(p.Network.Candidates[0].Source, "env");
  EXPECT_EQ(p.Network.Candidates[0].URL, "http://u:***@127.0.0.1:7890");
  EXPECT_EQ(p.Network.Candidates[0].Port, 7890);
  EXPECT_EQ(p.Network.Candidates[1].Type, "socks5");
}

}  // namespace
}  // namespace deck::sysprofile
