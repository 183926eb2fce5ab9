// File system and environment access with Result errors, POSIX lexical path
// rules, and a replaceable environment lookup so tests never depend on (or
// change) the real process environment.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace deck {

// Sentinels wrapped by errors from failed system calls, for Is() tests
// (Go's fs.ErrNotExist, fs.ErrExist, fs.ErrPermission).
const Error& ErrNotExist();    // ENOENT
const Error& ErrExist();       // EEXIST, ENOTEMPTY
const Error& ErrPermission();  // EACCES, EPERM

// The errno behind a failed call, recoverable with As<Errno>().
struct Errno {
  int code = 0;
  std::string Error() const;
};

// strerror text with a lower-case first letter ("no such file or directory").
std::string ErrnoText(int code);
// "<message>: <errno text>", wrapping Errno{code} and the matching sentinel.
Error ErrnoError(std::string message, int code);

enum class FileType { kFile, kDir, kSymlink, kOther };

struct FileInfo {
  FileType type = FileType::kOther;
  int64_t size = 0;
  uint32_t mode = 0;  // permission, setuid/setgid and sticky bits
  Time mtime;         // in the system zone

  bool IsDir() const { return type == FileType::kDir; }
  bool IsRegular() const { return type == FileType::kFile; }
  bool IsSymlink() const { return type == FileType::kSymlink; }
};

// One entry of a folder, described without following a symbolic link.
struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_symlink = false;
  int64_t size = 0;
  Time mtime;
};

Result<std::string> ReadFile(std::string_view path);
// True when path names something, following links (a dangling link is false).
bool Exists(std::string_view path);
Result<FileInfo> Stat(std::string_view path);
Result<FileInfo> Lstat(std::string_view path);
// The absolute path with every link resolved (realpath); the target must exist.
Result<std::string> ResolveLinks(std::string_view path);
// Entries other than "." and "..", sorted by name.
Result<std::vector<DirEntry>> ListDir(std::string_view path);
// Creates path and missing parents with mode (less the umask). Succeeds when
// path already is a folder (or a link to one); fails when a non-folder is in
// the way.
Result<void> MkdirAll(std::string_view path, uint32_t mode = 0755);

// dir + "/" + name, cleaned; an empty dir gives name alone.
std::string JoinPath(std::string_view dir, std::string_view name);
// The folder part of a path: "a/b" -> "a", "/a" -> "/", "a" -> ".".
std::string ParentDir(std::string_view path);

// Opens (creating with mode) a file for appending, close-on-exec. The caller
// owns the descriptor; `size` is the file's length at opening.
struct AppendFile {
  int fd = -1;
  int64_t size = 0;
};
Result<AppendFile> OpenAppend(const std::string& path, uint32_t mode = 0644);

// Lexical POSIX cleaning as Go's path.Clean: "a//b/./c/.." -> "a/b", "" -> ".".
std::string CleanPath(std::string_view path);
// base joined with a relative path that came from outside. Refused: NUL
// bytes, absolute paths, and paths that leave base after cleaning ("../x",
// "a/../../x"). An empty or "." rel gives base itself.
Result<std::string> JoinInside(std::string_view base, std::string_view rel);

// Environment. All reads go through one process-wide lookup that tests can
// replace.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

std::optional<std::string> Getenv(std::string_view name);

// Puts the previous lookup back when destroyed.
class [[nodiscard]] EnvLookupRestore {
 public:
  EnvLookupRestore(EnvLookupRestore&& other) noexcept;
  EnvLookupRestore& operator=(EnvLookupRestore&&) = delete;
  EnvLookupRestore(const EnvLookupRestore&) = delete;
  EnvLookupRestore& operator=(const EnvLookupRestore&) = delete;
  ~EnvLookupRestore();

 private:
  friend EnvLookupRestore SetEnvLookupForTest(EnvLookup fn);
  explicit EnvLookupRestore(std::shared_ptr<const EnvLookup> previous)
      : previous_(std::move(previous)), active_(true) {}

  std::shared_ptr<const EnvLookup> previous_;
  bool active_ = false;
};

EnvLookupRestore SetEnvLookupForTest(EnvLookup fn);
// A lookup answering from a fixed set of variables.
EnvLookup EnvFromMap(std::map<std::string, std::string, std::less<>> vars);

// $HOME (through Getenv) when set and non-empty, else the password database.
Result<std::string> HomeDir();

}  // namespace deck
