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
    if (!cmd || !cmd->is_string()) continue;
    std::string key = commandKey(cmd->get<std::string>());
    if (!key.empty()) out.insert(std::move(key));
  }
  return out;
}

// The file's commands, read again only when its size or time changed.
std::set<std::string> commandsOf(const std::string& path) {
  auto info = Stat(path);
  if (!info || !info->IsRegular()) {
    std::lock_guard lock(g_cache_mu);
    cache().erase(path);
    return {};
  }
  {
    std::lock_guard lock(g_cache_mu);
    auto it = cache().find(path);
    if (it != cache().end() && it->second.size == info->size && it->second.mtime == info->mtime) {
      return it->second.commands;
    }
  }
  cachedFile f{info->size, info->mtime, readCommands(path)};
  std::lock_guard lock(g_cache_mu);
  cache()[path] = f;
  return f.commands;
}

}  // namespace

std::string commandKey(std::string_view command) {
  std::string s(TrimSpace(command));
  auto slash = s.find_last_of("/\\");
  if (slash != std::string::npos) s = s.substr(slash + 1);
  s = ToLower(s);
  for (std::string_view ext : {".exe", ".cmd", ".bat"}) {
    if (s.size() > ext.size() && s.ends_with(ext)) {
      s.resize(s.size() - ext.size());
      break;
    }
  }
  return s;
}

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
    std::string key = commandKey(command);
    return !key.empty() && commands->count(key) > 0;
  };
}

}  // namespace deck::topology
