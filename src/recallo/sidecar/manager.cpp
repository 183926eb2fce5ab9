#include "recallo/sidecar/manager.h"

#include <unistd.h>

#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/time.h"
#include "logfile/logfile.h"
#include "recallo/health.h"
#include "recallo/sidecar/config.h"

extern char** environ;

namespace deck::recallo::sidecar {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int64_t kLogLimit = 2097152;  // 2 MiB
constexpr int kLogBackups = 3;

const std::vector<std::string>& serverArgsTemplate();

std::vector<std::string> processEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace

// ---- errors and small records ----

const Error& ErrNoDownloader() {
  static const Error& e = *new Error("no sidecar downloader is configured");
  return e;
}
const Error& ErrInstallBusy() {
  static const Error& e = *new Error("a sidecar install is already in progress");
  return e;
}
const Error& ErrStartingOrRunning() {
  static const Error& e = *new Error("the sidecar is starting or running; stop it before installing");
  return e;
}
const Error& ErrNotRunning() {
  static const Error& e = *new Error("the memory sidecar is not running");
  return e;
}
const Error& ErrIncompatible() {
  static const Error& e = *new Error("the recallo sidecar does not provide the personal-memory API (too old, or not enabled)");
  return e;
}

std::string InstallErrorCode(const Error& err) {
  if (err.Is(ErrInstallBusy()) || err.Is(ErrStartingOrRunning())) return "install_busy";
  if (err.Is(ErrIntegrity())) return "verify_failed";
  if (err.Is(ErrNoPlatformBuild())) return "unsupported_platform";
  if (err.Is(ErrNotPublished())) return "artifact_unavailable";
  return "download_failed";
}

nlohmann::ordered_json ToJSON(const Status& s) {
  return nlohmann::ordered_json{{"state", s.State},
                                {"port", s.Port},
                                {"pid", s.Pid},
                                {"engine_version", s.EngineVersion},
                                {"user_id", s.UserID},
                                {"restarts", s.Restarts},
                                {"binary_path", s.BinaryPath},
                                {"data_dir", s.DataDir},
                                {"error", s.Error},
                                {"download_done", s.DownloadDone},
                                {"download_total", s.DownloadTotal},
                                {"bin_dir", s.BinDir},
                                {"logs_dir", s.LogsDir},
                                {"managed", s.Managed},
                                {"pinned_version", s.PinnedVersion}};
}

bool uiSame(const Status& a, const Status& b) {
  return a.State == b.State && a.Error == b.Error && a.Restarts == b.Restarts && a.Port == b.Port &&
         a.UserID == b.UserID && a.EngineVersion == b.EngineVersion && a.BinaryPath == b.BinaryPath &&
         a.Managed == b.Managed && a.DownloadDone == b.DownloadDone && a.DownloadTotal == b.DownloadTotal;
}

Duration jitter(Duration d, double f) {
  const int64_t span = static_cast<int64_t>(static_cast<double>(d.count()) * f * 2);
  if (span <= 0) return d;
  auto raw = RandomBytes(8);
  if (!raw) return d;
  uint64_t v = 0;
  std::memcpy(&v, raw->data(), sizeof v);
  const uint64_t range = static_cast<uint64_t>(span) + 1;  // 0 to span inclusive
  // Rejects the uneven tail so every pause is equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % range;
  while (v >= limit) {
    raw = RandomBytes(8);
    if (!raw) return d;
    std::memcpy(&v, raw->data(), sizeof v);
  }
  return Duration(d.count() - span / 2 + static_cast<int64_t>(v % range));
}

Duration defaultBackoff(int i) {
  static constexpr std::chrono::seconds kTable[] = {1s, 2s, 4s, 8s, 16s, 30s};
  const int at = std::clamp(i, 0, 5);
  return jitter(kTable[at], 0.2);
}

Timings Timings::withDefaults() const {
  Timings t = *this;
  auto pick = [](Duration& d, Duration def) {
    if (d.count() <= 0) d = def;
  };
  pick(t.ReadyTimeout, 40s);
  pick(t.ReadyPoll, 300ms);
  pick(t.HealthInterval, 5s);
  pick(t.HealthTimeout, 2s);
  if (t.HealthFailLimit <= 0) t.HealthFailLimit = 3;
  if (!t.Backoff) t.Backoff = defaultBackoff;
  pick(t.CrashWindow, 10min);
  if (t.CrashLimit <= 0) t.CrashLimit = 5;
  pick(t.HealthyReset, 10min);
  pick(t.StopGrace, 5s);
  return t;
}

std::pair<int, bool> crashWindow::record(SteadyClock::time_point now) {
  std::vector<SteadyClock::time_point> kept;
  for (auto t : times_) {
    if (t > now - span_) kept.push_back(t);
  }
  kept.push_back(now);
  times_ = std::move(kept);
  const int n = static_cast<int>(times_.size());
  return {n, n >= limit_};
}

// ---- the manager's pieces ----

// One run of supervision: from Start to Stop, a terminal failure or the crash limit.
struct Manager::runInfo {
  std::stop_source cancel;
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  bool firstSet = false;
  std::optional<Error> first;

  void signalFirst(std::optional<Error> outcome) {
    std::lock_guard lock(mu);
    if (firstSet) return;
    firstSet = true;
    first = std::move(outcome);
    cv.notify_all();
  }
  void finish() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  // The first outcome (none for success), or nothing when the caller's
  // context ended before it.
  std::optional<std::optional<Error>> waitFirst(const Context& ctx) {
    std::unique_lock lock(mu);
    while (!firstSet) {
      if (ctx.Done()) return std::nullopt;
      if (ctx.deadline()) {
        cv.wait_until(lock, ctx.token(), *ctx.deadline(), [&] { return firstSet; });
      } else {
        cv.wait(lock, ctx.token(), [&] { return firstSet; });
      }
    }
    return first;
  }
  void waitDone() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
};

// One server process.
struct Manager::attempt {
  std::shared_ptr<Process> proc;
  std::mutex mu;
  std::condition_variable_any cv;
  bool exited = false;
  std::optional<Error> exitErr;
  std::shared_ptr<const recallo::Client> probe;  // readiness and health, 5 s a request
  std::shared_ptr<const recallo::Client> rest;   // what Client hands out
  std::string config;

  std::string exitText() {
    std::lock_guard lock(mu);
    return exitErr ? exitErr->message() : std::string("<nil>");
  }
  bool hasExited() {
    std::lock_guard lock(mu);
    return exited;
  }
  // Waits until the process exits, the context ends or `until`; true when it exited.
  bool waitExit(const std::stop_token& stop, SteadyClock::time_point until) {
    std::unique_lock lock(mu);
    return cv.wait_until(lock, stop, until, [&] { return exited; });
  }
};

// The open server log; writes after closing are dropped rather than reopening it.
struct Manager::logSink {
  std::mutex mu;
  std::unique_ptr<logfile::Rotating> file;
  bool closed = false;
  void write(std::string_view data) {
    std::lock_guard lock(mu);
    if (!closed && file) (void)file->Write(data);
  }
  void close() {
    std::lock_guard lock(mu);
    closed = true;
    if (file) (void)file->Close();
  }
};

namespace {

const std::vector<std::string>& serverArgsTemplate() {
  static const std::vector<std::string> args = {"serve", "--config", "", "--port", "0", "--port-file", "",
                                                "--cors-origins", "none", "--bind", "127.0.0.1"};
  return args;
}

// Waits for d unless the token fires first; false when it fired.
bool sleepFor(const std::stop_token& stop, Duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

Error terminal(std::string_view st, Error err, std::string engine = {}) {
  terminalError t{std::string(st), err, std::move(engine)};
  return Error::Typed(std::move(t), err);
}

}  // namespace

Manager::Manager(Options o) : opts_(std::move(o)) {
  if (!opts_.Locate) {
    LocateOptions lo;
    if (opts_.Downloader) lo.Managed = opts_.Downloader->ManagedPath();
    opts_.Locate = [lo] { return sidecar::Locate(lo); };
  }
  if (!opts_.GatewayURL) opts_.GatewayURL = [] { return std::string("http://localhost:19090"); };
  if (!opts_.UserID) opts_.UserID = [] { return std::string("local"); };
  if (!opts_.Launch) opts_.Launch = defaultLaunch;
  if (!opts_.Environ) opts_.Environ = processEnviron;
  if (opts_.HTTP) {
    http_ = opts_.HTTP;
  } else {
    auto hc = std::make_shared<HTTPClient>();
    hc->timeout = std::chrono::seconds(5);
    http_ = hc;
  }
  // Synthesis, sync and imports take longer than a health check: the callers'
  // own contexts bound those requests.
  auto rest = std::make_shared<HTTPClient>(*http_);
  rest->timeout = std::chrono::milliseconds(0);
  rest->connectTimeout = std::chrono::seconds(5);
  restHTTP_ = rest;
  paths_ = NewPaths(opts_.Dir);
  t_ = opts_.Timings.withDefaults();
  status_ = freshStatus(state::kStopped);
  reported_ = status_;
}

Manager::~Manager() {
  {
    std::lock_guard lock(emitMu_);
    opts_.OnStatus = nullptr;  // the owner is going away: no more reports
  }
  Stop();
}

std::unique_ptr<Manager> New(Options o) { return std::make_unique<Manager>(std::move(o)); }

SteadyClock::time_point Manager::now() const { return opts_.Now ? opts_.Now() : SteadyClock::now(); }

sidecar::Status Manager::freshStatus(std::string_view st) const {
  sidecar::Status s;
  s.State = std::string(st);
  s.DataDir = opts_.Dir;
  s.BinDir = opts_.Downloader ? opts_.Downloader->BinRoot() : std::string();
  s.LogsDir = paths_.LogsDir;
  s.PinnedVersion = std::string(kPinnedVersion);
  return s;
}

sidecar::Status Manager::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Manager::change(const std::function<void(sidecar::Status&)>& fn) {
  {
    std::lock_guard lock(mu_);
    fn(status_);
  }
  notify();
}

void Manager::notify() {
  std::lock_guard emit(emitMu_);
  if (!opts_.OnStatus) return;
  sidecar::Status copy;
  {
    std::lock_guard lock(mu_);
    if (uiSame(status_, reported_)) return;
    reported_ = status_;
    copy = status_;
  }
  opts_.OnStatus(copy);
}

// ---- the server log ----

Result<Writer> Manager::openLog(std::vector<std::string> secrets) {
  std::shared_ptr<redactor> previous;
  std::shared_ptr<redactor> made;
  {
    std::lock_guard lock(mu_);
    if (!log_) {
      auto file = logfile::NewRotating(paths_.LogFile, kLogLimit, kLogBackups);
      if (!file) return Fail(file.error());
      auto sink = std::make_shared<logSink>();
      sink->file = std::move(*file);
      log_ = std::move(sink);
    }
    previous = writer_;
    secrets_ = secrets;
    auto sink = log_;
    made = newRedactor([sink](std::string_view data) { sink->write(data); }, std::move(secrets));
    writer_ = made;
  }
  if (previous) previous->Flush();  // the last attempt's unfinished line
  return Writer([made](std::string_view data) { made->Write(data); });
}

void Manager::closeLog() {
  std::shared_ptr<redactor> writer;
  std::shared_ptr<logSink> sink;
  {
    std::lock_guard lock(mu_);
    writer = std::move(writer_);
    sink = std::move(log_);
    writer_.reset();
    log_.reset();
  }
  if (writer) writer->Flush();
  if (sink) sink->close();
}

void Manager::journal(std::string_view message) {
  std::shared_ptr<redactor> writer;
  {
    std::lock_guard lock(mu_);
    writer = writer_;
  }
  if (!writer) return;
  writer->Write(Sprintf("[manager] %s %s\n", FormatRFC3339(Now().Local()), message));
}

std::string Manager::scrub(std::string_view text) const {
  std::vector<std::string> secrets;
  {
    std::lock_guard lock(mu_);
    secrets = secrets_;
  }
  return redactor(nullptr, std::move(secrets)).String(text);
}

// ---- sidecar.json and the port file ----

void Manager::updateState(const std::function<void(FileState&)>& fn) {
  std::lock_guard lock(stateMu_);
  auto st = LoadState(paths_.StateFile);
  if (!st) return;  // missing or damaged: the next key rotation writes a fresh one
  FileState changed = *st;
  fn(changed);
  if (changed.version == st->version && changed.sealed_api_key == st->sealed_api_key &&
      changed.llm_app_id == st->llm_app_id && changed.user_id == st->user_id && changed.pid == st->pid) {
    return;
  }
  (void)SaveState(paths_.StateFile, changed);
}

void Manager::cleanupRun() {
  (void)::unlink(paths_.PortFile.c_str());
  updateState([](FileState& s) { s.pid = 0; });
}

bool Manager::isManaged(std::string_view path) const {
  if (!opts_.Downloader || path.empty()) return false;
  const std::string managed = opts_.Downloader->ManagedPath();
  return !managed.empty() && CleanPath(path) == CleanPath(managed);
}

// ---- one attempt ----

Result<std::shared_ptr<Manager::attempt>> Manager::startOnce(const Context& ctx) {
  auto exe = opts_.Locate();
  if (!exe) return Fail(terminal(state::kBinaryMissing, exe.error()));
  if (auto r = MkdirAll(opts_.Dir, 0700); !r) {
    return Fail(terminal(state::kFailed, Errorf("create data dir: %w", r.error())));
  }
  std::string key;
  {
    std::lock_guard lock(stateMu_);
    auto k = RotateAPIKey(paths_.StateFile);
    if (!k) return Fail(terminal(state::kFailed, Errorf("prepare api key: %w", k.error())));
    key = *k;
  }
  std::string token;
  if (opts_.LLMKey) {
    auto t = opts_.LLMKey();
    if (!t) return Fail(terminal(state::kFailed, Errorf("prepare synthesis token: %w", t.error())));
    token = *t;
  }
  const std::string user = opts_.UserID();
  const std::string gateway = opts_.GatewayURL();
  auto text = RenderConfig(opts_.Dir, user, gateway);
  if (!text) return Fail(terminal(state::kFailed, text.error()));
  if (auto r = atomicfile::WriteFile(paths_.Config, *text, 0600); !r) {
    return Fail(terminal(state::kFailed, Errorf("write config: %w", r.error())));
  }
  updateState([&](FileState& s) { s.user_id = user; });
  auto out = openLog({key, token});
  if (!out) return Fail(terminal(state::kFailed, Errorf("open sidecar log: %w", out.error())));
  (void)::unlink(paths_.PortFile.c_str());

  std::map<std::string, std::string> additions{{"RECALLO_API_KEY", key}};
  if (!token.empty()) additions["RECALLO_PERSONAL_LLM_KEY"] = token;
  LaunchSpec spec;
  spec.Exe = *exe;
  spec.Args = serverArgsTemplate();
  spec.Args[2] = paths_.Config;
  spec.Args[6] = paths_.PortFile;
  spec.Env = buildEnv(opts_.Environ(), additions, opts_.ExtraEnv);
  spec.Dir = opts_.Dir;
  spec.Out = *out;
  auto proc = opts_.Launch(spec);
  if (!proc) return Fail(Error(Sprintf("launch sidecar: %s", scrub(proc.error().message()))));

  auto a = std::make_shared<attempt>();
  a->proc = *proc;
  a->config = *text;
  std::thread([a] {
    auto r = a->proc->Wait();
    std::lock_guard lock(a->mu);
    a->exited = true;
    if (!r) a->exitErr = r.error();
    a->cv.notify_all();
  }).detach();
  const int pid = a->proc->Pid();
  journal(Sprintf("launched pid %d (%s)", pid, *exe));
  updateState([pid](FileState& s) { s.pid = pid; });

  auto ready = waitReady(ctx, a, key, user);
  if (!ready) {
    killAndWait(a);
    cleanupRun();
    return Fail(ready.error());
  }
  std::string version;
  if (auto es = a->probe->EngineStatus(ctx)) version = es->EngineVersion;
  {
    std::lock_guard lock(mu_);
    client_ = a->rest;
    config_ = *text;
  }
  const int port = ReadPort(paths_.PortFile);
  const bool managed = isManaged(*exe);
  change([&](sidecar::Status& s) {
    s.State = std::string(state::kRunning);
    s.Port = port;
    s.Pid = pid;
    s.EngineVersion = version;
    s.UserID = user;
    s.BinaryPath = *exe;
    s.DataDir = opts_.Dir;
    s.Error.clear();
    s.Managed = managed;
  });
  return a;
}

Result<std::shared_ptr<const recallo::Client>> Manager::waitReady(const Context& ctx,
                                                                  const std::shared_ptr<attempt>& a,
                                                                  const std::string& key, const std::string& user) {
  const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(t_.ReadyTimeout);
  auto next = SteadyClock::now();
  std::string reason = "no port file yet";
  for (;;) {
    if (a->hasExited()) return Fail(Error(Sprintf("sidecar exited during startup (%s)", a->exitText())));
    if (const int port = ReadPort(paths_.PortFile); port > 0) {
      const std::string base = Sprintf("http://127.0.0.1:%d", port);
      auto probe = NewClient(base, key, user, http_);
      const Context limited = ctx.WithTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(t_.HealthTimeout));
      if (auto h = probe->Health(limited); !h) {
        reason = "health check failed: " + h.error().message();
      } else if (auto st = probe->Status(limited); st) {
        a->probe = probe;
        a->rest = NewClient(base, key, user, restHTTP_);
        return a->rest;
      } else if (StatusOf(st.error()) == 404) {
        std::string version;
        if (auto es = probe->EngineStatus(ctx)) version = es->EngineVersion;
        return Fail(terminal(state::kIncompatible, Errorf("%w (engine %q)", ErrIncompatible(), version), version));
      } else {
        reason = "personal status failed: " + st.error().message();
      }
    }
    next += std::chrono::duration_cast<SteadyClock::duration>(t_.ReadyPoll);
    const auto until = std::min(next, deadline);
    if (a->waitExit(ctx.token(), until)) {
      return Fail(Error(Sprintf("sidecar exited during startup (%s)", a->exitText())));
    }
    if (auto err = ctx.Err()) return Fail(*err);
    if (SteadyClock::now() >= deadline) {
      return Fail(Error(Sprintf("sidecar not ready after %v (%s)", t_.ReadyTimeout, reason)));
    }
  }
}

std::optional<Error> Manager::supervise(const Context& ctx, const std::shared_ptr<attempt>& a) {
  int fails = 0;
  auto next = SteadyClock::now();
  for (;;) {
    next += std::chrono::duration_cast<SteadyClock::duration>(t_.HealthInterval);
    if (a->waitExit(ctx.token(), next)) return Error(Sprintf("sidecar exited unexpectedly (%s)", a->exitText()));
    if (ctx.Done()) return std::nullopt;
    auto h = a->probe->Health(ctx.WithTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(t_.HealthTimeout)));
    if (ctx.Done()) return std::nullopt;
    if (h) {
      fails = 0;
      continue;
    }
    if (++fails >= t_.HealthFailLimit) {
      return Error(Sprintf("health check failed %d times in a row (%v)", fails, h.error()));
    }
  }
}

void Manager::killAndWait(const std::shared_ptr<attempt>& a) {
  (void)a->proc->Kill();
  (void)a->waitExit(std::stop_token{}, SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(t_.StopGrace));
}

void Manager::teardown(const std::shared_ptr<attempt>& a) {
  {
    std::lock_guard lock(mu_);
    if (client_ && client_ == a->rest) client_.reset();
  }
  killAndWait(a);
  cleanupRun();
}

// ---- the run ----

void Manager::runLoop(std::shared_ptr<runInfo> run) {
  const Context ctx(run->cancel.get_token());
  crashWindow crashes(t_.CrashWindow, t_.CrashLimit);
  for (;;) {
    std::optional<Error> failure;
    auto a = startOnce(ctx);
    if (!a) {
      if (ctx.Done()) {
        run->signalFirst(a.error());
        break;
      }
      if (const auto* t = a.error().As<terminalError>()) {
        const std::string msg = scrub(t->err.message());
        journal(Sprintf("terminal start failure (%s): %s", t->state, msg));
        change([&](sidecar::Status& s) {
          s.State = t->state;
          s.Error = msg;
          s.Port = s.Pid = 0;
          if (!t->engineVersion.empty()) s.EngineVersion = t->engineVersion;
        });
        run->signalFirst(a.error());
        break;
      }
      failure = a.error();
    } else {
      run->signalFirst(std::nullopt);
      const auto started = now();
      failure = supervise(ctx, *a);
      teardown(*a);
      if (ctx.Done() || !failure) break;
      if (now() - started >= t_.HealthyReset) crashes.reset();
    }
    const auto recorded = crashes.record(now());
    const int n = recorded.first;
    const bool reached = recorded.second;
    const std::string msg = scrub(failure->message());
    journal(Sprintf("restart #%d: %s", n, msg));
    const std::string_view next = reached ? state::kCrashloop : state::kRestarting;
    change([&](sidecar::Status& s) {
      s.State = std::string(next);
      s.Error = msg;
      s.Restarts = n;
      s.Port = s.Pid = 0;
    });
    run->signalFirst(*failure);
    if (reached) break;
    if (!sleepFor(ctx.token(), t_.Backoff(n - 1))) break;
  }
  run->signalFirst(ErrContextCanceled());
  cleanupRun();
  {
    std::lock_guard lock(mu_);
    if (run_ == run) run_.reset();
  }
  run->finish();
}

Result<void> Manager::Start(const Context& ctx) {
  if (opts_.Dir.empty()) return Fail(Error("memory sidecar: data dir is not set"));
  std::shared_ptr<runInfo> run;
  bool joined = false;
  {
    std::lock_guard lock(mu_);
    if (installing_) return Fail(ErrInstallBusy());
    if (run_) {
      run = run_;
      joined = true;
    } else {
      run = std::make_shared<runInfo>();
      run_ = run;
    }
  }
  if (!joined) {
    const std::string user = opts_.UserID();
    change([&](sidecar::Status& s) {
      s = freshStatus(state::kStarting);
      s.UserID = user;
    });
    std::thread([this, run] { runLoop(run); }).detach();
  }
  auto outcome = run->waitFirst(ctx);
  if (!outcome) {
    // The caller gave up waiting: a run it began ends with the wait.
    if (!joined) Stop();
    return Fail(*ctx.Err());
  }
  if (*outcome) return Fail(**outcome);
  return {};
}

void Manager::Stop() {
  std::shared_ptr<runInfo> run;
  {
    std::lock_guard lock(mu_);
    run = run_;
  }
  if (run) {
    run->cancel.request_stop();
    run->waitDone();
  }
  {
    std::lock_guard lock(mu_);
    client_.reset();
  }
  cleanupRun();
  change([](sidecar::Status& s) {
    s.State = std::string(state::kStopped);
    s.Port = s.Pid = 0;
    s.Error.clear();
  });
  closeLog();
}

Result<void> Manager::Restart(const Context& ctx) {
  Stop();
  return Start(ctx);
}

ReconcileResult Manager::Reconcile(const Context& ctx) {
  std::string running;
  {
    std::lock_guard lock(mu_);
    if (!run_ || status_.State != state::kRunning) return {};
    running = config_;
  }
  auto text = RenderConfig(opts_.Dir, opts_.UserID(), opts_.GatewayURL());
  if (!text) return ReconcileResult{false, text.error()};
  if (*text == running) return {};
  ReconcileResult out{true, std::nullopt};
  if (auto r = Restart(ctx); !r) out.Err = r.error();
  return out;
}

Result<void> Manager::Install(const Context& ctx) {
  if (!opts_.Downloader) return Fail(ErrNoDownloader());
  {
    std::lock_guard lock(mu_);
    if (installing_) return Fail(ErrInstallBusy());
    if (run_) return Fail(Errorf("%w (state: %s)", ErrStartingOrRunning(), status_.State));
    installing_ = true;
  }
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag = false; }
  } clear{installing_};
  auto& dl = *opts_.Downloader;
  auto installed = [&] {
    (void)dl.PruneOldVersions();
    const std::string managed = dl.ManagedPath();
    change([&](sidecar::Status& s) {
      s.State = std::string(state::kStopped);
      s.Error.clear();
      s.Port = s.Pid = 0;
      s.BinaryPath = managed;
      s.Managed = true;
      s.DownloadDone = s.DownloadTotal = 0;
    });
  };
  if (dl.Installed()) {
    installed();
    return {};
  }
  change([](sidecar::Status& s) {
    s.State = std::string(state::kDownloading);
    s.Error.clear();
    s.DownloadDone = s.DownloadTotal = 0;
  });
  Hooks hooks;
  hooks.OnProgress = [this](int64_t done, int64_t total) {
    change([&](sidecar::Status& s) {
      s.State = std::string(state::kDownloading);
      s.DownloadDone = done;
      s.DownloadTotal = total;
    });
  };
  hooks.OnVerifying = [this] { change([](sidecar::Status& s) { s.State = std::string(state::kVerifying); }); };
  if (auto r = dl.DownloadWith(ctx, hooks); !r) {
    const std::string msg = InstallErrorCode(r.error()) + ": " + scrub(r.error().message());
    change([&](sidecar::Status& s) {
      s.State = std::string(state::kBinaryMissing);
      s.Error = msg;
      s.BinaryPath.clear();
      s.Managed = false;
      s.DownloadDone = s.DownloadTotal = 0;
    });
    return r;
  }
  installed();
  return {};
}

bool Manager::NeedsInstall() const { return opts_.Downloader && !opts_.Downloader->Installed(); }

Result<std::shared_ptr<const recallo::Client>> Manager::Client() const {
  std::lock_guard lock(mu_);
  if (client_ && status_.State == state::kRunning) return client_;
  return Fail(Errorf("%w (state: %s)", ErrNotRunning(), status_.State));
}

bool Manager::liveAtRecordedEndpoint() {
  auto ep = LoadEndpoint(opts_.Dir);
  if (!ep || ep->BaseURL.empty() || ep->APIKey.empty()) return false;
  const Context ctx =
      Context().WithTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(t_.HealthTimeout));
  return NewClient(ep->BaseURL, ep->APIKey, ep->UserID, http_)->Health(ctx).has_value();
}

void Manager::ClearStalePort() {
  {
    std::lock_guard lock(mu_);
    if (run_) return;
  }
  if (liveAtRecordedEndpoint()) return;
  std::lock_guard lock(mu_);
  if (!run_) cleanupRun();
}

}  // namespace deck::recallo::sidecar
