// The supervisor of the one memory server of the desktop program: installs
// the pinned release, starts the server with a fresh key and configuration,
// waits until it proves it holds the key and serves the personal-memory API,
// checks its health, restarts it with growing pauses after a crash and gives
// up after too many crashes in a short span. Every visible change of its
// status is reported through a callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "recallo/client.h"
#include "recallo/sidecar/download.h"
#include "recallo/sidecar/files.h"
#include "recallo/sidecar/launch.h"

namespace deck::recallo::sidecar {

namespace state {
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kRestarting = "restarting";
inline constexpr std::string_view kCrashloop = "crashloop";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kBinaryMissing = "binary_missing";
inline constexpr std::string_view kIncompatible = "incompatible";
inline constexpr std::string_view kDownloading = "downloading";
inline constexpr std::string_view kVerifying = "verifying";
}  // namespace state

struct Status {
  std::string State;
  int Port = 0;
  int Pid = 0;
  std::string EngineVersion;
  std::string UserID;
  int Restarts = 0;
  std::string BinaryPath;
  std::string DataDir;
  std::string Error;
  int64_t DownloadDone = 0;
  int64_t DownloadTotal = 0;
  std::string BinDir;
  std::string LogsDir;
  bool Managed = false;
  std::string PinnedVersion;
};
// Every key always present; the payload of memory:status.
nlohmann::ordered_json ToJSON(const Status& s);
// The ten fields the owner sees change.
bool uiSame(const Status& a, const Status& b);

using Duration = std::chrono::nanoseconds;

struct Timings {
  Duration ReadyTimeout{0};
  Duration ReadyPoll{0};
  Duration HealthInterval{0};
  Duration HealthTimeout{0};
  int HealthFailLimit = 0;
  std::function<Duration(int crash_index)> Backoff;
  Duration CrashWindow{0};
  int CrashLimit = 0;
  Duration HealthyReset{0};
  Duration StopGrace{0};

  // Zero or negative values, and a missing Backoff, take their defaults.
  Timings withDefaults() const;
};

// 1, 2, 4, 8, 16, 30 s by crash index (clamped), each within 20 %.
Duration defaultBackoff(int i);
// d moved by up to d*f either way, drawn from the secure random source.
Duration jitter(Duration d, double f);

// The span of recent crashes.
class crashWindow {
 public:
  crashWindow(Duration span, int limit) : span_(span), limit_(limit) {}
  // Forgets crashes older than the span, counts this one; true at the limit.
  std::pair<int, bool> record(std::chrono::steady_clock::time_point now);
  void reset() { times_.clear(); }

 private:
  Duration span_;
  int limit_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

struct Options {
  std::string Dir;
  // Unset: Locate with the default lookups and the downloader's managed path.
  std::function<Result<std::string>()> Locate;
  std::function<std::string()> GatewayURL;  // unset: http://localhost:19090
  std::function<std::string()> UserID;      // unset: "local"
  std::function<Result<std::string>()> LLMKey;  // unset: no synthesis token
  Launcher Launch;                               // unset: defaultLaunch
  // Health checks and readiness probes. Unset: the process-wide transport,
  // every request ended after 5 seconds.
  std::shared_ptr<const HTTPClient> HTTP;
  std::vector<std::string> ExtraEnv;
  std::function<void(const Status&)> OnStatus;
  sidecar::Timings Timings;
  std::shared_ptr<sidecar::Downloader> Downloader;
  // The desktop process's environment; unset: this process's.
  std::function<std::vector<std::string>()> Environ;
  // Unset: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> Now;
};

// "no sidecar downloader is configured"
const Error& ErrNoDownloader();
// "a sidecar install is already in progress"
const Error& ErrInstallBusy();
// "the sidecar is starting or running; stop it before installing"
const Error& ErrStartingOrRunning();
// "the memory sidecar is not running"
const Error& ErrNotRunning();
// "the recallo sidecar does not provide the personal-memory API (too old, or not enabled)"
const Error& ErrIncompatible();

// The code the memory service shows for an install failure.
std::string InstallErrorCode(const Error& err);

// A start failure retrying cannot mend: it ends the run in its state.
struct terminalError {
  std::string state;
  deck::Error err;
  std::string engineVersion;
  std::string Error() const { return err.message(); }
};

struct ReconcileResult {
  bool Restarted = false;
  std::optional<Error> Err;
};

class Manager {
 public:
  explicit Manager(Options o);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts supervision, or joins the one active, and waits for its first
  // outcome; the caller's context bounds only the wait.
  Result<void> Start(const Context& ctx);
  // Ends supervision and the server; always succeeds.
  void Stop();
  Result<void> Restart(const Context& ctx);
  // Restarts a running server whose configuration now renders differently.
  ReconcileResult Reconcile(const Context& ctx);
  Result<void> Install(const Context& ctx);
  bool NeedsInstall() const;
  sidecar::Status Status() const;
  // The running server's REST client; each request is bounded by its
  // caller's context (the connection by 5 seconds).
  Result<std::shared_ptr<const recallo::Client>> Client() const;
  // Removes a port file and process id no live server answers for.
  void ClearStalePort();
  sidecar::Paths Paths() const { return paths_; }

  // The server log (recallo.log, 2 MiB, 3 older files) behind the redacting writer.
  Result<Writer> openLog(std::vector<std::string> secrets);
  void closeLog();
  void journal(std::string_view message);
  std::string scrub(std::string_view text) const;

 private:
  struct runInfo;
  struct attempt;
  struct logSink;

  sidecar::Status freshStatus(std::string_view st) const;
  void change(const std::function<void(sidecar::Status&)>& fn);
  void notify();
  void runLoop(std::shared_ptr<runInfo> run);
  Result<std::shared_ptr<attempt>> startOnce(const Context& ctx);
  Result<std::shared_ptr<const recallo::Client>> waitReady(const Context& ctx, const std::shared_ptr<attempt>& a,
                                                           const std::string& key, const std::string& user);
  std::optional<Error> supervise(const Context& ctx, const std::shared_ptr<attempt>& a);
  void teardown(const std::shared_ptr<attempt>& a);
  void killAndWait(const std::shared_ptr<attempt>& a);
  void cleanupRun();
  void updateState(const std::function<void(FileState&)>& fn);
  bool isManaged(std::string_view path) const;
  bool liveAtRecordedEndpoint();
  std::chrono::steady_clock::time_point now() const;

  Options opts_;
  sidecar::Paths paths_;
  sidecar::Timings t_;
  std::shared_ptr<const HTTPClient> http_;      // health checks: 5 s a request
  std::shared_ptr<const HTTPClient> restHTTP_;  // handed-out clients: the connection bounded only
  std::atomic<bool> installing_{false};
  std::mutex emitMu_;
  std::mutex stateMu_;
  mutable std::mutex mu_;
  sidecar::Status status_;
  sidecar::Status reported_;
  std::shared_ptr<runInfo> run_;
  std::shared_ptr<const recallo::Client> client_;
  std::string config_;
  std::vector<std::string> secrets_;
  std::shared_ptr<logSink> log_;
  std::shared_ptr<redactor> writer_;
};

std::unique_ptr<Manager> New(Options o);

}  // namespace deck::recallo::sidecar
