// Copies of a tool's configuration files taken before anything changes what
// the tool reads, and restore plans made from them.
#include <algorithm>
#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "compat/compat.h"
#include "configapply/diff.h"

namespace deck::compat {

namespace {

constexpr std::string_view kManifest = "manifest.json";

bool validToolName(std::string_view tool) {
  static const std::regex re("^[a-z0-9][a-z0-9_-]{0,31}$");
  return std::regex_match(tool.begin(), tool.end(), re);
}

std::string backupID(const Time& at, std::string_view label) {
  CivilTime c = at.Local().Civil();
  std::string id = Sprintf("%04d%02d%02d-%02d%02d%02d%03d-", c.year, c.month, c.day, c.hour, c.minute, c.second,
                           c.nanosecond / 1000000) +
                   sanitize(label);
  id.erase(std::remove(id.begin(), id.end(), '.'), id.end());
  return id;
}

}  // namespace

std::string sanitize(std::string_view text) {
  std::string out;
  bool inRun = false;
  for (char ch : text) {
    const bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                      ch == '_' || ch == '-';
    if (keep) {
      out += ch;
      inRun = false;
    } else if (!inRun) {
      out += '_';
      inRun = true;
    }
  }
  if (out.size() > 40) out.resize(40);
  return out.empty() ? "x" : out;
}

Result<std::string> Engine::toolBackupDir(std::string_view tool) const {
  if (BackupRoot.empty()) return Fail("backup root not configured");
  if (!validToolName(tool)) return Fail(Errorf("invalid tool name %q", tool));
  return JoinPath(BackupRoot, tool);
}

Result<Backup> Engine::TakeBackup(std::string_view tool, std::string_view label, std::string_view version) const {
  auto dir = toolBackupDir(tool);
  if (!dir) return Fail(dir.error());
  auto in = Read(tool);
  if (!in) return Fail(in.error());
  const Time at = now();
  Backup b;
  b.ID = backupID(at, label);
  b.Tool = std::string(tool);
  b.Label = std::string(label);
  b.Version = std::string(version);
  b.CreatedAt = FormatRFC3339(at.Local());
  const std::string folder = JoinPath(*dir, b.ID);
  if (auto r = MkdirAll(folder, 0700); !r) return Fail(r.error());
  int i = 0;
  // The map's order is the ascending order of the logical names.
  for (const auto& [name, f] : in->Files) {
    BackupFile bf{name, f.Path, f.Exists, "", "", 0};
    if (f.Exists) {
      bf.Stored = Sprintf("%02d-", i) + sanitize(name);
      if (auto r = atomicfile::WriteFile(JoinPath(folder, bf.Stored), f.Content, 0600); !r) return Fail(r.error());
      bf.SHA256 = Sha256Hex(f.Content);
      bf.Size = static_cast<int64_t>(f.Content.size());
    }
    b.Files.push_back(std::move(bf));
    ++i;
  }
  if (auto r = atomicfile::WriteFile(JoinPath(folder, kManifest), Json(b).dump(2), 0600); !r) return Fail(r.error());
  pruneBackups(*dir);
  return b;
}

void pruneBackups(const std::string& toolDir) {
  auto entries = ListDir(toolDir);
  if (!entries) return;
  std::vector<std::string> folders;
  for (const auto& e : *entries) {
    if (e.is_dir) folders.push_back(e.name);
  }
  std::sort(folders.begin(), folders.end());
  for (std::size_t i = 0; i + kBackupsKept < folders.size(); ++i) {
    std::error_code ec;
    std::filesystem::remove_all(JoinPath(toolDir, folders[i]), ec);
  }
}

Result<Backup> readManifest(const std::string& backupDir) {
  auto text = ReadFile(JoinPath(backupDir, kManifest));
  if (!text) return Fail(text.error());
  try {
    return Json::parse(*text).get<Backup>();
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

std::vector<Backup> Engine::ListBackups(std::string_view tool) const {
  std::vector<Backup> out;
  auto dir = toolBackupDir(tool);
  if (!dir) return out;
  auto entries = ListDir(*dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.is_dir) continue;
    if (auto b = readManifest(JoinPath(*dir, e.name))) out.push_back(std::move(*b));
  }
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) { return a.ID > b.ID; });
  return out;
}

bool Engine::OwnsPath(std::string_view tool, std::string_view path) const {
  const std::string clean = CleanPath(path);
  for (const auto& [name, own] : ConfigFiles(tool)) {
    if (CleanPath(own) == clean) return true;
  }
  return tool == "codex" && HasSuffix(clean, ".config.toml") && ParentDir(clean) == CleanPath(CodexHome());
}

Result<configapply::ChangePlan> Engine::PlanRestore(std::string_view tool, std::string_view id) const {
  auto dir = toolBackupDir(tool);
  if (!dir) return Fail(dir.error());
  if (id.empty() || Contains(id, "/") || Contains(id, "\\") || Contains(id, "..")) {
    return Fail(Errorf("invalid backup id %q", id));
  }
  const std::string folder = JoinPath(*dir, id);
  auto manifest = readManifest(folder);
  if (!manifest) return Fail(Errorf("备份不存在或已损坏 / backup not found: %w", manifest.error()));

  std::vector<configapply::FileChange> changes;
  for (const auto& bf : manifest->Files) {
    const std::string path = CleanPath(bf.Path);
    if (!OwnsPath(tool, path)) {
      return Fail(Errorf("备份里的路径不属于 %s / %s is not a %s config file", tool, bf.Path, tool));
    }

    auto current = ReadFile(path);
    bool existsNow = current.has_value();
    if (!current && !Is(current.error(), ErrNotExist())) return Fail(current.error());
    const std::string now = existsNow ? *current : std::string();

    if (bf.Existed) {
      // The stored name comes from a file on disk: it must stay in the folder.
      auto storedPath = JoinInside(folder, bf.Stored);
      if (!storedPath || bf.Stored.empty()) {
        return Fail(Errorf("备份文件缺失 / backup file missing: %w",
                           storedPath ? Error("no stored copy") : storedPath.error()));
      }
      auto stored = ReadFile(*storedPath);
      if (!stored) return Fail(Errorf("备份文件缺失 / backup file missing: %w", stored.error()));
      if (!bf.SHA256.empty() && Sha256Hex(*stored) != bf.SHA256) {
        return Fail(Errorf("备份文件校验失败 / backup file %s is corrupt", bf.Name));
      }
      if (existsNow && now == *stored) continue;
      changes.push_back(fileChange(path, now, *stored, existsNow));
    } else if (existsNow) {
      configapply::FileChange c;
      c.Path = path;
      c.Kind = std::string(configapply::kKindDelete);
      c.Before = now;
      c.Mode = 0600;
      c.DiffSummary = configapply::DiffSummary(now, "");
      c.UnifiedDiff = configapply::UnifiedDiff(now, "", 3);
      changes.push_back(std::move(c));
    }
  }
  return newPlan(kIntentRestore,
                 Sprintf("恢复 %s 升级前的配置（%s）/ restore %s config from %s", tool, manifest->CreatedAt, tool,
                         manifest->CreatedAt),
                 std::move(changes), {});
}

}  // namespace deck::compat
