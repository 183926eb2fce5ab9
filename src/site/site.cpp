#include "site/site.h"

#include <openssl/rand.h>

#include <mutex>

#include "atomicfile/atomicfile.h"
#include "auth/oidc.h"
#include "auth/web.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/http/server.h"
#include "secretbox/secretbox.h"

namespace deck::site {

namespace {

// Serialises EnsureInstallID and Mutate so concurrent hooks and page calls
// never mint two install ids or interleave their edits.
std::mutex& moduleMu() {
  static std::mutex mu;
  return mu;
}

std::string recordPath(std::string_view dir) { return JoinPath(dir, kRecordFile); }
std::string credPath(std::string_view dir) { return JoinPath(dir, kFleetCredFile); }

std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool flag(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

Result<std::string> randomID(std::string_view prefix) {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Fail(Error("site: random source failed"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<Record> ensureLocked(std::string_view dir) {
  auto r = Load(dir);
  if (!r) return r;
  if (r->InstallID.empty()) {
    auto id = NewInstallID();
    if (!id) return Fail(id.error());
    r->InstallID = *id;
    r->ProductID = std::string(kProductID);
    if (auto s = Save(dir, *r); !s) return Fail(s.error());
  }
  return r;
}

}  // namespace

Role RoleForMode(std::string_view mode) {
  if (mode == "personal" || mode == "enterprise") return RoleTenant;
  if (mode == "reseller") return RoleReseller;
  return {};
}

bool CanEnroll(std::string_view mode) { return !RoleForMode(mode).empty(); }

const Error& ErrNotEnrolled() {
  static const Error& e = *new Error("site: not enrolled");
  return e;
}
const Error& ErrPendingRemoteEnroll() {
  static const Error& e = *new Error("site: pending remote enroll");
  return e;
}
const Error& ErrEndUserCannotEnroll() {
  static const Error& e = *new Error("site: enduser cannot enroll or mutate L1 site");
  return e;
}

void to_json(Json& j, const Record& r) {
  j = Json::object();
  if (!r.SiteID.empty()) j["site_id"] = r.SiteID;
  if (!r.role.empty()) j["role"] = r.role.str();
  j["product_id"] = r.ProductID;
  j["install_id"] = r.InstallID;
  if (!r.HubTenantSlug.empty()) j["hub_tenant_slug"] = r.HubTenantSlug;
  if (!r.HubBaseURL.empty()) j["hub_base_url"] = r.HubBaseURL;
  if (!r.FleetDeploymentID.empty()) j["fleet_deployment_id"] = r.FleetDeploymentID;
  if (!r.FleetBaseURL.empty()) j["fleet_base_url"] = r.FleetBaseURL;
  j["fleet_opt_in"] = r.FleetOptIn;
  if (r.PendingRemote) j["pending_remote"] = true;
  if (!r.ParentSiteID.empty()) j["parent_site_id"] = r.ParentSiteID;
  if (!r.DisplayName.empty()) j["display_name"] = r.DisplayName;
}

void from_json(const Json& j, Record& r) {
  r = Record{};
  if (!j.is_object()) return;
  r.SiteID = str(j, "site_id");
  r.role = Role(str(j, "role"));
  r.ProductID = str(j, "product_id");
  r.InstallID = str(j, "install_id");
  r.HubTenantSlug = str(j, "hub_tenant_slug");
  r.HubBaseURL = str(j, "hub_base_url");
  r.FleetDeploymentID = str(j, "fleet_deployment_id");
  r.FleetBaseURL = str(j, "fleet_base_url");
  r.FleetOptIn = flag(j, "fleet_opt_in");
  r.PendingRemote = flag(j, "pending_remote");
  r.ParentSiteID = str(j, "parent_site_id");
  r.DisplayName = str(j, "display_name");
}

void to_json(Json& j, const Status& s) {
  to_json(j, s.record);
  j["enrolled"] = s.Enrolled;
  j["can_enroll"] = s.CanEnroll;
  j["fleet_linked"] = s.FleetLinked;
  j["has_fleet_cred"] = s.HasFleetCred;
  if (!s.ModeRole.empty()) j["mode_role"] = s.ModeRole;
  if (!s.BlockedReason.empty()) j["blocked_reason"] = s.BlockedReason;
}

Result<std::string> NewInstallID() { return randomID("inst_"); }
Result<std::string> NewLocalSiteID() { return randomID("local_"); }

Result<Record> Load(std::string_view dir) {
  auto data = ReadFile(recordPath(dir));
  if (!data) {
    if (data.error().Is(ErrNotExist())) {
      Record r;
      r.ProductID = std::string(kProductID);
      return r;
    }
    return Fail(data.error());
  }
  auto j = json::Unmarshal(*data);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error("site: site.json is not a JSON object"));
  Record r = j->get<Record>();
  if (r.ProductID.empty()) r.ProductID = std::string(kProductID);
  return r;
}

Result<void> Save(std::string_view dir, Record r) {
  if (r.ProductID.empty()) r.ProductID = std::string(kProductID);
  if (r.InstallID.empty()) return Fail(Error("site: install_id required"));
  std::string data = json::Marshal(Json(r));
  if (auto m = MkdirAll(dir, 0700); !m) return m;
  return atomicfile::WriteFile(recordPath(dir), data, 0600);
}

Result<Record> EnsureInstallID(std::string_view dir) {
  std::lock_guard lock(moduleMu());
  return ensureLocked(dir);
}

Result<Record> Mutate(std::string_view dir, const std::function<Result<void>(Record&)>& edit) {
  std::lock_guard lock(moduleMu());
  auto r = ensureLocked(dir);
  if (!r) return r;
  if (auto e = edit(*r); !e) return Fail(e.error());
  if (auto s = Save(dir, *r); !s) return Fail(s.error());
  return r;
}

Result<void> SaveFleetCredential(std::string_view dir, std::string_view cred) {
  if (cred.empty()) return Fail(Error("site: empty fleet credential"));
  auto sealed = secretbox::Seal(cred);
  if (!sealed) return Fail(Errorf("site: seal fleet cred: %w", sealed.error()));
  if (auto m = MkdirAll(dir, 0700); !m) return m;
  return atomicfile::WriteFile(credPath(dir), *sealed, 0600);
}

Result<std::string> LoadFleetCredential(std::string_view dir) {
  auto data = ReadFile(credPath(dir));
  if (!data) {
    if (data.error().Is(ErrNotExist())) return std::string();
    return Fail(data.error());
  }
  auto opened = secretbox::Open(*data);
  if (!opened) {
    // A credential written before sealing is read as it stands.
    if (opened.error().Is(secretbox::ErrNotSealed())) return std::move(*data);
    return Fail(opened.error());
  }
  return std::move(*opened);
}

bool HasFleetCredential(std::string_view dir) {
  auto c = LoadFleetCredential(dir);
  return c && !c->empty();
}

// --- platform calls ---

Result<void> Client::doJSON(const Context& ctx, std::string_view method, std::string_view path, const Json* body,
                            Json* out) const {
  std::string base(TrimRight(TrimSpace(BaseURL), "/"));
  std::string token(TrimSpace(AccessToken));
  platform::http::ClientRequest req;
  req.method = std::string(method);
  req.url = base + std::string(path);
  if (body) {
    req.body = json::Marshal(*body, {.indent = ""});
    req.header.Set("Content-Type", "application/json");
  }
  if (!token.empty()) {
    // The user's token never travels in clear text to a remote host.
    if (auto r = auth::requireSecureBase(base); !r) return Fail(Errorf("site: %w", r.error()));
    req.header.Set("Authorization", "Bearer " + token);
  }
  auto got = auth::roundTrip(ctx.WithTimeout(kRequestLimit), std::move(req), auth::kOneMiB);
  if (!got) return Fail(got.error().err);
  if (got->status < 200 || got->status > 299) {
    std::string detail(TrimSpace(got->body));
    if (detail.empty()) detail = std::string(TrimSpace(Sprintf("%d %s", got->status, platform::http::StatusText(got->status))));
    return Fail(Errorf("site: %s %s: HTTP %d: %s", method, path, got->status, detail));
  }
  if (out && !got->body.empty()) {
    auto j = json::Unmarshal(got->body);
    if (!j) return Fail(Errorf("site: decode: %w", j.error()));
    *out = std::move(*j);
  }
  return {};
}

Result<EnrollResponse> Client::EnrollRemote(const Context& ctx, const EnrollRequest& req) const {
  Json body = {{"install_id", req.InstallID}, {"product_id", req.ProductID}, {"role", req.role}};
  Json got;
  if (auto r = doJSON(ctx, "POST", "/api/v1/sites/enroll", &body, &got); !r) return Fail(r.error());
  return EnrollResponse{str(got, "site_id"), str(got, "role"), str(got, "product_id")};
}

Result<void> Client::PatchRemote(const Context& ctx, std::string_view siteID, const PatchRequest& req) const {
  std::string id(TrimSpace(siteID));
  if (id.empty()) return Fail(ErrNotEnrolled());
  Json body = Json::object();
  if (!req.HubTenantSlug.empty()) body["hub_tenant_slug"] = req.HubTenantSlug;
  if (!req.HubBaseURL.empty()) body["hub_base_url"] = req.HubBaseURL;
  if (!req.DisplayName.empty()) body["display_name"] = req.DisplayName;
  return doJSON(ctx, "PATCH", "/api/v1/sites/" + id, &body, nullptr);
}

Result<FleetLinkResponse> Client::FleetLinkRemote(const Context& ctx, std::string_view siteID) const {
  std::string id(TrimSpace(siteID));
  if (id.empty()) return Fail(ErrNotEnrolled());
  Json body = Json::object();
  Json got;
  if (auto r = doJSON(ctx, "POST", "/api/v1/sites/" + id + "/fleet-link", &body, &got); !r) return Fail(r.error());
  return FleetLinkResponse{str(got, "fleet_deployment_id"), str(got, "agent_credential"), str(got, "fleet_base_url")};
}

// --- operations ---

Result<Status> Service::Status(std::string_view mode) const {
  auto r = EnsureInstallID(dir);
  if (!r) return Fail(r.error());
  const Role role = RoleForMode(mode);
  site::Status out;
  out.record = *r;
  out.Enrolled = !r->SiteID.empty() && !r->PendingRemote;
  out.FleetLinked = !r->FleetDeploymentID.empty();
  out.HasFleetCred = HasFleetCredential(dir);
  out.CanEnroll = !role.empty();
  out.ModeRole = role.str();
  if (role.empty()) out.BlockedReason = ErrEndUserCannotEnroll().message();
  return out;
}

Result<Record> Service::claimLocal(const Role& role) const {
  return Mutate(dir, [&](Record& r) -> Result<void> {
    // A pending local id stays, so repeated failures keep one id.
    if (r.SiteID.empty() || !r.PendingRemote) {
      auto id = NewLocalSiteID();
      if (!id) return Fail(id.error());
      r.SiteID = *id;
    }
    r.role = role;
    r.ProductID = std::string(kProductID);
    r.PendingRemote = true;
    return {};
  });
}

Result<Record> Service::Enroll(const Context& ctx, std::string_view mode) const {
  const Role role = RoleForMode(mode);
  if (role.empty()) return Fail(ErrEndUserCannotEnroll());
  auto r = EnsureInstallID(dir);
  if (!r) return r;
  if (!r->SiteID.empty() && !r->PendingRemote && r->role == role) return r;
  if (!client || TrimSpace(client->BaseURL).empty()) return claimLocal(role);
  auto got = client->EnrollRemote(ctx, EnrollRequest{r->InstallID, std::string(kProductID), role.str()});
  // The platform's failures never surface: the install claims a local id.
  if (!got || TrimSpace(got->SiteID).empty()) return claimLocal(role);
  const EnrollResponse answer = *got;
  return Mutate(dir, [&](Record& rec) -> Result<void> {
    rec.SiteID = answer.SiteID;
    Role answered(answer.role);
    rec.role = answered.Valid() ? answered : role;
    rec.ProductID = std::string(kProductID);
    rec.PendingRemote = false;
    return {};
  });
}

Service::BindOutcome Service::BindHub(const Context& ctx, std::string_view mode, std::string_view slug,
                                      std::string_view baseURL) const {
  if (RoleForMode(mode).empty()) return {Record{}, ErrEndUserCannotEnroll()};
  const std::string s(TrimSpace(slug)), u(TrimSpace(baseURL));
  auto r = Mutate(dir, [&](Record& rec) -> Result<void> {
    rec.HubTenantSlug = s;
    rec.HubBaseURL = u;
    return {};
  });
  if (!r) return {Record{}, r.error()};
  if (r->SiteID.empty() || r->PendingRemote || !client) return {*r, std::nullopt};
  if (auto p = client->PatchRemote(ctx, r->SiteID, PatchRequest{s, u, ""}); !p) {
    return {*r, Errorf("site: local bind ok, remote patch: %w", p.error())};
  }
  return {*r, std::nullopt};
}

Result<Record> Service::SetFleetOptIn(std::string_view mode, bool on) const {
  if (RoleForMode(mode).empty()) on = false;
  return Mutate(dir, [&](Record& rec) -> Result<void> {
    rec.FleetOptIn = on;
    return {};
  });
}

Result<Record> Service::FleetLink(const Context& ctx, std::string_view mode) const {
  if (RoleForMode(mode).empty()) return Fail(ErrEndUserCannotEnroll());
  auto r = EnsureInstallID(dir);
  if (!r) return r;
  if (r->SiteID.empty()) return Fail(ErrNotEnrolled());
  if (r->PendingRemote) return Fail(ErrPendingRemoteEnroll());
  if (!client) return Fail(Error("site: no platform client"));
  auto got = client->FleetLinkRemote(ctx, r->SiteID);
  if (!got) return Fail(got.error());
  if (!TrimSpace(got->AgentCredential).empty()) {
    if (auto s = SaveFleetCredential(dir, got->AgentCredential); !s) return Fail(s.error());
  }
  const FleetLinkResponse answer = *got;
  return Mutate(dir, [&](Record& rec) -> Result<void> {
    if (!answer.FleetDeploymentID.empty()) rec.FleetDeploymentID = answer.FleetDeploymentID;
    if (!answer.FleetBaseURL.empty()) rec.FleetBaseURL = answer.FleetBaseURL;
    rec.FleetOptIn = true;
    return {};
  });
}

}  // namespace deck::site
