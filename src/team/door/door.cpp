#include "team/door/door.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "frp/landing/landing.h"
#include "frp/landing/tpl.h"

namespace deck::team::door {

using namespace std::chrono_literals;

namespace {

constexpr size_t kTableCap = 10000;

const char* const kNotFoundMsg =
    "没有这个地址。下一步:在客户端里把接口地址设为队长给你的根地址加 /v1;加入队伍请直接打开队长发来的链接";

// The door's page templates, prepared when the program starts: a template
// that does not parse stops the program there rather than on a member's visit.
const std::map<std::string, frp::landing::Template, std::less<>>& pageTemplates() {
  static const auto t = [] {
    std::map<std::string, frp::landing::Template, std::less<>> m;
    auto status = frp::landing::Template::Parse("status",
#include "team/door/assets/status.html.inc"
    );
    if (!status) {
      std::fprintf(stderr, "front door page templates: %s\n", status.error().what());
      std::abort();
    }
    m.emplace("status", std::move(*status));
    auto join = frp::landing::Template::Parse("join",
#include "team/door/assets/join.html.inc"
    );
    if (!join) {
      std::fprintf(stderr, "front door page templates: %s\n", join.error().what());
      std::abort();
    }
    m.emplace("join", std::move(*join));
    return m;
  }();
  return t;
}
[[maybe_unused]] const auto& g_prepared = pageTemplates();

struct parsedIP {
  bool ok = false;
  bool loopback = false;
  std::string canonical;
};

parsedIP parseIP(std::string_view text) {
  parsedIP out;
  std::string s(text);
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);  // a zone
  unsigned char b[16];
  char buf[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), b) == 1) {
    out.ok = true;
    out.loopback = b[0] == 127;
    inet_ntop(AF_INET, b, buf, sizeof buf);
    out.canonical = buf;
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), b) != 1) return out;
  out.ok = true;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mapped, 12) == 0) {
    out.loopback = b[12] == 127;
    inet_ntop(AF_INET, b + 12, buf, sizeof buf);
  } else {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    out.loopback = std::memcmp(b, one, 16) == 0;
    inet_ntop(AF_INET6, b, buf, sizeof buf);
  }
  out.canonical = buf;
  return out;
}

std::string peerHost(const std::string& remote) {
  auto hp = SplitHostPort(remote);
  return hp ? hp->first : remote;
}

}  // namespace

std::string DefaultEngineSourceURL() { return DECK_TEAM_ENGINE_SOURCE_URL; }
std::string EngineUpstreamURL() { return DECK_TEAM_ENGINE_UPSTREAM_URL; }
std::string EngineSourceArchiveURL() { return DECK_TEAM_ENGINE_SOURCE_URL DECK_TEAM_ENGINE_SOURCE_ARCHIVE; }

std::string absHTTPURL(std::string_view text, std::string_view fallback) {
  std::string u = frp::landing::normalHTTPURL(TrimSpace(text));
  return u.empty() ? std::string(fallback) : u;
}

bool safePath(std::string_view path) {
  if (path.find('\\') != std::string_view::npos || path.find("//") != std::string_view::npos) return false;
  for (auto seg : Split(path, "/")) {
    if (seg == "." || seg == "..") return false;
  }
  return true;
}

std::string rightmostForwardedIP(const std::vector<std::string>& lines) {
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    auto items = Split(*line, ",");
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      const parsedIP ip = parseIP(TrimSpace(*it));
      if (ip.ok && !ip.loopback) return ip.canonical;
    }
  }
  return "";
}

void writeJSON(http::ResponseWriter& w, int status, const Json& v) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  json::MarshalOptions o;
  o.indent = "";
  o.escape_html = true;
  o.trailing_newline = true;
  (void)w.Write(json::Marshal(v, o));
}

void writeAPIError(http::ResponseWriter& w, int status, std::string_view type, std::string_view code, std::string_view message) {
  writeJSON(w, status,
            Json{{"error", Json{{"message", std::string(message)}, {"type", std::string(type)}, {"code", std::string(code)}}}});
}

void methodNotAllowed(http::ResponseWriter& w, std::string_view allow) {
  w.header().Set("Allow", std::string(allow));
  writeAPIError(w, 405, "invalid_request_error", "method_not_allowed", "不支持这种请求方式。下一步:直接用浏览器打开队长发来的链接");
}

bool wantsJSON(const http::Request& r) {
  const std::string accept = r.header.Get("Accept");
  if (accept.empty()) return false;
  for (auto item : Split(accept, ",")) {
    std::string_view t = TrimSpace(item);
    if (auto semi = t.find(';'); semi != std::string_view::npos) t = TrimSpace(t.substr(0, semi));
    const std::string mt = ToLowerASCII(t);
    if (mt.find('/') == std::string::npos) continue;
    if (mt == "application/json" || mt.ends_with("+json")) return true;
  }
  return false;
}

Result<std::string> newNonce() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("getrandom: %s", std::string(std::strerror(errno))));
    }
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

Server::Server(Options opts, door::Limits limits)
    : opts_(std::move(opts)),
      limits_(limits),
      badKeys_(limits.BadKeyWindow, kTableCap),
      joins_(1h, kTableCap),
      funnels_(1h, kTableCap),
      keys_(limits.RPMPerKey, limits.ConcurrencyPerKey, kTableCap) {}

Server::~Server() { (void)Shutdown(Context().WithTimeout(2s)); }

Result<std::unique_ptr<Server>> Server::New(Options opts) {
  if (!opts.Backend) return Fail(Error("前门缺少队伍后端,无法创建。下一步:请重启 Deck 后再试;仍失败请反馈此问题"));
  if (TrimSpace(opts.Addr).empty()) opts.Addr = "127.0.0.1:" + std::to_string(kDefaultPort);
  if (auto hp = SplitHostPort(opts.Addr); !hp) {
    return Fail(Errorf("前门监听地址 %q 无效。下一步:使用「IP:端口」格式,例如 0.0.0.0:%d: %w", opts.Addr, kDefaultPort, hp.error()));
  }
  const door::Limits limits = opts.Limits.withDefaults();
  std::unique_ptr<Server> s(new Server(std::move(opts), limits));
  s->backend_ = s->opts_.Backend;
  s->now_ = s->opts_.Now ? s->opts_.Now : [] { return deck::Now(); };
  s->deckSrc_ = absHTTPURL(s->opts_.DeckSourceURL, frp::landing::DefaultSourceURL());
  s->engineSrc_ = absHTTPURL(s->opts_.EngineSourceURL, DefaultEngineSourceURL());
  s->landing_ = frp::landing::Handler(
      s->deckSrc_, s->opts_.Version, "小队 AI 入口",
      {{"引擎源代码 / Engine source code", s->engineSrc_},
       {"引擎上游 New API · Frontend design and development by New API contributors.", EngineUpstreamURL()}});
  s->proxy_ = s->newProxy();
  return s;
}

Result<void> Server::Start() {
  std::lock_guard lock(mu_);
  if (running_.load()) return {};
  auto hp = SplitHostPort(opts_.Addr);
  const std::string portText = hp ? hp->second : opts_.Addr;
  auto listenErr = [&](const Error& cause) {
    return Errorf("前门端口 %s 被其他程序占用或无权监听,队员暂时连不上。下一步:关闭占用该端口的程序(命令行运行 ss -ltnp 'sport = :%s' 查看占用进程)后重新开始分享: %w",
                  portText, portText, cause);
  };
  int port = -1;
  if (hp) {
    const auto& t = hp->second;
    if (std::from_chars(t.data(), t.data() + t.size(), port).ec != std::errc() || port > 65535) port = -1;
  }
  if (port < 0) return Fail(listenErr(Error("invalid port")));
  http::ServerOptions o;
  o.host = hp->first;
  o.port = port;
  o.handler = [this](http::Request& r, http::ResponseWriter& w) { serveHTTP(r, w); };
  o.handlers_wait = true;
  o.read_header_timeout = 10s;
  o.max_header_bytes = 1 << 20;
  o.idle_timeout = 120s;
  o.error_log = [](std::string_view) {};
  auto srv = std::make_shared<http::Server>(std::move(o));
  if (auto r = srv->Start(); !r) return Fail(listenErr(r.error()));
  srv_ = std::move(srv);
  running_.store(true);
  return {};
}

Result<void> Server::Shutdown(const Context& ctx) {
  std::shared_ptr<http::Server> srv;
  {
    std::lock_guard lock(mu_);
    srv = std::move(srv_);
    srv_.reset();
    running_.store(false);
  }
  if (!srv) return {};
  const auto left = ctx.Remaining();
  auto grace = left ? std::max(*left, std::chrono::milliseconds(0)) : std::chrono::milliseconds(5000);
  if (ctx.Done()) grace = std::chrono::milliseconds(0);
  // The platform server closes what is left once the grace ends and reports
  // only that: a deadline, which counts as done.
  (void)srv->Shutdown(grace);
  return {};
}

std::string Server::Addr() const {
  std::lock_guard lock(mu_);
  if (srv_) {
    auto hp = SplitHostPort(opts_.Addr);
    // The platform reports the port it bound; the host is the one asked for.
    return JoinHostPort(hp ? hp->first : std::string(), std::to_string(srv_->Port()));
  }
  return opts_.Addr;
}

bool Server::trustedProxy(const http::Request& r) const {
  if (!opts_.TrustProxyHeaders) return false;
  auto hp = SplitHostPort(r.remote_addr);
  if (!hp) return false;
  const parsedIP ip = parseIP(hp->first);
  return ip.ok && ip.loopback;
}

std::string Server::clientIP(const http::Request& r) const {
  const std::string host = peerHost(r.remote_addr);
  const parsedIP ip = parseIP(host);
  if (ip.ok && opts_.TrustProxyHeaders && ip.loopback) {
    std::string fwd = rightmostForwardedIP(r.header.Values("X-Forwarded-For"));
    if (!fwd.empty()) return fwd;
  }
  return ip.ok ? ip.canonical : host;
}

bool Server::isHTTPS(const http::Request& r) const {
  // The door itself never speaks TLS; only a trusted proxy in front of it can.
  return trustedProxy(r) && ToLowerASCII(TrimSpace(r.header.Get("X-Forwarded-Proto"))) == "https";
}

void Server::notFound(http::ResponseWriter& w) const { writeAPIError(w, 404, "invalid_request_error", "not_found", kNotFoundMsg); }

void Server::renderPage(http::ResponseWriter& w, const http::Request& r, int status, std::string_view tmpl, Json data) const {
  auto nonce = newNonce();
  if (!nonce) return writeAPIError(w, 500, "server_error", "render_failed", "页面生成失败。下一步:刷新页面重试");
  data["Nonce"] = *nonce;
  const auto& all = pageTemplates();
  auto it = all.find(tmpl);
  Result<std::string> page = it == all.end() ? Result<std::string>(Fail(Error("no such template"))) : it->second.Execute(data);
  if (!page) return writeAPIError(w, 500, "server_error", "render_failed", "页面生成失败。下一步:刷新页面重试;持续失败请联系队长");
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Content-Security-Policy", "default-src 'none'; style-src 'nonce-" + *nonce + "'; script-src 'nonce-" + *nonce +
                                                "'; connect-src 'self'; img-src 'self' data:; form-action 'self'; base-uri 'none'; "
                                                "frame-ancestors 'none'");
  w.header().Set("Referrer-Policy", "no-referrer");
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("X-Frame-Options", "DENY");
  w.WriteHeader(status);
  if (r.method != "HEAD") (void)w.Write(*page);
}

void Server::serveStatus(http::ResponseWriter& w, const http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return methodNotAllowed(w, "GET, HEAD");
  const teamapi::PublicInfo info = backend_->PublicInfo();
  if (wantsJSON(r)) return writeJSON(w, 200, Json(info));
  renderPage(w, r, 200, "status", Json{{"Info", Json(info)}});
}

void Server::serveHTTP(http::Request& r, http::ResponseWriter& w) {
  w.header().Set("X-Source-Code", deckSrc_);
  w.header().Set("X-Engine-Source-Code", engineSrc_);
  w.header().Set("X-Content-Type-Options", "nosniff");
  const std::string ip = clientIP(r);
  if (auto [banned, left] = badKeys_.blocked(ip, now_()); banned) {
    const int64_t minutes = (left.count() + 60'000'000'000 - 1) / 60'000'000'000;
    return writeAPIError(w, 403, "permission_error", "ip_banned",
                         Sprintf("错误的 key 或链接尝试次数过多,你的地址已被暂时封禁(约 %d 分钟后解除)。下一步:核对队长发来的 key 或链接后,等解封再试",
                                 minutes));
  }
  const std::string path = r.Path();
  if (path.starts_with("/v1/") || path.starts_with("/v1beta/") || path.starts_with("/dashboard/billing/")) {
    if (!safePath(path)) return notFound(w);
    return serveAPI(w, r, ip);
  }
  if (path.starts_with("/join/")) {
    const std::string_view rest = std::string_view(path).substr(6);
    if (rest.size() >= 7 && rest.ends_with("/funnel")) return serveFunnel(w, r, ip, rest.substr(0, rest.size() - 7));
    return serveJoin(w, r, ip, rest);
  }
  if (path.starts_with("/device/")) return serveDevice(w, r, ip, std::string_view(path).substr(8));
  if (path == "/status") return serveStatus(w, r);
  if (path == "/") return landing_(r, w);
  notFound(w);
}

}  // namespace deck::team::door
