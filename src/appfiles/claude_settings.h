// Claude Code's user settings file: where it is, and the parts of it the
// program manages (the gateway endpoint and key in env, the model and its
// tiers, the statusLine object). Every edit goes through the format-keeping
// JSON editor, so comments, order and layout survive; a file that does not
// parse is reported and never replaced; every read-modify-write holds
// ClaudeSettingsMu(), so a hook or status-line writer running at the same
// time cannot lose its change.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "cfgedit/jsonedit.h"

namespace deck::appfiles {

inline constexpr std::string_view kOfficialAnthropicHost = "api.anthropic.com";

// "model" lives at the top level, the other eight in env; all are strings.
inline constexpr std::string_view kModelTierKeys[] = {
    "model",
    "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL",
    "CLAUDE_CODE_SUBAGENT_MODEL",
    "ANTHROPIC_DEFAULT_FABLE_MODEL",
    "ANTHROPIC_SMALL_FAST_MODEL",
    "CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS",
    "CLAUDE_CODE_GIT_BASH_PATH",
};

struct ClaudeDir {
  std::string dir;
  std::string var;  // CLAUDE_CONFIG_DIR when it relocated the folder, else empty
};
Result<ClaudeDir> ClaudeConfigDir();
Result<std::string> ClaudeSettingsPath();

struct ClaudeTarget {
  std::string path;
  std::string target;  // the real file a write reaches
  bool isLink = false;
  std::string var;
};
Result<ClaudeTarget> ClaudeSettingsTarget();

bool IsOfficialAnthropicURL(std::string_view base);

// The raw file; missing reads as empty.
Result<std::string> readClaudeSettings(const std::string& path);
// The file decoded for display; blank and null read as an empty object.
Result<nlohmann::ordered_json> loadExistingConfigMap(const std::string& path);
// The one writer: sets, then deletes, then (when asked) an env left empty or
// not an object is dropped. The caller holds ClaudeSettingsMu().
Result<void> patchClaudeSettings(const std::string& path, std::string_view current,
                                 const std::vector<cfgedit::KV>& sets, bool drop_empty_env,
                                 const std::vector<cfgedit::KeyPath>& dels);
// The string at the path, else empty.
std::string jsonStringAt(std::string_view bytes, const cfgedit::KeyPath& path);

struct GatewayEnv {
  std::string baseURL, apiKey, authToken;
};

// The settings operations of Claude Code's installer, bound to one file:
// settingsPath when set, else the user's settings file.
struct ClaudeSettings {
  std::string settingsPath;

  Result<std::string> settingsFile() const;
  ClaudeSettings WithSettingsPath(std::string path) const { return ClaudeSettings{std::move(path)}; }

  // Always the user's settings file, as Claude Code reads it.
  Result<void> ConfigureProxy(std::string_view endpoint, std::string_view key) const;
  Result<void> ConfigureModel(std::string_view model) const;

  Result<GatewayEnv> ReadGatewayEnv() const;
  Result<std::map<std::string, std::string>> ReadModelTiers() const;
  // The file holds exactly the tier keys of the map afterwards.
  Result<void> WriteModelTiers(const std::map<std::string, std::string>& tiers) const;
  // Reads the tier keys, asks edit for their new state and writes it, all
  // under ClaudeSettingsMu(), so no other writer lands between the read and
  // the write. Keys in `foreign` hold a value that is not a string (or sit in
  // an env that is not an object): the user's own, neither set nor deleted.
  // edit answering nullopt leaves the file alone; its error is returned as it
  // is. True when the file was written.
  struct TierState {
    std::map<std::string, std::string> tiers;
    std::set<std::string> foreign;
  };
  using TierEdit =
      std::function<Result<std::optional<std::map<std::string, std::string>>>(const TierState& now)>;
  Result<bool> UpdateModelTiers(const TierEdit& edit) const;
  Result<std::optional<nlohmann::ordered_json>> ReadStatusLine() const;
  // An object is merged into statusLine member by member; nothing deletes it.
  Result<void> WriteStatusLine(const std::optional<nlohmann::ordered_json>& status_line) const;
};

}  // namespace deck::appfiles
