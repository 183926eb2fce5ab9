#include "gateway/server.h"

#include "gateway/rectify.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "applog/applog.h"
#include "base/fmt.h"

namespace deck::gateway {

namespace http = platform::http;

namespace {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

nlohmann::ordered_json ToJSON(const Status& s) {
  return {{"running", s.Running},           {"port", s.Port},
          {"url", s.URL},                   {"uptime", s.Uptime},
          {"totalRequests", s.TotalRequests}, {"activeConns", s.ActiveConns},
          {"upstreamRetries", s.UpstreamRetries}};
}

bool Semaphore::TryAcquire() {
  int cur = used_.load(std::memory_order_relaxed);
  while (cur < capacity_) {
    if (used_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire)) return true;
  }
  return false;
}

void Semaphore::Release() { used_.fetch_sub(1, std::memory_order_release); }

Server::Server(std::string cfg_path, appreg::Registry* registry, metering::Store* meter, Options opts)
    : cfgPath_(std::move(cfg_path)), registry_(registry), meter_(meter), opts_(std::move(opts)) {
  // A refused thinking budget is rewritten within the attempt, by the same
  // rules the chat road applies to a rejected answer.
  hot_.Update([](Hot& h) {
    h.budgetRectifier = BudgetRectifier{
        .should = ShouldRectifyThinkingBudget,
        .rectify =
            [](std::string_view body) {
              RectifiedBody r = RectifyThinkingBudget(body);
              return std::pair{std::move(r.body), r.changed};
            },
    };
  });
  installChainForwarder();
}

void Server::publishConfigLocked() {
  hot_.Update([&](Hot& h) {
    h.upstreamURL = cfg_.UpstreamURL;
    h.userToken = cfg_.UserToken;
    h.upstreamRetries = cfg_.UpstreamRetries;
  });
}

std::unique_ptr<Server> Server::NewServer(std::string_view data_dir, appreg::Registry* registry,
                                          metering::Store* meter, Options opts) {
  std::unique_ptr<Server> s(new Server(JoinPath(data_dir, kConfigFileName), registry, meter, std::move(opts)));
  auto loaded = LoadConfigFile(s->cfgPath_);
  for (const auto& err : loaded.dropped_tokens) {
    std::fprintf(stderr, "gateway: dropping unreadable stored user token: %s\n", err.what());
  }
  if (loaded.damage) {
    // The next save would replace the user's file with defaults: keep a copy
    // of what was there first, and say so.
    auto copy = atomicfile::BackupCorrupt(s->cfgPath_, Now());
    if (copy) {
      s->loadWarning_ = Sprintf("gateway: %s is damaged (%s); kept a copy at %s, using default settings",
                                kConfigFileName, loaded.damage->message(), *copy);
    } else {
      s->loadWarning_ = Sprintf("gateway: %s is damaged (%s) and could not be copied aside (%s); using default settings",
                                kConfigFileName, loaded.damage->message(), copy.error().message());
    }
  }
  s->cfg_ = std::move(loaded.cfg);
  s->cfgPort_ = s->cfg_.Port;
  {
    std::lock_guard lock(s->mu_);
    s->publishConfigLocked();
  }
  return s;
}

Server::~Server() {
  (void)Stop();
  std::thread wd;
  {
    std::lock_guard lock(wdMu_);
    wd = std::move(watchdog_);
  }
  if (wd.joinable()) wd.join();
}

void Server::SetBalanceProvider(BalanceFn fn) {
  std::lock_guard lock(mu_);
  balanceFn_ = std::move(fn);
}

void Server::SetCrashCallback(CrashCallback cb) {
  std::lock_guard lock(mu_);
  onCrash_ = std::move(cb);
}

void Server::SetLifecycleHook(LifecycleFn hook) {
  std::lock_guard lock(mu_);
  lifecycleHook_ = std::move(hook);
}

void Server::SetAuthHooks(AuthHooks hooks) {
  hot_.Update([&](Hot& h) { h.auth = std::move(hooks); });
}

void Server::SetRoadHandlers(RoadHandlers handlers) {
  hot_.Update([&](Hot& h) { h.roads = std::move(handlers); });
}

BalanceFn Server::balanceFn() const {
  std::lock_guard lock(mu_);
  return balanceFn_;
}

AuthHooks Server::authHooks() const { return hot().auth; }

RoadHandlers Server::roadHandlers() const { return hot().roads; }

Semaphore& Server::concurrencySem() {
  std::call_once(semaOnce_, [this] {
    int capacity;
    {
      std::lock_guard lock(mu_);
      capacity = cfg_.MaxConcurrent;
    }
    sema_ = std::make_unique<Semaphore>(capacity <= 0 ? kDefaultMaxConcurrent : capacity);
  });
  return *sema_;
}

void Server::bgAdd() {
  std::lock_guard lock(bgMu_);
  ++bgCount_;
}

void Server::bgDone() {
  std::lock_guard lock(bgMu_);
  if (--bgCount_ == 0) bgCv_.notify_all();
}

void Server::bgWait() {
  std::unique_lock lock(bgMu_);
  bgCv_.wait(lock, [this] { return bgCount_ == 0; });
}

void Server::recordLifecycle(std::string_view kind, std::string_view detail) {
  LifecycleFn hook;
  {
    std::lock_guard lock(mu_);
    hook = lifecycleHook_;
  }
  if (hook) hook(kind, detail);
}

void Server::log(std::string_view line) const {
  if (opts_.errLog) {
    opts_.errLog(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

gateway::Status Server::Status() const {
  gateway::Status st;
  st.Running = running_.load();
  st.Port = cfgPort_.load();
  if (st.Running) {
    st.URL = Sprintf("http://localhost:%d", st.Port);
    st.Uptime = (SteadyNowNs() - startTimeNs_.load()) / 1'000'000'000;
  }
  st.TotalRequests = totalReqs_.load();
  st.ActiveConns = activeReqs_.load();
  st.UpstreamRetries = upRetries_.load();
  return st;
}

Config Server::GetConfig() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

Result<void> Server::saveLocked() {
  auto data = EncodeConfig(cfg_);
  if (!data) return Fail(data.error());
  return atomicfile::WriteFile(cfgPath_, *data, 0600);
}

Result<void> Server::SaveConfig(Config cfg) {
  std::lock_guard lock(mu_);
  if (cfg.Port == 0) cfg.Port = kDefaultPort;
  cfg_ = std::move(cfg);
  cfgPort_ = cfg_.Port;
  publishConfigLocked();
  return saveLocked();
}

Result<void> Server::UpdateUpstream(std::string_view url, std::string_view key) {
  std::lock_guard lock(mu_);
  cfg_.UpstreamURL = std::string(url);
  cfg_.UserToken = std::string(key);
  publishConfigLocked();
  return saveLocked();
}

Result<void> Server::Start(std::stop_token ctx) {
  std::unique_lock lock(mu_);
  if (running_.load()) return Fail(Errorf("gateway is already running on port %d", cfg_.Port));
  // Channels serve on their own; only with neither is there nowhere to send a request.
  if (cfg_.UpstreamURL.empty()) {
    const std::shared_ptr<RelayRouter> router = relayRouter();
    if (!router || !router->IsActive()) return Fail(Error(std::string(kNoUpstreamToStart)));
  }
  int port = cfg_.Port;
  auto run = bindLocked(port);
  if (!run) {
    return Fail(Errorf(
        "port %d is in use by another process — try a different port in Settings, or close the conflicting program: %w",
        port, run.error()));
  }
  server_ = *run;
  startTimeNs_ = SteadyNowNs();
  running_ = true;
  stopCh_ = std::make_shared<std::stop_source>();
  std::thread previous;
  {
    std::lock_guard wd(wdMu_);
    previous = std::move(watchdog_);
    watchdog_ = std::thread([this, ctx, r = *run, ch = stopCh_] { serveWithWatchdog(ctx, r, ch); });
  }
  lock.unlock();
  // A watchdog of an earlier run that gave up is ending; it may still need the mutex.
  if (previous.joinable()) previous.join();
  recordLifecycle("start", Sprintf("gateway listening on port %d", port));
  applog::Printf("gateway: started on 127.0.0.1:%d", port);
  return {};
}

Result<void> Server::Stop() {
  std::unique_lock lock(mu_);
  if (!running_.load()) {
    lock.unlock();
    bgWait();
    return {};
  }
  if (stopCh_) stopCh_->request_stop();
  int64_t uptime = (SteadyNowNs() - startTimeNs_.load()) / 1'000'000'000;
  // The shutdown waits for requests in flight, and those take the mutex (to
  // book an error, to read a hook), so it runs without it. The stop request
  // above keeps the watchdog from binding a new server meanwhile.
  std::shared_ptr<Run> run = std::move(server_);
  lock.unlock();
  Result<void> shut;
  if (run) {
    shut = run->srv->Shutdown(std::chrono::seconds(5));
    run->shut.request_stop();
    run.reset();
  }
  lock.lock();
  running_ = false;
  lock.unlock();
  recordLifecycle("stop", Sprintf("graceful stop after %ds uptime", uptime));
  applog::Printf("gateway: stopped after %ds", uptime);
  if (meter_) meter_->Flush();
  bgWait();
  std::thread wd;
  {
    std::lock_guard wdl(wdMu_);
    wd = std::move(watchdog_);
  }
  if (wd.joinable()) {
    // A crash callback that stops the gateway runs on the watchdog itself.
    if (wd.get_id() == std::this_thread::get_id()) {
      wd.detach();
    } else {
      wd.join();
    }
  }
  return shut;
}

}  // namespace deck::gateway
