// This install as a site of the maker's account platform: the local record
// site.json with the sealed fleet credential beside it, the platform's site
// calls, and enrolment that still works offline through a pending local id
// the next successful enrolment replaces. It knows nothing of app settings:
// callers pass the app mode and the platform's address and token.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace deck::site {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kProductID = "deck";
inline constexpr std::string_view kRecordFile = "site.json";
inline constexpr std::string_view kFleetCredFile = "site-fleet.cred";

// "tenant" or "reseller"; empty when the app mode cannot enrol.
class Role {
 public:
  Role() = default;
  Role(std::string v) : v_(std::move(v)) {}
  Role(std::string_view v) : v_(v) {}
  Role(const char* v) : v_(v) {}
  bool Valid() const { return v_ == "tenant" || v_ == "reseller"; }
  bool empty() const { return v_.empty(); }
  const std::string& str() const { return v_; }
  friend bool operator==(const Role&, const Role&) = default;

 private:
  std::string v_;
};

inline const Role RoleTenant{"tenant"};
inline const Role RoleReseller{"reseller"};

// The role an app mode enrols with; empty for "enduser", blanks and anything unknown.
Role RoleForMode(std::string_view mode);
bool CanEnroll(std::string_view mode);

const Error& ErrNotEnrolled();          // "site: not enrolled"
const Error& ErrPendingRemoteEnroll();  // "site: pending remote enroll"
const Error& ErrEndUserCannotEnroll();  // "site: enduser cannot enroll or mutate L1 site"

// The content of site.json (snake_case keys).
struct Record {
  std::string SiteID;
  Role role;
  std::string ProductID;
  std::string InstallID;
  std::string HubTenantSlug;
  std::string HubBaseURL;
  std::string FleetDeploymentID;
  std::string FleetBaseURL;
  bool FleetOptIn = false;
  bool PendingRemote = false;
  std::string ParentSiteID;
  std::string DisplayName;
};
void to_json(Json& j, const Record& r);
void from_json(const Json& j, Record& r);

// The record as the page sees it, with what follows from it and the mode.
struct Status {
  Record record;
  bool Enrolled = false;
  bool CanEnroll = false;
  bool FleetLinked = false;
  bool HasFleetCred = false;
  std::string ModeRole;
  std::string BlockedReason;
};
void to_json(Json& j, const Status& s);

struct EnrollRequest {
  std::string InstallID, ProductID, role;
};
struct EnrollResponse {
  std::string SiteID, role, ProductID;
};
struct PatchRequest {
  std::string HubTenantSlug, HubBaseURL, DisplayName;
};
struct FleetLinkResponse {
  std::string FleetDeploymentID, AgentCredential, FleetBaseURL;
};

// Store functions over the data folder. EnsureInstallID and Mutate share one
// module-wide lock; the others take none.
Result<Record> Load(std::string_view dir);
Result<void> Save(std::string_view dir, Record r);
Result<Record> EnsureInstallID(std::string_view dir);
// The edit may fail; then nothing is saved and its error is returned.
Result<Record> Mutate(std::string_view dir, const std::function<Result<void>(Record&)>& edit);
Result<void> SaveFleetCredential(std::string_view dir, std::string_view cred);
Result<std::string> LoadFleetCredential(std::string_view dir);
bool HasFleetCredential(std::string_view dir);

// "inst_" / "local_" and 32 lower-case hex digits from the system's random source.
Result<std::string> NewInstallID();
Result<std::string> NewLocalSiteID();

// The platform's site endpoints.
// Requests go through the process-wide transport (with the upstream proxy),
// each under kRequestLimit and the caller's context.
inline constexpr std::chrono::seconds kRequestLimit{15};

struct Client {
  std::string BaseURL;
  std::string AccessToken;

  Result<EnrollResponse> EnrollRemote(const Context& ctx, const EnrollRequest& req) const;
  Result<void> PatchRemote(const Context& ctx, std::string_view siteID, const PatchRequest& req) const;
  Result<FleetLinkResponse> FleetLinkRemote(const Context& ctx, std::string_view siteID) const;

  // One call: the 2xx answer decoded into `out` when given and not empty.
  Result<void> doJSON(const Context& ctx, std::string_view method, std::string_view path, const Json* body,
                      Json* out) const;
};

struct Service {
  std::string dir;
  std::optional<site::Client> client;

  Result<site::Status> Status(std::string_view mode) const;
  Result<Record> Enroll(const Context& ctx, std::string_view mode) const;
  Result<Record> SetFleetOptIn(std::string_view mode, bool on) const;
  Result<Record> FleetLink(const Context& ctx, std::string_view mode) const;

  // BindHub answers a record and an error: after a failed local write the
  // record is empty (no install id); after a refused platform patch it is
  // the locally bound one.
  struct BindOutcome {
    Record record;
    std::optional<Error> err;
  };
  BindOutcome BindHub(const Context& ctx, std::string_view mode, std::string_view slug,
                      std::string_view baseURL) const;

 private:
  Result<Record> claimLocal(const Role& role) const;
};

}  // namespace deck::site
