// The agents that run a pack's hooks: their settings files and the names
// they give the pack's generic events.
#include <map>

#include "teampack/deliver/render.h"
#include "toolreg/catalog.h"

namespace deck::teampack::deliver {
namespace {

const std::map<std::string, std::string>& eventTable() {
  static const std::map<std::string, std::string> table{
      {"session-start", "SessionStart"}, {"session-end", "SessionEnd"},    {"user-prompt-submit", "UserPromptSubmit"},
      {"pre-tool-use", "PreToolUse"},    {"post-tool-use", "PostToolUse"}, {"stop", "Stop"},
      {"subagent-stop", "SubagentStop"}, {"notification", "Notification"}, {"pre-compact", "PreCompact"},
  };
  return table;
}

const std::vector<hookTarget>& hookTargets() {
  static const std::vector<hookTarget> targets{
      {"quarn", "~/.quarn/settings.json", eventTable(), "https://kavra.dev/quarn/docs"},
      {"claude", "~/.claude/settings.json", eventTable(), "https://docs.anthropic.com/en/docs/claude-code/hooks"},
  };
  return targets;
}

}  // namespace

toolreg::AssetLocation hookTarget::settingsRow() const {
  return toolreg::AssetLocation{tool,   "hooks", "user", settingsPath, std::string(kModeJSONKey),
                                "json", "hooks", docURL, true};
}

std::vector<std::string> HookTools() {
  std::vector<std::string> ids;
  for (const auto& t : hookTargets()) ids.push_back(t.tool);
  return ids;
}

std::optional<hookTarget> lookupHookTarget(std::string_view tool) {
  const std::string id = toolreg::CanonicalToolID(tool);
  for (const auto& t : hookTargets()) {
    if (t.tool == id) return t;
  }
  return std::nullopt;
}

}  // namespace deck::teampack::deliver
