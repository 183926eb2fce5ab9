// The serving task of one Start: serves the listener and, when serving fails,
// restarts it up to five times with a growing delay.
#include <condition_variable>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/fmt.h"
#include "gateway/server.h"

namespace deck::gateway {

namespace http = platform::http;

namespace {

constexpr int kRestartAttempts = 5;
// How often memory freed by a busy spell is handed back to the system.
constexpr auto kTrimEvery = std::chrono::seconds(5);

// Waits for d, or until either token fires; true when a token fired.
bool WaitStopped(std::chrono::milliseconds d, std::stop_token a, std::stop_token b) {
  std::stop_source either;
  std::stop_callback ca(a, [&] { either.request_stop(); });
  std::stop_callback cb(b, [&] { either.request_stop(); });
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, either.get_token(), d, [] { return false; });
  return either.stop_requested();
}

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<std::shared_ptr<Server::Run>> Server::bindLocked(int port) {
  http::ServerOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.handler = registerRoutes(*this);
  // Model calls wait on their upstream: served off the loops from the start.
  o.handlers_wait = true;
  o.max_header_bytes = size_t{1} << 20;
  o.read_header_timeout = std::chrono::seconds(10);
  o.read_body_timeout = std::chrono::seconds(10);
  o.idle_timeout = std::chrono::seconds(120);
  auto run = std::make_shared<Run>();
  run->srv = std::make_unique<http::Server>(std::move(o));
  if (auto r = run->srv->Listen(); !r) return Fail(r.error());
  listenPort_ = run->srv->Port();
  return run;
}

Result<void> Server::serveRun(Run& run) {
  if (opts_.serve) return opts_.serve(*run.srv, run.shut.get_token());
  if (auto r = run.srv->Serve(); !r) return r;
  // The HTTP server serves on its own threads; this task waits for its end.
  // Meanwhile, after requests were served, the memory they freed goes back to
  // the system: each of the pool threads' malloc arenas otherwise keeps the
  // peak of a busy spell resident for the rest of the run.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  const std::stop_token shut = run.shut.get_token();
  int64_t trimmedAt = totalReqs_.load();
  while (!shut.stop_requested()) {
    cv.wait_for(lock, shut, kTrimEvery, [] { return false; });
    const int64_t served = totalReqs_.load();
    if (shut.stop_requested() || served == trimmedAt) continue;
    trimmedAt = served;
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
  }
  return Fail(http::ErrServerClosed);
}

void Server::serveWithWatchdog(std::stop_token ctx, std::shared_ptr<Run> run, std::shared_ptr<std::stop_source> stop_ch) {
  auto clean = [](const Result<void>& r, const Run& ran) {
    return r.has_value() || Is(r.error(), http::ErrServerClosed) || ran.shut.stop_requested();
  };
  // A failed run's listener is closed before the next bind.
  // Without the mutex: the shutdown waits for requests that may need it.
  auto retire = [this](const std::shared_ptr<Run>& failed) {
    {
      std::lock_guard lock(mu_);
      if (server_ != failed) return;
    }
    (void)failed->srv->Shutdown(std::chrono::seconds(1));
    failed->shut.request_stop();
  };

  auto r = serveRun(*run);
  if (clean(r, *run)) return;
  Error last = r.error();
  log(Sprintf("gateway server crashed: %v\n", last));
  recordLifecycle("crash", last.message());
  retire(run);

  auto delay = opts_.restartDelay;
  for (int attempt = 1; attempt <= kRestartAttempts; ++attempt, delay *= 2) {
    if (WaitStopped(delay, stop_ch->get_token(), ctx)) {
      running_ = false;
      return;
    }
    CrashCallback cb;
    {
      std::lock_guard lock(mu_);
      cb = onCrash_;
    }
    if (cb) cb(attempt, last);
    recordLifecycle("restart", Sprintf("restart attempt %d after: %v", attempt, last));

    std::unique_lock lock(mu_);
    if (stop_ch->stop_requested()) return;  // stopped meanwhile
    auto next = bindLocked(cfg_.Port);
    if (!next) {
      lock.unlock();
      log(Sprintf("gateway restart attempt %d failed: %v\n", attempt, next.error()));
      recordLifecycle("degraded", Sprintf("restart attempt %d failed to bind: %v", attempt, next.error()));
      continue;
    }
    server_ = *next;
    startTimeNs_ = SteadyNowNs();
    lock.unlock();
    log(Sprintf("gateway restarted (attempt %d)\n", attempt));
    auto again = serveRun(**next);
    if (clean(again, **next)) return;
    last = again.error();
    log(Sprintf("gateway crashed again: %v\n", last));
    recordLifecycle("crash", last.message());
    retire(*next);
  }
  {
    std::lock_guard lock(mu_);
    if (stop_ch->stop_requested()) return;
    running_ = false;
    server_.reset();
  }
  log(Sprintf("gateway failed to restart after %d attempts\n", kRestartAttempts));
  recordLifecycle("degraded", Sprintf("gave up after %d restart attempts", kRestartAttempts));
}

}  // namespace deck::gateway
