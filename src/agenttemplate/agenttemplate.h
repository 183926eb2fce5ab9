// The five built-in templates of business agents for an operator of an AI
// gateway service (sales, support, channel operations, finance,
// compliance): the tool and model each runs on, its instructions, the MCP
// servers and capabilities it needs, its budget, guardrails and use cases.
// Shown in the template gallery; nothing here writes files or starts agents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace deck::agenttemplate {

struct Template {
  std::string ID;           // the role, a dot and the tool id
  std::string DisplayName;  // Chinese, as the gallery shows it
  std::string Icon;         // one emoji
  std::string ToolType;     // catalogue id of the tool that runs the agent
  std::string ModelID;
  std::string SystemPrompt;  // placeholders in double braces stay as they are
  std::vector<std::string> Tags;  // every built-in one carries "builtin"
  std::vector<std::string> MCPServers;
  std::vector<std::string> Capabilities;  // capability names
  int64_t BudgetTokens = 0;
  double BudgetUSD = 0;
  std::string BudgetPeriod;  // "daily" or "monthly"
  std::string BudgetPolicy;  // "hard_stop" or "soft_warn", as the template names it
  std::vector<std::string> Guardrails;
  std::vector<std::string> UseCases;
  std::string Notes;
};

// Every key always present; lists as arrays, never null.
void to_json(nlohmann::ordered_json& j, const Template& t);

// A fresh list of the five, in gallery order.
std::vector<Template> AllTemplates();
// The template whose id is exactly `id`; "agent template %q not found" otherwise.
Result<Template> GetTemplate(std::string_view id);

}  // namespace deck::agenttemplate
