#include "atomicfile/atomicfile.h"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"

namespace deck::atomicfile {
namespace {

constexpr size_t kMaxNotes = 64;
constexpr int kKeptBadCopies = 5;
constexpr int kMaxCopySuffix = 999;
constexpr int kTempNameTries = 10000;

// --- paths -----------------------------------------------------------------

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The folder part of path, as filepath.Dir: "." when there is none.
std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

// The last element of path, as filepath.Base.
std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  out += '/';
  out += name;
  return CleanPath(out);
}

// A glob pattern that matches text and nothing else.
std::string EscapeGlob(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '[' || c == '*' || c == '?' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Paths matching pattern, in byte order. Unreadable folders and bad patterns
// match nothing.
std::vector<std::string> Glob(const std::string& pattern) {
  std::vector<std::string> out;
  if (HasNul(pattern)) return out;
  glob_t g{};
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

// --- process-wide seams ------------------------------------------------------

std::atomic<const Clock*> g_clock{nullptr};

Time NowTime() {
  const Clock* c = g_clock.load();
  return c != nullptr ? c->Now() : deck::Now();
}

std::mutex& HookMu() {
  static std::mutex mu;
  return mu;
}
WriteHook& Hook() {
  static WriteHook hook;
  return hook;
}

// --- low-level file steps ------------------------------------------------------

// 0 or the errno of the failed write.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int OpenExclusive(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Without this the rename may still be lost in a power cut on some file
// systems. Best effort: the new content is in place either way, and some file
// systems refuse to sync a folder.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

uint32_t RandomNumber() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint32_t>(rng());
}

// The temporary file of one write. Its name is deleted on every way out
// unless the rename has moved it into place.
struct TempFile {
  std::string path;
  int fd = -1;
  bool renamed = false;

  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    CloseQuietly();
    if (!path.empty() && !renamed) ::unlink(path.c_str());
  }
  void CloseQuietly() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Result<void> CreateTemp(const std::string& dir, TempFile& tmp) {
  for (int i = 0; i < kTempNameTries; ++i) {
    std::string name = Join(dir, ".tmp-" + std::to_string(RandomNumber()));
    int fd;
    do {
      fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      tmp.path = std::move(name);
      tmp.fd = fd;
      return {};
    }
    if (errno != EEXIST) return Fail(ErrnoError("open " + name, errno));
  }
  return Fail(ErrnoError("createtemp " + Join(dir, ".tmp-*"), EEXIST));
}

// --- damage and validity -------------------------------------------------------

bool DefaultCheck(std::string_view data) { return !TrimSpace(data).empty(); }

std::string Describe(std::optional<std::string_view> data) {
  if (!data) return "内容无法解析";
  std::string_view d = *data;
  if (!d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c == '\0'; })) {
    return Sprintf("%d 字节全是 0(疑似异常断电损坏)", d.size());
  }
  if (!TrimSpace(d).empty()) return "内容无法解析(可能被截断)";
  return "文件是空的";
}

// --- recovery notes -----------------------------------------------------------

std::mutex& NotesMu() {
  static std::mutex mu;
  return mu;
}
std::deque<Note>& Notes() {
  static std::deque<Note> notes;
  return notes;
}

void AddNote(const std::string& path, const std::string& why) {
  // Read outside the lock: the copy's mtime does not depend on the list.
  Time bak;
  if (auto st = Stat(path + ".bak")) bak = st->mtime;
  Time at = NowTime().Local();
  std::lock_guard lock(NotesMu());
  auto& notes = Notes();
  for (const auto& n : notes) {
    if (n.Path == path) return;
  }
  if (notes.size() >= kMaxNotes) notes.pop_front();
  notes.push_back(Note{Base(path), path, why, bak, at});
}

Result<std::string> ServeLastGood(const std::string& path, const std::string& why,
                                  const std::function<bool(std::string_view)>& usable) {
  if (auto bak = ReadFile(path + ".bak"); bak && usable(*bak)) {
    AddNote(path, why);
    return std::move(*bak);
  }
  UnreadableError rec{path, deck::Error(why)};
  // Typed takes one cause, so the sentinel and the description sit together
  // on one inner node; Is() and As() see through it.
  deck::Error causes(rec.Error(), std::vector<deck::Error>{ErrUnreadable(), rec.Err});
  return Fail(deck::Error::Typed(std::move(rec), std::move(causes)));
}

// --- quarantine before overwrite ------------------------------------------------

Result<std::string> KeepBad(const std::string& path, std::string_view content) {
  const std::string base = Base(path);
  const std::string pattern = EscapeGlob(path) + ".bad-*";
  for (const auto& existing : Glob(pattern)) {
    auto st = Stat(existing);
    if (!st || !st->IsRegular() || st->size != static_cast<int64_t>(content.size())) continue;
    if (auto bytes = ReadFile(existing); bytes && *bytes == content) return existing;
  }

  const std::string stem = path + ".bad-" + StampLocal(NowTime());
  for (int n = 1; n <= kMaxCopySuffix; ++n) {
    std::string name = n == 1 ? stem : stem + "-" + std::to_string(n);
    int fd = OpenExclusive(name);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(Errorf("%s 已损坏且无法另存副本(%v),已中止写入以免覆盖", base, ErrnoError("open " + name, errno)));
    }
    // All three steps run; the first failure is the one reported.
    std::optional<deck::Error> failure;
    if (int code = WriteAll(fd, content); code != 0) failure = ErrnoError("write " + name, code);
    if (::fsync(fd) != 0 && !failure) failure = ErrnoError("sync " + name, errno);
    if (::close(fd) != 0 && !failure) failure = ErrnoError("close " + name, errno);
    if (failure) {
      ::unlink(name.c_str());
      return Fail(Errorf("%s 已损坏且无法另存副本(%v),已中止写入以免覆盖", base, *failure));
    }

    auto copies = Glob(pattern);
    for (size_t i = 0; i + kKeptBadCopies < copies.size(); ++i) ::unlink(copies[i].c_str());
    return name;
  }
  return Fail(Errorf("%s 已损坏且找不到可用的副本文件名,请清理同目录下多余的 .bad-* 文件后重试", base));
}

Result<void> KeepLastGood(const std::string& path, const Check& check, uint32_t perm) {
  auto current = ReadFile(path);
  if (!current) {
    if (current.error().Is(ErrNotExist())) return {};
    return Fail(Errorf("写入前无法读取 %s,已中止以免丢失数据: %w", path, current.error()));
  }
  if (check(*current)) {
    const std::string bak = path + ".bak";
    if (auto held = ReadFile(bak); held && *held == *current) return {};
    return WriteFile(bak, *current, perm);
  }
  // The last-good copy still holds the last good content: leave it.
  auto copy = KeepBad(path, *current);
  if (!copy) return Fail(copy.error());
  return {};
}

}  // namespace

// --- public -------------------------------------------------------------------

nlohmann::ordered_json Note::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["file"] = File;
  j["path"] = Path;
  j["why"] = Why;
  j["bak"] = FormatRFC3339Nano(Bak);
  j["at"] = FormatRFC3339Nano(At);
  return j;
}

Result<std::string> KeepBadCopy(std::string_view path, std::string_view content) {
  return KeepBad(std::string(path), content);
}

const deck::Error& ErrUnreadable() {
  static const deck::Error err("unreadable");
  return err;
}

std::string UnreadableError::Error() const {
  return Sprintf("%s 无法读取(%v),且没有可用的备份;请从导出的配置或快照还原,不要直接删除该文件", Path, Err);
}

Result<void> WriteFile(std::string_view path_in, std::string_view data, uint32_t perm) {
  const std::string path(path_in);
  const std::string dir = Dir(path);
  if (auto made = MkdirAll(dir, 0700); !made) {
    return Fail(Errorf("atomicfile: mkdir %q: %w", dir, made.error()));
  }
  TempFile tmp;
  if (auto created = CreateTemp(dir, tmp); !created) {
    return Fail(Errorf("atomicfile: create temp in %q: %w", dir, created.error()));
  }
  if (int code = WriteAll(tmp.fd, data); code != 0) {
    tmp.CloseQuietly();
    return Fail(Errorf("atomicfile: write temp %q: %w", tmp.path, ErrnoError("write " + tmp.path, code)));
  }
  if (::fsync(tmp.fd) != 0) {
    int code = errno;
    tmp.CloseQuietly();
    return Fail(Errorf("atomicfile: sync temp %q: %w", tmp.path, ErrnoError("sync " + tmp.path, code)));
  }
  int rc = ::close(tmp.fd);
  tmp.fd = -1;  // closed even when close reports an error
  if (rc != 0) {
    return Fail(Errorf("atomicfile: close temp %q: %w", tmp.path, ErrnoError("close " + tmp.path, errno)));
  }
  if (::chmod(tmp.path.c_str(), static_cast<mode_t>(perm & 0777)) != 0) {
    return Fail(Errorf("atomicfile: chmod temp %q: %w", tmp.path, ErrnoError("chmod " + tmp.path, errno)));
  }

  WriteHook hook;
  {
    std::lock_guard lock(HookMu());
    hook = Hook();
  }
  if (hook) {
    if (auto r = hook(tmp.path); !r) {
      return Fail(Errorf("atomicfile: rename %q -> %q: %w", tmp.path, path, r.error()));
    }
  }

  int code = 0;
  if (HasNul(path)) {
    code = EINVAL;
  } else if (::rename(tmp.path.c_str(), path.c_str()) != 0) {
    code = errno;
  }
  if (code != 0) {
    return Fail(Errorf("atomicfile: rename %q -> %q: %w", tmp.path, path,
                       ErrnoError("rename " + tmp.path + " " + path, code)));
  }
  tmp.renamed = true;
  SyncDir(dir);
  return {};
}

Result<void> WriteWithBak(std::string_view path_in, std::string_view data, uint32_t perm,
                          const Check& check_in) {
  const std::string path(path_in);
  const Check check = check_in ? check_in : Check(DefaultCheck);
  if (!check(data)) {
    return Fail(Errorf("拒绝写入 %s:要写入的内容无效(空或损坏),已保留现有文件", path));
  }
  if (auto st = Stat(path)) perm = st->mode & 0777;
  if (auto kept = KeepLastGood(path, check, perm); !kept) return kept;
  return WriteFile(path, data, perm);
}

Result<std::string> ReadLastGood(std::string_view path_in, const Check& check_in) {
  const std::string path(path_in);
  const Check check = check_in ? check_in : Check(DefaultCheck);
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  if (check(*data)) return std::move(*data);
  return ServeLastGood(path, Describe(std::string_view(*data)), check);
}

Result<std::string> FallbackLastGood(std::string_view path, std::optional<std::string_view> damaged,
                                     const Check& check) {
  return ServeLastGood(std::string(path), Describe(damaged), [&check](std::string_view bak) {
    return DefaultCheck(bak) && (!check || check(bak));
  });
}

Result<std::string> BackupCorrupt(std::string_view path_in, const Time& t) {
  const std::string path(path_in);
  auto data = ReadFile(path);
  if (!data) return Fail(Errorf("atomicfile: back up %q: %w", path, data.error()));
  // The path is taken as a pattern here, as the copies were always looked up.
  for (const auto& existing : Glob(path + ".corrupt-*")) {
    if (auto bytes = ReadFile(existing); bytes && *bytes == *data) return existing;
  }
  // A second copy within the same second must not replace the first.
  const std::string stem = path + ".corrupt-" + StampUTC(t);
  for (int n = 1; n <= kMaxCopySuffix; ++n) {
    std::string name = n == 1 ? stem : stem + "-" + std::to_string(n);
    if (auto st = Lstat(name); st || !st.error().Is(ErrNotExist())) continue;
    if (auto written = WriteFile(name, *data, 0600); !written) return Fail(written.error());
    return name;
  }
  return Fail(Errorf("atomicfile: back up %q: no free name for a copy beside %q", path, stem));
}

Result<std::vector<std::string>> CorruptBackups(std::string_view path) {
  const std::string dir = Dir(path);
  const std::string prefix = Base(path) + ".corrupt-";
  auto entries = ListDir(dir);
  if (!entries) {
    if (entries.error().Is(ErrNotExist())) return std::vector<std::string>{};
    return Fail(entries.error());
  }
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    if (!e.is_dir && HasPrefix(e.name, prefix)) out.push_back(Join(dir, e.name));
  }
  return out;
}

Result<void> RemoveWithBackups(std::string_view path_in) {
  auto remove = [](const std::string& p) -> Result<void> {
    if (::remove(p.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("remove " + p, errno));
    return {};
  };
  const std::string path(path_in);
  if (auto r = remove(path); !r) return r;
  auto copies = CorruptBackups(path);
  if (!copies) return Fail(copies.error());
  for (const auto& c : *copies) {
    if (auto r = remove(c); !r) return r;
  }
  return {};
}

bool JSONValid(std::string_view data) {
  data = TrimPrefix(data, "\xEF\xBB\xBF");
  if (TrimSpace(data).empty()) return false;
  return json::ParseValue(data).has_value();
}

bool IsLeftoverCopy(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  const std::string n = ToLower(name);
  if (HasSuffix(n, ".tmp") || HasSuffix(n, ".corrupt") || HasPrefix(n, ".tmp-") || HasSuffix(n, ".bak") ||
      Contains(n, ".before-import-")) {
    return true;
  }
  auto digits = [&n](size_t at, size_t count) {
    if (at + count > n.size()) return false;
    for (size_t i = at; i < at + count; ++i) {
      if (n[i] < '0' || n[i] > '9') return false;
    }
    return true;
  };
  const std::string_view marker = ".bad-";
  for (size_t at = n.find(marker); at != std::string::npos; at = n.find(marker, at + 1)) {
    size_t s = at + marker.size();
    if (digits(s, 8) && s + 8 < n.size() && n[s + 8] == '-' && digits(s + 9, 6)) return true;
  }
  return false;
}

std::vector<Note> Recovered() {
  std::lock_guard lock(NotesMu());
  return {Notes().begin(), Notes().end()};
}

void NoteRecovery(std::string_view path, std::string_view why) { AddNote(std::string(path), std::string(why)); }

void ResetNotes() {
  std::lock_guard lock(NotesMu());
  Notes().clear();
}

WriteHook SetWriteHookForTest(WriteHook hook) {
  std::lock_guard lock(HookMu());
  std::swap(Hook(), hook);
  return hook;
}

void SetClockForTest(const Clock* clock) { g_clock.store(clock); }

}  // namespace deck::atomicfile
