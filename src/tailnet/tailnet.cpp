#include "tailnet/tailnet.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>

#include "base/fmt.h"
#include "base/strings.h"
#include "platform/process/process.h"

namespace deck::tailnet {

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::string_view kNotFound = "未检测到 Tailscale 客户端;请自行安装官方客户端后再刷新";

std::string goosOf(const Deps& d) { return d.GOOS.empty() ? "windows" : d.GOOS; }

Result<std::string> lookPath(const Deps& d, std::string_view name) {
  if (d.LookPath) return d.LookPath(name);
  return platform::process::LookPath(name);
}

bool exists(const Deps& d, const std::string& path) {
  auto st = d.Stat ? d.Stat(path) : Stat(path);
  return st.has_value() && !st->IsDir();
}

RunResult run(const Deps& d, const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  if (d.Run) return d.Run(ctx, program, args);
  return DefaultDeps().Run(ctx, program, args);
}

// The first line of the output, trimmed.
std::string firstLine(std::string_view out) {
  std::string_view t = TrimSpace(out);
  if (auto nl = t.find_first_of("\r\n"); nl != std::string_view::npos) t = t.substr(0, nl);
  return std::string(TrimSpace(t));
}

bool hasTailscaleV4(const std::optional<Node>& n) {
  if (!n || !n->TailscaleIPs) return false;
  for (const auto& ip : *n->TailscaleIPs) {
    if (isTailscaleV4(ip)) return true;
  }
  return false;
}

// A member of the status document, of the type asked for; a member of
// another type fails the decoding as Go's decoder would.
template <class T>
std::optional<T> member(const Json& obj, const char* key, bool& bad) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) return it->get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) return it->get<bool>();
  } else {
    if (it->is_array()) {
      std::vector<std::string> out;
      for (const auto& v : *it) {
        if (!v.is_string()) {
          bad = true;
          return std::nullopt;
        }
        out.push_back(v.get<std::string>());
      }
      return out;
    }
  }
  bad = true;
  return std::nullopt;
}

// Checks the members read from a node, so a mistyped one fails the decode.
bool nodeWellTyped(const Json& n) {
  if (!n.is_object()) return false;
  bool bad = false;
  for (const char* k : {"ID", "HostName", "DNSName", "OS", "LastSeen"}) (void)member<std::string>(n, k, bad);
  for (const char* k : {"Online", "Active", "ExitNode"}) (void)member<bool>(n, k, bad);
  for (const char* k : {"TailscaleIPs", "Tags"}) (void)member<std::vector<std::string>>(n, k, bad);
  return !bad;
}

Json timeJSON(const Time& t) { return FormatRFC3339Nano(t); }

}  // namespace

void to_json(Json& j, const Node& n) {
  j = Json::object();
  j["id"] = n.ID;
  j["hostName"] = n.HostName;
  j["dnsName"] = n.DNSName;
  j["os"] = n.OS;
  j["tailscaleIPs"] = n.TailscaleIPs ? Json(*n.TailscaleIPs) : Json(nullptr);
  j["online"] = n.Online;
  if (n.Tags && !n.Tags->empty()) j["tags"] = *n.Tags;
  j["lastSeen"] = timeJSON(n.LastSeen);
  j["self"] = n.Self;
  if (n.ExitNode) j["exitNode"] = true;
  if (n.Active) j["active"] = true;
}

void to_json(Json& j, const Report& r) {
  j = Json::object();
  j["checkedAt"] = timeJSON(r.CheckedAt);
  j["installed"] = r.Installed;
  j["running"] = r.Running;
  if (!r.CLIPath.empty()) j["cliPath"] = r.CLIPath;
  if (!r.Version.empty()) j["version"] = r.Version;
  if (!r.BackendState.empty()) j["backendState"] = r.BackendState;
  if (r.Self) j["self"] = *r.Self;
  if (!r.Peers.empty()) j["peers"] = r.Peers;
  j["locked"] = r.Locked;
  j["degraded"] = r.Degraded;
  if (!r.Notes.empty()) j["notes"] = r.Notes;
  if (!r.Error.empty()) j["error"] = r.Error;
}

// The report only goes out to the page; reading it back serves the binding
// table's decoder with the flags and texts.
void from_json(const Json& j, Report& r) {
  Report out;
  auto text = [&](const char* k, std::string& v) {
    if (j.contains(k) && j[k].is_string()) v = j[k].get<std::string>();
  };
  auto flag = [&](const char* k, bool& v) {
    if (j.contains(k) && j[k].is_boolean()) v = j[k].get<bool>();
  };
  flag("installed", out.Installed);
  flag("running", out.Running);
  text("cliPath", out.CLIPath);
  text("version", out.Version);
  text("backendState", out.BackendState);
  flag("locked", out.Locked);
  flag("degraded", out.Degraded);
  if (j.contains("notes") && j["notes"].is_array()) {
    for (const auto& n : j["notes"]) {
      if (n.is_string()) out.Notes.push_back(n.get<std::string>());
    }
  }
  text("error", out.Error);
  r = std::move(out);
}

std::string ReportTsDeclaration() {
  return "export interface TailnetNode {\n"
         "  id: string\n  hostName: string\n  dnsName: string\n  os: string\n  tailscaleIPs: string[] | null\n"
         "  online: boolean\n  tags?: string[]\n  lastSeen: string\n  self: boolean\n  exitNode?: boolean\n"
         "  active?: boolean\n}\n\n"
         "export interface TailnetReport {\n"
         "  checkedAt: string\n  installed: boolean\n  running: boolean\n  cliPath?: string\n  version?: string\n"
         "  backendState?: string\n  self?: TailnetNode\n  peers?: TailnetNode[]\n  locked: boolean\n"
         "  degraded: boolean\n  notes?: string[]\n  error?: string\n}\n";
}

Deps DefaultDeps() {
  Deps d;
  d.LookPath = [](std::string_view name) { return platform::process::LookPath(name); };
  d.Stat = [](std::string_view path) { return Stat(path); };
  d.Run = [](const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
    platform::process::Command cmd;
    cmd.path = program;
    cmd.args = args;
    cmd.merge_stderr = true;
    cmd.max_output = 256 * 1024;
    cmd.cancel = ctx.token();
    if (auto left = ctx.Remaining()) cmd.timeout = std::max(*left, std::chrono::milliseconds(1));
    RunResult out;
    auto r = platform::process::Run(cmd);
    if (!r) {
      out.err = r.error();
      return out;
    }
    out.output = r->stdout_data;
    if (r->timed_out) {
      out.err = deck::Error("signal: killed (timed out)");
    } else if (r->canceled) {
      out.err = deck::Error("context canceled");
    } else if (r->exit_code != 0) {
      out.err = deck::Error(platform::process::ExitStatus{r->exit_code, r->signal}.String());
    }
    return out;
  };
  d.GOOS = "linux";
  return d;
}

std::vector<std::string> commonCLIPaths(std::string_view goos) {
  if (goos == "darwin") return {"/Applications/Tailscale.app/Contents/MacOS/Tailscale", "/usr/local/bin/tailscale"};
  if (goos == "windows") {
    std::string pf = Getenv("ProgramFiles").value_or("");
    if (pf.empty()) pf = "C:\\Program Files";
    return {pf + "\\Tailscale\\tailscale.exe", pf + "\\Tailscale\\tailscale-ipn.exe"};
  }
  return {"/usr/bin/tailscale", "/usr/local/bin/tailscale"};
}

std::optional<std::pair<std::string, std::string>> findCLI(const Deps& deps) {
  const std::string goos = goosOf(deps);
  std::vector<std::string_view> names;
  if (goos == "windows") names = {"tailscale.exe", "tailscale"};
  else names = {"tailscale"};
  for (auto name : names) {
    auto p = lookPath(deps, name);
    if (p && !p->empty()) return std::pair{*p, std::string("path")};
  }
  for (const auto& p : commonCLIPaths(goos)) {
    if (exists(deps, p)) return std::pair{p, std::string("install-path")};
  }
  return std::nullopt;
}

Result<std::string> runVersion(const Context& ctx, const Deps& deps, const std::string& cli) {
  auto r = run(deps, ctx.WithTimeout(4s), cli, {"version"});
  if (r.err) return Fail(*r.err);
  return firstLine(r.output);
}

std::pair<bool, std::string> queryWindowsService(const Deps& deps, std::string_view name) {
  const std::string n(TrimSpace(name));
  if (n.empty()) return {false, "empty service name"};
  auto r = run(deps, Context().WithTimeout(3s), "sc", {"query", n});
  if (r.err) {
    if (Contains(r.output, "1060") || Contains(ToLowerASCII(r.output), "does not exist")) return {false, "not-installed"};
    return {false, Sprintf("sc query: %v", *r.err)};
  }
  if (Contains(r.output, "RUNNING")) return {true, "RUNNING"};
  if (Contains(r.output, "STOPPED")) return {false, "STOPPED"};
  return {false, "unknown"};
}

Node nodeFromPeer(const Json& node, bool self) {
  Node n;
  bool bad = false;
  n.ID = member<std::string>(node, "ID", bad).value_or("");
  n.HostName = member<std::string>(node, "HostName", bad).value_or("");
  n.DNSName = std::string(TrimSuffix(member<std::string>(node, "DNSName", bad).value_or(""), "."));
  n.OS = member<std::string>(node, "OS", bad).value_or("");
  auto ips = member<std::vector<std::string>>(node, "TailscaleIPs", bad);
  if (ips && !ips->empty()) n.TailscaleIPs = std::move(ips);
  n.Online = member<bool>(node, "Online", bad).value_or(false);
  auto tags = member<std::vector<std::string>>(node, "Tags", bad);
  if (tags && !tags->empty()) n.Tags = std::move(tags);
  if (auto seen = member<std::string>(node, "LastSeen", bad)) {
    if (auto t = ParseRFC3339(*seen)) n.LastSeen = *t;
  }
  n.Self = self;
  n.ExitNode = member<bool>(node, "ExitNode", bad).value_or(false);
  n.Active = member<bool>(node, "Active", bad).value_or(false);
  return n;
}

std::string fallbackIPv4(const Context& ctx, const Deps& deps, const std::string& cli) {
  auto r = run(deps, ctx, cli, {"ip", "-4"});
  if (r.err) return "";
  const std::string ip = firstLine(r.output);
  return isTailscaleV4(ip) ? ip : "";
}

bool isTailscaleV4(std::string_view text) {
  const std::string s(TrimSpace(text));
  unsigned char b[16];
  uint8_t a = 0, c = 0;
  if (inet_pton(AF_INET, s.c_str(), b) == 1) {
    a = b[0];
    c = b[1];
  } else if (inet_pton(AF_INET6, s.c_str(), b) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, 12) != 0) return false;
    a = b[12];
    c = b[13];
  } else {
    return false;
  }
  return a == 100 && c >= 64 && c <= 127;
}

std::string SelfIPv4(const std::optional<Report>& report) {
  if (!report || !report->Self || !report->Self->TailscaleIPs) return "";
  for (const auto& ip : *report->Self->TailscaleIPs) {
    if (isTailscaleV4(ip)) return ip;
  }
  return "";
}

Report Detect(const Context& parent, const Deps& deps) {
  Report r;
  r.CheckedAt = deps.Now.IsZero() ? SystemClock().Now() : deps.Now;
  const Context ctx = parent.deadline() ? parent : parent.WithTimeout(4s);
  if (auto cli = findCLI(deps)) {
    r.Installed = true;
    r.CLIPath = cli->first;
    r.Notes.push_back("cli:" + cli->second);
    if (auto v = runVersion(ctx, deps, cli->first)) {
      r.Version = *v;
    } else {
      r.Degraded = true;
      r.Notes.push_back("version:" + v.error().message());
    }
  }
  if (goosOf(deps) == "windows" && deps.QueryService) {
    auto [running, detail] = deps.QueryService("Tailscale");
    if (running) {
      r.Installed = true;
      r.Running = true;
      if (!detail.empty()) r.Notes.push_back("service:" + detail);
    } else if (!detail.empty()) {
      r.Degraded = true;
      r.Notes.push_back("service:" + detail);
    }
  }
  if (!r.Installed) r.Notes.push_back(std::string(kNotFound));
  return r;
}

Report Status(const Context& parent, const Deps& deps) {
  Report r = Detect(parent, deps);
  if (!r.Installed) return r;
  if (r.CLIPath.empty()) {
    r.Degraded = true;
    r.Notes.push_back("已安装但找不到 CLI;请安装官方客户端或把 tailscale 加入 PATH 后再刷新设备列表");
    return r;
  }
  const Context ctx = parent.WithTimeout(5s);
  auto st = run(deps, ctx, r.CLIPath, {"status", "--json"});
  if (st.err) {
    r.Degraded = true;
    r.Error = std::string(TrimSpace(st.err->message()));
    r.Notes.push_back("status --json 失败;若刚登录请稍后刷新,或检查控制面网络");
    const std::string ip = fallbackIPv4(ctx, deps, r.CLIPath);
    if (!ip.empty()) {
      Node self;
      self.HostName = "self";
      self.TailscaleIPs = std::vector<std::string>{ip};
      self.Online = true;
      self.Self = true;
      r.Self = self;
      r.Running = true;
      r.BackendState = "Unknown";
      r.Notes.push_back("仅拿到本机 Tailscale IPv4,peer 列表不可用");
    }
    return r;
  }
  auto doc = Json::parse(st.output, nullptr, false);
  bool bad = doc.is_discarded() || !doc.is_object();
  std::string why = doc.is_discarded() ? "invalid character in status JSON" : "status JSON is not an object";
  if (!bad) {
    bool typeBad = false;
    (void)member<std::string>(doc, "Version", typeBad);
    (void)member<std::string>(doc, "BackendState", typeBad);
    if (doc.contains("Self") && !doc["Self"].is_null() && !nodeWellTyped(doc["Self"])) typeBad = true;
    if (doc.contains("Peer") && !doc["Peer"].is_null()) {
      if (!doc["Peer"].is_object()) typeBad = true;
      else {
        for (const auto& [k, v] : doc["Peer"].items()) {
          if (!v.is_null() && !nodeWellTyped(v)) typeBad = true;
        }
      }
    }
    if (typeBad) {
      bad = true;
      why = "status JSON holds a value of the wrong type";
    }
  }
  if (bad) {
    r.Degraded = true;
    r.Error = why;
    r.Notes.push_back("status JSON 解析失败");
    return r;
  }
  bool ignored = false;
  r.BackendState = member<std::string>(doc, "BackendState", ignored).value_or("");
  if (TrimSpace(r.Version).empty()) r.Version = member<std::string>(doc, "Version", ignored).value_or("");
  if (doc.contains("Self") && !doc["Self"].is_null()) r.Self = nodeFromPeer(doc["Self"], true);
  if (doc.contains("Peer") && doc["Peer"].is_object()) {
    for (const auto& [k, v] : doc["Peer"].items()) {
      if (!v.is_null()) r.Peers.push_back(nodeFromPeer(v, false));
    }
  }
  const std::string state = ToLowerASCII(r.BackendState);
  const bool v4 = hasTailscaleV4(r.Self);
  if (state == "running") {
    r.Running = true;
  } else if (state.empty() || state == "nostate" || state == "stopped" || state == "needslogin") {
    r.Running = false;
    if (state.empty() && v4) {
      r.Running = true;
      r.BackendState = "Running";
    }
  } else {
    r.Running = v4;
  }
  if (r.Running && !v4) {
    r.Degraded = true;
    r.Notes.push_back("后端在线但本机尚无 Tailscale IPv4;请在官方客户端确认已登录");
  }
  return r;
}

}  // namespace deck::tailnet
