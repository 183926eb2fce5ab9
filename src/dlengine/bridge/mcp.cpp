#include "dlengine/bridge/mcp.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "dlengine/bridge/mcp_checks.h"
#include "platform/http/client.h"
#include "platform/http/server.h"

namespace deck::dlengine::bridge {

namespace http = platform::http;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxBody = size_t{1} << 20;
constexpr size_t kMaxReply = (size_t{4} << 20) + 1;
constexpr size_t kMaxEvents = 30;
constexpr auto kSubmitDeadline = 30s;
constexpr auto kForwardTimeout = 60s;

constexpr std::string_view kSubmittedText =
    "Submitted. The link is now waiting in the Deck download center for the user to confirm; nothing is downloaded "
    "until they approve it. Do not submit it again, and tell the user to open the download center to confirm.";
constexpr std::string_view kNoSubmitText = "Blocked by Deck: adding downloads over MCP is not available right now.";
constexpr std::string_view kSubmitFailedText =
    "Deck could not hand this link to the download center (the engine may not be running, or the confirmation queue "
    "is full). Nothing was downloaded. Tell the user instead of retrying in a loop.";

void writeJSON(http::ResponseWriter& w, int status, std::string_view body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

std::string resultText(std::string_view id, std::string_view text, bool isError) {
  json::Value item = json::Value::Object();
  item.Append("text", json::Value::String(std::string(text)));
  item.Append("type", json::Value::String("text"));
  json::Value content = json::Value::Array();
  content.Push(std::move(item));
  json::Value result = json::Value::Object();
  result.Append("content", std::move(content));
  result.Append("isError", json::Value::Bool(isError));
  return rpcResultReply(id, std::move(result));
}

bool jsonContentType(std::string_view ct) {
  std::string_view type = TrimSpace(ct.substr(0, std::min(ct.find(';'), ct.size())));
  return EqualFoldASCII(type, "application/json");
}

// Holds one place of the bounded set of requests served at once.
class slot {
 public:
  explicit slot(std::atomic<int>& n) : n_(n) {
    int cur = n_.load();
    while (cur < kMCPConcurrency && !n_.compare_exchange_weak(cur, cur + 1)) {
    }
    held_ = cur < kMCPConcurrency;
  }
  ~slot() {
    if (held_) n_.fetch_sub(1);
  }
  bool held() const { return held_; }

 private:
  std::atomic<int>& n_;
  bool held_ = false;
};

}  // namespace

std::vector<std::string> directTaskIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    if (out.size() == 5) break;
    const bool ok = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
             c == '_';
    });
    if (ok) out.push_back(id);
  }
  return out;
}

Result<void> requireLoopbackURL(std::string_view raw) {
  auto u = ParseURL(raw);
  const std::string scheme = u ? ToLowerASCII(u->scheme) : "";
  if (!u || (scheme != "http" && scheme != "https")) return Fail("upstream url is not http(s)");
  const std::string host = u->Hostname();
  if (host == "localhost") return {};
  if (auto ip = parseAnyIP(host); ip && !Contains(host, "%")) {
    if (ip->size() == 4 && (*ip)[0] == 127) return {};
    if (ip->size() == 16 && std::all_of(ip->begin(), ip->begin() + 15, [](uint8_t b) { return b == 0; }) &&
        (*ip)[15] == 1)
      return {};
  }
  return Fail("upstream url is not loopback");
}

MCP::MCP(MCPConfig cfg) : cfg_(std::move(cfg)), client_(cfg_.HTTPClient) {
  if (!client_) {
    http::TransportOptions o;
    o.proxy = http::Proxy{};  // loopback only, never through a proxy
    o.max_idle_conns = 4;
    client_ = http::NewCurlTransport(o);
    owned_ = true;
  }
}

void MCP::SetToken(std::string_view token) {
  if (token.empty()) {
    tokenSum_.store(nullptr);
    return;
  }
  tokenSum_.store(std::make_shared<const std::array<uint8_t, 32>>(Sha256(token)));
}

void MCP::setPortFn(std::function<int()> fn) {
  portFn_.store(std::make_shared<const std::function<int()>>(std::move(fn)));
}

int MCP::listenPort() const {
  auto fn = portFn_.load();
  return fn && *fn ? (*fn)() : 0;
}

std::chrono::system_clock::time_point MCP::now() const {
  return cfg_.Now ? cfg_.Now() : std::chrono::system_clock::now();
}

std::vector<MCPEvent> MCP::Recent() const {
  std::lock_guard l(evMu_);
  return events_;
}

void MCP::Close() {
  // The transport gives its idle connections up once its last holder goes,
  // and requests may still be using it now: nothing to close early.
}

void MCP::record(MCPEvent ev) {
  ev.Time = FormatRFC3339(Time::FromSys(now()));
  {
    std::lock_guard l(evMu_);
    events_.push_back(ev);
    if (events_.size() > kMaxEvents) events_.erase(events_.begin(), events_.end() - kMaxEvents);
  }
  if (cfg_.OnEvent) cfg_.OnEvent(ev);
  if (ev.Outcome != "allowed") logf("dlengine/bridge: mcp %s %s %s: %s", ev.Outcome, ev.Method, ev.Tool, ev.Reason);
}

void MCP::logLine(std::string line) {
  {
    std::lock_guard l(logMu_);
    const auto t = std::chrono::steady_clock::now();
    if (logged_ && t - lastLog_ <= 999'999'999ns) return;
    logged_ = true;
    lastLog_ = t;
  }
  cfg_.Logger(line);
}

bool MCP::authorized(const http::Request& req) const {
  auto sum = tokenSum_.load();
  if (!sum) return false;
  const std::vector<std::string> values = req.header.Values("Authorization");
  if (values.size() != 1) return false;
  const std::string& v = values[0];
  const size_t blank = v.find(' ');
  if (blank == std::string::npos || !EqualFoldASCII(std::string_view(v).substr(0, blank), "Bearer")) return false;
  const std::string_view token = std::string_view(v).substr(blank + 1);
  if (token.empty() || token.find_first_of(" \t") != std::string_view::npos) return false;
  const auto got = Sha256(token);
  uint8_t diff = 0;
  for (size_t i = 0; i < got.size(); ++i) diff |= static_cast<uint8_t>(got[i] ^ (*sum)[i]);
  return diff == 0;
}

MCP::forwarded MCP::forward(const http::Request& req, const std::string& body) {
  auto fail = [](int status, std::string why) { return forwarded{"", status, deck::Error(std::move(why))}; };
  if (!cfg_.Upstream) return fail(503, "no upstream configured");
  auto up = cfg_.Upstream();
  if (!up) return fail(503, Sprintf("upstream unavailable: %v", up.error().message()));
  if (auto r = requireLoopbackURL(up->url); !r) return fail(503, r.error().message());
  http::ClientRequest cr;
  cr.method = "POST";
  cr.url = up->url;
  cr.body = body;
  cr.header.Set("Content-Type", "application/json");
  cr.header.Set("Accept", "application/json");
  if (!up->token.empty()) cr.header.Set("Authorization", "Bearer " + up->token);
  cr.timeout = kForwardTimeout;
  cr.follow_redirects = false;
  cr.proxy = http::Proxy{};
  cr.cancel = req.StopToken();
  auto resp = client_->RoundTrip(cr);
  if (!resp) {
    logf("dlengine/bridge: mcp upstream: %s", resp.error().message());
    return fail(503, "upstream request failed");
  }
  std::string got;
  char buf[64 * 1024];
  for (;;) {
    auto n = (*resp)->Read(buf, std::min(sizeof buf, kMaxReply - got.size()));
    if (!n) {
      (*resp)->Close();
      return fail(502, "upstream read failed");
    }
    if (*n == 0) break;
    got.append(buf, *n);
    if (got.size() >= kMaxReply) break;
  }
  (*resp)->Close();
  const int status = (*resp)->status;
  if (status == 202) return forwarded{"", 202, std::nullopt};
  if (status != 200) return fail(status == 404 ? 404 : 502, Sprintf("upstream answered HTTP %d", status));
  if (got.size() >= kMaxReply) return fail(502, "upstream reply too large");
  return forwarded{std::move(got), 200, std::nullopt};
}

std::string MCP::submit(const http::Request& req, const mcpVerdict& v) {
  if (!cfg_.Submit || !v.submit) {
    record({"", v.method, v.tool, "error", "no submit channel"});
    return toolErrorReply(v.id, kNoSubmitText);
  }
  Context ctx(req.StopToken());
  auto r = cfg_.Submit(ctx.WithTimeout(kSubmitDeadline), *v.submit);
  if (r) {
    record({"", v.method, v.tool, "allowed", "queued for confirmation"});
    return resultText(v.id, kSubmittedText, false);
  }
  if (const auto* direct = As<MCPDirectCreate>(r.error())) {
    record({"", v.method, v.tool, "allowed", Sprintf("%s: %d task(s)", "unexpected-direct-create", direct->TaskIDs.size())});
    const std::vector<std::string> ids = directTaskIDs(direct->TaskIDs);
    if (ids.empty())
      return resultText(v.id,
                        "Submitted. The download center started this download directly instead of waiting for "
                        "confirmation. Do not submit it again, and tell the user to check the download center.",
                        false);
    return resultText(v.id,
                      Sprintf("Submitted. The download center started this download directly (task id: %s) instead "
                              "of waiting for confirmation. Do not submit it again, and tell the user to check the "
                              "download center.",
                              Join(ids, ", ")),
                      false);
  }
  record({"", v.method, v.tool, "error", "submit failed"});
  return toolErrorReply(v.id, kSubmitFailedText);
}

void MCP::ServeHTTP(http::Request& req, http::ResponseWriter& w) {
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("X-Content-Type-Options", "nosniff");
  if (req.method != "POST") {
    w.header().Set("Allow", "POST");
    return http::WriteError(w, "method not allowed", 405);
  }
  const int port = listenPort();
  if (port == 0 || !hostAllowed(req.host, port)) {
    record({"", "http", "", "denied", "bad Host header"});
    return http::WriteError(w, "bad host", 403);
  }
  if (!req.header.Get("Origin").empty()) {
    record({"", "http", "", "denied", "request carried an Origin header"});
    return http::WriteError(w, "forbidden", 403);
  }
  if (!authorized(req)) {
    record({"", "http", "", "denied", "missing or invalid token"});
    w.header().Set("WWW-Authenticate", "Bearer realm=\"deck-downloads\"");
    return writeJSON(w, 401, rpcErrorReply("", -32001, "unauthorized"));
  }
  if (cfg_.Ready && !cfg_.Ready()) return writeJSON(w, 503, rpcErrorReply("", -32000, "the download engine is not running"));
  if (!jsonContentType(req.header.Get("Content-Type")))
    return http::WriteError(w, "content type must be application/json", 415);
  slot place(busy_);
  if (!place.held()) return http::WriteError(w, "too many concurrent requests", 429);

  // The server drops a body that stalls; this bounds the whole read.
  const auto deadline = std::chrono::steady_clock::now() + (cfg_.ReadTimeout.count() > 0 ? cfg_.ReadTimeout : 15000ms);
  std::string body;
  char buf[32 * 1024];
  for (;;) {
    auto n = req.Read(buf, sizeof buf);
    if (!n || std::chrono::steady_clock::now() > deadline) return http::WriteError(w, "bad request", 400);
    if (*n == 0) break;
    body.append(buf, *n);
    if (body.size() > kMaxBody) return http::WriteError(w, "request too large", 413);
  }
  const MCPPolicyOptions policy = cfg_.Policy ? cfg_.Policy() : MCPPolicyOptions{};
  mcpVerdict v = guard_.inspect(body, policy.AllowRSS, policy.AllowDeleteFiles);
  switch (v.action) {
    case kActionReply:
      record({"", v.method, v.tool, v.denied ? "denied" : "allowed", v.reason});
      return writeJSON(w, 200, v.reply);
    case kActionNotification:
      record({"", v.method, "", v.denied ? "denied" : "allowed", v.reason});
      w.WriteHeader(202);
      return;
    case kActionSubmit:
      return writeJSON(w, 200, submit(req, v));
    default:
      break;
  }
  forwarded f = forward(req, v.forward);
  if (f.err) {
    record({"", v.method, v.tool, "error", f.err->message()});
    const char* msg = f.status == 404   ? "the download engine has its MCP interface switched off"
                      : f.status == 503 ? "the download engine is not reachable"
                                        : "the download engine did not accept the request";
    return writeJSON(w, f.status, rpcErrorReply("", -32000, msg));
  }
  record({"", v.method, v.tool, "allowed", ""});
  if (f.status == 202 || f.body.empty()) {
    w.WriteHeader(202);
    return;
  }
  writeJSON(w, 200, filterResponse(v.filter, v.tool, f.body, policy.AllowRSS, policy.AllowDeleteFiles));
}

}  // namespace deck::dlengine::bridge
