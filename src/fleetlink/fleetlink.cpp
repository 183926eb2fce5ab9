#include "fleetlink/fleetlink.h"

#include "applog/applog.h"
#include "auth/oidc.h"
#include "auth/web.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "site/site.h"

namespace deck::fleetlink {

namespace {

std::string nowUTC() { return FormatRFC3339(Now().UTC()); }

bool modeReports(std::string_view mode) { return mode == "personal" || mode == "reseller" || mode == "enterprise"; }

}  // namespace

void to_json(Json& j, const Snapshot& s) {
  j = Json::object();
  j["schema_version"] = s.SchemaVersion;
  if (!s.DeploymentID.empty()) j["deployment_id"] = s.DeploymentID;
  Json meta = Json::object();
  if (s.Metadata) {
    for (const auto& [k, v] : *s.Metadata) meta[k] = v;
  }
  j["metadata"] = std::move(meta);
  j["agent"] = Json{{"version", s.Agent.Version}, {"mode", s.Agent.Mode}};
  if (!s.Components.empty()) {
    Json list = Json::array();
    for (const auto& c : s.Components) {
      Json h = {{"state", c.Health.State}, {"evidence_class", c.Health.EvidenceClass},
                {"observed_at", c.Health.ObservedAt}};
      if (!c.Health.Detail.empty()) h["detail"] = c.Health.Detail;
      list.push_back(Json{{"id", c.ID}, {"kind", c.Kind}, {"display_name", c.DisplayName}, {"health", std::move(h)}});
    }
    j["components"] = std::move(list);
  }
  j["observed_at"] = s.ObservedAt;
}

std::string_view HostOS() { return "linux"; }

std::string_view HostArch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

Snapshot BuildGUISnapshot(std::string_view siteID, std::string_view productID, std::string_view deploymentID,
                          std::string_view mode, std::optional<bool> hubHealthy, std::string_view version) {
  const std::string at = nowUTC();
  Snapshot s;
  s.Metadata = std::map<std::string, std::string>{{"os", std::string(HostOS())},
                                                  {"arch", std::string(HostArch())},
                                                  {"site_id", std::string(siteID)},
                                                  {"product_id", std::string(productID)}};
  s.SchemaVersion = 1;
  s.DeploymentID = std::string(deploymentID);
  s.Agent = AgentInfo{std::string(version), std::string(mode)};
  s.ObservedAt = at;
  if (hubHealthy) {
    const bool ok = *hubHealthy;
    s.Components.push_back(Component{"hub", "kavra.gantry", "Delivery Hub",
                                     Health{ok ? "ok" : "down", "blackbox", at, ok ? "hub probe ok" : "hub probe failed"}});
  }
  return s;
}

Result<void> Client::PostSnapshot(const Context& ctx, Snapshot s) const {
  const std::string base(TrimRight(TrimSpace(BaseURL), "/"));
  if (base.empty() || TrimSpace(Credential).empty()) return {};
  if (s.SchemaVersion == 0) s.SchemaVersion = 1;
  if (s.ObservedAt.empty()) s.ObservedAt = nowUTC();
  if (!s.Metadata) s.Metadata.emplace();
  // The agent credential never travels in clear text to a remote host.
  if (auto r = auth::requireSecureBase(base); !r) return Fail(Errorf("fleetlink: %w", r.error()));
  platform::http::ClientRequest req;
  req.method = "POST";
  req.url = base + "/api/v1/agent/snapshot";
  req.body = json::Marshal(Json(s), {.indent = ""});
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Bearer " + Credential);
  auto got = auth::roundTrip(ctx.WithTimeout(kPostLimit), std::move(req), kAnswerLimit);
  if (!got) return Fail(got.error().err);
  if (got->status < 200 || got->status > 299) {
    return Fail(Errorf("fleetlink: HTTP %d: %s", got->status, TrimSpace(got->body)));
  }
  return {};
}

bool ProbeHub(const Context& ctx, const std::string& baseURL) {
  platform::http::ClientRequest req;
  req.method = "HEAD";
  req.url = std::string(TrimRight(baseURL, "/")) + "/";
  // Any answer at all, whatever its status, means the hub is there.
  return auth::roundTrip(ctx.WithTimeout(kHubProbeLimit), std::move(req), 1).has_value();
}

Runner::Runner(Options opts) : opts_(std::move(opts)) {
  if (opts_.Interval.count() <= 0) opts_.Interval = std::chrono::seconds(60);
}

Runner::~Runner() {
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<Runner> NewRunner(Options opts) { return std::make_unique<Runner>(std::move(opts)); }

void Runner::Start(std::stop_token stop) {
  if (thread_.joinable()) return;
  thread_ = std::thread([this, stop] { applog::RunGuarded("fleetlink", [&] { loop(stop); }); });
}

void Runner::loop(std::stop_token outer) {
  std::stop_callback relay(outer, [this] { stop_.request_stop(); });
  const std::stop_token token = stop_.get_token();
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now();
  while (!token.stop_requested()) {
    Tick(Context(token));
    next += opts_.Interval;
    // A tick that overran its beat starts the next one at once, never two.
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
    std::unique_lock lock(mu);
    cv.wait_until(lock, token, next, [] { return false; });
  }
}

bool Runner::Tick(const Context& ctx) const {
  const std::string mode = opts_.Mode ? opts_.Mode() : std::string("personal");
  if (!modeReports(mode)) return false;
  auto rec = site::Load(opts_.Dir);
  if (!rec || !rec->FleetOptIn || rec->SiteID.empty() || rec->PendingRemote) return false;
  auto cred = site::LoadFleetCredential(opts_.Dir);
  if (!cred || cred->empty()) return false;
  std::string endpoint(TrimSpace(rec->FleetBaseURL));
  if (endpoint.empty()) endpoint = std::string(TrimSpace(opts_.FleetURL));
  if (endpoint.empty()) return false;
  std::optional<bool> hub;
  if (opts_.HubProbe && !rec->HubBaseURL.empty()) hub = opts_.HubProbe(ctx, rec->HubBaseURL);
  Snapshot snap = BuildGUISnapshot(rec->SiteID, rec->ProductID, rec->FleetDeploymentID, mode, hub, opts_.Version);
  if (auto r = Client{endpoint, *cred}.PostSnapshot(ctx, std::move(snap)); !r) {
    applog::Printf("[fleetlink] snapshot: %v", r.error());
    return false;
  }
  return true;
}

}  // namespace deck::fleetlink
