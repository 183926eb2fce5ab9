// Deploying a reseller's hub (the maker's Gantry image, kavra-gantry): the
// compose and Kubernetes artefacts rendered from a tenant's settings, the three
// deploy kinds behind one provider interface (a hub recorded by hand, and two
// guided kinds that hand out files and steps), the deployment to the user's
// own server over SSH, and the verifier that waits for a hub to answer.
//
// Nothing here reads settings or writes local files; no provider contacts a
// cloud. Every value rendered into an artefact or a remote script is checked
// first, because the artefacts and the script are shell and YAML text that a
// stray line break, quote or dollar sign would turn into something else.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bind/bind.h"
#include "platform/http/client.h"

namespace deck::hub::deploy {

// The published Gantry image; the delivery status and the one-click hint show
// the same value.
inline constexpr std::string_view kDefaultHubImage = "ghcr.io/kavra-ai/kavra-gantry:main";
// The marker of an image reference that still has to be replaced.
inline constexpr std::string_view kPlaceholderMarker = "REPLACE_WITH_PROVIDED_TAG";
// The maker's DNS domain, the key of the Kubernetes tenant label.
inline constexpr std::string_view kTenantLabelKey = "kavra.ai/tenant";
inline constexpr std::string_view kSealosConsoleURL = "https://cloud.sealos.run";

// The prefix of the default database password (ten characters ending in "-").
// The program carries none: the application sets the installation's own at
// start. While it is empty nothing is rendered.
void SetDefaultPostgresPasswordPrefix(std::string prefix);
std::string DefaultPostgresPasswordPrefix();

// "manual", "sealos" or "aliyun".
using Kind = std::string;
inline constexpr std::string_view KindManual = "manual";
inline constexpr std::string_view KindSealos = "sealos";
inline constexpr std::string_view KindAliyun = "aliyun";

// Trims and lower-cases; "unknown deploy kind %q (allowed: manual, sealos, aliyun)".
deck::Result<Kind> ParseKind(std::string_view text);

struct ManualInputs {
  std::string HubURL{};
  std::string AdminToken{};
  std::string TenantSlug{};
};

struct Inputs {
  deploy::Kind Kind{};  // informational: each provider uses its own
  std::string DisplayName{};
  ManualInputs Manual{};
  std::string ImageRef{};  // empty: kDefaultHubImage
  std::string Domain{};    // empty: any ("_")
};

struct Artifacts {
  std::string DockerCompose;
  std::string K8sManifest;
  std::string HubImage;

  static constexpr std::string_view kTsName = "HubDeployArtifacts";
  static constexpr auto Fields() {
    using T = Artifacts;
    return std::tuple{bind::Field("DockerCompose", &T::DockerCompose), bind::Field("K8sManifest", &T::K8sManifest),
                      bind::Field("HubImage", &T::HubImage)};
  }
};
// The artefacts exist and still name the placeholder image.
bool UsesPlaceholderImage(const Artifacts* a);

// The outcome of a provisioning; a guided one has no HubURL yet.
struct Result {
  deploy::Kind Kind;
  std::string HubURL;
  std::string AdminToken;
  std::string TenantSlug;
  std::string DisplayName;
  std::string Notes;
  std::optional<deploy::Artifacts> Artifacts;
  std::optional<std::vector<std::string>> Instructions;

  static constexpr std::string_view kTsName = "HubDeployResult";
  static constexpr auto Fields() {
    using T = Result;
    return std::tuple{bind::Field("Kind", &T::Kind),
                      bind::Field("HubURL", &T::HubURL),
                      bind::Field("AdminToken", &T::AdminToken),
                      bind::Field("TenantSlug", &T::TenantSlug),
                      bind::Field("DisplayName", &T::DisplayName),
                      bind::Field("Notes", &T::Notes),
                      bind::Field("Artifacts", &T::Artifacts),
                      bind::Field("Instructions", &T::Instructions)};
  }
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Kind kind() const = 0;
  virtual deck::Result<Result> Provision(const Context& ctx, const Inputs& in) const = 0;
};

// The provider of an exact lower-case kind; "unknown deploy kind: %s".
deck::Result<std::unique_ptr<Provider>> New(std::string_view kind);

struct ArtifactInputs {
  std::string DisplayName{};
  std::string TenantSlug{};
  std::string AdminToken{};
  std::string HubImage{};
  std::string Domain{};
  std::string PostgresPassword{};
};

// Trims, requires slug and token, checks every value that is rendered, and
// fills the defaults (image, domain "_", the password from the prefix and slug).
deck::Result<ArtifactInputs> normalize(ArtifactInputs in);
deck::Result<Artifacts> RenderArtifacts(const ArtifactInputs& in);

// The guided providers' shared part: the artefacts, the steps and the notes.
deck::Result<Result> buildGuidedResult(const Kind& kind, const std::vector<std::string>& steps, const Inputs& in);
const std::vector<std::string>& SealosSteps();
const std::vector<std::string>& AliyunSteps();

// The tenant slug is a DNS label that still fits "gantry-" in front of it:
// "invalid tenant slug %q: use lower-case letters, digits and hyphens".
bool ValidTenantSlug(std::string_view slug);
deck::Result<void> checkTenantSlug(std::string_view slug);

// --- deployment over SSH ---

struct SSHApplyInputs {
  std::string Host{};
  int Port = 0;
  std::string User{};
  std::string Password{};
  std::string PrivateKey{};
  std::string Passphrase{};
  std::string PinnedHostKey{};
  std::string PublicBaseURL{};
  std::string TenantSlug{};
  std::string AdminToken{};
  std::string DisplayName{};
  std::string ImageRef{};
  std::string Domain{};
  std::string RemoteDir{};  // empty: /opt/kavra-gantry-<slug>
};

struct SSHApplyResult {
  std::string HubURL;
  std::string AdminToken;
  std::string TenantSlug;
  std::string RemoteDir;
  std::string Notes;
};

deck::Result<SSHApplyResult> ApplyViaSSH(const Context& ctx, const SSHApplyInputs& in);

// A text in single quotes for the remote shell, every "'" as "'\''".
std::string shellQuote(std::string_view s);
std::string buildSSHComposeScript(std::string_view remoteDir, std::string_view compose);
// "mkdir -p <dir> && cd <dir> && docker compose up -d"; a blank folder is
// "/opt/kavra-gantry".
std::string ComposeOneClickCommand(std::string_view dir);

struct HostKey {
  std::string Fingerprint;
  std::string Type;
};
deck::Result<HostKey> ProbeHubSSHHostKey(const Context& ctx, std::string_view host, int port);

// --- verification ---

// Sends one HTTP request.
class HTTPDoer {
 public:
  virtual ~HTTPDoer() = default;
  virtual deck::Result<std::unique_ptr<platform::http::ClientResponse>> Do(
      const platform::http::ClientRequest& req) const = 0;
};

inline constexpr std::string_view VerifyHealthy = "healthy";
inline constexpr std::string_view VerifyTimeout = "timeout";
inline constexpr std::string_view VerifyError = "error";

struct VerifyResult {
  std::string Outcome;  // VerifyHealthy, VerifyTimeout or VerifyError
  bool Healthy = false;
  int64_t HTTPStatus = 0;
  int64_t Attempts = 0;
  int64_t Elapsed = 0;  // nanoseconds since the first probe
  std::string Message;

  static constexpr std::string_view kTsName = "HubVerifyResult";
  static constexpr auto Fields() {
    using T = VerifyResult;
    return std::tuple{bind::Field("Outcome", &T::Outcome),       bind::Field("Healthy", &T::Healthy),
                      bind::Field("HTTPStatus", &T::HTTPStatus), bind::Field("Attempts", &T::Attempts),
                      bind::Field("Elapsed", &T::Elapsed),       bind::Field("Message", &T::Message)};
  }
};

// Polls a hub's status path until it answers 2xx, the time limit passes or
// the context ends. Every field may be left empty.
struct Verifier {
  std::shared_ptr<const HTTPDoer> HTTP{};  // default: 10 s per request
  std::string HealthPath{};              // default "/api/status"
  std::chrono::nanoseconds Timeout{0};   // default 90 s
  std::chrono::nanoseconds Interval{0};  // default 3 s
  // Tests drive time: a monotonic reading, and the wait of one interval
  // (false when the context ended first).
  std::function<std::chrono::nanoseconds()> Now{};
  std::function<bool(const Context&, std::chrono::nanoseconds)> Sleep{};

  std::shared_ptr<const HTTPDoer> client() const;
  std::string healthPath() const;
  std::chrono::nanoseconds timeout() const;
  std::chrono::nanoseconds interval() const;

  // The result is there even with an error (an empty URL, a cancelled wait).
  std::pair<VerifyResult, std::optional<Error>> Verify(const Context& ctx, std::string_view hubURL) const;
};

}  // namespace deck::hub::deploy
