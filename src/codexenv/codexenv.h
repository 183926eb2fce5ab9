// Pointing the Codex CLI at the local gateway through its own config.toml,
// and taking it off again.
//
// Every edit splices lines of the user's file (comments, order, line ends and
// the byte-order mark stay), and every edited text is read back with a full
// TOML reader and checked before anything is written. A file that does not
// parse is refused, never rewritten. The first connect keeps a backup beside
// the file so that a disconnect can put the user's own text back byte for
// byte, or revert only the program's entries when the file changed since.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/files.h"

namespace deck::codexenv {

inline constexpr std::string_view kProviderID = "kavra-deck";
inline constexpr std::string_view kProviderName = "Kavra Deck";
inline constexpr std::string_view kWireAPI = "responses";
inline constexpr std::string_view kPreviewToken = "sk-deck-preview";
inline constexpr std::string_view kConfigFile = "config.toml";
inline constexpr std::string_view kBackupFile = ".kavra-deck-connect.json";

// Wrapped by every refusal of a config.toml that does not parse.
const Error& ErrInvalidConfig();

struct Plan {
  std::string ConfigPath;
  std::string BaseURL;
  std::string CurrentProvider;
  std::string CurrentBaseURL;
  std::vector<std::string> Changes;
  std::vector<std::string> LegacyMigrated;
  std::vector<std::string> Warnings;
};

struct ConnectResult : Plan {
  std::string BackupPath;
  bool FirstConnect = false;
};

struct DisconnectResult {
  bool HadBackup = false;
  bool Restored = false;
  std::vector<std::string> Reverted;
  std::vector<std::string> Kept;
  std::vector<std::string> LegacyNotRestored;
  // The backup stayed because config.toml is gone and the backup holds no
  // text to put back: deleting it would lose the only record.
  bool BackupKept = false;
};

struct Connection {
  std::string ModelProvider;
  std::string BaseURL;
  std::string WireAPI;
  bool HasBearerToken = false;
  std::string Model;
  bool Connected = false;
};

nlohmann::ordered_json ToJSON(const Plan& p);
nlohmann::ordered_json ToJSON(const ConnectResult& r);
nlohmann::ordered_json ToJSON(const DisconnectResult& r);

// CODEX_HOME (absolute) when set, else ~/.codex.
std::string Home(std::string_view user_home, const EnvLookup& lookup);

Result<Plan> Preview(std::string_view home, std::string_view base_url, const EnvLookup& lookup);
Result<ConnectResult> Connect(std::string_view home, std::string_view base_url, std::string_view token,
                              const EnvLookup& lookup);
Result<DisconnectResult> Disconnect(std::string_view home);

// Empty when the file is missing, unreadable or does not parse.
Connection ReadConnection(std::string_view home);
// The token of the provider the top level names, and whether that is ours.
std::pair<std::string, bool> BearerToken(std::string_view home);
Result<void> SetBearerToken(std::string_view home, std::string_view token);
Result<void> SetTopLevelString(std::string_view home, std::string_view key, std::string_view value);

// Why Codex might not use the gateway after a connect, as codes.
std::vector<std::string> Warnings(std::string_view home, std::string_view text, const EnvLookup& lookup);

// What a newer Codex needs before it loads a file, planned on the text.
struct CompatFix {
  std::string Out;
  std::vector<std::string> Changes;
  std::vector<std::string> Notes;
};
nlohmann::ordered_json ToJSON(const CompatFix& f);
inline constexpr std::string_view kReservedProviderIDs[] = {"openai", "ollama", "lmstudio"};

Result<CompatFix> PlanCompatFix(std::string_view text, bool fix_wire_api, bool fix_names, bool rename_reserved,
                                bool remove_profile);

// One [mcp_servers.<name>] entry, pure text to text.
struct MCPServer {
  std::string Command;
  std::vector<std::string> Args;
  bool Found = false;
};
Result<MCPServer> LookupMCPServer(std::string_view text, std::string_view name);
Result<std::string> SetMCPServer(std::string_view text, std::string_view name, std::string_view command,
                                 const std::vector<std::string>& args);
// The new text and whether an entry was removed.
Result<std::pair<std::string, bool>> RemoveMCPServer(std::string_view text, std::string_view name);

}  // namespace deck::codexenv
