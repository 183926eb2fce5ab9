// The engine host's own logs: agent.log, a size-rotated file that takes the
// agent's standard output and error, and manager.log, one line per event of
// the engine manager. Both are created 0600: they hold the engine's full
// links, cookies and error texts.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "logfile/logfile.h"

namespace deck::dlengine {

inline constexpr int64_t kAgentLogMaxSize = 5 * 1024 * 1024;
inline constexpr int kAgentLogBackups = 3;

// Rotates to path.1 .. path.<maxBackups> (1 the newest) before a write would
// take a non-empty file past maxSize; one write is never split. A write after
// Close opens the file again. Safe from several threads.
class rotatingFile {
 public:
  Result<std::size_t> Write(std::string_view data);
  // Closing twice is no error.
  Result<void> Close();
  const std::string& Path() const { return file_->Path(); }

 private:
  friend Result<std::unique_ptr<rotatingFile>> newRotatingFile(std::string path, int64_t maxSize, int maxBackups);
  explicit rotatingFile(std::unique_ptr<logfile::Rotating> f) : file_(std::move(f)) {}
  std::unique_ptr<logfile::Rotating> file_;
};

Result<std::unique_ptr<rotatingFile>> newRotatingFile(std::string path, int64_t maxSize, int maxBackups);

// One line per Printf: the local time in RFC 3339, a space, the message.
// Nothing is written after Close; write errors are swallowed.
class managerLog {
 public:
  template <class... A>
  void Printf(std::string_view format, const A&... args) {
    Line(Sprintf(format, args...));
  }
  void Line(std::string_view message);
  Result<void> Close();

 private:
  friend Result<std::unique_ptr<managerLog>> newManagerLog(std::string path);
  std::mutex mu_;
  std::string path_;
  int fd_ = -1;
};

Result<std::unique_ptr<managerLog>> newManagerLog(std::string path);

// --- what the log view and the export show of these files ---------------------

// Every line the view or the export shows, and every engine error text shown
// to the user, passes through here: header credentials, secret JSON members,
// magnet links, links (kept as scheme, host and path, "?…" for a query),
// bearer and basic credentials, secret name=value pairs and the user name of
// home folders are masked. Pure and safe from any thread.
std::string RedactLogLine(std::string_view text);

// A plain error whose text has every non-empty secret replaced by "***" and
// then goes through RedactLogLine.
deck::Error sanitizeErr(const deck::Error& err, const std::vector<std::string>& secrets);

// One line of the view or export: secrets longer than 5 characters become
// "***", then RedactLogLine, then the home folder (when longer than 3
// characters) becomes "~".
std::string redactWith(std::string_view line, const std::vector<std::string>& secrets, std::string_view home);

// The end of a file, at most limit bytes; when the read starts past the
// beginning, the partial first line is dropped (a block without a line feed
// stays whole).
Result<std::string> tailBytes(const std::string& path, int64_t limit);

// Lines without their line feed and trailing carriage returns, each cut to
// kLogLineMax bytes; an empty block gives none.
inline constexpr std::size_t kLogLineMax = 64 * 1024;
std::vector<std::string> splitLines(std::string_view block);

// One folder whose logs the export takes.
struct logGroup {
  std::string label;
  std::string dir;
};

// One log file found for the export.
struct logFile {
  std::string group;
  std::string name;
  std::string path;
  int64_t mod = 0;  // nanoseconds since the Unix epoch
  int64_t size = 0;
};

// The regular files of the groups' folders whose names look like logs,
// newest first (equal times keep the listing order).
std::vector<logFile> listLogFiles(const std::vector<logGroup>& groups);

// The file an export to path writes: trimmed, with ".zip" added unless the
// extension already is ".zip" in any letter case; empty for a blank path.
std::string exportPathFor(std::string_view path);

// Bounds of the view and the export.
inline constexpr int64_t kLogViewTailBytes = 256 * 1024;
inline constexpr int kLogViewMaxLines = 500;
inline constexpr int64_t kLogExportFileBytes = 2 * 1024 * 1024;
inline constexpr int64_t kLogExportTotalBytes = 20 * 1024 * 1024;

}  // namespace deck::dlengine
