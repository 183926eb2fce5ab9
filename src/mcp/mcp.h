// The user's saved MCP server presets: one JSON file per preset in the
// folder `mcp-presets` of the data folder. Only listing is here so far; the
// store keeps nothing in memory, every call reads the folder.
#pragma once

#include <map>
#include <string>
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

class Store {
 public:
  // The store over a folder of preset files; the folder need not exist.
  explicit Store(std::string dir) : dir_(std::move(dir)) {}

  const std::string& Dir() const { return dir_; }

  // The presets of the ".json" files in name order; folders and files that
  // cannot be read or decoded are skipped, a missing folder is no presets.
  Result<std::vector<MCPPreset>> ListPresets() const;

 private:
  std::string dir_;
};

// The store over `mcp-presets` of the data folder, created (0755) when missing.
Result<Store> NewStore(const std::string& data_dir);

}  // namespace deck::mcp
