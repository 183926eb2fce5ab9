// The one owner of the carried download engine: its folders, the unpacked
// programs, the agent process in its job, the RPC connection and the access
// key. One state machine serialises start and stop for every caller.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dlengine/bridge/bridge.h"
#include "dlengine/bundle.h"
#include "dlengine/client/client.h"
#include "dlengine/errors.h"
#include "dlengine/launch.h"
#include "dlengine/logs.h"
#include "dlengine/mcp.h"
#include "dlengine/prefs.h"
#include "dlengine/watcher.h"
#include "netproxy/netproxy.h"

namespace deck::dlengine {

using State = std::string;
inline const State StateIdle = "idle";
inline const State StateExtracting = "extracting";
inline const State StateStarting = "starting";
inline const State StateRunning = "running";
inline const State StateRestarting = "restarting";
inline const State StateCrashloop = "crashloop";
inline const State StateStopping = "stopping";
inline const State StateStopped = "stopped";
inline const State StateFailed = "failed";

// Whether setState accepts from -> to ("failed" is always accepted).
bool transitionAllowed(const State& from, const State& to);

struct Status {
  State state;
  std::string engineVersion;
  int protocolVersion = 0;
  int agentPort = 0;
  int bridgePort = 0;
  int pid = 0;
  int restartCount = 0;
  bool daemonConnected = false;
  bool degraded = false;
  bool endpointChanged = false;
  std::optional<ErrorInfo> lastError;

  // {"state", "engineVersion", ..., "lastError" only when set}
  nlohmann::ordered_json ToJSON() const;
};

// What the front-end needs to open the bridge.
struct ConnectInfo {
  std::string wsUrl;  // ws://127.0.0.1:<bridge port>/rpc
  std::string token;  // the bridge session token
  int protocolVersion = 0;
  std::string engineVersion;

  nlohmann::ordered_json ToJSON() const;
};

// The client version announced to the engine; the application sets it to
// its own version before the first start.
inline std::string ClientVersion;

// The origins of the program's own front-end: the web shell on loopback and
// the window's deck-app:// scheme.
std::vector<std::string> defaultAllowedOrigins();

// Dials the agent's /rpc with the access key; replaceable in tests.
using DialFunc = std::function<Result<std::unique_ptr<client::Client>>(const Context& ctx, const std::string& url,
                                                                       const std::string& accessKey)>;
// Dials, retrying an upgrade the agent refuses for up to 5 s every 100 ms.
Result<std::unique_ptr<client::Client>> dialEngineSettling(const Context& ctx, const std::string& url,
                                                           const std::string& accessKey);
// Replaces the dial function of every manager; empty restores dialEngineSettling.
void setDialFunc(DialFunc f);
// Tests: every bridge port the start tries comes from f; empty restores the
// remembered port, then a fresh one from pickFreePort.
void setBridgePortPicker(std::function<Result<int>()> f);

// The browser integration's runtime record in nmh-backup.json: whether it is
// registered and the pipe it recorded; (false, "") when unreadable.
std::pair<bool, std::string> loadNmhRuntime(const Paths& paths);
// The relay pipe the agent must serve, or "" when the integration is off or
// the name is not a valid pipe.
std::string nmhPipeFor(const Paths& paths);
// The last RAVOZIZU_NMH_PIPE of an environment (name without case), "" when none.
std::string agentEnvNmhPipe(const std::vector<std::string>& env);

// The process that holds a TCP port, by id, when it is an engine agent left
// behind: still running and its program under root.
std::optional<int> orphanCandidate(int pid, const std::string& root);
// SIGKILL; every failure ignored.
void killPid(int pid);
// Waits up to limit for pid to be gone or a zombie; false when it still runs.
bool waitDead(int pid, std::chrono::milliseconds limit);
// Waits up to limit until the lock file at path can be taken; false when it is still held.
bool waitLockFree(const std::string& path, std::chrono::milliseconds limit);
// 32 random bytes as unpadded base64url text (43 characters).
Result<std::string> newBridgeToken();
// Whether the agent's /ping answers within 2 s.
bool pingHealthy(const Context& ctx, const std::string& baseURL);

// Times of recent automatic restarts.
struct crashWindow {
  std::vector<std::chrono::steady_clock::time_point> restarts;
  // Keeps the last 600 s, adds now: the count and whether 5 is reached.
  std::pair<int, bool> record(std::chrono::steady_clock::time_point now);
  void reset() { restarts.clear(); }
};

// The wait before automatic restart number index+1: 1, 2, 4, 8, 16, 30 s, jittered by 20 %.
std::chrono::nanoseconds nextBackoff(int index);
// d moved by up to fraction*d either way, drawn from the secure random source.
std::chrono::nanoseconds jitter(std::chrono::nanoseconds d, double fraction);

class Manager {
 public:
  using StatusCallback = std::function<void(const Status&)>;

  using ExtractCallback = std::function<void(int64_t done, int64_t total)>;
  using CopyFunc = std::function<Result<void>(const std::string& key)>;

  // Starts "idle", with the ports and the unsealed key of the state file.
  static std::unique_ptr<Manager> NewManager(const Bundle& bundle, std::vector<std::string> allowedOrigins,
                                             Paths paths);
  // A manager that only reports why the engine's folders are unknown.
  static std::unique_ptr<Manager> newInitErr(Error err, std::vector<std::string> allowedOrigins);
  ~Manager();

  void SetOnStatus(StatusCallback cb);
  void SetOnExtract(ExtractCallback cb);
  void SetLang(std::string lang);
  void SetAllowedOrigins(std::vector<std::string> origins);

  Status GetStatus();
  const Paths& GetPaths() const { return paths_; }
  // The bridge's address and session token while running, else "dl-busy".
  Result<dlengine::ConnectInfo> ConnectInfo();
  // prefs.json, read fresh; never fails.
  Prefs GetPrefs();
  // The browser relay program in the engine's version folder; with unpack the
  // programs are unpacked or checked first, without it nothing on disk is touched.
  Result<std::string> RelayPath(bool unpack);
  // The pipe the running agent was started with, and whether an agent runs.
  std::pair<std::string, bool> NmhRuntime();
  // The pipe the next agent start would serve ("" when the takeover is off).
  std::string NmhConfiguredPipe() const;
  // Downloads were active at the last stop, or the browser integration is on.
  bool HadActiveTasks();
  // Downloads through the engine skip the program's own upstream proxy.
  bool BypassesDeckProxy();
  // "data", "logs" or "downloads".
  Result<std::string> FolderPath(std::string_view category);
  // Stores the preferences; turning FollowDeckProxy on hands the engine the
  // last proxy settings again.
  Result<void> SavePrefs(Prefs p);
  // Remembers the program's upstream proxy and, when the preferences follow
  // it and the engine runs, patches the engine's configuration.
  Result<void> ApplyProxy(const netproxy::Settings& s);
  // Hands the access key to copy and nothing else.
  Result<void> CopyAccessKey(const CopyFunc& copy);
  // A fresh access key, stored sealed and in force; a running engine is
  // restarted with it, a stopped one uses it at its next start.
  Result<Status> RotateAccessKey(const Context& ctx);
  // Checks the file and sends it to the running agent; the id it was stored under.
  Result<std::string> UploadBlobFile(const Context& ctx, std::string_view kind, std::string_view path);
  // The last n (1..500) lines of agent.log and its copies, else of
  // manager.log, masked; empty when nothing can be read. Never fails.
  std::vector<std::string> EngineLogTail(int n);
  // Every engine log, masked, with status.json in one zip at path (".zip"
  // added unless it ends so); errors are "dl-export" records.
  Result<void> ExportLogs(std::string_view path);
  // The three folders the export takes: "deck", "agent", "daemon".
  std::vector<logGroup> logGroups() const;

  // The download MCP endpoint (mcp_manager.cpp). Its state for the download
  // centre; never fails.
  dlengine::MCPStatus GetMCPStatus();
  // The address and the token for a tool's entry; a token is made and stored
  // when none counts. "dl-busy" while no bridge port is known.
  Result<MCPAccess> MCPConnectInfo();
  // The address ("" without a bridge port) and the token ("" when none);
  // never makes or writes anything.
  MCPAccess MCPPeekInfo();
  // A new token, stored and in force at once; when it cannot be stored the
  // old one stays, in memory and on disk.
  Result<void> RotateMCPToken();
  using MCPEventCallback = std::function<void(const MCPEvent&)>;
  // Who is told of the endpoint's decisions; empty removes it.
  void SetOnMCPEvent(MCPEventCallback cb);
  // The endpoint of the current bridge (null when there is none).
  void AttachMCPEndpoint(std::shared_ptr<MCPEndpoint> endpoint);
  // Hands one decision of the endpoint to the callback set now.
  void EmitMCPEvent(const MCPEvent& ev);
  // How the endpoint hands a suggested link to the engine's intake;
  // SubmitCapture unless replaced (empty restores it).
  using MCPCaptureFunc = std::function<Result<client::CaptureSubmitResult>(const Context&, const client::DownloadRequest&)>;
  void SetMCPCaptureSubmit(MCPCaptureFunc f);

  // Starts the engine unless it runs; waits for a start or stop in progress.
  Result<Status> Ensure(const Context& ctx);
  // Stops the engine gracefully; never fails.
  Result<void> Stop();
  // Stops, forgets the crash history and the last error, and starts again.
  Result<Status> Restart(const Context& ctx);
  // Tests shorten the back-off waits of automatic restarts.
  void SetBackoffForTest(std::function<std::chrono::nanoseconds(int)> f);

  // One captured link to the engine's intake, waiting there for the user's
  // OK (capture.cpp); "dl-busy" unless the engine runs, which it never starts.
  Result<client::CaptureSubmitResult> SubmitCapture(const Context& ctx, const client::DownloadRequest& req);
  Result<std::string> CreateTask(const Context& ctx, const client::CreateTaskRequest& req);
  Result<client::TaskDTO> GetTask(const Context& ctx, const std::string& taskId);
  Result<void> CancelTask(const Context& ctx, const std::string& taskId);
  Result<void> ForgetTask(const Context& ctx, const std::string& taskId);

  // The running engine's connection as the watcher reads it; null otherwise.
  std::shared_ptr<dlengine::EventSource> EventSource();
  // Every task at once; "dl-busy" while the engine is not running.
  Result<void> PauseAll(const Context& ctx);
  Result<void> ResumeAll(const Context& ctx);

 private:
  Manager(const Bundle* bundle, std::vector<std::string> origins, Paths paths)
      : paths_(std::move(paths)), bundle_(bundle), allowedOrigins_(std::move(origins)) {}

  struct Signal;  // one-shot in-flight signal

  Status statusLocked() const;
  void notify();
  void setState(const State& to, std::string_view reason);
  void fail(const Error& err);
  template <class... A>
  void logf(std::string_view format, const A&... args) {
    std::shared_ptr<managerLog> l;
    {
      std::lock_guard lk(mu_);
      l = mlog_;
    }
    if (l) l->Printf(format, args...);
  }
  void closeLogs();
  bool stopWasRequested();
  Result<Status> runStartSequence(const Context& ctx);
  Result<Status> abortForStop();
  void extractProgress(int64_t done, int64_t total);
  Result<void> openLogs();
  struct spawnPlan {
    std::string program, dir;
    std::vector<std::string> env;
    int agentPort = 0;
    int prevPid = 0;
    std::string key;
  };
  Result<void> spawnAndWaitReady(const Context& ctx, const std::string& versionDir, const Manifest& m);
  // Starts the agent of plan in a new job and records it.
  Result<std::shared_ptr<spawnedProcess>> spawnAgent(const spawnPlan& plan);
  Result<void> waitReadyOrRetryOrphan(const Context& ctx, const spawnPlan& plan,
                                      std::shared_ptr<spawnedProcess> proc);
  Result<void> spawnAndWaitReadyRetry(const Context& ctx, const spawnPlan& plan);
  Result<void> waitPingAndDial(const Context& ctx, const spawnPlan& plan, std::shared_ptr<spawnedProcess> proc);
  Result<void> dialAndSetupBridge(const Context& ctx, int agentPort, const std::string& accessKey);
  void bootstrapRunning();
  struct engineHandles {
    std::shared_ptr<client::Client> rpc;
    std::shared_ptr<spawnedProcess> proc;
    std::unique_ptr<engineJob> job;
    std::unique_ptr<bridge::Bridge> bridge;
  };
  // Takes the connection, the process, the job and the bridge out of the manager.
  engineHandles takeEngine();
  void teardownFailedStart();
  bool followsDeckProxy();
  void startSupervise(std::shared_ptr<std::stop_source> cancel);
  void runSupervise(std::stop_token stop);
  void killCurrent();
  void triggerRestart(std::string_view reason);
  // One engine call while running, outside the lock.
  Result<void> call(const Context& ctx, std::string_view method, const client::Json& params, client::Json* out = nullptr);
  // A method without parameters or result while running, else "dl-busy".
  Result<void> callRunning(const Context& ctx, std::string_view method);
  // The access key and the bridge token, those that are set.
  std::vector<std::string> secrets();
  std::optional<bool> queryHadActiveTasks(client::Client* rpc);
  void persistHadActiveTasks(bool had);

  struct mcpRuntime;
  static std::shared_ptr<mcpRuntime> newMCPRuntime();
  // The token in use, loaded or made and stored; the caller holds the runtime's lock.
  Result<std::string> ensureMCPToken(mcpRuntime& rt);
  // Builds the MCP endpoint for a bridge just started and attaches it.
  void attachMCP(bridge::Bridge& b);

  Paths paths_;
  const Bundle* bundle_;
  std::vector<std::string> allowedOrigins_;  // guarded by mu_
  std::optional<Error> initErr_;

  // Two rotations never overlap.
  std::mutex rotateMu_;
  std::mutex mu_;
  State state_ = StateIdle;
  std::optional<Manifest> manifest_;
  int agentPort_ = 0;
  int bridgePort_ = 0;
  int pid_ = 0;
  int restartCount_ = 0;
  bool daemonConnected_ = false;
  bool degraded_ = false;
  bool endpointChanged_ = false;
  std::optional<Error> lastErr_;
  std::string accessKey_;
  std::string lang_ = "en";
  std::string nmhPipeRun_;
  netproxy::Settings lastProxy_;
  bool hadProxy_ = false;
  std::unique_ptr<engineJob> job_;
  std::shared_ptr<spawnedProcess> proc_;
  std::shared_ptr<client::Client> rpc_;
  std::unique_ptr<bridge::Bridge> bridgeSrv_;
  std::string bridgeToken_;
  std::shared_ptr<rotatingFile> agentLog_;
  std::shared_ptr<managerLog> mlog_;
  std::shared_ptr<Signal> inFlight_;
  std::shared_ptr<std::stop_source> seqCancel_;
  bool stopRequested_ = false;
  crashWindow crash_;
  std::chrono::steady_clock::time_point runStarted_{};
  std::shared_ptr<std::stop_source> superviseCancel_;
  std::function<std::chrono::nanoseconds(int)> backoff_;
  std::atomic<int> workers_{0};  // supervision and restart threads alive
  StatusCallback onStatus_;
  ExtractCallback onExtract_;
  std::shared_ptr<mcpRuntime> mcp_ = newMCPRuntime();
};

// The process-wide manager over the carried engine, made on the first call.
Manager& Default();

// The command-line self-test of the carried engine in temporary folders;
// the process exit code.
int runDlSelftest(const Bundle& bundle);
// Lower-case hex SHA-256 of a file.
Result<std::string> sha256File(const std::string& path);

}  // namespace deck::dlengine
