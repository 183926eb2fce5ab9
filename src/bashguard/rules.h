// The guard's fixed rule table: 33 rules in priority order, ten of them
// decided by predicates over thirteen shared patterns. Not configurable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bashguard/engine.h"

namespace deck::bashguard {

inline constexpr std::string_view kProcessPolicyRuleID = "ps-execution-policy-bypass-process";

// A new list of new rule records on every call, so each engine owns its own.
std::vector<RulePtr> DefaultRules();

// Remove-Item (or an alias) with -Recurse in any abbreviation and the target
// pattern, in any order; -Force plays no part.
std::function<bool(std::string_view)> psRemoveItemMatcher(const std::string& targetPattern);

std::string psRemoveItemDisplayPattern(std::string_view target);
std::string cmdRemoveDisplayPattern(std::string_view verb, std::string_view target);

}  // namespace deck::bashguard
