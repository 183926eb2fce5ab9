// The presets area: the built-in documents of Claude Code, Codex and Gemini
// CLI and the user's own presets, as the config editor reaches them, and the
// signed provider-preset feed the providers page drives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/bindings.h"
#include "base/error.h"
#include "config/documents.h"
#include "preset/preset.h"
#include "presetfeed/presetfeed.h"

namespace deck::bind {
template <>
struct TsRecord<preset::Preset> {
  static constexpr std::string_view kName = "ConfigPreset";
  static std::string Declaration();
};
template <>
struct TsRecord<presetfeed::Status> {
  static constexpr std::string_view kName = "PresetFeedStatus";
  static std::string Declaration();
};
template <>
struct TsRecord<preset::UserPreset> {
  static constexpr std::string_view kName = "UserPreset";
  static std::string Declaration();
};
}  // namespace deck::bind

namespace deck::app {

Result<void> RegisterPresetsBindings(bind::BindingTable& table);

inline constexpr std::string_view kUserPresetsMissing = "user preset store not initialized";

// The user-preset methods; each fails with kUserPresetsMissing when the
// container holds no store.
Result<void> SaveUserPreset(const preset::UserPreset& p);
Result<std::vector<preset::UserPreset>> ListUserPresets(const std::string& tool_type);
Result<preset::UserPreset> ApplyUserPreset(const std::string& tool_type, const std::string& id);
Result<void> DeleteUserPreset(const std::string& tool_type, const std::string& id);

// The feed: locked while the settings' app mode is "enduser" (not when they
// cannot be read); the locked status drops the overlay first.
bool presetFeedLocked();
presetfeed::Status presetFeedLockedStatus();
// The process's feed service, built on first use (KAVRA_PRESET_FEED_URL
// replaces the release host's folder URL); a build failure is not kept.
Result<presetfeed::Service*> presetFeedService();
presetfeed::Status LoadProviderPresetCache();
presetfeed::Status RefreshProviderPresets(bool force);
Result<void> RegisterPresetFeedBindings(bind::BindingTable& table);
void ResetPresetFeedForTest();

}  // namespace deck::app
