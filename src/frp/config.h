// The tunnel settings and everything derived from them without side effects:
// normalisation, the field-by-field checks of the settings form, the public
// addresses, and the frpc, frps and Caddy files. The frp client runs here and
// reaches frps on the user's own server (the VPS); with a domain, Caddy there
// serves HTTPS and forwards to frps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "generator/toml.h"

namespace deck::frp {

// What the tunnel carries. Anything but exactly "local_gateway" reads as
// "team_door".
inline constexpr std::string_view kPurposeTeamDoor = "team_door";
inline constexpr std::string_view kPurposeLocalGateway = "local_gateway";
// How the deployment logs in to the VPS; only exactly "key" selects the key.
inline constexpr std::string_view kAuthPassword = "password";
inline constexpr std::string_view kAuthKey = "key";

// The frp release this build runs and deploys.
inline constexpr std::string_view kFRPVersion = "0.61.1";
inline constexpr int kFRPSControlPort = 7000;
// frps's HTTP virtual-host port behind Caddy (loopback of the VPS).
inline constexpr int kFRPSVhostBehindCaddy = 19280;
// The variable frpc reads the auth token from; the file names it only.
inline constexpr std::string_view kAuthTokenEnv = "KAVRA_FRP_AUTH_TOKEN";

// The tunnel settings as stored and as the settings form sees them. Password,
// PrivateKey and KeyPassphrase only carry new secrets in; the Has* flags,
// HostKeyFingerprint, Deployed and NeedsRedeploy are only filled on the way out.
struct Config {
  std::string Purpose;
  bool DualHang = false;
  std::string Host;
  int64_t SSHPort = 0;
  std::string User;
  std::string AuthMethod;
  std::string Password;
  std::string PrivateKey;
  std::string KeyPassphrase;
  bool HasPassword = false;
  bool HasPrivateKey = false;
  std::string Domain;
  std::string Email;
  std::string CloudInstanceID;
  std::string HostKeyFingerprint;
  bool Deployed = false;
  bool NeedsRedeploy = false;

  friend bool operator==(const Config&, const Config&) = default;
};

// The front-end's form of the record: keys in field order, the input secrets,
// dualHang and cloudInstanceId left out when empty. Reading follows the
// page's decoder: absent keys keep their zero value, names match exactly,
// then ignoring case; a value of the wrong type is refused.
void to_json(nlohmann::ordered_json& j, const Config& c);
void from_json(const nlohmann::ordered_json& j, Config& c);
// The TypeScript declaration of the record.
std::string ConfigTsDeclaration();

// One bad field of the settings form: its JSON key and the message shown
// beside it. The error's text is the message alone.
struct FieldError {
  std::string Field;
  std::string Msg;
  std::string Error() const { return Msg; }
};
Error fieldError(std::string field, std::string msg);

// "team_door" unless exactly "local_gateway".
std::string normalizedPurpose(std::string_view purpose);

Config normalize(Config c);
// The first broken rule of the form, in the form's order, as a FieldError.
std::optional<Error> validateConfig(const Config& c);
// Names of this machine or the local link ("localhost", "*.localhost", "*.local").
bool isLocalHostname(std::string_view host);
// "https://" + domain, or "http://" + the lower-cased host (plaintext true).
std::pair<std::string, bool> publicURL(const Config& c);
// Where the local gateway answers from outside, or empty.
std::string gatewayPublicURL(const Config& c);

// One proxy of the frpc file.
struct frpcProxy {
  std::string name;
  std::string type = "http";
  std::string localIP = "127.0.0.1";
  int localPort = 0;
  std::vector<std::string> customDomains;
  // The paths frps forwards for this proxy; empty means every path.
  std::vector<std::string> locations;
  bool https = false;  // adds the X-Forwarded-Proto request header
};
frpcProxy httpProxy(std::string_view purpose, std::string customDomain, bool https);

// Where the carried services listen on this machine, as the readiness check
// found them; 0 means not known, and the usual port (19090, 19290) is used.
struct LocalPorts {
  int gateway = 0;
  int door = 0;
  friend bool operator==(const LocalPorts&, const LocalPorts&) = default;
};
std::vector<frpcProxy> buildProxies(const Config& c, const LocalPorts& ports = {});

// Verification of frps's certificate on the control connection.
struct TLSVerify {
  std::string caFile;
  std::string serverName;
};
Result<std::string> renderFRPC(const std::optional<TLSVerify>& verify, const Config& c, const LocalPorts& ports = {});
Result<std::string> renderFRPS(std::string_view token, const Config& c);
Result<std::string> renderCaddyfile(const Config& c);
// TOML with nested tables indented by two spaces per level.
std::string encodeTOML(const generator::TomlValue& doc);

// "^[A-Za-z0-9]{32,128}$": a token frps accepts from this program.
bool validToken(std::string_view token);

}  // namespace deck::frp
