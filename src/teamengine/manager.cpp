// The Manager: the engine's data folder, status and phases, and its start,
// health wait, watch and stop.
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "appconfig/settings.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "logfile/logfile.h"
#include "secretbox/secretbox.h"
#include "teamengine/internal.h"

extern char** environ;

namespace deck::teamengine {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kDefaultHealthTimeout = 60s;
constexpr auto kDefaultStopGrace = 5s;
constexpr auto kKillWait = 10s;
constexpr auto kProbeEvery = 300ms;
constexpr auto kProbeLimit = 3s;
constexpr int64_t kLogSize = int64_t{5} << 20;
constexpr int kLogBackups = 3;
constexpr size_t kMaxAnswer = size_t{4} << 20;

std::vector<std::string> processEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

int portFromEnv() {
  auto v = Getenv(kPortEnv);
  if (!v) return kDefaultPort;
  const std::string_view s = TrimSpace(*v);
  int port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc() || end != s.data() + s.size() || port <= 0 || port > 65535) return kDefaultPort;
  return port;
}

bool isFile(const std::string& path) {
  auto st = Stat(path);
  return st && st->type != FileType::kDir;
}

std::string baseName(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

}  // namespace

void ExitSignal::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool ExitSignal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool ExitSignal::WaitUntil(Clock::time_point until, std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, stop, until, [this] { return closed_; });
  return closed_;
}

std::string defaultDataDir() {
  if (auto settings = appconfig::SettingsPath()) return JoinPath(ParentDir(*settings), "team-engine");
  std::string config;
  if (auto x = Getenv("XDG_CONFIG_HOME"); x && !x->empty()) {
    config = *x;
  } else if (auto home = HomeDir()) {
    config = JoinPath(*home, ".config");
  }
  if (!config.empty()) return JoinPath(JoinPath(config, "kavra-deck"), "team-engine");
  auto tmp = Getenv("TMPDIR");
  return JoinPath(JoinPath(tmp && !tmp->empty() ? *tmp : "/tmp", "kavra-deck"), "team-engine");
}

Manager::Manager(Options opts) : opts_(std::move(opts)) {
  if (opts_.DataDir.empty()) opts_.DataDir = defaultDataDir();
  if (opts_.Port <= 0) opts_.Port = portFromEnv();
  if (opts_.BinaryOverride.empty()) {
    if (auto v = Getenv(kBinaryOverrideEnv)) opts_.BinaryOverride = std::string(TrimSpace(*v));
  }
  if (opts_.DownloadBases.empty()) {
    if (auto v = Getenv(kMirrorEnv)) {
      for (const auto& part : Split(*v, ",")) {
        if (auto t = TrimSpace(part); !t.empty()) opts_.DownloadBases.emplace_back(t);
      }
    }
  }
  if (opts_.PublicKey.empty()) {
    if (auto v = Getenv(kPubKeyEnv); v && !TrimSpace(*v).empty()) {
      auto raw = HexDecode(TrimSpace(*v));
      if (!raw) {
        pubKeyErr_ = Errorf("%s: %w", std::string(kPubKeyEnv), raw.error());
      } else if (raw->size() != 32) {
        pubKeyErr_ = Error(Sprintf("%s: key is %d bytes (want 32)", std::string(kPubKeyEnv), int64_t(raw->size())));
      } else {
        opts_.PublicKey = *raw;
      }
    }
  }
  if (!opts_.Launch) opts_.Launch = platformLaunch;
  if (!opts_.PortCheck) opts_.PortCheck = checkPortFree;
  if (!opts_.Environ) opts_.Environ = processEnviron;
  if (opts_.HealthTimeout.count() <= 0) opts_.HealthTimeout = kDefaultHealthTimeout;
  if (opts_.StopGrace.count() <= 0) opts_.StopGrace = kDefaultStopGrace;
  if (!opts_.Seal) opts_.Seal = [](std::string_view b) { return secretbox::Seal(b); };
  if (!opts_.Open) opts_.Open = [](std::string_view t) { return secretbox::Open(t); };
  if (!opts_.Now) opts_.Now = [] { return deck::Now(); };

  dataDir_ = opts_.DataDir;
  binDir_ = JoinPath(dataDir_, "bin");
  logPath_ = JoinPath(JoinPath(dataDir_, "logs"), "engine.log");
  dbPath_ = JoinPath(dataDir_, "engine.db");
  artifact_ = "newapi-" + std::string(platformOS()) + "-" + std::string(platformArch());
  httpClient_ = opts_.HTTPClient;
  platform::http::TransportOptions loop;
  loop.max_idle_conns = 4;
  loopback_ = platform::http::NewCurlTransport(loop);
  creds_ = std::make_unique<credStore>(JoinPath(dataDir_, "engine.json"), opts_.Seal, opts_.Open);
  secrets_ = std::make_unique<secretSet>();

  status_.Port = opts_.Port;
  status_.LogPath = logPath_;
  status_.Phase = std::string(installed() ? teamapi::kPhaseStopped : teamapi::kPhaseNotInstalled);
}

Manager::~Manager() {
  (void)Stop();
  std::vector<Watcher> watchers;
  {
    std::lock_guard lock(mu_);
    watchers.swap(watchers_);
  }
  for (auto& w : watchers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

std::string Manager::BaseURL() const { return Sprintf("http://%s:%d", std::string(kLoopbackHost), opts_.Port); }

bool Manager::Ready() const {
  std::lock_guard lock(mu_);
  return status_.Phase == teamapi::kPhaseReady && client_ && proc_;
}

std::string Manager::exePath() const {
  if (!opts_.BinaryOverride.empty()) return opts_.BinaryOverride;
  return JoinPath(binDir_, artifact_);
}

std::string Manager::version() const {
  return std::string(opts_.BinaryOverride.empty() ? kReleaseTag : kLocalBuildVersion);
}

bool Manager::installed() const {
  if (!opts_.BinaryOverride.empty()) return isFile(opts_.BinaryOverride);
  if (!isFile(JoinPath(binDir_, artifact_))) return false;
  auto tag = ReadFile(JoinPath(binDir_, "version"));
  return tag && TrimSpace(*tag) == kReleaseTag;
}

teamapi::EngineStatus Manager::Status() const {
  const bool inst = installed();
  teamapi::EngineStatus s;
  bool running;
  {
    std::lock_guard lock(mu_);
    s = status_;
    running = proc_ != nullptr;
  }
  s.Installed = inst;
  s.Running = running;
  s.Port = opts_.Port;
  s.LogPath = logPath_;
  s.Version = inst ? version() : "";
  if (!inst && !running && s.Phase == teamapi::kPhaseStopped) s.Phase = std::string(teamapi::kPhaseNotInstalled);
  return s;
}

void Manager::setPhase(std::string_view phase) {
  std::lock_guard lock(mu_);
  status_.Phase = std::string(phase);
  if (phase != teamapi::kPhaseError) {
    status_.LastError.clear();
    status_.LastErrorHint.clear();
  }
}

void Manager::fail(const deck::Error& err) {
  auto [msg, hint] = splitUserError(err);
  std::lock_guard lock(mu_);
  status_.Phase = std::string(teamapi::kPhaseError);
  status_.LastError = std::move(msg);
  status_.LastErrorHint = std::move(hint);
}

void Manager::settleIdlePhase() {
  const bool inst = installed();
  std::lock_guard lock(mu_);
  if (proc_) return;
  if (inst) {
    status_.Phase = std::string(teamapi::kPhaseStopped);
    status_.LastError.clear();
    status_.LastErrorHint.clear();
  } else {
    status_.Phase = std::string(teamapi::kPhaseNotInstalled);
  }
}

Result<void> Manager::Start(const Context& ctx) {
  std::lock_guard op(opMu_);
  if (Ready()) return {};
  if (installing_.load()) return Fail(MakeUserError("引擎还在下载校验", "等安装完成后再启动"));
  if (!installed()) return Fail(MakeUserError("队伍引擎还没安装", "先点「安装引擎」,下载校验完成后再启动"));
  bool running;
  {
    std::lock_guard lock(mu_);
    running = proc_ != nullptr;
  }
  if (running) {
    if (auto r = stopLocked(); !r) return r;
  }
  if (auto r = startLocked(ctx); !r) {
    (void)stopLocked();
    fail(r.error());
    return r;
  }
  return {};
}

Result<void> Manager::Stop() {
  std::lock_guard op(opMu_);
  return stopLocked();
}

Result<void> Manager::guardDotEnv() const {
  const std::string path = JoinPath(dataDir_, ".env");
  if (Lstat(path)) {
    return Fail(MakeUserError("引擎数据目录里出现了不该有的 .env 文件,为安全起见拒绝启动",
                              "删除 " + path + " 后重新启动引擎"));
  }
  return {};
}

Result<void> Manager::startLocked(const Context& ctx) {
  setPhase(teamapi::kPhaseStarting);
  auto cred = loadOrInitCreds();
  if (!cred) return Fail(cred.error());
  if (auto r = opts_.PortCheck(opts_.Port); !r) return r;
  if (auto r = guardDotEnv(); !r) return r;

  auto log = logfile::NewRotating(logPath_, kLogSize, kLogBackups);
  if (!log) {
    return Fail(MakeUserError("无法创建引擎日志:" + log.error().message(), "检查磁盘空间与目录权限后重试", log.error()));
  }
  (void)(*log)->Write(Sprintf("\n=== %s 启动队伍引擎 %s,端口 %d ===\n", FormatRFC3339(deck::Now()), version(), opts_.Port));
  // The engine's own credentials stay masked for as long as the Manager lives.
  secrets_->add({cred->Password, cred->SessionSecret, cred->CryptoSecret, cred->AccessToken}, true);
  auto writer = std::make_shared<redactWriter>(secrets_.get(), std::move(*log));

  LaunchSpec spec;
  spec.Exe = exePath();
  spec.Args = {"--log-dir="};
  spec.Dir = dataDir_;
  spec.Env = buildEnv(platformOS(), opts_.Environ(), opts_.Port, dbPath_, cred->SessionSecret, cred->CryptoSecret);
  spec.Out = writer;
  auto proc = opts_.Launch(spec);
  if (!proc) {
    (void)writer->Close();
    return Fail(MakeUserError("无法启动队伍引擎:" + proc.error().message(),
                              "确认杀毒软件没有拦截 " + spec.Exe + " 后重试;若反复失败,重新安装引擎", proc.error()));
  }

  auto exited = std::make_shared<ExitSignal>();
  {
    std::lock_guard lock(mu_);
    proc_ = *proc;
    exited_ = exited;
    stopping_ = false;
    // Watchers of earlier children that have finished are joined here.
    std::erase_if(watchers_, [](Watcher& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    watchers_.push_back({std::thread([this, p = *proc, exited, writer, done] {
                           watch(p, exited, writer);
                           done->store(true);
                         }),
                         done});
  }

  if (auto r = waitHealthy(ctx, exited); !r) return r;
  setPhase(teamapi::kPhaseBootstrapping);
  if (auto r = bootstrap(ctx, *cred); !r) return r;
  setPhase(teamapi::kPhaseReady);
  return {};
}

Result<void> Manager::waitHealthy(const Context& ctx, const std::shared_ptr<ExitSignal>& exited) {
  const auto timeoutAt = Clock::now() + opts_.HealthTimeout;
  for (;;) {
    if (probeStatus(ctx)) return {};
    auto until = std::min(Clock::now() + kProbeEvery, timeoutAt);
    if (ctx.deadline()) until = std::min(until, *ctx.deadline());
    const bool closed = exited->WaitUntil(until, ctx.token());
    if (closed) {
      teamapi::EngineStatus s;
      {
        std::lock_guard lock(mu_);
        s = status_;
      }
      if (!s.LastError.empty() || !s.LastErrorHint.empty()) return Fail(MakeUserError(s.LastError, s.LastErrorHint));
      return Fail(MakeUserError("队伍引擎启动后立即退出",
                                "点「启动引擎」重试;若反复出现,打开日志 " + logPath_ + " 查看完整原因"));
    }
    if (auto err = ctx.Err()) return Fail(MakeUserError("启动队伍引擎被取消", "重新点「启动引擎」", *err));
    if (Clock::now() >= timeoutAt) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(opts_.HealthTimeout).count();
      return Fail(MakeUserError(Sprintf("队伍引擎 %d 秒内没有准备好", secs),
                                "再试一次;若反复超时,打开日志 " + logPath_ + " 查看原因,或重启电脑后重试"));
    }
  }
}

bool Manager::probeStatus(const Context& ctx) {
  platform::http::ClientRequest req;
  req.method = "GET";
  req.url = BaseURL() + "/api/status";
  req.header.Set("Accept", "application/json");
  req.proxy = platform::http::Proxy{};
  req.cancel = ctx.token();
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeLimit);
  if (auto left = ctx.Remaining(); left && *left < req.timeout) req.timeout = std::max(*left, 1ms);
  auto resp = platform::http::Client(loopback_).Do(req);
  if (!resp) return false;
  auto body = (*resp)->ReadAll(kMaxAnswer);
  if (!body || (*resp)->status < 200 || (*resp)->status > 299) return false;
  auto j = json::Unmarshal(*body);
  if (!j || !j->is_object()) return false;
  auto it = j->find("success");
  return it != j->end() && it->is_boolean() && it->get<bool>();
}

Result<void> Manager::stopLocked() {
  std::shared_ptr<Process> proc;
  std::shared_ptr<ExitSignal> exited;
  {
    std::lock_guard lock(mu_);
    proc = proc_;
    exited = exited_;
    client_.reset();
    if (!proc) {
      if (status_.Phase != teamapi::kPhaseError && status_.Phase != teamapi::kPhaseNotInstalled) {
        status_.Phase = std::string(teamapi::kPhaseStopped);
        status_.LastError.clear();
        status_.LastErrorHint.clear();
      }
      return {};
    }
    stopping_ = true;
  }
  if (proc->Interrupt()) exited->WaitUntil(Clock::now() + opts_.StopGrace);
  if (!exited->Closed()) {
    const std::string hint = Sprintf("在终端运行 kill -9 %d 结束 %s 进程,或重启 Deck", proc->PID(), baseName(exePath()));
    if (auto r = proc->Kill(); !r) return Fail(MakeUserError("停止队伍引擎失败:" + r.error().message(), hint, r.error()));
    if (!exited->WaitUntil(Clock::now() + kKillWait)) return Fail(MakeUserError("队伍引擎没有按时退出", hint));
  }
  std::lock_guard lock(mu_);
  if (status_.Phase != teamapi::kPhaseError) status_.Phase = std::string(teamapi::kPhaseStopped);
  return {};
}

void Manager::watch(std::shared_ptr<Process> proc, std::shared_ptr<ExitSignal> exited, std::shared_ptr<redactWriter> log) {
  const Process::Exit exit = proc->Wait();
  proc->Release();
  (void)log->Close();
  const std::string summary = logTailSummary(logPath_);
  {
    std::lock_guard lock(mu_);
    if (proc_ == proc) {
      proc_.reset();
      client_.reset();
      if (!stopping_) {
        status_.Phase = std::string(teamapi::kPhaseError);
        status_.LastError = Sprintf("队伍引擎意外退出(退出码 %d)", exit.Code);
        if (!summary.empty()) status_.LastError += ":" + summary;
        status_.LastErrorHint = "点「启动引擎」重试;若反复出现,打开日志 " + logPath_ + " 查看完整原因";
      }
      stopping_ = false;
    }
  }
  exited->Close();
}

Result<std::string> Manager::InstanceID() { return readInstanceID(dataDir_); }

Result<void> Manager::RotateInstanceID() { return writeInstanceID(dataDir_); }

}  // namespace deck::teamengine
