#include "sysprofile/ports.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "datadir/datadir.h"

namespace deck::sysprofile {

using namespace std::chrono_literals;

const std::vector<int>& watchedProxyPorts() {
  static const std::vector<int> v = {7890, 7891, 1080, 1087, 8080, 8118, 10808, 10809};
  return v;
}

const std::vector<int>& watchedLocalModelPorts() {
  static const std::vector<int> v = {11434, 1234};
  return v;
}

namespace {

std::optional<long long> decimal(std::string_view s, bool allowSign = false) {
  if (allowSign && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    auto rest = decimal(s.substr(1));
    if (!rest) return std::nullopt;
    return s[0] == '-' ? -*rest : *rest;
  }
  if (s.empty() || s.size() > 12) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool validPort(long long p) { return p >= 1 && p <= 65535; }

bool in(const std::vector<int>& table, int port) { return std::find(table.begin(), table.end(), port) != table.end(); }

std::string lookupRole(int port) {
  if (in(watchedLocalModelPorts(), port)) return "local-model";
  if (in(watchedProxyPorts(), port)) return "proxy";
  return "other";
}

// Only this very process is ourselves: another process with our image name
// is another instance (a stale one, or another user's) holding the port.
bool isSelf(int pid, int selfPID) { return selfPID > 0 && pid == selfPID; }

std::optional<int> hexPort(std::string_view local) {
  const auto colon = local.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = local.substr(colon + 1);
  if (hex.empty() || hex.size() > 4) return std::nullopt;
  int v = 0;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * 16 + d;
  }
  if (!validPort(v)) return std::nullopt;
  return v;
}

// Port to socket inode of the listening sockets of one /proc/net table.
void listeningInodes(std::string_view text, std::map<int, std::string>& out) {
  bool header = true;
  for (const auto& line : Split(text, "\n")) {
    if (header) {  // "sl local_address rem_address st ..."
      header = false;
      continue;
    }
    auto f = Fields(line);
    if (f.size() < 10 || f[3] != "0A") continue;
    auto port = hexPort(f[1]);
    if (!port || f[9] == "0" || !decimal(f[9])) continue;
    out.emplace(*port, f[9]);
  }
}

std::optional<std::string> netstatPath(FileSystem& fs, const std::string& systemRoot, const std::string& exe) {
  if (!systemRoot.empty()) {
    std::string full = systemRoot;
    if (full.back() != '\\') full += '\\';
    full += "System32\\" + exe;
    if (fs.Stat(full)) return full;
  }
  return exe;
}

}  // namespace

std::map<int, int> parseNetstatListeners(std::string_view text) {
  std::map<int, int> out;
  for (const auto& line : Split(ReplaceAll(text, "\r", ""), "\n")) {
    auto f = Fields(line);
    if (f.size() < 4) continue;
    if (!EqualFoldASCII(f[0], "TCP") && !EqualFoldASCII(f[0], "TCPv6")) continue;
    const std::string& local = f[1];
    const std::string& foreign = f[2];
    const std::string& state = f[f.size() - 2];
    const bool listening =
        EqualFoldASCII(state, "LISTENING") || foreign == "0.0.0.0:0" || foreign == "[::]:0" || foreign == "*:*";
    if (!listening) continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    auto port = decimal(std::string_view(local).substr(colon + 1));
    auto pid = decimal(f.back());
    if (!port || !validPort(*port) || !pid) continue;
    out.emplace(static_cast<int>(*port), static_cast<int>(*pid));
  }
  return out;
}

std::map<int, std::string> parseTasklistCSV(std::string_view text) {
  std::map<int, std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    // One record: fields separated by commas, a quoted field may hold commas,
    // doubled quotes and line breaks; a stray quote inside a bare field is kept.
    std::vector<std::string> fields;
    std::string cur;
    bool quoted = false, broken = false, atStart = true;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (quoted) {
        if (c == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            cur += '"';
            ++i;
          } else {
            quoted = false;
          }
        } else {
          cur += c;
        }
        continue;
      }
      if (c == '"' && atStart) {
        quoted = true;
        atStart = false;
      } else if (c == ',') {
        fields.push_back(std::move(cur));
        cur.clear();
        atStart = true;
      } else if (c == '\n') {
        ++i;
        break;
      } else if (c == '\r') {
        // dropped
      } else {
        cur += c;
        atStart = false;
      }
    }
    if (quoted) broken = true;  // the text ended inside a quoted field
    fields.push_back(std::move(cur));
    if (broken || fields.size() < 2) continue;
    auto pid = decimal(TrimSpace(fields[1]));
    if (!pid) continue;
    out[static_cast<int>(*pid)] = std::string(TrimSpace(fields[0]));
  }
  return out;
}

std::map<int, Listener> procListeners(FileSystem& fs) {
  std::map<int, std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto text = fs.ReadFile(table)) listeningInodes(*text, inodes);
  }
  std::map<std::string, int> owner;  // inode to pid
  for (const auto& [port, inode] : inodes) owner.emplace(inode, 0);
  if (!owner.empty()) {
    std::vector<int> pids;
    if (auto names = fs.ReadDirNames("/proc")) {
      for (const auto& n : *names) {
        if (auto pid = decimal(n); pid && *pid > 0) pids.push_back(static_cast<int>(*pid));
      }
    }
    std::sort(pids.begin(), pids.end());
    std::size_t left = owner.size();
    for (int pid : pids) {
      if (left == 0) break;
      const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
      auto fds = fs.ReadDirNames(fdDir);
      if (!fds) continue;  // another user's process: its sockets stay ownerless
      for (const auto& fd : *fds) {
        auto link = fs.ReadLink(fdDir + "/" + fd);
        if (!link || !HasPrefix(*link, "socket:[") || !HasSuffix(*link, "]")) continue;
        auto it = owner.find(link->substr(8, link->size() - 9));
        if (it == owner.end() || it->second != 0) continue;
        it->second = pid;
        --left;
      }
    }
  }
  std::map<int, Listener> out;
  std::map<int, std::string> names;
  for (const auto& [port, inode] : inodes) {
    Listener l;
    l.PID = owner[inode];
    if (l.PID > 0) {
      auto it = names.find(l.PID);
      if (it == names.end()) {
        it = names.emplace(l.PID, firstLine(fs, "/proc/" + std::to_string(l.PID) + "/comm")).first;
      }
      l.Image = it->second;
    }
    out.emplace(port, std::move(l));
  }
  return out;
}

bool isDeckImage(std::string_view image) { return HasPrefix(ToLowerASCII(image), "kavra-deck"); }

std::optional<std::string> proxyPort(std::string_view text) {
  std::string t(TrimSpace(text));
  if (t.empty()) return std::nullopt;
  if (Contains(t, "=") && !Contains(t, "://")) {
    std::string first = t.substr(0, t.find(';'));
    const auto eq = first.find('=');
    if (eq == std::string::npos) return std::nullopt;
    t = first.substr(eq + 1);
  }
  if (!Contains(t, "://")) {
    auto hp = SplitHostPort(t);
    if (!hp || !decimal(hp->second, true)) return std::nullopt;
    return hp->second;
  }
  auto u = ParseURL(t);
  if (!u) return std::nullopt;
  return u->Port();
}

std::vector<PortUse> watchedPortUses(int gateway, int selfPID, const std::map<int, Listener>& listeners,
                                     const Network& net) {
  std::map<int, std::string> roles;
  auto fromText = [&](std::string_view proxy) {
    auto port = proxyPort(proxy);
    if (!port) return;
    auto n = decimal(*port);
    if (n && *n > 0 && *n <= 65535) roles[static_cast<int>(*n)] = "proxy";
  };
  for (int p : watchedProxyPorts()) roles[p] = "proxy";
  for (const auto& c : net.Candidates) {
    if (c.Port > 0) roles[c.Port] = "proxy";
  }
  fromText(net.SystemProxy.Server);
  for (const auto& e : net.EnvProxies) fromText(e.Value);
  for (int p : watchedLocalModelPorts()) roles[p] = "local-model";
  if (gateway > 0) roles[gateway] = "gateway";

  std::vector<PortUse> out;
  for (const auto& [port, role] : roles) {  // ascending by port
    auto it = listeners.find(port);
    if (it == listeners.end()) continue;
    out.push_back({port, it->second.PID, it->second.Image, role, isSelf(it->second.PID, selfPID)});
  }
  return out;
}

int gatewayPort(probeCtx& pc) {
  if (pc.deps.Hooks.GatewayPort) {
    const int p = pc.deps.Hooks.GatewayPort();
    if (validPort(p)) return p;
  }
  if (auto text = pc.deps.FS->ReadFile(datadir::AppDataBaseDir() + "/gateway.json")) {
    if (auto doc = json::Unmarshal(*text); doc && doc->is_object()) {
      const Json* port = json::MemberValue(*doc, "port");
      if (port && port->is_number_integer() && validPort(port->get<long long>())) return port->get<int>();
    }
  }
  return kDefaultGatewayPort;
}

ProbeResult probePorts(const Context& ctx, probeCtx& pc) {
  const int gw = gatewayPort(pc);
  const int self = pc.deps.SelfPID ? pc.deps.SelfPID() : 0;
  auto store = [gw, self](std::map<int, Listener> listeners) {
    return [gw, self, listeners = std::move(listeners)](Profile& p) {
      p.Network.GatewayPort = gw;
      p.Network.PortsScanned = true;
      p.Network.Ports = watchedPortUses(gw, self, listeners, p.Network);
    };
  };
  auto onlyPort = [gw](Profile& p) { p.Network.GatewayPort = gw; };

  if (pc.deps.GOOS != "windows") {
    FileSystem& fs = *pc.deps.FS;
    if (!fs.ReadFile("/proc/net/tcp") && !fs.ReadFile("/proc/net/tcp6")) {
      return {onlyPort, Error("proc: no readable /proc/net/tcp")};
    }
    return {store(procListeners(fs)), std::nullopt};
  }

  // Both listings at once, so the probe costs one time limit rather than two.
  RunText netstat, tasklist;
  {
    std::jthread a([&] { netstat = pc.runLong(ctx, pc.system32({"netstat.exe"}), {"-ano", "-p", "tcp"}); });
    std::jthread b([&] { tasklist = pc.runLong(ctx, pc.system32({"tasklist.exe"}), {"/FO", "CSV", "/NH"}); });
  }
  if (netstat.err && TrimSpace(netstat.text).empty()) {
    return {onlyPort, Error("netstat: " + netstat.err->message())};
  }
  const auto ports = parseNetstatListeners(netstat.text);
  const auto names = parseTasklistCSV(tasklist.text);
  std::map<int, Listener> joined;
  for (const auto& [port, pid] : ports) {
    auto it = names.find(pid);
    joined[port] = {pid, it == names.end() ? std::string() : it->second};
  }
  return {store(std::move(joined)), std::nullopt};
}

Result<ListenerLookup> lookupListenerProc(int port, FileSystem& fs, int selfPID) {
  if (!validPort(port)) return Fail(Error(Sprintf("invalid port %d", port)));
  if (!fs.ReadFile("/proc/net/tcp") && !fs.ReadFile("/proc/net/tcp6")) {
    return Fail(Error("proc: no readable /proc/net/tcp"));
  }
  ListenerLookup r;
  r.use.Port = port;
  const auto listeners = procListeners(fs);
  auto it = listeners.find(port);
  if (it == listeners.end()) return r;
  r.found = true;
  r.use.PID = it->second.PID;
  r.use.Process = it->second.Image;
  r.use.Role = lookupRole(port);
  r.use.Self = isSelf(r.use.PID, selfPID);
  return r;
}

Result<ListenerLookup> lookupListener(const Context& ctx, int port, Runner& runner, const std::string& systemRoot,
                                      int selfPID, FileSystem& fs) {
  if (!validPort(port)) return Fail(Error(Sprintf("invalid port %d", port)));
  auto netstat = runText(ctx, runner, 3000ms, *netstatPath(fs, systemRoot, "netstat.exe"), {"-ano", "-p", "tcp"});
  if (netstat.err && TrimSpace(netstat.text).empty()) {
    return Fail(Error("netstat: " + netstat.err->message(), *netstat.err));
  }
  ListenerLookup r;
  r.use.Port = port;
  const auto listeners = parseNetstatListeners(netstat.text);
  auto it = listeners.find(port);
  if (it == listeners.end()) return r;
  r.found = true;
  r.use.PID = it->second;
  r.use.Role = lookupRole(port);
  auto tasklist = runText(ctx, runner, 3000ms, *netstatPath(fs, systemRoot, "tasklist.exe"),
                          {"/FI", "PID eq " + std::to_string(r.use.PID), "/FO", "CSV", "/NH"});
  if (!tasklist.err || !tasklist.text.empty()) {
    const auto names = parseTasklistCSV(tasklist.text);
    if (auto n = names.find(r.use.PID); n != names.end()) r.use.Process = n->second;
  }
  r.use.Self = isSelf(r.use.PID, selfPID);
  return r;
}

Result<ListenerLookup> LookupListener(const Context& ctx, int port) {
  (void)ctx;  // reading /proc does not block
  return lookupListenerProc(port, *osFS(), static_cast<int>(::getpid()));
}

}  // namespace deck::sysprofile
