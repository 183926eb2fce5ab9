// Updating the tools published as npm packages (Claude Code, Codex, Gemini
// CLI, OpenClaw) through the package manager that put the copy the user's
// terminal runs there: an update through the wrong one leaves that copy as
// it was. The version is read before and after so the answer tells the user
// honestly whether the copy they run has changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::installer {

struct PackageTool {
  std::string id;       // "codex"
  std::string package;  // "@openai/codex"
  std::string command;  // "codex"
};

// The four package tools, or nullopt for any other id.
std::optional<PackageTool> packageToolOf(std::string_view id);

struct UpdatePlan {
  std::string Origin;  // "bun", "npm", "native" or "unknown"
  std::string Path;    // the executable detection found
  std::string Cmd;     // empty: this copy cannot be updated from here
  std::vector<std::string> Args;
  bool CanPin = false;
  std::string ManualHint;  // only when Cmd is empty
};

// An npm command shim: a ".cmd" file beside a node_modules folder.
bool isNpmShim(std::string_view path);
// Both non-empty and the same after cleaning.
bool samePath(std::string_view a, std::string_view b);
// The other existing copies of a package tool's command: the npm global
// prefix's, Bun's and the per-user bin folder's, in that order.
std::vector<std::string> InstallCopies(std::string_view tool, std::string_view in_use);
// A failed update command as one sentence for the user.
std::string explainUpdateFailure(std::string_view tool, std::string_view output, const std::optional<Error>& err);

}  // namespace deck::installer
