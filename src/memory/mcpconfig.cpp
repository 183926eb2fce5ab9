#include "memory/mcpconfig.h"

#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "appfiles/appfiles.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "cfgedit/jsonedit.h"
#include "datadir/datadir.h"
#include "updater/selfupdater.h"
#include "upgrade/boot.h"

namespace deck::memory {

using Json = nlohmann::ordered_json;

namespace {

std::string TempRoot() {
  auto t = Getenv("TMPDIR");
  std::string root = t && !t->empty() ? *t : "/tmp";
  auto resolved = ResolveLinks(root);
  return resolved ? *resolved : root;
}

std::string Slashed(std::string_view p) { return ReplaceAll(p, "\\", "/"); }

// The last element: trailing "/" ignored, "." for nothing, "/" for slashes only.
std::string LastElement(std::string_view p) {
  std::string s = Slashed(p);
  if (s.empty()) return ".";
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s == "/") return s;
  const size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

bool IsStringArrayOf(const Json& v, std::string_view only) {
  return v.is_array() && v.size() == 1 && v[0].is_string() && v[0].get<std::string>() == only;
}

bool IsLegacy(const Json& e) {
  auto cmd = e.find("command");
  if (cmd == e.end() || !cmd->is_string() || normCmd(cmd->get<std::string>()) != "recallo-server") return false;
  auto args = e.find("args");
  if (args == e.end() || !IsStringArrayOf(*args, "mcp")) return false;
  if (auto env = e.find("env"); env != e.end() && !env->is_null() && !(env->is_object() && env->empty())) return false;
  if (auto type = e.find("type"); type != e.end() && type->is_string()) {
    const auto t = type->get<std::string>();
    if (!t.empty() && t != "stdio") return false;
  }
  if (auto url = e.find("url"); url != e.end() && url->is_string() && !url->get<std::string>().empty()) return false;
  return true;
}

bool NeedsHeal(const Json& e, std::string_view exe) {
  auto args = e.find("args");
  if (args == e.end() || !IsStringArrayOf(*args, "--memory-mcp")) return false;
  auto cmd = e.find("command");
  if (cmd == e.end() || !cmd->is_string() || cmd->get<std::string>().empty()) return false;
  const std::string command = cmd->get<std::string>();
  // Paths are case-sensitive here: names and paths compare exactly.
  if (baseName(command) != baseName(exe)) return false;
  return CleanPath(Slashed(TrimSpace(command))) != CleanPath(Slashed(TrimSpace(exe)));
}

using Test = std::function<bool(const Json& entry)>;
using Edit = std::function<void(const std::string& name, std::vector<cfgedit::KV>& sets)>;

// The pass both rewrites share, under the settings writers' lock from the
// first read to the last write.
Result<RewriteResult> Rewrite(const std::vector<Target>& targets, std::string_view backup_dir, const Test& applies,
                              const Edit& edit) {
  if (DevBuild()) return Fail(ErrDevBuild());
  std::lock_guard lock(appfiles::ClaudeSettingsMu());
  RewriteResult out;
  std::optional<Error> first_write;
  for (const auto& t : targets) {
    auto data = ReadFile(t.Path);
    if (!data || data->find("\"mcpServers\"") == std::string::npos) continue;
    // Plain JSON only: a file with comments or a byte-order mark is the user's to fix.
    auto doc = json::Unmarshal(*data);
    if (!doc || !doc->is_object()) continue;
    auto servers = doc->find("mcpServers");
    if (servers == doc->end() || !servers->is_object()) continue;
    int here = 0;
    std::vector<cfgedit::KV> sets;
    for (const auto& [name, entry] : servers->items()) {
      if (!entry.is_object() || !applies(entry)) continue;
      edit(name, sets);
      ++here;
    }
    if (here == 0) continue;
    // Only the changed members are spliced in: every other byte of the file
    // (the user's key order included) stays.
    auto patched = cfgedit::PatchJSON(*data, sets);
    if (!patched) continue;
    if (!patched->ends_with('\n')) *patched += patched->find("\r\n") != std::string::npos ? "\r\n" : "\n";
    if (!backup_dir.empty()) {
      if (auto r = MkdirAll(backup_dir, 0700); !r) {
        return Fail(Errorf("mcpconfig: back up %s: %w", t.Path, r.error()));
      }
      if (auto r = atomicfile::WriteFile(JoinPath(backup_dir, t.Label + ".json"), *data, 0600); !r) {
        return Fail(Errorf("mcpconfig: back up %s: %w", t.Path, r.error()));
      }
    }
    uint32_t perm = 0644;
    struct stat st {};
    if (::stat(t.Path.c_str(), &st) == 0) perm = st.st_mode & 0777;
    if (auto r = atomicfile::WriteFile(t.Path, *patched, perm); !r) {
      if (!first_write) first_write = Errorf("mcpconfig: write %s: %w", t.Path, r.error());
      continue;
    }
    out.Changed += here;
    out.Written.push_back(t.Path);
  }
  if (first_write) return Fail(*first_write);
  return out;
}

}  // namespace

std::string normCmd(std::string_view command) {
  std::string b = ToLower(LastElement(TrimSpace(command)));
  for (std::string_view ext : {".exe", ".cmd", ".bat"}) {
    if (b.ends_with(ext)) b.resize(b.size() - ext.size());
  }
  return b;
}

std::string baseName(std::string_view path) { return LastElement(TrimSpace(path)); }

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

const Error& ErrDevBuild() {
  static const Error& e = *new Error(
      "mcpconfig: 开发构建的可执行文件路径是临时的,不改写用户的 CLI 配置——打包正式构建后再迁移 / 自愈");
  return e;
}

std::string mcpBackupDirIn(std::string_view base, std::string_view label) {
  if (base.empty()) return "";
  return JoinPath(JoinPath(base, upgrade::kBackupFolder), upgrade::backupStamp(Now()) + "-" + std::string(label));
}

std::string mcpBackupDir(std::string_view label) { return mcpBackupDirIn(datadir::AppDataBaseDir(), label); }

Result<RewriteResult> MigrateLegacy(const std::vector<Target>& targets, std::string_view exe,
                                    std::string_view backup_dir) {
  const std::string command(exe);
  return Rewrite(targets, backup_dir, IsLegacy, [&](const std::string& name, std::vector<cfgedit::KV>& sets) {
    sets.push_back({{"mcpServers", name, "command"}, cfgedit::Encodable(command)});
    sets.push_back({{"mcpServers", name, "args"}, cfgedit::Encodable(Json::array({"--memory-mcp"}))});
    sets.push_back({{"mcpServers", name, "type"}, cfgedit::Encodable("stdio")});
  });
}

Result<RewriteResult> HealBridge(const std::vector<Target>& targets, std::string_view exe,
                                 std::string_view backup_dir) {
  const std::string command(exe);
  return Rewrite(
      targets, backup_dir, [&](const Json& e) { return NeedsHeal(e, command); },
      [&](const std::string& name, std::vector<cfgedit::KV>& sets) {
        sets.push_back({{"mcpServers", name, "command"}, cfgedit::Encodable(command)});
      });
}

}  // namespace deck::memory
