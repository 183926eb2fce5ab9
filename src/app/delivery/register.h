// The delivery area: where the tools' model API comes from (an independent
// New-API server, the maker's hub, or a hub the reseller administers), the
// reseller's hub connection beside it, and a probe of a New-API server. In
// the white-label end-user mode every change is refused so that a branded
// copy stays bound to its hub.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/bindings.h"

namespace deck::app {

Result<void> RegisterDeliveryBindings(bind::BindingTable& table);

// What the page (and the hub deployment) sees of the lane and hub connection.
struct DeliveryStatus {
  std::string lane;
  std::string effectiveLane;
  bool hasHubAdmin = false;
  std::string hubUrl;
  std::string tenantSlug;
  std::string displayName;
  bool hasAdminToken = false;
  bool islandHint = false;
  std::string newApiEndpoint;
  bool hasNewApiKey = false;
  std::string defaultHubImage;
};
void to_json(nlohmann::ordered_json& j, const DeliveryStatus& s);

inline constexpr std::string_view kDefaultHubImage = "ghcr.io/kavra-ai/kavra-gantry:main";
inline constexpr std::string_view kDefaultNewAPIBaseURL = "https://newapi.kavra.ai";

// Front-end methods, callable directly by tests.
Result<DeliveryStatus> GetDeliveryStatus();
Result<DeliveryStatus> SetDeliveryLane(const std::string& lane);
Result<DeliveryStatus> SaveHubEndpoint(const std::string& hub_url, const std::string& admin_token,
                                       const std::string& tenant_slug, const std::string& display_name);
Result<DeliveryStatus> ClearHubEndpoint();
Result<bool> HasHubAdmin();
Result<DeliveryStatus> ConnectNewAPILane(const std::string& base_url, const std::string& api_key);
Result<nlohmann::ordered_json> ProbeNewAPI(const std::string& base_url, const std::string& api_key);
std::string DefaultNewAPIPreset();

// Clears the whole reseller block of the settings (hub URL, admin token,
// tenant slug, display name) and saves them.
Result<void> ClearResellerConfig();

// The site step after a saved hub connection; empty until the hub console
// exists, then run as the background task "site-after-hub-save".
using SiteAfterHubSave = std::function<void(const std::string& hub_url, const std::string& tenant_slug,
                                            const std::string& display_name)>;
SiteAfterHubSave& siteAfterResellerProvisionHook();

}  // namespace deck::app
