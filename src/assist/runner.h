// The coding agent as a child process: the command line a run description
// turns into, and a handle that writes stream-json lines to the agent, hands
// every output Event to a callback and stops or kills the whole process tree.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assist/event.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/process/process.h"

namespace deck::assist {

struct RunSpec {
  std::string Binary;  // full path of the agent; empty when none was found
  std::string Cwd;     // empty keeps ours
  std::string SessionID;
  std::string Resume;
  bool Fork = false;
  std::string PermissionMode;  // empty means default
  std::string Model;
  std::string SystemPromptFile;
  std::string MCPConfigFile;
  std::vector<std::string> AllowedTools;
  std::vector<std::string> DisallowedTools;
  double MaxBudgetUSD = 0;  // 0 or less: no cap
  std::optional<std::vector<std::string>> Env;  // NAME=value; nullopt inherits ours

  // The arguments after the executable name, or the first failed check.
  Result<std::vector<std::string>> Args() const;
};

// The guards of what reaches the agent's command line (full-text matches).
bool ValidSessionID(std::string_view id);
bool ValidModel(std::string_view model);
bool ValidToolRule(std::string_view rule);
bool ValidPermissionMode(std::string_view mode);

// A one-shot signal: closed once, waited on by anyone.
class DoneSignal {
 public:
  void Close();
  bool Closed() const;
  void Wait() const;
  // True when closed within the timeout.
  bool WaitFor(std::chrono::milliseconds timeout) const;
  // True when closed before ctx was cancelled or reached its deadline.
  bool WaitOrDone(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool closed_ = false;
};

// Keeps only the last max bytes ever written.
class tailBuffer {
 public:
  explicit tailBuffer(std::size_t max = 4096) : max_(max) {}
  std::size_t Write(std::string_view data);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  std::size_t max_;
};

using EventCallback = std::function<void(const Event&)>;

// One running agent, shared by its reader, waiter and canceller and every caller.
class Process : public std::enable_shared_from_this<Process> {
 public:
  ~Process();

  // One user-message line.
  Result<void> Send(std::string_view text);
  // One interrupt-request line.
  Result<void> Interrupt();
  // Closes the agent's input once; later calls do nothing.
  void CloseInput();
  // Interrupt, close the input, wait up to grace, then kill; returns once the process ended.
  void Stop(std::chrono::milliseconds grace);
  // Closes the input and kills the whole process tree.
  void Kill();
  const DoneSignal& Done() const { return done_; }
  bool Exited() const { return done_.Closed(); }
  // The standard-error tail and the exit error (nullopt for exit code 0).
  std::pair<std::string, std::optional<Error>> Err() const;
  int Pid() const;

 private:
  friend Result<std::shared_ptr<Process>> Start(const Context& ctx, const RunSpec& spec, EventCallback on_event);
  Process() = default;
  Result<void> write(std::string_view line);

  std::unique_ptr<platform::process::Child> cmd_;
  std::mutex writeMu_;
  bool closed_ = false;
  DoneSignal done_;
  std::optional<Error> waitErr_;
  tailBuffer stderr_{4096};
};

using ProcessPtr = std::shared_ptr<Process>;
using Launcher = std::function<Result<ProcessPtr>(const Context& ctx, const RunSpec& spec, EventCallback on_event)>;

// The default Launcher: starts the agent without a terminal in its own process
// group, reads its output into Events on a reader thread, and ends the run when
// ctx is cancelled. Done closes only after the last Event reached on_event.
Result<ProcessPtr> Start(const Context& ctx, const RunSpec& spec, EventCallback on_event);

// Called with every just-started agent child; its error is ignored. Set once
// at start-up.
using ProcessStartHook = std::function<Result<void>(platform::process::Child& child)>;
void SetOnProcessStart(ProcessStartHook hook);

// Stdin wire lines (compact JSON, sorted keys, ending in a line feed).
Result<std::string> userLine(std::string_view text);
std::string interruptLine(std::string_view request_id);
void killTree(platform::process::Child& child);

// Reads lines (LF-terminated, a CR before the LF dropped) from read until it
// reports end of stream or an error. A line longer than kMaxLine is handed to
// on_overlong instead; when that returns false reading ends there, otherwise
// the rest of the line is skipped and reading goes on.
inline constexpr std::size_t kMaxLine = std::size_t{16} << 20;
enum class ScanEnd { kEOF, kReadError, kTooLong };
ScanEnd ScanLines(const std::function<Result<std::size_t>(std::span<char>)>& read,
                  const std::function<void(std::string_view)>& on_line, const std::function<bool()>& on_overlong,
                  std::size_t max_line = kMaxLine);

}  // namespace deck::assist
