// The strict check every pack passes before it is delivered, built or
// published, and the risk report shown to whoever reviews it. Every problem
// is reported at once, one per line; values refused as credentials are never
// echoed.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/fmt.h"
#include "teampack/pack.h"

namespace deck::teampack {

// nullopt when the pack passes; otherwise one error joining every problem
// (matching ErrPackInvalid, and ErrPlaintextSecret when a credential was
// found).
std::optional<Error> Validate(const Pack* p);

using RiskLevel = std::string;

struct Risk {
  RiskLevel Level;  // "info", "warn" or "high"
  ResourceKind Kind;
  std::string Name;
  std::string Namespace;
  std::string Message;
};
void to_json(nlohmann::ordered_json& j, const Risk& r);

// Hooks first, then MCP servers, each in declaration order.
std::vector<Risk> Risks(const Pack* p);

// A problem of the pack: "teampack: 资料包校验未通过: " and the message.
template <class... A>
Error invalidf(std::string_view format, const A&... args) {
  return Errorf(std::string("%w: ").append(format), ErrPackInvalid(), args...);
}
// A problem that found a credential in clear; the message names only where.
template <class... A>
Error secretf(std::string_view format, const A&... args) {
  return Errorf("%w: %w: %s", ErrPackInvalid(), ErrPlaintextSecret(), Sprintf(format, args...));
}

// The documented beginnings of well-known issuers' credentials.
const std::vector<std::string>& secretPrefixes();
const std::vector<std::string>& packageRunners();

bool isTokenChar(char32_t c);
bool allTokenChars(std::string_view s);
bool hasControl(std::string_view s);
bool hasControlExceptNewline(std::string_view s);
std::vector<std::string> secretFields(std::string_view s);
bool hasSecretPrefix(std::string_view s);
bool looksLikePlaintextSecret(std::string_view s);
bool validEnvName(std::string_view name);
// Every ${NAME} placeholder replaced by `with`.
std::string replacePlaceholders(std::string_view s, std::string_view with);

// One run of Validate.
class validator {
 public:
  explicit validator(const Pack& p) : p_(p) {}
  std::optional<Error> run();

  void add(Error e) { problems_.push_back(std::move(e)); }
  bool nameOK(std::string_view kind, std::string_view name);
  void nsOK(std::string_view kind, std::string_view name, std::string_view ns);

 private:
  void manifest();
  void skills();
  void rules();
  void agents();
  void hooks();
  void mcp();
  void env();
  void docs();
  void checkMCPURL(const std::string& name, const std::string& url);

  const Pack& p_;
  std::vector<Error> problems_;
  std::set<std::string, std::less<>> declared_;
};

}  // namespace deck::teampack
