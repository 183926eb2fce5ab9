// The site methods and hooks. Every call builds its site service afresh from
// the settings and the sign-in, so a changed platform address or a new
// sign-in take effect at once.
#include <cstdlib>
#include <memory>
#include <mutex>

#include "app/app.h"
#include "app/auth/register.h"
#include "app/delivery/register.h"
#include "app/neighbours.h"
#include "app/services.h"
#include "app/site/register.h"
#include "app/tools/tools_front.h"
#include "appconfig/settings.h"
#include "applog/applog.h"
#include "base/files.h"
#include "base/strings.h"
#include "datadir/datadir.h"

namespace deck::bind {

// The record's keys as site.json writes them (snake_case, empty ones left out).
inline constexpr std::string_view kSiteRecordFields =
    "  site_id?: string\n"
    "  role?: string\n"
    "  product_id: string\n"
    "  install_id: string\n"
    "  hub_tenant_slug?: string\n"
    "  hub_base_url?: string\n"
    "  fleet_deployment_id?: string\n"
    "  fleet_base_url?: string\n"
    "  fleet_opt_in: boolean\n"
    "  pending_remote?: boolean\n"
    "  parent_site_id?: string\n"
    "  display_name?: string\n";

template <>
struct TsRecord<site::Record> {
  static constexpr std::string_view kName = "SiteRecord";
  static std::string Declaration() {
    return "export interface SiteRecord {\n" + std::string(kSiteRecordFields) + "}\n";
  }
};

template <>
struct TsRecord<site::Status> {
  static constexpr std::string_view kName = "SiteStatus";
  static std::string Declaration() {
    return "export interface SiteStatus {\n" + std::string(kSiteRecordFields) +
           "  enrolled: boolean\n"
           "  can_enroll: boolean\n"
           "  fleet_linked: boolean\n"
           "  has_fleet_cred: boolean\n"
           "  mode_role?: string\n"
           "  blocked_reason?: string\n"
           "}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

constexpr std::chrono::seconds kSiteCallLimit{20};

std::string dataDir() { return datadir::AppDataBaseDir(); }

// A background hook's own limit, not tied to a page call.
Context hookContext() { return Context().WithTimeout(kSiteCallLimit); }

Result<void> refuseWhenLocked() {
  if (siteLocked()) return Fail(site::ErrEndUserCannotEnroll());
  return {};
}

// BindHub's outcome for the page: a failed local write is the error; a
// refused platform patch only goes to the log.
Result<site::Record> boundOrError(site::Service::BindOutcome out, std::string_view logFormat) {
  if (out.err) {
    if (out.record.InstallID.empty()) return Fail(*out.err);
    applog::Printf(logFormat, *out.err);
  }
  return out.record;
}

// 60 seconds; KAVRA_FLEET_INTERVAL_MS (a positive number of milliseconds)
// lets tests watch several beats.
std::chrono::milliseconds fleetInterval() {
  if (auto v = Getenv("KAVRA_FLEET_INTERVAL_MS")) {
    char* end = nullptr;
    const long long ms = std::strtoll(v->c_str(), &end, 10);
    if (end && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(60);
}

std::mutex& runnerMu() {
  static std::mutex mu;
  return mu;
}
// Lives until the process ends: it stops with the application's context.
fleetlink::Runner*& runnerSlot() {
  static fleetlink::Runner* runner = nullptr;
  return runner;
}

}  // namespace

std::string currentAppMode() {
  auto s = appconfig::LoadAppSettings();
  if (!s) return "";
  std::string mode = ToLowerASCII(TrimSpace(s->appMode));
  // Until the user picks a mode the program runs as a personal install.
  return mode.empty() ? appconfig::ModePersonal.String() : mode;
}

bool siteLocked() {
  if (currentAppMode() == appconfig::ModeEndUser.String()) return true;
  auto s = appconfig::LoadAppSettings();
  return s && s->appMode == appconfig::ModeEndUser.String();
}

site::Service newSiteService() {
  std::string token;
  if (ActiveApp()) {
    if (auth::Session* session = Core().authSession.get()) token = session->GetAccessToken();
  }
  return site::Service{dataDir(), site::Client{platformURLFromSettings(), token}};
}

Result<site::Status> SiteGetStatus() { return newSiteService().Status(currentAppMode()); }

Result<site::Record> SiteEnroll() {
  if (auto r = refuseWhenLocked(); !r) return Fail(r.error());
  auto rec = newSiteService().Enroll(AppContext(kSiteCallLimit), currentAppMode());
  if (!rec) return rec;
  ensureFleetLinkRunner();
  return rec;
}

Result<site::Record> SiteBindHub(const std::string& slug, const std::string& hubURL) {
  if (auto r = refuseWhenLocked(); !r) return Fail(r.error());
  return boundOrError(newSiteService().BindHub(AppContext(kSiteCallLimit), currentAppMode(), slug, hubURL),
                      "[site] BindHub remote: %v");
}

Result<site::Record> SiteSetFleetOptIn(bool on) {
  if (siteLocked()) on = false;
  auto rec = newSiteService().SetFleetOptIn(currentAppMode(), on);
  if (!rec) return rec;
  if (on) ensureFleetLinkRunner();
  return rec;
}

Result<site::Record> SiteSyncResellerHub() {
  if (auto r = refuseWhenLocked(); !r) return Fail(r.error());
  auto settings = appconfig::LoadAppSettings();
  if (!settings) return Fail(settings.error());
  const std::string mode = currentAppMode();
  site::Service svc = newSiteService();
  const Context ctx = AppContext(kSiteCallLimit);
  if (auto rec = svc.Enroll(ctx, mode); !rec) return rec;
  site::Service::BindOutcome out = svc.BindHub(ctx, mode, settings->reseller.tenantSlug, settings->reseller.hubUrl);
  if (out.err) return boundOrError(std::move(out), "[site] SyncResellerHub remote: %v");
  const std::string name(TrimSpace(settings->reseller.displayName));
  if (name.empty()) return out.record;
  // A failed write of the name is reported like every other failed site write.
  return site::Mutate(svc.dir, [&](site::Record& r) -> Result<void> {
    r.DisplayName = name;
    return {};
  });
}

Result<site::Record> SiteFleetLink() {
  if (auto r = refuseWhenLocked(); !r) return Fail(r.error());
  auto rec = newSiteService().FleetLink(AppContext(kSiteCallLimit), currentAppMode());
  if (!rec) return rec;
  ensureFleetLinkRunner();
  return rec;
}

void siteEnrollAfterAuth() {
  const std::string mode = currentAppMode();
  if (site::RoleForMode(mode).empty()) return;
  site::Service svc = newSiteService();
  const Context ctx = hookContext();
  if (auto rec = svc.Enroll(ctx, mode); !rec) {
    applog::Printf("[site] enroll after auth: %v", rec.error());
    return;
  }
  if (mode == "reseller") {
    if (auto s = appconfig::LoadAppSettings(); s && (!s->reseller.tenantSlug.empty() || !s->reseller.hubUrl.empty())) {
      auto out = svc.BindHub(ctx, mode, s->reseller.tenantSlug, s->reseller.hubUrl);
      if (out.err) applog::Printf("[site] bind hub after auth: %v", *out.err);
    }
  }
  // It sends nothing until the user opts in.
  ensureFleetLinkRunner();
}

void siteAfterResellerProvision(const std::string& hubURL, const std::string& slug, const std::string& displayName) {
  const std::string mode = currentAppMode();
  if (mode != "reseller") return;
  site::Service svc = newSiteService();
  const Context ctx = hookContext();
  if (auto rec = svc.Enroll(ctx, mode); !rec) {
    applog::Printf("[site] enroll after reseller provision: %v", rec.error());
    return;
  }
  auto out = svc.BindHub(ctx, mode, slug, hubURL);
  if (out.err) applog::Printf("[site] bind after reseller provision: %v", *out.err);
  if (!displayName.empty()) {
    (void)site::Mutate(svc.dir, [&](site::Record& r) -> Result<void> {
      r.DisplayName = displayName;
      return {};
    });
  }
  if (!ActiveApp()) return;
  // A reseller's hub always reports to the fleet.
  if (auto rec = site::Load(svc.dir); rec && !rec->FleetOptIn) (void)svc.SetFleetOptIn(mode, true);
  ensureFleetLinkRunner();
}

void installSiteHooks() {
  siteEnrollAfterAuthHook() = siteEnrollAfterAuth;
  siteAfterResellerProvisionHook() = siteAfterResellerProvision;
}

void ensureFleetLinkRunner() {
  std::lock_guard lock(runnerMu());
  fleetlink::Runner*& slot = runnerSlot();
  if (slot) return;
  fleetlink::Options o;
  o.Dir = dataDir();
  o.Version = GetAppVersion();
  o.FleetURL = std::string(TrimSpace(Getenv("KAVRA_FLEET_URL").value_or("")));
  o.Interval = fleetInterval();
  o.HubProbe = fleetlink::ProbeHub;
  o.Mode = currentAppMode;
  slot = fleetlink::NewRunner(std::move(o)).release();
  App* app = ActiveApp();
  slot->Start(app ? app->StopToken() : std::stop_token());
}

const fleetlink::Runner* fleetLinkRunner() {
  std::lock_guard lock(runnerMu());
  return runnerSlot();
}

Result<void> RegisterSiteBindings(bind::BindingTable& table) {
  installSiteHooks();
  if (auto r = table.Register("SiteGetStatus", [] { return SiteGetStatus(); }); !r) return r;
  if (auto r = table.Register("SiteEnroll", [] { return SiteEnroll(); }); !r) return r;
  if (auto r = table.Register("SiteBindHub", [](const std::string& slug, const std::string& url) {
        return SiteBindHub(slug, url);
      });
      !r) {
    return r;
  }
  if (auto r = table.Register("SiteSetFleetOptIn", [](bool on) { return SiteSetFleetOptIn(on); }); !r) return r;
  if (auto r = table.Register("SiteSyncResellerHub", [] { return SiteSyncResellerHub(); }); !r) return r;
  return table.Register("SiteFleetLink", [] { return SiteFleetLink(); });
}

}  // namespace deck::app
