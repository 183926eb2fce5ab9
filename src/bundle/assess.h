// How risky one shared item is for the person who receives it: a level and
// the reason codes the front-end explains.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bundle/document.h"

namespace deck::bundle {

struct Risk {
  std::string Level;               // "low", "medium", "high"
  std::vector<std::string> Codes;  // in the order they were added
};

// MCP servers by how they start or where they connect, skills as agent
// instructions, permission items by their allow rules, configuration presets
// by executable hooks, status lines, credential helpers, MCP servers and
// endpoints. Prompts and artifacts are low.
Risk Assess(const Item& item);

// The lower-cased base name of a command, "\" read as "/" and ".exe" dropped,
// so a bundle made on Windows rates the same here.
std::string commandBase(std::string_view command);

}  // namespace deck::bundle
