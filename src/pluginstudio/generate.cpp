// Writing a planned plugin: the tree is built in a temporary folder beside
// the target and moved into place, an existing target is copied into the
// backup store first, and a plugin added to an existing marketplace merges
// its entry into the marketplace file. Restore brings a backup back the same
// way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/fmt.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "pluginstudio/internal.h"

namespace deck::pluginstudio {

namespace {

constexpr std::string_view kTmpPrefix = ".pluginstudio-tmp-";

// Two generations or restores into one parent would remove each other's
// temporary folders: this process runs them one at a time.
std::mutex& writeMu() {
  static std::mutex mu;
  return mu;
}

std::string baseOf(std::string_view path) {
  std::string p = CleanPath(path);
  auto cut = p.rfind('/');
  return cut == std::string::npos || p == "/" ? p : p.substr(cut + 1);
}

Result<void> removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(ErrnoError("remove " + path, ec.value()));
  return {};
}

Result<void> writeAllTo(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Creates or truncates path with exactly `mode` (the umask aside), never
// writing through a link that stands there.
Result<void> writeBytes(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  auto w = writeAllTo(fd, data, path);
  if (w && ::fchmod(fd, mode) != 0) w = Fail(ErrnoError("chmod " + path, errno));
  if (::close(fd) != 0 && w) w = Fail(ErrnoError("close " + path, errno));
  return w;
}

Result<void> copyFile(const std::string& src, const std::string& dst, uint32_t mode) {
  if (auto r = MkdirAll(ParentDir(dst), 0755); !r) return r;
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(ErrnoError("open " + src, errno));
  const mode_t bits = static_cast<mode_t>(mode & 0777);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, bits);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Fail(ErrnoError("open " + dst, err));
  }
  Result<void> r;
  char buf[1 << 15];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r = Fail(ErrnoError("read " + src, errno));
      break;
    }
    if (n == 0) break;
    if (r = writeAllTo(out, std::string_view(buf, static_cast<size_t>(n)), dst); !r) break;
  }
  if (r && ::fchmod(out, bits) != 0) r = Fail(ErrnoError("chmod " + dst, errno));
  ::close(in);
  if (::close(out) != 0 && r) r = Fail(ErrnoError("close " + dst, errno));
  return r;
}

// How a tree copy treats symbolic links. A source item's links are read
// through only while their real target stays inside the item and is a file,
// so a plugin never carries files from elsewhere on the machine; a backup or
// a restore keeps links as links, as the folder had them.
enum class links { fromSource, keep };

Result<void> copyTreeInto(const std::string& src, const std::string& dst, const std::string& realRoot, links mode) {
  auto entries = ListDir(src);
  if (!entries) return Fail(entries.error());
  for (const DirEntry& e : *entries) {
    const std::string from = JoinPath(src, e.name);
    const std::string to = JoinPath(dst, e.name);
    if (e.is_dir && !e.is_symlink) {
      if (auto r = MkdirAll(to, 0755); !r) return r;
      if (auto r = copyTreeInto(from, to, realRoot, mode); !r) return r;
      continue;
    }
    if (e.is_symlink && mode == links::keep) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(from, ec);
      if (ec) return Fail(ErrnoError("readlink " + from, ec.value()));
      std::filesystem::create_symlink(target, to, ec);
      if (ec) return Fail(ErrnoError("symlink " + to, ec.value()));
      continue;
    }
    if (e.is_symlink) {
      auto real = ResolveLinks(from);
      if (!real || !underRoot(realRoot, *real)) continue;
    }
    auto st = Stat(from);
    if (!st) {
      if (e.is_symlink) continue;
      return Fail(st.error());
    }
    // Pipes and devices hold nothing to copy (reading a pipe would wait
    // forever); a link to a folder inside the item adds nothing new.
    if (!st->IsRegular()) continue;
    if (auto r = copyFile(from, to, st->mode); !r) return r;
  }
  return {};
}

Result<void> copyTree(const std::string& src, const std::string& dst, links mode) {
  auto real = ResolveLinks(src);
  if (!real) return Fail(real.error());
  if (auto r = MkdirAll(dst, 0755); !r) return r;
  return copyTreeInto(src, dst, *real, mode);
}

// Folders of a written tree get exactly 0755, whatever the umask made of
// them.
void settleDirModes(const std::string& root) {
  ::chmod(root.c_str(), 0755);
  auto entries = ListDir(root);
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    if (e.is_dir && !e.is_symlink) settleDirModes(JoinPath(root, e.name));
  }
}

Result<std::string> makeTmpDir(const std::string& parent) {
  std::string pattern = JoinPath(parent, std::string(kTmpPrefix) + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(ErrnoError("mkdtemp " + pattern, errno));
  ::chmod(pattern.c_str(), 0755);
  return pattern;
}

// Removes the temporary folder unless it was moved into place.
struct tmpGuard {
  std::string path;
  ~tmpGuard() {
    if (!path.empty()) (void)removeAll(path);
  }
};

std::string relPath(const std::string& base, const std::string& target) {
  std::error_code ec;
  auto rel = std::filesystem::path(target).lexically_relative(std::filesystem::path(base));
  return rel.empty() ? std::string() : rel.generic_string();
}

// Destinations that would leave the plugin root are refused.
Result<void> copyAsset(const copyItem& c, const std::string& root, const std::string& dest) {
  std::string rel = relPath(CleanPath(root), CleanPath(dest));
  if (rel.empty() || rel == ".." || rel.starts_with("../")) {
    return Fail(newErr(kErrInvalid, "目标路径越界,已拒绝: " + c.destRel));
  }
  auto st = Stat(c.src);
  if (!st) return Fail(newErr(kErrNotFound, "源路径不存在: " + c.src, st.error()));
  if (!st->IsDir()) return copyFile(c.src, dest, st->mode);
  return copyTree(c.src, dest, links::fromSource);
}

Result<void> writeFile(const std::string& path, std::string_view data) {
  if (auto r = MkdirAll(ParentDir(path), 0755); !r) return Fail(newErr(kErrFailed, "无法创建目录", r.error()));
  if (auto r = writeBytes(path, data, 0644); !r) return Fail(newErr(kErrFailed, "无法写入 " + baseOf(path), r.error()));
  return {};
}

Result<int> writePluginTree(const plan& p, const std::string& root) {
  const std::string meta = JoinPath(root, ".claude-plugin");
  if (auto r = MkdirAll(meta, 0755); !r) return Fail(newErr(kErrFailed, "无法创建插件清单目录", r.error()));
  if (auto r = writeFile(JoinPath(meta, "plugin.json"), p.manifestBytes); !r) return Fail(r.error());
  if (auto r = writeFile(JoinPath(root, "README.md"), p.readmeBytes); !r) return Fail(r.error());
  int count = 2;
  if (p.hooksBytes) {
    const std::string hooks = JoinPath(root, "hooks");
    if (auto r = MkdirAll(hooks, 0755); !r) return Fail(newErr(kErrFailed, "无法创建 hooks 目录", r.error()));
    if (auto r = writeFile(JoinPath(hooks, "hooks.json"), *p.hooksBytes); !r) return Fail(r.error());
    ++count;
  }
  if (p.mcpBytes) {
    if (auto r = writeFile(JoinPath(root, ".mcp.json"), *p.mcpBytes); !r) return Fail(r.error());
    ++count;
  }
  for (const auto& c : p.copies) {
    if (auto r = copyAsset(c, root, JoinPath(root, c.destRel)); !r) return Fail(r.error());
    ++count;
  }
  settleDirModes(root);
  return count;
}

Result<int> writePlan(const plan& p, const std::string& root) {
  std::string pluginRoot = root;
  if (!p.marketplaceDir.empty()) {
    std::string rel = relPath(CleanPath(p.marketplaceDir), CleanPath(p.pluginDir));
    if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("../")) {
      return Fail(newErr(kErrFailed, "无法解析插件目录"));
    }
    const std::string meta = JoinPath(root, ".claude-plugin");
    if (auto r = MkdirAll(meta, 0755); !r) return Fail(newErr(kErrFailed, "无法创建市场清单目录", r.error()));
    if (auto r = writeFile(JoinPath(meta, "marketplace.json"), p.marketplaceBytes.value_or("")); !r) {
      return Fail(r.error());
    }
    pluginRoot = JoinPath(root, rel);
  }
  auto count = writePluginTree(p, pluginRoot);
  settleDirModes(root);
  return count;
}

Result<Json> loadMarketplaceDoc(const std::string& marketDir) {
  auto text = ReadFile(JoinPath(marketDir, ".claude-plugin/marketplace.json"));
  if (!text) return Fail(newErr(kErrFailed, "无法读取市场清单", text.error()));
  auto doc = json::Unmarshal(*text);
  if (!doc) return Fail(newErr(kErrInvalid, "市场清单格式无法解析", doc.error()));
  if (!doc->is_object()) return Fail(newErr(kErrInvalid, "市场清单格式无法解析"));
  return std::move(*doc);
}

GenerateResult resultOf(const plan& p, std::string marketDir, std::string record, int count) {
  GenerateResult r;
  r.PluginDir = CleanPath(p.pluginDir);
  r.MarketplaceDir = std::move(marketDir);
  r.BackupManifest = std::move(record);
  r.FilesWritten = count;
  r.GeneratedAt = Now().UTC();
  return r;
}

// Writes the tree into a temporary folder under parent and swaps it into
// target; record names the backup of what target held.
Result<int> buildAndSwap(const std::string& parent, const std::string& target, const std::string& record,
                         Result<int> (*write)(const plan&, const std::string&), const plan& p) {
  cleanupStaleTmpDirs(parent);
  auto tmp = makeTmpDir(parent);
  if (!tmp) return Fail(newErr(kErrFailed, "无法创建临时目录", tmp.error()));
  tmpGuard guard{*tmp};
  auto count = write(p, *tmp);
  if (!count) return count;
  if (auto r = swapInto(*tmp, target, record); !r) return Fail(r.error());
  guard.path.clear();
  return count;
}

Result<GenerateResult> generateStandalone(const plan& p, bool overwrite, const std::string& dataDir) {
  const std::string target = CleanPath(p.pluginDir);
  const std::string parent = ParentDir(target);
  if (auto r = MkdirAll(parent, 0755); !r) return Fail(newErr(kErrFailed, "无法创建输出目录", r.error()));
  auto record = prepareOverwrite(target, looksLikePluginDir, overwrite, dataDir);
  if (!record) return Fail(record.error());
  auto count = buildAndSwap(parent, target, *record, writePluginTree, p);
  if (!count) return Fail(count.error());
  return resultOf(p, "", *record, *count);
}

Result<GenerateResult> generateWholesaleMarket(const plan& p, bool overwrite, const std::string& dataDir,
                                               const std::string& marketDir) {
  auto record = prepareOverwrite(marketDir, looksLikeMarketDir, overwrite, dataDir);
  if (!record) return Fail(record.error());
  auto count = buildAndSwap(ParentDir(marketDir), marketDir, *record, writePlan, p);
  if (!count) return Fail(count.error());
  return resultOf(p, marketDir, *record, *count);
}

Result<GenerateResult> generateIntoMarketplace(const plan& p, bool overwrite, const std::string& dataDir) {
  const std::string marketDir = CleanPath(p.marketplaceDir);
  if (auto r = MkdirAll(ParentDir(marketDir), 0755); !r) {
    return Fail(newErr(kErrFailed, "无法创建输出目录", r.error()));
  }
  if (!dirExists(marketDir) || !looksLikeMarketDir(marketDir)) {
    return generateWholesaleMarket(p, overwrite, dataDir, marketDir);
  }
  // Refused before anything is written when the marketplace file cannot
  // take the entry.
  if (auto doc = loadMarketplaceDoc(marketDir); !doc) return Fail(doc.error());
  const std::string target = CleanPath(p.pluginDir);
  auto record = prepareOverwrite(target, looksLikePluginDir, overwrite, dataDir);
  if (!record) return Fail(record.error());
  const std::string parent = ParentDir(target);
  if (auto r = MkdirAll(parent, 0755); !r) return Fail(newErr(kErrFailed, "无法创建插件目录", r.error()));
  auto count = buildAndSwap(parent, target, *record, writePluginTree, p);
  if (!count) return Fail(count.error());
  if (auto r = upsertMarketplaceManifest(marketDir, p.marketplaceEntry); !r) {
    std::string message = "插件文件已更新,但市场清单合并失败";
    message += record->empty() ? "(这是首次写入这个目录,没有可还原的旧版本)"
                               : ";覆盖前的内容已备份,可以还原:" + *record;
    return Fail(newErr(kErrFailed, std::move(message), r.error()));
  }
  return resultOf(p, marketDir, *record, *count);
}

}  // namespace

bool looksLikePluginDir(const std::string& dir) { return Lstat(JoinPath(dir, ".claude-plugin/plugin.json")).has_value(); }

bool looksLikeMarketDir(const std::string& dir) {
  return Lstat(JoinPath(dir, ".claude-plugin/marketplace.json")).has_value();
}

bool dirExists(const std::string& path) {
  auto st = Stat(path);
  return st && st->IsDir();
}

std::string backupStamp(const Time& t) {
  const CivilTime c = t.UTC().Civil();
  return Sprintf("%04d%02d%02d-%02d%02d%02d.%09d", c.year, c.month, c.day, c.hour, c.minute, c.second,
                 c.nanosecond);
}

Result<std::string> prepareOverwrite(const std::string& target, bool (*marker)(const std::string&), bool overwrite,
                                     const std::string& dataDir) {
  auto st = Stat(target);
  if (!st) {
    if (st.error().Is(ErrNotExist())) return std::string();
    return Fail(newErr(kErrFailed, "无法读取目标目录", st.error()));
  }
  if (!st->IsDir()) return Fail(newErr(kErrConflict, "目标已存在且不是目录: " + target));
  if (!overwrite) return Fail(newErr(kErrConflict, "目标已存在,需要显式确认覆盖: " + target));
  if (!marker(target)) {
    return Fail(newErr(kErrConflict,
                       "目标不是本向导生成的内容(缺少 .claude-plugin),已拒绝覆盖,换一个名字或输出目录,以免误删其它内容: " +
                           target));
  }
  return backupBeforeOverwrite(target, dataDir);
}

Result<void> swapInto(const std::string& tmp, const std::string& target, const std::string& record) {
  if (!record.empty()) {
    if (auto r = removeAll(target); !r) {
      return Fail(newErr(kErrFailed, "无法清理旧目标,生成已取消;备份未丢失,可以还原:" + record, r.error()));
    }
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    deck::Error cause = ErrnoError("rename " + tmp + " " + target, errno);
    if (!record.empty()) {
      return Fail(newErr(kErrFailed, "无法写入目标目录;旧内容已被清空,但备份未丢失,可以还原:" + record, cause));
    }
    return Fail(newErr(kErrFailed, "无法写入目标目录(原有内容还保留在原处,未被改动)", cause));
  }
  return {};
}

void cleanupStaleTmpDirs(const std::string& parent) {
  auto entries = ListDir(parent);
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    if (e.is_dir && !e.is_symlink && e.name.starts_with(kTmpPrefix)) (void)removeAll(JoinPath(parent, e.name));
  }
}

Result<std::string> backupBeforeOverwrite(const std::string& target, const std::string& dataDir) {
  const int64_t size = statSkillTree(target).total;
  if (size > kMaxReplaceBytes) {
    return Fail(newErr(kErrConflict, Sprintf("目标目录过大(约 %d MB),看起来不像是插件目录,已拒绝覆盖,请确认路径: %s",
                                             size / (int64_t{1} << 20), target)));
  }
  const std::string store = JoinPath(dataDir, kBackupFolderName);
  // Two backups within one clock tick still get folders of their own.
  Time at = Now().UTC();
  std::string folder = JoinPath(store, backupStamp(at));
  while (Lstat(folder)) {
    at += std::chrono::nanoseconds(1);
    folder = JoinPath(store, backupStamp(at));
  }
  const std::string content = JoinPath(JoinPath(folder, "content"), baseOf(target));
  if (auto r = MkdirAll(ParentDir(content), 0755); !r) return Fail(newErr(kErrFailed, "无法创建备份目录", r.error()));
  if (auto r = copyTree(target, content, links::keep); !r) {
    return Fail(newErr(kErrFailed, "备份失败,已取消覆盖", r.error()));
  }
  Json rec = Json::object();
  rec["originalPath"] = CleanPath(target);
  rec["contentPath"] = content;
  rec["backedUpAt"] = FormatRFC3339Nano(Now().UTC());
  const std::string manifest = JoinPath(folder, "manifest.json");
  if (auto r = writeBytes(manifest, json::Marshal(rec), 0644); !r) {
    return Fail(newErr(kErrFailed, "无法写入备份清单", r.error()));
  }
  pruneOldBackups(dataDir);
  return manifest;
}

void pruneOldBackups(const std::string& dataDir) {
  const std::string store = JoinPath(dataDir, kBackupFolderName);
  auto entries = ListDir(store);
  if (!entries) return;
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) {
    if (e.is_dir && !e.is_symlink) names.push_back(e.name);
  }
  if (names.size() <= static_cast<size_t>(kBackupsKept)) return;
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i + kBackupsKept < names.size(); ++i) (void)removeAll(JoinPath(store, names[i]));
}

Result<void> upsertMarketplaceManifest(const std::string& marketDir, const marketplaceEntry& entry) {
  auto doc = loadMarketplaceDoc(marketDir);
  if (!doc) return Fail(doc.error());
  Json plugins = Json::array();
  if (auto it = doc->find("plugins"); it != doc->end() && it->is_array()) plugins = *it;
  Json e = Json::object();
  e["name"] = entry.Name;
  e["source"] = entry.Source;
  if (!entry.Description.empty()) e["description"] = entry.Description;
  if (!entry.Version.empty()) e["version"] = entry.Version;
  bool replaced = false;
  for (auto& p : plugins) {
    auto name = p.is_object() ? p.find("name") : p.end();
    if (p.is_object() && name != p.end() && name->is_string() && name->get_ref<const std::string&>() == entry.Name) {
      p = e;
      replaced = true;
      break;
    }
  }
  if (!replaced) plugins.push_back(std::move(e));
  (*doc)["plugins"] = std::move(plugins);
  json::MarshalOptions o;
  o.sort_keys = true;
  o.float64_numbers = true;
  const std::string text = json::Marshal(*doc, o);
  const std::string path = JoinPath(marketDir, ".claude-plugin/marketplace.json");
  const std::string tmp = path + ".tmp";
  if (auto r = writeBytes(tmp, text, 0644); !r) {
    ::unlink(tmp.c_str());
    return Fail(newErr(kErrFailed, "无法写入市场清单", r.error()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    deck::Error cause = ErrnoError("rename " + tmp + " " + path, errno);
    ::unlink(tmp.c_str());
    return Fail(newErr(kErrFailed, "无法替换市场清单", cause));
  }
  return {};
}

Result<std::string> evalSymlinksIfExists(std::string_view path) {
  const std::string p = CleanPath(path);
  if (Lstat(p)) return ResolveLinks(p);
  const std::string parent = ParentDir(p);
  if (parent == p) return p;
  auto resolved = evalSymlinksIfExists(parent);
  if (!resolved) return resolved;
  return JoinPath(*resolved, baseOf(p));
}

bool underRoot(std::string_view root, std::string_view path) {
  const std::string r = CleanPath(root);
  const std::string t = CleanPath(path);
  if (r == t) return true;
  if (r.starts_with('/') != t.starts_with('/')) return false;
  std::string rel;
  if (r == "/") {
    rel = t.substr(1);
  } else if (r == ".") {
    rel = t;
  } else if (t.starts_with(r + "/")) {
    rel = t.substr(r.size() + 1);
  } else {
    return false;
  }
  return !rel.starts_with("..");
}

Result<std::string> resolveWithinRoot(std::string_view root, std::string_view path) {
  auto resolved = evalSymlinksIfExists(path);
  if (!resolved) return Fail(Errorf("resolve %s: %w", path, resolved.error()));
  // The store reached through a link of its own (a data folder moved
  // elsewhere) still holds its records.
  auto realRoot = evalSymlinksIfExists(root);
  if (underRoot(realRoot ? *realRoot : CleanPath(root), *resolved)) return resolved;
  return Fail(Errorf("路径越界,已拒绝: %s", path));
}

Result<GenerateResult> Generate(bool overwrite, const std::string& dataDir, const Spec& spec) {
  planResult planned = buildPlan(spec);
  if (planned.bag.blocked) {
    std::string first = "未知问题";
    for (const auto& i : planned.bag.items) {
      if (i.Severity == kSeverityError) {
        first = i.Message;
        break;
      }
    }
    return Fail(newErr(kErrInvalid, "校验没有通过,无法生成(" + first + ")"));
  }
  std::lock_guard lock(writeMu());
  if (!planned.plan.marketplaceDir.empty()) return generateIntoMarketplace(planned.plan, overwrite, dataDir);
  return generateStandalone(planned.plan, overwrite, dataDir);
}

Result<RestoreResult> Restore(const std::string& record, const std::string& dataDir) {
  const std::string store = JoinPath(dataDir, kBackupFolderName);
  auto path = resolveWithinRoot(store, record);
  if (!path) return Fail(newErr(kErrInvalid, "备份清单路径不合法,已拒绝", path.error()));
  auto text = ReadFile(*path);
  if (!text) return Fail(newErr(kErrNotFound, "找不到这份备份清单", text.error()));
  auto doc = json::Unmarshal(*text);
  if (!doc || !doc->is_object()) {
    return Fail(doc ? newErr(kErrInvalid, "备份清单损坏,无法还原") : newErr(kErrInvalid, "备份清单损坏,无法还原", doc.error()));
  }
  auto textOf = [&](std::string_view key) -> std::optional<std::string> {
    const Json* v = json::MemberValue(*doc, key);
    if (v == nullptr) return std::string();
    if (!v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  auto recorded = textOf("originalPath");
  auto content = textOf("contentPath");
  if (!recorded || !content) return Fail(newErr(kErrInvalid, "备份清单损坏,无法还原"));
  const std::optional<std::string> original = recorded->empty() ? std::string() : CleanPath(*recorded);
  // Only content the store holds is put back: a record pointing elsewhere
  // was not written by a backup.
  if (auto inside = resolveWithinRoot(store, *content); !inside || content->empty()) {
    return Fail(newErr(kErrInvalid, "备份清单记录的备份内容不在备份目录里,已拒绝还原"));
  }
  if (auto st = Stat(*content); !st) return Fail(newErr(kErrNotFound, "备份内容已经不在了,无法还原", st.error()));
  if (original->empty() || (!looksLikePluginDir(*original) && !looksLikeMarketDir(*original))) {
    return Fail(newErr(kErrInvalid, "备份清单记录的原路径不是插件/市场目录,已拒绝还原"));
  }
  std::lock_guard lock(writeMu());
  const std::string parent = ParentDir(*original);
  if (auto r = MkdirAll(parent, 0755); !r) return Fail(newErr(kErrFailed, "无法创建还原目标目录", r.error()));
  cleanupStaleTmpDirs(parent);
  auto tmp = makeTmpDir(parent);
  if (!tmp) return Fail(newErr(kErrFailed, "无法创建临时目录", tmp.error()));
  tmpGuard guard{*tmp};
  if (auto r = copyTree(*content, *tmp, links::keep); !r) return Fail(newErr(kErrFailed, "还原失败", r.error()));
  settleDirModes(*tmp);
  std::string fresh;
  if (dirExists(*original)) {
    auto made = backupBeforeOverwrite(*original, dataDir);
    if (!made) return Fail(made.error());
    fresh = *made;
  }
  if (auto r = swapInto(*tmp, *original, fresh); !r) return Fail(r.error());
  guard.path.clear();
  return RestoreResult{*original, fresh};
}

}  // namespace deck::pluginstudio
