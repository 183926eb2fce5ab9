// The agent-hooks area: the front-end methods over the coding agent's own
// settings file that run this program's hook endpoints: the hooks editor and
// the command guard's installer, test bench and block log. Every writer takes
// the settings lock for its whole read-modify-write, backup included.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/bindings.h"
#include "hooksmgr/hooksmgr.h"

namespace deck::hooksmgr {
void to_json(bind::Json& j, const Entry& e);
void from_json(const bind::Json& j, Entry& e);
void to_json(bind::Json& j, const Key& k);
void from_json(const bind::Json& j, Key& k);
}  // namespace deck::hooksmgr

namespace deck::bind {
template <>
struct TsRecord<hooksmgr::Entry> {
  static constexpr std::string_view kName = "ClaudeHookEntry";
  static std::string Declaration() {
    return "export interface ClaudeHookEntry {\n  event: string\n  matcher: string\n  command: string\n"
           "  args?: string[]\n  async?: boolean\n  timeout?: number\n  managed: boolean\n}\n";
  }
};
template <>
struct TsRecord<hooksmgr::Key> {
  static constexpr std::string_view kName = "ClaudeHookKey";
  static std::string Declaration() {
    return "export interface ClaudeHookKey {\n  event: string\n  matcher: string\n  command: string\n"
           "  args?: string[]\n}\n";
  }
};
}  // namespace deck::bind

namespace deck::app {

Result<void> RegisterAgentHooksBindings(bind::BindingTable& table);

// Replaceable for tests.
struct AgentHooksProviders {
  std::function<std::string()> settingsPath;   // the agent's settings file, empty when unknown
  std::function<Result<std::string>()> exePath;  // this program, links resolved
  std::function<std::string()> dataDir;
};
AgentHooksProviders& agentHooksProviders();

// The running program's path: /proc/self/exe resolved.
Result<std::string> ownExecutablePath();

inline constexpr std::string_view kSettingsPathUnavailable = "settings path unavailable";

Result<std::vector<hooksmgr::Entry>> ListClaudeHooks();
std::vector<std::string> ClaudeHookEvents();
Result<void> AddClaudeHook(const hooksmgr::Entry& e);
Result<void> RemoveClaudeHook(const hooksmgr::Key& k);
bool HasClaudeHooksSnapshot();
Result<void> RestoreClaudeHooksSnapshot();
Result<bind::Json> GetClaudeHooks();
Result<void> SaveClaudeHooks(const bind::Json& hooks);

}  // namespace deck::app
