// Members' model calls: the key found and tested, the gate and the limits
// applied, then the call streamed to the team engine on loopback and its
// answer streamed back, with exactly one key carrier and the door's own
// forwarding fields on the way in and none of the engine's cookies,
// cross-origin or source fields on the way out.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <any>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "team/door/door.h"

namespace deck::team::door {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kWSKeyPrefix = "openai-insecure-api-key.";

struct proxyCtx {
  engineURL target;
  std::string clientIP;
  bool https = false;
  keySource keySrc = keySrcNone;
  std::shared_ptr<bodyGuard> body;
};

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query item; none when an escape is broken.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Result<size_t> bodyGuard::Read(char* buf, size_t n) {
  if (left < 0) return Fail(http::ErrBodyTooLarge);
  const size_t ask = std::min<size_t>(n, static_cast<size_t>(left) + 1);
  auto got = read(buf, ask);
  if (!got) return got;
  if (static_cast<int64_t>(*got) > left) {
    left = -1;
    tooLarge.store(true);
    if (onTooLarge) onTooLarge();
    return Fail(http::ErrBodyTooLarge);
  }
  left -= static_cast<int64_t>(*got);
  return got;
}

std::string humanBytes(int64_t n) {
  constexpr int64_t MiB = 1 << 20;
  if (n >= MiB && n % MiB == 0) return std::to_string(n / MiB) + " MiB";
  if (n < 1024 || n % 1024 != 0) return std::to_string(n) + " 字节";
  return std::to_string(n / 1024) + " KiB";
}

std::string wsProtoKey(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    for (const auto& item : Split(line, ",")) {
      const std::string_view t = TrimSpace(item);
      if (t.starts_with(kWSKeyPrefix)) return std::string(TrimSpace(t.substr(kWSKeyPrefix.size())));
    }
  }
  return "";
}

void stripWSProtoKey(http::Header& h) {
  if (!h.Has("Sec-WebSocket-Protocol")) return;
  std::vector<std::string> keep;
  for (const auto& line : h.Values("Sec-WebSocket-Protocol")) {
    for (const auto& item : Split(line, ",")) {
      const std::string_view t = TrimSpace(item);
      if (!t.empty() && !t.starts_with(kWSKeyPrefix)) keep.emplace_back(t);
    }
  }
  h.Del("Sec-WebSocket-Protocol");
  if (!keep.empty()) h.Set("Sec-WebSocket-Protocol", Join(keep, ", "));
}

std::pair<std::string, keySource> extractKey(const http::Request& r) {
  const std::string auth(TrimSpace(r.header.Get("Authorization")));
  if (auth.size() > 7 && EqualFoldASCII(std::string_view(auth).substr(0, 7), "bearer ")) {
    std::string k(TrimSpace(std::string_view(auth).substr(7)));
    if (!k.empty()) return {k, keySrcBearer};
  }
  if (std::string k(TrimSpace(r.header.Get("X-Api-Key"))); !k.empty()) return {k, keySrcAPIKey};
  if (std::string k(TrimSpace(r.header.Get("X-Goog-Api-Key"))); !k.empty()) return {k, keySrcGoogKey};
  if (std::string k = wsProtoKey(r.header.Values("Sec-WebSocket-Protocol")); !k.empty()) return {k, keySrcWSProto};
  if (std::string k(TrimSpace(r.Query("key"))); !k.empty()) return {k, keySrcQuery};
  return {"", keySrcNone};
}

std::string removeQueryKey(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> kept;
  bool had = false;
  for (const auto& item : Split(rawQuery, "&")) {
    if (item.empty()) continue;
    const auto eq = item.find('=');
    auto name = queryUnescape(std::string_view(item).substr(0, eq));
    auto value = eq == std::string::npos ? std::optional<std::string>("") : queryUnescape(std::string_view(item).substr(eq + 1));
    if (!name || !value) continue;  // a broken escape is dropped, as the engine's parser would
    if (*name == "key") {
      had = true;
      continue;
    }
    kept.emplace_back(std::move(*name), std::move(*value));
  }
  if (!had) return std::string(rawQuery);
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : kept) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

void keepOnlyValidatedKey(http::ProxyRequest& out, keySource src) {
  out.header.Del("Mj-Api-Secret");
  if (src != keySrcBearer) out.header.Del("Authorization");
  if (src != keySrcAPIKey) out.header.Del("X-Api-Key");
  if (src != keySrcGoogKey) out.header.Del("X-Goog-Api-Key");
  if (src != keySrcWSProto) stripWSProtoKey(out.header);
  if (src != keySrcQuery && !out.raw_query.empty()) out.raw_query = removeQueryKey(out.raw_query);
}

Result<engineURL> engineTarget(std::string_view text) {
  auto u = ParseURL(TrimSpace(text));
  if (!u) return Fail(u.error());
  if (ToLowerASCII(u->scheme) != "http" || u->host.empty()) return Fail(Error("引擎地址不是 http 环回地址"));
  const std::string host = u->Hostname();
  if (host != "localhost") {
    unsigned char b[16];
    bool loopback = false;
    if (inet_pton(AF_INET, host.c_str(), b) == 1) {
      loopback = b[0] == 127;
    } else if (inet_pton(AF_INET6, host.c_str(), b) == 1) {
      static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      loopback = std::memcmp(b, one, 16) == 0 || (std::memcmp(b, mapped, 12) == 0 && b[12] == 127);
    }
    if (!loopback) return Fail(Error("引擎地址不是环回地址"));
  }
  engineURL t;
  t.host = u->host;
  t.path = std::string(TrimRight(u->path, "/"));
  return t;
}

void Server::writeTooLarge(http::ResponseWriter& w) const {
  writeAPIError(w, 413, "invalid_request_error", "request_too_large",
                Sprintf("请求内容太大(上限 %s)。下一步:精简上下文、减少附件后重试", humanBytes(limits_.MaxBodyBytes)));
}

std::unique_ptr<http::ReverseProxy> Server::newProxy() {
  http::ReverseProxyOptions o;
  o.dial_timeout = 5s;
  o.keep_alive = 30s;
  o.max_idle_conns = 64;
  o.max_idle_conns_per_host = 64;
  o.idle_conn_timeout = 90s;
  o.expect_continue_timeout = 1s;
  o.rewrite = [](const http::Request& in, http::ProxyRequest& out, const std::any& call) {
    const auto& pc = *std::any_cast<std::shared_ptr<proxyCtx>>(call);
    // What the member said about forwarding is not believed.
    for (const char* h : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) out.header.Del(h);
    out.host = pc.target.host;
    out.path = pc.target.path + (in.path.starts_with("/") ? in.path : "/" + in.path);
    out.header.Del("Cookie");
    out.header.Del("X-Real-Ip");
    keepOnlyValidatedKey(out, pc.keySrc);
    out.header.Set("X-Forwarded-For", pc.clientIP);
    out.header.Set("X-Real-Ip", pc.clientIP);
    out.header.Set("X-Forwarded-Host", in.host);
    out.header.Set("X-Forwarded-Proto", pc.https ? "https" : "http");
  };
  o.modify_response = [](http::ProxyAnswer& a) {
    a.header.Del("Set-Cookie");
    a.header.Del("X-Source-Code");
    a.header.Del("X-Engine-Source-Code");
    std::vector<std::string> cors;
    for (const auto& [k, v] : a.header.fields()) {
      if (k.starts_with("Access-Control-")) cors.push_back(k);
    }
    for (const auto& k : cors) a.header.Del(k);
  };
  o.error_handler = [this](http::Request& in, http::ResponseWriter& w, const Error&, const std::any& call) {
    const auto& pc = *std::any_cast<std::shared_ptr<proxyCtx>>(call);
    if (pc.body && pc.body->tooLarge.load()) return writeTooLarge(w);
    if (in.Cancelled()) return;
    writeAPIError(w, 502, "server_error", "engine_unreachable",
                  "暂时连不上队长电脑上的队伍引擎。下一步:稍等片刻重试;持续失败请联系队长确认 Deck 正在运行且已开始分享");
  };
  return std::make_unique<http::ReverseProxy>(std::move(o));
}

void Server::serveAPI(http::ResponseWriter& w, http::Request& r, const std::string& ip) {
  auto [key, src] = extractKey(r);
  if (src == keySrcNone) {
    return writeAPIError(w, 401, "invalid_request_error", "missing_api_key",
                         "缺少 API key。下一步:在客户端里填入队长分享给你的 key(以 sk- 开头);还没有 key 就打开队长发来的加入链接领取");
  }
  const std::optional<int64_t> id = backend_->LookupKey(key);
  if (!id) {
    badKeys_.strike(ip, now_(), limits_.BadKeyThreshold, limits_.BanDuration);
    return writeAPIError(w, 401, "invalid_request_error", "invalid_api_key",
                         "API key 无效或已被队长移除。下一步:检查 key 是否完整复制;仍不行请联系队长,或重新打开加入链接领取");
  }
  if (auto [closed, reason] = backend_->Gate(); closed) {
    const std::string_view why = TrimSpace(reason);
    return writeAPIError(w, 503, "service_unavailable", "team_paused", why.empty() ? "队长的额度暂时用完了,请联系队长" : reason);
  }
  if (r.content_length > limits_.MaxBodyBytes) return writeTooLarge(w);
  if (auto [ok, wait] = keys_.allowRate(*id, now_()); !ok) {
    const std::string secs = retryAfter(wait);
    w.header().Set("Retry-After", secs);
    return writeAPIError(w, 429, "rate_limit_error", "rate_limit_exceeded",
                         Sprintf("请求太频繁(每个 key 每分钟最多 %d 次)。下一步:等 %s 秒后重试", limits_.RPMPerKey, secs));
  }
  if (!keys_.acquire(*id)) {
    w.header().Set("Retry-After", "1");
    return writeAPIError(w, 429, "rate_limit_error", "concurrency_limit_exceeded",
                         Sprintf("同时进行的请求太多(每个 key 最多 %d 个)。下一步:等前面的请求完成后再试", limits_.ConcurrencyPerKey));
  }
  // The slot goes back on every way out, a cut-off answer included.
  struct releaseSlot {
    keyLimiter& keys;
    int64_t id;
    ~releaseSlot() { keys.release(id); }
  } slot{keys_, *id};
  auto target = engineTarget(backend_->EngineURL());
  if (!target) {
    return writeAPIError(w, 503, "service_unavailable", "engine_not_ready",
                         "队伍引擎还没准备好。下一步:稍后重试;持续失败请联系队长在 Deck 里检查队伍引擎状态");
  }
  // One use reported per forwarded call, whatever the engine made of it.
  struct touchKey {
    Server& s;
    int64_t id;
    ~touchKey() { s.backend_->Touch(id, s.now_()); }
  } touch{*this, *id};

  auto pc = std::make_shared<proxyCtx>();
  pc->target = std::move(*target);
  pc->clientIP = ip;
  pc->https = isHTTPS(r);
  pc->keySrc = src;
  http::BodyReader reader;
  if (r.content_length != 0) {
    pc->body = std::make_shared<bodyGuard>();
    pc->body->left = std::max<int64_t>(limits_.MaxBodyBytes, 0);
    pc->body->read = [&r](char* b, size_t n) { return r.Read(b, n); };
    pc->body->onTooLarge = [&r] {
      if (r.source_ != nullptr) r.source_->BodyTooLarge();
    };
    reader = [g = pc->body](char* b, size_t n) { return g->Read(b, n); };
  }
  proxy_->Serve(r, w, std::move(reader), std::any(pc));
}

}  // namespace deck::team::door
