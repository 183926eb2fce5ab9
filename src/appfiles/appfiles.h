// Reading and writing one section of a coding agent's JSON settings file, and
// where each agent keeps its MCP server entries.
//
// Several features edit the agent's settings.json (MCP servers here; hooks,
// command guard, status line and memory entries elsewhere). They all take
// ClaudeSettingsMu() around their read-modify-write, so two of them never
// interleave on one file, and they all go through the format-preserving
// editor, so the user's comments and layout survive.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/files.h"
#include "cfgedit/jsonedit.h"

namespace deck::appfiles {

// The one process-wide lock of every writer of the agents' settings files.
std::mutex& ClaudeSettingsMu();

// Where a tool keeps its MCP servers.
struct McpSection {
  std::string SettingsPath;  // the file section writes target
  std::string ServersKey;    // top-level key of the servers: "mcpServers"
  std::string URLField;      // key of an entry's endpoint: "url", "httpUrl" for Gemini CLI
  std::string TypeValue;     // transport type written with a URL: "http", empty for Gemini CLI
  std::string ServersFile;   // the file that really holds the servers, when not SettingsPath
  bool RewritesOwnFile = false;  // the tool saves that file itself while it runs (Quarn, Claude Code)
};

// The section of "quarn", "claude" or "gemini" (exact ids), with the
// override variables read through lookup.
Result<McpSection> McpSectionEnv(std::string_view home, const EnvLookup& lookup, std::string_view tool);
// The same for the user's home folder and the process environment.
Result<McpSection> McpSectionFor(std::string_view tool);

// Writes (or replaces) the MCP server entry name in the file the tool reads
// its servers from (ServersFile, else SettingsPath).
Result<void> ApplyMCPToTool(std::string_view tool, const std::string& name, const std::string& command,
                            const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                            const std::string& url, const std::string& type);

// The object at the top-level key, or an empty object when the file, the key
// or an object there is missing. A file that does not parse is an error.
Result<nlohmann::ordered_json> ReadJSONSection(std::string_view path, std::string_view key);

// Sets the key path to value, keeping the rest of the file byte for byte;
// a missing or blank file starts as an empty object. Written with mode 0600
// for a new file, under ClaudeSettingsMu().
Result<void> WriteJSONSection(std::string_view path, const cfgedit::KeyPath& key_path,
                              const cfgedit::Encodable& value);

// Told of every write WriteJSONSection makes (the path as given and the bytes
// now in the file), so the drift watcher can tell the program's own edits from
// outside ones. Process-wide; an empty function removes it.
using OwnWriteHook = std::function<void(const std::string& path, std::string_view content)>;
void SetOwnWriteHook(OwnWriteHook hook);
// Tells the hook of a write made elsewhere in this package.
void NotifyOwnWrite(const std::string& path, std::string_view content);

}  // namespace deck::appfiles
