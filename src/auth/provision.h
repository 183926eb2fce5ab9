// Hosted-gateway provisioning: the user's entitlement on the account
// platform, then a gateway account on the hub and the plan's quota grant.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace deck::auth {

struct Entitlement {
  std::string Token;  // entitlement_token
  std::optional<std::map<std::string, std::string>> Entitlements;
  std::string ExpiresAt, Kid, ProductID;

  std::string PlanCode() const;
  bool Eligible() const;
};

struct PlanGrantResult {
  bool granted = false, replayed = false;
  int64_t amount = 0;
  std::string grant_key;
  int64_t new_quota = 0;
};

struct HubProvisionResult {
  int64_t user_id = 0;
  std::string token, base_url, plan_code;
  bool replayed = false;
  std::optional<PlanGrantResult> Grant;
  std::optional<Error> GrantErr;
};

struct HubError {
  int StatusCode = 0;
  std::string Code, Message;
  std::string Error() const;
};

struct IneligiblePlanError {
  std::string Plan;
  std::string Error() const;
};

const Error& ErrNoEligiblePlan();  // "no eligible subscription plan"
const Error& ErrEmptyToken();      // "provisioning returned no token"

// The hub asked when the settings name none: KAVRA_HUB_URL, else the built-in one.
std::string DefaultHubURL();

Result<Entitlement> FetchEntitlement(const Context& ctx, std::string_view platformBase,
                                     const std::string& accessToken, std::string_view product);
Result<HubProvisionResult> ProvisionViaEntitlement(const Context& ctx, std::string_view hubBase,
                                                   std::string_view tenant, const std::string& entitlementToken,
                                                   const std::string& fingerprint);
Result<PlanGrantResult> ClaimPlanGrant(const Context& ctx, std::string_view hubBase, std::string_view tenant,
                                       const std::string& entitlementToken);

// The provision retry's pause; tests shorten it.
std::chrono::milliseconds SetRetryDelayForTest(std::chrono::milliseconds d);

// The whole road. On ErrEmptyToken the hub's answer still comes back
// alongside, in `result`.
struct ProvisionOutcome {
  HubProvisionResult result;
  std::optional<Error> err;
};
ProvisionOutcome ProvisionGateway(const Context& ctx, std::string_view platformBase, std::string_view hubBase,
                                  std::string_view tenant, const std::string& accessToken,
                                  const std::string& fingerprint);

// "no-subscription", "empty-token", "provision-failed", or "" for no error.
std::string ReasonFor(const std::optional<Error>& err);

Result<void> postHubV2(const Context& ctx, std::string_view hubBase, std::string_view tenant, std::string_view step,
                       const std::map<std::string, std::string>& extra, const std::string& entitlementToken,
                       nlohmann::ordered_json& data);

// A stable identifier of this machine: a digest of its machine id (or host
// name), never the id itself.
std::string MachineFingerprint();

}  // namespace deck::auth
