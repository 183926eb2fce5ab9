// The poller: the watched folders, their timetables and run history, the
// gh state, and the background loop that checks what is due.
#pragma once

#include <memory>
#include <stop_token>
#include <thread>

#include "cistatus/cistatus.h"

namespace deck::cistatus {

class Poller {
 public:
  // Settings from cistatus.json in cfgDir (the defaults when it cannot be
  // read); no folder is watched until SetRepos.
  static std::shared_ptr<Poller> NewPoller(std::string cfgDir, Sink sink);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Replaceable before Start.
  void SetLister(RunLister lister) { lister_ = std::move(lister); }
  void SetClock(std::function<Time()> now) { now_ = std::move(now); }
  void SetCLIChecks(std::function<bool()> installed, std::function<bool(const Context&)> loggedIn) {
    cliInstalledFn_ = std::move(installed);
    cliLoggedInFn_ = std::move(loggedIn);
  }
  // The loop's wake-up period (tests shorten it).
  void SetTick(std::chrono::milliseconds tick) { tick_ = tick; }

  // These folders become the watched set; others lose their history.
  void SetRepos(const std::vector<RepoRef>& refs);
  // Checks what is due (everything when force), waits for the checks.
  Overview Refresh(const Context& ctx, bool force);
  Overview Snapshot() const;

  Result<void> SetEnabled(bool enabled);
  // 0 or less stores 1.
  Result<void> SetIntervalMinutes(int minutes);
  Result<void> SetRepoEnabled(const std::string& slug, bool enabled);

  // The loop runs once: a second Start does nothing, nor one after Stop.
  void Start(const Context& ctx);
  // Ends the loop and waits for it; a Refresh in progress is cut short.
  void Stop();

 private:
  Poller(std::string cfgDir, Sink sink);

  struct repoState {
    std::mutex mu;
    RepoRef ref;
    bool enabled = false;
    RepoStatus status;
    std::chrono::nanoseconds backoff{0};
    bool checking = false;
  };
  struct cliSnapshot {
    bool installed = false;
    bool loggedIn = false;
    Time checkedAt;
  };

  // Re-reads the gh state when forced or stale; true when it is ready.
  bool refreshCLI(const Context& ctx, bool force);
  void check(const Context& ctx, const std::shared_ptr<repoState>& st);
  Result<void> changeSettings(const std::function<void(Config&)>& change, const std::string* slug, bool enabled);
  void loop(std::stop_token token);

  const std::string cfgDir_;
  mutable std::mutex mu_;
  Config cfg_;
  std::map<std::string, std::shared_ptr<repoState>> repos_;
  RunLister lister_;
  Sink sink_;
  std::function<Time()> now_;
  std::function<bool()> cliInstalledFn_;
  std::function<bool(const Context&)> cliLoggedInFn_;
  mutable std::mutex cliMu_;
  cliSnapshot cli_;
  std::chrono::milliseconds tick_ = kLoopTick;

  std::mutex runningMu_;
  bool started_ = false;
  std::stop_source cancel_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentStop_;
  std::thread loop_;
  std::mutex joinMu_;
};

}  // namespace deck::cistatus
