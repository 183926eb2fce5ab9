#include "hookstudio/backups.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "cfgedit/toolfile.h"
#include "hookstudio/load.h"

namespace deck::hookstudio {

namespace {

constexpr std::string_view kManifest = "manifest.json";
constexpr std::string_view kOriginal = "original.json";
constexpr std::string_view kRemoved = "removed.json";
// Candidates tried for a free backup name before giving up.
constexpr int kMaxNameTries = 1000;

// A manifest member of the wrong kind makes the manifest unreadable, as a
// strict decoder would; absent members keep their zero value.
struct ManifestReader {
  const Json& j;
  bool ok = true;
  std::string str(const char* k) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) ok = false;
    return it->is_string() ? it->get<std::string>() : std::string();
  }
  bool flag(const char* k) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return false;
    if (!it->is_boolean()) ok = false;
    return it->is_boolean() && it->get<bool>();
  }
  std::optional<Time> time(const char* k) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return std::nullopt;
    auto t = it->is_string() ? ParseRFC3339(it->get<std::string>()) : Result<Time>(Fail("not a time"));
    if (!t) {
      ok = false;
      return std::nullopt;
    }
    return *t;
  }
};

RevertResult fail(const StudioError& e) {
  RevertResult r;
  r.setError(e);
  return r;
}

RevertResult failWith(std::string code, std::string prefix, std::string fix, const std::string& error) {
  return fail(studioErr(std::move(code), prefix + error, std::move(fix), {{"error", error}}));
}

uint32_t permOr644(std::string_view path) {
  auto st = Stat(path);
  return st ? (st->mode & 0777) : 0644;
}

}  // namespace

Json ToJson(const Backup& b) {
  Json j{{"id", b.ID}, {"createdAt", FormatRFC3339Nano(b.CreatedAt)}, {"scope", b.Scope}, {"target", b.Target}};
  if (!b.ProjectDir.empty()) j["projectDir"] = b.ProjectDir;
  j["originalExisted"] = b.OriginalExisted;
  j["originalHash"] = b.OriginalHash;
  j["appliedHash"] = b.AppliedHash;
  j["kind"] = b.Kind;
  j["summary"] = b.Summary;
  j["summaryEn"] = b.SummaryEn;
  if (!b.RecipeID.empty()) j["recipeId"] = b.RecipeID;
  j["reverted"] = b.Reverted;
  if (b.RevertedAt) j["revertedAt"] = FormatRFC3339Nano(*b.RevertedAt);
  j["targetExists"] = b.TargetExists;
  j["drifted"] = b.Drifted;
  return j;
}

Result<Backup> BackupFromJson(const Json& j) {
  if (!j.is_object()) return Fail("manifest is not an object");
  ManifestReader m{j};
  Backup b;
  b.ID = m.str("id");
  b.CreatedAt = m.time("createdAt").value_or(Time());
  b.Scope = m.str("scope");
  b.Target = m.str("target");
  b.ProjectDir = m.str("projectDir");
  b.OriginalExisted = m.flag("originalExisted");
  b.OriginalHash = m.str("originalHash");
  b.AppliedHash = m.str("appliedHash");
  b.Kind = m.str("kind");
  b.Summary = m.str("summary");
  b.SummaryEn = m.str("summaryEn");
  b.RecipeID = m.str("recipeId");
  b.Reverted = m.flag("reverted");
  b.RevertedAt = m.time("revertedAt");
  if (!m.ok) return Fail("manifest member of the wrong kind");
  return b;
}

Json ToJson(const RevertResult& r) {
  Json j = codedJson(r);
  if (!r.BackupID.empty()) j["backupId"] = r.BackupID;
  if (!r.File.empty()) j["file"] = r.File;
  return j;
}

std::string backupStem(const Time& t, std::string_view scope) {
  return Sprintf("%s-%03d-%s", StampLocal(t), t.Nanosecond() / 1000000, scope);
}

Result<void> writeSettings(std::string_view path, std::string_view data, uint32_t perm) {
  auto target = cfgedit::Target(path);
  if (!target) return Fail(target.error());
  return atomicfile::WriteFile(*target, data, perm);
}

std::string currentHash(std::string_view path) {
  auto data = ReadFile(path);
  return data ? hashBytes(*data) : std::string(kAbsent);
}

Result<void> saveManifest(const Studio& st, const Backup& b) {
  Backup stored = b;
  stored.TargetExists = false;
  stored.Drifted = false;
  return atomicfile::WriteFile(JoinPath(JoinPath(st.BackupDir, b.ID), kManifest), ToJson(stored).dump(2), 0600);
}

Result<Backup> writeBackup(const Studio& st, const BackupRequest& req) {
  if (st.BackupDir.empty()) return Fail("backup dir not configured");
  const Time now = st.now();
  const std::string stem = backupStem(now, req.Scope);
  std::string id;
  for (int n = 1; n <= kMaxNameTries && id.empty(); ++n) {
    const std::string cand = n == 1 ? stem : Sprintf("%s-%d", stem, n);
    auto info = Lstat(JoinPath(st.BackupDir, cand));
    if (info) continue;
    if (!Is(info.error(), ErrNotExist())) return Fail(info.error());
    id = cand;
  }
  if (id.empty()) return Fail("no free backup name");
  const std::string dir = JoinPath(st.BackupDir, id);
  if (auto r = MkdirAll(dir, 0755); !r) return Fail(r.error());
  Backup b;
  b.ID = id;
  b.CreatedAt = now;
  b.Scope = req.Scope;
  b.Target = req.Target;
  b.ProjectDir = req.ProjectDir;
  b.OriginalExisted = req.Exists;
  b.Kind = req.Kind;
  b.Summary = req.Summary;
  b.SummaryEn = req.SummaryEn;
  b.RecipeID = req.RecipeID;
  auto discard = [&](Error e) -> Result<Backup> {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return Fail(std::move(e));
  };
  if (req.Exists) {
    b.OriginalHash = hashBytes(req.Bytes);
    const std::string copy = JoinPath(dir, kOriginal);
    if (auto r = atomicfile::WriteFile(copy, req.Bytes, 0600); !r) return discard(r.error());
    auto back = ReadFile(copy);
    if (!back || hashBytes(*back) != b.OriginalHash) return discard(Error("backup verification failed"));
  }
  if (auto r = saveManifest(st, b); !r) return discard(r.error());
  return b;
}

Coded<Backup> readManifest(const Studio& st, std::string_view id) {
  using Bad = std::unexpected<StudioError>;
  if (id.empty() || id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
      id.find("..") != std::string_view::npos) {
    return Bad(studioErr("backup-invalid", "备份编号不合法"));
  }
  auto data = ReadFile(JoinPath(JoinPath(st.BackupDir, id), kManifest));
  if (!data) return Bad(studioErr("backup-missing", "找不到这份备份(可能已被清理)", "刷新备份列表"));
  Json j = Json::parse(*data, nullptr, false);
  auto b = BackupFromJson(j);
  if (!b) return Bad(studioErr("backup-corrupt", "备份清单损坏,无法还原"));
  b->ID = std::string(id);
  return *b;
}

TargetState targetState(const Backup& b) {
  auto data = ReadFile(b.Target);
  TargetState s;
  s.exists = data.has_value();
  const std::string cur = data ? hashBytes(*data) : std::string(kAbsent);
  s.drifted = !b.AppliedHash.empty() && !b.Reverted && cur != b.AppliedHash;
  return s;
}

Result<std::vector<Backup>> Studio::Backups() const {
  std::vector<Backup> out;
  auto entries = ListDir(BackupDir);
  if (!entries) {
    if (Is(entries.error(), ErrNotExist())) return out;
    return Fail(entries.error());
  }
  for (const auto& e : *entries) {
    if (!e.is_dir) continue;
    auto b = readManifest(*this, e.name);
    if (!b) continue;
    const TargetState s = targetState(*b);
    b->TargetExists = s.exists;
    b->Drifted = s.drifted;
    out.push_back(std::move(*b));
  }
  std::ranges::stable_sort(out, [](const Backup& a, const Backup& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

void prune(const Studio& st) {
  auto list = st.Backups();
  if (!list || list->size() <= kMaxBackups) return;
  for (size_t i = kMaxBackups; i < list->size(); ++i) {
    std::error_code ec;
    std::filesystem::remove_all(JoinPath(st.BackupDir, (*list)[i].ID), ec);
  }
}

RevertResult Studio::Revert(std::string_view backupID, bool force) {
  std::lock_guard lock(mu);
  auto rec = readManifest(*this, backupID);
  if (!rec) return fail(rec.error());
  Backup b = std::move(*rec);
  if (b.Reverted) {
    return fail(studioErr("already-reverted", "这份备份已经还原过了",
                          "要回到还原前的状态,还原列表里最新的那一份「还原前」备份"));
  }
  auto cur = ReadFile(b.Target);
  if (!cur && !Is(cur.error(), ErrNotExist())) {
    return failWith("read-failed", "读取目标文件失败:", "检查文件权限后重试", cur.error().message());
  }
  const bool exists = cur.has_value();
  const std::string curBytes = exists ? *cur : std::string();
  const std::string curHash = exists ? hashBytes(curBytes) : std::string(kAbsent);
  if (!force) {
    const std::string confirm = "确认后选择「仍然还原」(会先备份当前内容)";
    if (b.AppliedHash.empty())
      return fail(studioErr("incomplete", "这份备份没有记录修改后的状态,无法确认那次修改是否已写入", confirm));
    if (b.AppliedHash != curHash)
      return fail(studioErr("drifted", "这份文件在修改之后又被改过,还原会覆盖那些后来的改动", confirm));
  }
  const std::string dir = JoinPath(BackupDir, b.ID);
  std::string original;
  if (b.OriginalExisted) {
    auto o = ReadFile(JoinPath(dir, kOriginal));
    if (!o || hashBytes(*o) != b.OriginalHash)
      return fail(studioErr("backup-file-missing", "备份文件缺失或已损坏,无法还原"));
    original = std::move(*o);
  }
  auto taken = writeBackup(*this, {.Scope = b.Scope,
                                   .ProjectDir = b.ProjectDir,
                                   .Target = b.Target,
                                   .Exists = exists,
                                   .Bytes = curBytes,
                                   .Kind = "revert",
                                   .Summary = "还原「" + b.Summary + "」之前的状态",
                                   .SummaryEn = "State before reverting \"" + b.SummaryEn + "\""});
  if (!taken) {
    return failWith("backup-failed", "备份当前内容失败,未做任何修改:", "检查磁盘空间与权限后重试",
                    taken.error().message());
  }
  Backup& nb = *taken;
  const std::string newDir = JoinPath(BackupDir, nb.ID);
  if (b.OriginalExisted) {
    if (auto w = writeSettings(b.Target, original, permOr644(b.Target)); !w) {
      return failWith("write-failed", "写入失败,文件未被改动:", "确认文件没有被占用后重试", w.error().message());
    }
  } else if (exists) {
    const std::string removed = JoinPath(newDir, kRemoved);
    if (std::rename(b.Target.c_str(), removed.c_str()) != 0) {
      const std::string moveErr = ErrnoError("rename " + b.Target, errno).message();
      auto copy = ReadFile(JoinPath(newDir, kOriginal));
      if (copy && hashBytes(*copy) == curHash) {
        if (std::remove(b.Target.c_str()) != 0) {
          return failWith("move-failed", "无法移走新建的文件:", "手动删除该文件即可还原",
                          ErrnoError("remove " + b.Target, errno).message());
        }
      } else {
        return failWith("move-failed", "无法移走新建的文件:", "手动删除该文件即可还原", moveErr);
      }
    } else {
      ::chmod(removed.c_str(), 0600);
    }
  }
  nb.AppliedHash = currentHash(b.Target);
  (void)saveManifest(*this, nb);
  b.Reverted = true;
  b.RevertedAt = now();
  b.TargetExists = false;
  b.Drifted = false;
  (void)saveManifest(*this, b);
  prune(*this);
  RevertResult r;
  r.Success = true;
  r.BackupID = nb.ID;
  r.File = b.Target;
  return r;
}

}  // namespace deck::hookstudio
