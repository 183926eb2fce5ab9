#include "skillsmgr/export.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "skillsmgr/internal.h"
#include "whitelabel/zip.h"

namespace deck::skillsmgr {

namespace {

using OJson = nlohmann::ordered_json;

std::string defaultExportDir(const std::string& data_dir) {
  if (auto home = HomeDir()) {
    const std::string downloads = JoinPath(*home, "Downloads");
    if (auto st = Stat(downloads); st && st->IsDir()) return downloads;
  }
  return JoinPath(data_dir, "exports");
}

// The first proposal as it is, later ones with "-1", "-2", ...
class uniqueZipDir {
 public:
  std::string operator()(const std::string& proposed) {
    const int n = seen_[proposed]++;
    return n == 0 ? proposed : proposed + "-" + std::to_string(n);
  }

 private:
  std::map<std::string, int> seen_;
};

// Claims a zip name no earlier export holds: deck-skills-<stamp>.zip, then
// deck-skills-<stamp>-1.zip and so on.
Result<std::pair<std::string, int>> createZip(const std::string& dir, const std::string& stamp) {
  for (int n = 0;; ++n) {
    const std::string name = "deck-skills-" + stamp + (n == 0 ? "" : "-" + std::to_string(n)) + ".zip";
    const std::string path = JoinPath(dir, name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return std::pair{path, fd};
    if (errno != EEXIST || n >= 10000) return Fail(ErrnoError("create " + path, errno));
  }
}

Result<void> addFileToZip(whitelabel::ZipWriter& zw, const std::string& name, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  auto r = zw.AddFile(ReplaceAll(name, "\\", "/"), fd);
  ::close(fd);
  return r;
}

Result<void> addBytesToZip(whitelabel::ZipWriter& zw, const std::string& name, std::string_view data) {
  const int fd = ::memfd_create("deck-zip-entry", MFD_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("memfd_create", errno));
  if (auto w = writeAll(fd, data, name); !w) {
    ::close(fd);
    return w;
  }
  ::lseek(fd, 0, SEEK_SET);
  auto r = zw.AddFile(name, fd);
  ::close(fd);
  return r;
}

Result<void> addDirToZip(whitelabel::ZipWriter& zw, const std::string& zip_dir, const std::string& path) {
  auto files = itemFiles(path);
  if (!files) return Fail(files.error());
  for (const auto& f : *files) {
    if (f.dir) continue;
    if (auto r = addFileToZip(zw, zip_dir + "/" + f.rel, f.path); !r) return r;
  }
  return {};
}

}  // namespace

std::string sanitizeZipSegment(std::string_view s) {
  const std::string_view t = TrimSpace(s);
  if (t.empty()) return "item";
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '/' || t[i] == '\\') {
      out.push_back('_');
    } else if (t.substr(i).starts_with("..")) {
      out.push_back('_');
      ++i;
    } else {
      out.push_back(t[i]);
    }
  }
  return out;
}

Result<std::string> Export(const std::vector<ExportRequest>& items, const std::string& out_dir,
                           const std::string& data_dir) {
  if (items.empty()) return Fail(newErr(kErrInvalid, "没有选中任何条目"));
  // The kind is the first folder of the layout as it is, so only the three
  // kinds may name it.
  for (const auto& item : items) {
    if (item.Kind != kKindSkill && item.Kind != kKindAgent && item.Kind != kKindCommand) {
      return Fail(newErr(kErrInvalid, "不支持的条目类型: " + item.Kind));
    }
  }
  const std::string dir = TrimSpace(out_dir).empty() ? defaultExportDir(data_dir) : out_dir;
  if (auto r = MkdirAll(dir, 0755); !r) return Fail(newErr(kErrFailed, "无法创建导出目录", r.error()));
  const Time now = deck::Now();
  auto created = createZip(dir, StampLocal(now));
  if (!created) return Fail(newErr(kErrFailed, "无法创建压缩包", created.error()));
  const auto [zip_path, fd] = *created;
  auto abandon = [&, fd = fd, zip_path = zip_path](deck::Error err) {
    ::close(fd);
    ::unlink(zip_path.c_str());
    return Fail(std::move(err));
  };
  whitelabel::ZipWriter zw(fd);
  uniqueZipDir unique;
  OJson entries = OJson::array();
  for (const auto& item : items) {
    auto st = Stat(item.Path);
    if (!st) return abandon(newErr(kErrNotFound, "找不到: " + item.Path, st.error()));
    const std::string zip_dir =
        unique(item.Kind + "/" + sanitizeZipSegment(item.ToolID) + "/" + sanitizeZipSegment(item.Name));
    Result<void> added;
    if (st->IsDir()) {
      added = addDirToZip(zw, zip_dir, item.Path);
    } else {
      const std::string clean = CleanPath(item.Path);
      added = addFileToZip(zw, zip_dir + "/" + clean.substr(clean.find_last_of('/') + 1), item.Path);
    }
    if (!added) return abandon(newErr(kErrFailed, "打包失败: " + item.Path, added.error()));
    OJson e = OJson::object();
    e["zipPath"] = zip_dir;
    e["kind"] = item.Kind;
    e["toolId"] = item.ToolID;
    e["scope"] = item.Scope;
    e["name"] = item.Name;
    entries.push_back(std::move(e));
  }
  OJson manifest = OJson::object();
  manifest["exportedAt"] = FormatRFC3339Nano(now.UTC());
  manifest["items"] = std::move(entries);
  if (auto r = addBytesToZip(zw, "manifest.json", json::Marshal(manifest)); !r) {
    return abandon(newErr(kErrFailed, "无法写入清单", r.error()));
  }
  if (auto r = zw.Close(); !r) return abandon(newErr(kErrFailed, "压缩包写入失败", r.error()));
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(zip_path.c_str());
    return Fail(newErr(kErrFailed, "压缩包写入失败", ErrnoError("close " + zip_path, err)));
  }
  return zip_path;
}

void to_json(OJson& j, const ExportRequest& v) {
  j = OJson::object();
  j["path"] = v.Path;
  j["kind"] = v.Kind;
  j["toolId"] = v.ToolID;
  j["scope"] = v.Scope;
  j["name"] = v.Name;
}

void from_json(const OJson& j, ExportRequest& v) {
  v.Path = jsonText(j, "path");
  v.Kind = jsonText(j, "kind");
  v.ToolID = jsonText(j, "toolId");
  v.Scope = jsonText(j, "scope");
  v.Name = jsonText(j, "name");
}

}  // namespace deck::skillsmgr
