#include "app/tools/tool_files.h"

#include "app/tools/toolconfig_access.h"
#include "toolconfig/toolconfig.h"
#include "toolreg/confighome.h"

namespace deck::app {

std::map<std::string, std::string> KnownConfigPathsIn(std::string_view home, const EnvLookup& lookup) {
  std::map<std::string, std::string> out;
  out["quarn"] = toolreg::QuarnSettingsPathIn(home, lookup);
  out["claude"] = toolreg::ClaudeSettingsPathIn(home, lookup);
  std::string codex_home = toolreg::ConfigHomeSource("codex", lookup).dir;
  if (codex_home.empty()) codex_home = JoinPath(home, ".codex");
  out["codex"] = JoinPath(codex_home, "config.toml");
  out["gemini"] = JoinPath(home, ".gemini/settings.json");
  out["aider"] = JoinPath(home, ".aider.conf.yml");
  out["picoclaw"] = JoinPath(home, ".picoclaw/config.json");
  out["nullclaw"] = JoinPath(home, ".nullclaw/config.json");
  out["zeroclaw"] = JoinPath(home, ".zeroclaw/config.toml");
  out["openclaw"] = JoinPath(home, ".openclaw/openclaw.json");
  return out;
}

std::map<std::string, std::string> AllConfigPaths() {
  if (ToolConfigs().GetAllConfigPaths) return ToolConfigs().GetAllConfigPaths();
  return toolconfig::GetAllConfigPaths();
}

}  // namespace deck::app
