#include "dlengine/bridge/bridge.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "base/encoding.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "base/url.h"
#include "dlengine/bridge/mcp.h"
#include "platform/http/server.h"
#include "platform/http/websocket.h"

namespace deck::dlengine::bridge {

namespace http = platform::http;
using namespace std::chrono_literals;

namespace {

constexpr size_t kFrontReadLimit = size_t{1} << 20;

// Engine features the page has no business calling: its shutdown, the token
// reveal, the account, cloud and update families, and the engine's own
// migrations and CDN plumbing.
constexpr std::string_view kBlockedMethods[] = {"system.shutdown", "agent.gateway.revealToken"};
constexpr std::string_view kBlockedPrefixes[] = {
    "agent.auth.",   "agent.profile.", "agent.device.",     "agent.remote.",       "agent.sync.",
    "agent.link.",   "agent.cloud.",   "agent.plan.",       "agent.order.",        "agent.referral.",
    "agent.update.", "daemon.migration.", "daemon.cdnReports.", "daemon.cdnConfig.",
};
constexpr std::string_view kGatewayPatchMethod = "agent.gateway.patch";
constexpr std::string_view kGatewayPatchBlockedFields[] = {"userToken", "port", "lanEnabled", "regenerateUserToken"};

// JSON's own blanks: what may stand around a value.
std::string_view trimJSONSpace(std::string_view s) { return Trim(s, " \t\r\n"); }

bool loopbackLiteral(const std::string& host) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    for (int i = 0; i < 15; ++i)
      if (buf[i] != 0) return false;
    return buf[15] == 1;
  }
  return false;
}

}  // namespace

Result<void> requireLoopback(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(Errorf("invalid Addr %q: %w", addr, hp.error()));
  if (hp->first == "localhost" || loopbackLiteral(hp->first)) return {};
  return Fail(Errorf("Addr %q is not a loopback address (bridge must only bind 127.0.0.1/::1/localhost)", addr));
}

bool hostAllowed(std::string_view host, int port) {
  const std::string p = std::to_string(port);
  return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

bool tokenOffered(std::string_view header, std::string_view token) {
  if (header.empty() || token.empty()) return false;
  bool protocol = false;
  std::optional<std::string> candidate;
  for (const std::string& raw : Split(header, ",")) {
    std::string_view item = TrimSpace(raw);
    if (item == kRPCSubprotocol) {
      protocol = true;
    } else if (HasPrefix(item, kTokenSubprotocolPrefix)) {
      if (auto d = RawURLEncoding.Decode(item.substr(kTokenSubprotocolPrefix.size()))) candidate = std::move(*d);
    }
  }
  if (!protocol || !candidate || candidate->size() != token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>((*candidate)[i] ^ token[i]);
  return diff == 0;
}

bool gatewayPatchBlocked(std::string_view rawParams) {
  const std::string_view p = trimJSONSpace(rawParams);
  if (p.empty() || p == "null") return false;
  if (p.front() != '{') return true;
  auto obj = json::ParseValue(p);
  if (!obj || !obj->is_object()) return true;
  for (const json::Member& m : obj->members())
    for (std::string_view f : kGatewayPatchBlockedFields)
      if (m.key == f) return true;
  return false;
}

bool methodBlocked(std::string_view method, std::string_view rawParams) {
  for (std::string_view name : kBlockedMethods)
    if (method == name) return true;
  for (std::string_view prefix : kBlockedPrefixes)
    if (method.starts_with(prefix)) return true;
  if (method == kGatewayPatchMethod) return gatewayPatchBlocked(rawParams);
  return false;
}

std::string unsupportedResponse(std::string_view rawId) {
  json::Value id;
  if (!trimJSONSpace(rawId).empty()) {
    auto parsed = json::ParseValue(rawId);
    if (!parsed) return std::string(kUnsupportedFallback);
    id = std::move(*parsed);
  }
  json::Value data = json::Value::Object();
  data.Append("code", json::Value::String("unsupported"));
  data.Append("retryable", json::Value::Bool(false));
  json::Value err = json::Value::Object();
  err.Append("code", json::Value::Int(-32000));
  err.Append("message", json::Value::String("unsupported"));
  err.Append("data", std::move(data));
  json::Value frame = json::Value::Object();
  frame.Append("jsonrpc", json::Value::String("2.0"));
  frame.Append("id", std::move(id));
  frame.Append("error", std::move(err));
  return json::Encode(frame);
}

std::optional<std::string> policyReject(std::string_view frame) {
  const std::string_view trimmed = trimJSONSpace(frame);
  if (trimmed.empty() || trimmed.front() != '{') return unsupportedResponse("");
  auto parsed = json::ParseValue(trimmed);
  if (!parsed || !parsed->is_object()) return unsupportedResponse("");
  const json::Value& obj = *parsed;
  // A key given twice is refused outright: the engine's reader may keep the
  // other value than the one judged here, so neither is trusted, not even
  // the id.
  std::set<std::string_view> keys;
  for (const json::Member& m : obj.members())
    if (!keys.insert(m.key).second) return unsupportedResponse("");
  const json::Value* id = obj.Find("id");
  const std::string_view rawId = id ? id->raw(trimmed) : std::string_view();
  const json::Value* method = obj.Find("method");
  if (!method || !(method->is_string() || method->is_null())) return unsupportedResponse(rawId);
  const json::Value* params = obj.Find("params");
  if (methodBlocked(method->text(), params ? params->raw(trimmed) : std::string_view()))
    return unsupportedResponse(rawId);
  return std::nullopt;
}

struct Bridge::Conn {
  std::shared_ptr<http::WebSocket> front;
  std::mutex writeMu;  // the pump and the relay both write to the front-end
};

Bridge::Bridge(Config cfg) : cfg_(std::move(cfg)) {}

std::unique_ptr<Bridge> New(Config cfg) { return std::make_unique<Bridge>(std::move(cfg)); }

Bridge::~Bridge() {
  (void)Close();
  std::unique_lock l(mu_);
  relaysDone_.wait(l, [&] { return relays_ == 0; });
}

Result<void> Bridge::Start() {
  if (auto r = requireLoopback(cfg_.Addr); !r) return Fail(Wrap(r.error(), "dlengine/bridge"));
  auto hp = SplitHostPort(cfg_.Addr);
  int port = -1;
  if (!hp->second.empty() && hp->second.size() <= 5 &&
      std::all_of(hp->second.begin(), hp->second.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    port = std::stoi(hp->second);
  if (port < 0 || port > 65535) return Fail(Errorf("dlengine/bridge: listen: invalid port %q", hp->second));
  http::ServerOptions o;
  o.host = hp->first == "localhost" ? "127.0.0.1" : hp->first;
  o.port = port;
  o.handlers_wait = true;
  o.read_header_timeout = std::chrono::milliseconds(0);
  o.read_body_timeout = std::chrono::milliseconds(15000);  // /mcp bodies; /rpc carries none
  o.idle_timeout = std::chrono::milliseconds(0);
  o.error_log = [](std::string_view) {};
  auto mux = std::make_unique<http::ServeMux>();
  (void)mux->Handle("/rpc", [this](http::Request& req, http::ResponseWriter& w) { handleRPC(req, w); });
  o.handler = *mux;
  auto srv = std::make_unique<http::Server>(std::move(o));
  if (auto r = srv->Listen(); !r) return Fail(Wrap(r.error(), "dlengine/bridge: listen"));
  if (auto r = srv->Serve(); !r) return Fail(Wrap(r.error(), "dlengine/bridge: listen"));
  std::lock_guard l(mu_);
  server_ = std::move(srv);
  mux_ = std::move(mux);
  return {};
}

Result<void> Bridge::EnableMCP(std::shared_ptr<MCP> m) {
  if (!m) return Fail("dlengine/bridge: EnableMCP: nil bridge or handler");
  std::lock_guard l(mu_);
  if (!server_ || !mux_ || server_->Port() == 0) return Fail("dlengine/bridge: EnableMCP: bridge not started");
  const int port = server_->Port();
  m->setPortFn([port] { return port; });
  MCP* endpoint = m.get();
  if (auto r = mux_->Handle("/mcp", [endpoint](http::Request& req, http::ResponseWriter& w) { endpoint->ServeHTTP(req, w); });
      !r)
    return Fail(Errorf("dlengine/bridge: EnableMCP: already enabled (%v)", r.error().message()));
  mcp_ = std::move(m);
  return {};
}

std::string Bridge::Addr() const {
  std::lock_guard l(mu_);
  return server_ ? server_->Addr() : "";
}

int Bridge::listenPort() const {
  std::lock_guard l(mu_);
  return server_ ? server_->Port() : 0;
}

Result<void> Bridge::Close() {
  std::unique_ptr<http::Server> srv;
  std::set<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard l(mu_);
    srv = std::move(server_);
  }
  Result<void> out;
  if (srv) out = srv->Shutdown(2s);
  {
    std::lock_guard l(mu_);
    closed_ = true;
    conns.swap(conns_);
  }
  for (const auto& c : conns) c->front->Abort();
  return out;
}

void Bridge::untrack(const std::shared_ptr<Conn>& c) {
  std::lock_guard l(mu_);
  conns_.erase(c);
}

void Bridge::handleRPC(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "GET") return http::WriteError(w, "404 page not found", 404);
  if (cfg_.Ready && !cfg_.Ready()) return http::WriteError(w, "engine not ready", 503);
  if (!hostAllowed(req.host, listenPort())) {
    logf("dlengine/bridge: rejected /rpc: bad Host %q", req.host);
    return http::WriteError(w, "bad host", 403);
  }
  const std::string origin = req.header.Get("Origin");
  if (!origin.empty() &&
      std::find(cfg_.AllowedOrigins.begin(), cfg_.AllowedOrigins.end(), origin) == cfg_.AllowedOrigins.end()) {
    logf("dlengine/bridge: rejected /rpc: bad Origin %q", origin);
    return http::WriteError(w, "bad origin", 403);
  }
  if (!tokenOffered(Join(req.header.Values("Sec-WebSocket-Protocol"), ","), cfg_.SessionToken)) {
    logf("dlengine/bridge: rejected /rpc: missing or invalid session token");
    return http::WriteError(w, "unauthorized", 401);
  }
  Result<UpstreamTarget> up = cfg_.Upstream ? cfg_.Upstream() : Result<UpstreamTarget>(Fail("no upstream"));
  if (!up) {
    logf("dlengine/bridge: upstream unavailable: %v", up.error().message());
    return http::WriteError(w, "engine unavailable", 503);
  }
  http::UpgradeOptions uo;
  uo.subprotocols = {std::string(kRPCSubprotocol)};
  uo.read_limit = kFrontReadLimit;
  auto ws = http::Upgrade(req, w, uo);
  if (!ws) return;
  auto c = std::make_shared<Conn>();
  c->front = std::shared_ptr<http::WebSocket>(std::move(*ws));
  {
    std::lock_guard l(mu_);
    if (closed_) {
      c->front->Abort();
      return;
    }
    conns_.insert(c);
    ++relays_;
  }
  std::thread([this, c, target = std::move(*up)]() mutable {
    relay(c, std::move(target));
    std::lock_guard l(mu_);
    --relays_;
    relaysDone_.notify_all();
  }).detach();
}

void Bridge::relay(std::shared_ptr<Conn> c, UpstreamTarget up) {
  http::DialOptions d;
  if (!up.token.empty()) d.header.Set("Authorization", "Bearer " + up.token);
  d.timeout = 45s;
  auto dialled = http::Dial(up.url, d);
  if (!dialled) {
    logf("dlengine/bridge: dial upstream failed: %v", dialled.error().message());
    std::lock_guard w(c->writeMu);
    (void)c->front->Close(http::kCloseInternalError, "upstream unavailable", 1s);
    c->front->Abort();
    untrack(c);
    return;
  }
  std::shared_ptr<http::WebSocket> engine(std::move(*dialled));

  std::thread pump([c, engine] {
    for (;;) {
      auto m = engine->Read();
      if (!m) {
        int code = 1012;
        std::string reason = "upstream closed";
        if (const auto* cl = As<http::WsClose>(m.error()); cl && (cl->code == 4009 || cl->reason == "service-restart")) {
          code = cl->code == 1005 ? 0 : cl->code;  // 1005: a close frame without a payload
          reason = cl->code == 1005 ? "" : cl->reason;
        }
        std::lock_guard w(c->writeMu);
        (void)c->front->Close(code, reason, 1s);
        c->front->Abort();
        return;
      }
      std::lock_guard w(c->writeMu);
      if (!c->front->Write(m->type, m->data)) {
        engine->Abort();
        return;
      }
    }
  });

  for (;;) {
    auto m = c->front->Read();
    if (!m) break;
    if (m->type == http::WsMessageType::kBinary) continue;
    if (auto refusal = policyReject(m->data)) {
      std::lock_guard w(c->writeMu);
      (void)c->front->WriteText(*refusal);
      continue;
    }
    if (!engine->Write(http::WsMessageType::kText, m->data)) break;
  }
  engine->Abort();
  c->front->Abort();
  untrack(c);
  pump.join();
}

}  // namespace deck::dlengine::bridge
