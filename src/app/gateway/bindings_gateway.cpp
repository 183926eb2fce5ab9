// The gateway's front-end methods: start and stop, status, settings and URL,
// and a reachability probe of the configured upstream.
#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/gateway/gateway_audit.h"
#include "app/gateway/register.h"
#include "app/services.h"
#include "applog/applog.h"
#include "base/fmt.h"
#include "gateway/server.h"
#include "platform/http/client.h"

namespace deck::app {

namespace {

namespace http = platform::http;
using Json = nlohmann::ordered_json;

const Error& ErrNoGateway() {
  static const Error& err = *new Error("gateway not initialized");
  return err;
}

struct UpstreamHealthResult {
  bool reachable = false;
  int64_t latency_ms = -1;
  int status_code = 0;
  std::string endpoint;
  std::string error;

  static constexpr std::string_view kTsName = "UpstreamHealthResult";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("reachable", &UpstreamHealthResult::reachable),
                      bind::Field("latencyMs", &UpstreamHealthResult::latency_ms),
                      bind::Field("statusCode", &UpstreamHealthResult::status_code),
                      bind::Field("endpoint", &UpstreamHealthResult::endpoint),
                      bind::Field("error", &UpstreamHealthResult::error)};
  }
};

std::stop_token AppContext() {
  App* app = ActiveApp();
  return app ? app->StopToken() : std::stop_token{};
}

// The activity operation of a start or stop, when an application is running.
std::optional<activity::Op> OpenOp(std::string_view id, std::string_view zh, std::string_view en) {
  App* app = ActiveApp();
  if (!app) return std::nullopt;
  return app->activityBus().Op(id, zh, en);
}

}  // namespace

Result<void> StartGateway() {
  gateway::Server* gw = Core().gatewaySrv.get();
  if (!gw) return Fail(ErrNoGateway());
  auto op = OpenOp("gateway-start", "启动本地网关", "Starting local gateway");
  syncGatewayUpstream();
  auto r = gw->Start(AppContext());
  if (!r) {
    if (op) op->Error(r.error().message());
    return r;
  }
  if (op) op->Done("网关已启动", "Gateway started");
  return {};
}

namespace {

Result<void> StopGateway() {
  gateway::Server* gw = Core().gatewaySrv.get();
  if (!gw) return Fail(ErrNoGateway());
  auto op = OpenOp("gateway-stop", "停止本地网关", "Stopping local gateway");
  auto r = gw->Stop();
  if (!r) {
    if (op) op->Error(r.error().message());
    return r;
  }
  if (op) op->Done("网关已停止", "Gateway stopped");
  return {};
}

UpstreamHealthResult PingGatewayUpstream() {
  UpstreamHealthResult out;
  proxy::ProxyManager* mgr = Core().proxyMgr.get();
  if (!mgr) {
    out.error = "proxy manager not initialized";
    return out;
  }
  auto settings = mgr->GetSettings();
  if (settings.APIEndpoint.empty()) {
    out.error = "no upstream configured";
    return out;
  }
  out.endpoint = settings.APIEndpoint;
  http::ClientRequest req;
  // An endpoint given as ".../v1" must not become ".../v1/v1/models".
  req.url = gateway::NormalizeChannelBaseURL(settings.APIEndpoint) + "/v1/models";
  req.timeout = std::chrono::seconds(10);
  req.follow_redirects = false;  // a 3xx is the answer
  req.cancel = AppContext();
  const std::string& key = !settings.APIKey.empty() ? settings.APIKey : settings.UserToken;
  if (!key.empty()) req.header.Set("Authorization", "Bearer " + key);
  auto started = std::chrono::steady_clock::now();
  auto resp = http::Client().Do(req);
  if (!resp) {
    out.error = resp.error().message();
    return out;
  }
  out.latency_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  out.status_code = (*resp)->status;
  // A 404 means the address is not a model API (a wrong path), not that it works.
  out.reachable = out.status_code < 500 && out.status_code != 404;
  (*resp)->Close();
  return out;
}

// The fields the call carries over the settings in force: a page that
// sends only the port must not wipe the upstream address and key.
Result<void> SaveGatewayConfig(const Json& partial) {
  gateway::Server* gw = Core().gatewaySrv.get();
  if (!gw) return Fail(ErrNoGateway());
  if (!partial.is_object()) return Fail(Error("gateway: settings must be an object with fields of the right types"));
  if (auto it = partial.find("port"); it != partial.end()) {
    if (!it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > 65535) {
      return Fail(Errorf("port: 端口 %s 无效：请填 1 到 65535 之间的整数", it->dump()));
    }
  }
  const Json before = gateway::ToJSON(gw->GetConfig());
  Json merged = before;
  for (auto it = partial.begin(); it != partial.end(); ++it) merged[it.key()] = it.value();
  auto cfg = gateway::ConfigFromJSON(merged);
  if (!cfg) return Fail(cfg.error());
  auto saved = gw->SaveConfig(std::move(*cfg));
  RecordGatewaySettings(before, gateway::ToJSON(gw->GetConfig()), saved);
  return saved;
}

// Local calendar arithmetic as the usage views count it; mktime normalises
// a day that does not exist in the earlier month (31 March less one month is
// 3 March) as the rest of the program does.
Time LocalShift(const Time& now, int months, bool midnight) {
  std::time_t secs = static_cast<std::time_t>(now.Unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_mon -= months;
  if (midnight) tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return Time::FromUnix(static_cast<int64_t>(std::mktime(&tm)), midnight ? 0 : now.UnixNano() % 1'000'000'000);
}

}  // namespace

std::pair<Time, Time> periodToRange(std::string_view period, const Time& now) {
  if (period == "week") return {now - std::chrono::hours(24 * 7), now};
  if (period == "month") return {LocalShift(now, 1, false), now};
  return {LocalShift(now, 0, true), now};
}

Json RequestLogEntryJSON(const metering::Record& r) {
  Json j;
  j["id"] = r.ID;
  j["timestamp"] = FormatRFC3339(r.Timestamp).substr(0, 19);
  j["appId"] = r.AppID;
  j["model"] = r.Model;
  j["tokensIn"] = r.TokensIn;
  j["tokensOut"] = r.TokensOut;
  j["latencyMs"] = r.LatencyMs;
  j["statusCode"] = r.StatusCode;
  j["cached"] = r.CachedHit;
  if (!r.ErrorMessage.empty()) j["error"] = r.ErrorMessage;
  if (!r.ServedBy.empty()) j["servedBy"] = r.ServedBy;
  if (!r.MatchedBy.empty()) j["matchedBy"] = r.MatchedBy;
  return j;
}

Json GetRequestLog(int count, std::string_view app_id, std::string_view model) {
  Json out = Json::array();
  metering::Store* meter = Core().meterStore.get();
  if (!meter) return out;
  if (count < 1 || count > 200) count = 50;
  auto records = meter->RecentRecords(count * 2);
  for (auto it = records.rbegin(); it != records.rend() && static_cast<int>(out.size()) < count; ++it) {
    if (!app_id.empty() && it->AppID != app_id) continue;
    if (!model.empty() && it->Model != model) continue;
    out.push_back(RequestLogEntryJSON(*it));
  }
  return out;
}

void syncGatewayUpstream() {
  gateway::Server* gw = Core().gatewaySrv.get();
  proxy::ProxyManager* mgr = Core().proxyMgr.get();
  if (!gw || !mgr) return;
  auto settings = mgr->GetSettings();
  const std::string& key = !settings.APIKey.empty() ? settings.APIKey : settings.UserToken;
  if (auto r = gw->UpdateUpstream(settings.APIEndpoint, key); !r) {
    // The new values are in effect; only their copy on disk is stale.
    applog::Printf("gateway: saving the upstream settings failed: %v", r.error());
  }
}

Result<void> RegisterGatewayServerBindings(bind::BindingTable& table) {
  auto gw = [] { return Core().gatewaySrv.get(); };
  if (auto r = table.Register("GetGatewayStatus",
                              [gw]() -> gateway::Status { return gw() ? gw()->Status() : gateway::Status{}; });
      !r) {
    return r;
  }
  if (auto r = table.Register("StartGateway", [] { return StartGateway(); }); !r) return r;
  if (auto r = table.Register("StopGateway", [] { return StopGateway(); }); !r) return r;
  if (auto r = table.Register("GetGatewayConfig",
                              [gw]() -> gateway::Config { return gw() ? gw()->GetConfig() : gateway::Config{}; });
      !r) {
    return r;
  }
  if (auto r = table.Register("SaveGatewayConfig", [](Json cfg) { return SaveGatewayConfig(cfg); }, {"cfg"});
      !r) {
    return r;
  }
  if (auto r = table.Register("GetGatewayURL", [gw]() -> std::string { return gw() ? gw()->Status().URL : ""; });
      !r) {
    return r;
  }
  if (auto r = table.Register("PingGatewayUpstream", [] { return PingGatewayUpstream(); }); !r) return r;

  // Usage views over the metering store; empty without one.
  auto meter = [] { return Core().meterStore.get(); };
  auto list = [](const auto& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(metering::ToJSON(item));
    return out;
  };
  if (auto r = table.Register("GetTodaySummary",
                              [meter]() -> Json {
                                return metering::ToJSON(meter() ? meter()->TodaySummary() : metering::DailySummary{});
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register("GetDaySummaries",
                              [meter, list](int days) -> Json {
                                if (!meter()) return Json::array();
                                if (days < 1 || days > 90) days = 30;
                                return list(meter()->DaySummaries(days));
                              },
                              {"days"});
      !r) {
    return r;
  }
  if (auto r = table.Register("GetAppSummaries",
                              [meter, list](std::string period) -> Json {
                                if (!meter()) return Json::array();
                                auto [from, to] = periodToRange(period, Now());
                                return list(meter()->AppSummaries(from, to));
                              },
                              {"period"});
      !r) {
    return r;
  }
  if (auto r = table.Register("GetModelSummaries",
                              [meter, list](std::string period) -> Json {
                                if (!meter()) return Json::array();
                                auto [from, to] = periodToRange(period, Now());
                                return list(meter()->ModelSummaries(from, to));
                              },
                              {"period"});
      !r) {
    return r;
  }
  if (auto r = table.Register("GetModelSpeedSummaries",
                              [meter, list](std::string period) -> Json {
                                if (!meter()) return Json::array();
                                auto [from, to] = periodToRange(period, Now());
                                return list(meter()->ModelSpeedSummaries(from, to));
                              },
                              {"period"});
      !r) {
    return r;
  }
  if (auto r = table.Register("GetRecentActivity",
                              [meter, list](int count) -> Json {
                                if (!meter()) return Json::array();
                                if (count < 1 || count > 100) count = 20;
                                return list(meter()->RecentActivity(count));
                              },
                              {"count"});
      !r) {
    return r;
  }
  return table.Register(
      "GetRequestLog",
      [](int count, std::string app_id, std::string model) -> Json { return GetRequestLog(count, app_id, model); },
      {"count", "appId", "model"});
}

}  // namespace deck::app
