// The machine class: one of five postures read from the system profile
// (memory, display adapters, displays, developer tools), with the policy
// that goes with it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "sysprofile/profile.h"

namespace deck::machineclass {

struct Policy {
  std::string Class;
  bool PreferLocalModels = false;
  bool PreferWSLLaunch = false;
  bool EnableTeamEngine = true;
  bool EnableRecallo = true;
  bool EnableMesh = false;
  bool EnableProxyCore = false;
  int PollIntervalSec = 30;
  std::string DefaultQuarnModel = "glm-4-flash";
  std::string Reason;

  bool operator==(const Policy&) const = default;
};

struct Recommendation {
  std::string Class;
  machineclass::Policy Policy;

  bool operator==(const Recommendation&) const = default;
};

void to_json(nlohmann::ordered_json& j, const Policy& v);
void from_json(const nlohmann::ordered_json& j, Policy& v);
void to_json(nlohmann::ordered_json& j, const Recommendation& v);
void from_json(const nlohmann::ordered_json& j, Recommendation& v);

// The policy of a class name; a name outside the five gets the default row.
Policy policyFor(const std::string& cls, const std::string& reason);

// A Windows-native coding CLI ("quarn", "claude", "codex") is among the
// installed developer tools.
bool hasWinNativeCodingCLI(const sysprofile::Profile& p);

// A non-empty override wins; without a profile the class is "dev_laptop".
Recommendation Classify(const sysprofile::Profile* p, const std::string& override);

// Whether the gateway's routing hook suits a policy.
inline bool routingHookWanted(const Policy& p) { return p.EnableProxyCore || p.PreferLocalModels; }

}  // namespace deck::machineclass
