// Presets: twelve ready-made typed documents kept as data (four per tool for
// Claude Code, Codex and Gemini CLI, the same identifiers for each) and the
// user's own named presets of any tool, one JSON file each under
// presets/<tool type>/<id>.json of the data folder. A preset only produces or
// keeps a document; nothing here writes a tool's own files.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"
#include "config/documents.h"

namespace deck::preset {

// One entry of a built-in list.
struct Preset {
  std::string ID;
  std::string Name;
  std::string Description;
  bool operator==(const Preset&) const = default;
};

// The tool's four entries in their fixed order.
std::vector<Preset> ClaudePresets();
std::vector<Preset> CodexPresets();
std::vector<Preset> GeminiPresets();

// A new document for an exact, case-sensitive identifier; otherwise
// "unknown preset %q for tool %q".
Result<config::ClaudeConfig> ApplyClaudePreset(std::string_view id);
Result<config::CodexConfig> ApplyCodexPreset(std::string_view id);
Result<config::GeminiConfig> ApplyGeminiPreset(std::string_view id);

// One user preset; the field order is the key order of its file.
struct UserPreset {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string ToolType;
  nlohmann::ordered_json Config;  // the tool's document as the page holds it; null when absent
  Time CreatedAt;                 // zero time when unset
  Time UpdatedAt;
};

// RFC 3339 with fractional seconds in UTC; "0001-01-01T00:00:00Z" for the zero time.
nlohmann::ordered_json ToJSON(const UserPreset& p);
// Reads the record's keys (exact first, then ignoring case); a key of the
// wrong kind or a time that does not parse fails.
Result<UserPreset> UserPresetFromJSON(const nlohmann::ordered_json& j);

// The plain-name rule of tool types and identifiers; label names the value in
// the message ("toolType" or "id").
Result<void> validKey(std::string_view label, std::string_view value);

// The user's presets in baseDir/presets/<tool type>/. One lock covers each
// operation's file work, so a save's read, write and rename never interleave
// with another operation of the same store.
class UserPresetStore {
 public:
  explicit UserPresetStore(std::string base_dir, const Clock& clock = SystemClock())
      : baseDir_(std::move(base_dir)), clock_(clock) {}

  Result<void> Save(UserPreset p);
  // A missing file gives the file system's not-found error (Is ErrNotExist).
  Result<UserPreset> GetByID(std::string_view tool_type, std::string_view id);
  // Sorted by name, then identifier; unreadable or damaged files are left out.
  Result<std::vector<UserPreset>> List(std::string_view tool_type);
  // A missing file counts as removed.
  Result<void> Delete(std::string_view tool_type, std::string_view id);

  std::string toolDir(std::string_view tool_type) const;
  std::string presetPath(std::string_view tool_type, std::string_view id) const;

 private:
  Result<UserPreset> loadLocked(std::string_view tool_type, std::string_view id) const;

  std::mutex mu_;
  std::string baseDir_;
  const Clock& clock_;
};

std::unique_ptr<UserPresetStore> NewUserPresetStore(std::string base_dir);

// nlohmann hooks for the page's codec.
void to_json(nlohmann::ordered_json& j, const Preset& p);
void from_json(const nlohmann::ordered_json& j, Preset& p);
void to_json(nlohmann::ordered_json& j, const UserPreset& p);
// Throws std::runtime_error with UserPresetFromJSON's text.
void from_json(const nlohmann::ordered_json& j, UserPreset& p);

}  // namespace deck::preset
