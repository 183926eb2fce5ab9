#include "dlengine/manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "dlengine/bridge/bridge.h"
#include "dlengine/nmh_env.h"
#include "dlengine/state.h"
#include "platform/http/websocket.h"
#include "secretbox/secretbox.h"
#include "sysprofile/ports.h"

namespace deck::dlengine {

using namespace std::chrono_literals;

namespace {

const std::map<State, std::set<State>>& transitions() {
  static const std::map<State, std::set<State>> table = {
      {StateIdle, {StateExtracting}},
      {StateExtracting, {StateStarting}},
      {StateStarting, {StateRunning, StateStopping}},
      {StateRunning, {StateRestarting, StateStopping}},
      {StateRestarting, {StateStarting, StateExtracting, StateCrashloop}},
      {StateCrashloop, {StateExtracting, StateStarting}},
      {StateStopping, {StateStopped}},
      {StateStopped, {StateExtracting}},
      {StateFailed, {StateExtracting}},
  };
  return table;
}

const char* kNotRunning = "引擎未运行,请先启动下载引擎";

bool waitExit(spawnedProcess& p, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p.TryWait()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return p.TryWait().has_value();
}

}  // namespace

bool transitionAllowed(const State& from, const State& to) {
  if (to == StateFailed) return true;
  auto it = transitions().find(from);
  return it != transitions().end() && it->second.contains(to);
}

struct Manager::Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  void Fire() {
    std::lock_guard l(mu);
    fired = true;
    cv.notify_all();
  }
  // True once fired; false when ctx ended first.
  bool Wait(const Context& ctx) {
    std::unique_lock l(mu);
    while (!fired) {
      if (ctx.Done()) return false;
      cv.wait_for(l, 10ms);
    }
    return true;
  }
};

std::vector<std::string> defaultAllowedOrigins() {
  return {"http://127.0.0.1:19480", "http://localhost:19480", "deck-app://app"};
}

std::unique_ptr<Manager> Manager::newInitErr(Error err, std::vector<std::string> allowedOrigins) {
  std::unique_ptr<Manager> m(new Manager(nullptr, std::move(allowedOrigins), Paths{}));
  m->initErr_ = std::move(err);
  m->state_.clear();
  return m;
}

std::unique_ptr<Manager> Manager::NewManager(const Bundle& bundle, std::vector<std::string> allowedOrigins,
                                             Paths paths) {
  std::unique_ptr<Manager> m(new Manager(&bundle, std::move(allowedOrigins), std::move(paths)));
  diskState st = loadDiskState(m->paths_.StateFile);
  m->agentPort_ = static_cast<int>(st.AgentPort);
  m->bridgePort_ = static_cast<int>(st.BridgePort);
  if (!st.SealedAccessKey.empty()) {
    if (auto key = secretbox::Open(st.SealedAccessKey)) m->accessKey_ = *key;
  }
  return m;
}

Manager::~Manager() {
  (void)Stop();
  while (workers_.load() > 0) std::this_thread::sleep_for(5ms);
}

void Manager::SetBackoffForTest(std::function<std::chrono::nanoseconds(int)> f) {
  std::lock_guard l(mu_);
  backoff_ = std::move(f);
}

std::pair<int, bool> crashWindow::record(std::chrono::steady_clock::time_point now) {
  std::erase_if(restarts, [&](auto t) { return t <= now - 600s; });
  restarts.push_back(now);
  const int n = static_cast<int>(restarts.size());
  return {n, n >= 5};
}

std::chrono::nanoseconds jitter(std::chrono::nanoseconds d, double fraction) {
  if (d.count() <= 0) return std::chrono::nanoseconds(0);
  const auto span = static_cast<int64_t>(static_cast<double>(d.count()) * fraction * 2);
  if (span <= 0) return d;
  uint64_t raw = 0;
  std::ifstream rnd("/dev/urandom", std::ios::binary);
  if (!rnd.read(reinterpret_cast<char*>(&raw), sizeof raw)) return d;
  const int64_t r = static_cast<int64_t>(raw % static_cast<uint64_t>(span));
  const int64_t out = d.count() + r - span / 2;
  return out < 0 ? d : std::chrono::nanoseconds(out);
}

std::chrono::nanoseconds nextBackoff(int index) {
  static constexpr std::chrono::seconds table[] = {1s, 2s, 4s, 8s, 16s, 30s};
  index = std::clamp(index, 0, 5);
  return jitter(table[index], 0.2);
}

void Manager::SetOnStatus(StatusCallback cb) {
  std::lock_guard l(mu_);
  onStatus_ = std::move(cb);
}

void Manager::SetOnExtract(ExtractCallback cb) {
  std::lock_guard l(mu_);
  onExtract_ = std::move(cb);
}

void Manager::SetLang(std::string lang) {
  std::lock_guard l(mu_);
  lang_ = std::move(lang);
}

void Manager::SetAllowedOrigins(std::vector<std::string> origins) {
  std::lock_guard l(mu_);
  allowedOrigins_ = std::move(origins);
}

Result<ConnectInfo> Manager::ConnectInfo() {
  std::lock_guard l(mu_);
  if (state_ != StateRunning) return Fail(MakeError(kKindBusy, kNotRunning));
  dlengine::ConnectInfo ci;
  ci.wsUrl = Sprintf("ws://127.0.0.1:%d/rpc", bridgePort_);
  ci.token = bridgeToken_;
  if (manifest_) {
    ci.protocolVersion = manifest_->ProtocolVersion;
    ci.engineVersion = manifest_->EngineVersion;
  }
  return ci;
}

Prefs Manager::GetPrefs() { return loadPrefs(paths_.PrefsFile); }

bool Manager::followsDeckProxy() { return loadPrefs(paths_.PrefsFile).FollowDeckProxy; }

Result<std::string> Manager::RelayPath(bool unpack) {
  if (initErr_) return Fail(initErr_->ToError());
  if (bundle_ == nullptr || !bundle_->Available())
    return Fail(MakeError(kKindUnbundled, "此构建未包含下载引擎"));
  std::string versionDir;
  Manifest m;
  if (unpack) {
    auto ex = ensureExtracted(*bundle_, nullptr, paths_);
    if (!ex) return Fail(ex.error());
    versionDir = ex->Dir;
    m = std::move(ex->Manifest);
  } else {
    auto got = bundle_->Manifest();
    if (!got) return Fail(MakeError(kKindUnbundled, "引擎 manifest 不可读", got.error()));
    m = std::move(*got);
    versionDir = paths_.VersionDir(m.EngineVersion);
  }
  const ManifestFile* relay = m.FileByRole("nmh");
  if (relay == nullptr) return Fail(MakeError(kKindEngineConfig, "引擎包里没有浏览器扩展中继"));
  return JoinPath(versionDir, relay->Name);
}

std::pair<std::string, bool> Manager::NmhRuntime() {
  std::lock_guard l(mu_);
  return {nmhPipeRun_, proc_ != nullptr};
}

std::string Manager::NmhConfiguredPipe() const { return nmhPipeFor(paths_); }

bool Manager::HadActiveTasks() {
  if (loadDiskState(paths_.StateFile).HadActiveTasks) return true;
  return loadNmhRuntime(paths_).first;
}

bool Manager::BypassesDeckProxy() {
  netproxy::Settings s;
  {
    std::lock_guard l(mu_);
    if (!hadProxy_) return false;
    s = lastProxy_;
  }
  return s.enabled && !TrimSpace(s.url).empty() && !followsDeckProxy();
}

Result<std::string> Manager::FolderPath(std::string_view category) {
  if (category == "data") return paths_.DataDir;
  if (category == "logs") return paths_.LogsDir;
  if (category == "downloads") {
    std::string d = defaultSaveDir();
    return d.empty() ? paths_.DataDir : d;
  }
  return Fail(MakeError(kKindEngineConfig, "未知的目录分类: " + std::string(category)));
}

Result<void> Manager::SavePrefs(Prefs p) {
  if (p.StartMode != "lazy" && p.StartMode != "always") p.StartMode = "lazy";
  const bool followedBefore = followsDeckProxy();
  if (auto r = savePrefs(paths_.PrefsFile, p); !r) return r;
  netproxy::Settings last;
  bool had;
  {
    std::lock_guard l(mu_);
    last = lastProxy_;
    had = hadProxy_;
  }
  if (p.FollowDeckProxy && !followedBefore && had) (void)ApplyProxy(last);
  return {};
}

Result<void> Manager::ApplyProxy(const netproxy::Settings& s) {
  {
    std::lock_guard l(mu_);
    lastProxy_ = s;
    hadProxy_ = true;
  }
  if (!followsDeckProxy()) return {};
  std::shared_ptr<client::Client> rpc;
  {
    std::lock_guard l(mu_);
    if (state_ != StateRunning || !rpc_) return {};
    rpc = rpc_;
  }
  return rpc->PatchConfig(Context().WithTimeout(10s), mapProxySettings(s));
}

Result<void> Manager::CopyAccessKey(const CopyFunc& copy) {
  if (initErr_) return Fail(initErr_->ToError());
  std::string key;
  {
    std::lock_guard l(mu_);
    key = accessKey_;
  }
  if (key.empty()) return Fail(MakeError(kKindBusy, "访问密钥还没有生成,请先启动下载引擎"));
  return copy(key);
}

std::pair<bool, std::string> loadNmhRuntime(const Paths& paths) {
  auto text = ReadFile(paths.NmhBackupFile);
  if (!text) return {false, ""};
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return {false, ""};
  const bool enabled = j.contains("enabled") && j["enabled"].is_boolean() && j["enabled"].get<bool>();
  const std::string pipe = j.contains("pipe") && j["pipe"].is_string() ? j["pipe"].get<std::string>() : "";
  return {enabled, pipe};
}

std::string nmhPipeFor(const Paths& paths) {
  auto [enabled, pipe] = loadNmhRuntime(paths);
  if (!enabled) return "";
  if (pipe.empty()) pipe = NmhPipeName(NmhAccount());
  return ValidNmhPipe(pipe) ? pipe : "";
}

std::string agentEnvNmhPipe(const std::vector<std::string>& env) {
  std::string out;
  for (const auto& e : env) {
    const auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    if (EqualFold(std::string_view(e).substr(0, eq), "RAVOZIZU_NMH_PIPE")) out = e.substr(eq + 1);
  }
  return out;
}

nlohmann::ordered_json Status::ToJSON() const {
  nlohmann::ordered_json j;
  j["state"] = state;
  j["engineVersion"] = engineVersion;
  j["protocolVersion"] = protocolVersion;
  j["agentPort"] = agentPort;
  j["bridgePort"] = bridgePort;
  j["pid"] = pid;
  j["restartCount"] = restartCount;
  j["daemonConnected"] = daemonConnected;
  j["degraded"] = degraded;
  j["endpointChanged"] = endpointChanged;
  if (lastError) j["lastError"] = lastError->ToJSON();
  return j;
}

nlohmann::ordered_json ConnectInfo::ToJSON() const {
  return {{"wsUrl", wsUrl}, {"token", token}, {"protocolVersion", protocolVersion}, {"engineVersion", engineVersion}};
}

Status Manager::statusLocked() const {
  Status s;
  s.state = state_;
  if (manifest_) {
    s.engineVersion = manifest_->EngineVersion;
    s.protocolVersion = manifest_->ProtocolVersion;
  }
  s.agentPort = agentPort_;
  s.bridgePort = bridgePort_;
  s.pid = pid_;
  s.restartCount = restartCount_;
  s.daemonConnected = daemonConnected_;
  s.degraded = degraded_;
  s.endpointChanged = endpointChanged_;
  s.lastError = InfoOf(lastErr_);
  return s;
}

Status Manager::GetStatus() {
  std::lock_guard l(mu_);
  return statusLocked();
}

void Manager::notify() {
  StatusCallback cb;
  Status s;
  {
    std::lock_guard l(mu_);
    cb = onStatus_;
    s = statusLocked();
  }
  if (cb) cb(s);
}

void Manager::setState(const State& to, std::string_view reason) {
  std::shared_ptr<managerLog> log;
  State from;
  {
    std::lock_guard l(mu_);
    if (!transitionAllowed(state_, to)) return;
    from = state_;
    state_ = to;
    log = mlog_;
  }
  if (log) log->Printf("state %s -> %s: %s", from, to, reason);
  notify();
}

void Manager::fail(const Error& err) {
  std::shared_ptr<managerLog> log;
  {
    std::lock_guard l(mu_);
    lastErr_ = err;
    state_ = StateFailed;
    log = mlog_;
  }
  if (log) log->Printf("failed: %s", err.Kind);
  closeLogs();
  notify();
}

void Manager::closeLogs() {
  std::shared_ptr<managerLog> m;
  std::shared_ptr<rotatingFile> a;
  {
    std::lock_guard l(mu_);
    m = std::move(mlog_);
    a = std::move(agentLog_);
  }
  if (m) (void)m->Close();
  if (a) (void)a->Close();
}

bool Manager::stopWasRequested() {
  std::lock_guard l(mu_);
  return stopRequested_;
}

Result<Status> Manager::Ensure(const Context& ctx) {
  if (initErr_) return Fail(initErr_->ToError());
  std::unique_lock l(mu_);
  for (;;) {
    if (state_ == StateRunning) return statusLocked();
    if (state_ == StateCrashloop)
      return Fail(MakeError(kKindCrashloop, "引擎连续重启失败,已停止自动重启,请手动重启"));
    if (state_ == StateStarting || state_ == StateStopping || state_ == StateExtracting ||
        state_ == StateRestarting) {
      auto sig = inFlight_;
      l.unlock();
      bool ok = true;
      if (sig) {
        ok = sig->Wait(ctx);
      } else if (!ctx.Done()) {
        std::this_thread::sleep_for(10ms);
      }
      if (!ok || ctx.Done()) return Fail(MakeError(kKindTimeout, "等待引擎状态超时", ctx.Err()));
      l.lock();
      continue;
    }
    break;
  }
  auto sig = std::make_shared<Signal>();
  inFlight_ = sig;
  stopRequested_ = false;
  auto cancel = std::make_shared<std::stop_source>();
  seqCancel_ = cancel;
  Context start = Context(cancel->get_token(), ctx.deadline()).WithTimeout(40s);
  State from = state_;
  const bool moved = transitionAllowed(state_, StateExtracting);
  if (moved) state_ = StateExtracting;
  auto log = mlog_;
  l.unlock();
  if (moved && log) log->Printf("state %s -> %s: ensure", from, StateExtracting);
  notify();
  // The caller's own cancellation ends the start as well.
  std::stop_callback follow(ctx.token(), [cancel] { cancel->request_stop(); });
  auto out = runStartSequence(start);
  cancel->request_stop();
  l.lock();
  if (inFlight_ == sig) inFlight_.reset();
  if (seqCancel_ == cancel) seqCancel_.reset();
  l.unlock();
  sig->Fire();
  return out;
}

Manager::engineHandles Manager::takeEngine() {
  std::lock_guard l(mu_);
  return {std::move(rpc_), std::move(proc_), std::move(job_), std::move(bridgeSrv_)};
}

void Manager::teardownFailedStart() {
  auto [rpc, proc, job, br] = takeEngine();
  {
    std::lock_guard l(mu_);
    pid_ = 0;
    nmhPipeRun_.clear();
  }
  if (rpc) (void)rpc->Close();
  if (br) (void)br->Close();
  if (job) (void)job->Terminate();
  if (proc) {
    (void)proc->Kill();
    if (!waitExit(*proc, 5s)) logf("teardownFailedStart: agent process did not exit in time");
  }
  if (job) (void)job->Close();
}

Result<Status> Manager::abortForStop() {
  teardownFailedStart();
  closeLogs();
  std::lock_guard l(mu_);
  return statusLocked();
}

void Manager::extractProgress(int64_t done, int64_t total) {
  logf("extract progress %d/%d", done, total);
  ExtractCallback cb;
  {
    std::lock_guard l(mu_);
    cb = onExtract_;
  }
  if (cb) cb(done, total);
}

Result<void> Manager::openLogs() {
  (void)MkdirAll(paths_.LogsDir, 0700);
  std::lock_guard l(mu_);
  if (!mlog_) {
    auto ml = newManagerLog(JoinPath(paths_.LogsDir, "manager.log"));
    if (!ml) return Fail(ml.error());
    mlog_ = std::move(*ml);
  }
  if (!agentLog_) {
    auto al = newRotatingFile(JoinPath(paths_.LogsDir, "agent.log"), kAgentLogMaxSize, kAgentLogBackups);
    if (!al) return Fail(al.error());
    agentLog_ = std::move(*al);
  }
  return {};
}

Result<Status> Manager::runStartSequence(const Context& ctx) {
  auto failWith = [&](const Error& err) -> Result<Status> {
    fail(err);
    return Fail(err.ToError());
  };
  setState(StateExtracting, "ensure");
  auto ex = ensureExtracted(
      *bundle_, [this](int64_t done, int64_t total) { extractProgress(done, total); }, paths_);
  if (!ex) return failWith(*asDlError(ex.error(), kKindExtract));
  if (ex->Manifest.ProtocolVersion != client::kProtocolVersion)
    return failWith(NewError(kKindIncompatible, Sprintf("引擎协议版本 %d 与客户端 %d 不一致",
                                                        ex->Manifest.ProtocolVersion, client::kProtocolVersion)));
  {
    std::lock_guard l(mu_);
    manifest_ = ex->Manifest;
  }
  if (auto r = openLogs(); !r) return failWith(NewError(kKindEngineConfig, "无法打开引擎日志文件", r.error()));
  if (stopWasRequested()) return abortForStop();
  if (ctx.Done()) return failWith(NewError(kKindTimeout, "等待引擎就绪超时", ctx.Err()));
  setState(StateStarting, "spawn");

  if (auto r = spawnAndWaitReady(ctx, ex->Dir, ex->Manifest); !r) {
    teardownFailedStart();
    if (stopWasRequested()) return abortForStop();
    return failWith(*asDlError(r.error(), kKindSpawn));
  }
  if (stopWasRequested()) return abortForStop();
  setState(StateRunning, "ready");
  auto cancel = std::make_shared<std::stop_source>();
  {
    std::lock_guard l(mu_);
    runStarted_ = std::chrono::steady_clock::now();
    superviseCancel_ = cancel;
  }
  ++workers_;
  std::thread([this] {
    bootstrapRunning();
    --workers_;
  }).detach();
  startSupervise(cancel);
  std::lock_guard l(mu_);
  return statusLocked();
}

Result<void> Manager::spawnAndWaitReady(const Context& ctx, const std::string& versionDir, const Manifest& m) {
  const ManifestFile* agentFile = m.FileByRole("agent");
  const ManifestFile* daemonFile = m.FileByRole("daemon");
  if (!agentFile) return Fail(MakeError(kKindEngineConfig, "manifest 缺少 agent 文件项"));
  spawnPlan plan;
  std::string lang;
  netproxy::Settings proxy;
  bool portChanged = false;
  {
    std::lock_guard l(mu_);
    auto port = resolvePort(agentPort_);
    if (!port) return Fail(MakeError(kKindPort, "无法分配引擎端口", port.error()));
    plan.agentPort = port->port;
    portChanged = port->changed;
  }
  auto daemonPort = pickFreePort();
  if (!daemonPort) return Fail(MakeError(kKindPort, "无法分配守护进程端口", daemonPort.error()));
  {
    std::lock_guard l(mu_);
    if (accessKey_.empty()) {
      auto k = generateAccessKey();
      if (!k) return Fail(MakeError(kKindEngineConfig, "无法生成访问密钥", k.error()));
      accessKey_ = *k;
    }
    lang = lang_;
    proxy = lastProxy_;
    agentPort_ = plan.agentPort;
    endpointChanged_ = portChanged;
    plan.key = accessKey_;
    plan.prevPid = readPidFile(paths_.PidFile).value_or(0);
  }
  if (!Exists(paths_.SeedFile)) {
    // The first run's engine configuration; later proxy changes go through the bootstrap patch.
    auto seed = followsDeckProxy() ? buildSeed(proxy) : fixedSeed();
    if (auto r = writeSeed(paths_.SeedFile, seed); !r)
      return Fail(MakeError(kKindEngineConfig, "无法写入 seed.json", r.error()));
  }
  const std::string daemonBin = daemonFile ? JoinPath(versionDir, daemonFile->Name) : "";
  plan.env = buildAgentEnv(paths_, plan.agentPort, *daemonPort, plan.key, paths_.SeedFile, daemonBin, lang,
                           nmhPipeFor(paths_));
  plan.program = JoinPath(versionDir, agentFile->Name);
  plan.dir = versionDir;
  auto proc = spawnAgent(plan);
  if (!proc) return Fail(proc.error());
  return waitReadyOrRetryOrphan(ctx, plan, *proc);
}

Result<std::shared_ptr<spawnedProcess>> Manager::spawnAgent(const spawnPlan& plan) {
  auto job = newEngineJob();
  if (!job) return Fail(MakeError(kKindSpawn, "无法创建进程 Job", job.error()));
  std::shared_ptr<rotatingFile> sink;
  {
    std::lock_guard l(mu_);
    sink = agentLog_;
  }
  auto started = startAgent(plan.program, plan.env, plan.dir, job->get(), sink, sink);
  if (!started) {
    (void)(*job)->Close();
    return Fail(started.error());
  }
  std::shared_ptr<spawnedProcess> proc(std::move(*started));
  const int pid = proc->Pid();
  (void)writePidFile(paths_.PidFile, pid);
  std::lock_guard l(mu_);
  job_ = std::move(*job);
  proc_ = proc;
  nmhPipeRun_ = agentEnvNmhPipe(plan.env);
  pid_ = pid;
  return proc;
}

namespace {

// Sleeps one poll interval; false when ctx ended meanwhile.
bool pollPause(const Context& ctx, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (ctx.Done()) return false;
    std::this_thread::sleep_for(10ms);
  }
  return !ctx.Done();
}

}  // namespace

Result<void> Manager::waitReadyOrRetryOrphan(const Context& ctx, const spawnPlan& plan,
                                             std::shared_ptr<spawnedProcess> proc) {
  const auto spawned = std::chrono::steady_clock::now();
  const std::string base = Sprintf("http://127.0.0.1:%d", plan.agentPort);
  std::optional<platform::process::ExitStatus> exit;
  for (;;) {
    if (!pollPause(ctx, 300ms)) return Fail(MakeError(kKindTimeout, "等待引擎就绪超时", ctx.Err()));
    if ((exit = proc->TryWait())) break;
    if (pingHealthy(ctx, base)) return dialAndSetupBridge(ctx, plan.agentPort, plan.key);
  }
  std::unique_ptr<engineJob> job;
  {
    std::lock_guard l(mu_);
    job = std::move(job_);
  }
  if (job) (void)job->Close();
  // An agent of an earlier run still holding the data folder makes the new one leave at once.
  if (exit->success() && plan.prevPid > 0 && std::chrono::steady_clock::now() - spawned < 3s) {
    if (auto orphan = orphanCandidate(plan.prevPid, paths_.BinRoot)) {
      killPid(*orphan);
      // Its hold on the folder ends only once it is dead and nothing it started still has the
      // lock open: a retry before that leaves again.
      waitDead(*orphan, 5s);
      waitLockFree(JoinPath(paths_.AgentDataDir, "agent.lock"), 5s);
      logf("killed orphan pid %d holding data dir, retrying spawn", *orphan);
      return spawnAndWaitReadyRetry(ctx, plan);
    }
  }
  return Fail(MakeError(kKindSpawn, "引擎进程立即退出", deck::Error(exit->String())));
}

Result<void> Manager::spawnAndWaitReadyRetry(const Context& ctx, const spawnPlan& plan) {
  auto proc = spawnAgent(plan);
  if (!proc) return Fail(proc.error());
  return waitPingAndDial(ctx, plan, *proc);
}

Result<void> Manager::waitPingAndDial(const Context& ctx, const spawnPlan& plan,
                                      std::shared_ptr<spawnedProcess> proc) {
  const std::string base = Sprintf("http://127.0.0.1:%d", plan.agentPort);
  for (;;) {
    if (pingHealthy(ctx, base)) return dialAndSetupBridge(ctx, plan.agentPort, plan.key);
    if (auto exit = proc->TryWait()) {
      std::unique_ptr<engineJob> job;
      {
        std::lock_guard l(mu_);
        job = std::move(job_);
      }
      if (job) (void)job->Close();
      return Fail(MakeError(kKindSpawn, "引擎进程立即退出", deck::Error(exit->String())));
    }
    if (!pollPause(ctx, 300ms)) return Fail(MakeError(kKindTimeout, "等待引擎就绪超时", ctx.Err()));
  }
}

namespace {

std::mutex g_dialMu;
DialFunc g_dial;
std::function<Result<int>()> g_bridgePort;

bool hasBridgePortPicker() {
  std::lock_guard l(g_dialMu);
  return static_cast<bool>(g_bridgePort);
}

Result<int> freshBridgePort() {
  std::function<Result<int>()> f;
  {
    std::lock_guard l(g_dialMu);
    f = g_bridgePort;
  }
  return f ? f() : pickFreePort();
}

DialFunc currentDial() {
  std::lock_guard l(g_dialMu);
  return g_dial ? g_dial : DialFunc(dialEngineSettling);
}

// The bridge on port, serving the running engine's agent.
Result<std::unique_ptr<bridge::Bridge>> startBridge(int port, bridge::Config cfg) {
  cfg.Addr = Sprintf("127.0.0.1:%d", port);
  auto b = bridge::New(std::move(cfg));
  if (auto r = b->Start(); !r) return Fail(r.error());
  return b;
}

}  // namespace

void setDialFunc(DialFunc f) {
  std::lock_guard l(g_dialMu);
  g_dial = std::move(f);
}

void setBridgePortPicker(std::function<Result<int>()> f) {
  std::lock_guard l(g_dialMu);
  g_bridgePort = std::move(f);
}

Result<std::unique_ptr<client::Client>> dialEngineSettling(const Context& ctx, const std::string& url,
                                                           const std::string& accessKey) {
  const auto first = std::chrono::steady_clock::now();
  for (;;) {
    auto c = client::Client::Dial(ctx, url, accessKey, "kavra-deck", ClientVersion, 0ms, 0ms);
    if (c || !Is(c.error(), platform::http::ErrBadHandshake) || std::chrono::steady_clock::now() - first >= 5s)
      return c;
    if (!pollPause(ctx, 100ms)) return c;
  }
}

Result<void> Manager::dialAndSetupBridge(const Context& ctx, int agentPort, const std::string& accessKey) {
  auto dialled = currentDial()(ctx, Sprintf("ws://127.0.0.1:%d/rpc", agentPort), accessKey);
  if (!dialled) {
    std::string kind = ErrorKind(dialled.error());
    if (kind.empty()) kind = ctx.Done() ? std::string(kKindTimeout) : std::string(kKindSpawn);
    return Fail(MakeError(kind, "与引擎握手失败", dialled.error()));
  }
  std::shared_ptr<client::Client> rpc(std::move(*dialled));
  auto token = newBridgeToken();
  if (!token) {
    (void)rpc->Close();
    return Fail(MakeError(kKindEngineConfig, "无法生成 bridge 会话令牌", token.error()));
  }
  bridge::Config cfg;
  int port = 0;
  bool changed = false;
  {
    std::lock_guard l(mu_);
    rpc_ = rpc;
    bridgeToken_ = *token;
    daemonConnected_ = true;
    Result<ResolvedPort> p = resolvePort(bridgePort_);
    if (hasBridgePortPicker()) {
      auto forced = freshBridgePort();
      p = forced ? Result<ResolvedPort>(ResolvedPort{*forced, false}) : Result<ResolvedPort>(Fail(forced.error()));
    }
    if (!p) {
      rpc_.reset();
      (void)rpc->Close();
      return Fail(MakeError(kKindPort, "无法分配 bridge 端口", p.error()));
    }
    port = p->port;
    changed = p->changed;
    cfg.SessionToken = *token;
    cfg.AllowedOrigins = allowedOrigins_;
  }
  cfg.Upstream = [this]() -> Result<bridge::UpstreamTarget> {
    std::lock_guard l(mu_);
    if (state_ != StateRunning) return Fail("dl-busy: engine not running");
    return bridge::UpstreamTarget{Sprintf("ws://127.0.0.1:%d/rpc", agentPort_), accessKey_};
  };
  cfg.Ready = [this] {
    std::lock_guard l(mu_);
    return state_ == StateRunning;
  };
  cfg.Logger = [this](std::string_view line) { logf("%s", line); };
  auto b = startBridge(port, cfg);
  if (!b) {
    // The remembered port is taken: one fresh port, and the endpoint has moved.
    auto fresh = freshBridgePort();
    if (fresh) {
      port = *fresh;
      changed = true;
      b = startBridge(port, cfg);
    } else {
      b = Fail(fresh.error());
    }
  }
  if (!b) {
    {
      std::lock_guard l(mu_);
      rpc_.reset();
    }
    (void)rpc->Close();
    Error e = NewError(kKindPort, "无法启动 bridge 中继", b.error());
    if (auto owner = sysprofile::LookupListener(Context().WithTimeout(5s), port); owner && owner->found)
      e.PortOwner = owner->use.Process.empty() ? Sprintf("pid %d", owner->use.PID) : owner->use.Process;
    return Fail(e.ToError());
  }
  attachMCP(**b);
  diskState st;
  Result<std::string> sealed = Fail("unsealed");
  {
    std::lock_guard l(mu_);
    bridgeSrv_ = std::move(*b);
    bridgePort_ = port;
    endpointChanged_ = endpointChanged_ || changed;
    sealed = secretbox::Seal(accessKey);
    const bool had = loadDiskState(paths_.StateFile).HadActiveTasks;
    st.EngineVersion = manifest_ ? manifest_->EngineVersion : "";
    st.AgentPort = agentPort;
    st.BridgePort = port;
    st.HadActiveTasks = had;
  }
  if (sealed) {
    st.SealedAccessKey = *sealed;
    (void)saveDiskState(paths_.StateFile, st);
  }
  return {};
}

void Manager::bootstrapRunning() {
  std::shared_ptr<client::Client> rpc;
  netproxy::Settings proxy;
  bool hadProxy;
  {
    std::lock_guard l(mu_);
    rpc = rpc_;
    proxy = lastProxy_;
    hadProxy = hadProxy_;
  }
  if (!rpc) return;
  const Context ctx = Context().WithTimeout(10s);
  // The host decides these, not the engine's own defaults.
  (void)rpc->PatchPreferences(ctx, client::Json{{"general.auto_check_update", false},
                                                {"analytics_enabled", false},
                                                {"download.notify_on_complete", false},
                                                {"general.clipboard_watch", false}});
  if (hadProxy && followsDeckProxy()) (void)rpc->PatchConfig(ctx, mapProxySettings(proxy));
}

bool pingHealthy(const Context& ctx, const std::string& baseURL) {
  auto p = client::Ping(ctx.WithTimeout(2s), baseURL);
  return p && p->Success;
}

std::optional<int> orphanCandidate(int pid, const std::string& root) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return std::nullopt;
  auto exe = processImagePath(pid);
  if (!exe) return std::nullopt;
  const std::string r = CleanPath(root);
  const std::string e = CleanPath(*exe);
  if (e == r || e.starts_with(r + "/")) return pid;
  return std::nullopt;
}

void killPid(int pid) {
  if (pid > 0) (void)::kill(pid, SIGKILL);
}

bool waitLockFree(const std::string& path, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // no lock file: nobody holds it
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);  // lets go of the lock taken just now
    if (free) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool waitDead(int pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // A dead child its parent has not reaped yet holds nothing any more.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    if (const auto close = line.rfind(')'); close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
      return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

Result<std::string> newBridgeToken() {
  auto raw = RandomBytes(32);
  if (!raw) return Fail(raw.error());
  return RawURLEncoding.Encode(*raw);
}

std::optional<bool> Manager::queryHadActiveTasks(client::Client* rpc) {
  if (!rpc) return std::nullopt;
  client::Json out;
  if (!rpc->Call(Context().WithTimeout(5s), "daemon.task.list", std::nullopt, &out)) return std::nullopt;
  const client::Json* list = &out;
  if (out.is_object()) {
    for (const char* k : {"tasks", "items"})
      if (out.contains(k)) list = &out[k];
  }
  if (!list->is_array()) return false;
  for (const auto& t : *list) {
    const int s = t.is_object() ? t.value("status", -1) : -1;
    if (s == 0 || s == 1 || s == 5) return true;
  }
  return false;
}

void Manager::persistHadActiveTasks(bool had) {
  diskState st = loadDiskState(paths_.StateFile);
  st.HadActiveTasks = had;
  (void)saveDiskState(paths_.StateFile, st);
}

Result<void> Manager::Stop() {
  std::unique_lock l(mu_);
  while (state_ == StateStopping) {
    auto sig = inFlight_;
    l.unlock();
    if (sig) {
      sig->Wait(Context());
      return {};
    }
    std::this_thread::sleep_for(5ms);
    l.lock();
  }
  if (state_ != StateRunning && state_ != StateStarting && state_ != StateExtracting &&
      state_ != StateRestarting)
    return {};
  auto cancel = std::move(seqCancel_);
  auto prev = inFlight_;
  auto mine = std::make_shared<Signal>();
  inFlight_ = mine;
  stopRequested_ = true;
  state_ = StateStopping;
  l.unlock();
  notify();
  if (cancel) cancel->request_stop();
  if (prev) prev->Wait(Context());

  auto [rpc, proc, job, br] = takeEngine();
  std::shared_ptr<std::stop_source> supervise;
  {
    std::lock_guard g(mu_);
    supervise = std::move(superviseCancel_);
  }
  auto had = queryHadActiveTasks(rpc.get());
  if (supervise) supervise->request_stop();
  if (rpc) {
    (void)rpc->Shutdown(Context().WithTimeout(5s));
    (void)rpc->Close();
  }
  if (br) (void)br->Close();
  if (proc && !waitExit(*proc, 5s)) {
    if (job) {
      if (auto t = job->Terminate(); !t) logf("job.Terminate failed during stop: %v", t.error().message());
    }
    (void)proc->Kill();
    if (!waitExit(*proc, 5s)) logf("agent process did not exit after graceful stop + kill; giving up waiting");
  }
  if (job) (void)job->Close();
  {
    std::lock_guard g(mu_);
    state_ = StateStopped;
    pid_ = 0;
    nmhPipeRun_.clear();
    stopRequested_ = false;
    lastErr_.reset();
  }
  logf("stopped");
  if (had) persistHadActiveTasks(*had);
  closeLogs();
  notify();
  {
    std::lock_guard g(mu_);
    if (inFlight_ == mine) inFlight_.reset();
  }
  mine->Fire();
  return {};
}

Result<Status> Manager::Restart(const Context& ctx) {
  (void)Stop();
  {
    std::lock_guard l(mu_);
    crash_.reset();
    restartCount_ = 0;
    lastErr_.reset();
    if (state_ == StateCrashloop) state_ = StateStopped;
  }
  return Ensure(ctx);
}

void Manager::startSupervise(std::shared_ptr<std::stop_source> cancel) {
  ++workers_;
  std::thread([this, cancel] {
    runSupervise(cancel->get_token());
    --workers_;
  }).detach();
}

void Manager::runSupervise(std::stop_token stop) {
  std::shared_ptr<spawnedProcess> proc;
  {
    std::lock_guard l(mu_);
    proc = proc_;
  }
  if (!proc) return;
  int misses = 0;
  std::chrono::steady_clock::time_point firstMiss{};  // zero: no miss in this run
  auto nextTick = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    if (stop.stop_requested()) return;
    if (auto exit = proc->TryWait()) {
      {
        std::lock_guard l(mu_);
        if (state_ == StateStopping || state_ == StateStopped) return;
      }
      logf("agent exited unexpectedly: %v", exit->String());
      killCurrent();
      triggerRestart("process exited");
      return;
    }
    if (std::chrono::steady_clock::now() < nextTick) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    nextTick = std::chrono::steady_clock::now() + 5s;
    int port;
    bool stable;
    {
      std::lock_guard l(mu_);
      port = agentPort_;
      stable = runStarted_ != std::chrono::steady_clock::time_point{} &&
               std::chrono::steady_clock::now() - runStarted_ > 600s;
    }
    if (pingHealthy(Context(stop), Sprintf("http://127.0.0.1:%d", port))) {
      std::lock_guard l(mu_);
      degraded_ = false;
      if (stable) {
        crash_.reset();
        restartCount_ = 0;
      }
      misses = 0;
      firstMiss = {};
      continue;
    }
    if (stop.stop_requested()) return;
    const auto now = std::chrono::steady_clock::now();
    if (firstMiss == std::chrono::steady_clock::time_point{}) {
      firstMiss = now;
    } else if (now - firstMiss > 60s) {
      std::lock_guard l(mu_);
      degraded_ = true;
    }
    if (++misses >= 3) {
      logf("health check failed %d times, restarting", misses);
      killCurrent();
      triggerRestart("health check failed");
      return;
    }
  }
}

void Manager::killCurrent() {
  auto [rpc, proc, job, br] = takeEngine();
  if (rpc) (void)rpc->Close();
  if (br) (void)br->Close();
  if (job) (void)job->Terminate();
  if (proc) (void)proc->Kill();
  if (job) (void)job->Close();
}

void Manager::triggerRestart(std::string_view reason) {
  std::unique_lock l(mu_);
  if (state_ == StateStopping || state_ == StateStopped) return;
  auto [count, limit] = crash_.record(std::chrono::steady_clock::now());
  restartCount_ = count;
  auto log = mlog_;
  l.unlock();
  if (log) log->Printf("restart #%d (%s)", count, reason);
  l.lock();
  if (limit) {
    state_ = StateCrashloop;
    lastErr_ = NewError(kKindCrashloop, "引擎连续重启失败,已停止自动重启");
    l.unlock();
    closeLogs();
    notify();
    return;
  }
  state_ = StateRestarting;
  auto sig = std::make_shared<Signal>();
  inFlight_ = sig;
  auto cancel = std::make_shared<std::stop_source>();
  seqCancel_ = cancel;
  auto backoff = backoff_;
  l.unlock();
  notify();
  struct Done {
    Manager* m;
    std::shared_ptr<Signal> sig;
    std::shared_ptr<std::stop_source> cancel;
    ~Done() {
      {
        std::lock_guard g(m->mu_);
        if (m->inFlight_ == sig) m->inFlight_.reset();
        if (m->seqCancel_ == cancel) m->seqCancel_.reset();
      }
      cancel->request_stop();
      sig->Fire();
    }
  } done{this, sig, cancel};
  const auto wait = backoff ? backoff(count - 1) : nextBackoff(count - 1);
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (cancel->stop_requested()) return;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now(), 10ms));
  }
  {
    std::lock_guard g(mu_);
    if (state_ != StateRestarting || cancel->stop_requested()) return;
    stopRequested_ = false;
  }
  auto r = runStartSequence(Context(cancel->get_token()).WithTimeout(40s));
  if (!r) logf("restart attempt failed: %v", r.error().message());
}

Result<void> Manager::call(const Context& ctx, std::string_view method, const client::Json& params,
                          client::Json* out) {
  std::shared_ptr<client::Client> c;
  {
    std::lock_guard l(mu_);
    if (state_ != StateRunning || !rpc_) return Fail(MakeError(kKindBusy, kNotRunning));
    c = rpc_;
  }
  return c->Call(ctx, method, params, out);
}

Result<void> Manager::callRunning(const Context& ctx, std::string_view method) {
  std::shared_ptr<client::Client> c;
  {
    std::lock_guard l(mu_);
    if (state_ == StateRunning) c = rpc_;
  }
  if (!c) return Fail(MakeError(kKindBusy, kNotRunning));
  return c->Call(ctx, method, std::nullopt);
}

Result<void> Manager::PauseAll(const Context& ctx) { return callRunning(ctx, "daemon.task.pauseAll"); }
Result<void> Manager::ResumeAll(const Context& ctx) { return callRunning(ctx, "daemon.task.resumeAll"); }

std::shared_ptr<dlengine::EventSource> Manager::EventSource() {
  std::lock_guard l(mu_);
  if (state_ != StateRunning || !rpc_) return nullptr;
  return sourceOf(rpc_);
}

Result<std::string> Manager::CreateTask(const Context& ctx, const client::CreateTaskRequest& req) {
  client::Json out;
  if (auto r = call(ctx, "daemon.task.create", client::Json{{"request", req.ToJSON()}}, &out); !r) return Fail(r.error());
  return out.is_object() ? out.value("taskId", "") : std::string();
}

Result<client::TaskDTO> Manager::GetTask(const Context& ctx, const std::string& taskId) {
  client::Json out;
  if (auto r = call(ctx, "daemon.task.get", client::Json{{"taskId", taskId}}, &out); !r) return Fail(r.error());
  return client::TaskDTO::FromJSON(out);
}

Result<void> Manager::CancelTask(const Context& ctx, const std::string& taskId) {
  return call(ctx, "daemon.task.delete", client::Json{{"taskId", taskId}, {"deleteFiles", true}});
}

Result<void> Manager::ForgetTask(const Context& ctx, const std::string& taskId) {
  return call(ctx, "daemon.task.delete", client::Json{{"taskId", taskId}, {"deleteFiles", false}});
}

}  // namespace deck::dlengine
