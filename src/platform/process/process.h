// Running child programs.
//
// Every child starts in its own process group with a death signal, so that it
// dies with this program and a whole tree can be killed at once. The death
// signal is tied to the thread that forked, so all children are forked by one
// long-lived spawner thread owned by this package. Children that must outlive
// the program are started with StartDetached on purpose.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::platform::process {

inline constexpr std::size_t kDefaultMaxOutput = std::size_t{8} << 20;

// What to run. Run uses every field; Child::Start and StartDetached ignore
// max_output, timeout, kill_grace, wait_delay and cancel.
struct Command {
  // Looked up on PATH when it has no '/'. A relative path with a '/' is taken
  // relative to `dir` when that is set (the child runs there).
  std::string path;
  std::vector<std::string> args;                // argv[1..]; argv[0] is `path` as given
  std::optional<std::vector<std::string>> env;  // "K=V" entries; nullopt inherits ours
  std::string dir;                              // working folder; empty keeps ours
  std::optional<std::string> stdin_data;        // nullopt reads /dev/null
  std::size_t max_output = kDefaultMaxOutput;   // bytes kept per stream; the rest is drained
  std::chrono::milliseconds timeout{0};         // 0 = none; kills the whole process group
  std::chrono::milliseconds kill_grace{0};      // >0: SIGTERM first, SIGKILL after this long
  std::chrono::milliseconds wait_delay{1000};   // how long to keep reading pipes after the child exits
  bool new_session = false;                     // setsid: no controlling terminal
  bool merge_stderr = false;                    // Run: stderr into stdout_data, in the order written
  std::stop_token cancel;                       // a stop request kills the group
};

struct Output {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;      // the signal that ended it, 0 when it exited
  bool timed_out = false;
  bool canceled = false;
  std::string stdout_data;
  std::string stderr_data;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  // The child exited but something it started still held a pipe open when
  // wait_delay ran out; the output is what arrived until then.
  bool io_cut_short = false;
  std::chrono::nanoseconds elapsed{0};
};

// Sentinel wrapped by the "executable file not found in $PATH" error.
const Error& ErrNotFound();

// Runs a program to completion and collects its output. No shell is involved.
// Errors mean it could not be started (not found, not executable, bad folder);
// a non-zero exit, a signal, a timeout or a cancel come back as an Output.
// Safe to call from many threads at once.
Result<Output> Run(const Command& cmd);

// The executable `name` resolves to: names with a '/' are checked as given,
// others searched in the absolute entries of $PATH. Only executable regular
// files count.
Result<std::string> LookPath(std::string_view name);

struct ExitStatus {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  bool success() const { return exit_code == 0; }
  // "exit status 3" or "signal: killed".
  std::string String() const;
};

// Where a supervised child's stdout or stderr goes.
struct Stdio {
  enum class Kind { kNull, kPipe, kFile, kInherit, kStdout };
  Kind kind = Kind::kNull;
  std::string path;  // kFile: appended to, created with mode 0600 (logs may hold tokens)

  static Stdio Null() { return {}; }
  static Stdio Pipe() { return {Kind::kPipe, {}}; }
  static Stdio File(std::string path) { return {Kind::kFile, std::move(path)}; }
  static Stdio Inherit() { return {Kind::kInherit, {}}; }
  // stderr only: wherever stdout goes, the same open file (a stdout pipe
  // then carries both streams in the order the child wrote them).
  static Stdio Stdout() { return {Kind::kStdout, {}}; }
};

struct StartOptions {
  Stdio stdout_to;
  Stdio stderr_to;
  // A pipe to write the child's stdin; otherwise Command::stdin_data or /dev/null.
  bool stdin_pipe = false;
  // Kill on close for the whole tree: the child runs as the one program of a
  // job, started by a small watchdog of ours in its own process group. When
  // the Child object goes, KillTree is called or this program ends in any way
  // (a kill -9 included), the watchdog kills that group and every descendant,
  // also those that left the group, then exits. pid() is the program's own.
  bool job = false;
  // A pseudo terminal's slave end: the program's stdin, stdout and stderr,
  // and the controlling terminal of the new session it leads. The stdio
  // fields and Command::new_session are then ignored. The fd stays the caller's.
  int tty_fd = -1;
};

// A long-lived supervised child. Destroying it kills its whole process group
// (kill on close) unless Release() was called. Wait, TryWait and WaitFor may be
// called from several threads; the exited child stays unreaped until the object
// goes, so its group id cannot be reused while signals may still be sent to it.
class Child {
 public:
  static Result<std::unique_ptr<Child>> Start(const Command& cmd, const StartOptions& opts = {});

  virtual ~Child() = default;

  virtual int pid() const = 0;
  virtual int pgid() const = 0;

  // -1 unless the stream was asked for as a pipe. The fds stay owned by the Child.
  virtual int stdin_fd() const = 0;
  virtual int stdout_fd() const = 0;
  virtual int stderr_fd() const = 0;
  // Writes everything (blocking); a child that closed its stdin is an error, not SIGPIPE.
  virtual Result<void> WriteStdin(std::string_view data) = 0;
  virtual void CloseStdin() = 0;
  // Blocking reads; 0 means end of stream.
  virtual Result<std::size_t> ReadStdout(std::span<char> buf) = 0;
  virtual Result<std::size_t> ReadStderr(std::span<char> buf) = 0;

  virtual Result<ExitStatus> Wait() = 0;
  virtual std::optional<ExitStatus> TryWait() = 0;
  virtual std::optional<ExitStatus> WaitFor(std::chrono::milliseconds timeout) = 0;

  // To the direct child only.
  virtual Result<void> Signal(int sig) = 0;
  // SIGKILL to the whole process group (for a job: to every process of it).
  virtual void KillTree() = 0;
  // `sig` to the whole process group (a group already gone is no error).
  virtual void SignalTree(int sig) = 0;
  // SIGTERM to the group, SIGKILL to it after `grace`, then waits.
  virtual Result<ExitStatus> Terminate(std::chrono::milliseconds grace) = 0;
  // Lets the child run on: no kill on close; it is reaped in the background.
  // After this only pid() is meaningful.
  virtual void Release() = 0;
};

// Starts a program that outlives us: its own session, not in our process
// group, no death signal. stdout and stderr are appended to `log_path`, or go
// to /dev/null when it is empty. Returns the program's pid.
Result<int> StartDetached(const Command& cmd, const std::string& log_path = {});

// Makes this process a child subreaper, so grandchildren that leave their
// group reparent to us rather than to init, and starts reaping those orphans.
// Only children started through this package are left for their owners: with
// this on, a child forked elsewhere in the program may be reaped from under it.
Result<void> EnableSubreaper();

}  // namespace deck::platform::process
