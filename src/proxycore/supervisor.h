// The supervisor of proxy clients the user asked this program to run: the
// previewed command line, the start in a kill-on-close job of its own with the
// output in a size-rotated session log, the watch for its end, stopping, and
// the redacted end of each session's log. Sessions live only in memory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "logfile/logfile.h"
#include "proxycore/proxycore.h"
#include "proxycore/session.h"

namespace deck::proxycore {

// A running client.
class managedProc {
 public:
  virtual ~managedProc() = default;
  virtual Result<void> Kill() = 0;
  virtual int PID() const = 0;
  virtual void Release() = 0;
  // The exit code, and an error when it did not end cleanly.
  virtual std::pair<int, std::optional<Error>> Wait() = 0;
};

using Launcher = std::function<Result<std::unique_ptr<managedProc>>(
    const std::string& program, const std::vector<std::string>& args, const std::string& dir,
    std::shared_ptr<logfile::Rotating> out)>;

// Starts the client in a job of its own (its whole tree dies with the program),
// without a terminal, stdin from /dev/null, both outputs into `out`.
Result<std::unique_ptr<managedProc>> platformLaunch(const std::string& program, const std::vector<std::string>& args,
                                                    const std::string& dir, std::shared_ptr<logfile::Rotating> out);

inline constexpr int64_t kSessionLogSize = 2 * 1024 * 1024;
inline constexpr int kSessionLogBackups = 2;
inline constexpr int kKeepFinished = 20;
inline constexpr int64_t kLogTailBudget = 256 * 1024;

std::string quoteArg(std::string_view arg);
std::string joinArgs(const std::vector<std::string>& args);

class Supervisor {
 public:
  Supervisor(std::string logs_dir, Deps deps, Launcher launch, std::function<Time()> now = {});
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  void SetOnStatus(std::function<void(const SessionStatus&)> callback);
  Result<CommandPreview> Preview(const Context& ctx, const StartSpec& spec);
  // `partial` (when given) receives the session's status also on failure once it exists.
  Result<SessionStatus> Start(const Context& ctx, const StartSpec& spec, SessionStatus* partial = nullptr);
  Result<void> Stop(const std::string& id);
  void StopAll();
  std::vector<SessionStatus> Sessions();
  std::optional<std::string> ManagedSession(int pid);
  Result<std::vector<std::string>> LogTail(const std::string& id, int lines);

 private:
  struct doneSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    void complete();
    bool waitFor(std::chrono::milliseconds d);
  };
  struct session {
    SessionStatus status;
    std::shared_ptr<managedProc> proc;
    std::shared_ptr<logfile::Rotating> log;
    std::shared_ptr<doneSignal> done = std::make_shared<doneSignal>();
    bool stopRequested = false;
  };

  SessionStatus statusOf(const std::string& id);
  void update(const std::string& id, const std::function<void(session&)>& change);
  void emit(const SessionStatus& st);
  void watch(std::string id, std::shared_ptr<session> s, std::shared_ptr<managedProc> proc);
  void pruneFinished();

  std::mutex mu_;
  std::string logsDir_;
  Deps deps_;
  Launcher launch_;
  std::map<std::string, std::shared_ptr<session>> sessions_;
  std::function<void(const SessionStatus&)> onStatus_;
  std::atomic<uint64_t> seq_{0};
  std::function<Time()> now_;
  bool closed_ = false;
  std::vector<std::thread> watchers_;
};

}  // namespace deck::proxycore
