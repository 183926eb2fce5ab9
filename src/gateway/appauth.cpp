#include "gateway/appauth.h"

#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "base/strings.h"
#include "gateway/server.h"

namespace deck::gateway {

namespace http = platform::http;

namespace {

// The request context of the HTTP layer carries no values, so the facts of
// each authenticated request in flight are found by its Request object.
struct MetaTable {
  std::shared_mutex mu;
  std::unordered_map<const http::Request*, std::shared_ptr<RequestMeta>> by_request;
};

MetaTable& Metas() {
  static MetaTable t;
  return t;
}

class MetaScope {
 public:
  MetaScope(const http::Request* req, std::shared_ptr<RequestMeta> meta) : req_(req) {
    std::unique_lock lock(Metas().mu);
    Metas().by_request[req_] = std::move(meta);
  }
  ~MetaScope() {
    std::unique_lock lock(Metas().mu);
    Metas().by_request.erase(req_);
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
  std::shared_lock lock(Metas().mu);
  auto it = Metas().by_request.find(&req);
  return it == Metas().by_request.end() ? nullptr : it->second;
}

http::Handler withAuth(Server& s, http::Handler next) {
  return [&s, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    AuthHooks hooks = s.authHooks();
    if (!Complete(hooks)) {
      // Never let a request through unchecked.
      http::WriteError(w, "gateway authentication is not available in this build", 401);
      return;
    }
    const bool gemini = hooks.isGeminiPath(req.Path());
    std::string token = hooks.extractClientToken(req);
    if (token.empty()) {
      if (gemini) {
        hooks.writeGeminiError(w, 401, kMissingKeyGemini);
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
    MetaScope scope(&req, std::move(meta));
    next(req, w);
  };
}

}  // namespace deck::gateway
