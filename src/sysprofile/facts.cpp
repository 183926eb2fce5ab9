// Fact tags: short lower-case labels summarising a finished profile. Other
// features test for a tag by its exact text, so every format here is part of
// the interface. The derivation only reads the profile.
#include "sysprofile/facts.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <set>

#include "sysprofile/ports.h"

namespace deck::sysprofile {
namespace {

// Public DNS resolvers of mainland China; membership is an exact match.
const std::array<std::string_view, 10> kCNResolvers = {
    "223.5.5.5",    "223.6.6.6",    "114.114.114.114", "114.114.115.115", "119.29.29.29",
    "182.254.116.116", "180.76.76.76", "1.2.4.8",       "210.2.4.8",       "117.50.10.10",
};

constexpr uint64_t kGiB = 1ull << 30;

// The leading decimal digits as a number, 0 without any.
int leadingInt(std::string_view s) {
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n > 100000000) break;  // a version number never gets here; stop before overflow
  }
  return n;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// n / d rounded to the nearest whole number, halves away from zero.
int64_t roundDiv(double n, double d) { return static_cast<int64_t>(std::llround(n / d)); }

const Tool* firstTool(const Profile& p, std::string_view id) {
  for (const auto& t : p.DevEnv.Tools)
    if (t.ID == id) return &t;
  return nullptr;
}

// The display adapter the tags describe: virtual ones skipped, a discrete
// one preferred, then the larger memory; among equals the earlier stays.
const GPU* chosenAdapter(const std::vector<GPU>& gpus) {
  const GPU* pick = nullptr;
  for (const auto& g : gpus) {
    if (g.Virtual) continue;
    if (!pick || (g.Discrete && !pick->Discrete) || (g.Discrete == pick->Discrete && g.VRAMMB > pick->VRAMMB))
      pick = &g;
  }
  return pick;
}

void osFacts(const Profile& p, const addFact& add) {
  const auto& os = p.OS;
  if (!os.Family.empty())
    add("os:{}", {os.Family});
  else if (!os.Platform.empty())
    add("os:{}", {os.Platform});
  if (!os.Arch.empty()) add("arch:{}", {os.Arch});
  if (!os.UILanguages.empty()) add("lang:{}", {os.UILanguages.front()});
  if (!os.Locale.empty()) add("locale:{}", {os.Locale});
  if (os.ANSICodePage > 0) add("codepage:{}", {std::to_string(os.ANSICodePage)});
  if (!os.TimeZoneOffset.empty()) add("tz:{}", {os.TimeZoneOffset});
  if (os.IsAdmin) add("admin", {});
  if (os.DeveloperMode) add("devmode", {});
  if (os.Platform == "windows" && !os.LongPathsEnabled) add("longpaths:off", {});
  if (os.WSL.Installed) {
    if (os.WSL.Distros.empty()) {
      add("wsl:no-distro", {});
    } else {
      int v = 1;
      for (const auto& d : os.WSL.Distros) v = std::max(v, d.Version);
      add("wsl:v{}", {std::to_string(v)});
    }
  }
  for (const auto& ps : os.PowerShell.Pwsh) {
    int v = leadingInt(ps.Version);
    if (v > 0)
      add("shell:pwsh{}", {std::to_string(v)});
    else
      add("shell:pwsh", {});
  }
  if (!os.PowerShell.WindowsPowerShell.empty())
    add("shell:ps{}", {std::to_string(leadingInt(os.PowerShell.WindowsPowerShell))});
  for (const auto& t : os.Terminals)
    if (t.Installed) add("terminal:{}", {t.ID});
  if (!os.DefaultTerminal.empty() && os.DefaultTerminal != "default")
    add("default-terminal:{}", {os.DefaultTerminal});
  if (os.TimeZone == "China Standard Time" || equalFold(os.Locale, "zh-CN") ||
      (!os.UILanguages.empty() && equalFold(os.UILanguages.front(), "zh-CN")))
    add("region-hint:cn", {});
}

void hardwareFacts(const Profile& p, const addFact& add) {
  const auto& hw = p.Hardware;
  if (!hw.CPU.Vendor.empty()) add("cpu:{}", {hw.CPU.Vendor});
  if (hw.CPU.LogicalProcessors > 0) add("cpu-threads:{}", {std::to_string(hw.CPU.LogicalProcessors)});
  if (hw.Memory.TotalBytes > 0) {
    add("ram:{}gb", {std::to_string(roundDiv(static_cast<double>(hw.Memory.TotalBytes), kGiB))});
    if (hw.Memory.AvailableBytes < 2 * kGiB) add("ram:low-free", {});
  }
  for (const auto& d : hw.Disks) {
    if (d.TotalBytes == 0) continue;
    for (const auto& role : d.Roles) {
      if (d.FreeBytes < 10 * kGiB) add("disk-low:{}", {role});
      if (d.FreeBytes < kGiB) add("disk-critical:{}", {role});
    }
  }
  if (const GPU* g = chosenAdapter(hw.GPUs)) {
    if (g->Discrete) {
      add("gpu:{}-{}gb", {g->Vendor, std::to_string(roundDiv(static_cast<double>(g->VRAMMB), 1024))});
      add("gpu:discrete", {});
    } else {
      add("gpu:{}-integrated", {g->Vendor});
    }
  } else {
    add("gpu:none", {});
  }
  if (hw.NvidiaSMI && !hw.NvidiaSMI->CUDAVersion.empty()) add("cuda:{}", {hw.NvidiaSMI->CUDAVersion});
  if (hw.Displays.size() > 1) add("displays:{}", {std::to_string(hw.Displays.size())});
  if (std::any_of(hw.Displays.begin(), hw.Displays.end(), [](const Display& d) { return d.Width >= 3840; }))
    add("display:4k", {});
  if (hw.ScalePercent > 100) add("scale:{}", {std::to_string(hw.ScalePercent)});
}

void peripheralFacts(const Profile& p, const addFact& add) {
  const auto& pe = p.Peripherals;
  bool mic = false, virt = false;
  for (const auto& m : pe.Microphones) {
    if (!m.Active) continue;
    if (m.Kind == "microphone") mic = true;
    if (m.Kind == "virtual") virt = true;
  }
  if (mic) {
    const auto& eff = pe.MicrophoneAccess.Effective;
    add(eff == "denied" ? "mic:available-denied" : eff == "allowed" ? "mic:available-allowed" : "mic:available", {});
  } else {
    add("mic:none", {});
  }
  if (virt) add("mic:virtual-device", {});
  if (!pe.Cameras.empty())
    add(pe.CameraAccess.Effective == "denied" ? "camera:present-denied" : "camera:present", {});
  if (pe.Bluetooth.AdapterPresent) add("bluetooth", {});
}

void toolFact(const Tool& t, const addFact& add) {
  const std::string& id = t.ID;
  auto is = [&](std::initializer_list<std::string_view> ids) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  if (id == "go") {
    add("go:{}", {majorMinor(t.Version)});
  } else if (id == "python") {
    add("py:{}", {majorMinor(t.Version)});
  } else if (is({"uv", "pipx", "conda", "poetry"})) {
    add("py:{}", {id});
  } else if (id == "pyenv-win") {
    add("py:pyenv", {});
  } else if (is({"fnm", "volta", "nvm-windows"})) {
    add("node-mgr:{}", {id});
  } else if (is({"npm", "pnpm", "yarn"})) {
    add("pm:{}", {id});
  } else if (is({"scoop", "choco", "winget"})) {
    add("syspm:{}", {id});
  } else if (id == "java") {
    add("java:{}", {std::to_string(javaMajor(t.Version))});
  } else if (id == "node") {
    std::string_view v = t.Version;
    if (v.starts_with('v')) v.remove_prefix(1);
    add("node:{}", {std::to_string(leadingInt(v))});
  } else if (id == "dotnet") {
    if (!t.Version.empty()) add("dotnet:{}", {std::to_string(leadingInt(t.Version))});
  } else if (id == "rustc") {
    add("rust", {});
  } else if (t.Category == "editor") {
    auto colon = id.find(':');
    add("editor:{}", {colon == std::string::npos || colon == 0 ? id : id.substr(0, colon)});
  } else {
    add("{}", {id});
  }
}

void devEnvFacts(const Profile& p, const addFact& add) {
  const auto& de = p.DevEnv;
  for (const auto& t : de.Tools)
    for (const auto& issue : t.Issues)
      if (issue == "store-stub" || issue == "daemon-down" || issue == "java-home-stale") add("issue:{}", {issue});
  for (const auto& t : de.Tools)
    if (t.Installed) toolFact(t, add);
  if (de.Python.StoreStubActive) add("py:store-stub", {});
  if (de.Python.Installs.size() > 1) add("py:multi", {});
  if (!de.Python.ActiveVenv.empty()) add("py:venv-active", {});
  if (de.Docker.CLI) add(de.Docker.DaemonReachable ? "docker:running" : "docker:stopped", {});
  if (!de.Git.CredentialHelper.empty()) add("git:credential-helper", {});
  const Tool* git = firstTool(p, "git");
  if (git && git->Installed && !de.Git.HasUserIdentity) add("git:no-identity", {});
}

void networkFacts(const Profile& p, const addFact& add) {
  const auto& n = p.Network;
  if (n.SystemProxy.Enabled) {
    add("net:system-proxy", {});
    if (auto port = proxyPort(n.SystemProxy.Server); port && !port->empty()) add("net:proxy-{}", {*port});
  }
  for (const auto& e : n.EnvProxies)
    if (auto port = proxyPort(e.Value); port && !port->empty()) add("net:proxy-{}", {*port});
  if (!n.SystemProxy.AutoConfigURL.empty()) add("net:pac", {});
  if (!n.EnvProxies.empty()) add("net:env-proxy", {});
  for (const auto& c : n.Candidates)
    if (c.Port > 0) add("net:proxy-{}", {std::to_string(c.Port)});
  if (n.IPv6Global) add("net:ipv6-global", {});
  if (!n.IPv6Enabled && !n.Adapters.empty()) add("net:ipv6-off", {});
  if (std::any_of(n.DNSServers.begin(), n.DNSServers.end(), [](const std::string& s) {
        return std::find(kCNResolvers.begin(), kCNResolvers.end(), s) != kCNResolvers.end();
      }))
    add("dns:cn-public", {});
  if (std::any_of(n.Adapters.begin(), n.Adapters.end(), [](const Adapter& a) { return a.Up && a.Kind == "tunnel"; }))
    add("net:tunnel-adapter", {});
  for (const auto& m : n.Mirrors) {
    add("mirror:{}", {m.Ecosystem});
    if (m.IsCNMirror) add("cn-mirror:{}", {m.Ecosystem});
  }
}

void envVarFacts(const Profile& p, const addFact& add) {
  for (const auto& o : p.EnvVars.AIOverrides)
    for (const auto& a : o.Affects) add("env-override:{}", {a});
  if (!p.EnvVars.PendingRestart.empty()) add("env:pending-restart", {});
}

void productFacts(const Profile& p, const addFact& add) {
  for (const auto& it : p.Products.Items) {
    if (it.Status == "online") add("product:{}", {it.ID});
    for (const auto& f : it.Forms) {
      if (f.Kind == "mcp" && !f.MountedIn.empty()) add("mcp:{}", {it.ID});
      if (f.Kind == "desktop" && f.Ready) add("installed:{}", {it.ID});
    }
  }
}

}  // namespace

std::string majorMinor(std::string_view version) {
  std::string_view v = version;
  if (v.starts_with('v')) v.remove_prefix(1);
  auto dot = v.find('.');
  if (dot == std::string_view::npos) return std::string(version);
  std::string_view major = v.substr(0, dot);
  std::string_view minor = v.substr(dot + 1);
  // At most three pieces: the minor ends at the next dot.
  if (auto next = minor.find('.'); next != std::string_view::npos) minor = minor.substr(0, next);
  while (!minor.empty() && (minor.back() < '0' || minor.back() > '9')) minor.remove_suffix(1);
  return std::string(major) + "." + std::string(minor);
}

int javaMajor(std::string_view version) {
  if (version.starts_with("1.")) version.remove_prefix(2);
  return leadingInt(version);
}

void prerequisiteFacts(const Profile& p, const addFact& add) {
  if (const Tool* git = firstTool(p, "git"); git && !git->Installed) add("git:missing", {});
  if (p.OS.Platform == "windows")
    if (const Tool* w = firstTool(p, "winget"); w && !w->Installed) add("winget:missing", {});
  const auto& user = p.Identity.Username;
  if (std::any_of(user.begin(), user.end(), [](char c) { return static_cast<unsigned char>(c) > 127; }))
    add("user:non-ascii", {});
}

void osAwareFacts(const Profile& p, const addFact& add) {
  const auto& pw = p.Hardware.Power;
  if (pw.Supported) {
    if (pw.OnBattery) add("power:battery", {});
    if (!pw.OnBattery && pw.ACOnline) add("power:ac", {});
    if (!pw.HasBattery) add("power:no-battery", {});
    if (pw.BatterySaver) add("power:saver", {});
    if (pw.HasBattery && pw.Percent < 20) add("power:low", {});
    if (!pw.Scheme.empty()) add("power:scheme:{}", {pw.Scheme});
  }
  const auto& c = p.Network.Cost;
  if (c.Metered()) add("net:metered", {});
  if (c.OverLimit) add("net:over-limit", {});
  if (c.ApproachingLimit) add("net:approaching-limit", {});
  if (c.Roaming) add("net:roaming", {});
  if (c.Offline) add("net:offline", {});
  bool gateway = false;
  for (const auto& u : p.Network.Ports) {
    add("port:{}:busy", {std::to_string(u.Port)});
    if (u.Role == "gateway") {
      gateway = true;
      add(u.Self ? "gateway-port:self" : "gateway-port:conflict", {});
    }
  }
  if (!gateway && p.Network.PortsScanned && p.Network.GatewayPort >= 1) add("gateway-port:free", {});
}

std::vector<std::string> computeFacts(const Profile& p) {
  std::set<std::string> tags;
  addFact add = [&tags](std::string_view format, std::vector<std::string> args) {
    std::string tag;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
      if (format.compare(i, 2, "{}") == 0 && next < args.size()) {
        tag += args[next++];
        ++i;
      } else {
        tag += format[i];
      }
    }
    for (char& ch : tag) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    tags.insert(std::move(tag));
  };
  osFacts(p, add);
  hardwareFacts(p, add);
  peripheralFacts(p, add);
  devEnvFacts(p, add);
  prerequisiteFacts(p, add);
  networkFacts(p, add);
  osAwareFacts(p, add);
  envVarFacts(p, add);
  productFacts(p, add);
  return {tags.begin(), tags.end()};
}

}  // namespace deck::sysprofile
