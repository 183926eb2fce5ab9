// The process-wide application log. Every package writes its diagnostic lines
// through Printf/Println here; after Init they go to logs/deck.log in the data
// folder (size-rotated) and to standard error, before it to standard error only.
// Lines carry the local "YYYY/MM/DD HH:MM:SS " prefix and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fmt.h"

namespace deck::applog {

inline constexpr std::string_view kLogsDir = "logs";
inline constexpr std::string_view kLogFile = "deck.log";
inline constexpr int64_t kMaxSize = 5 * 1024 * 1024;
inline constexpr int kMaxFiles = 3;

// One destination of whole log lines (each call gets one or more lines, each
// with its newline).
// An error means the line was not written.
using Sink = std::function<Result<void>(std::string_view line)>;

// Writes to file descriptor 2.
Sink StderrSink();

// Prefix flags of the standard logger.
enum : int {
  kDate = 1,  // YYYY/MM/DD
  kTime = 2,  // HH:MM:SS
  kStdFlags = kDate | kTime,
};

// The standard logger's destination and flags (standard error, kStdFlags at start).
void SetOutput(Sink sink);
Sink Output();
void SetFlags(int flags);
int Flags();

// Writes one line: prefix, message, and a newline unless the message ends with
// one. Lines from concurrent callers never interleave. A failing destination
// drops the line silently.
void Print(std::string_view message);

// After Init the file's lines are written by a thread of the logger's own;
// this returns once every line printed before is written. Called at exit and
// after a panic report.
void Flush();

template <class... A>
void Printf(std::string_view format, const A&... args) {
  Print(Sprintf(format, args...));
}

// The operands in their default form, separated by spaces.
template <class... A>
void Println(const A&... args) {
  std::string format;
  for (std::size_t i = 0; i < sizeof...(A); ++i) format += i == 0 ? "%v" : " %v";
  format += '\n';
  Print(Sprintf(format, args...));
}

struct Options {
  int64_t max_size = kMaxSize;
  int max_files = kMaxFiles;
  // Second destination after the file; standard error when empty.
  Sink stderr_sink;
};

// Puts the standard logger back as it was before Init, then closes the file.
using Closer = std::function<void()>;

// Creates <data_dir>/logs (0755), opens deck.log there and points the standard
// logger at the file and then standard error (a line the file refuses goes to
// neither). Folder and open errors are returned unchanged, leaving the logger
// untouched.
Result<Closer> Init(std::string_view data_dir, const Options& opts = {});

// The calling thread's stack, one frame per entry: the demangled function with
// its offset, then a tab-indented line with the module and address. `skip`
// leaves out that many innermost frames besides this function's own.
std::string CaptureStack(int skip = 0);

// Logs "PANIC [<task>]: <what>" followed by the stack of the calling thread.
// Called from the handler that stopped a failing background task; never throws.
void CapturePanic(std::string_view task, std::string_view what) noexcept;
// The same with a stack captured elsewhere.
void LogPanic(std::string_view task, std::string_view what, std::string_view stack) noexcept;

// Inside a catch block: the caught exception in its default print form (what()
// of a std::exception, else the thrown type).
std::string DescribeCurrentException();

// Runs fn; an exception escaping it is the task's panic: it is logged with
// CapturePanic and swallowed. Returns false when fn did not complete.
bool RunGuarded(std::string_view task, const std::function<void()>& fn);

}  // namespace deck::applog
