#include "netproxy/netproxy.h"

#include <arpa/inet.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"

#ifndef DECK_PROXY_PROBE_URL
#define DECK_PROXY_PROBE_URL "https://www.gstatic.com/generate_204"
#endif

namespace deck::netproxy {

namespace http = platform::http;
using Json = nlohmann::ordered_json;

namespace {

constexpr auto kTestTimeout = std::chrono::seconds(8);

std::shared_mutex g_current_mu;
Settings g_current;

std::mutex g_apply_mu;
std::shared_ptr<http::Transport> g_base;  // under g_apply_mu

void setCurrent(const Settings& s) {
  std::unique_lock lock(g_current_mu);
  g_current = s;
}

bool IsLoopbackLiteral(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 address written in its IPv6 form.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

// The transport Apply installs and BuildTransport returns: it picks, for each
// request that names no proxy of its own, the proxy or a direct connection.
class ProxyTransport final : public http::Transport {
 public:
  ProxyTransport(std::string proxy_url, std::function<bool(std::string_view)> bypass,
                 std::vector<std::string> redirect_bypass)
      : proxy_url_(std::move(proxy_url)),
        bypass_(std::move(bypass)),
        redirect_bypass_(std::move(redirect_bypass)),
        inner_(http::NewCurlTransport(BaseOptions())) {}

  static http::TransportOptions BaseOptions() {
    http::TransportOptions o;
    o.max_idle_conns = 100;
    o.idle_conn_timeout = std::chrono::seconds(90);
    o.connect_timeout = std::chrono::seconds(10);
    return o;
  }

  // http::Transport
  Result<std::unique_ptr<http::ClientResponse>> RoundTrip(const http::ClientRequest& req) override {
    if (req.proxy) return inner_->RoundTrip(req);
    http::ClientRequest routed = req;
    std::string host;
    if (auto u = ParseURL(req.url)) host = u->host;
    if (bypass_(host)) {
      routed.proxy = http::Proxy{};
    } else {
      // The same list goes to the transfer so that redirects to bypassed
      // hosts also go direct.
      routed.proxy = http::Proxy{proxy_url_, redirect_bypass_};
    }
    return inner_->RoundTrip(routed);
  }

 private:
  const std::string proxy_url_;
  const std::function<bool(std::string_view)> bypass_;
  const std::vector<std::string> redirect_bypass_;
  const std::shared_ptr<http::Transport> inner_;
};

// The patterns the transfer layer reads the same way as compileBypass: plain
// names and addresses (no leading dot, wildcard or range), plus the loopback.
std::vector<std::string> RedirectBypass(std::string_view noProxy) {
  std::vector<std::string> out = {"localhost", "127.0.0.0/8", "::1"};
  for (const auto& part : Split(noProxy, ",")) {
    std::string p = ToLowerASCII(TrimSpace(part));
    if (p.empty() || p.front() == '.' || p.find_first_of("*/[]") != std::string::npos) continue;
    out.push_back(std::move(p));
  }
  return out;
}

bool GetBool(const Json& j, std::string_view key, bool& out) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (EqualFold(it.key(), key) && it.value().is_boolean()) {
      out = it.value().get<bool>();
      return true;
    }
  }
  return false;
}

void GetString(const Json& j, std::string_view key, std::string& out) {
  auto exact = j.find(std::string(key));
  if (exact != j.end() && exact->is_string()) {
    out = exact->get<std::string>();
    return;
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (EqualFold(it.key(), key) && it.value().is_string()) {
      out = it.value().get<std::string>();
      return;
    }
  }
}

template <class T>
void GetInt(const Json& j, std::string_view key, T& out) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (EqualFold(it.key(), key) && it.value().is_number_integer()) {
      out = it.value().get<T>();
      return;
    }
  }
}

}  // namespace

void to_json(Json& j, const Settings& s) {
  j = Json::object();
  j["enabled"] = s.enabled;
  j["url"] = s.url;
  if (!s.noProxy.empty()) j["noProxy"] = s.noProxy;
  if (!s.testUrl.empty()) j["testUrl"] = s.testUrl;
}

void from_json(const Json& j, Settings& s) {
  s = Settings{};
  if (!j.is_object()) return;
  GetBool(j, "enabled", s.enabled);
  GetString(j, "url", s.url);
  GetString(j, "noProxy", s.noProxy);
  GetString(j, "testUrl", s.testUrl);
}

void to_json(Json& j, const TestResult& r) {
  j = Json::object();
  j["ok"] = r.ok;
  if (r.statusCode != 0) j["statusCode"] = r.statusCode;
  if (r.latencyMs != 0) j["latencyMs"] = r.latencyMs;
  if (!r.error.empty()) j["error"] = r.error;
  j["probedUrl"] = r.probedUrl;
}

void from_json(const Json& j, TestResult& r) {
  r = TestResult{};
  if (!j.is_object()) return;
  GetBool(j, "ok", r.ok);
  GetInt(j, "statusCode", r.statusCode);
  GetInt(j, "latencyMs", r.latencyMs);
  GetString(j, "error", r.error);
  GetString(j, "probedUrl", r.probedUrl);
}

std::string DefaultProbeURL() { return DECK_PROXY_PROBE_URL; }

Settings Current() {
  std::shared_lock lock(g_current_mu);
  return g_current;
}

std::function<bool(std::string_view)> compileBypass(std::string_view noProxy) {
  std::vector<std::string> patterns;
  for (const auto& part : Split(noProxy, ",")) {
    std::string p = ToLowerASCII(TrimSpace(part));
    if (!p.empty()) patterns.push_back(std::move(p));
  }
  return [patterns = std::move(patterns)](std::string_view raw) {
    std::string host = ToLowerASCII(raw);
    if (auto split = SplitHostPort(host)) host = split->first;
    if (HasSuffix(host, "]")) host.pop_back();
    if (HasPrefix(host, "[")) host.erase(0, 1);
    if (host == "localhost" || host == "127.0.0.1" || host == "::1" || HasPrefix(host, "127.")) return true;
    if (IsLoopbackLiteral(host)) return true;
    for (const auto& p : patterns) {
      if (host == p) return true;
      if (host.size() > p.size() + 1 && HasSuffix(host, p) && host[host.size() - p.size() - 1] == '.') return true;
    }
    return false;
  };
}

Result<std::shared_ptr<http::Transport>> BuildTransport(const Settings& s) {
  std::string raw(TrimSpace(s.url));
  if (raw.empty()) return Fail(Error("netproxy: empty URL"));
  auto u = ParseURL(raw);
  if (!u) return Fail(Errorf("netproxy: parse url: %w", u.error()));
  if (u->host.empty()) return Fail(Error("netproxy: URL has no host"));
  std::string scheme = ToLowerASCII(u->scheme);
  std::string proxy_url;
  if (scheme == "http" || scheme == "https") {
    proxy_url = raw;
  } else if (scheme == "socks5" || scheme == "socks5h") {
    // Names always go to the proxy unresolved.
    proxy_url = "socks5h" + raw.substr(u->scheme.size());
  } else {
    return Fail(Errorf("netproxy: unsupported scheme %q (use http/https/socks5/socks5h)", scheme));
  }
  std::shared_ptr<http::Transport> t =
      std::make_shared<ProxyTransport>(std::move(proxy_url), compileBypass(s.noProxy), RedirectBypass(s.noProxy));
  return t;
}

Result<void> Apply(const Settings& s) {
  std::lock_guard lock(g_apply_mu);
  if (!g_base) {
    auto current = http::DefaultTransport();
    if (!dynamic_cast<ProxyTransport*>(current.get())) g_base = std::move(current);
  }
  if (!s.enabled || TrimSpace(s.url).empty()) {
    if (g_base) http::SetDefaultTransport(g_base);
    Settings off = s;
    off.enabled = false;
    setCurrent(off);
    return {};
  }
  auto t = BuildTransport(s);
  if (!t) return Fail(t.error());
  http::SetDefaultTransport(std::move(*t));
  setCurrent(s);
  return {};
}

TestResult Test(const Context& ctx, const Settings& s) {
  TestResult out;
  out.probedUrl = std::string(TrimSpace(s.testUrl));
  if (out.probedUrl.empty()) out.probedUrl = DefaultProbeURL();
  if (!s.enabled || TrimSpace(s.url).empty()) {
    out.error = "proxy disabled or URL empty";
    return out;
  }
  auto transport = BuildTransport(s);
  if (!transport) {
    out.error = transport.error().message();
    return out;
  }
  http::ClientRequest req;
  req.method = "GET";
  req.url = out.probedUrl;
  req.cancel = ctx.token();
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTestTimeout);
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  if (auto left = ctx.Remaining()) {
    if (left->count() == 0) {
      out.error = ctx.Err()->message();
      return out;
    }
    if (*left < req.timeout) req.timeout = *left;
  }
  if (auto err = ctx.Err()) {
    out.error = err->message();
    return out;
  }
  auto resp = http::Client(*transport).Do(req);
  out.latencyMs = elapsed();
  if (!resp) {
    out.error = resp.error().message();
    return out;
  }
  out.statusCode = (*resp)->status;
  out.ok = (*resp)->status < 500;
  (*resp)->Close();
  return out;
}

}  // namespace deck::netproxy
