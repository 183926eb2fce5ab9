#include "plugins/backup.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "hookbridge/settings_path.h"
#include "plugins/scopes.h"

namespace deck::plugins {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr uint32_t kBackupFileMode = 0600;
constexpr uint32_t kRestoredFileMode = 0644;
constexpr std::string_view kManifestName = "manifest.json";

void removeTree(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

std::string stamp(const Time& t) { return FormatRFC3339(Time::FromUnix(t.Unix())); }

Json toJSON(const backupFile& f) {
  Json j = Json::object();
  j["path"] = f.Path;
  j["existed"] = f.Existed;
  if (!f.Stored.empty()) j["stored"] = f.Stored;
  if (!f.BeforeSHA.empty()) j["beforeSha256"] = f.BeforeSHA;
  if (!f.AfterSHA.empty()) j["afterSha256"] = f.AfterSHA;
  if (f.AfterGone) j["afterGone"] = true;
  return j;
}

Json toJSON(const backupManifest& m) {
  Json j = Json::object();
  j["id"] = m.ID;
  j["createdAt"] = m.CreatedAt;
  j["op"] = m.Op;
  j["label"] = m.Label;
  if (m.Files.empty()) {
    j["files"] = nullptr;
  } else {
    j["files"] = Json::array();
    for (const auto& f : m.Files) j["files"].push_back(toJSON(f));
  }
  if (!m.RestoredAt.empty()) j["restoredAt"] = m.RestoredAt;
  return j;
}

// A member decoded as a record field would be: absent and null leave it, a
// value of another type fails the whole manifest.
bool takeString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = json::MemberValue(obj, key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool takeBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = json::MemberValue(obj, key);
  if (v == nullptr) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

std::optional<backupManifest> parseManifest(std::string_view data) {
  auto doc = json::Unmarshal(data);
  if (!doc) return std::nullopt;
  backupManifest m;
  if (doc->is_null()) return m;
  if (!doc->is_object()) return std::nullopt;
  if (!takeString(*doc, "id", m.ID) || !takeString(*doc, "createdAt", m.CreatedAt) ||
      !takeString(*doc, "op", m.Op) || !takeString(*doc, "label", m.Label) ||
      !takeString(*doc, "restoredAt", m.RestoredAt)) {
    return std::nullopt;
  }
  if (const Json* files = json::MemberValue(*doc, "files")) {
    if (!files->is_array()) return std::nullopt;
    for (const auto& item : *files) {
      backupFile f;
      if (item.is_null()) {
        m.Files.push_back(f);
        continue;
      }
      if (!item.is_object()) return std::nullopt;
      if (!takeString(item, "path", f.Path) || !takeBool(item, "existed", f.Existed) ||
          !takeString(item, "stored", f.Stored) || !takeString(item, "beforeSha256", f.BeforeSHA) ||
          !takeString(item, "afterSha256", f.AfterSHA) || !takeBool(item, "afterGone", f.AfterGone)) {
        return std::nullopt;
      }
      m.Files.push_back(std::move(f));
    }
  }
  return m;
}

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The moment a backup's name was made, read as a UTC time; none for a name
// that is no real time (a month 13).
std::optional<Time> nameTime(std::string_view name) {
  if (name.size() < 15 || name[8] != 'T' || !digits(name.substr(0, 8)) || !digits(name.substr(9, 6))) {
    return std::nullopt;
  }
  CivilTime c;
  c.year = number(name.substr(0, 4));
  c.month = number(name.substr(4, 2));
  c.day = number(name.substr(6, 2));
  c.hour = number(name.substr(9, 2));
  c.minute = number(name.substr(11, 2));
  c.second = number(name.substr(13, 2));
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > daysIn(c.year, c.month) || c.hour > 23 ||
      c.minute > 59 || c.second > 59) {
    return std::nullopt;
  }
  return Time::FromCivil(c);
}

uint32_t permissionBits(std::string_view path) {
  auto st = Stat(path);
  return st ? (st->mode & 0777) : kRestoredFileMode;
}

OpResult restoreResult() {
  OpResult r;
  r.Op = "restore";
  r.Method = "settings";
  return r;
}

}  // namespace

Result<fileSnapshot> fileState(std::string_view path) {
  auto data = ReadFile(path);
  if (!data) {
    if (data.error().Is(ErrNotExist())) return fileSnapshot{};
    return Fail(data.error());
  }
  fileSnapshot s;
  s.exists = true;
  s.digest = Sha256Hex(*data);
  s.bytes = std::move(*data);
  return s;
}

bool validBackupID(std::string_view id) {
  if (id.size() != 24 || id[8] != 'T' || id[15] != '-') return false;
  if (!digits(id.substr(0, 8)) || !digits(id.substr(9, 6))) return false;
  return std::all_of(id.begin() + 16, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string> newBackupID(const Time& now) {
  auto random = RandomBytes(4);
  if (!random) return Fail(random.error());
  const CivilTime c = now.UTC().Civil();
  return Sprintf("%04d%02d%02dT%02d%02d%02d-%s", c.year, c.month, c.day, c.hour, c.minute, c.second,
                 HexEncode(*random));
}

Result<void> backupSession::writeManifest() const {
  return atomicfile::WriteFile(JoinPath(dir, kManifestName), json::Marshal(toJSON(manifest)), kBackupFileMode);
}

void backupSession::discard() const { removeTree(dir); }

Result<backupSession> beginBackup(std::string_view root, std::string_view op, std::string_view label,
                                  const std::vector<std::string>& files, const Time& now) {
  if (root.empty()) return Fail(Error("没有可用的备份目录"));
  pruneBackups(root, now);
  auto id = newBackupID(now);
  if (!id) return Fail(Errorf("创建备份目录失败:%w", id.error()));
  backupSession s;
  s.dir = JoinPath(root, *id);
  if (auto made = MkdirAll(s.dir, 0755); !made) return Fail(Errorf("创建备份目录失败:%w", made.error()));
  s.manifest.ID = *id;
  s.manifest.CreatedAt = stamp(now.UTC());
  s.manifest.Op = std::string(op);
  s.manifest.Label = std::string(label);
  for (size_t n = 0; n < files.size(); ++n) {
    const std::string& path = files[n];
    auto st = fileState(path);
    if (!st) {
      removeTree(s.dir);
      return Fail(Errorf("读取 %s 失败:%w", path, st.error()));
    }
    backupFile f;
    f.Path = path;
    f.Existed = st->exists;
    if (st->exists) {
      f.Stored = Sprintf("file-%d.json", n);
      if (auto w = atomicfile::WriteFile(JoinPath(s.dir, f.Stored), st->bytes, kBackupFileMode); !w) {
        removeTree(s.dir);
        return Fail(Errorf("备份 %s 失败:%w", path, w.error()));
      }
      f.BeforeSHA = st->digest;
    }
    s.manifest.Files.push_back(std::move(f));
  }
  if (auto w = s.writeManifest(); !w) {
    removeTree(s.dir);
    return Fail(w.error());
  }
  return s;
}

std::pair<std::string, std::optional<Error>> backupSession::finalize() {
  bool changed = false;
  for (auto& f : manifest.Files) {
    auto st = fileState(f.Path);
    if (!st) {
      auto w = writeManifest();
      return {manifest.ID, w ? std::nullopt : std::optional<Error>(w.error())};
    }
    f.AfterGone = !st->exists;
    f.AfterSHA = st->digest;
    if (st->exists != f.Existed || (st->exists && st->digest != f.BeforeSHA)) changed = true;
  }
  if (!changed) {
    removeTree(dir);
    return {"", std::nullopt};
  }
  if (auto w = writeManifest(); !w) return {"", w.error()};
  return {manifest.ID, std::nullopt};
}

void pruneBackups(std::string_view root, const Time& now) {
  auto entries = ListDir(root);
  if (!entries) return;
  std::vector<std::string> kept;
  for (const auto& e : *entries) {
    if (!validBackupID(e.name)) continue;
    const std::string dir = JoinPath(root, e.name);
    auto st = Lstat(dir);
    if (!st || !st->IsDir()) continue;
    if (auto at = nameTime(e.name); at && now - *at > kBackupMaxAge) {
      removeTree(dir);
      continue;
    }
    kept.push_back(e.name);
  }
  std::sort(kept.begin(), kept.end());
  for (size_t i = 0; i + kBackupsKept < kept.size(); ++i) removeTree(JoinPath(root, kept[i]));
}

OpResult Restore(std::string_view root, std::string_view id, const Clock* clock) {
  OpResult r = restoreResult();
  if (!validBackupID(id)) {
    r.fail("invalid", "", "备份编号不合法");
    return r;
  }
  std::lock_guard lock(pluginActionMu());
  backupSession s;
  s.dir = JoinPath(root, id);
  auto data = ReadFile(JoinPath(s.dir, kManifestName));
  if (!data) {
    r.fail("not-found", "", "找不到这次备份,可能已经被清理");
    return r;
  }
  auto parsed = parseManifest(*data);
  if (!parsed) {
    r.fail("failed", "", "备份清单已损坏");
    return r;
  }
  s.manifest = std::move(*parsed);
  if (!s.manifest.RestoredAt.empty()) {
    r.fail("already", "", "这次改动已经还原过了");
    return r;
  }
  // The files are the agent's settings files: no other writer of them (the
  // hook bridge, the hook studio, the status line) may slip in between the
  // conflict pass and the write-back, or its change would be overwritten.
  std::lock_guard settings(hookbridge::claudeSettingsMu());
  for (const auto& f : s.manifest.Files) {
    auto st = fileState(f.Path);
    if (!st) {
      r.fail("failed", "retry", "读取 " + f.Path + " 失败:" + st.error().message());
      return r;
    }
    if (!f.hasAfterState()) continue;
    const bool differs = (st->exists && f.AfterGone) || (!st->exists && !f.AfterGone) ||
                         (st->exists && st->digest != f.AfterSHA);
    if (differs) {
      r.fail("conflict", "open-file", "设置文件在那之后又被改过,为了不覆盖后来的修改,没有自动还原");
      r.Stderr = f.Path;
      return r;
    }
  }
  for (const auto& f : s.manifest.Files) {
    if (f.Existed) {
      auto copy = ReadFile(JoinPath(s.dir, f.Stored));
      if (!copy) {
        r.fail("failed", "", "备份副本丢失:" + f.Path);
        return r;
      }
      // A linked settings file stays a link; its target gets the bytes.
      const std::string target = writeTarget(f.Path);
      if (auto w = atomicfile::WriteFile(target, *copy, permissionBits(target)); !w) {
        r.fail("failed", "retry", "写回 " + f.Path + " 失败:" + w.error().message());
        return r;
      }
    } else {
      std::error_code ec;
      fs::remove(f.Path, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        r.fail("failed", "retry", "删除新建的 " + f.Path + " 失败:" + ec.message());
        return r;
      }
    }
  }
  const Time now = (clock != nullptr ? *clock : SystemClock()).Now();
  s.manifest.RestoredAt = stamp(now.UTC());
  (void)s.writeManifest();
  for (const auto& f : s.manifest.Files) {
    if (f.Stored.empty()) continue;
    std::error_code ec;
    fs::remove(JoinPath(s.dir, f.Stored), ec);
  }
  r.Success = true;
  r.Code = "ok";
  r.Message = "已还原到改动前";
  return r;
}

}  // namespace deck::plugins
