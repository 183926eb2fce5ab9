// Everything the install engine needs from outside (downloads, child
// programs, the clock, folders, the network) comes through one record of
// functions, so plans can be run against substitutes. The defaults live here:
// the process runner with its bounded output capture and tree kill, the text
// fetcher for release metadata, the per-run folders under the install cache
// and their sweep, and an interruptible sleep.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/http/client.h"

namespace deck::installplan {

using std::chrono::nanoseconds;

// Told by a download as it goes; either may be unset.
struct DownloadHooks {
  std::function<void(int64_t done, int64_t total)> Progress;
  // The transfer was handed to another downloader ("engine") under a task id.
  std::function<void(const std::string& route, const std::string& task_id)> Route;
};

// One program to run.
struct ExecSpec {
  std::string Name{};
  std::vector<std::string> Args{};
  // NAME=value entries added to the inherited environment; an entry replaces
  // an inherited variable of the same name.
  std::vector<std::string> Env{};
  std::string Dir{};
  // Zero or negative: no limit.
  nanoseconds Timeout{0};
};

// The captured output of a program together with how it ended.
struct ExecResult {
  std::string Output;
  std::optional<deck::Error> Err;
};

// A program that ran and exited with a non-zero code (-1 when no code can be
// read, as after a signal). Carried inside a deck::Error; find it with As.
struct ExitError {
  int Code = -1;
  deck::Error Err{"exit status unknown"};
  std::string Error() const;
  // The error carrying this record, wrapping Err.
  deck::Error ToError() const;
};

// The engine's dependencies; a missing field is filled by WithDefaults.
struct Deps {
  std::optional<platform::http::Client> HTTP;
  std::string GOOS;
  std::string GOARCH;
  std::function<deck::Result<void>(const Context&, const std::string& url, const std::string& dest, const DownloadHooks&)>
      Download;
  std::function<ExecResult(const Context&, const ExecSpec&)> Exec;
  std::function<deck::Result<std::string>(const std::string& name)> LookPath;
  std::function<deck::Result<std::string>(const std::string& tool)> RunDir;
  std::function<std::string(const std::string& name)> Getenv;
  std::function<deck::Result<std::string>()> Home;
  // The user PATH and the removal of one entry of it (defaults in userpath.h).
  std::function<deck::Result<std::vector<std::string>>()> UserPath;
  std::function<deck::Result<void>(const std::string& entry)> RemoveUserPath;
  std::function<deck::Result<void>(const Context&, nanoseconds)> Sleep;
  std::function<Time()> Now;
  // Bytes per second; 102400 when zero or negative.
  int64_t MinSpeed = 0;
  // How long a download may stay below MinSpeed; 60 s when zero or negative.
  nanoseconds SlowGrace{0};

  // A copy with every missing field filled; this record stays as it is.
  Deps WithDefaults() const;

  // GET url for a small text (release metadata, checksum lists) of at most
  // limit bytes.
  deck::Result<std::string> FetchText(const Context& ctx, const std::string& url, int64_t limit) const;
};

Deps DefaultDeps();

inline constexpr int64_t kDefaultMinSpeed = 102400;
inline constexpr auto kDefaultSlowGrace = std::chrono::seconds(60);
// What defaultExec keeps of a program's combined output: its last bytes.
inline constexpr std::size_t kExecOutputMax = 32768;
// How long output is still collected after the program was killed or exited.
inline constexpr auto kExecWaitDelay = std::chrono::seconds(2);

// Keeps the last `max` bytes written to it; stdout and stderr share one.
class tailBuffer {
 public:
  explicit tailBuffer(std::size_t max) : max_(max) {}
  void Write(std::string_view data);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::size_t max_;
  std::string buf_;
};

// The real platform, as the plans name it.
std::string defaultGOOS();
std::string defaultGOARCH();

deck::Result<void> defaultDownload(const Context& ctx, const std::string& url, const std::string& dest,
                             const DownloadHooks& hooks);

// Runs the program in its own process group, without standard input or a
// controlling terminal. When the context ends first the whole group is killed.
// The output is returned in every case.
ExecResult defaultExec(const Context& ctx, const ExecSpec& spec);

// Waits d or until the context ends (its error); d <= 0 returns at once.
deck::Result<void> sleepCtx(const Context& ctx, nanoseconds d);

// The folder of all run folders: "installers" in the install cache folder.
deck::Result<std::string> installersDir();
// Creates a new run folder installers/<safeName(tool)>/<stamp>-<pid>-<n>, mode 0700.
deck::Result<std::string> defaultRunDir(const std::string& tool);
// ASCII letters, digits, '-' and '_' kept, any other character one '_';
// empty becomes "tool".
std::string safeName(std::string_view text);

// Removes run folders at least max_age old, and tool folders left empty.
// Returns how many run folders went.
int SweepStaleInstallers(nanoseconds max_age);

}  // namespace deck::installplan
