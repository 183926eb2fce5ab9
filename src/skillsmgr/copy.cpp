#include "skillsmgr/copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "base/encoding.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "skillsmgr/internal.h"

namespace deck::skillsmgr {

namespace {

using OJson = nlohmann::ordered_json;

constexpr int64_t kBackupKeepSeconds = 2592000;  // 30 days

deck::Error errnoErr(std::string what, std::error_code ec) { return ErrnoError(std::move(what), ec.value()); }

Result<void> removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(errnoErr("remove " + path, ec));
  return {};
}

std::string lastElement(std::string_view path) {
  const auto cut = path.find_last_of('/');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

struct KindDirs {
  std::string user;
  std::string project;
};

KindDirs dirsFor(const ToolSpec& tool, std::string_view kind) {
  if (kind == kKindSkill) return {tool.UserSkillsDir, tool.ProjectSkillsDir};
  if (kind == kKindAgent) return {tool.UserAgentsDir, tool.ProjectAgentsDir};
  if (kind == kKindCommand) return {tool.UserCommandsDir, tool.ProjectCommandsDir};
  return {};
}

Result<std::string> destDirFor(std::string_view kind, std::string_view scope, const std::string& project,
                               const ToolSpec& tool) {
  const KindDirs dirs = dirsFor(tool, kind);
  if (scope == kScopeProject) {
    const std::string none = tool.ToolID + " 没有已知的项目级目录,或者没有选择项目";
    if (TrimSpace(project).empty()) return Fail(newErr(kErrInvalid, none));
    auto st = Stat(project);
    if (!st || !st->IsDir()) return Fail(newErr(kErrInvalid, "这个项目目录已经不存在了"));
    auto dir = resolveProjectDir(project, dirs.project);
    if (!dir) return Fail(newErr(kErrInvalid, none));
    return *dir;
  }
  auto dir = expandUserDir(dirs.user);
  if (!dir) return Fail(newErr(kErrInvalid, tool.ToolID + " 没有已知的用户级目录"));
  return *dir;
}

// A source the copy may take: an absolute path naming one item, not a root
// or a "." or ".." that cleaning would turn into its parent.
Result<void> checkSourceForm(const std::string& src) {
  if (!src.starts_with('/')) return Fail(newErr(kErrInvalid, "源路径必须是完整路径: " + src));
  const std::string last = lastElement(TrimRight(src, "/"));
  if (last.empty() || last == "." || last == ".." || CleanPath(src) == "/") {
    return Fail(newErr(kErrInvalid, "源路径不是一个具体的条目,已拒绝: " + src));
  }
  return {};
}

// A skill is a folder holding SKILL.md; agents and commands are single files.
Result<void> checkSourceShape(const std::string& src, std::string_view kind, const FileInfo& st) {
  if (kind == kKindSkill) {
    auto skill = Stat(JoinPath(src, "SKILL.md"));
    if (!st.IsDir() || !skill || !skill->IsRegular()) {
      return Fail(newErr(kErrInvalid, "这不是一个技能目录(里面没有 SKILL.md): " + src));
    }
  } else if ((kind == kKindAgent || kind == kKindCommand) && !st.IsRegular()) {
    return Fail(newErr(kErrInvalid, "这个条目应当是单个文件: " + src));
  }
  return {};
}

Result<void> writeFileDirect(const std::string& path, std::string_view data, uint32_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  if (auto w = writeAll(fd, data, path); !w) {
    ::close(fd);
    return w;
  }
  if (::close(fd) != 0) return Fail(ErrnoError("close " + path, errno));
  return {};
}

// After a backup, a failure names the backup so the old content can be found.
deck::Error afterBackup(std::string message, const std::string& manifest, const deck::Error& cause) {
  return newErr(kErrFailed, message + ";旧内容已备份,备份清单: " + manifest, cause);
}

// originalPath must be an item directly inside one of the catalogue's folders
// for its kind: a user folder, or a project's folder of that name.
bool insideToolFolder(const std::string& original, std::string_view kind) {
  const std::string name = lastElement(original);
  if (!original.starts_with('/') || name.empty() || name == "." || name == ".." || CleanPath(original) != original) {
    return false;
  }
  const std::string parent = ParentDir(original);
  for (const ToolSpec& tool : Catalog()) {
    const KindDirs dirs = dirsFor(tool, kind);
    if (auto user = expandUserDir(dirs.user); user && *user == parent) return true;
    if (dirs.project.empty()) continue;
    const std::string suffix = "/" + CleanPath(dirs.project);
    if (parent.size() > suffix.size() && parent.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace

std::string jsonText(const OJson& j, std::string_view key) {
  const OJson* v = json::MemberValue(j, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

std::string backupStamp(const Time& t) {
  const CivilTime c = t.UTC().Civil();
  return Sprintf("%04d%02d%02d-%02d%02d%02d.%09d", c.year, c.month, c.day, c.hour, c.minute, c.second,
                 c.nanosecond);
}

std::optional<Time> parseBackupStamp(std::string_view s) {
  if (s.size() != 25 || s[8] != '-' || s[15] != '.') return std::nullopt;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 15) continue;
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) { return std::stoi(std::string(s.substr(at, n))); };
  CivilTime c{num(0, 4), num(4, 2), num(6, 2), num(9, 2), num(11, 2), num(13, 2), num(16, 9)};
  const Time t = Time::FromCivil(c, 0);
  const CivilTime back = t.Civil();
  if (back.year != c.year || back.month != c.month || back.day != c.day || back.hour != c.hour ||
      back.minute != c.minute || back.second != c.second) {
    return std::nullopt;
  }
  return t;
}

Result<std::string> backupBeforeOverwrite(const std::string& target, std::string_view kind,
                                          const std::string& data_dir) {
  const Time now = deck::Now().UTC();
  const std::string folder = JoinPath(JoinPath(data_dir, kBackupDirName), backupStamp(now));
  const std::string content = JoinPath(JoinPath(folder, "content"), lastElement(CleanPath(target)));
  if (auto r = MkdirAll(ParentDir(content), 0755); !r) return Fail(newErr(kErrFailed, "无法创建备份目录", r.error()));
  if (auto r = copyAny(target, content); !r) return Fail(newErr(kErrFailed, "备份失败,已取消覆盖", r.error()));
  const std::string manifest = JoinPath(folder, "manifest.json");
  OJson j = backupManifest{CleanPath(target), content, std::string(kind), now};
  if (auto r = writeFileDirect(manifest, json::Marshal(j), 0644); !r) {
    return Fail(newErr(kErrFailed, "无法写入备份清单", r.error()));
  }
  pruneOldBackups(data_dir);
  return manifest;
}

void pruneOldBackups(const std::string& data_dir) {
  const std::string root = JoinPath(data_dir, kBackupDirName);
  auto entries = ListDir(root);
  if (!entries) return;
  const Time cutoff = deck::Now().UTC() - std::chrono::seconds(kBackupKeepSeconds);
  for (const DirEntry& e : *entries) {
    if (!e.is_dir || e.is_symlink) continue;
    auto stamp = parseBackupStamp(e.name);
    if (!stamp || !stamp->Before(cutoff)) continue;
    (void)removeAll(JoinPath(root, e.name));
  }
}

Result<CopyPlan> PlanCopy(const std::string& src_path, const std::string& kind, const std::string& dst_tool,
                          const std::string& dst_scope, const std::string& dst_project_dir) {
  if (auto r = checkSourceForm(src_path); !r) return Fail(r.error());
  const std::string src = CleanPath(src_path);
  auto st = Stat(src);
  if (!st) return Fail(newErr(kErrNotFound, "源路径不存在", st.error()));
  if (auto r = checkSourceShape(src, kind, *st); !r) return Fail(r.error());
  auto tool = Lookup(dst_tool);
  if (!tool) return Fail(newErr(kErrNotFound, "不认识这个工具: " + dst_tool));
  const std::string name = lastElement(src);
  if (kind == kKindCommand && !tool->CommandFormat.empty()) {
    const auto dot = name.find_last_of('.');
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (!EqualFold(ext, tool->CommandFormat)) {
      return Fail(newErr(kErrInvalid, tool->DisplayName + " 的命令格式是 ." + tool->CommandFormat + ",这个条目是 ." +
                                          ext + ",无法直接复制,目标工具不会加载它"));
    }
  }
  auto dest = destDirFor(kind, dst_scope, dst_project_dir, *tool);
  if (!dest) return Fail(dest.error());
  CopyPlan plan;
  plan.SrcPath = src;
  plan.SrcKind = kind;
  plan.Name = name;
  plan.DstTool = dst_tool;
  plan.DstToolName = tool->DisplayName;
  plan.DstScope = dst_scope;
  plan.DstProjectDir = dst_project_dir;
  plan.DstPath = JoinPath(*dest, name);
  if (plan.DstPath == CleanPath(*dest) || !underRoot(*dest, plan.DstPath)) {
    return Fail(newErr(kErrInvalid, "目标路径不在目标工具的目录里,已拒绝: " + plan.DstPath));
  }
  if (!Stat(plan.DstPath)) {
    plan.Conflict = std::string(kConflictNew);
    return plan;
  }
  auto src_hash = hashPath(src);
  if (!src_hash) return Fail(newErr(kErrFailed, "无法读取源内容", src_hash.error()));
  auto dst_hash = hashPath(plan.DstPath);
  if (!dst_hash) return Fail(newErr(kErrFailed, "无法读取目标内容", dst_hash.error()));
  plan.Conflict = std::string(*src_hash == *dst_hash ? kConflictSame : kConflictDifferent);
  return plan;
}

Result<CopyResult> ApplyCopy(const std::optional<CopyPlan>& given, bool consent, const std::string& data_dir) {
  if (!given) return Fail(newErr(kErrInvalid, "没有可执行的计划"));
  auto plan = PlanCopy(given->SrcPath, given->SrcKind, given->DstTool, given->DstScope, given->DstProjectDir);
  if (!plan) return Fail(plan.error());
  if (plan->DstPath != given->DstPath || plan->Conflict != given->Conflict) {
    return Fail(newErr(kErrConflict, "目标在预览后发生了变化,请重新预览"));
  }
  CopyResult result;
  result.DstPath = plan->DstPath;
  if (plan->Conflict == kConflictSame) return result;
  if (plan->Conflict == kConflictDifferent) {
    if (!consent) return Fail(newErr(kErrConflict, "目标已存在且内容不同,需要显式确认覆盖"));
    auto manifest = backupBeforeOverwrite(plan->DstPath, plan->SrcKind, data_dir);
    if (!manifest) return Fail(manifest.error());
    result.BackupManifest = *manifest;
    if (auto r = removeAll(plan->DstPath); !r) return Fail(afterBackup("无法清理旧目标", *manifest, r.error()));
  } else if (Lstat(plan->DstPath)) {
    // A link that leads nowhere: it goes, rather than being written through.
    if (auto r = removeAll(plan->DstPath); !r) return Fail(newErr(kErrFailed, "无法清理旧目标", r.error()));
  }
  auto fail = [&](std::string message, const deck::Error& cause) {
    if (!result.BackupManifest.empty()) return afterBackup(std::move(message), result.BackupManifest, cause);
    return newErr(kErrFailed, std::move(message), cause);
  };
  if (auto r = MkdirAll(ParentDir(plan->DstPath), 0755); !r) return Fail(fail("无法创建目标目录", r.error()));
  if (auto r = copyAny(plan->SrcPath, plan->DstPath); !r) return Fail(fail("复制失败", r.error()));
  return result;
}

Result<CopyResult> Restore(const std::string& manifest_path, const std::string& data_dir) {
  const std::string root = JoinPath(data_dir, kBackupDirName);
  auto resolved = resolveWithinRoot(root, manifest_path);
  if (!resolved) return Fail(newErr(kErrInvalid, "备份清单路径不合法,已拒绝", resolved.error()));
  auto text = ReadFile(*resolved);
  if (!text) return Fail(newErr(kErrNotFound, "找不到这份备份清单", text.error()));
  backupManifest m;
  try {
    auto j = json::Unmarshal(*text);
    if (!j) return Fail(newErr(kErrInvalid, "备份清单损坏,无法还原", j.error()));
    m = j->get<backupManifest>();
  } catch (const std::exception& e) {
    return Fail(newErr(kErrInvalid, "备份清单损坏,无法还原", deck::Error(e.what())));
  }
  if (!insideToolFolder(m.OriginalPath, m.Kind)) {
    return Fail(newErr(kErrInvalid, "备份清单里的还原位置不在任何工具的技能、代理或命令目录里,已拒绝: " + m.OriginalPath));
  }
  if (auto inside = resolveWithinRoot(root, m.BackupContentPath); !inside) {
    return Fail(newErr(kErrInvalid, "备份清单里的备份内容不在备份目录里,已拒绝", inside.error()));
  }
  if (auto st = Stat(m.BackupContentPath); !st) {
    return Fail(newErr(kErrNotFound, "备份内容已经不在了,无法还原", st.error()));
  }
  const std::string& original = m.OriginalPath;
  if (auto r = MkdirAll(ParentDir(original), 0755); !r) {
    return Fail(newErr(kErrFailed, "无法创建还原目标目录", r.error()));
  }
  // The backup is copied beside the target first, so the current content is
  // replaced by one rename and a failed copy leaves it untouched.
  auto rnd = RandomBytes(8);
  if (!rnd) return Fail(newErr(kErrFailed, "还原失败", rnd.error()));
  const std::string staging = JoinPath(ParentDir(original), ".deck-restore-" + HexEncode(*rnd));
  const std::string incoming = JoinPath(staging, "new");
  const std::string previous = JoinPath(staging, "old");
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{staging};
  if (auto r = MkdirAll(staging, 0755); !r) return Fail(newErr(kErrFailed, "无法创建还原目标目录", r.error()));
  if (auto r = copyAny(m.BackupContentPath, incoming); !r) return Fail(newErr(kErrFailed, "还原失败", r.error()));
  CopyResult result;
  result.DstPath = original;
  const bool present = Lstat(original).has_value();
  if (present && Stat(original)) {
    auto manifest = backupBeforeOverwrite(original, m.Kind, data_dir);
    if (!manifest) return Fail(manifest.error());
    result.BackupManifest = *manifest;
  }
  if (present && std::rename(original.c_str(), previous.c_str()) != 0) {
    return Fail(newErr(kErrFailed, "无法清理当前内容", ErrnoError("rename " + original, errno)));
  }
  if (std::rename(incoming.c_str(), original.c_str()) != 0) {
    const int err = errno;
    if (present) (void)std::rename(previous.c_str(), original.c_str());
    return Fail(newErr(kErrFailed, "还原失败", ErrnoError("rename " + incoming, err)));
  }
  return result;
}

void to_json(OJson& j, const CopyPlan& v) {
  j = OJson::object();
  j["srcPath"] = v.SrcPath;
  j["srcKind"] = v.SrcKind;
  j["name"] = v.Name;
  j["dstTool"] = v.DstTool;
  j["dstToolName"] = v.DstToolName;
  j["dstScope"] = v.DstScope;
  if (!v.DstProjectDir.empty()) j["dstProjectDir"] = v.DstProjectDir;
  j["dstPath"] = v.DstPath;
  j["conflict"] = v.Conflict;
}

void from_json(const OJson& j, CopyPlan& v) {
  v.SrcPath = jsonText(j, "srcPath");
  v.SrcKind = jsonText(j, "srcKind");
  v.Name = jsonText(j, "name");
  v.DstTool = jsonText(j, "dstTool");
  v.DstToolName = jsonText(j, "dstToolName");
  v.DstScope = jsonText(j, "dstScope");
  v.DstProjectDir = jsonText(j, "dstProjectDir");
  v.DstPath = jsonText(j, "dstPath");
  v.Conflict = jsonText(j, "conflict");
}

void to_json(OJson& j, const CopyResult& v) {
  j = OJson::object();
  j["dstPath"] = v.DstPath;
  if (!v.BackupManifest.empty()) j["backupManifest"] = v.BackupManifest;
}

void from_json(const OJson& j, CopyResult& v) {
  v.DstPath = jsonText(j, "dstPath");
  v.BackupManifest = jsonText(j, "backupManifest");
}

void to_json(OJson& j, const backupManifest& v) {
  j = OJson::object();
  j["originalPath"] = v.OriginalPath;
  j["backupContentPath"] = v.BackupContentPath;
  j["kind"] = v.Kind;
  j["backedUpAt"] = FormatRFC3339Nano(v.BackedUpAt);
}

// Throws on a document that is not an object or holds a field of another type.
void from_json(const OJson& j, backupManifest& v) {
  if (!j.is_object()) throw std::runtime_error("json: cannot unmarshal into backupManifest");
  auto text = [&](std::string_view key) {
    const OJson* f = json::MemberValue(j, key);
    if (!f) return std::string();
    if (!f->is_string()) throw std::runtime_error(Sprintf("json: field %s is not a string", key));
    return f->get<std::string>();
  };
  v.OriginalPath = text("originalPath");
  v.BackupContentPath = text("backupContentPath");
  v.Kind = text("kind");
  const std::string at = text("backedUpAt");
  if (!at.empty()) {
    auto t = ParseRFC3339(at);
    if (!t) throw std::runtime_error(t.error().message());
    v.BackedUpAt = *t;
  }
}

}  // namespace deck::skillsmgr
