// The relay's install script for the user's own Linux server: built from a
// plan, shown masked for the user to read before anything runs, and run as
// root one step at a time over SSH with a report per step. Every step can be
// run again: downloads are skipped when the installed version matches, files
// are written to a ".new" name and moved over the old one.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "frp/deploy/sshrun.h"

namespace deck::frp::deploy {

// "need root or passwordless sudo".
const Error& ErrNeedRoot();

// Everything the script needs. Texts go into the script unchanged; validate
// keeps them from breaking out of their place.
struct Plan {
  std::string FrpVersion;
  std::string CaddyVersion;  // only with a Caddyfile
  std::map<std::string, std::string> FrpsSHA256;   // "amd64", "arm64", "arm"
  std::map<std::string, std::string> CaddySHA512;  // same keys
  std::string FrpsPrimaryURL, FrpsFallbackURL;
  std::string CaddyPrimaryURL, CaddyFallbackURL;
  std::string FrpsTOML;
  std::string FrpsCertPEM, FrpsKeyPEM;  // both or neither
  std::string Caddyfile;                // empty: no domain, no Caddy
  std::vector<int> FirewallPorts;
  std::vector<int> ListenPorts;
  std::vector<int> LoopbackPorts;
  std::vector<std::string> Secrets;  // masked in the preview
};

struct Section {
  std::string ID;
  std::string Title;
  std::string Body;
  bool Optional = false;
};

// A failed step: its identifier, its masked and shortened output, the cause.
struct StepError {
  std::string Step;
  std::string Detail;
  std::string Error() const { return "step " + Step + " failed: " + Detail; }
};

// The first problem of the plan, or nothing.
Result<void> validate(const Plan& p);
// The ordered steps (preflight, install-frps, write-config, frps-service,
// caddy with a Caddyfile, firewall, verify), or the validation error.
Result<std::vector<Section>> Sections(const Plan& p);
// Variables, architecture, digest tables and the download function; no validation.
std::string Prelude(const Plan& p);
// The whole script, masked with the plan's secrets when `masked`.
Result<std::string> FullScript(bool masked, const Plan& p);
// Secrets longer than 5 bytes and every private-key block replaced by
// "<已打码:部署时自动填入>".
std::string Mask(std::string_view text, const std::vector<std::string>& secrets);
inline constexpr std::string_view kMaskText = "<已打码:部署时自动填入>";

// (step id, title, "running" | "ok" | "warn" | "error", detail)
using StepFunc = std::function<void(const std::string&, const std::string&, const std::string&, const std::string&)>;

// Finds how to become root, then runs each step with the prelude in its own
// session. Gives nothing, ErrNeedRoot, the identity check's error, or a StepError.
Result<void> Execute(const Context& ctx, Runner& r, const std::string& prelude, const std::vector<Section>& steps,
                     const std::vector<std::string>& secrets, StepFunc onStep);

// Helpers, exposed for the tests.
std::string portsWords(const std::vector<int>& ports);
std::string writeSumFunc(std::string_view name, const std::map<std::string, std::string>& sums);
Result<std::string> rootShell(const Context& ctx, Runner& r);
std::string joinOutput(std::string_view out, std::string_view err);

}  // namespace deck::frp::deploy
