#include "cistatus/poller.h"

#include <condition_variable>
#include <semaphore>
#include <set>

#include "base/fmt.h"

namespace deck::cistatus {

namespace {

// Every settings change is one read-modify-write of the file.
std::mutex& settingsMu() {
  static std::mutex mu;
  return mu;
}

std::chrono::nanoseconds intervalOf(int minutes) {
  std::chrono::nanoseconds d = std::chrono::minutes(minutes);
  return d.count() <= 0 ? std::chrono::minutes(kDefaultIntervalMin) : d;
}

}  // namespace

Poller::Poller(std::string cfgDir, Sink sink) : cfgDir_(std::move(cfgDir)), sink_(std::move(sink)) {
  auto cfg = Load(cfgDir_);
  if (cfg) cfg_ = std::move(*cfg);
  lister_ = [](const Context& ctx, const std::string& slug, int limit) { return Ops().ListRuns(ctx, slug, limit); };
  now_ = [] { return Now(); };
  cliInstalledFn_ = CLIInstalled;
  cliLoggedInFn_ = CLILoggedIn;
}

std::shared_ptr<Poller> Poller::NewPoller(std::string cfgDir, Sink sink) {
  return std::shared_ptr<Poller>(new Poller(std::move(cfgDir), std::move(sink)));
}

Poller::~Poller() { Stop(); }

void Poller::SetRepos(const std::vector<RepoRef>& refs) {
  std::lock_guard lock(mu_);
  const Time now = now_();
  int added = 0;
  std::set<std::string> seen;
  for (const auto& ref : refs) {
    if (ref.Dir.empty()) continue;
    seen.insert(ref.Dir);
    if (auto it = repos_.find(ref.Dir); it != repos_.end()) {
      std::lock_guard sl(it->second->mu);
      it->second->ref = ref;
      it->second->status.Repo = ref.Slug();
      it->second->status.Supported = ref.Supported;
      it->second->status.UnsupportedReason = ref.UnsupportedReason;
      continue;
    }
    auto st = std::make_shared<repoState>();
    st->ref = ref;
    st->enabled = cfg_.RepoEnabledOrDefault(ref.Slug());
    st->status.Dir = ref.Dir;
    st->status.Repo = ref.Slug();
    st->status.Supported = ref.Supported;
    st->status.UnsupportedReason = ref.UnsupportedReason;
    st->status.Enabled = st->enabled;
    st->status.NextCheckAt = now + kNewFolderStagger * added;
    repos_[ref.Dir] = std::move(st);
    ++added;
  }
  std::erase_if(repos_, [&](const auto& kv) { return !seen.contains(kv.first); });
}

bool Poller::refreshCLI(const Context& ctx, bool force) {
  {
    std::lock_guard lock(cliMu_);
    const bool fresh = !cli_.checkedAt.IsZero() && now_() - cli_.checkedAt <= kCLIStateMaxAge;
    if (!force && fresh) return cli_.installed && cli_.loggedIn;
  }
  const bool installed = cliInstalledFn_ && cliInstalledFn_();
  const bool loggedIn = installed && cliLoggedInFn_ && cliLoggedInFn_(ctx);
  std::lock_guard lock(cliMu_);
  cli_ = {installed, loggedIn, now_()};
  return installed && loggedIn;
}

Overview Poller::Refresh(const Context& ctx, bool force) {
  const bool ready = refreshCLI(ctx, force);
  std::vector<std::shared_ptr<repoState>> due;
  bool enabled = false;
  {
    std::lock_guard lock(mu_);
    enabled = cfg_.Enabled;
    const Time now = now_();
    for (const auto& [dir, st] : repos_) {
      std::lock_guard sl(st->mu);
      if (force || !st->status.NextCheckAt || !st->status.NextCheckAt->After(now)) due.push_back(st);
    }
  }
  if (enabled && ready) {
    // Each call has its own gate, so a refresh waits only for its own
    // checks, all bounded by its context.
    std::counting_semaphore<kChecksAtOnce> gate(kChecksAtOnce);
    std::vector<std::jthread> tasks;
    for (const auto& st : due) {
      gate.acquire();
      tasks.emplace_back([this, ctx, st, &gate] {
        check(ctx, st);
        gate.release();
      });
    }
  }
  return Snapshot();
}

void Poller::check(const Context& ctx, const std::shared_ptr<repoState>& st) {
  RepoRef ref;
  bool enabled = false;
  {
    std::lock_guard sl(st->mu);
    if (st->checking) return;
    st->checking = true;
    ref = st->ref;
    enabled = st->enabled;
  }
  struct clearChecking {
    repoState& st;
    ~clearChecking() {
      std::lock_guard sl(st.mu);
      st.checking = false;
    }
  } clear{*st};
  if (!enabled || !ref.Supported) return;
  std::chrono::nanoseconds interval;
  {
    std::lock_guard lock(mu_);
    interval = intervalOf(cfg_.IntervalMin);
  }
  const std::string slug = ref.Slug();
  auto runs = lister_(ctx.WithTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(kCheckLimit)), slug,
                      kRunsPerCheck);
  const Time now = now_();
  std::optional<Event> report;
  {
    std::lock_guard sl(st->mu);
    RepoStatus& s = st->status;
    s.LastCheckedAt = now;
    if (!runs) {
      s.LastError = runs.error().message();
      st->backoff = st->backoff.count() > 0 ? st->backoff * 2 : interval;
      if (st->backoff > kBackoffCeiling) st->backoff = kBackoffCeiling;
      s.NextCheckAt = now + st->backoff;
    } else {
      s.LastError.clear();
      st->backoff = std::chrono::nanoseconds(0);
      s.NextCheckAt = now + interval;
      if (!runs->empty()) {
        const RunInfo& run = runs->front();
        const std::optional<RunInfo>& prev = s.LastRun;
        bool newly = run.Failed() && (!prev || prev->ID != run.ID || !prev->Failed());
        // An old failure seen first after start-up or a new folder is not news.
        if (newly && !prev && now - run.CreatedAt > 2 * interval) newly = false;
        s.ConsecutiveFailures = run.Failed() ? s.ConsecutiveFailures + 1 : 0;
        s.Branch = run.HeadBranch;
        s.LastRun = run;
        if (newly) {
          report = Event{slug, ref.Dir, run.HeadBranch, run.Name, run.URL,
                         FailureSummary(slug, run.HeadBranch, run.Name)};
        }
      }
    }
  }
  if (report && sink_) sink_(*report);
}

Overview Poller::Snapshot() const {
  Overview o;
  {
    std::lock_guard lock(cliMu_);
    o.CLIInstalled = cli_.installed;
    o.CLILoggedIn = cli_.loggedIn;
  }
  std::lock_guard lock(mu_);
  o.Enabled = cfg_.Enabled;
  o.IntervalMin = cfg_.IntervalMin;
  // The table is ordered by folder, byte by byte; a folder removed meanwhile is not listed.
  for (const auto& [dir, st] : repos_) {
    std::lock_guard sl(st->mu);
    o.Repos.push_back(st->status);
  }
  return o;
}

Result<void> Poller::changeSettings(const std::function<void(Config&)>& change, const std::string* slug,
                                    bool enabled) {
  std::lock_guard file(settingsMu());
  auto cfg = Load(cfgDir_);
  if (!cfg) return Fail(cfg.error());
  change(*cfg);
  if (auto r = Save(cfgDir_, *cfg); !r) return r;
  std::lock_guard lock(mu_);
  cfg_ = *cfg;
  if (slug) {
    for (const auto& [dir, st] : repos_) {
      std::lock_guard sl(st->mu);
      if (st->ref.Slug() != *slug) continue;
      st->enabled = enabled;
      st->status.Enabled = enabled;
    }
  }
  return {};
}

Result<void> Poller::SetEnabled(bool enabled) {
  return changeSettings([&](Config& c) { c.Enabled = enabled; }, nullptr, false);
}

Result<void> Poller::SetIntervalMinutes(int minutes) {
  return changeSettings([&](Config& c) { c.IntervalMin = minutes <= 0 ? 1 : minutes; }, nullptr, false);
}

Result<void> Poller::SetRepoEnabled(const std::string& slug, bool enabled) {
  return changeSettings([&](Config& c) { c.RepoEnabled[slug] = enabled; }, &slug, enabled);
}

void Poller::Start(const Context& ctx) {
  std::lock_guard lock(runningMu_);
  if (started_) return;
  started_ = true;
  parentStop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx.token(), std::function<void()>([this] { cancel_.request_stop(); }));
  loop_ = std::thread([this, token = cancel_.get_token()] { loop(token); });
}

void Poller::loop(std::stop_token token) {
  const Context ctx(token);
  std::mutex m;
  std::condition_variable_any cv;
  while (!token.stop_requested()) {
    {
      std::unique_lock lock(m);
      cv.wait_for(lock, token, tick_, [] { return false; });
    }
    if (token.stop_requested()) break;
    bool enabled;
    {
      std::lock_guard l(mu_);
      enabled = cfg_.Enabled;
    }
    if (enabled) Refresh(ctx, false);
  }
}

void Poller::Stop() {
  bool started;
  {
    std::lock_guard lock(runningMu_);
    started = started_;
    cancel_.request_stop();
  }
  if (!started) return;
  std::lock_guard join(joinMu_);
  if (loop_.joinable()) loop_.join();
}

}  // namespace deck::cistatus
