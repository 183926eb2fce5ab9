// The delivery area: where the tools' model API comes from (an independent
// New-API server, the maker's hub, or a hub the reseller administers), the
// reseller's hub connection beside it, and a probe of a New-API server. In
// the white-label end-user mode every change is refused so that a branded
// copy stays bound to its hub.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bindings.h"
#include "hub/deploy/deploy.h"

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

}  // namespace deck::app

namespace deck::bind {

template <>
struct TsRecord<app::DeliveryStatus> {
  static constexpr std::string_view kName = "DeliveryStatus";
  static std::string Declaration() {
    return "export interface DeliveryStatus {\n"
           "  lane: string\n"
           "  effectiveLane: string\n"
           "  hasHubAdmin: boolean\n"
           "  hubUrl?: string\n"
           "  tenantSlug?: string\n"
           "  displayName?: string\n"
           "  hasAdminToken: boolean\n"
           "  islandHint: boolean\n"
           "  newApiEndpoint?: string\n"
           "  hasNewApiKey: boolean\n"
           "  defaultHubImage: string\n"
           "}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

inline constexpr std::string_view kDefaultHubImage = hub::deploy::kDefaultHubImage;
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

// Refuses with message while the settings' app mode is "enduser"; settings
// that cannot be read do not block.
Result<void> refuseInEndUser(std::string_view message);

// --- the reseller's hub setup (bindings_reseller.cpp) ---

Result<void> RegisterResellerBindings(bind::BindingTable& table);

struct ResellerKindEntry {
  std::string kind;
  bool implemented = false;
  std::string labelZh, labelEn, descriptionZh, descriptionEn;

  static constexpr std::string_view kTsName = "ResellerKindEntry";
  static constexpr auto Fields() {
    using T = ResellerKindEntry;
    return std::tuple{bind::Field("kind", &T::kind),           bind::Field("implemented", &T::implemented),
                      bind::Field("labelZh", &T::labelZh),     bind::Field("labelEn", &T::labelEn),
                      bind::Field("descriptionZh", &T::descriptionZh), bind::Field("descriptionEn", &T::descriptionEn)};
  }
};

std::vector<ResellerKindEntry> ListResellerDeployKinds();
Result<std::string> TestHubConnection(const std::string& hubURL, const std::string& adminToken);
Result<hub::deploy::Result> ProvisionResellerHub(const std::string& kind, const std::string& displayName,
                                                 const std::string& hubURL, const std::string& adminToken,
                                                 const std::string& tenantSlug, const std::string& imageRef,
                                                 const std::string& domain);
Result<hub::deploy::VerifyResult> VerifyResellerHub(const std::string& hubURL);
Result<bool> HasResellerConfig();
// Writes a rendered artefact where the save dialog points (mode 0600); the
// path, or "" when the user cancelled.
Result<std::string> SaveHubDeployArtifact(const std::string& fileName, const std::string& content);
// Writes the reseller section from a provisioning's result.
Result<void> persistResellerConfig(const hub::deploy::Result* r);

// --- deploying a hub over SSH (bindings_hub_ssh.cpp) ---

Result<void> RegisterHubSSHBindings(bind::BindingTable& table);

struct HubSSHDeployRequest {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string PrivateKey;
  std::string Passphrase;
  std::string PinnedHostKey;
  std::string PublicBaseURL;
  std::string TenantSlug;
  std::string AdminToken;
  std::string DisplayName;
  std::string ImageRef;
  std::string Domain;

  static constexpr std::string_view kTsName = "HubSSHDeployRequest";
  static constexpr auto Fields() {
    using T = HubSSHDeployRequest;
    using bind::Field;
    return std::tuple{Field("host", &T::Host),
                      Field("port", &T::Port),
                      Field("user", &T::User),
                      Field("password", &T::Password),
                      Field("privateKey", &T::PrivateKey),
                      Field("passphrase", &T::Passphrase),
                      Field("pinnedHostKey", &T::PinnedHostKey),
                      Field("publicBaseUrl", &T::PublicBaseURL),
                      Field("tenantSlug", &T::TenantSlug),
                      Field("adminToken", &T::AdminToken),
                      Field("displayName", &T::DisplayName),
                      Field("imageRef", &T::ImageRef),
                      Field("domain", &T::Domain)};
  }
};

struct HubSSHHostKey {
  std::string Fingerprint;
  std::string Type;

  static constexpr std::string_view kTsName = "HubSSHHostKey";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("fingerprint", &HubSSHHostKey::Fingerprint),
                      bind::Field("type", &HubSSHHostKey::Type)};
  }
};

Result<HubSSHHostKey> HubProbeSSHHostKey(const std::string& host, int64_t port);
Result<DeliveryStatus> HubDeployViaSSH(const HubSSHDeployRequest& req);
std::map<std::string, std::string> HubComposeOneClickHint(const std::string& tenantSlug);

// "hub_" and 48 lower-case hexadecimal digits from the system's random source.
Result<std::string> randomAdminToken();

// The installation's database password prefix: read from the sealed
// hub-deploy.json of the data folder, made there the first time (nine random
// letters and digits and "-"), and handed to the renderer. Later calls in the
// process reuse it.
Result<void> ensureHubDeployPrefix();
inline constexpr std::string_view kHubDeployFileName = "hub-deploy.json";

// The hub wait of the deployment and the verify method: the defaults, with
// KAVRA_HUB_VERIFY_TIMEOUT_MS shortening the limit for tests.
hub::deploy::Verifier hubVerifier();

}  // namespace deck::app
