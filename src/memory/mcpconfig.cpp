#include "memory/mcpconfig.h"

#include <sys/stat.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "updater/selfupdater.h"
#include "upgrade/boot.h"

namespace deck::memory {

using Json = nlohmann::ordered_json;

namespace {

std::mutex g_writer_mu;

std::string TempRoot() {
  auto t = Getenv("TMPDIR");
  std::string root = t && !t->empty() ? *t : "/tmp";
  auto resolved = ResolveLinks(root);
  return resolved ? *resolved : root;
}

std::string BaseLower(std::string_view command) {
  auto slash = command.find_last_of("/\\");
  std::string b(slash == std::string_view::npos ? command : command.substr(slash + 1));
  for (char& c : b) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view ext : {".exe", ".cmd", ".bat"}) {
    if (b.size() > ext.size() && b.compare(b.size() - ext.size(), ext.size(), ext) == 0) {
      b.resize(b.size() - ext.size());
      break;
    }
  }
  return b;
}

bool IsLegacy(const Json& e) {
  if (!e.is_object()) return false;
  auto cmd = e.find("command");
  if (cmd == e.end() || !cmd->is_string() || BaseLower(cmd->get<std::string>()) != "recallo-server") return false;
  auto args = e.find("args");
  if (args == e.end() || !args->is_array() || args->size() != 1 || (*args)[0] != "mcp") return false;
  if (auto env = e.find("env"); env != e.end() && !env->is_null() && !(env->is_object() && env->empty())) return false;
  if (auto type = e.find("type"); type != e.end() && !(type->is_string() && type->get<std::string>() == "stdio")) {
    return false;
  }
  if (auto url = e.find("url"); url != e.end() && !(url->is_string() && url->get<std::string>().empty())) return false;
  return true;
}

}  // namespace

std::vector<Target> Targets(std::string_view home) {
  return {{"quarn-settings", JoinPath(JoinPath(home, ".quarn"), "settings.json")},
          {"quarn-json", JoinPath(home, ".quarn.json")},
          {"claude-settings", JoinPath(JoinPath(home, ".claude"), "settings.json")},
          {"claude-json", JoinPath(home, ".claude.json")},
          {"gemini-settings", JoinPath(JoinPath(home, ".gemini"), "settings.json")}};
}

bool DevBuild() {
  auto exe = updater::ResolveExecutable();
  if (!exe) return false;
  std::string root = TempRoot();
  return exe->size() > root.size() && exe->compare(0, root.size(), root) == 0 && (*exe)[root.size()] == '/';
}

Error ErrDevBuild() {
  static const Error e("mcpconfig: refusing to rewrite MCP entries from a development build (its executable is temporary)");
  return e;
}

std::string mcpBackupDirIn(std::string_view data_dir, std::string_view name) {
  if (data_dir.empty()) return "";
  return JoinPath(JoinPath(data_dir, upgrade::kBackupFolder), upgrade::backupStamp(Now()) + "-" + std::string(name));
}

Result<MigrateResult> MigrateLegacy(const std::vector<Target>& targets, std::string_view exe,
                                    std::string_view backup_dir) {
  if (DevBuild()) return Fail(ErrDevBuild());
  std::lock_guard lock(g_writer_mu);
  MigrateResult out;
  std::optional<Error> first_write;
  for (const auto& t : targets) {
    auto data = ReadFile(t.path);
    if (!data || data->find("\"mcpServers\"") == std::string::npos) continue;
    auto doc = json::Unmarshal(*data);
    if (!doc || !doc->is_object()) continue;
    auto servers = doc->find("mcpServers");
    if (servers == doc->end() || !servers->is_object()) continue;
    int here = 0;
    for (auto& [name, entry] : servers->items()) {
      if (!IsLegacy(entry)) continue;
      entry["command"] = std::string(exe);
      entry["args"] = Json::array({"--memory-mcp"});
      entry["type"] = "stdio";
      ++here;
    }
    if (here == 0) continue;
    if (auto r = MkdirAll(backup_dir, 0700); !r) return Fail(Errorf("mcpconfig: back up %s: %w", t.path, r.error()));
    if (auto r = upgrade::copyFile(t.path, JoinPath(backup_dir, t.name + ".json")); !r) {
      return Fail(Errorf("mcpconfig: back up %s: %w", t.path, r.error()));
    }
    uint32_t perm = 0644;
    struct stat st {};
    if (::stat(t.path.c_str(), &st) == 0) perm = st.st_mode & 0777;
    if (auto r = atomicfile::WriteFile(t.path, json::Marshal(*doc), perm); !r) {
      if (!first_write) first_write = Errorf("mcpconfig: write %s: %w", t.path, r.error());
      continue;
    }
    out.rewritten += here;
    out.written.push_back(t.path);
  }
  if (first_write) return Fail(*first_write);
  return out;
}

}  // namespace deck::memory
