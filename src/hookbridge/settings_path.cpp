#include "hookbridge/settings_path.h"

#include "appfiles/appfiles.h"
#include "appfiles/claude_settings.h"
#include "base/files.h"
#include "quarncfg/quarncfg.h"

namespace deck::hookbridge {

std::string claudeSettingsPath() {
  if (auto dir = appfiles::ClaudeConfigDir(); dir && !dir->var.empty()) {
    auto path = appfiles::ClaudeSettingsPath();
    return path ? *path : std::string();
  }
  if (auto quarn = quarncfg::ConfigDir()) return JoinPath(*quarn, "settings.json");
  auto claude = appfiles::ClaudeSettingsPath();
  return claude ? *claude : std::string();
}

std::mutex& claudeSettingsMu() { return appfiles::ClaudeSettingsMu(); }

}  // namespace deck::hookbridge
