// The system reader of Linux: /proc, /sys and /etc below a root folder, the
// locale from the environment, and a few system calls.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unicode/ucal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "base/fmt.h"
#include "base/strings.h"
#include "sysprofile/linux.h"

namespace deck::sysprofile {

// ---- locale ----

std::string localeTag(std::string_view posix) {
  std::string_view s = posix;
  if (auto at = s.find('@'); at != std::string_view::npos) s = s.substr(0, at);
  if (auto dot = s.find('.'); dot != std::string_view::npos) s = s.substr(0, dot);
  if (s.empty() || s == "C" || s == "POSIX") return {};
  return ReplaceAll(s, "_", "-");
}

namespace {
std::string EnvText(const EnvFn& env, std::string_view name) {
  auto v = env(name);
  return v ? *v : std::string();
}
}  // namespace

std::vector<std::string> uiLanguagesFrom(const EnvFn& env) {
  std::vector<std::string> out;
  auto add = [&](std::string_view raw) {
    const std::string tag = localeTag(raw);
    if (!tag.empty() && std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
  };
  for (const auto& piece : Split(EnvText(env, "LANGUAGE"), ":")) add(piece);
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) add(EnvText(env, name));
  return out;
}

std::string localeFrom(const EnvFn& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string raw = EnvText(env, name);
    if (raw.empty()) continue;
    return localeTag(raw);
  }
  return {};
}

int ansiCodePageFrom(const EnvFn& env) {
  std::string raw;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    raw = EnvText(env, name);
    if (!raw.empty()) break;
  }
  std::string_view s = raw;
  if (auto at = s.find('@'); at != std::string_view::npos) s = s.substr(0, at);
  const auto dot = s.find('.');
  if (dot == std::string_view::npos) return 0;
  const std::string codeset = ReplaceAll(ToLowerASCII(s.substr(dot + 1)), "-", "");
  return codeset == "utf8" ? 65001 : 0;
}

std::string windowsZoneOf(const std::string& iana) {
  if (iana.empty()) return {};
  std::u16string id;
  for (unsigned char c : iana) {
    if (c >= 0x80) return {};  // zone names are ASCII
    id.push_back(static_cast<char16_t>(c));
  }
  UChar out[128];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = ucal_getWindowsTimeZoneID(reinterpret_cast<const UChar*>(id.data()),
                                              static_cast<int32_t>(id.size()), out, 128, &status);
  if (U_FAILURE(status) || n <= 0 || n > 128) return {};
  std::string win;
  for (int32_t i = 0; i < n; ++i) win.push_back(static_cast<char>(out[i]));
  return win;
}

// ---- mounts ----

namespace {
// mountinfo writes blanks, tabs, new lines and backslashes as \ooo.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view oct = s.substr(i + 1, 3);
      if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}
}  // namespace

std::vector<std::string> parseMountInfo(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : Split(text, "\n")) {
    const auto f = Fields(line);
    if (f.size() >= 5) out.push_back(Unescape(f[4]));
  }
  return out;
}

std::string mountPointOf(const std::vector<std::string>& mounts, const std::string& path) {
  std::string best;
  for (const auto& m : mounts) {
    const bool holds = m == "/" || path == m || (HasPrefix(path, m) && path.size() > m.size() && path[m.size()] == '/');
    if (holds && m.size() >= best.size()) best = m;
  }
  return best;
}

// ---- adapters ----

namespace {



// Interfaces with a default route, from both route tables.
std::set<std::string> DefaultRouteInterfaces(FileSystem& fs) {
  std::set<std::string> out;
  if (auto t = fs.ReadFile("/proc/net/route")) {
    bool header = true;
    for (const auto& line : Split(*t, "\n")) {
      if (header) {
        header = false;
        continue;
      }
      const auto f = Fields(line);
      if (f.size() < 8) continue;
      const unsigned long flags = std::strtoul(f[3].c_str(), nullptr, 16);
      if (f[1] == "00000000" && f[7] == "00000000" && (flags & 0x2)) out.insert(f[0]);
    }
  }
  if (auto t = fs.ReadFile("/proc/net/ipv6_route")) {
    for (const auto& line : Split(*t, "\n")) {
      const auto f = Fields(line);
      if (f.size() < 10) continue;
      const unsigned long flags = std::strtoul(f[8].c_str(), nullptr, 16);
      const bool zeroHop = f[4].find_first_not_of('0') == std::string::npos;
      if (f[0].find_first_not_of('0') == std::string::npos && f[1] == "00" && (flags & 0x2) && !zeroHop) {
        out.insert(f[9]);
      }
    }
  }
  return out;
}

struct Resolv {
  std::vector<std::string> servers;
  std::string suffix;
};

Resolv ParseResolv(std::string_view text) {
  Resolv r;
  for (const auto& raw : Split(text, "\n")) {
    const auto f = Fields(raw);
    if (f.size() < 2 || HasPrefix(f[0], "#") || HasPrefix(f[0], ";")) continue;
    if (f[0] == "nameserver") r.servers.push_back(f[1]);
    if ((f[0] == "search" || f[0] == "domain") && r.suffix.empty()) r.suffix = f[1];
  }
  return r;
}

Resolv ReadResolv(FileSystem& fs) {
  Resolv r;
  if (auto t = fs.ReadFile("/etc/resolv.conf")) r = ParseResolv(*t);
  // Behind systemd-resolved's stub the real servers are in its upstream file.
  if (r.servers.size() == 1 && r.servers[0] == "127.0.0.53") {
    if (auto t = fs.ReadFile("/run/systemd/resolve/resolv.conf")) {
      Resolv up = ParseResolv(*t);
      if (!up.servers.empty()) {
        if (up.suffix.empty()) up.suffix = r.suffix;
        r = up;
      }
    }
  }
  return r;
}

// The interface type of an ARPHRD number, as Windows numbers them.
uint32_t IfTypeOf(int arphrd, bool wireless) {
  if (wireless) return 71;
  switch (arphrd) {
    case 1:
      return 6;
    case 772:
      return 24;
    case 65534:  // no hardware address: tun, WireGuard
    case 768:
    case 769:
    case 776:
    case 778:
    case 823:
      return 131;
    default:
      return 1;
  }
}

}  // namespace

std::vector<Adapter> assembleAdapters(FileSystem& fs, const std::vector<IfAddr>& ifaddrs) {
  std::vector<std::string> order;
  std::map<std::string, Adapter> by;
  std::map<std::string, bool> running;
  for (const auto& ia : ifaddrs) {
    if (!by.count(ia.name)) {
      order.push_back(ia.name);
      by[ia.name].Name = ia.name;
    }
    Adapter& a = by[ia.name];
    running[ia.name] = running[ia.name] || ia.running;
    if (ia.family == AF_INET && ia.addr.size() == 4) a.IPv4 = true;
    if (ia.family == AF_INET6 && ia.addr.size() == 16 && isGlobalV6(ia.addr)) a.IPv6Global = true;
  }
  const auto gateways = DefaultRouteInterfaces(fs);
  const Resolv resolv = ReadResolv(fs);
  std::vector<Adapter> out;
  for (const auto& name : order) {
    Adapter a = by[name];
    const std::string dir = "/sys/class/net/" + name;
    const std::string oper = firstLine(fs, dir + "/operstate");
    a.Up = oper == "up" || (oper == "unknown" && running[name]);
    const int arphrd = std::atoi(firstLine(fs, dir + "/type").c_str());
    const bool wireless = fs.Stat(dir + "/wireless").has_value() || fs.Stat(dir + "/phy80211").has_value();
    const bool device = fs.Stat(dir + "/device").has_value();
    std::string driver;
    if (device) {
      if (auto link = fs.ReadLink(dir + "/device/driver")) driver = baseName(*link);
    }
    a.Description = driver.empty() ? name : driver;
    a.Kind = adapterKind(IfTypeOf(arphrd, wireless), a.Description);
    // Without a device behind it an "ethernet" interface is a bridge or a veth pair.
    if (a.Kind == "ethernet" && !device) a.Kind = "virtual";
    a.HasGateway = gateways.count(name) > 0;
    if (a.HasGateway) {
      a.DNSServers = resolv.servers;
      a.DNSSuffix = resolv.suffix;
    }
    out.push_back(std::move(a));
  }
  return out;
}

// ---- the reader ----

namespace {

class LinuxSys final : public Sys {
 public:
  LinuxSys(std::string root, EnvFn env) : root_(root), fs_(osFS(std::move(root))), env_(std::move(env)) {}

  // Sys
  int ANSICodePage() override { return ansiCodePageFrom(env_); }

  Result<std::vector<Adapter>> Adapters() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return Fail(ErrnoError("getifaddrs", errno));
    std::vector<IfAddr> entries;
    for (ifaddrs* p = list; p; p = p->ifa_next) {
      IfAddr e;
      e.name = p->ifa_name ? p->ifa_name : "";
      e.running = (p->ifa_flags & IFF_UP) && (p->ifa_flags & IFF_RUNNING);
      if (p->ifa_addr && p->ifa_addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
        e.family = AF_INET;
        e.addr.assign(reinterpret_cast<const char*>(&in->sin_addr), 4);
      } else if (p->ifa_addr && p->ifa_addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(p->ifa_addr);
        e.family = AF_INET6;
        e.addr.assign(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
      }
      entries.push_back(std::move(e));
    }
    ::freeifaddrs(list);
    return assembleAdapters(*fs_, entries);
  }

  Result<DiskSpace> Disk(const std::string& root) override {
    struct statvfs st {};
    if (::statvfs(root.c_str(), &st) != 0) return Fail(ErrnoError("statvfs " + root, errno));
    DiskSpace d;
    d.Total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
    d.Free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    return d;
  }

  Result<std::vector<Display>> Displays() override {
    std::vector<Display> out;
    auto names = fs_->ReadDirNames("/sys/class/drm");
    if (!names) return out;
    for (const auto& n : *names) {
      const std::string dir = "/sys/class/drm/" + n;
      if (firstLine(*fs_, dir + "/status") != "connected") continue;
      Display d;
      // "card0-HDMI-A-1": the connector's own name follows the card's.
      const auto dash = n.find('-');
      d.Name = dash == std::string::npos ? n : n.substr(dash + 1);
      const std::string mode = firstLine(*fs_, dir + "/modes");
      const auto x = mode.find('x');
      if (x != std::string::npos) {
        d.Width = std::atoi(mode.substr(0, x).c_str());
        d.Height = std::atoi(mode.substr(x + 1).c_str());
      }
      out.push_back(std::move(d));
    }
    return out;
  }

  bool IsElevated() override { return ::geteuid() == 0; }

  Result<MemoryStatus> Memory() override {
    auto t = fs_->ReadFile("/proc/meminfo");
    if (!t) return Fail(t.error());
    MemoryStatus m;
    bool total = false, avail = false;
    for (const auto& line : Split(*t, "\n")) {
      const auto f = Fields(line);
      if (f.size() < 2) continue;
      const uint64_t kb = std::strtoull(f[1].c_str(), nullptr, 10);
      if (f[0] == "MemTotal:") {
        m.Total = kb * 1024;
        total = true;
      } else if (f[0] == "MemAvailable:") {
        m.Available = kb * 1024;
        avail = true;
      }
    }
    if (!total || !avail) return Fail(Error("/proc/meminfo: no MemTotal or MemAvailable"));
    return m;
  }

  int PhysicalCores() override {
    auto names = fs_->ReadDirNames("/sys/devices/system/cpu");
    if (!names) return 0;
    std::set<std::pair<std::string, std::string>> cores;
    for (const auto& n : *names) {
      if (n.size() < 4 || !HasPrefix(n, "cpu") ||
          !std::all_of(n.begin() + 3, n.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      const std::string topo = "/sys/devices/system/cpu/" + n + "/topology/";
      const std::string pkg = firstLine(*fs_, topo + "physical_package_id");
      const std::string core = firstLine(*fs_, topo + "core_id");
      if (pkg.empty() || core.empty()) continue;
      cores.insert({pkg, core});
    }
    return static_cast<int>(cores.size());
  }

  std::vector<std::string> UILanguages() override { return uiLanguagesFrom(env_); }

  int LogicalProcessors() override {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
  }

  std::string KernelRelease() override {
    utsname u{};
    if (::uname(&u) != 0) return {};
    return u.release;
  }

  std::string LoginShell() override {
    passwd pw{};
    passwd* found = nullptr;
    std::string buf(16384, '\0');
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_shell) return {};
    return pw.pw_shell;
  }

 private:
  std::string root_;
  std::shared_ptr<FileSystem> fs_;
  EnvFn env_;
};

}  // namespace

std::shared_ptr<Sys> linuxSys(std::string root, EnvFn env) {
  if (!env) env = [](std::string_view name) { return Getenv(name); };
  return std::make_shared<LinuxSys>(std::move(root), std::move(env));
}

}  // namespace deck::sysprofile
