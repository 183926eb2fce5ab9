// The local model-API gateway as one object: its settings, the listener on
// 127.0.0.1, the collaborators the request roads consult, the request
// counters and the watchdog that restarts the listener when serving fails.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "appreg/appreg.h"
#include "base/error.h"
#include "base/published.h"
#include "base/time.h"
#include "gateway/appauth.h"
#include "gateway/chain.h"
#include "gateway/route.h"
#include "gateway/config.h"
#include "gateway/auth.h"
#include "gateway/dlpscreen.h"
#include "gateway/quirks.h"
#include "gateway/signals.h"
#include "gateway/usagebook.h"
#include "obs/obs.h"
#include "gateway/routes.h"
#include "metering/metering.h"
#include "platform/http/server.h"

namespace deck::budget {
class Guard;
}

namespace deck::gateway {

// The snapshot shown to the front-end.
struct Status {
  bool Running = false;
  int Port = 0;
  std::string URL;  // "http://localhost:%d" while running
  int64_t Uptime = 0;
  int64_t TotalRequests = 0;
  int32_t ActiveConns = 0;
  int64_t UpstreamRetries = 0;

  bool operator==(const Status&) const = default;

  static constexpr std::string_view kTsName = "GatewayStatus";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("running", &Status::Running),
                      bind::Field("port", &Status::Port),
                      bind::Field("url", &Status::URL),
                      bind::Field("uptime", &Status::Uptime),
                      bind::Field("totalRequests", &Status::TotalRequests),
                      bind::Field("activeConns", &Status::ActiveConns),
                      bind::Field("upstreamRetries", &Status::UpstreamRetries)};
  }
};
nlohmann::ordered_json ToJSON(const Status& s);

// Start's refusal when neither the primary upstream nor a channel is set; it
// names the two places where either is entered.
inline constexpr std::string_view kNoUpstreamToStart =
    "upstream URL not configured: set the upstream address on the Gateway page, or add a channel on the Channels "
    "page";

// Called by the watchdog before each restart attempt (1 to 5) with the error
// that ended the last serving run.
using CrashCallback = std::function<void(int attempt, const Error& err)>;
// Receives the gateway's life events: "start", "stop", "crash", "restart",
// "degraded", and the kinds other parts of the gateway record.
using LifecycleFn = std::function<void(std::string_view kind, std::string_view detail)>;

// A time-limited call on behalf of one request: the deadline, and a token
// that fires when the client goes away.
struct CallContext {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline;
  bool Ended() const { return stop.stop_requested() || std::chrono::steady_clock::now() >= deadline; }
};
// Answers the balance route with a JSON value or an error; an error wrapping
// ErrBalanceUnavailable() (nobody signed in, no billing) answers as if no
// provider were set.
using BalanceFn = std::function<Result<nlohmann::ordered_json>(const CallContext&)>;
const Error& ErrBalanceUnavailable();

// The bounded pool of request slots; acquiring never waits.
class Semaphore {
 public:
  explicit Semaphore(int capacity) : capacity_(capacity) {}
  bool TryAcquire();
  void Release();
  int Capacity() const { return capacity_; }

 private:
  const int capacity_;
  std::atomic<int> used_{0};
};

class Server {
 public:
  struct Options {
    // First watchdog delay; doubled after each attempt (2, 4, 8, 16, 32 s).
    std::chrono::milliseconds restartDelay{2000};
    // Runs one listener until it is shut down (clean: no error or
    // ErrServerClosed) or fails (a crash). Empty: the HTTP server's own loop.
    std::function<Result<void>(platform::http::Server& srv, std::stop_token shut)> serve;
    // Where the watchdog's lines go; stderr when empty.
    std::function<void(std::string_view line)> errLog;
  };

  // Nothing listens yet; gateway.json in data_dir is loaded once. A damaged
  // file is kept as a ".corrupt-<stamp>" copy and told by LoadWarning.
  static std::unique_ptr<Server> NewServer(std::string_view data_dir, appreg::Registry* registry,
                                           metering::Store* meter, Options opts);
  static std::unique_ptr<Server> NewServer(std::string_view data_dir, appreg::Registry* registry,
                                           metering::Store* meter) {
    return NewServer(data_dir, registry, meter, Options{});
  }
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // What loading the settings found that the user should hear about.
  const std::optional<std::string>& LoadWarning() const { return loadWarning_; }

  void SetBalanceProvider(BalanceFn fn);
  void SetCrashCallback(CrashCallback cb);
  void SetLifecycleHook(LifecycleFn hook);
  void SetAuthHooks(AuthHooks hooks);
  void SetRoadHandlers(RoadHandlers handlers);

  // Binds 127.0.0.1:<port> and starts serving under the watchdog; the
  // listener accepts before it returns. ctx is the application's lifetime.
  Result<void> Start(std::stop_token ctx);
  // Graceful stop within 5 s; the metering store is flushed. A deadline
  // error still leaves the gateway stopped.
  Result<void> Stop();
  gateway::Status Status() const;

  Config GetConfig() const;
  Result<void> SaveConfig(Config cfg);
  // The primary upstream and its key; the file write's failure is returned,
  // the new values stay in effect either way.
  Result<void> UpdateUpstream(std::string_view url, std::string_view key);

  void recordLifecycle(std::string_view kind, std::string_view detail);

  // What every request reads of the settings and the wiring, published whole
  // by each setter: a request reads it without the mutex, and a change
  // affects later requests only.
  struct Hot {
    AuthHooks auth;
    RoadHandlers roads;
    RequestHook requestHook;
    ContextObserver contextObserver;
    budget::Guard* guard = nullptr;
    std::shared_ptr<obs::Recorder> obs;
    std::string upstreamURL;
    std::string userToken;
    int upstreamRetries = 0;
    BudgetRectifier budgetRectifier;
  };
  const Hot& hot() const { return hot_.Get(); }

  // For the routes and request roads.
  appreg::Registry* registry() const { return registry_; }
  metering::Store* meter() const { return meter_; }
  BalanceFn balanceFn() const;
  AuthHooks authHooks() const;
  RoadHandlers roadHandlers() const;
  Semaphore& concurrencySem();
  int listenPort() const { return listenPort_.load(); }
  bool running() const { return running_.load(); }
  std::atomic<int64_t>& totalReqs() { return totalReqs_; }
  std::atomic<int32_t>& activeReqs() { return activeReqs_; }
  std::atomic<int64_t>& upRetries() { return upRetries_; }
  // The background tasks Stop waits for (last-seen touches).
  void bgAdd();
  void bgDone();
  // Notes that the app was just seen. The registry is touched by one
  // background worker, at most once a second per app, so a request never
  // waits for the registry's file nor starts a thread.
  void touchLastSeen(const std::string& appID);

  // Upstream forwarding. The channel router is shared by the route traces
  // and the fallback chain (the chain's view is bound with BindRouter).
  void SetRelayRouter(std::shared_ptr<RelayRouter> router);
  std::shared_ptr<RelayRouter> relayRouter() const { return routes_.relayRouter(); }
  RouteTable& routes() { return routes_; }
  FallbackChain& fallbackChain() { return chain_; }
  // (retry budget, 429 budget) from upstreamRetries.
  std::pair<int, int> retryPolicy() const;
  std::vector<FallbackEntry> chainFor(bool routed, std::vector<FallbackEntry> routerChain,
                                      const std::string& upstreamURL, const std::string& userToken) const;
  Result<WalkResult> forwardUpstream(const ReqContext& ctx, const std::string& method, const std::string& path,
                                     const std::string& rawQuery, const std::string& body,
                                     const platform::http::Header& header, const std::vector<FallbackEntry>& chain);
  // What every request road consults: the budget guard, DLP screening,
  // the observability recorder, the request hook and the body observer.
  // Each is read as a snapshot, so a change affects only later requests.
  void SetBudgetGuard(budget::Guard* guard);  // not owned; may be null
  budget::Guard* budgetGuard() const;
  budgetWarnTable& budgetWarned() { return budgetWarned_; }
  DLPScreen& dlpScreen() { return dlp_; }
  const DLPScreen& dlpScreen() const { return dlp_; }
  // A missing recorder is replaced by the no-op one.
  void SetObserver(std::shared_ptr<obs::Recorder> rec);
  void observe(const obs::RequestObservation& o) const;
  void SetRequestHook(RequestHook hook);
  void SetContextObserver(ContextObserver fn);
  RequestHook requestHook() const;
  ContextObserver contextObserver() const;
  // The configured primary upstream and the user's key, read together, and
  // whether channels can serve a request without them.
  struct UpstreamSnapshot {
    std::string url;
    std::string token;
    bool channels = false;
  };
  UpstreamSnapshot upstreamSnapshot() const;

  // Request signals and the failure record shared by all roads; each does
  // nothing that needs the identity record when meta is null.
  void signalStart(const RequestMeta* meta) const;
  void signalEnd(const RequestMeta* meta, const std::string& model, int64_t tokensIn, int64_t tokensOut,
                 int64_t cacheRead) const;
  // A failed request: a record without tokens of the status the client was
  // sent (502 unless told), and its observation.
  void recordError(const RequestMeta* meta, const std::string& model, const std::string& message, int status = 502);
  // The bookkeeping of a translated or natively relayed answer, then the
  // whole prompt and the completion added to the budget session of guard
  // (the road's snapshot of the budget guard; null: none).
  UsageHooks usageHooks();
  void recordTranslatedUsage(const RequestMeta* meta, const TranslatedUsage& u, budget::Guard* guard = nullptr);
  // Test seam: the clock of the records (deck::Now when empty).
  void SetClockForTest(std::function<Time()> now) { now_ = std::move(now); }
  Time now() const { return now_ ? now_() : Now(); }

  // Test seam: the transport of upstream attempts (empty: the default one).
  void SetUpstreamTransportForTest(std::shared_ptr<platform::http::Transport> t) { upstreamTransport_ = std::move(t); }
  // The repairs learned from upstream refusals (shared by all requests).
  upstreamState& learnedUpstream() { return up_; }
  // The thinking-budget rewrite used when a native request's budget is
  // refused; until one is set such refusals pass through.
  void SetBudgetRectifier(BudgetRectifier r);

 private:
  struct Run;
  Server(std::string cfg_path, appreg::Registry* registry, metering::Store* meter, Options opts);
  Result<void> saveLocked();
  // The settings' part of hot_ from cfg_; mu_ held.
  void publishConfigLocked();
  // The chain's forwarding step for callers that hand it a whole chain.
  void installChainForwarder();
  // A new HTTP server for the configured port, bound; mu_ held.
  Result<std::shared_ptr<Run>> bindLocked(int port);
  void serveWithWatchdog(std::stop_token ctx, std::shared_ptr<Run> run, std::shared_ptr<std::stop_source> stop_ch);
  Result<void> serveRun(Run& run);
  void log(std::string_view line) const;
  void bgWait();

  const std::string cfgPath_;
  appreg::Registry* const registry_;
  metering::Store* const meter_;
  const Options opts_;
  std::optional<std::string> loadWarning_;

  mutable std::mutex mu_;
  Config cfg_;
  std::shared_ptr<Run> server_;
  // Read by Status without the mutex, so a request never waits for it.
  std::atomic<int64_t> startTimeNs_{0};  // steady clock
  std::atomic<int> cfgPort_{kDefaultPort};
  std::shared_ptr<std::stop_source> stopCh_;
  CrashCallback onCrash_;
  LifecycleFn lifecycleHook_;
  BalanceFn balanceFn_;

  std::atomic<bool> running_{false};
  std::atomic<int> listenPort_{0};
  std::atomic<int64_t> totalReqs_{0};
  std::atomic<int32_t> activeReqs_{0};
  std::atomic<int64_t> upRetries_{0};

  std::once_flag semaOnce_;
  std::unique_ptr<Semaphore> sema_;

  std::mutex bgMu_;
  std::condition_variable bgCv_;
  int bgCount_ = 0;

  std::mutex wdMu_;
  std::thread watchdog_;

  budgetWarnTable budgetWarned_;
  DLPScreen dlp_;
  std::function<Time()> now_;
  std::mutex touchMu_;
  std::vector<std::string> touchPending_;  // under touchMu_
  bool touchRunning_ = false;              // under touchMu_: queued touches not yet written
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> touchAt_;  // under touchMu_
  std::condition_variable_any touchCv_;
  std::jthread touchWorker_;  // under touchMu_ when started

  RouteTable routes_;
  FallbackChain chain_;
  std::shared_ptr<platform::http::Transport> upstreamTransport_;
  upstreamState up_;
  Published<Hot> hot_;  // the settings' part published under mu_
};

// One listener's HTTP server.
struct Server::Run {
  std::unique_ptr<platform::http::Server> srv;
  std::stop_source shut;  // fired once the server was shut down
};

}  // namespace deck::gateway
