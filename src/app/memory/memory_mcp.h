// The memory bridge's entry "kavra-recallo" in the coding tools' own
// configuration: Gemini CLI's settings.json and Codex CLI's config.toml. An
// attach writes one entry that starts this program with "--memory-mcp" (no
// key, no address); a detach removes it. Every edit keeps the rest of the
// file, refuses files it cannot read safely and entries of the same name
// that are not the bridge, copies the old file into a backup folder first,
// and holds the settings writers' lock from the read to the write.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "appfiles/mcp_entry.h"
#include "base/error.h"

namespace deck::app {

inline constexpr std::string_view kMemoryMcpName = "kavra-recallo";
inline constexpr std::string_view kMemoryMcpArg = "--memory-mcp";

struct MemoryTool {
  std::string ID;
  std::string Name;
};
// "gemini", "codex", named from the tool catalogue.
std::vector<MemoryTool> memoryTools();

struct memoryMCPEnv {
  std::string Home;
  std::string Exe;
  std::string DataDir;
};

struct mcpPaths {
  std::string Config;
  std::string ToolDir;
};
Result<mcpPaths> paths(const memoryMCPEnv& env, std::string_view tool);

struct MemoryMcpTool {
  std::string ID;
  std::string ConfigPath;
  bool ToolFound = false;
  bool Attached = false;
  bool Stale = false;
  bool Foreign = false;
  bool Unreadable = false;
};

struct MemoryMcpResult {
  std::string Tool;
  std::string ConfigPath;
  std::string BackupPath;
  bool Changed = false;
};

nlohmann::ordered_json ToJSON(const MemoryTool& t);
nlohmann::ordered_json ToJSON(const MemoryMcpTool& t);
nlohmann::ordered_json ToJSON(const MemoryMcpResult& r);

struct mcpEntryState {
  bool Present = false;
  bool Ours = false;
  std::string Command;
  bool Unreadable = false;
};
mcpEntryState inspectGeminiEntry(std::string_view text);
mcpEntryState inspectMcpEntry(std::string_view tool, std::string_view text);

// The members of the existing Gemini entry; empty when any step is missing or not strict.
std::vector<appfiles::JKV> bridgeEntryItems(std::string_view text);
Result<std::string> withMemoryBridge(std::string_view tool, const memoryMCPEnv& env, std::string_view text);
Result<std::string> withoutMemoryBridge(std::string_view tool, std::string_view text);

// Paths compared cleaned, "\" read as "/"; exact, since paths here are case-sensitive.
bool samePathFold(std::string_view a, std::string_view b);
// The last element: trimmed, "\" read as "/", trailing "/" ignored.
std::string pathBase(std::string_view p);

// The home folder, this program's executable and the data folder.
class memoryService;
Result<memoryMCPEnv> mcpEnv(memoryService& svc);
std::vector<MemoryMcpTool> memoryMcpStatus(const memoryMCPEnv& env);
Result<MemoryMcpResult> memoryMcpEdit(const memoryMCPEnv& env, std::string_view tool, bool attach);
// Re-points our Codex entry that names this program's file in another folder.
Result<bool> healMemoryMcpCodex(const memoryMCPEnv& env);

}  // namespace deck::app
