#include "gateway/routes.h"

#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/fmt.h"
#include "base/strings.h"
#include "gateway/appauth.h"
#include "gateway/server.h"

#ifndef DECK_SOURCE_REPO_URL
#define DECK_SOURCE_REPO_URL "https://github.com/kavra-deck/kavra-deck"
#endif

namespace deck::gateway {

namespace http = platform::http;

const Error& ErrBalanceUnavailable() {
  static const Error& e = *new Error("login required or billing unavailable");
  return e;
}

namespace {

std::atomic<std::shared_ptr<const std::string>> g_source_version;

// Sorted keys and a final newline, as the status routes answer.
void WriteJSON(http::ResponseWriter& w, int status, const nlohmann::json& body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

// Every route answers only a client that addressed this machine's loopback
// listener: a web page reaching 127.0.0.1 through a rebound DNS name sends
// its own host name and is turned away, from the model routes as well, since
// a page may hold a key or ride on a connected app's token.
http::Handler LoopbackOnly(Server& s, http::Handler next) {
  return [&s, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    if (!IsLoopbackHost(req.host, s.listenPort())) {
      WriteJSON(w, 403, {{"error", "forbidden: the Host header must be 127.0.0.1 or localhost"}});
      return;
    }
    next(req, w);
  };
}

void handleHealth(Server& s, http::Request&, http::ResponseWriter& w) {
  auto st = s.Status();
  WriteJSON(w, 200, {{"running", st.Running}, {"status", "ok"}, {"uptime", st.Uptime}});
}

void handleDeckStatus(Server& s, http::Request&, http::ResponseWriter& w) {
  auto st = s.Status();
  int connected = s.registry() ? s.registry()->ConnectedCount() : 0;
  WriteJSON(w, 200,
            {{"connectedApps", connected}, {"port", st.Port}, {"running", st.Running},
             {"totalRequests", st.TotalRequests}});
}

void handleDeckBalance(Server& s, http::Request& req, http::ResponseWriter& w) {
  BalanceFn fn = s.balanceFn();
  if (!fn) {
    WriteJSON(w, 503, {{"error", ErrBalanceUnavailable().message()}});
    return;
  }
  CallContext ctx{req.StopToken(), std::chrono::steady_clock::now() + std::chrono::seconds(5)};
  auto value = fn(ctx);
  if (!value && Is(value.error(), ErrBalanceUnavailable())) {
    WriteJSON(w, 503, {{"error", ErrBalanceUnavailable().message()}});
    return;
  }
  if (!value) {
    int status = ctx.Ended() ? 504 : 502;
    WriteJSON(w, status, {{"error", Sprintf("balance query failed: %v", value.error())}});
    return;
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(value->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

// A road this build does not carry yet answers in the caller's dialect.
http::Handler Absent(Server& s, std::string_view road, bool anthropic) {
  return [&s, road = std::string(road), anthropic](http::Request& req, http::ResponseWriter& w) {
    std::string message = Sprintf("the %s road is not available in this build of the gateway", road);
    AuthHooks hooks = s.authHooks();
    if (anthropic) {
      nlohmann::ordered_json body = {{"type", "error"}, {"error", {{"type", "api_error"}, {"message", message}}}};
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(501);
      (void)w.Write(body.dump());
    } else if (hooks.isGeminiPath && hooks.isGeminiPath(req.Path())) {
      hooks.writeGeminiError(w, 501, message);
    } else {
      hooks.writeOpenAIError(w, 501, "not_implemented", message);
    }
  };
}

// The road's handler as installed at the time of each request.
http::Handler Road(Server& s, http::Handler RoadHandlers::*field, std::string_view name, bool anthropic = false) {
  auto absent = Absent(s, name, anthropic);
  return [&s, field, absent](http::Request& req, http::ResponseWriter& w) {
    const http::Handler& h = s.hot().roads.*field;
    if (h) {
      h(req, w);
    } else {
      absent(req, w);
    }
  };
}

}  // namespace

const Error& ErrBodyLimit() {
  static const Error& err = *new Error("body exceeds gateway limit");
  return err;
}

http::ServeMux registerRoutes(Server& s) {
  http::ServeMux mux;
  auto add = [&mux, &s](std::string pattern, http::Handler h) {
    (void)mux.Handle(std::move(pattern), LoopbackOnly(s, std::move(h)));
  };
  auto proxy = [&s] { return withAuth(s, Road(s, &RoadHandlers::handleProxy, "OpenAI")); };
  add("/v1/chat/completions", proxy());
  add("/v1/completions", proxy());
  add("/v1/embeddings", proxy());
  add("/v1/models", proxy());
  add("/v1/messages", withAuth(s, Road(s, &RoadHandlers::handleAnthropicMessages, "Anthropic Messages", true)));
  add("/v1beta/", withAuth(s, Road(s, &RoadHandlers::handleGemini, "Gemini")));
  add("/v1/models/", withAuth(s, Road(s, &RoadHandlers::handleV1Models, "model path")));
  add("/v1/responses", withAuth(s, Road(s, &RoadHandlers::handleResponses, "Responses")));
  add("/v1/responses/", withAuth(s, Road(s, &RoadHandlers::handleResponses, "Responses")));
  add("/v1/", proxy());
  add("/health", [&s](http::Request& r, http::ResponseWriter& w) { handleHealth(s, r, w); });
  add("/deck/v1/status",
      WithSourceHeader([&s](http::Request& r, http::ResponseWriter& w) { handleDeckStatus(s, r, w); }));
  add("/deck/v1/balance", [&s](http::Request& r, http::ResponseWriter& w) { handleDeckBalance(s, r, w); });
  add("/deck/v1/models", proxy());
  return mux;
}

Result<std::string> readBodyCapped(http::Request& req, size_t limit) {
  auto body = req.ReadBody(limit);
  if (!body) {
    if (Is(body.error(), http::ErrBodyTooLarge)) return Fail(ErrBodyLimit());
    return Fail(body.error());
  }
  return body;
}

Result<std::string> readRequestBody(http::Request& req) {
  if (req.content_length > static_cast<int64_t>(kMaxRequestBody)) return Fail(ErrBodyLimit());
  return readBodyCapped(req, kMaxRequestBody);
}

void SetSourceVersion(std::string_view version) {
  g_source_version.store(std::make_shared<const std::string>(TrimSpace(version)));
}

std::string SourceCodeURL() {
  auto v = g_source_version.load();
  return SourceCodeURLFor(v ? *v : std::string());
}

std::string SourceCodeURLFor(std::string_view version) {
  static const RE2 release(R"(^v?(\d+\.\d+\.\d+(?:[-+][0-9A-Za-z.-]+)?)$)");
  std::string base = DECK_SOURCE_REPO_URL;
  std::string captured;
  if (RE2::FullMatch(TrimSpace(version), release, &captured)) return base + "/tree/v" + captured;
  return base;
}

void SetSourceHeaders(http::ResponseWriter& w) {
  std::string url = SourceCodeURL();
  w.header().Set("X-Source-Code", url);
  w.header().Add("Link", "<" + url + ">; rel=\"license\"; title=\"AGPL-3.0 Corresponding Source\"");
}

http::Handler WithSourceHeader(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    SetSourceHeaders(w);
    next(req, w);
  };
}

bool IsLoopbackHost(std::string_view host, int port) {
  std::string_view name = host;
  std::string_view port_text;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
    int p = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || p != port) return false;
  }
  return name == "127.0.0.1" || ToLowerASCII(name) == "localhost";
}

}  // namespace deck::gateway
