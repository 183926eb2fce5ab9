// The pieces the engine manager starts the agent from: loopback ports, the
// access key, the first-run seed.json, the agent's environment and its
// loopback check, the hidden start inside a per-start job that takes the
// whole engine down with it, the pid file and the program path of a pid.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dlengine/bundle.h"
#include "dlengine/logs.h"
#include "netproxy/netproxy.h"
#include "platform/process/process.h"

namespace deck::dlengine {

// A port the system had free on 127.0.0.1 a moment ago.
Result<int> pickFreePort();
bool probeBindFree(int port);
struct ResolvedPort {
  int port = 0;
  bool changed = false;  // the previous port was set and could not be kept
};
// The previous port while it is free, else a new one.
Result<ResolvedPort> resolvePort(int previous);

// n characters of A-Z, a-z, 0-9 from the secure random source.
Result<std::string> randomBase62(int n);
// 40 characters holding a letter and a digit.
Result<std::string> generateAccessKey();

using StringMap = std::map<std::string, std::string>;

// The engine's proxy keys for the application's upstream proxy.
StringMap mapProxySettings(const netproxy::Settings& s);
// The fixed first-run keys, without any proxy key.
StringMap fixedSeed();
// The fixed keys and the proxy keys, never the credentials.
StringMap buildSeed(const netproxy::Settings& s);
// Two-space JSON, keys sorted, mode 0600, crash-safe.
Result<void> writeSeed(const std::string& path, const StringMap& seed);

// The XDG download folder of ~/.config/user-dirs.dirs, else ~/Downloads;
// empty when the home folder is unknown.
std::string defaultSaveDir();

// A browser-relay endpoint the agent may be told to serve.
bool ValidNmhPipe(std::string_view name);

// The agent's environment: the given base (the program's own by default)
// without RAVOZIZU_ and FLUXCLOUD_ entries, then the engine's variables in a
// fixed order. Empty daemonBin, seedPath or pipe leave their variable out.
std::vector<std::string> buildAgentEnv(const Paths& paths, int agentPort, int daemonPort, const std::string& accessKey,
                                       const std::string& seedPath, const std::string& daemonBin,
                                       const std::string& lang, const std::string& pipe);
std::vector<std::string> buildAgentEnvFrom(const std::vector<std::string>& base, const Paths& paths, int agentPort,
                                           int daemonPort, const std::string& accessKey, const std::string& seedPath,
                                           const std::string& daemonBin, const std::string& lang,
                                           const std::string& pipe);
// RAVOZIZU_BIND and RAVOZIZU_DAEMON_URL must name 127.0.0.1.
Result<void> assertLoopbackEnv(const std::vector<std::string>& env);

// A started agent. Wait waits once for all callers; Kill ends it at once.
class spawnedProcess {
 public:
  explicit spawnedProcess(std::shared_ptr<platform::process::Child> child) : child_(std::move(child)) {}
  int Pid() const { return child_ ? child_->pid() : 0; }
  Result<platform::process::ExitStatus> Wait();
  Result<void> Kill();
  // The exit status once it has ended, without waiting.
  std::optional<platform::process::ExitStatus> TryWait();

 private:
  std::shared_ptr<platform::process::Child> child_;
  std::once_flag waitOnce_;
  std::optional<Result<platform::process::ExitStatus>> waitErr_;
};

// The job of one engine start: every process of the agent's tree ends with
// Terminate or Close.
class engineJob {
 public:
  // Records a started child as the job's; after Close nothing is assigned.
  Result<void> Assign(const std::shared_ptr<platform::process::Child>& child);
  // Ends every process of the job.
  Result<void> Terminate();
  // Ends what is left and closes the job; twice is no error.
  Result<void> Close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  bool open_ = true;
  std::vector<std::weak_ptr<platform::process::Child>> members_;
};

Result<std::unique_ptr<engineJob>> newEngineJob();

// Checks the environment, then platformStartAgent.
Result<std::unique_ptr<spawnedProcess>> startAgent(const std::string& program, const std::vector<std::string>& env,
                                                   const std::string& dir, engineJob* job,
                                                   std::shared_ptr<rotatingFile> out,
                                                   std::shared_ptr<rotatingFile> err);
// "--server", exactly env (a repeated name keeps its last entry), dir as the
// working folder, no controlling terminal, stdin from /dev/null, both
// outputs copied into their sinks.
Result<std::unique_ptr<spawnedProcess>> platformStartAgent(const std::string& program,
                                                           const std::vector<std::string>& env,
                                                           const std::string& dir, engineJob* job,
                                                           std::shared_ptr<rotatingFile> out,
                                                           std::shared_ptr<rotatingFile> err);

// Decimal pid, no line end, 0644.
Result<void> writePidFile(const std::string& path, int pid);
// A number above zero, else nothing.
std::optional<int> readPidFile(const std::string& path);
// The program a live process runs, from /proc/<pid>/exe.
std::optional<std::string> processImagePath(int pid);

}  // namespace deck::dlengine
