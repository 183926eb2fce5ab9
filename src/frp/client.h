// The tunnel client as a child process: how it is launched (its own process
// group, a minimal environment with the auth token, both output streams in one
// pipe), the writer that masks every secret in its output before the log sees
// it, and the words its log and its failures are read by.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "logfile/logfile.h"

namespace deck::frp {

// Receives standard output and standard error together, as written.
using OutputFunc = std::function<void(std::string_view)>;

struct LaunchSpec {
  std::string Exe;
  std::vector<std::string> Args;
  std::string Dir;
  std::vector<std::string> Env;  // the complete environment, "NAME=value" each
  OutputFunc Out;
};

struct ExitResult {
  int code = 0;  // -1 when a signal ended it
  std::optional<Error> err;
};

// A started client as the manager sees it.
class Process {
 public:
  virtual ~Process() = default;
  // Asks for a graceful stop (SIGTERM to its group).
  virtual Result<void> Interrupt() = 0;
  // Ends it and everything in its group; one already gone is no error.
  virtual Result<void> Kill() = 0;
  virtual int PID() const = 0;
  // Blocks until it has exited and its output is drained (at most 2 s more).
  virtual ExitResult Wait() = 0;
  // Frees what the wrapper still holds, after Wait.
  virtual void Release() = 0;
};

using LaunchFunc = std::function<Result<std::shared_ptr<Process>>(const LaunchSpec&)>;

// The real launch: the client in a process group of its own with the death
// signal, standard input /dev/null, both output streams into one pipe.
Result<std::shared_ptr<Process>> platformLaunch(const LaunchSpec& spec);

// The environment of the client: a few names of ours, then the token, never
// a proxy variable.
std::vector<std::string> buildEnv(std::string_view goos, const std::vector<std::string>& environ,
                                  std::string_view token);
std::optional<std::string> lookupEnv(const std::vector<std::string>& environ, std::string_view name, bool foldCase);
// The program's own environment.
std::vector<std::string> processEnviron();

// Masks a private-key block: (the line as it may be shown, still inside a block).
std::pair<std::string, bool> redactPEMLine(std::string_view line, bool inBlock);
// Masks the secrets of 6 bytes or more and every token/password/secret assignment.
std::string redactLine(std::string_view line, const std::vector<std::string>& secrets);

// Splits the client's output into lines, masks them and writes them to the
// log; each masked line (without its ending) goes to onLine first. The lock
// is held across onLine, so the caller's own lock is always taken after it.
class redactWriter {
 public:
  redactWriter(std::unique_ptr<logfile::Rotating> dst, std::vector<std::string> secrets,
               std::function<void(const std::string&)> onLine);
  // The full length, or the closed-pipe failure after Close.
  Result<size_t> Write(std::string_view data);
  // Once: the pending partial line, then the log.
  Result<void> Close();

 private:
  Result<void> emit(std::string_view line);

  std::mutex mu_;
  std::unique_ptr<logfile::Rotating> dst_;
  std::vector<std::string> secrets_;
  std::function<void(const std::string&)> onLine_;
  std::string partial_;
  bool closed_ = false;
  bool inPEM_ = false;
};

inline constexpr size_t kPartialLineLimit = 65536;

// A line of frpc's failure as the user's message and next step.
Error frpcFailure(std::string_view text);
// The last two warning or error lines of the log, joined.
std::string logTailSummary(const std::string& logPath);

// The first n code points of s, then "…" when it was longer.
std::string cutRunes(std::string_view s, size_t n);

}  // namespace deck::frp
