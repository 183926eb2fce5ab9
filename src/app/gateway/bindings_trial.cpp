// One small chat request through the running gateway, sent as a connected
// tool would send it (with that app's token), so the user sees the whole road
// answer before a real tool relies on it.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/gateway/register.h"
#include "app/services.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "gateway/server.h"
#include "platform/http/client.h"

namespace deck::app {

namespace {

namespace http = platform::http;
using Json = nlohmann::ordered_json;

// How much of the answer's text or of a refusal the page is shown.
constexpr size_t kShownBytes = 300;
constexpr auto kTrialTimeout = std::chrono::seconds(30);

struct GatewayTrialResult {
  bool ok = false;
  // Why it was not sent or did not succeed: "not_running", "no_app",
  // "no_model", "unreachable" or "refused"; empty when it succeeded.
  std::string code;
  std::string appId;
  std::string model;
  int status_code = 0;
  int64_t latency_ms = 0;
  std::string reply;
  std::string error;

  static constexpr std::string_view kTsName = "GatewayTrialResult";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("ok", &GatewayTrialResult::ok),
                      bind::Field("code", &GatewayTrialResult::code),
                      bind::Field("appId", &GatewayTrialResult::appId),
                      bind::Field("model", &GatewayTrialResult::model),
                      bind::Field("statusCode", &GatewayTrialResult::status_code),
                      bind::Field("latencyMs", &GatewayTrialResult::latency_ms),
                      bind::Field("reply", &GatewayTrialResult::reply),
                      bind::Field("error", &GatewayTrialResult::error)};
  }
};

GatewayTrialResult Refused(GatewayTrialResult out, std::string code, std::string error) {
  out.code = std::move(code);
  out.error = std::move(error);
  return out;
}

std::string Shown(std::string_view text) { return std::string(TruncateUTF8(TrimSpace(text), kShownBytes)); }

// The answer's text, or the message of the error object a refusal carries;
// the raw body when it is neither.
std::string AnswerText(const std::string& body, bool ok) {
  Json j = Json::parse(body, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    if (ok) {
      const Json* content = nullptr;
      if (auto c = j.find("choices"); c != j.end() && c->is_array() && !c->empty() && (*c)[0].is_object()) {
        if (auto m = (*c)[0].find("message"); m != (*c)[0].end() && m->is_object()) {
          if (auto t = m->find("content"); t != m->end() && t->is_string()) content = &*t;
        }
      }
      if (content) return Shown(content->get_ref<const std::string&>());
    } else if (auto e = j.find("error"); e != j.end()) {
      if (e->is_object()) {
        if (auto m = e->find("message"); m != e->end() && m->is_string()) return Shown(m->get_ref<const std::string&>());
      } else if (e->is_string()) {
        return Shown(e->get_ref<const std::string&>());
      }
    }
  }
  return Shown(body);
}

GatewayTrialResult SendGatewayTestRequest(std::string_view model) {
  GatewayTrialResult out;
  Services& core = Core();
  gateway::Server* gw = core.gatewaySrv.get();
  const gateway::Status st = gw ? gw->Status() : gateway::Status{};
  if (!st.Running) return Refused(std::move(out), "not_running", "gateway is not running");

  // The first connected app speaks for the tools; its token is what they send.
  std::optional<appreg::App> app;
  if (core.appRegistry) {
    for (auto& a : core.appRegistry->List()) {
      if (a.connected && !a.token.empty()) {
        app = std::move(a);
        break;
      }
    }
  }
  if (!app) return Refused(std::move(out), "no_app", "no tool is connected to the gateway");
  out.appId = app->id;

  out.model = std::string(TrimSpace(model));
  if (out.model.empty() && core.proxyMgr) out.model = core.proxyMgr->GetSettings().ModelForTool(app->id);
  if (out.model.empty()) return Refused(std::move(out), "no_model", "no model given and none is set for the tool");

  http::ClientRequest req;
  req.method = "POST";
  req.url = Sprintf("http://127.0.0.1:%d/v1/chat/completions", st.Port);
  req.header.Set("Authorization", "Bearer " + app->token);
  req.header.Set("Content-Type", "application/json");
  req.body = Json{{"model", out.model},
                  {"messages", Json::array({Json{{"role", "user"}, {"content", "ping"}}})},
                  {"max_tokens", 16},
                  {"stream", false}}
                 .dump();
  req.timeout = kTrialTimeout;
  req.follow_redirects = false;
  if (App* a = ActiveApp()) req.cancel = a->StopToken();

  const auto started = std::chrono::steady_clock::now();
  auto resp = http::Client().Do(req);
  if (!resp) return Refused(std::move(out), "unreachable", resp.error().message());
  auto body = (*resp)->ReadAll(size_t{1} << 20);
  out.latency_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  out.status_code = (*resp)->status;
  if (!body) return Refused(std::move(out), "unreachable", body.error().message());
  out.ok = out.status_code >= 200 && out.status_code < 300;
  if (out.ok) {
    out.reply = AnswerText(*body, true);
    return out;
  }
  return Refused(std::move(out), "refused", AnswerText(*body, false));
}

}  // namespace

Result<void> RegisterGatewayTrialBindings(bind::BindingTable& table) {
  return table.Register("SendGatewayTestRequest", [](std::string model) { return SendGatewayTestRequest(model); },
                        {"model"});
}

}  // namespace deck::app
