#include "toolreg/confighome.h"

#include "base/strings.h"

namespace deck::toolreg {

namespace {

// The override folder named by var: its value trimmed, when that is an
// absolute path (cleaned); empty otherwise. A relative value would depend on
// whichever folder the program happens to run in, so it is not honoured.
std::string OverrideDir(const EnvLookup& lookup, std::string_view var) {
  if (!lookup) return "";
  const auto value = lookup(var);
  if (!value) return "";
  const std::string_view dir = TrimSpace(*value);
  if (!dir.starts_with('/')) return "";
  return CleanPath(dir);
}

std::string Join(std::string_view dir, std::string_view rest) {
  if (dir.empty()) return CleanPath(rest);
  return CleanPath(std::string(dir) + "/" + std::string(rest));
}

}  // namespace

std::string ClaudeSettingsPathIn(std::string_view home, const EnvLookup& lookup) {
  if (auto dir = OverrideDir(lookup, "CLAUDE_CONFIG_DIR"); !dir.empty()) return Join(dir, "settings.json");
  return Join(home, ".claude/settings.json");
}

std::string ClaudeGlobalFileIn(std::string_view home, const EnvLookup& lookup) {
  if (auto dir = OverrideDir(lookup, "CLAUDE_CONFIG_DIR"); !dir.empty()) return Join(dir, ".claude.json");
  return Join(home, ".claude.json");
}

std::string QuarnGlobalFileIn(std::string_view home, const EnvLookup& lookup) {
  if (auto dir = OverrideDir(lookup, "QUARN_CONFIG_DIR"); !dir.empty()) return Join(dir, ".quarn.json");
  return Join(home, ".quarn.json");
}

}  // namespace deck::toolreg
