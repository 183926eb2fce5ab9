// The service behind the front-end's list of running AI command-line tools:
// it lists them (through a 5 s cache, one query at a time), ends a process
// with everything it started, and launches a tool headless, keeping the last
// 500 lines of its output for the page, stopping it on request and telling
// how it ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/process/process.h"
#include "process/listing.h"

namespace deck::process {

// The last `cap` lines written.
class ringBuffer {
 public:
  explicit ringBuffer(std::size_t cap) : cap_(cap) {}
  void append(std::string line);
  // The last n lines when 0 < n < the number held, else all of them.
  std::vector<std::string> get(int n) const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  std::size_t cap_;
};

// The longest line kept; the rest of a longer line is read and dropped.
inline constexpr std::size_t kMaxOutputLine = 64 * 1024;
inline constexpr std::size_t kOutputLines = 500;
inline constexpr std::size_t kMaxResults = 128;

// Splits a stream into lines (a carriage return before the line feed
// dropped), cutting a line longer than kMaxOutputLine at a character
// boundary. Feed it chunks; Finish hands over a last line without a line end.
class lineSplitter {
 public:
  explicit lineSplitter(std::function<void(std::string)> emit) : emit_(std::move(emit)) {}
  void Feed(std::string_view chunk);
  void Finish();

 private:
  void Emit();
  std::function<void(std::string)> emit_;
  std::string line_;
  bool cut_ = false;  // the current line is past its limit: drop until its end
};

// The program a launchable tool id runs; the id must match exactly.
Result<std::string> resolveBinary(const std::string& tool);

class Monitor {
 public:
  using Lister = std::function<Result<rawListing>(const Context&, const std::vector<std::string>&)>;
  using Killer = std::function<Result<void>(const Context&, int)>;

  Monitor();
  // Ends every launch still running.
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Replaceable; empty: platformList and the system's tree kill.
  Lister lister;
  Killer killer;
  // Session ids and result times.
  const Clock* clock = &SystemClock();

  Result<std::vector<ProcessInfo>> ListCLIProcesses(const Context& ctx);
  bool ListDegraded();
  // Ends the process and everything it started; any pid above 0.
  Result<void> KillProcess(const Context& ctx, int pid);
  // KillProcess only for a process the listing shows as a tool (the listing
  // of the last 5 s, else a fresh one).
  Result<void> KillListedProcess(const Context& ctx, int pid);
  Result<std::string> LaunchTool(const Context& ctx, const std::string& tool, const std::vector<std::string>& args);
  Result<std::string> LaunchToolInDir(const Context& ctx, const std::string& tool, const std::vector<std::string>& args,
                                      const std::string& dir);
  Result<std::vector<std::string>> GetOutput(const std::string& id, int lines);
  struct SessionResult {
    int code = 0;
    bool killed = false;
    bool found = false;
  };
  // Each result once.
  SessionResult GetSessionResult(const std::string& id);
  // Ends the launch's whole job: the tool and everything it started.
  Result<void> StopSession(const std::string& id);
  void StopAll();

  // Drops the listing cache.
  void invalidateList();

 private:
  struct listFlight {
    bool done = false;
    std::vector<ProcessInfo> res;
    std::optional<Error> err;
  };
  struct State;

  std::shared_ptr<State> state_;

  std::mutex listMu_;
  std::condition_variable_any listCv_;
  std::optional<std::vector<ProcessInfo>> listCache_;
  std::chrono::steady_clock::time_point listAt_;
  std::shared_ptr<listFlight> listFl_;
  bool listDegraded_ = false;
};

}  // namespace deck::process
