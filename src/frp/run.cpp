// The tunnel client supervised by the manager: refused until a matching
// deployment exists, started with frpc.toml and a masked, rotating log, read
// line by line to know whether the tunnel is connected, and stopped on
// request. There is no automatic restart: an exit nobody asked for is
// recorded with its reason and the user starts it again.
#include <condition_variable>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "frp/manager.h"

namespace deck::frp {

namespace {

constexpr int64_t kLogMaxBytes = int64_t{2} << 20;
constexpr int kLogBackups = 3;
constexpr auto kExitWait = std::chrono::seconds(10);
constexpr std::string_view kDirHint = "检查磁盘空间与目录权限后重试";

}  // namespace

// What one launched client signals to whoever waits for it.
struct Manager::clientRun {
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;                  // the first "start proxy success"
  bool connected = false;              // what its latest line says; kept here as lines may come
                                       // before the run is the manager's current one
  std::optional<std::string> failure;  // at most one failure line, never waited for
  bool exited = false;                 // the watcher has done its bookkeeping

  bool waitExited(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return exited; });
  }
};

Manager::~Manager() {
  Shutdown();
  std::vector<std::thread> watchers;
  {
    std::lock_guard lock(mu_);
    watchers.swap(watchers_);
  }
  for (auto& w : watchers) {
    if (w.joinable()) w.join();
  }
}

bool Manager::isRunning() {
  std::lock_guard lock(mu_);
  return proc_ != nullptr;
}

Result<void> Manager::Start(const Context& ctx, const LocalPorts& ports) {
  std::lock_guard op(opMu_);
  if (isRunning()) return {};
  auto r = startLocked(ctx, ports);
  if (r) return r;
  // Whatever the failed attempt launched goes with it.
  (void)stopLocked();
  auto [msg, hint] = splitUserError(r.error());
  std::lock_guard lock(mu_);
  lastErr_ = msg;
  lastHint_ = hint;
  return r;
}

Result<void> Manager::startLocked(const Context& ctx, const LocalPorts& ports) {
  if (installing_.load()) return Fail(userError("frpc 还在下载", "等下载完成后再启动隧道"));
  if (!binaryInstalled()) return Fail(userError("还没有下载 frpc", "先点「下载 frpc」,完成后再启动隧道"));
  if (deploying_.load()) return Fail(userError("正在部署 VPS", "等部署完成后再启动隧道"));

  Config cfg;
  secretSet sec;
  bool deployed = false, redeploy = false, caMatches = false, pinnedCA = false;
  std::string caCert;
  {
    std::lock_guard lock(mu_);
    cfg = st_.cfg;
    sec = st_.sec;
    std::tie(deployed, redeploy) = deployedLocked();
    caMatches = caMatchesLocked();
    pinnedCA = st_.deployed && !st_.deployed->caFingerprint.empty();
    caCert = st_.tls.CACert;
  }
  if (redeploy) {
    return Fail(userError(caMatches ? "VPS 地址或域名改过了,VPS 上的中继还是旧配置"
                                    : "隧道控制连接的证书已更换,VPS 上还是旧证书",
                          "点「部署到 VPS」重新部署一次,再启动隧道"));
  }
  if (!deployed) {
    return Fail(userError("还没有把中继部署到 VPS", "先填好 VPS 信息,点「预览部署脚本」并完成部署,再启动隧道"));
  }
  std::optional<TLSVerify> verify;
  if (pinnedCA) {
    auto path = writeCAFile(caCert);
    if (!path) return Fail(path.error());
    verify = TLSVerify{*path, tlsServerName(cfg)};
  }
  auto text = renderFRPC(verify, cfg, ports);
  if (!text) return Fail(userError("生成 frpc 配置失败:" + text.error().message(), "检查 VPS 地址与域名后重新保存"));
  const std::string cfgPath = JoinPath(dataDir_, "frpc.toml");
  if (auto w = atomicfile::WriteFile(cfgPath, *text, 0600); !w) {
    return Fail(userError("无法写入 frpc 配置:" + w.error().message(), std::string(kDirHint)));
  }
  auto log = logfile::NewRotating(logPath_, kLogMaxBytes, kLogBackups);
  if (!log) return Fail(userError("无法创建隧道日志:" + log.error().message(), std::string(kDirHint)));
  const std::string header = Sprintf("\n=== %s 启动隧道 frpc %s → %s ===\n", FormatRFC3339(opts_.Now->Now().Local()),
                                     kFRPVersion, cfg.Host);
  if (auto h = (*log)->Write(header); !h) {
    return Fail(userError("无法创建隧道日志:" + h.error().message(), std::string(kDirHint)));
  }

  auto run = std::make_shared<clientRun>();
  auto out = std::make_shared<redactWriter>(std::move(*log),
                                            std::vector<std::string>{sec.Token, sec.Password, sec.KeyPassphrase},
                                            [this, run](const std::string& line) { onLine(run, line); });
  LaunchSpec spec;
  spec.Exe = binPath();
  spec.Args = {"-c", cfgPath};
  spec.Dir = dataDir_;
  spec.Env = buildEnv(goos_, opts_.Environ(), sec.Token);
  spec.Out = [out](std::string_view data) { (void)out->Write(data); };
  auto proc = opts_.Launch(spec);
  if (!proc) {
    (void)out->Close();
    return Fail(userError("无法启动 frpc:" + proc.error().message(),
                          "确认杀毒软件没有拦截 " + spec.Exe + " 后重试;若反复失败,删除该文件后重新下载"));
  }
  {
    std::lock_guard lock(mu_);
    proc_ = *proc;
    run_ = run;
    stopping_ = false;
    startedAt_ = opts_.Now->Now();
    {
      std::lock_guard l(run->mu);  // mu_ before a run's lock, as in onLine
      connected_ = run->connected;
    }
    ports_ = ports;
    lastErr_.clear();
    lastHint_.clear();
    watchers_.emplace_back([this, p = *proc, run, out]() mutable { watch(std::move(p), run, out); });
  }

  const auto until = std::chrono::steady_clock::now() + opts_.StartTimeout;
  std::unique_lock lock(run->mu);
  std::stop_token token = ctx.token();
  auto deadline = until;
  if (ctx.deadline() && *ctx.deadline() < deadline) deadline = *ctx.deadline();
  run->cv.wait_until(lock, token, deadline, [&] { return run->ready || run->failure || run->exited; });
  if (run->ready) return {};
  if (run->failure) {
    const std::string line = *run->failure;
    lock.unlock();
    return Fail(frpcFailure(line));
  }
  if (run->exited) {
    lock.unlock();
    std::lock_guard l(mu_);
    if (!lastErr_.empty()) return Fail(userError(lastErr_, lastHint_));
    return Fail(userError("frpc 启动后立即退出", "打开隧道日志 " + logPath_ + " 查看原因"));
  }
  lock.unlock();
  if (auto why = ctx.Err()) return Fail(userError("启动隧道被取消", "重新点「启动隧道」", *why));
  // Still quiet after the limit: it keeps running and the log tells later.
  return {};
}

void Manager::onLine(const std::shared_ptr<clientRun>& run, const std::string& line) {
  const std::string low = ToLowerASCII(line);
  auto setConnected = [&](bool on) {
    std::lock_guard lock(mu_);
    {
      std::lock_guard l(run->mu);
      run->connected = on;
    }
    if (run_ == run) connected_ = on;
  };
  // Signals the start that may be waiting; only the first of each kind counts.
  auto signal = [&](auto&& update) {
    std::lock_guard l(run->mu);
    if (update()) run->cv.notify_all();
  };
  if (Contains(low, "start proxy success")) {
    setConnected(true);
    signal([&] { return !std::exchange(run->ready, true); });
    return;
  }
  if (Contains(low, "start error")) {
    setConnected(false);
    signal([&] {
      if (run->failure) return false;
      run->failure = line;
      return true;
    });
    return;
  }
  for (std::string_view w : {"try to reconnect", "try to connect to server", "control is closed", "connect to server error"}) {
    if (Contains(low, w)) return setConnected(false);
  }
}

void Manager::watch(std::shared_ptr<Process> proc, std::shared_ptr<clientRun> run, std::shared_ptr<redactWriter> out) {
  const ExitResult exit = proc->Wait();
  proc->Release();
  // The writer's lock comes before mu_: it is closed before mu_ is taken.
  (void)out->Close();
  const std::string summary = logTailSummary(logPath_);
  {
    std::lock_guard lock(mu_);
    if (run_ == run) {
      proc_.reset();
      run_.reset();
      connected_ = false;
      if (!stopping_) {
        if (!summary.empty()) {
          auto [msg, hint] = splitUserError(frpcFailure(summary));
          lastErr_ = Sprintf("隧道意外退出(退出码 %d):%s", exit.code, msg);
          lastHint_ = hint;
        } else {
          lastErr_ = Sprintf("隧道意外退出(退出码 %d)", exit.code);
          lastHint_ = "点「启动隧道」重试;若反复出现,打开日志 " + logPath_ + " 查看原因";
        }
      }
      stopping_ = false;
    }
  }
  // The last hold on the process: it is reaped before anyone hears it ended.
  proc.reset();
  std::lock_guard l(run->mu);
  run->exited = true;
  run->cv.notify_all();
}

Result<void> Manager::Stop() {
  std::lock_guard op(opMu_);
  return stopLocked();
}

void Manager::Shutdown() { (void)Stop(); }

Result<void> Manager::stopLocked() {
  std::shared_ptr<Process> proc;
  std::shared_ptr<clientRun> run;
  {
    std::lock_guard lock(mu_);
    if (!proc_) return {};
    proc = proc_;
    run = run_;
    stopping_ = true;
  }
  if (proc->Interrupt() && run->waitExited(opts_.StopGrace)) return {};
  const std::string hint = "在任务管理器里结束 " + clientName() + " 进程,或重启 Deck";
  if (auto k = proc->Kill(); !k) return Fail(userError("停止隧道失败:" + k.error().message(), hint, k.error()));
  if (!run->waitExited(kExitWait)) return Fail(userError("隧道进程没有按时退出", hint));
  return {};
}

Result<void> Manager::restartIfRunning(const Context& ctx) {
  LocalPorts ports;
  {
    std::lock_guard op(opMu_);
    {
      std::lock_guard lock(mu_);
      if (!proc_) return {};
      ports = ports_;
    }
    if (auto r = stopLocked(); !r) return r;
  }
  return Start(ctx, ports);
}

}  // namespace deck::frp
