#include "sysprofile/facts.h"

#include <gtest/gtest.h>

#include <functional>

// The cases spell out only the fields a rule reads.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "sysprofile/collector.h"

namespace deck::sysprofile {
namespace {

constexpr uint64_t GiB = 1ull << 30;

Tool tool(std::string id, bool installed, std::string version = "", std::string category = "runtime") {
  Tool t;
  t.ID = std::move(id);
  t.Name = t.ID;
  t.Installed = installed;
  t.Version = std::move(version);
  t.Category = std::move(category);
  return t;
}

// A busy Windows workstation touching most rules at once.
Profile golden() {
  Profile p;
  p.Identity.Username = "d\xc3\xa9v";
  auto& os = p.OS;
  os.Platform = "windows";
  os.Family = "Windows 11";
  os.Arch = "amd64";
  os.UILanguages = {"zh-CN", "en-US"};
  os.Locale = "zh-CN";
  os.ANSICodePage = 936;
  os.TimeZone = "China Standard Time";
  os.TimeZoneOffset = "+08:00";
  os.IsAdmin = true;
  os.WSL.Installed = true;
  os.WSL.Distros = {{"Ubuntu", "Running", 2, true}, {"Debian", "Stopped", 1, false}};
  os.PowerShell.WindowsPowerShell = "5.1.22621";
  os.PowerShell.Pwsh = {{"7.4.1", "C:\\pwsh"}};
  os.Terminals = {{"windows-terminal", "Windows Terminal", true, ""}, {"wezterm", "WezTerm", false, ""}};
  os.DefaultTerminal = "windows-terminal";
  auto& hw = p.Hardware;
  hw.CPU.Vendor = "GenuineIntel";
  hw.CPU.LogicalProcessors = 16;
  hw.Memory.TotalBytes = 32 * GiB;
  hw.Memory.AvailableBytes = GiB;
  hw.Disks = {{{"system", "home"}, "C:\\", 500 * GiB, GiB / 2, 0.5, ""}, {{"config"}, "D:\\", 0, 0, 0, ""}};
  GPU integrated;
  integrated.Vendor = "Intel";
  integrated.VRAMMB = 128;
  GPU nvidia;
  nvidia.Vendor = "NVIDIA";
  nvidia.VRAMMB = 12288;
  nvidia.Discrete = true;
  hw.GPUs = {integrated, nvidia};
  hw.NvidiaSMI = NvidiaSMI{.Available = true, .CUDAVersion = "12.4"};
  hw.Displays = {{"A", "", true, 3840, 2160, 60}, {"B", "", false, 1920, 1080, 60}};
  hw.ScalePercent = 150;
  hw.Power.Supported = true;
  hw.Power.HasBattery = true;
  hw.Power.OnBattery = true;
  hw.Power.Percent = 15;
  hw.Power.Scheme = "Balanced";
  auto& pe = p.Peripherals;
  pe.Microphones = {{"1", "Mic", "", "active", true, "microphone"}, {"2", "VB", "", "active", true, "virtual"}};
  pe.MicrophoneAccess.Effective = "denied";
  pe.Cameras = {{"Cam", "", ""}};
  pe.CameraAccess.Effective = "allowed";
  pe.Bluetooth.AdapterPresent = true;
  auto& de = p.DevEnv;
  Tool docker = tool("docker", true, "27.0", "container");
  docker.Issues = {"daemon-down", "shadowed"};
  de.Tools = {tool("git", true, "2.45.1", "vcs"),
              tool("go", true, "1.22.3"),
              tool("python", true, "3.12.4"),
              tool("java", true, "1.8.0_402"),
              tool("node", true, "v20.11.0"),
              tool("dotnet", true, ""),
              tool("rustc", true, "1.79.0"),
              tool("pnpm", true, "9.0", "pkgmgr"),
              tool("winget", false, "", "system-pkgmgr"),
              tool("visual-studio:community", true, "17.9", "editor"),
              docker};
  de.Python.Installs = {{"3.12.4", "", true}, {"3.11.9", "", false}};
  de.Docker.CLI = true;
  de.Git.CredentialHelper = "manager";
  auto& n = p.Network;
  n.SystemProxy.Enabled = true;
  n.SystemProxy.Server = "http=127.0.0.1:7890;https=127.0.0.1:7890";
  n.EnvProxies = {{"ALL_PROXY", "socks5://127.0.0.1:1080"}};
  n.Candidates = {{"clash", "http://127.0.0.1:7897", "http", 7897}};
  n.Adapters = {{"wg0", "", "tunnel", true}};
  n.DNSServers = {"8.8.8.8", "223.5.5.5"};
  n.Mirrors = {{"npm", "https://registry.npmmirror.com", "registry.npmmirror.com", "NPM_CONFIG_REGISTRY", true},
               {"pip", "https://pypi.example.org", "pypi.example.org", "PIP_INDEX_URL", false}};
  n.Cost.Type = "variable";
  n.Cost.Roaming = true;
  n.GatewayPort = 8090;
  n.PortsScanned = true;
  n.Ports = {{7890, 10, "clash.exe", "proxy", false}, {8090, 11, "other.exe", "gateway", false}};
  p.EnvVars.AIOverrides = {{"OPENAI_API_KEY", {"codex", "quarn"}, true, "sk-***", ""}};
  p.EnvVars.PendingRestart = {"PATH"};
  IntegrationForm mcp{"mcp", true, true, "", {"claude"}};
  IntegrationForm desktop{"desktop", true, true, "", {}};
  p.Products.Items = {{"recallo", "Recallo", "online", "", "", {mcp, desktop}, "", ""},
                      {"mesh", "Mesh", "offline", "", "", {{"mcp", true, false, "", {}}}, "", ""}};
  return p;
}

TEST(Facts, GoldenProfile) {
  const std::vector<std::string> want = {
      "admin", "arch:amd64", "bluetooth", "camera:present", "cn-mirror:npm", "codepage:936", "cpu-threads:16",
      "cpu:genuineintel", "cuda:12.4", "default-terminal:windows-terminal", "disk-critical:home",
      "disk-critical:system", "disk-low:home", "disk-low:system", "display:4k", "displays:2", "dns:cn-public",
      "docker", "docker:stopped", "editor:visual-studio", "env-override:codex", "env-override:quarn",
      "env:pending-restart", "gateway-port:conflict", "git", "git:credential-helper", "git:no-identity",
      "go:1.22", "gpu:discrete", "gpu:nvidia-12gb", "installed:recallo", "issue:daemon-down", "java:8",
      "lang:zh-cn", "locale:zh-cn", "longpaths:off", "mcp:recallo", "mic:available-denied", "mic:virtual-device",
      "mirror:npm", "mirror:pip", "net:env-proxy", "net:ipv6-off", "net:metered", "net:proxy-1080", "net:proxy-7890",
      "net:proxy-7897", "net:roaming", "net:system-proxy", "net:tunnel-adapter", "node:20", "os:windows 11",
      "pm:pnpm", "port:7890:busy", "port:8090:busy", "power:battery", "power:low", "power:scheme:balanced",
      "product:recallo", "py:3.12", "py:multi", "ram:32gb", "ram:low-free", "region-hint:cn", "rust",
      "scale:150", "shell:ps5", "shell:pwsh7", "terminal:windows-terminal", "tz:+08:00", "user:non-ascii",
      "winget:missing", "wsl:v2",
  };
  auto got = computeFacts(golden());
  // One tag a line, so a failure shows the difference.
  auto lines = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& t : v) s += t + "\n";
    return s;
  };
  EXPECT_EQ(lines(got), lines(want));
  EXPECT_EQ(computeFacts(golden()), got);  // the derivation is deterministic
}

TEST(Facts, EmptyProfile) { EXPECT_EQ(computeFacts(Profile{}), (std::vector<std::string>{"gpu:none", "mic:none"})); }

bool has(const std::vector<std::string>& tags, const std::string& t) {
  return std::find(tags.begin(), tags.end(), t) != tags.end();
}

TEST(Facts, EdgeCases) {
  struct Case {
    std::string name;
    std::function<void(Profile&)> set;
    std::vector<std::string> present, absent;
  };
  GPU d1{.Vendor = "AMD", .VRAMMB = 8192, .Discrete = true};
  GPU d2{.Vendor = "NVIDIA", .VRAMMB = 8192, .Discrete = true};
  GPU virt{.Vendor = "Microsoft", .VRAMMB = 0, .Discrete = false, .Virtual = true};
  const Case cases[] = {
      {"ram 16", [](Profile& p) { p.Hardware.Memory = {16 * GiB, 8 * GiB}; }, {"ram:16gb"}, {"ram:low-free"}},
      {"ram 16.5", [](Profile& p) { p.Hardware.Memory = {16 * GiB + GiB / 2, 8 * GiB}; }, {"ram:17gb"}, {}},
      {"ram 15.4", [](Profile& p) { p.Hardware.Memory = {15 * GiB + GiB * 2 / 5, GiB}; }, {"ram:15gb", "ram:low-free"}, {}},
      {"disk critical", [](Profile& p) { p.Hardware.Disks = {{{"system"}, "/", 100 * GiB, GiB - 1}}; },
       {"disk-low:system", "disk-critical:system"}, {}},
      {"disk low only", [](Profile& p) { p.Hardware.Disks = {{{"home"}, "/", 100 * GiB, 5 * GiB}}; },
       {"disk-low:home"}, {"disk-critical:home"}},
      {"disk size unknown", [](Profile& p) { p.Hardware.Disks = {{{"system"}, "/", 0, 0}}; }, {},
       {"disk-low:system", "disk-critical:system"}},
      {"equal discrete keep first", [&](Profile& p) { p.Hardware.GPUs = {d1, d2}; }, {"gpu:amd-8gb"}, {"gpu:nvidia-8gb"}},
      {"virtual only", [&](Profile& p) { p.Hardware.GPUs = {virt}; }, {"gpu:none"}, {"gpu:microsoft-integrated"}},
      {"vram half rounds up", [](Profile& p) { p.Hardware.GPUs = {{.Vendor = "NVIDIA", .VRAMMB = 1536, .Discrete = true}}; },
       {"gpu:nvidia-2gb", "gpu:discrete"}, {}},
      {"wsl versions 0", [](Profile& p) { p.OS.WSL = {true, {{"A", "", 0}, {"B", "", 0}}}; }, {"wsl:v1"}, {"wsl:v0"}},
      {"wsl no distro", [](Profile& p) { p.OS.WSL.Installed = true; }, {"wsl:no-distro"}, {}},
      {"no wsl", [](Profile&) {}, {}, {"wsl:no-distro", "wsl:v1"}},
      {"pwsh letter", [](Profile& p) { p.OS.PowerShell.Pwsh = {{"preview", ""}}; }, {"shell:pwsh"}, {"shell:pwsh0"}},
      {"ps 5.1", [](Profile& p) { p.OS.PowerShell.WindowsPowerShell = "5.1"; }, {"shell:ps5"}, {}},
      {"per-scheme proxy",
       [](Profile& p) { p.Network.SystemProxy = {true, "http=127.0.0.1:7890;https=127.0.0.1:7891"}; },
       {"net:system-proxy", "net:proxy-7890"}, {"net:proxy-7891"}},
      {"socks5 env proxy", [](Profile& p) { p.Network.EnvProxies = {{"ALL_PROXY", "socks5://127.0.0.1:1080"}}; },
       {"net:proxy-1080", "net:env-proxy"}, {}},
      {"port not a number", [](Profile& p) { p.Network.SystemProxy = {true, "proxy.local:abc"}; },
       {"net:system-proxy"}, {"net:proxy-abc"}},
      {"per-scheme without =", [](Profile& p) { p.Network.SystemProxy = {true, "127.0.0.1;https=127.0.0.1:7891"}; },
       {"net:system-proxy"}, {"net:proxy-7891"}},
      {"node v20", [](Profile& p) { p.DevEnv.Tools = {tool("node", true, "v20.11.0")}; }, {"node:20"}, {}},
      {"dotnet no version", [](Profile& p) { p.DevEnv.Tools = {tool("dotnet", true, "")}; }, {},
       {"dotnet", "dotnet:0"}},
      {"editor id", [](Profile& p) { p.DevEnv.Tools = {tool("visual-studio:community", true, "", "editor")}; },
       {"editor:visual-studio"}, {"visual-studio:community"}},
      {"editor leading colon", [](Profile& p) { p.DevEnv.Tools = {tool(":odd", true, "", "editor")}; },
       {"editor::odd"}, {}},
      {"git missing", [](Profile& p) { p.DevEnv.Tools = {tool("git", false)}; }, {"git:missing"},
       {"git:no-identity", "git"}},
      {"winget missing off windows", [](Profile& p) { p.DevEnv.Tools = {tool("winget", false)}; }, {},
       {"winget:missing"}},
      {"gateway free", [](Profile& p) { p.Network.PortsScanned = true, p.Network.GatewayPort = 8090; },
       {"gateway-port:free"}, {}},
      {"gateway not scanned", [](Profile& p) { p.Network.GatewayPort = 8090; }, {}, {"gateway-port:free"}},
      {"gateway self", [](Profile& p) {
         p.Network.PortsScanned = true;
         p.Network.GatewayPort = 8090;
         p.Network.Ports = {{8090, 1, "kavra-deck", "gateway", true}};
       },
       {"gateway-port:self", "port:8090:busy"}, {"gateway-port:free", "gateway-port:conflict"}},
      {"os from platform", [](Profile& p) { p.OS.Platform = "linux"; }, {"os:linux"}, {"longpaths:off"}},
      {"region from ui language", [](Profile& p) { p.OS.UILanguages = {"ZH-cn"}; }, {"region-hint:cn", "lang:zh-cn"},
       {}},
      {"mic allowed", [](Profile& p) {
         p.Peripherals.Microphones = {{"1", "m", "", "active", true, "microphone"}};
         p.Peripherals.MicrophoneAccess.Effective = "allowed";
       },
       {"mic:available-allowed"}, {"mic:none"}},
      {"inactive mic", [](Profile& p) { p.Peripherals.Microphones = {{"1", "m", "", "disabled", false, "microphone"}}; },
       {"mic:none"}, {}},
      {"ac power", [](Profile& p) { p.Hardware.Power = {.Supported = true, .ACOnline = true, .Percent = -1}; },
       {"power:ac", "power:no-battery"}, {"power:low"}},
      {"power unsupported", [](Profile& p) { p.Hardware.Power = {.Supported = false, .OnBattery = true}; }, {},
       {"power:battery"}},
  };
  for (const auto& c : cases) {
    Profile p;
    c.set(p);
    auto got = computeFacts(p);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << c.name;
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << c.name;
    for (const auto& t : c.present) EXPECT_TRUE(has(got, t)) << c.name << ": missing " << t;
    for (const auto& t : c.absent) EXPECT_FALSE(has(got, t)) << c.name << ": unexpected " << t;
  }
}

TEST(Facts, TextHelpers) {
  EXPECT_EQ(majorMinor("3.12.4"), "3.12");
  EXPECT_EQ(majorMinor("v1.22"), "1.22");
  EXPECT_EQ(majorMinor("v7"), "v7");
  EXPECT_EQ(majorMinor("1.22rc1.5"), "1.22rc1");
  EXPECT_EQ(majorMinor("1.22rc"), "1.22");
  EXPECT_EQ(javaMajor("1.8.0_402"), 8);
  EXPECT_EQ(javaMajor("21.0.2"), 21);
  EXPECT_EQ(javaMajor("openjdk"), 0);
}

}  // namespace
}  // namespace deck::sysprofile
