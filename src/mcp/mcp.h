// The user's saved MCP server presets: one JSON file per preset in the
// folder `mcp-presets` of the data folder, beside the eight built-in presets
// assembled in code. The store keeps nothing in memory, every call reads or
// writes the folder.
//
// Environment values hold tokens, so a saved file keeps each non-empty value
// sealed for this user ("sbx1:") and listing hands them back opened.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace deck::mcp {

inline constexpr const char* kPresetDirName = "mcp-presets";

// One MCP server entry, in the form a tool's MCP section holds it.
struct MCPServer {
  std::string Name;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::string Type;
};

struct MCPPreset {
  std::string ID;
  std::string Name;
  std::string Description;
  MCPServer Server;
  std::vector<std::string> Tags;
};

// Decoding as the preset files are written (keys name, command, args, env,
// url, type; id, name, description, server, tags); a value of the wrong type
// throws nlohmann's type error.
void from_json(const nlohmann::ordered_json& j, MCPServer& s);
void from_json(const nlohmann::ordered_json& j, MCPPreset& p);
// name, then command, args, env (keys sorted), url when not empty, then type
// always; a preset's tags are null when there are none.
void to_json(nlohmann::ordered_json& j, const MCPServer& s);
void to_json(nlohmann::ordered_json& j, const MCPPreset& p);

class Store {
 public:
  // The store over a folder of preset files; the folder need not exist.
  explicit Store(std::string dir) : dir_(std::move(dir)) {}

  const std::string& Dir() const { return dir_; }

  // The presets of the ".json" files in name order; folders and files that
  // cannot be read or decoded are skipped, a missing folder is no presets.
  // Sealed environment values come back opened (empty when this user cannot
  // open them).
  Result<std::vector<MCPPreset>> ListPresets() const;

  // Writes <id>.json (mode 0600), replacing a preset of that id; an empty id
  // becomes "user-" and 16 random hex digits. Returns the id written.
  Result<std::string> SavePreset(MCPPreset preset) const;

  // Removes <id>.json; "preset not found: <id>" when there is none.
  Result<void> DeletePreset(std::string_view id) const;

 private:
  std::string dir_;
};

// The store over `mcp-presets` of the data folder, created (0755) when missing.
Result<Store> NewStore(const std::string& data_dir);

// The eight built-in presets, a new list on every call. The memory preset
// starts this program itself (its path looked up now) in --memory-mcp mode.
std::vector<MCPPreset> BuiltinPresets();

}  // namespace deck::mcp
