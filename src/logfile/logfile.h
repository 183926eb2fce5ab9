// Log files of the long-running children the program supervises: a size-rotated
// writer their output is copied into, reading a log's last lines back for
// display, and pruning old per-session logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/appendlog.h"
#include "base/error.h"

namespace deck::logfile {

// Appends to one log and rotates it to path.1 .. path.<max_backups> (1 the
// newest) before a write would take a non-empty file past max_size. A file that
// cannot be moved aside is simply appended to again, counted from 0. The
// child's output copier and the supervisor may use it from different threads.
class Rotating {
 public:
  Rotating(const Rotating&) = delete;
  Rotating& operator=(const Rotating&) = delete;
  ~Rotating();

  const std::string& Path() const { return file_.path(); }
  // All of data or an error; nothing is written when opening or rotating fails.
  Result<std::size_t> Write(std::string_view data);
  // The file's close result; further calls do nothing. A later Write reopens.
  Result<void> Close();

 private:
  friend Result<std::unique_ptr<Rotating>> NewRotating(std::string path, int64_t max_size, int max_backups);
  Rotating(std::string path, int64_t max_size, int max_backups)
      : file_(std::move(path)), max_size_(max_size), max_backups_(max_backups) {}

  Result<void> RotateLocked();

  std::mutex mu_;
  AppendLog file_;
  const int64_t max_size_;
  const int max_backups_;
};

// Creates the parent folder (0755) and opens the log (append, created 0644).
Result<std::unique_ptr<Rotating>> NewRotating(std::string path, int64_t max_size, int max_backups);

// The last `budget` bytes of the file, starting after the first newline when
// the cut falls inside the file (a partial first line is dropped).
Result<std::string> Tail(std::string_view path, int64_t budget);

// Lines without their "\n" / "\r\n" and any further trailing "\r"; empty lines
// and a last line without an ending are kept; a line longer than 65,536 bytes
// keeps only its start.
std::vector<std::string> SplitLines(std::string_view data);

// The last n lines (all when n <= 0) within the last `budget` bytes. A missing
// file has no lines and is no error.
Result<std::vector<std::string>> LastLines(std::string_view path, int n, int64_t budget);

// Deletes every log family in dir whose name begins with prefix, except the
// `keep` greatest names (newest first for names with a start time after the
// prefix) and the families whose path is in `protected_paths`. A family is a
// log with its numbered backups. Failures are ignored.
void Prune(std::string_view dir, std::string_view prefix, int keep,
           const std::set<std::string, std::less<>>& protected_paths);

}  // namespace deck::logfile
