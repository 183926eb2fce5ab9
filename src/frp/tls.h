// The private authority of the tunnel's control channel. The frp control
// connection carries the auth token, so frpc must know it talks to the right
// frps: each install keeps its own CA (never leaving this machine) and a
// server certificate for the VPS address signed by it, which the deployment
// installs next to frps. Pure operations: the caller passes the time and
// keeps the records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "frp/config.h"

namespace deck::frp {

// PEM texts and the name the server certificate was issued for; either all
// five are set or all are empty.
struct controlTLS {
  std::string CACert;
  std::string CAKey;
  std::string ServerCert;
  std::string ServerKey;
  std::string ServerName;

  friend bool operator==(const controlTLS&, const controlTLS&) = default;
};

// The VPS address without one trailing dot, lower-cased: the control
// connection goes to the address, not the domain.
std::string tlsServerName(const Config& c);
// 64 lower-case hex digits of the SHA-256 of the certificate's DER; empty
// when the text is no certificate.
std::string certFingerprint(std::string_view certPEM);

// CA certificate and CA key (PEM), valid from an hour ago for ten years.
Result<std::pair<std::string, std::string>> newCA(const Time& now);
// A server certificate and key for the name, valid for two years but never
// beyond the CA.
Result<std::pair<std::string, std::string>> issueServerCert(std::string_view caCertPEM, std::string_view caKeyPEM,
                                                              std::string_view serverName, const Time& now);
// Path validation with the CA as the only root, for the name (an IP address,
// brackets allowed, is compared with IP entries) and server authentication.
std::optional<Error> verifyServerCert(std::string_view caCertPEM, std::string_view serverCertPEM,
                                      std::string_view serverName, const Time& now);

// The CA is sound and has more than 365 days left.
bool caUsable(const Time& now, const controlTLS& t);
// The server certificate is for exactly this name, verifies, matches its key
// and has more than 30 days left.
bool serverUsable(std::string_view serverName, const Time& now, const controlTLS& t);

struct EnsuredTLS {
  bool changed = false;
  controlTLS tls;  // the record passed in when err is set
  std::optional<Error> err;
};
// Keeps what can keep serving, renews the rest: a new CA (and so a new server
// certificate) when the CA is no longer usable, a new server certificate
// when the name changed or it is near its end.
EnsuredTLS ensureControlTLS(std::string_view serverName, const Time& now, const controlTLS& current);

// When the certificate stops being valid; the zero time when it does not parse.
Time certNotAfter(std::string_view certPEM);

}  // namespace deck::frp
