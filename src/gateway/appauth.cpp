#include "gateway/appauth.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "base/strings.h"
#include "gateway/errors.h"
#include "gateway/requestlog.h"
#include "gateway/server.h"

namespace deck::gateway {

namespace http = platform::http;

namespace {

// The request context of the HTTP layer carries no values, so the facts of
// each authenticated request in flight are found by its Request object. Every
// request adds and removes its entry, so the table is split by address: two
// requests seldom wait on the same lock.
struct MetaTable {
  std::shared_mutex mu;
  std::unordered_map<const http::Request*, std::shared_ptr<RequestMeta>> by_request;
};

MetaTable& Metas(const http::Request* req) {
  static constexpr size_t kShards = 64;
  static MetaTable shards[kShards];
  const auto a = reinterpret_cast<uintptr_t>(req);
  return shards[(a >> 4 ^ a >> 12) % kShards];
}

class MetaScope {
 public:
  MetaScope(const http::Request* req, std::shared_ptr<RequestMeta> meta) : req_(req) {
    MetaTable& t = Metas(req_);
    std::unique_lock lock(t.mu);
    t.by_request[req_] = std::move(meta);
  }
  ~MetaScope() {
    MetaTable& t = Metas(req_);
    std::unique_lock lock(t.mu);
    t.by_request.erase(req_);
  }
  MetaScope(const MetaScope&) = delete;
  MetaScope& operator=(const MetaScope&) = delete;

 private:
  const http::Request* req_;
};

bool Complete(const AuthHooks& h) {
  return h.extractClientToken && h.isGeminiPath && h.writeOpenAIError && h.writeGeminiError && h.generateRequestID;
}

}  // namespace

std::shared_ptr<RequestMeta> getMeta(const http::Request& req) {
  MetaTable& t = Metas(&req);
  std::shared_lock lock(t.mu);
  auto it = t.by_request.find(&req);
  return it == t.by_request.end() ? nullptr : it->second;
}

namespace {

// The check itself; seen receives the request's identity record once made,
// so the request's log line can name the app, model and channel.
std::function<void(http::Request&, http::ResponseWriter&, std::shared_ptr<RequestMeta>&)> authenticated(
    Server& s, http::Handler next) {
  return [&s, next = std::move(next)](http::Request& req, http::ResponseWriter& w, std::shared_ptr<RequestMeta>& seen) {
    const AuthHooks& hooks = s.hot().auth;
    if (!Complete(hooks)) {
      // Never let a request through unchecked.
      http::WriteError(w, "gateway authentication is not available in this build", 401);
      return;
    }
    const std::string path = req.Path();
    const bool gemini = hooks.isGeminiPath(path);
    // Each client hears the refusal in its own dialect, naming the header it sends.
    const bool anthropic = !gemini && dialectOfPath(path) == Dialect::kAnthropic;
    std::string token = hooks.extractClientToken(req);
    if (token.empty()) {
      if (gemini) {
        hooks.writeGeminiError(w, 401, kMissingKeyGemini);
      } else if (anthropic) {
        writeRefusal(w, Dialect::kAnthropic, 401, "missing_api_key", kMissingKeyAnthropic);
      } else {
        hooks.writeOpenAIError(w, 401, "missing_api_key", kMissingKeyOpenAI);
      }
      return;
    }
    appreg::Registry* reg = s.registry();
    std::string app_id = reg ? reg->LookupByToken(token) : std::string();
    if (app_id.empty()) {
      if (gemini) {
        hooks.writeGeminiError(w, 401, kInvalidKey);
      } else if (anthropic) {
        writeRefusal(w, Dialect::kAnthropic, 401, "invalid_api_key", kInvalidKey);
      } else {
        hooks.writeOpenAIError(w, 401, "invalid_api_key", kInvalidKey);
      }
      return;
    }
    s.touchLastSeen(app_id);
    auto ownership = reg->LookupOwnership(app_id);

    std::string request_id = std::string(TrimSpace(req.header.Get("Idempotency-Key")));
    if (request_id.empty()) request_id = std::string(TrimSpace(req.header.Get("X-Request-Id")));
    if (request_id.empty()) request_id = hooks.generateRequestID();

    auto meta = std::make_shared<RequestMeta>();
    meta->AppID = app_id;
    meta->StartTime = Now();
    meta->RequestID = std::move(request_id);
    meta->OwnerEmployeeID = std::move(ownership.owner_employee_id);
    meta->CostCenter = std::move(ownership.cost_center);
    seen = meta;
    MetaScope scope(&req, std::move(meta));
    next(req, w);
  };
}

}  // namespace

http::Handler withAuth(Server& s, http::Handler next) {
  auto checked = authenticated(s, std::move(next));
  return [checked = std::move(checked)](http::Request& req, http::ResponseWriter& w) {
    const auto started = std::chrono::steady_clock::now();
    StatusRecorder rec(w);
    std::shared_ptr<RequestMeta> meta;
    checked(req, rec, meta);
    LogRequest(req.method, req.Path(), meta.get(), rec.status(),
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
  };
}

}  // namespace deck::gateway
