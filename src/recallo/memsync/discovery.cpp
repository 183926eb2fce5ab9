#include "recallo/memsync/discovery.h"

#include <map>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "codexenv/codexenv.h"

namespace deck::recallo::memsync {

namespace {

constexpr int kCodexMaxDepth = 5;

conversation::SessionFile fileOf(std::string_view tool, const std::string& dir, const DirEntry& e,
                                 std::string cwd) {
  conversation::SessionFile f;
  f.Tool = std::string(tool);
  f.SessionID = std::string(TrimSuffix(e.name, ".jsonl"));
  f.Cwd = std::move(cwd);
  f.Path = JoinPath(dir, e.name);
  f.Size = e.size;
  f.ModTime = e.mtime.UnixNano();
  return f;
}

// The short name of each project's folder under tmp, mapped to the first
// project folder (in byte order) that names it.
std::map<std::string, std::string> geminiProjectDirs(std::string_view gemini_home) {
  std::map<std::string, std::string> out;
  auto data = ReadFile(JoinPath(gemini_home, "projects.json"));
  if (!data) return out;
  auto doc = json::Unmarshal(*data);
  if (!doc || !doc->is_object()) return out;
  const auto* projects = json::MemberValue(*doc, "projects");
  if (projects == nullptr || !projects->is_object()) return out;
  std::map<std::string, std::string> byFolder;  // ascending byte order
  for (const auto& [folder, name] : projects->items()) {
    if (!name.is_string()) return {};  // not the list a decoder would accept
    byFolder[folder] = name.get<std::string>();
  }
  for (const auto& [folder, name] : byFolder) {
    if (!name.empty()) out.emplace(name, folder);
  }
  return out;
}

void walkCodex(const std::string& dir, int depth, std::vector<conversation::SessionFile>& out) {
  auto entries = ListDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    const int d = depth + 1;  // the entry's depth below the root
    if (e.is_dir) {
      if (d <= kCodexMaxDepth) walkCodex(JoinPath(dir, e.name), d, out);
      continue;
    }
    if (e.is_symlink) {
      auto info = Stat(JoinPath(dir, e.name));
      if (!info || info->IsDir()) continue;
    }
    if (d <= kCodexMaxDepth && HasPrefix(e.name, "rollout-") && HasSuffix(e.name, ".jsonl")) {
      out.push_back(fileOf("codex", dir, e, ""));
    }
  }
}

}  // namespace

std::vector<conversation::SessionFile> GeminiFiles(std::string_view gemini_home) {
  std::vector<conversation::SessionFile> out;
  const std::string tmp = JoinPath(gemini_home, "tmp");
  auto projects = ListDir(tmp);
  if (!projects) return out;
  const auto names = geminiProjectDirs(gemini_home);
  for (const auto& p : *projects) {
    const std::string chats = JoinPath(JoinPath(tmp, p.name), "chats");
    auto files = ListDir(chats);
    if (!files) continue;
    auto it = names.find(p.name);
    const std::string cwd = it == names.end() ? std::string() : it->second;
    for (const auto& f : *files) {
      if (f.is_dir || !HasPrefix(f.name, "session-") || !HasSuffix(f.name, ".jsonl")) continue;
      out.push_back(fileOf("gemini", chats, f, cwd));
    }
  }
  return out;
}

std::vector<conversation::SessionFile> CodexFiles(std::string_view codex_home) {
  std::vector<conversation::SessionFile> out;
  const std::string root = JoinPath(codex_home, "sessions");
  auto info = Stat(root);
  if (!info || !info->IsDir()) return out;
  walkCodex(root, 0, out);
  return out;
}

std::vector<conversation::SessionFile> DefaultExtraFiles(const Sources& s) {
  std::vector<conversation::SessionFile> out;
  auto home = HomeDir();
  if (!home || home->empty()) return out;
  if (s.Gemini) out = GeminiFiles(JoinPath(*home, ".gemini"));
  if (s.Codex) {
    auto codex = CodexFiles(codexenv::Home(*home, [](std::string_view n) { return Getenv(n); }));
    out.insert(out.end(), codex.begin(), codex.end());
  }
  return out;
}

}  // namespace deck::recallo::memsync
