#include "localstack/verify.h"

#include <arpa/inet.h>

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/url.h"
#include "localstack/importer.h"
#include "platform/http/server.h"

namespace deck::localstack {

namespace http = platform::http;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectLimit = 3s;
constexpr auto kOverallLimit = 150s;
constexpr size_t kAnswerLimit = size_t{1} << 20;
constexpr size_t kReplyRunes = 200;

bool loopbackIP(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::shared_ptr<http::Transport> loopbackTransport() {
  static auto* t = new std::shared_ptr<http::Transport>([] {
    http::TransportOptions o;
    o.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectLimit);
    return http::NewCurlTransport(o);
  }());
  return *t;
}

// The first n code points of a UTF-8 text, "…" after them when cut.
std::string cutRunes(const std::string& s, size_t n) {
  size_t runes = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (runes == n) return s.substr(0, i) + "\xE2\x80\xA6";
    ++runes;
  }
  return s;
}

std::string stringAt(const Json& msg, const char* key) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? std::string(TrimSpace(it->get<std::string>())) : std::string();
}

}  // namespace

void to_json(Json& j, const VerifyResult& r) {
  j = Json{{"ok", r.OK}, {"class", r.Class}};
  if (!r.Reply.empty()) j["reply"] = r.Reply;
  j["latencyMs"] = r.LatencyMs;
  if (!r.Detail.empty()) j["detail"] = r.Detail;
}

bool isLoopback(std::string_view url) {
  auto u = ParseURL(url);
  if (!u) return false;
  const std::string scheme = ToLowerASCII(u->scheme);
  if (scheme != "http" && scheme != "https") return false;
  const std::string host = u->Hostname();
  if (ToLowerASCII(host) == "localhost") return true;
  return loopbackIP(host);
}

std::string verifyBody(std::string_view tag) {
  // nlohmann's default object keeps keys sorted.
  nlohmann::json body = {{"max_tokens", 64},
                         {"messages", nlohmann::json::array({{{"content", "Reply with one short word."}, {"role", "user"}}})},
                         {"model", std::string(tag)},
                         {"stream", false}};
  return body.dump();
}

VerifyResult Verify(const Context& parent, std::string_view base_url, std::string_view tag,
                    std::shared_ptr<http::Transport> transport) {
  const auto start = std::chrono::steady_clock::now();
  VerifyResult r;
  const auto finish = [&](std::string cls, std::string detail) {
    r.Class = std::move(cls);
    r.Detail = std::move(detail);
    r.LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return r;
  };
  if (!isLoopback(base_url) || !ValidTag(tag)) return finish("other", "refused: not a local address or bad model tag");
  if (!transport) transport = loopbackTransport();
  const Context ctx = parent.WithTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(kOverallLimit));

  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::ClientRequest req;
  req.method = "POST";
  req.url = base + "/v1/chat/completions";
  if (!ParseURL(req.url)) return finish("other", "bad request");
  req.header.Set("Content-Type", "application/json");
  req.body = verifyBody(tag);
  // Straight to the loopback port, whatever proxy the system names.
  req.proxy = http::Proxy{};
  req.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectLimit);
  req.timeout = ctx.Remaining().value_or(std::chrono::duration_cast<std::chrono::milliseconds>(kOverallLimit));
  if (req.timeout.count() <= 0) req.timeout = 1ms;
  req.follow_redirects = false;
  req.cancel = ctx.token();

  auto resp = transport->RoundTrip(req);
  if (!resp) {
    const auto& e = resp.error();
    if (Is(e, http::ErrTimeout)) return finish("timeout", "no answer in time");
    if (Is(e, http::ErrCanceled) || ctx.token().stop_requested()) return finish("other", "cancelled");
    if (ctx.Done()) return finish("timeout", "no answer in time");
    return finish("not-running", "cannot connect to the local port");
  }
  std::string body;
  while (body.size() < kAnswerLimit) {
    auto chunk = (*resp)->ReadChunk();
    if (!chunk || !*chunk) break;
    body += **chunk;
  }
  if (body.size() > kAnswerLimit) body.resize(kAnswerLimit);
  (*resp)->Close();
  const int status = (*resp)->status;
  if (status == 404) return finish("model-missing", "HTTP 404");
  if (status < 200 || status > 299) return finish("other", "HTTP " + std::string(http::StatusText(status)));
  Json j = Json::parse(body, nullptr, false);
  const Json* choices = j.is_object() && j.contains("choices") ? &j["choices"] : nullptr;
  if (!choices || !choices->is_array() || choices->empty()) {
    return finish("bad-answer", "the answer is not in the expected shape");
  }
  const Json& first = (*choices)[0];
  const Json msg = first.is_object() && first.contains("message") && first["message"].is_object() ? first["message"]
                                                                                                   : Json::object();
  std::string reply = stringAt(msg, "content");
  if (reply.empty()) reply = stringAt(msg, "reasoning");
  if (reply.empty()) return finish("bad-answer", "empty answer");
  r.OK = true;
  r.Reply = cutRunes(reply, kReplyRunes);
  return finish("ok", "");
}

namespace {

struct verifySlot {
  std::mutex mu;
  uint64_t generation = 0;
  std::function<void()> cancel;
};
verifySlot& slot() {
  static auto* s = new verifySlot();
  return *s;
}

}  // namespace

VerifyRun beginVerify(const Context& parent) {
  auto scope = std::make_shared<CancelScope>(parent);
  std::function<void()> cancel = [scope] { scope->cancel(); };
  uint64_t mine = 0;
  {
    verifySlot& s = slot();
    std::lock_guard lock(s.mu);
    if (s.cancel) s.cancel();
    mine = ++s.generation;
    s.cancel = cancel;
  }
  VerifyRun run;
  run.scope = scope;
  run.ctx = scope->ctx();
  run.done = [scope, mine] {
    {
      verifySlot& s = slot();
      std::lock_guard lock(s.mu);
      if (s.generation == mine) s.cancel = nullptr;
    }
    scope->cancel();
  };
  return run;
}

void cancelVerify() {
  std::function<void()> c;
  {
    verifySlot& s = slot();
    std::lock_guard lock(s.mu);
    c = s.cancel;
  }
  if (c) c();
}

}  // namespace deck::localstack
