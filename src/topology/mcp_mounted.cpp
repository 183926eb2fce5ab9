#include "topology/mcp_mounted.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "toolreg/confighome.h"
#include "toolreg/mcpcommand.h"

namespace deck::topology {
namespace {

struct cachedFile {
  int64_t size = -1;
  Time mtime;
  std::set<std::string> commands;
};

std::mutex g_cache_mu;
std::map<std::string, cachedFile>& cache() {
  static std::map<std::string, cachedFile> c;
  return c;
}

std::set<std::string> readCommands(const std::string& path) {
  std::set<std::string> out;
  auto data = ReadFile(path);
  if (!data) return out;
  auto doc = json::Unmarshal(*data);
  if (!doc || !doc->is_object()) return out;
  const nlohmann::ordered_json* servers = json::MemberValue(*doc, "mcpServers");
  if (!servers || !servers->is_object()) return out;
  for (const auto& [name, srv] : servers->items()) {
    if (!srv.is_object()) continue;
    const nlohmann::ordered_json* cmd = json::MemberValue(srv, "command");
    if (!cmd || !cmd->is_string() || TrimSpace(cmd->get<std::string>()).empty()) continue;
    out.insert(toolreg::normalizeCmd(cmd->get<std::string>()));
    // This program's own executable serving the memory service over MCP.
    const nlohmann::ordered_json* args = json::MemberValue(srv, "args");
    if (!args || !args->is_array()) continue;
    for (const auto& a : *args) {
      if (a.is_string() && a.get<std::string>() == "--memory-mcp") out.insert("recallo-server");
    }
  }
  return out;
}

// The file's commands, read again only when its size or time changed. The
// lock is held throughout, so concurrent checks of one file read it once.
std::set<std::string> commandsOf(const std::string& path) {
  auto info = Stat(path);
  if (!info || !info->IsRegular()) return {};
  std::lock_guard lock(g_cache_mu);
  auto it = cache().find(path);
  if (it != cache().end() && it->second.size == info->size && it->second.mtime == info->mtime) {
    return it->second.commands;
  }
  cachedFile f{info->size, info->mtime, readCommands(path)};
  // Bounded: override folders that come and go must not grow it for ever.
  if (cache().size() > 7) cache().clear();
  cache()[path] = f;
  return f.commands;
}

}  // namespace

std::function<bool(std::string_view)> ClaudeMCPMountedEnv(std::string_view home, const EnvLookup& lookup) {
  const std::vector<std::string> files = {
      toolreg::QuarnGlobalFileIn(home, lookup), toolreg::QuarnSettingsPathIn(home, lookup),
      toolreg::ClaudeGlobalFileIn(home, lookup), toolreg::ClaudeSettingsPathIn(home, lookup)};
  auto commands = std::make_shared<std::set<std::string>>();
  for (const auto& f : files) {
    auto c = commandsOf(f);
    commands->insert(c.begin(), c.end());
  }
  return [commands](std::string_view command) {
    return !TrimSpace(command).empty() && commands->count(toolreg::normalizeCmd(command)) > 0;
  };
}

std::function<bool(std::string_view)> ClaudeMCPMounted() {
  auto home = HomeDir();
  return ClaudeMCPMountedEnv(home ? *home : "", [](std::string_view name) { return Getenv(name); });
}

}  // namespace deck::topology
