#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/strings.h"
#include "toolconfig/toolconfig.h"
#include "toolreg/confighome.h"
#include "topology/topology.h"

namespace deck::topology {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 6> kKnownProviders = {"anthropic", "openai", "gemini",
                                                             "deepseek",  "github", "npm"};

std::string toolLabel(std::string_view id) {
  static const std::map<std::string, std::string, std::less<>> labels = {
      {"quarn", "Quarn"},       {"claude", "Claude Code"}, {"codex", "Codex CLI"},
      {"gemini", "Gemini CLI"}, {"picoclaw", "PicoClaw"},  {"nullclaw", "NullClaw"},
      {"zeroclaw", "ZeroClaw"}, {"openclaw", "OpenClaw"},
  };
  if (auto it = labels.find(id); it != labels.end()) return it->second;
  return std::string(id);
}

std::string ms(int64_t v) { return std::to_string(v) + " ms"; }

// The composition under way: the input, the graph so far and the environment.
struct composer {
  const ComposeInput& in;
  const EnvLookup& lookup;
  Snapshot& out;

  bool gatewayRuns() const { return in.Gateway.Running; }

  std::vector<Fact> toolFacts(const ToolInput& t) const {
    std::vector<Fact> f;
    if (!t.Installed) return f;
    if (!t.Version.empty()) f.push_back({"version", "版本", t.Version, t.Update ? "warn" : ""});
    if (t.Update) f.push_back({"update", "更新", "available", "warn"});
    if (t.Sessions > 0) {
      f.push_back({"sessions", "活跃会话", std::to_string(t.Sessions), "ok"});
      if (t.SessionCostUSD > 0) f.push_back({"sessionCost", "会话花费", Sprintf("$%.2f", t.SessionCostUSD), ""});
    }
    if (!t.Path.empty()) f.push_back({"path", "安装位置", t.Path, ""});
    if (auto cfg = configFileForEnv(t.Name, lookup); !cfg.empty()) f.push_back({"config", "配置文件", cfg, ""});
    return f;
  }

  void addToolNodes() {
    for (const auto& t : in.Tools) {
      Node n;
      n.ID = "tool:" + t.Name;
      n.Kind = "tool";
      n.Label = toolLabel(t.Name);
      n.NavPage = "tools";
      n.NavSubTab = t.Name;
      auto set = [&n](std::string_view status, std::string detail, std::string hint, std::string fix,
                      std::string badge) {
        n.Status = std::string(status);
        n.Detail = std::move(detail);
        n.Hint = std::move(hint);
        n.FixAction = std::move(fix);
        n.Badge = std::move(badge);
      };
      if (!t.Installed && t.ComingSoon) {
        set(kNotConfigured, "敬请期待", "Kavra 上架后将自动出现安装按钮", "", "敬请期待");
      } else if (!t.Installed) {
        set(kNotConfigured, "未安装", "点击安装", "install-tool:" + t.Name, "");
      } else if (t.Health == "red") {
        set(kDown, "配置异常", "查看修复建议", "fix-tool:" + t.Name, t.Version);
      } else if (t.Update) {
        set(kDegraded, "有新版本", "点击更新", "update-tool:" + t.Name, t.Version);
      } else if (t.Health == "yellow") {
        set(kDegraded, "配置可优化", "查看建议", "", t.Version);
      } else {
        set(kOK, "已安装并配置", "", "", t.Version);
      }
      n.Facts = toolFacts(t);
      out.Nodes.push_back(std::move(n));
    }
  }

  std::vector<Fact> gatewayFacts() const {
    const auto& g = in.Gateway;
    std::vector<Fact> f;
    if (g.Running) {
      f.push_back({"uptime", "已运行", HumanDuration(std::chrono::seconds(g.Uptime)), "ok"});
      f.push_back({"requests", "累计请求", CompactCount(g.TotalRequests), ""});
    }
    if (g.Port > 0) f.push_back({"port", "端口", std::to_string(g.Port), ""});
    if (auto up = TrimSpace(g.UpstreamURL); !up.empty()) f.push_back({"upstream", "上游", std::string(up), ""});
    return f;
  }

  void addGatewayNode() {
    const auto& g = in.Gateway;
    Node n;
    n.ID = "gateway";
    n.Kind = "gateway";
    n.Label = "本地网关 / Local Gateway";
    n.NavPage = "gateway";
    if (g.Running || g.Port != 0) {
      if (g.Port >= 1) n.Badge = ":" + std::to_string(g.Port);
    }
    if (g.Running) {
      n.Status = std::string(kOK);
      n.Detail = g.URL;
    } else if (g.Port != 0) {
      n.Status = std::string(kDown);
      n.Detail = "已停止";
      n.Hint = "点击启动网关";
      n.FixAction = "start-gateway";
    } else {
      n.Status = std::string(kNotConfigured);
      n.Detail = "未配置端口";
      n.Hint = "前往网关设置";
    }
    n.Facts = gatewayFacts();
    out.Nodes.push_back(std::move(n));
  }

  std::vector<Fact> proxyFacts() const {
    const auto& p = in.Proxy;
    std::vector<Fact> f;
    if (!p.Configured) return f;
    f.push_back({"url", "代理地址", p.URL, ""});
    if (p.Reachable.value_or(false) && p.LatencyMs > 0) f.push_back({"latency", "延迟", ms(p.LatencyMs), "ok"});
    if (!p.Error.empty()) f.push_back({"error", "错误", cutError(p.Error), "err"});
    return f;
  }

  void addProxyNode() {
    const auto& p = in.Proxy;
    Node n;
    n.ID = "proxy";
    n.Kind = "proxy";
    n.Label = "上游代理 / Upstream Proxy";
    n.NavPage = "settings";
    n.NavSubTab = "proxy";
    if (!p.Configured) {
      n.Status = std::string(kNotConfigured);
      n.Detail = "未配置（可选）";
      n.Hint = "中国大陆网络可在此自带代理";
    } else if (!p.Enabled) {
      n.Status = std::string(kNotConfigured);
      n.Detail = "已配置但未启用";
      n.Hint = "前往设置启用";
    } else if (!p.Reachable) {
      n.Status = std::string(kUnknown);
      n.Detail = p.URL;
    } else if (*p.Reachable) {
      n.Status = std::string(kOK);
      n.Detail = p.URL;
      n.LatencyMs = p.LatencyMs;
    } else {
      n.Status = std::string(kDown);
      n.Detail = p.Error.empty() ? "代理不可达" : cutError(p.Error);
      n.Hint = "检查本地代理是否在运行";
      n.Badge = p.URL;
    }
    n.Facts = proxyFacts();
    out.Nodes.push_back(std::move(n));
  }

  std::vector<Fact> authFacts() const {
    const auto& a = in.Auth;
    std::vector<Fact> f;
    if (!a.LoggedIn) return f;
    if (!a.UserEmail.empty()) f.push_back({"account", "账号", a.UserEmail, ""});
    if (a.HasGatewayToken) {
      f.push_back({"gatewayToken", "网关令牌", "issued", "ok"});
    } else {
      f.push_back({"gatewayToken", "网关令牌", "missing", "warn"});
    }
    if (auto exp = ParseRFC3339(TrimSpace(a.ExpiresAt))) {
      const CivilTime c = exp->Local().Civil();
      f.push_back({"expires", "令牌到期",
                   Sprintf("%04d-%02d-%02d %02d:%02d", c.year, c.month, c.day, c.hour, c.minute), "info"});
    }
    return f;
  }

  void addAuthNode() {
    const auto& a = in.Auth;
    Node n;
    n.ID = "auth";
    n.Kind = "auth";
    n.Label = "登录会话 / OIDC";
    n.NavPage = "account";
    if (!a.LoggedIn) {
      n.Status = std::string(kNotConfigured);
      n.Detail = "未登录";
      n.Hint = "点击登录";
      n.FixAction = "login";
    } else if (a.HasGatewayToken) {
      n.Status = std::string(kOK);
      n.Detail = a.UserEmail;
      n.Badge = "OIDC";
    } else {
      n.Status = std::string(kDegraded);
      n.Detail = "已登录，网关令牌未签发";
      n.Hint = "重新登录以重签";
      n.FixAction = "login";
      n.Badge = a.UserEmail;
    }
    n.Facts = authFacts();
    out.Nodes.push_back(std::move(n));
  }

  std::vector<Fact> hubFacts() const {
    const auto& h = in.Hub;
    std::vector<Fact> f;
    if (h.URL.empty()) return f;
    f.push_back({"url", "地址", h.URL, ""});
    if (h.Reachable && h.LatencyMs > 0) f.push_back({"latency", "延迟", ms(h.LatencyMs), "ok"});
    if (!h.Reachable && !h.Error.empty()) f.push_back({"error", "错误", cutError(h.Error), "err"});
    return f;
  }

  void addHubNode() {
    const auto& h = in.Hub;
    Node n;
    n.ID = "hub";
    n.Kind = "hub";
    n.NavPage = "account";
    n.NavSubTab = "connection";
    if (in.Mode == "reseller") {
      n.Label = "经销商 Hub / Reseller Hub";
    } else if (in.Mode == "enduser") {
      n.Label = "白标 Hub / White-label Hub";
    } else {
      n.Label = "Kavra Hub";
    }
    if (h.URL.empty()) {
      n.Status = std::string(kNotConfigured);
      n.Detail = "未配置 Hub URL";
      n.Hint = "前往设置填写";
    } else if (h.Reachable) {
      n.Status = std::string(kOK);
      n.Detail = h.URL;
      n.LatencyMs = h.LatencyMs;
    } else {
      n.Status = std::string(kDown);
      n.Detail = h.URL;
      n.Hint = h.Error.empty() ? "Hub 不可达 — 检查网络或上游代理" : cutError(h.Error);
    }
    n.Facts = hubFacts();
    out.Nodes.push_back(std::move(n));
  }

  const ProviderInput* providerInput(std::string_view id) const {
    for (const auto& p : in.Providers) {
      if (p.ID == id) return &p;
    }
    return nullptr;
  }

  static std::vector<Fact> providerFacts(const ProviderInput& p) {
    std::vector<Fact> f;
    const bool viaProxy = p.UpstreamTried && p.UpstreamOK;
    if (p.DirectOK) {
      f.push_back({"route", "线路", "direct", "ok"});
    } else if (viaProxy) {
      f.push_back({"route", "线路", "via-proxy", "warn"});
    } else if (!p.DNSOK) {
      f.push_back({"route", "线路", "dns-failed", "err"});
    } else {
      f.push_back({"route", "线路", "unreachable", "err"});
    }
    if (p.DirectOK && p.DirectMs > 0) f.push_back({"directLatency", "直连延迟", ms(p.DirectMs), ""});
    if (viaProxy && p.UpstreamMs > 0) f.push_back({"proxyLatency", "经代理延迟", ms(p.UpstreamMs), ""});
    if (!p.DirectOK && !p.Error.empty()) f.push_back({"error", "直连错误", cutError(p.Error), "err"});
    return f;
  }

  void addProviderNodes() {
    const std::string current = in.CurrentModel.empty() ? "" : ProviderForModel(in.CurrentModel);
    for (auto id : kKnownProviders) {
      const ProviderInput* p = providerInput(id);
      if (!p) continue;
      Node n;
      n.ID = "provider:" + std::string(id);
      n.Kind = "provider";
      n.Label = p->Label;
      n.NavPage = "settings";
      n.NavSubTab = "proxy";
      if (p->DirectOK) {
        n.Status = std::string(kOK);
        n.Detail = "可直连";
        n.LatencyMs = p->DirectMs;
      } else if (p->UpstreamTried && p->UpstreamOK) {
        n.Status = std::string(kDegraded);
        n.Detail = "需经上游代理";
        if (!in.Proxy.Enabled) n.Hint = "启用上游代理以走此路径";
        n.LatencyMs = p->UpstreamMs;
      } else if (p->DNSOK) {
        n.Status = std::string(kDown);
        n.Detail = "不可达";
        n.Hint = "启用上游代理或改走 Hub 中转";
      } else {
        n.Status = std::string(kDown);
        n.Detail = "DNS 解析失败";
        n.Hint = "切换 DNS 或启用上游代理";
      }
      n.Highlight = !current.empty() && current == id;
      n.Facts = providerFacts(*p);
      out.Nodes.push_back(std::move(n));
    }
  }

  std::vector<Fact> relayFacts() const {
    const auto& r = in.Relay;
    std::vector<Fact> f;
    f.push_back({"endpoints", "线路数", std::to_string(r.Endpoints), ""});
    f.push_back({"healthy", "可用", std::to_string(std::max(0, r.Endpoints - r.Open - r.HalfOpen)), "ok"});
    if (r.Open > 0) f.push_back({"open", "已熔断", std::to_string(r.Open), "err"});
    if (r.HalfOpen > 0) f.push_back({"halfOpen", "探测中", std::to_string(r.HalfOpen), "warn"});
    if (!r.LastError.empty()) f.push_back({"error", "最近错误", cutError(r.LastError), "err"});
    return f;
  }

  void addRelayNode() {
    const auto& r = in.Relay;
    Node n;
    n.ID = "relay";
    n.Kind = "relay";
    n.Label = "分流线路 / Relays";
    n.NavPage = "gateway";
    n.NavSubTab = "relay";
    n.Badge = std::to_string(r.Endpoints);
    if (r.Endpoints == 0) {
      n.Status = std::string(kNotConfigured);
      n.Detail = "未添加线路";
      n.Hint = "前往分流设置添加线路";
    } else if (r.Open >= r.Endpoints) {
      n.Status = std::string(kDown);
      n.Detail = "全部线路已熔断";
      n.Hint = "重置熔断或检查线路";
      n.FixAction = "reset-relay";
    } else if (r.Open > 0 || r.HalfOpen > 0) {
      n.Status = std::string(kDegraded);
      n.Detail = "部分线路熔断";
      n.Hint = "重置熔断或测速";
      n.FixAction = "reset-relay";
    } else {
      n.Status = std::string(kOK);
      n.Detail = "线路全部可用";
    }
    n.Facts = relayFacts();
    const std::string status = n.Status;
    out.Nodes.push_back(std::move(n));
    out.Edges.push_back({"gateway", "relay", "", gatewayRuns() ? status : std::string(kDown), "分流 / routing"});
  }

  void addToolToGatewayEdges() {
    for (const auto& t : in.Tools) {
      if (!t.Installed) continue;
      out.Edges.push_back({"tool:" + t.Name, "gateway", "config", std::string(gatewayRuns() ? kOK : kDown),
                           configFileForEnv(t.Name, lookup)});
    }
  }

  void addAuthEdge() {
    const auto& a = in.Auth;
    std::string_view status = !a.LoggedIn ? kDown : a.HasGatewayToken ? kOK : kDegraded;
    out.Edges.push_back({"gateway", "auth", "oidc", std::string(status), ""});
  }

  void addProxyEdge() {
    const auto& p = in.Proxy;
    std::string_view status = kUnknown;
    if (!p.Enabled) {
      status = kNotConfigured;
    } else if (p.Reachable && !*p.Reachable) {
      status = kDown;
    } else if (p.Reachable && *p.Reachable && gatewayRuns()) {
      status = kOK;
    }
    out.Edges.push_back({"gateway", "proxy", "", std::string(status), "可选 / optional"});
  }

  void addHubEdge() {
    const bool viaProxy = in.Proxy.Configured && in.Proxy.Enabled;
    out.Edges.push_back({viaProxy ? "proxy" : "gateway", "hub", "apikey",
                         std::string(gatewayRuns() && in.Hub.Reachable ? kOK : kDown),
                         viaProxy ? "经上游代理" : "HTTPS 直连"});
  }

  void addHubToProviderEdges() {
    for (auto id : kKnownProviders) {
      const ProviderInput* p = providerInput(id);
      if (!p) continue;
      const bool ok = p->DirectOK || (p->UpstreamTried && p->UpstreamOK);
      out.Edges.push_back({"hub", "provider:" + std::string(id), "apikey", std::string(ok ? kOK : kDown), ""});
    }
  }
};

topology::Summary rollUp(const std::vector<Node>& nodes) {
  topology::Summary s;
  const Node* firstDown = nullptr;
  for (const auto& n : nodes) {
    if (n.Status == kOK) {
      s.OK++;
    } else if (n.Status == kDegraded) {
      s.Degraded++;
    } else if (n.Status == kDown) {
      s.Down++;
      if (!firstDown) firstDown = &n;
    } else if (n.Status == kNotConfigured) {
      s.NotConfigured++;
    } else {
      s.Unknown++;
    }
  }
  if (firstDown) {
    s.Headline = firstDown->Label + " 不可用：" + firstDown->Hint;
  } else if (s.Degraded > 0) {
    s.Headline = "部分组件降级运行 — 点击黄色节点查看建议";
  } else if (s.NotConfigured == 0) {
    s.Headline = "所有组件正常 — AI CLI 可直接使用";
  } else {
    s.Headline = "首次使用：完成未配置项让 AI CLI 跑通";
  }
  return s;
}

int kindRank(std::string_view kind) {
  static constexpr std::array<std::string_view, 8> order = {"tool",  "gateway", "proxy", "auth",
                                                            "hub",   "relay",   "mcp",   "provider"};
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] == kind) return static_cast<int>(i) + 1;
  }
  return 0;
}

// One decimal, ties to even on the double's exact value (printf's rounding),
// without a trailing ".0".
std::string oneDecimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  std::string s(buf);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

void putIf(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

std::string cutError(std::string_view err) {
  if (err.size() <= 80) return std::string(err);
  return std::string(TruncateUTF8(err, 79)) + "…";
}

std::string configFileForEnv(std::string_view tool, const EnvLookup& lookup) {
  auto joined = [](const std::string& dir, std::string_view file) { return dir + "/" + std::string(file); };
  if (tool == "quarn") {
    auto h = toolreg::QuarnConfigDirIn("", lookup);
    return h.var.empty() ? "~/.quarn/settings.json" : joined(h.dir, "settings.json");
  }
  if (tool == "claude") {
    auto h = toolreg::ClaudeConfigDirIn("", lookup);
    return h.var.empty() ? "~/.claude/settings.json" : joined(h.dir, "settings.json");
  }
  if (tool == "codex") {
    auto h = toolreg::ConfigHomeSource("codex", lookup);
    return h.dir.empty() ? "~/.codex/config.toml" : joined(h.dir, "config.toml");
  }
  if (tool == "gemini") return "~/.gemini/settings.json";
  if (tool == "picoclaw" || tool == "nullclaw" || tool == "zeroclaw" || tool == "openclaw") {
    const auto& table = toolconfig::homeConfigLocations();
    if (auto it = table.find(tool); it != table.end()) {
      return "~/" + std::string(it->second.Dir) + "/" + std::string(it->second.File);
    }
  }
  return "";
}

std::string HumanDuration(std::chrono::nanoseconds d) {
  int64_t s = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  if (s < 86400) {
    std::string out = std::to_string(s / 3600) + "h";
    if (int64_t m = (s % 3600) / 60; m != 0) out += std::to_string(m) + "m";
    return out;
  }
  std::string out = std::to_string(s / 86400) + "d";
  if (int64_t h = (s % 86400) / 3600; h != 0) out += std::to_string(h) + "h";
  return out;
}

std::string CompactCount(int64_t n) {
  if (n < 1000) return std::to_string(n);
  if (n < 1000000) return oneDecimal(static_cast<double>(n) / 1000.0) + "k";
  return oneDecimal(static_cast<double>(n) / 1000000.0) + "M";
}

void SortNodesForRender(std::vector<Node>& nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
    const int ra = kindRank(a.Kind), rb = kindRank(b.Kind);
    if (ra != rb) return ra < rb;
    return a.ID < b.ID;
  });
}

Snapshot Compose(const ComposeInput& in, const Time& now, const EnvLookup& lookup) {
  Snapshot out;
  out.Mode = in.Mode;
  out.GeneratedAt = now;
  const EnvLookup env = lookup ? lookup : EnvLookup([](std::string_view name) { return Getenv(name); });
  composer c{in, env, out};
  const bool enduser = in.Mode == "enduser";
  c.addToolNodes();
  c.addGatewayNode();
  c.addProxyNode();
  if (!enduser) c.addAuthNode();
  c.addHubNode();
  c.addProviderNodes();
  if (in.Relay.Active) c.addRelayNode();
  c.addToolToGatewayEdges();
  if (!enduser) c.addAuthEdge();
  if (in.Proxy.Configured) c.addProxyEdge();
  c.addHubEdge();
  c.addHubToProviderEdges();
  out.Summary = rollUp(out.Nodes);
  return out;
}

void to_json(Json& j, const Fact& f) {
  j = Json::object();
  j["key"] = f.Key;
  j["label"] = f.Label;
  j["value"] = f.Value;
  putIf(j, "tone", f.Tone);
}

void to_json(Json& j, const Node& n) {
  j = Json::object();
  j["id"] = n.ID;
  j["kind"] = n.Kind;
  j["label"] = n.Label;
  j["status"] = n.Status;
  putIf(j, "detail", n.Detail);
  putIf(j, "hint", n.Hint);
  putIf(j, "navPage", n.NavPage);
  putIf(j, "navSubTab", n.NavSubTab);
  putIf(j, "fixAction", n.FixAction);
  if (n.LatencyMs != 0) j["latencyMs"] = n.LatencyMs;
  putIf(j, "badge", n.Badge);
  if (n.Highlight) j["highlight"] = true;
  if (!n.Facts.empty()) j["facts"] = n.Facts;
}

void to_json(Json& j, const Edge& e) {
  j = Json::object();
  j["from"] = e.From;
  j["to"] = e.To;
  putIf(j, "credential", e.Credential);
  putIf(j, "status", e.Status);
  putIf(j, "label", e.Label);
}

void to_json(Json& j, const topology::Summary& s) {
  j = Json{{"ok", s.OK},
           {"degraded", s.Degraded},
           {"down", s.Down},
           {"notconfigured", s.NotConfigured},
           {"unknown", s.Unknown},
           {"headline", s.Headline}};
}

void to_json(Json& j, const Snapshot& s) {
  j = Json::object();
  j["mode"] = s.Mode;
  j["generatedAt"] = FormatRFC3339Nano(s.GeneratedAt.Local());
  j["nodes"] = Json::array();
  for (const auto& n : s.Nodes) j["nodes"].push_back(n);
  j["edges"] = Json::array();
  for (const auto& e : s.Edges) j["edges"].push_back(e);
  j["summary"] = s.Summary;
}

}  // namespace deck::topology
