// The plan that points a catalogue tool at the local gateway through
// environment variables: which variables, with which values, in which role,
// and how each is shown. Nothing is applied here.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "bind/bind.h"
#include "toolreg/catalog.h"

namespace deck::toolreg {

struct EnvAssignment {
  std::string name{};
  std::string value{};
  std::string masked{};  // safe to display: the key masked, the rest as is
  std::string role{};    // base-url, key, model, fixed
  bool secret = false;
  bool shared = false;  // other tools read variables with this prefix too
  // Filled by whoever compares the plan with the live environment.
  std::string current{};
  bool unchanged = false;
  std::vector<std::string> used_by{};

  static constexpr std::string_view kTsName = "EnvAssignment";
  static constexpr auto Fields() {
    return std::tuple{
        bind::Field("name", &EnvAssignment::name),       bind::Field("value", &EnvAssignment::value),
        bind::Field("masked", &EnvAssignment::masked),   bind::Field("role", &EnvAssignment::role),
        bind::Field("secret", &EnvAssignment::secret),   bind::Field("shared", &EnvAssignment::shared),
        bind::Field("current", &EnvAssignment::current), bind::Field("unchanged", &EnvAssignment::unchanged),
        bind::Field("usedBy", &EnvAssignment::used_by)};
  }
};

// The variables that point the tool at the gateway at gateway_url, in the
// order base URL, key, model, fixed pairs. Fails with a registry error
// (ErrorOf) of kind connect-unsupported or gateway-off.
Result<std::vector<EnvAssignment>> Plan(const Tool& tool, std::string_view gateway_url, std::string_view key,
                                        std::string_view model);

// The address a tool of this protocol and base-URL mode is given: the
// gateway's origin, with /v1 for OpenAI-style tools unless the mode says
// otherwise.
std::string EndpointFor(std::string_view protocol, std::string_view base_url_mode, std::string_view gateway_url);
// The model name a tool is given: trimmed, with the connection's model prefix
// put in front when it does not already begin with it.
std::string ModelValue(const ConnectSpec& spec, std::string_view model);
// A secret for display: nothing of a short one, the ends of a longer one.
std::string Mask(std::string_view secret);

}  // namespace deck::toolreg
