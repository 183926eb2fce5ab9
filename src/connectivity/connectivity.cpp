#include "connectivity/connectivity.h"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/http/client.h"
#include "proxydetect/proxydetect.h"
#include "proxyports/proxyports.h"

namespace deck::connectivity {

namespace http = platform::http;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr auto kResolveLimit = 3s;
constexpr auto kProbeLimit = 5s;
// curl counts TCP and TLS in one connect phase: 2 s each.
constexpr auto kConnectLimit = 4s;
constexpr int kPortProbeMs = 300;
constexpr std::string_view kUserAgent = "kavra-deck-doctor/1.0";

struct proxyPort {
  int Port;
  std::string Name;
  std::string Scheme;
};

const std::vector<proxyPort>& ProxyPorts() {
  static const std::vector<proxyPort> ports = [] {
    std::vector<proxyPort> out;
    for (const auto& row : proxyports::WellKnown) {
      out.push_back({row.Port, std::string(row.Label), row.Protocol == "socks5" ? "socks5h" : "http"});
    }
    return out;
  }();
  return ports;
}

std::string getEnv(const char* name) { return std::string(TrimSpace(Getenv(name).value_or(""))); }

std::string FirstEnv(const char* upper, const char* lower) {
  std::string v = getEnv(upper);
  return v.empty() ? getEnv(lower) : v;
}

SystemProxy detectSystemProxy() {
  return SystemProxy{FirstEnv("HTTP_PROXY", "http_proxy"), FirstEnv("HTTPS_PROXY", "https_proxy"),
                     FirstEnv("ALL_PROXY", "all_proxy"), FirstEnv("NO_PROXY", "no_proxy")};
}

std::vector<LocalProxy> detectLocalProxies(const Context& ctx, const Probes& probes) {
  std::vector<LocalProxy> out;
  for (const auto& row : ProxyPorts()) {
    if (ctx.Done()) break;
    int limit = kPortProbeMs;
    if (auto left = ctx.Remaining()) limit = std::min<int>(limit, static_cast<int>(left->count()));
    std::string addr = probes.dialAddress ? probes.dialAddress(row.Port) : Sprintf("127.0.0.1:%d", row.Port);
    if (limit > 0 && proxydetect::CanConnect(addr, limit)) {
      out.push_back(LocalProxy{"127.0.0.1", row.Port, Sprintf("%s://127.0.0.1:%d", row.Scheme, row.Port), row.Name});
    }
  }
  return out;
}

// The system resolver under a time limit: the lookup runs on its own thread,
// which is left to finish alone when the limit passes first.
std::optional<std::string> Resolve(const Context& ctx, const std::string& host) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> err;
  };
  auto st = std::make_shared<State>();
  std::thread([st, host] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::optional<std::string> err;
    if (rc != 0) {
      err = Sprintf("lookup %s: %s", host, ::gai_strerror(rc));
    } else if (!res) {
      err = Sprintf("lookup %s: no such host", host);
    }
    if (res) ::freeaddrinfo(res);
    std::lock_guard lock(st->mu);
    st->done = true;
    st->err = std::move(err);
    st->cv.notify_all();
  }).detach();
  auto limit = Context::Clock::now() + kResolveLimit;
  if (ctx.deadline() && *ctx.deadline() < limit) limit = *ctx.deadline();
  std::unique_lock lock(st->mu);
  while (!st->done) {
    if (ctx.token().stop_requested()) return ErrContextCanceled().message();
    // Wake now and then to notice a cancellation.
    auto wake = std::min(limit, Context::Clock::now() + 50ms);
    st->cv.wait_until(lock, wake);
    if (!st->done && Context::Clock::now() >= limit) {
      return Sprintf("lookup %s: i/o timeout", host);
    }
  }
  return st->err;
}

std::string StatusText(int code) {
  switch (code) {
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

struct ProbeOutcome {
  bool ok = false;
  int64_t ms = 0;
  std::string err;
};

ProbeOutcome headProbe(const Context& ctx, http::Transport& transport, std::optional<http::Proxy> proxy,
                       const std::string& url) {
  ProbeOutcome out;
  Context limited = ctx.WithTimeout(kProbeLimit);
  http::ClientRequest req;
  req.method = "HEAD";
  req.url = url;
  req.header.Set("User-Agent", std::string(kUserAgent));
  req.proxy = std::move(proxy);
  req.connect_timeout = kConnectLimit;
  req.cancel = limited.token();
  auto left = limited.Remaining().value_or(std::chrono::milliseconds(kProbeLimit));
  if (auto err = limited.Err()) {
    out.err = err->message();
    return out;
  }
  req.timeout = std::max(left, 1ms);
  auto start = std::chrono::steady_clock::now();
  auto resp = transport.RoundTrip(req);
  out.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!resp) {
    auto ctx_err = ctx.Err();
    out.err = ctx_err ? ctx_err->message() : resp.error().message();
    return out;
  }
  int status = (*resp)->status;
  (*resp)->Close();
  if (status < 500) {
    out.ok = true;
    return out;
  }
  std::string reason = (*resp)->reason.empty() ? StatusText(status) : (*resp)->reason;
  out.err = reason.empty() ? Sprintf("HTTP %d", status) : Sprintf("HTTP %d %s", status, reason);
  return out;
}

bool UpstreamOn(const std::optional<netproxy::Settings>& upstream) {
  return upstream && upstream->enabled && !TrimSpace(upstream->url).empty();
}

void probeProvider(const Context& ctx, const std::optional<netproxy::Settings>& upstream, ProviderResult& r) {
  auto u = ParseURL(r.provider.URL);
  if (!u) {
    r.DirectError = u.error().message();
    return;
  }
  if (auto err = Resolve(ctx, u->Hostname())) {
    r.DNSError = *err;
  } else {
    r.DNSOK = true;
  }
  {
    // Fresh, with no proxy of any kind.
    auto direct = http::NewCurlTransport();
    ProbeOutcome d = headProbe(ctx, *direct, http::Proxy{}, r.provider.URL);
    r.DirectOK = d.ok;
    r.DirectMS = d.ms;
    r.DirectError = d.err;
  }
  if (!UpstreamOn(upstream)) return;
  r.UpstreamTried = true;
  auto transport = netproxy::BuildTransport(*upstream);
  if (!transport) {
    r.UpstreamError = transport.error().message();
    return;
  }
  ProbeOutcome p = headProbe(ctx, **transport, std::nullopt, r.provider.URL);
  r.UpstreamOK = p.ok;
  r.UpstreamMS = p.ms;
  r.UpstreamError = p.err;
  // Dropping the transport closes its idle connections.
}

Suggestion Template(std::string kind, std::string title, std::string detail, std::string titleKey,
                    std::string detailKey) {
  Suggestion s;
  s.Kind = std::move(kind);
  s.Title = std::move(title);
  s.Detail = std::move(detail);
  s.TitleKey = std::move(titleKey);
  s.DetailKey = std::move(detailKey);
  return s;
}

}  // namespace

std::vector<Provider> DefaultProviders() {
  std::string hub = getEnv("KAVRA_HUB_URL");
  if (hub.empty()) hub = "https://hub.kavra.app";
  // The providers' addresses can be pointed elsewhere (tests use loopback servers).
  auto addr = [](const char* var, const char* fallback) {
    std::string v = getEnv(var);
    return v.empty() ? std::string(fallback) : v;
  };
  return {
      {"anthropic", "Anthropic API", addr("KAVRA_ANTHROPIC_API_URL", "https://api.anthropic.com"), "ai"},
      {"openai", "OpenAI API", addr("KAVRA_OPENAI_API_URL", "https://api.openai.com"), "ai"},
      {"gemini", "Google Gemini", addr("KAVRA_GEMINI_API_URL", "https://generativelanguage.googleapis.com"), "ai"},
      {"kavra", "Kavra Hub", hub, "kavra"},
      {"github", "GitHub", "https://api.github.com", "infra"},
      {"npm", "npm Registry", "https://registry.npmjs.org", "infra"},
  };
}

std::vector<Suggestion> buildSuggestions(const std::optional<netproxy::Settings>& upstream, const Report& report) {
  int blockedAI = 0, blockedHub = 0;
  bool anthropicBlocked = false;
  for (const auto& r : report.Providers) {
    if (r.DirectOK) continue;
    if (r.provider.Tier == "ai") {
      blockedAI++;
      if (r.provider.ID == "anthropic") anthropicBlocked = true;
    } else if (r.provider.Tier == "kavra") {
      blockedHub++;
    }
  }
  const bool on = UpstreamOn(upstream);
  std::vector<Suggestion> out;
  if (blockedAI == 0 && blockedHub == 0) {
    out.push_back(Template("all-ok", "所有服务均可直连",
                           "本机网络不用代理就能连上所有检测的 AI 服务和 Kavra Hub,无需改动任何设置。",
                           "connectivity.suggest.allOk.title", "connectivity.suggest.allOk.detail"));
    return out;
  }
  if (blockedAI > 0 && blockedHub == 0) {
    out.push_back(Template("use-kavra-relay", "改用 Kavra Hub 作为 AI 中转",
                           "直连 AI 服务被阻断,但 Kavra Hub 可达。让 Deck 经 Kavra 网关转发你的 AI 工具即可——这是受支持的路径,含计费与服务保障。",
                           "connectivity.suggest.useRelay.title", "connectivity.suggest.useRelay.detail"));
  }
  if (((blockedAI > 0 && blockedHub > 0) || anthropicBlocked) && !on) {
    if (!report.LocalProxies.empty()) {
      const LocalProxy& p = report.LocalProxies.front();
      std::string name = p.GuessedName.empty() ? "代理客户端" : p.GuessedName;
      Suggestion s = Template("auto-fill-proxy", "检测到本机代理 " + p.URL,
                              "看起来本机已在运行「" + name + "」。点一下即可启用 Deck 的上游代理并指向它。",
                              "connectivity.suggest.autoFill.title", "connectivity.suggest.autoFill.detail");
      s.Params = {{"url", p.URL}, {"name", name}};
      s.Payload = p.URL;
      out.push_back(std::move(s));
    } else {
      out.push_back(Template("use-upstream", "配置上游代理",
                             "先在本机运行你自己的代理客户端,再到设置里启用 Deck 的上游代理,并指向它的本地端口。",
                             "connectivity.suggest.configureUpstream.title",
                             "connectivity.suggest.configureUpstream.detail"));
    }
  }
  if (on) {
    int rescued = 0, failing = 0;
    for (const auto& r : report.Providers) {
      if (r.UpstreamTried && !r.DirectOK && r.UpstreamOK) rescued++;
      if (r.UpstreamTried && !r.UpstreamOK) failing++;
    }
    if (rescued > 0) {
      Suggestion s = Template("all-ok", "上游代理工作正常",
                              "上游代理让 " + std::to_string(rescued) + " 个直连失败的服务恢复了连通,请保持启用。",
                              "connectivity.suggest.upstreamWorking.title",
                              "connectivity.suggest.upstreamWorking.detail");
      s.Params = {{"count", std::to_string(rescued)}};
      out.push_back(std::move(s));
    } else if (failing > 0) {
      out.push_back(Template("use-upstream", "已配置上游代理,但没有起作用",
                             "经你设置的代理同样连不上这些服务。请检查代理客户端是否在运行、地址与端口是否正确、认证信息是否有效。",
                             "connectivity.suggest.upstreamNotHelping.title",
                             "connectivity.suggest.upstreamNotHelping.detail"));
    }
  }
  if (blockedHub > 0 && !on) {
    out.push_back(Template("deck-model", "换一条国内可直连的线路",
                           "Kavra Hub 目前连不上。可先检查本机网络与防火墙;临时的办法是在渠道页改选一条国内网络可直连的线路。",
                           "connectivity.suggest.deckRoute.title", "connectivity.suggest.deckRoute.detail"));
  }
  return out;
}

Report Run(const Context& ctx, const std::optional<std::vector<Provider>>& providers,
           const std::optional<netproxy::Settings>& upstream, const Probes& probes) {
  Report report;
  std::vector<Provider> list = providers ? *providers : DefaultProviders();
  report.GeneratedAt = Now();
  report.Providers.resize(list.size());
  for (size_t i = 0; i < list.size(); ++i) report.Providers[i].provider = list[i];

  report.LocalProxies = detectLocalProxies(ctx, probes);
  report.System = detectSystemProxy();

  std::vector<std::thread> tasks;
  tasks.reserve(list.size());
  for (auto& slot : report.Providers) {
    tasks.emplace_back([&ctx, &upstream, &slot] { probeProvider(ctx, upstream, slot); });
  }
  for (auto& t : tasks) t.join();
  report.Suggestions = buildSuggestions(upstream, report);
  return report;
}

void to_json(Json& j, const Provider& p) {
  j = Json{{"id", p.ID}, {"label", p.Label}, {"url", p.URL}, {"tier", p.Tier}};
}

void to_json(Json& j, const ProviderResult& r) {
  j = Json::object();
  j["provider"] = r.provider;
  j["dnsOK"] = r.DNSOK;
  if (!r.DNSError.empty()) j["dnsError"] = r.DNSError;
  j["directOK"] = r.DirectOK;
  if (r.DirectMS != 0) j["directMs"] = r.DirectMS;
  if (!r.DirectError.empty()) j["directError"] = r.DirectError;
  if (r.UpstreamOK) j["upstreamOK"] = true;
  if (r.UpstreamMS != 0) j["upstreamMs"] = r.UpstreamMS;
  if (!r.UpstreamError.empty()) j["upstreamError"] = r.UpstreamError;
  j["upstreamTried"] = r.UpstreamTried;
}

void to_json(Json& j, const LocalProxy& p) {
  j = Json{{"host", p.Host}, {"port", p.Port}, {"url", p.URL}};
  if (!p.GuessedName.empty()) j["guessedName"] = p.GuessedName;
}

void to_json(Json& j, const SystemProxy& p) {
  j = Json::object();
  if (!p.HTTPProxy.empty()) j["httpProxy"] = p.HTTPProxy;
  if (!p.HTTPSProxy.empty()) j["httpsProxy"] = p.HTTPSProxy;
  if (!p.AllProxy.empty()) j["allProxy"] = p.AllProxy;
  if (!p.NoProxy.empty()) j["noProxy"] = p.NoProxy;
}

void to_json(Json& j, const Suggestion& s) {
  j = Json{{"kind", s.Kind}, {"title", s.Title}, {"detail", s.Detail}};
  if (!s.TitleKey.empty()) j["titleKey"] = s.TitleKey;
  if (!s.DetailKey.empty()) j["detailKey"] = s.DetailKey;
  if (!s.Params.empty()) {
    Json params = Json::object();
    for (const auto& [k, v] : s.Params) params[k] = v;
    j["params"] = params;
  }
  if (!s.Payload.empty()) j["payload"] = s.Payload;
}

void to_json(Json& j, const Report& r) {
  j = Json::object();
  j["generatedAt"] = FormatRFC3339Nano(r.GeneratedAt);
  Json providers = Json::array();
  for (const auto& p : r.Providers) providers.push_back(p);
  j["providers"] = providers;
  Json locals = Json::array();
  for (const auto& p : r.LocalProxies) locals.push_back(p);
  j["localProxies"] = locals;
  j["systemProxy"] = r.System;
  Json suggestions = Json::array();
  for (const auto& s : r.Suggestions) suggestions.push_back(s);
  j["suggestions"] = suggestions;
}

}  // namespace deck::connectivity
