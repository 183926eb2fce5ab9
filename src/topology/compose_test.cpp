#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "topology/topology.h"

namespace deck::topology {
namespace {

using Json = nlohmann::ordered_json;

EnvLookup noEnv() {
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

Time fixedNow() { return Time::FromUnix(1767225600, 500000000); }  // 2026-01-01T00:00:00.5Z

Snapshot compose(const ComposeInput& in) { return Compose(in, fixedNow(), noEnv()); }

const Node& node(const Snapshot& s, std::string_view id) {
  for (const auto& n : s.Nodes) {
    if (n.ID == id) return n;
  }
  static const Node none{};
  ADD_FAILURE() << "no node " << id;
  return none;
}

const Edge* edge(const Snapshot& s, std::string_view from, std::string_view to) {
  for (const auto& e : s.Edges) {
    if (e.From == from && e.To == to) return &e;
  }
  return nullptr;
}

std::string fact(const Node& n, std::string_view key) {
  for (const auto& f : n.Facts) {
    if (f.Key == key) return f.Value;
  }
  return "<none>";
}

// The whole answer without its time, as the page receives it.
Json golden(const Snapshot& s) {
  Json j = s;
  j.erase("generatedAt");
  return j;
}

TEST(Compose, AllZeroPersonal) {
  ComposeInput in;
  in.Mode = "personal";
  Json want = Json::parse(R"({
    "mode": "personal",
    "nodes": [
      {"id": "gateway", "kind": "gateway", "label": "本地网关 / Local Gateway", "status": "notconfigured",
       "detail": "未配置端口", "hint": "前往网关设置", "navPage": "gateway"},
      {"id": "proxy", "kind": "proxy", "label": "上游代理 / Upstream Proxy", "status": "notconfigured",
       "detail": "未配置（可选）", "hint": "中国大陆网络可在此自带代理", "navPage": "settings", "navSubTab": "proxy"},
      {"id": "auth", "kind": "auth", "label": "登录会话 / OIDC", "status": "notconfigured", "detail": "未登录",
       "hint": "点击登录", "navPage": "account", "fixAction": "login"},
      {"id": "hub", "kind": "hub", "label": "Kavra Hub", "status": "notconfigured", "detail": "未配置 Hub URL",
       "hint": "前往设置填写", "navPage": "account", "navSubTab": "connection"}
    ],
    "edges": [
      {"from": "gateway", "to": "auth", "credential": "oidc", "status": "down"},
      {"from": "gateway", "to": "hub", "credential": "apikey", "status": "down", "label": "HTTPS 直连"}
    ],
    "summary": {"ok": 0, "degraded": 0, "down": 0, "notconfigured": 4, "unknown": 0,
                "headline": "首次使用：完成未配置项让 AI CLI 跑通"}
  })");
  EXPECT_EQ(golden(compose(in)).dump(2), want.dump(2));
}

TEST(Compose, AllZeroEndUserHasNoSignIn) {
  ComposeInput in;
  in.Mode = "enduser";
  Json want = Json::parse(R"({
    "mode": "enduser",
    "nodes": [
      {"id": "gateway", "kind": "gateway", "label": "本地网关 / Local Gateway", "status": "notconfigured",
       "detail": "未配置端口", "hint": "前往网关设置", "navPage": "gateway"},
      {"id": "proxy", "kind": "proxy", "label": "上游代理 / Upstream Proxy", "status": "notconfigured",
       "detail": "未配置（可选）", "hint": "中国大陆网络可在此自带代理", "navPage": "settings", "navSubTab": "proxy"},
      {"id": "hub", "kind": "hub", "label": "白标 Hub / White-label Hub", "status": "notconfigured",
       "detail": "未配置 Hub URL", "hint": "前往设置填写", "navPage": "account", "navSubTab": "connection"}
    ],
    "edges": [
      {"from": "gateway", "to": "hub", "credential": "apikey", "status": "down", "label": "HTTPS 直连"}
    ],
    "summary": {"ok": 0, "degraded": 0, "down": 0, "notconfigured": 3, "unknown": 0,
                "headline": "首次使用：完成未配置项让 AI CLI 跑通"}
  })");
  EXPECT_EQ(golden(compose(in)).dump(2), want.dump(2));
}

TEST(Compose, ToolRowsPickTheFirstMatchingState) {
  struct Case {
    ToolInput tool;
    const char* status;
    const char* detail;
    const char* fix;
    const char* badge;
  };
  const Case cases[] = {
      {{.Name = "claude", .Installed = true, .Version = "2.0.1", .Health = "red", .Update = true}, "down", "配置异常",
       "fix-tool:claude", "2.0.1"},
      {{.Name = "codex", .Installed = true, .Version = "0.9", .Health = "yellow", .Update = true}, "degraded",
       "有新版本", "update-tool:codex", "0.9"},
      {{.Name = "gemini", .Installed = true, .Version = "1.0", .Health = "yellow"}, "degraded", "配置可优化", "",
       "1.0"},
      {{.Name = "quarn", .Installed = true, .Version = "3", .Health = "green", .ComingSoon = true}, "ok",
       "已安装并配置", "", "3"},
      {{.Name = "picoclaw", .ComingSoon = true}, "notconfigured", "敬请期待", "", "敬请期待"},
      {{.Name = "openclaw"}, "notconfigured", "未安装", "install-tool:openclaw", ""},
  };
  for (const auto& c : cases) {
    ComposeInput in;
    in.Mode = "personal";
    in.Tools = {c.tool};
    auto s = compose(in);
    const Node& n = node(s, "tool:" + c.tool.Name);
    EXPECT_EQ(n.Status, c.status) << c.tool.Name;
    EXPECT_EQ(n.Detail, c.detail) << c.tool.Name;
    EXPECT_EQ(n.FixAction, c.fix) << c.tool.Name;
    EXPECT_EQ(n.Badge, c.badge) << c.tool.Name;
    EXPECT_EQ(n.NavPage, "tools");
    EXPECT_EQ(n.NavSubTab, c.tool.Name);
    // Only installed tools (a coming-soon one included) reach the gateway.
    EXPECT_EQ(edge(s, "tool:" + c.tool.Name, "gateway") != nullptr, c.tool.Installed) << c.tool.Name;
  }
}

TEST(Compose, ToolFactsAndEdgeLabel) {
  ComposeInput in;
  in.Mode = "personal";
  in.Tools = {{.Name = "claude",
               .Installed = true,
               .Version = "2.0.1",
               .Path = "/usr/bin/claude",
               .Update = true,
               .Sessions = 2,
               .SessionCostUSD = 0.75}};
  auto s = compose(in);
  const Node& n = node(s, "tool:claude");
  EXPECT_EQ(n.Label, "Claude Code");
  std::vector<std::string> keys;
  for (const auto& f : n.Facts) keys.push_back(f.Key + "=" + f.Value + "/" + f.Tone);
  EXPECT_EQ(keys, (std::vector<std::string>{"version=2.0.1/warn", "update=available/warn", "sessions=2/ok",
                                            "sessionCost=$0.75/", "path=/usr/bin/claude/",
                                            "config=~/.claude/settings.json/"}));
  const Edge* e = edge(s, "tool:claude", "gateway");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Credential, "config");
  EXPECT_EQ(e->Status, "down");
  EXPECT_EQ(e->Label, "~/.claude/settings.json");
}

TEST(Compose, HeadlineComesFromTheFirstDownNode) {
  ComposeInput in;
  in.Mode = "personal";
  in.Gateway.Port = 19090;
  auto alone = compose(in);
  EXPECT_EQ(alone.Summary.Headline, "本地网关 / Local Gateway 不可用：点击启动网关");
  const Node& gw = node(alone, "gateway");
  EXPECT_EQ(gw.Status, "down");
  EXPECT_EQ(gw.FixAction, "start-gateway");
  EXPECT_EQ(gw.Badge, ":19090");

  in.Tools = {{.Name = "claude", .Installed = true, .Version = "2", .Health = "red"}};
  auto both = compose(in);
  EXPECT_EQ(both.Summary.Headline, "Claude Code 不可用：查看修复建议");
  EXPECT_EQ(both.Summary.Down, 2);
  // Sorting afterwards leaves the headline as composed.
  SortNodesForRender(both.Nodes);
  EXPECT_EQ(both.Summary.Headline, "Claude Code 不可用：查看修复建议");
}

TEST(Compose, HeadlineForDegradedAndAllOK) {
  ComposeInput in;
  in.Mode = "personal";
  in.Gateway = {.Running = true, .Port = 19090, .URL = "http://localhost:19090", .Uptime = 3660, .TotalRequests = 1250};
  in.Proxy = {.Configured = true, .Enabled = true, .URL = "http://127.0.0.1:7890", .Reachable = true, .LatencyMs = 12};
  in.Auth = {.LoggedIn = true, .HasGatewayToken = true, .UserEmail = "a@b.c", .ExpiresAt = "2026-03-01T18:05:00Z"};
  in.Hub = {.URL = "https://hub.example", .Reachable = true, .LatencyMs = 40};
  auto s = compose(in);
  EXPECT_EQ(s.Summary.Headline, "所有组件正常 — AI CLI 可直接使用");
  EXPECT_EQ(s.Summary.OK, 4);
  const Node& gw = node(s, "gateway");
  EXPECT_EQ(gw.Detail, "http://localhost:19090");
  EXPECT_EQ(fact(gw, "uptime"), "1h1m");
  EXPECT_EQ(fact(gw, "requests"), "1.2k");
  EXPECT_EQ(node(s, "auth").Badge, "OIDC");
  EXPECT_EQ(node(s, "proxy").LatencyMs, 12);
  EXPECT_EQ(fact(node(s, "proxy"), "latency"), "12 ms");
  EXPECT_EQ(edge(s, "gateway", "proxy")->Status, "ok");
  EXPECT_EQ(edge(s, "proxy", "hub")->Label, "经上游代理");
  EXPECT_EQ(edge(s, "proxy", "hub")->Status, "ok");
  EXPECT_EQ(edge(s, "gateway", "hub"), nullptr);

  in.Auth.HasGatewayToken = false;
  auto degraded = compose(in);
  EXPECT_EQ(degraded.Summary.Headline, "部分组件降级运行 — 点击黄色节点查看建议");
  EXPECT_EQ(node(degraded, "auth").Badge, "a@b.c");
  EXPECT_EQ(node(degraded, "auth").FixAction, "login");
  EXPECT_EQ(edge(degraded, "gateway", "auth")->Status, "degraded");
  EXPECT_EQ(fact(node(degraded, "auth"), "gatewayToken"), "missing");
}

TEST(Compose, RelayCircuits) {
  ComposeInput in;
  in.Mode = "personal";
  in.Gateway = {.Running = true, .Port = 1, .URL = "http://localhost:1"};
  in.Relay = {.Active = true, .Endpoints = 3, .Open = 5};
  auto s = compose(in);
  const Node& r = node(s, "relay");
  EXPECT_EQ(r.Status, "down");
  EXPECT_EQ(r.Detail, "全部线路已熔断");
  EXPECT_EQ(r.FixAction, "reset-relay");
  EXPECT_EQ(r.Badge, "3");
  EXPECT_EQ(fact(r, "healthy"), "0");
  EXPECT_EQ(edge(s, "gateway", "relay")->Status, "down");
  EXPECT_EQ(s.Edges.front().To, "relay");  // added with the node, before the tool edges

  in.Relay = {.Active = true, .Endpoints = 3, .HalfOpen = 1};
  s = compose(in);
  EXPECT_EQ(node(s, "relay").Status, "degraded");
  EXPECT_EQ(node(s, "relay").FixAction, "reset-relay");
  EXPECT_EQ(fact(node(s, "relay"), "halfOpen"), "1");
  EXPECT_EQ(fact(node(s, "relay"), "healthy"), "2");
  EXPECT_EQ(edge(s, "gateway", "relay")->Status, "degraded");

  in.Gateway.Running = false;
  s = compose(in);
  EXPECT_EQ(edge(s, "gateway", "relay")->Status, "down");

  in.Relay = {.Active = false, .Endpoints = 3};
  s = compose(in);
  for (const auto& n : s.Nodes) EXPECT_NE(n.ID, "relay");
  EXPECT_EQ(edge(s, "gateway", "relay"), nullptr);
}

TEST(Compose, ProxyStates) {
  ComposeInput in;
  in.Mode = "personal";
  in.Proxy = {.Configured = true, .Enabled = true, .URL = "socks5://127.0.0.1:1080"};
  auto s = compose(in);
  EXPECT_EQ(node(s, "proxy").Status, "unknown");
  EXPECT_EQ(node(s, "proxy").Detail, "socks5://127.0.0.1:1080");
  EXPECT_EQ(edge(s, "gateway", "proxy")->Status, "unknown");
  EXPECT_EQ(s.Summary.Unknown, 1);

  in.Proxy.Reachable = true;  // a stopped gateway leaves the hop unknown
  s = compose(in);
  EXPECT_EQ(node(s, "proxy").Status, "ok");
  EXPECT_EQ(edge(s, "gateway", "proxy")->Status, "unknown");

  in.Proxy.Reachable = false;
  s = compose(in);
  EXPECT_EQ(node(s, "proxy").Status, "down");
  EXPECT_EQ(node(s, "proxy").Detail, "代理不可达");
  EXPECT_EQ(node(s, "proxy").Badge, "socks5://127.0.0.1:1080");
  EXPECT_EQ(edge(s, "gateway", "proxy")->Status, "down");

  in.Proxy = {.Configured = true, .Enabled = false, .URL = "http://127.0.0.1:7890"};
  s = compose(in);
  EXPECT_EQ(node(s, "proxy").Detail, "已配置但未启用");
  EXPECT_EQ(edge(s, "gateway", "proxy")->Status, "notconfigured");
  EXPECT_EQ(edge(s, "gateway", "hub")->Label, "HTTPS 直连");
}

TEST(Compose, LongErrorsAreCutAtACharacterBoundary) {
  const std::string ascii(100, 'e');
  ComposeInput in;
  in.Mode = "personal";
  in.Hub = {.URL = "https://hub.example", .Error = ascii};
  auto s = compose(in);
  EXPECT_EQ(node(s, "hub").Hint, std::string(79, 'e') + "…");
  EXPECT_EQ(fact(node(s, "hub"), "error"), std::string(79, 'e') + "…");

  // Each "错" is three bytes: 79 bytes would end inside the 27th.
  std::string chinese;
  for (int i = 0; i < 40; ++i) chinese += "错";
  in.Hub.Error = chinese;
  s = compose(in);
  const std::string& hint = node(s, "hub").Hint;
  EXPECT_TRUE(ValidUTF8(hint));
  EXPECT_EQ(hint, chinese.substr(0, 78) + "…");

  EXPECT_EQ(cutError(std::string(80, 'x')), std::string(80, 'x'));
  EXPECT_EQ(cutError(""), "");
}

TEST(Compose, ProviderRowsAndHighlight) {
  ComposeInput in;
  in.Mode = "personal";
  in.Proxy = {.Configured = true, .Enabled = false, .URL = "http://127.0.0.1:7890"};
  in.Providers = {
      {.ID = "openai", .Label = "OpenAI API", .DNSOK = true, .UpstreamOK = true, .UpstreamMs = 30, .UpstreamTried = true,
       .Error = "timeout"},
      {.ID = "anthropic", .Label = "Anthropic API", .DNSOK = true, .DirectOK = true, .DirectMs = 20},
      {.ID = "gemini", .Label = "Google Gemini", .DNSOK = true, .Error = "connection refused"},
      {.ID = "deepseek", .Label = "DeepSeek"},
      {.ID = "kavra", .Label = "Kavra Hub", .DirectOK = true},  // not a known provider
  };
  struct Want {
    const char* model;
    const char* highlighted;
  };
  for (const Want w : {Want{"claude-sonnet-4", "provider:anthropic"}, Want{"o3-mini", "provider:openai"},
                       Want{"Claude-3", ""}}) {
    in.CurrentModel = w.model;
    auto s = compose(in);
    std::string lit;
    for (const auto& n : s.Nodes) {
      if (n.Highlight) lit += n.ID;
    }
    EXPECT_EQ(lit, w.highlighted) << w.model;
  }
  auto s = compose(in);
  EXPECT_EQ(node(s, "provider:anthropic").Detail, "可直连");
  EXPECT_EQ(node(s, "provider:anthropic").LatencyMs, 20);
  EXPECT_EQ(fact(node(s, "provider:anthropic"), "directLatency"), "20 ms");
  EXPECT_EQ(node(s, "provider:openai").Status, "degraded");
  EXPECT_EQ(node(s, "provider:openai").Hint, "启用上游代理以走此路径");
  EXPECT_EQ(fact(node(s, "provider:openai"), "route"), "via-proxy");
  EXPECT_EQ(fact(node(s, "provider:openai"), "error"), "timeout");
  EXPECT_EQ(node(s, "provider:gemini").Detail, "不可达");
  EXPECT_EQ(fact(node(s, "provider:gemini"), "route"), "unreachable");
  EXPECT_EQ(node(s, "provider:deepseek").Detail, "DNS 解析失败");
  EXPECT_EQ(fact(node(s, "provider:deepseek"), "route"), "dns-failed");
  for (const auto& n : s.Nodes) EXPECT_NE(n.ID, "provider:kavra");
  // Hub edges follow the fixed provider order, not the input order.
  std::vector<std::string> to;
  for (const auto& e : s.Edges) {
    if (e.From == "hub") to.push_back(e.To + ":" + e.Status);
  }
  EXPECT_EQ(to, (std::vector<std::string>{"provider:anthropic:ok", "provider:openai:ok", "provider:gemini:down",
                                          "provider:deepseek:down"}));

  in.Proxy.Enabled = true;
  EXPECT_EQ(compose(in).Nodes.size(), s.Nodes.size());
  EXPECT_EQ(node(compose(in), "provider:openai").Hint, "");
}

TEST(Compose, SignInExpiryInLocalTime) {
  ComposeInput in;
  in.Mode = "reseller";
  in.Auth = {.LoggedIn = true, .HasGatewayToken = true, .ExpiresAt = " 2026-03-01T18:05:00+08:00 "};
  auto s = compose(in);
  const auto local = ParseRFC3339("2026-03-01T18:05:00+08:00")->Local().Civil();
  char want[32];
  std::snprintf(want, sizeof want, "%04d-%02d-%02d %02d:%02d", local.year, local.month, local.day, local.hour,
                local.minute);
  EXPECT_EQ(fact(node(s, "auth"), "expires"), want);
  EXPECT_EQ(fact(node(s, "auth"), "account"), "<none>");
  EXPECT_EQ(node(s, "hub").Label, "经销商 Hub / Reseller Hub");

  in.Auth.ExpiresAt = "tomorrow";
  EXPECT_EQ(fact(node(compose(in), "auth"), "expires"), "<none>");
}

TEST(SortNodesForRender, KindThenID) {
  ComposeInput in;
  in.Mode = "personal";
  in.Tools = {{.Name = "quarn", .Installed = true}, {.Name = "claude", .Installed = true}};
  in.Relay = {.Active = true, .Endpoints = 1};
  for (const char* id : {"openai", "gemini", "deepseek", "anthropic"}) in.Providers.push_back({.ID = id, .Label = id});
  auto s = compose(in);
  SortNodesForRender(s.Nodes);
  std::vector<std::string> ids;
  for (const auto& n : s.Nodes) ids.push_back(n.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"tool:claude", "tool:quarn", "gateway", "proxy", "auth", "hub", "relay",
                                           "provider:anthropic", "provider:deepseek", "provider:gemini",
                                           "provider:openai"}));
  std::vector<Node> odd = {{.ID = "b", .Kind = "gateway"}, {.ID = "z", .Kind = "other"}, {.ID = "m", .Kind = "mcp"}};
  SortNodesForRender(odd);
  EXPECT_EQ(odd[0].ID, "z");
  EXPECT_EQ(odd[2].ID, "m");
}

TEST(Formats, CompactCount) {
  const std::pair<int64_t, const char*> cases[] = {
      {-5, "-5"},      {0, "0"},           {999, "999"},          {1000, "1k"},       {1250, "1.2k"},
      {1350, "1.4k"},  {15300, "15.3k"},   {999999, "1000k"},     {1000000, "1M"},    {2500000, "2.5M"},
      {1050000, "1.1M"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(CompactCount(n), want) << n;
}

TEST(Formats, HumanDuration) {
  using std::chrono::seconds;
  const std::pair<int64_t, const char*> cases[] = {
      {-5, "0s"},      {0, "0s"},       {59, "59s"},       {60, "1m"},       {61, "1m"},        {3599, "59m"},
      {3600, "1h"},    {3660, "1h1m"},  {86399, "23h59m"}, {86400, "1d"},    {90000, "1d1h"},   {93600, "1d2h"},
      {90060, "1d1h"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(HumanDuration(seconds(s)), want) << s;
}

TEST(ConfigFileForEnv, OverridesAndDefaults) {
  const auto env = EnvFromMap({{"CLAUDE_CONFIG_DIR", "/srv/claude//conf/"},
                               {"CODEX_HOME", "relative/codex"},
                               {"QUARN_CONFIG_DIR", "  /opt/quarn  "}});
  const std::pair<const char*, const char*> cases[] = {
      {"claude", "/srv/claude/conf/settings.json"},   {"codex", "~/.codex/config.toml"},
      {"quarn", "/opt/quarn/settings.json"},          {"gemini", "~/.gemini/settings.json"},
      {"picoclaw", "~/.picoclaw/config.json"},        {"nullclaw", "~/.nullclaw/config.json"},
      {"zeroclaw", "~/.zeroclaw/config.toml"},        {"openclaw", "~/.openclaw/openclaw.json"},
      {"aider", ""},
  };
  for (const auto& [tool, want] : cases) EXPECT_EQ(configFileForEnv(tool, env), want) << tool;
  EXPECT_EQ(configFileForEnv("claude", noEnv()), "~/.claude/settings.json");
  EXPECT_EQ(configFileForEnv("codex", EnvFromMap({{"CODEX_HOME", "/c"}})), "/c/config.toml");
}

TEST(SnapshotJSON, NeverNullListsAndLocalTime) {
  Snapshot s;
  s.Mode = "personal";
  s.GeneratedAt = fixedNow();
  Json j = s;
  EXPECT_TRUE(j["nodes"].is_array());
  EXPECT_TRUE(j["edges"].is_array());
  EXPECT_EQ(j["generatedAt"], FormatRFC3339Nano(fixedNow().Local()));
  EXPECT_NE(j["generatedAt"].get<std::string>().find(".5"), std::string::npos);
}

}  // namespace
}  // namespace deck::topology
