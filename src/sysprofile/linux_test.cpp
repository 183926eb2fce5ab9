#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "platform/winreg/winreg.h"
#include "sysprofile/fakes_test_util.h"
#include "sysprofile/linux.h"

namespace deck::sysprofile {
namespace {

using testing::Tree;

EnvFn Env(std::map<std::string, std::string> m) {
  return [m](std::string_view n) -> std::optional<std::string> {
    auto it = m.find(std::string(n));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Locale, TagsLanguagesAndTheCodePage) {
  struct Case {
    std::string in, want;
  };
  for (const auto& tc : std::vector<Case>{{"zh_CN.UTF-8", "zh-CN"},
                                          {"en_US.ISO-8859-1@euro", "en-US"},
                                          {"de", "de"},
                                          {"C", ""},
                                          {"C.UTF-8", ""},
                                          {"POSIX", ""},
                                          {"", ""}}) {
    EXPECT_EQ(localeTag(tc.in), tc.want) << tc.in;
  }
  EXPECT_EQ(uiLanguagesFrom(Env({{"LANGUAGE", "fr_FR:en"}, {"LANG", "zh_CN.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}})),
            (std::vector<std::string>{"fr-FR", "en", "en-US", "zh-CN"}));
  EXPECT_EQ(uiLanguagesFrom(Env({{"LANG", "C"}})), std::vector<std::string>{});
  EXPECT_EQ(localeFrom(Env({{"LANG", "zh_CN.UTF-8"}, {"LC_MESSAGES", "ja_JP.UTF-8"}})), "ja-JP");
  EXPECT_EQ(localeFrom(Env({{"LANG", "zh_CN.UTF-8"}})), "zh-CN");
  struct Page {
    std::map<std::string, std::string> env;
    int want;
  };
  for (const auto& tc : std::vector<Page>{{{{"LANG", "zh_CN.UTF-8"}}, 65001},
                                          {{{"LANG", "en_US.utf8"}}, 65001},
                                          {{{"LANG", "C.UTF-8"}}, 65001},
                                          {{{"LC_CTYPE", "zh_CN.GB18030"}, {"LANG", "zh_CN.UTF-8"}}, 0},
                                          {{{"LC_ALL", "en_US.UTF-8"}, {"LC_CTYPE", "C"}}, 65001},
                                          {{{"LANG", "C"}}, 0},
                                          {{}, 0}}) {
    EXPECT_EQ(ansiCodePageFrom(Env(tc.env)), tc.want);
  }
}

TEST(Locale, WindowsNamesOfTimeZones) {
  EXPECT_EQ(windowsZoneOf("Asia/Shanghai"), "China Standard Time");
  EXPECT_EQ(windowsZoneOf("Europe/Berlin"), "W. Europe Standard Time");
  EXPECT_EQ(windowsZoneOf("Not/AZone"), "");
  EXPECT_EQ(windowsZoneOf(""), "");
}

TEST(Mounts, TheMountPointThatHoldsAFolder) {
  const std::string info =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 8:2 / /home rw,relatime shared:2 - ext4 /dev/sda2 rw\n"
      "31 22 8:3 / /home/u/My\\040Disk rw - ext4 /dev/sda3 rw\n"
      "32 22 0:5 / /homework rw - tmpfs tmpfs rw\n";
  const auto m = parseMountInfo(info);
  EXPECT_EQ(m, (std::vector<std::string>{"/", "/home", "/home/u/My Disk", "/homework"}));
  EXPECT_EQ(mountPointOf(m, "/home/u/.config"), "/home");
  EXPECT_EQ(mountPointOf(m, "/home/u/My Disk/x"), "/home/u/My Disk");
  EXPECT_EQ(mountPointOf(m, "/homeless"), "/");
  EXPECT_EQ(mountPointOf(m, "/home"), "/home");
  EXPECT_EQ(mountPointOf(m, "/"), "/");
}

std::string A4(const char* s) {
  std::string b(4, '\0');
  inet_pton(AF_INET, s, b.data());
  return b;
}
std::string A6(const char* s) {
  std::string b(16, '\0');
  inet_pton(AF_INET6, s, b.data());
  return b;
}

TEST(LinuxSys, AdaptersWithTheirKindsRoutesAndResolvers) {
  Tree t;
  t.Write("/sys/class/net/eth0/operstate", "up\n");
  t.Write("/sys/class/net/eth0/type", "1\n");
  t.Mkdir("/sys/bus/pci/drivers/e1000e");
  t.Mkdir("/sys/class/net/eth0/device");
  t.Link("/sys/class/net/eth0/device/driver", "../../../bus/pci/drivers/e1000e");
  t.Write("/sys/class/net/wlan0/operstate", "down\n");
  t.Write("/sys/class/net/wlan0/type", "1\n");
  t.Mkdir("/sys/class/net/wlan0/wireless");
  t.Mkdir("/sys/class/net/wlan0/device");
  t.Write("/sys/class/net/lo/operstate", "unknown\n");
  t.Write("/sys/class/net/lo/type", "772\n");
  t.Write("/sys/class/net/docker0/operstate", "up\n");
  t.Write("/sys/class/net/docker0/type", "1\n");
  t.Write("/sys/class/net/tailscale0/operstate", "unknown\n");
  t.Write("/sys/class/net/tailscale0/type", "65534\n");
  t.Write("/proc/net/route",
          "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
          "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
          "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
          "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n");
  t.Write("/proc/net/ipv6_route",
          "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
          "fe800000000000000000000000000001 00000400 00000001 00000000 00000003 eth0\n"
          "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
          "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200 lo\n");
  t.Write("/etc/resolv.conf", "# stub\nnameserver 127.0.0.53\nsearch lan\n");
  t.Write("/run/systemd/resolve/resolv.conf", "nameserver 223.5.5.5\nnameserver 2400:3200::1\n");
  auto fs = osFS(t.root());
  const std::vector<IfAddr> list = {
      {"lo", AF_INET, A4("127.0.0.1"), true},      {"eth0", 0, "", true},
      {"eth0", AF_INET, A4("192.168.1.9"), true},  {"eth0", AF_INET6, A6("fe80::9"), true},
      {"eth0", AF_INET6, A6("2408:8207::9"), true}, {"wlan0", 0, "", false},
      {"docker0", AF_INET, A4("172.17.0.1"), true}, {"tailscale0", AF_INET, A4("100.64.0.2"), true},
  };
  auto a = assembleAdapters(*fs, list);
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0].Name, "lo");
  EXPECT_EQ(a[0].Kind, "loopback");
  EXPECT_TRUE(a[0].Up);
  EXPECT_FALSE(a[0].HasGateway);
  EXPECT_TRUE(a[0].DNSServers.empty());
  EXPECT_EQ(a[1].Name, "eth0");
  EXPECT_EQ(a[1].Kind, "ethernet");
  EXPECT_EQ(a[1].Description, "e1000e");
  EXPECT_TRUE(a[1].IPv4);
  EXPECT_TRUE(a[1].IPv6Global);
  EXPECT_TRUE(a[1].HasGateway);
  // Behind the local stub, the upstream servers.
  EXPECT_EQ(a[1].DNSServers, (std::vector<std::string>{"223.5.5.5", "2400:3200::1"}));
  EXPECT_EQ(a[1].DNSSuffix, "lan");
  EXPECT_EQ(a[2].Kind, "wifi");
  EXPECT_FALSE(a[2].IPv4);
  EXPECT_FALSE(a[2].Up);
  EXPECT_EQ(a[3].Kind, "virtual");
  EXPECT_FALSE(a[3].HasGateway);
  EXPECT_EQ(a[4].Kind, "tunnel");
  EXPECT_TRUE(a[4].Up);
}

TEST(LinuxSys, MemoryCoresDisplaysAndTheLocale) {
  Tree t;
  t.Write("/proc/meminfo", "MemTotal:       16314040 kB\nMemFree:   100 kB\nMemAvailable:    8000000 kB\n");
  // Two packages of two cores, each with two threads.
  int cpu = 0;
  for (int pkg = 0; pkg < 2; ++pkg) {
    for (int core = 0; core < 2; ++core) {
      for (int th = 0; th < 2; ++th, ++cpu) {
        const std::string d = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        t.Write(d + "physical_package_id", std::to_string(pkg) + "\n");
        t.Write(d + "core_id", std::to_string(core) + "\n");
      }
    }
  }
  t.Mkdir("/sys/devices/system/cpu/cpufreq");
  t.Write("/sys/class/drm/card0-HDMI-A-1/status", "connected\n");
  t.Write("/sys/class/drm/card0-HDMI-A-1/modes", "2560x1440\n1920x1080\n");
  t.Write("/sys/class/drm/card0-DP-1/status", "disconnected\n");
  t.Mkdir("/sys/class/drm/card0");
  auto sys = linuxSys(t.root(), Env({{"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", "en_GB"}}));
  auto m = sys->Memory();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Total, 16314040ull * 1024);
  EXPECT_EQ(m->Available, 8000000ull * 1024);
  EXPECT_EQ(sys->PhysicalCores(), 4);
  auto d = sys->Displays();
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 1u);
  EXPECT_EQ((*d)[0].Name, "HDMI-A-1");
  EXPECT_EQ((*d)[0].Width, 2560);
  EXPECT_EQ((*d)[0].Height, 1440);
  EXPECT_EQ(sys->UILanguages(), (std::vector<std::string>{"en-GB", "zh-CN"}));
  EXPECT_EQ(sys->ANSICodePage(), 65001);
  EXPECT_GE(sys->LogicalProcessors(), 1);
  EXPECT_FALSE(sys->KernelRelease().empty());

  Tree bare;
  auto none = linuxSys(bare.root(), Env({}));
  EXPECT_FALSE(none->Memory());
  EXPECT_EQ(none->PhysicalCores(), 0);
  EXPECT_TRUE(none->Displays()->empty());
  EXPECT_FALSE(none->Disk("/no/such/folder/here"));
  auto root = none->Disk("/");
  ASSERT_TRUE(root);
  EXPECT_GT(root->Total, 0u);
}

TEST(LinuxRegistry, InstalledProgramsTheMachineEnvironmentAndTheUsersHive) {
  testutil::TempDir data("sysprofile-reg");
  testutil::ScopedEnv appdata("APPDATA", data.path());
  Tree t;
  t.Write("/var/lib/dpkg/status",
          "Package: git\nStatus: install ok installed\nVersion: 1:2.39.2-1.1\nMaintainer: Jonathan <j@d.org>\n"
          "Description: fast vcs\n more text\n\n"
          "Package: oldtool\nStatus: deinstall ok config-files\nVersion: 1.0\n\n"
          "Package: alacritty\nStatus: install ok installed\nVersion: 0.11.0-3\n");
  t.Write("/home/u/.local/share/applications/org.wezfurlong.wezterm.desktop",
          "[Desktop Entry]\nType=Application\nName=WezTerm\nExec=/opt/wezterm/bin/wezterm start\nIcon=wezterm\n"
          "[Desktop Action New]\nName=Other name\n");
  t.Write("/usr/share/applications/org.wezfurlong.wezterm.desktop", "[Desktop Entry]\nName=System copy\n");
  t.Write("/usr/share/applications/hidden.desktop", "[Desktop Entry]\nName=Helper\nNoDisplay=true\n");
  t.Write("/usr/share/applications/tabby.desktop", "[Desktop Entry]\nName=Tabby\nExec=env A=1 tabby %U\n");
  t.Write("/usr/bin/tabby", "#!/bin/sh\n");
  t.Write("/etc/environment", "# machine-wide\nPATH=\"/usr/local/bin:/usr/bin\"\nHTTP_PROXY=http://10.0.0.1:3128\n");
  auto reg = linuxRegistry(t.root(), Env({{"HOME", "/home/u"}, {"PATH", "/usr/bin"}}));

  auto entries = UninstallEntries(reg);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.DisplayName);
  EXPECT_EQ(names, (std::vector<std::string>{"git", "alacritty", "WezTerm", "Tabby"}));
  EXPECT_EQ(entries[0].DisplayVersion, "1:2.39.2-1.1");
  EXPECT_EQ(entries[0].Publisher, "Jonathan <j@d.org>");
  EXPECT_EQ(entries[2].InstallLocation, "/opt/wezterm/bin");
  EXPECT_EQ(entries[2].DisplayIcon, "wezterm");
  EXPECT_EQ(entries[3].InstallLocation, "/usr/bin");

  auto env = reg->Values(HKLM, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment");
  ASSERT_TRUE(env);
  EXPECT_EQ(regStr(*env, "PATH"), "/usr/local/bin:/usr/bin");
  EXPECT_EQ(regStr(*env, "HTTP_PROXY"), "http://10.0.0.1:3128");
  EXPECT_FALSE(reg->Values(HKLM, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"));
  EXPECT_TRUE(reg->SubKeys(HKLM, "SOFTWARE\\Microsoft").empty());

  // The user's keys are the program's own hive.
  auto hive = platform::winreg::CurrentUser();
  ASSERT_TRUE(hive.SetString("Console\\%%Startup", "DelegationTerminal", "{b23d10c0-e52e-411e-9d5b-c09fdf709c7d}"));
  platform::winreg::Value dpi;
  dpi.type = platform::winreg::ValueType::kDword;
  dpi.num = 144;
  ASSERT_TRUE(hive.SetValue("Control Panel\\Desktop\\WindowMetrics", "AppliedDPI", dpi));
  auto console = reg->Values(HKCU, "Console\\%%Startup");
  ASSERT_TRUE(console);
  EXPECT_EQ(regStr(*console, "DelegationTerminal"), "{b23d10c0-e52e-411e-9d5b-c09fdf709c7d}");
  auto metrics = reg->Values(HKCU, "Control Panel\\Desktop\\WindowMetrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(regInt(*metrics, "AppliedDPI"), std::optional<uint64_t>(144));
  EXPECT_EQ(reg->SubKeys(HKCU, "Control Panel\\Desktop"), std::vector<std::string>{"WindowMetrics"});
  EXPECT_FALSE(reg->Values(HKCU, "Software\\Nothing"));

  // A package installed later shows at the next reading.
  t.Write("/var/lib/dpkg/status", "Package: jq\nStatus: install ok installed\nVersion: 1.6\n");
  auto again = UninstallEntries(reg);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0].DisplayName, "jq");
}

}  // namespace
}  // namespace deck::sysprofile
