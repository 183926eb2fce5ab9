#include "sysprofile/collector.h"

#include <unistd.h>

#include <exception>
#include <thread>

#include "base/fmt.h"
#include "base/strings.h"
#include "platform/power/power_profile.h"
#include "sysprofile/osaware.h"

extern char** environ;

namespace deck::sysprofile {

using namespace std::chrono_literals;

namespace {

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Result<std::string> SystemHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(ErrnoError("gethostname", errno));
  return std::string(buf);
}

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string buildArch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

void Deps::fill() {
  if (!Runner) Runner = execRunner();
  if (!Registry) Registry = linuxRegistry();
  if (!FS) FS = osFS();
  if (!Sys) Sys = linuxSys();
  if (!Environ) Environ = ProcessEnviron;
  if (!Hostname) Hostname = SystemHostname;
  if (!Now) Now = [] { return deck::Now(); };
  if (!Power) Power = platformPower;
  if (!CostHint) CostHint = platformCostHint;
  if (!PowerProfile) PowerProfile = [] { return platform::power::ActiveProfile(); };
  if (!DesktopProxy) DesktopProxy = proxydetect::readGnomeProxySetting;
  if (!SelfPID) SelfPID = [] { return static_cast<int>(::getpid()); };
  if (GOOS.empty()) GOOS = "linux";
}

// ---- limiter ----

bool Limiter::Acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return free_ > 0; };
  bool got;
  if (auto d = ctx.deadline()) {
    got = cv_.wait_until(lock, ctx.token(), *d, ready);
  } else {
    got = cv_.wait(lock, ctx.token(), ready);
  }
  if (!got) return false;
  --free_;
  return true;
}

void Limiter::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

// ---- probe context ----

RunText probeCtx::runIn(const Context& ctx, std::chrono::milliseconds limit, const std::string& program,
                        const std::vector<std::string>& args) {
  if (!spawn->Acquire(ctx)) {
    RunText r;
    r.err = ctx.Err().value_or(ErrContextCanceled());
    return r;
  }
  struct Slot {
    Limiter& l;
    ~Slot() { l.Release(); }
  } slot{*spawn};
  return runText(ctx, *deps.Runner, limit, program, args);
}

RunText probeCtx::run(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  return runIn(ctx, 1500ms, program, args);
}

RunText probeCtx::runLong(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  return runIn(ctx, 3000ms, program, args);
}

bool probeCtx::isDir(const std::string& p) {
  if (p.empty()) return false;
  auto st = deps.FS->Stat(p);
  return st && st->IsDir();
}

bool probeCtx::exists(const std::string& p) { return !p.empty() && deps.FS->Stat(p).has_value(); }

std::string probeCtx::firstExisting(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (exists(p)) return p;
  }
  return {};
}

std::string probeCtx::system32(const std::vector<std::string>& rel) {
  const std::string root = env.get("SystemRoot");
  if (!root.empty() && !rel.empty()) {
    std::string full = root;
    if (full.back() != '\\') full += '\\';
    full += "System32";
    for (const auto& part : rel) full += "\\" + part;
    if (exists(full)) return full;
  }
  return rel.empty() ? std::string() : rel.back();
}

const std::vector<UninstallEntry>& probeCtx::uninstallEntries() {
  std::call_once(uninstallOnce_, [this] { uninstall_ = readUninstallEntries(*deps.Registry); });
  return uninstall_;
}

std::optional<UninstallEntry> probeCtx::findUninstall(std::string_view prefix) {
  const std::string want = ToLower(prefix);
  for (const auto& e : uninstallEntries()) {
    if (HasPrefix(ToLower(e.DisplayName), want)) return e;
  }
  return std::nullopt;
}

std::vector<UninstallEntry> probeCtx::findUninstallAll(const std::function<bool(const UninstallEntry&)>& test) {
  std::vector<UninstallEntry> out;
  for (const auto& e : uninstallEntries()) {
    if (test(e)) out.push_back(e);
  }
  return out;
}

// ---- collector ----

std::shared_ptr<Collector> NewCollector(Deps deps, const std::vector<Collector::Option>& options) {
  deps.fill();
  std::shared_ptr<Collector> c(new Collector());
  c->deps = std::move(deps);
  for (const auto& opt : options) opt(*c);
  return c;
}

std::shared_ptr<const Profile> Collector::Cached() {
  std::lock_guard lock(mu_);
  return cached_;
}

void Collector::Prewarm(const Context&) {
  std::thread([self = shared_from_this()] { (void)self->get(Context(), false); }).detach();
}

std::shared_ptr<const Profile> Collector::fallback() {
  std::lock_guard lock(mu_);
  if (cached_) {
    auto copy = std::make_shared<Profile>(*cached_);
    copy->FromCache = true;
    return copy;
  }
  // Nothing collected yet: an empty profile, still in the shape callers rely on.
  auto empty = std::make_shared<Profile>();
  normalize(*empty);
  return empty;
}

std::shared_ptr<const Profile> Collector::get(const Context& ctx, bool force) {
  std::unique_lock lock(mu_);
  if (!force && cached_ && deps.Now() - cachedAt_ < ttl) {
    auto copy = std::make_shared<Profile>(*cached_);
    copy->FromCache = true;
    return copy;
  }
  if (auto f = inflight_) {
    lock.unlock();
    if (onJoin) onJoin();
    std::unique_lock fl(f->mu);
    auto finished = [&] { return f->done; };
    bool done;
    if (auto d = ctx.deadline()) {
      done = f->cv.wait_until(fl, ctx.token(), *d, finished);
    } else {
      done = f->cv.wait(fl, ctx.token(), finished);
    }
    if (done) return f->p;
    fl.unlock();
    return fallback();
  }
  auto f = std::make_shared<flight>();
  inflight_ = f;
  lock.unlock();

  // The caller's cancellation does not reach the collection: the others
  // waiting for it, and the cache, still get its result.
  std::shared_ptr<const Profile> p = collect();

  lock.lock();
  cached_ = p;
  cachedAt_ = deps.Now();
  inflight_.reset();
  {
    std::lock_guard fl(f->mu);
    f->p = p;
    f->done = true;
  }
  f->cv.notify_all();
  return p;
}

namespace {

struct probeResult {
  std::size_t idx = 0;
  std::function<void(Profile&)> apply;
  ProbeStatus st;
};

// Where the probes' results arrive; room for every probe, so a late one never blocks.
struct ResultQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<probeResult> items;
};

}  // namespace

std::shared_ptr<Profile> Collector::collect() {
  const auto start = std::chrono::steady_clock::now();
  std::stop_source stop;
  const Context budgetCtx(stop.get_token(),
                          start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(budget));

  envView view = newEnvViewFor(deps.GOOS, deps.Environ());
  pathIndex idx = newPathIndex(*deps.FS, view);
  auto pc = std::make_shared<probeCtx>(deps, view, std::move(idx), std::make_shared<Limiter>(8));

  auto p = std::make_shared<Profile>();
  p->SchemaVersion = 1;
  p->GeneratedAt = deps.Now();
  if (auto h = deps.Hostname()) p->Identity.Hostname = *h;
  p->Identity.Username = view.get("USERNAME");
  if (p->Identity.Username.empty()) p->Identity.Username = view.get("USER");
  p->Identity.Personal = true;
  p->OS.Platform = deps.GOOS;
  p->OS.Arch = buildArch();

  const std::vector<sectionProbe> probes = probeList.empty() ? defaultProbes() : probeList;
  auto queue = std::make_shared<ResultQueue>();
  for (std::size_t i = 0; i < probes.size(); ++i) {
    std::thread([i, probe = probes[i], pc, queue, budgetCtx] {
      const auto began = std::chrono::steady_clock::now();
      probeResult r;
      r.idx = i;
      r.st.Name = probe.name;
      try {
        ProbeResult out = probe.run(budgetCtx, *pc);
        r.apply = std::move(out.apply);
        if (out.err) r.st.Error = out.err->message();
      } catch (const std::exception& e) {
        r.apply = nullptr;
        r.st.Error = Sprintf("panic: %v", e.what());
      } catch (...) {
        r.apply = nullptr;
        r.st.Error = "panic: unknown exception";
      }
      r.st.DurationMs = MillisSince(began);
      {
        std::lock_guard lock(queue->mu);
        queue->items.push_back(std::move(r));
      }
      queue->cv.notify_all();
    }).detach();
  }

  std::vector<std::optional<ProbeStatus>> statuses(probes.size());
  std::vector<std::function<void(Profile&)>> applies(probes.size());
  {
    std::unique_lock lock(queue->mu);
    std::size_t taken = 0;
    while (taken < probes.size()) {
      const bool arrived = queue->cv.wait_until(lock, *budgetCtx.deadline(), [&] { return queue->items.size() > taken; });
      if (!arrived) break;
      while (taken < queue->items.size()) {
        probeResult& r = queue->items[taken++];
        statuses[r.idx] = r.st;
        applies[r.idx] = std::move(r.apply);
      }
    }
  }
  for (std::size_t i = 0; i < probes.size(); ++i) {
    if (statuses[i]) continue;
    ProbeStatus st;
    st.Name = probes[i].name;
    st.DurationMs = MillisSince(start);
    st.Error = "timed out";
    st.TimedOut = true;
    statuses[i] = st;
  }
  // In table order, so a later row wins where two write the same member.
  for (auto& a : applies) {
    if (a) a(*p);
  }
  for (auto& st : statuses) p->Probes.push_back(*st);
  normalize(*p);
  p->Facts = computeFacts(*p);
  p->DurationMs = MillisSince(start);
  // Probes still running notice this and stop their children.
  stop.request_stop();
  return p;
}

Result<Json> Collector::Section(const Context& ctx, const std::string& name) {
  auto p = get(ctx, false);
  const std::string want = ToLower(name);
  if (want == "identity") return Json(p->Identity);
  if (want == "os") return Json(p->OS);
  if (want == "hardware") return Json(p->Hardware);
  if (want == "peripherals") return Json(p->Peripherals);
  if (want == "devenv") return Json(p->DevEnv);
  if (want == "network") return Json(p->Network);
  if (want == "envvars") return Json(p->EnvVars);
  if (want == "products") return Json(p->Products);
  if (want == "facts") return Json(p->Facts);
  if (want == "probes") return Json(p->Probes);
  return Fail(Errorf("unknown profile section %q", name));
}

}  // namespace deck::sysprofile
