// The network probe: the system proxy, the proxy variables, the adapters and
// DNS servers, IPv6, and the package mirrors the user configured for npm,
// yarn, pip, uv, go, cargo, Docker and conda, each marked when its host is a
// well-known mirror in mainland China; and the local proxies the proxy
// detection finds. Every URL or proxy value is masked before it is kept.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "sysprofile/probes.h"
#include "sysprofile/secrets.h"

namespace deck::sysprofile {

namespace {

constexpr std::string_view kInternetSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Hosts of well-known package mirrors in mainland China; a host matches an
// entry or any name below it.
constexpr std::string_view kCNMirrors[] = {
    "npmmirror.com",               // npm mirror, current domain
    "npm.taobao.org",              // and its former one
    "mirrors.aliyun.com",          // Alibaba Cloud
    "aliyuncs.com",                //   its storage
    "mirrors.cloud.tencent.com",   // Tencent Cloud
    "myqcloud.com",                //   its storage
    "repo.huaweicloud.com",        // Huawei Cloud
    "mirror.baidu.com",            // Baidu Cloud
    "mirrors.163.com",             // NetEase
    "mirrors.tuna.tsinghua.edu.cn",
    "mirrors.ustc.edu.cn",
    "ustc.edu.cn",
    "mirror.sjtu.edu.cn",
    "mirrors.sjtug.sjtu.edu.cn",
    "mirrors.bfsu.edu.cn",
    "bfsu.edu.cn",
    "mirror.nju.edu.cn",
    "mirrors.nju.edu.cn",
    "mirrors.zju.edu.cn",
    "hust.edu.cn",
    "mirrors.pku.edu.cn",
    "pypi.douban.com",
    "douban.com",
    "goproxy.cn",                  // module proxies for go
    "goproxy.io",
    "rsproxy.cn",                  // crates registry proxy
    "docker.m.daocloud.io",        // container registry mirrors
    "hub-mirror.c.163.com",
    "mirror.ccs.tencentyun.com",
    "dockerproxy.com",
};

void AddProxyVars(probeCtx& pc, Network& n) {
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    if (!pc.env.has(name)) continue;
    const std::string written = pc.env.names.at(pc.env.norm(name));
    const bool listed = std::any_of(n.EnvProxies.begin(), n.EnvProxies.end(),
                                    [&](const EnvProxy& e) { return EqualFoldASCII(e.Name, written); });
    if (!listed) n.EnvProxies.push_back({written, redactURL(pc.env.get(name))});
  }
  n.NoProxy = pc.env.get("NO_PROXY");
  if (n.NoProxy.empty()) n.NoProxy = pc.env.get("no_proxy");
}

SystemProxy WindowsProxy(Registry& reg) {
  SystemProxy sp;
  if (auto v = reg.Values(HKCU, std::string(kInternetSettings))) {
    sp.Enabled = regInt(*v, "ProxyEnable") == std::optional<uint64_t>(1);
    sp.Server = redactURL(regStr(*v, "ProxyServer"));
    sp.Bypass = regStr(*v, "ProxyOverride");
    sp.AutoConfigURL = redactURL(regStr(*v, "AutoConfigURL"));
    if (auto ad = regInt(*v, "AutoDetect")) sp.AutoDetect = *ad == 1;
  }
  if (auto c = reg.Values(HKCU, std::string(kInternetSettings) + "\\Connections")) {
    auto it = c->find("DefaultConnectionSettings");
    if (it != c->end() && it->second.Bin.size() > 8 && (static_cast<unsigned char>(it->second.Bin[8]) & 0x08)) {
      sp.AutoDetect = true;
    }
  }
  return sp;
}

// GNOME's setting in the same record: manual mode is an enabled proxy with
// its per-protocol servers, auto mode finds its proxy by itself.
SystemProxy DesktopProxy(probeCtx& pc) {
  SystemProxy sp;
  if (!pc.deps.DesktopProxy) return sp;
  auto d = pc.deps.DesktopProxy();
  if (!d) return sp;
  sp.Enabled = d->mode == "manual";
  sp.Server = redactURL(d->server);
  sp.Bypass = d->bypass;
  sp.AutoConfigURL = redactURL(d->autoConfigURL);
  sp.AutoDetect = d->mode == "auto";
  return sp;
}

// The value after "npmRegistryServer:" in a .yarnrc.yml.
std::string YarnRegistry(std::string_view text) {
  for (const auto& raw : Split(text, "\n")) {
    std::string_view line = raw;
    if (!HasPrefix(line, "npmRegistryServer:")) continue;
    line.remove_prefix(std::string_view("npmRegistryServer:").size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty() && line.front() == '"') line.remove_prefix(1);
    const auto end = line.find_first_of("\" \t\r\n");
    return std::string(line.substr(0, end));
  }
  return {};
}

std::optional<toml::table> ParseTOML(probeCtx& pc, const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto text = pc.deps.FS->ReadFile(path);
  if (!text) return std::nullopt;
  try {
    return toml::parse(*text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace

bool isCNMirror(std::string_view host) {
  const std::string h = ToLowerASCII(host);
  if (h.empty()) return false;
  for (auto e : kCNMirrors) {
    if (h == e || (h.size() > e.size() && HasSuffix(h, e) && h[h.size() - e.size() - 1] == '.')) return true;
  }
  return false;
}

bool ipv6Enabled(Registry& reg) {
  auto v = reg.Values(HKLM, "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters");
  if (!v) return true;
  auto n = regInt(*v, "DisabledComponents");
  if (!n) return true;
  return (*n & 0xFF) != 0xFF;
}

bool linuxIPv6Enabled(FileSystem& fs) {
  auto t = fs.ReadFile("/proc/sys/net/ipv6/conf/all/disable_ipv6");
  if (!t) return false;  // a kernel without IPv6 has no such file
  return TrimSpace(*t) != "1";
}

std::vector<std::string> npmrcFiles(probeCtx& pc) {
  std::vector<std::string> out;
  const std::string user = pc.env.get("NPM_CONFIG_USERCONFIG");
  if (!user.empty() && platformAbs(pc, user)) out.push_back(user);
  if (auto f = under(pc, homeDir(pc), {".npmrc"}); !f.empty()) out.push_back(f);
  return out;
}

std::map<std::string, std::string> parseINI(probeCtx& pc, const std::string& path) {
  std::map<std::string, std::string> out;
  const std::string text = ReplaceAll(fileText(pc, path), "\r", "");
  for (const auto& raw : Split(text, "\n")) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(ToLowerASCII(TrimSpace(line.substr(0, eq))), std::string(TrimSpace(line.substr(eq + 1))));
  }
  return out;
}

std::string uvTomlIndex(probeCtx& pc, const std::string& path) {
  auto doc = ParseTOML(pc, path);
  if (!doc) return {};
  const toml::array* indexes = (*doc)["index"].as_array();
  if (indexes) {
    for (const auto& e : *indexes) {
      const toml::table* t = e.as_table();
      if (t && (*t)["default"].value_or(false)) return std::string((*t)["url"].value_or(std::string_view()));
    }
  }
  if (auto top = (*doc)["index-url"].value_or(std::string()); !top.empty()) return top;
  if (indexes && !indexes->empty()) {
    if (const toml::table* t = (*indexes)[0].as_table()) return std::string((*t)["url"].value_or(std::string_view()));
  }
  return (*doc)["pip"]["index-url"].value_or(std::string());
}

std::string cargoMirror(probeCtx& pc, const std::string& path) {
  auto doc = ParseTOML(pc, path);
  if (!doc) return {};
  const std::string with = (*doc)["source"]["crates-io"]["replace-with"].value_or(std::string());
  if (with.empty()) return {};
  const std::string reg = (*doc)["source"][with]["registry"].value_or(std::string());
  return std::string(TrimPrefix(reg, "sparse+"));
}

std::vector<std::string> condaChannels(probeCtx& pc, const std::string& path) {
  std::vector<std::string> out;
  const std::string text = ReplaceAll(fileText(pc, path), "\r", "");
  bool inList = false;
  for (const auto& raw : Split(text, "\n")) {
    const std::string_view t = TrimSpace(raw);
    if (HasPrefix(t, "channels:") || HasPrefix(t, "default_channels:")) {
      inList = true;
      continue;
    }
    if (!inList) continue;
    if (t.empty() || HasPrefix(t, "#")) continue;
    if (HasPrefix(t, "-")) {
      // ^\s*-\s*(\S+)
      std::string_view rest = TrimSpace(t.substr(1));
      if (!rest.empty()) {
        const auto end = rest.find_first_of(" \t");
        out.emplace_back(rest.substr(0, end));
        continue;
      }
    }
    inList = false;
  }
  return out;
}

std::string goEnvFileValue(probeCtx& pc, std::string_view key) {
  const std::string file = under(pc, roamingDir(pc), {"go", "env"});
  for (const auto& raw : Split(fileText(pc, file), "\n")) {
    const std::string_view line = TrimSpace(raw);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (line.substr(0, eq) == key) return std::string(line.substr(eq + 1));
  }
  return {};
}

void addMirror(std::vector<Mirror>& list, std::string_view ecosystem, std::string_view value, std::string_view source) {
  std::string_view v = Trim(TrimSpace(value), "\"'");
  if (v.empty()) return;
  std::string host;
  if (auto u = ParseURL(v)) host = u->Hostname();
  if (host.empty()) {
    if (ecosystem == "go" && (v == "direct" || v == "off")) return;
    std::string_view rest = TrimPrefix(TrimPrefix(v, "https://"), "http://");
    host = std::string(rest.substr(0, rest.find('/')));
  }
  Mirror m;
  m.Ecosystem = std::string(ecosystem);
  m.URL = redactURL(v);
  m.Host = host;
  m.Source = std::string(source);
  m.IsCNMirror = isCNMirror(host);
  list.push_back(std::move(m));
}

std::vector<Mirror> readMirrors(probeCtx& pc) {
  std::vector<Mirror> out;
  const std::string home = homeDir(pc);
  const std::string roaming = roamingDir(pc);

  // npm: the variable, else the first npmrc that names a registry; then yarn's own.
  if (const std::string reg = pc.env.get("NPM_CONFIG_REGISTRY"); !reg.empty()) {
    addMirror(out, "npm", reg, "NPM_CONFIG_REGISTRY");
  } else {
    for (const auto& f : npmrcFiles(pc)) {
      auto ini = parseINI(pc, f);
      if (auto it = ini.find("registry"); it != ini.end() && !it->second.empty()) {
        addMirror(out, "npm", it->second, f);
        break;
      }
    }
  }
  if (const std::string yarn = under(pc, home, {".yarnrc.yml"}); !yarn.empty()) {
    if (auto v = YarnRegistry(fileText(pc, yarn)); !v.empty()) addMirror(out, "npm", v, yarn);
  }

  if (const std::string idx = pc.env.get("PIP_INDEX_URL"); !idx.empty()) {
    addMirror(out, "pip", idx, "PIP_INDEX_URL");
  } else {
    for (const auto& f : {under(pc, roaming, {"pip", "pip.ini"}), under(pc, home, {"pip", "pip.ini"}),
                          under(pc, home, {".config", "pip", "pip.conf"}), under(pc, home, {".pip", "pip.conf"})}) {
      if (f.empty()) continue;
      auto ini = parseINI(pc, f);
      if (auto it = ini.find("index-url"); it != ini.end() && !it->second.empty()) {
        addMirror(out, "pip", it->second, f);
        break;
      }
    }
  }

  const std::size_t before = out.size();
  for (const char* name : {"UV_DEFAULT_INDEX", "UV_INDEX_URL"}) {
    if (!pc.env.has(name)) continue;
    addMirror(out, "uv", pc.env.get(name), name);
    break;
  }
  if (out.size() == before) {
    if (const std::string f = under(pc, roaming, {"uv", "uv.toml"}); !f.empty()) addMirror(out, "uv", uvTomlIndex(pc, f), f);
  }

  {
    std::string v = pc.env.get("GOPROXY");
    std::string source = "GOPROXY";
    if (v.empty()) {
      v = goEnvFileValue(pc, "GOPROXY");
      source = under(pc, roaming, {"go", "env"});
    }
    v = v.substr(0, v.find(','));
    v = v.substr(0, v.find('|'));
    addMirror(out, "go", v, source);
  }

  {
    std::string folder = pc.env.get("CARGO_HOME");
    if (!platformAbs(pc, folder)) folder = under(pc, home, {".cargo"});
    for (const auto& f : {under(pc, folder, {"config.toml"}), under(pc, folder, {"config"})}) {
      if (f.empty()) continue;
      if (auto reg = cargoMirror(pc, f); !reg.empty()) {
        addMirror(out, "cargo", reg, f);
        break;
      }
    }
  }

  {
    // The daemon's machine-wide settings live under ProgramData on Windows, /etc/docker on Linux.
    const std::string machine = pc.env.windows ? under(pc, pc.env.get("ProgramData"), {"docker", "config", "daemon.json"})
                                               : std::string("/etc/docker/daemon.json");
    for (const auto& f : {under(pc, home, {".docker", "daemon.json"}), machine}) {
      if (f.empty()) continue;
      auto text = pc.deps.FS->ReadFile(f);
      if (!text) continue;
      auto doc = json::Unmarshal(stripJSONC(*text));
      if (!doc || !doc->is_object()) continue;
      auto it = doc->find("registry-mirrors");
      if (it == doc->end() || !it->is_array()) continue;
      for (const auto& m : *it) {
        if (m.is_string()) addMirror(out, "docker", m.get<std::string>(), f);
      }
    }
  }

  if (const std::string f = under(pc, home, {".condarc"}); !f.empty()) {
    for (const auto& ch : condaChannels(pc, f)) {
      if (Contains(ch, "://")) addMirror(out, "conda", ch, f);
    }
  }

  std::stable_sort(out.begin(), out.end(), [](const Mirror& a, const Mirror& b) { return a.Ecosystem < b.Ecosystem; });
  return out;
}

const std::vector<Mirror>& probeCtx::mirrorList() {
  std::call_once(mirrorOnce_, [this] { mirrors_ = readMirrors(*this); });
  return mirrors_;
}

std::string probeCtx::npmProxy() {
  for (const auto& f : npmrcFiles(*this)) {
    auto ini = parseINI(*this, f);
    for (const char* key : {"https-proxy", "proxy"}) {
      auto it = ini.find(key);
      if (it != ini.end() && !it->second.empty()) return redactURL(it->second);
    }
  }
  return {};
}

ProbeResult probeNetwork(const Context&, probeCtx& pc) {
  Network n;
  n.SystemProxy = pc.env.windows ? WindowsProxy(*pc.deps.Registry) : DesktopProxy(pc);
  AddProxyVars(pc, n);

  std::optional<Error> err;
  auto adapters = pc.deps.Sys->Adapters();
  if (!adapters) {
    err = Error("adapters: " + adapters.error().message());
  } else {
    std::vector<std::string> dns;
    for (auto& a : *adapters) {
      if (a.Kind == "loopback") continue;
      if (a.Up) {
        dns.insert(dns.end(), a.DNSServers.begin(), a.DNSServers.end());
        n.IPv6Global = n.IPv6Global || a.IPv6Global;
      }
      n.Adapters.push_back(std::move(a));
    }
    std::set<std::string> seen;
    for (auto& d : dns) {
      if (!d.empty() && seen.insert(d).second) n.DNSServers.push_back(std::move(d));
    }
    n.IPv6Enabled = pc.env.windows ? ipv6Enabled(*pc.deps.Registry) : linuxIPv6Enabled(*pc.deps.FS);
  }
  n.Mirrors = pc.mirrorList();
  return {[n = std::move(n)](Profile& p) { p.Network = n; }, err};
}

ProbeResult probeProxyCandidates(const Context&, probeCtx& pc) {
  if (!pc.deps.Hooks.Proxies) return {};
  std::vector<ProxyCandidate> list;
  for (const auto& d : pc.deps.Hooks.Proxies()) list.push_back({d.Source, redactURL(d.URL), d.Type, d.Port});
  return {[list = std::move(list)](Profile& p) { p.Network.Candidates = list; }, std::nullopt};
}

}  // namespace deck::sysprofile
