#include "proxycore/supervisor.h"

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "proxycore/redact.h"

namespace deck::proxycore {

namespace {

constexpr auto kStopWait = std::chrono::seconds(3);

bool finished(const SessionStatus& st) { return st.State == "exited" || st.State == "failed"; }

Error notManaged() { return ErrNotManaged(); }

std::string sessionID(const Time& t, uint64_t seq) {
  const CivilTime c = t.UTC().Civil();
  return Sprintf("%04d%02d%02dT%02d%02d%02d-%d", c.year, c.month, c.day, c.hour, c.minute, c.second, seq);
}

}  // namespace

void Supervisor::doneSignal::complete() {
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
}

bool Supervisor::doneSignal::waitFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, d, [this] { return done; });
}

std::string quoteArg(std::string_view arg) {
  if (arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  for (unsigned char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += Sprintf("\\x%02x", int(c));
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += quoteArg(a);
  }
  return out;
}

Supervisor::Supervisor(std::string logs_dir, Deps deps, Launcher launch, std::function<Time()> now)
    : logsDir_(std::move(logs_dir)), deps_(std::move(deps)), launch_(std::move(launch)), now_(std::move(now)) {
  if (!now_) now_ = deps_.Now ? deps_.Now : std::function<Time()>([] { return deck::Now(); });
}

Supervisor::~Supervisor() {
  StopAll();
  std::vector<std::thread> watchers;
  {
    std::lock_guard lock(mu_);
    watchers.swap(watchers_);
  }
  for (auto& t : watchers) {
    if (t.joinable()) t.join();
  }
}

void Supervisor::SetOnStatus(std::function<void(const SessionStatus&)> callback) {
  std::lock_guard lock(mu_);
  onStatus_ = std::move(callback);
}

Result<CommandPreview> Supervisor::Preview(const Context& ctx, const StartSpec& spec) {
  const coreSpec* row = specOf(spec.Kind);
  if (!row) return Fail("proxycore: unknown core kind");
  if (row->gui) return Fail(Sprintf("%s 是图形客户端,请从其自身界面启动", std::string(row->name)));
  CommandPreview p;
  p.LogDir = logsDir_;
  const std::string exe(TrimSpace(spec.ExePath));
  const std::string config(TrimSpace(spec.ConfigPath));
  if (exe.empty() || config.empty()) {
    p.Reason = "请先选择程序与配置文件";
    return p;
  }
  if (deps_.Stat) {
    auto fi = deps_.Stat(exe);
    if (!fi || fi->IsDir) {
      p.Reason = "程序文件不存在";
      return p;
    }
    auto ci = deps_.Stat(config);
    if (!ci || ci->IsDir) {
      p.Reason = "配置文件不存在";
      return p;
    }
  }
  for (auto a : row->runArgs) p.Args.push_back(ReplaceAll(std::string(a), "{config}", config));
  p.Display = quoteArg(exe) + " " + joinArgs(p.Args);
  if (!deps_.runner) {
    p.Reason = "无法运行版本命令识别程序";
    return p;
  }
  auto [version, ok] = identify(ctx, exe, deps_, *row);
  p.Version = version;
  p.Identified = ok;
  if (!ok) p.Reason = "这个程序的版本输出里没有 " + std::string(row->name) + " 的名字,为安全起见不托管启动";
  auto data = ReadConfig(config, deps_);
  if (data) {
    auto inbounds = ParseLocalInbounds(row->configFormat, *data);
    if (inbounds) {
      p.Inbounds = std::move(*inbounds);
    } else if (p.Reason.empty()) {
      p.Reason = "配置解析失败:" + inbounds.error().message();
    }
  } else if (p.Reason.empty()) {
    p.Reason = data.error().Is(ErrReadLimit()) ? "配置文件超过 2MB,未解析(入口信息通常在很小的配置里)" : "配置文件无法读取";
  }
  return p;
}

Result<SessionStatus> Supervisor::Start(const Context& ctx, const StartSpec& spec, SessionStatus* partial) {
  // Managed starts need a kill-on-close job, which Windows and Linux both give.
  if (deps_.GOOS != "windows" && deps_.GOOS != "linux") {
    return Fail("proxycore: managed start/stop is only supported where kill-on-close jobs exist");
  }
  auto preview = Preview(ctx, spec);
  if (!preview) return Fail(preview.error());
  if (!preview->Identified) {
    static const Error& notIdentified = *new Error("proxycore: executable not identified as the selected core");
    return Fail(Errorf("%w: %s", notIdentified, preview->Reason));
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("托管器已关停,不再启动新会话");
  }
  pruneFinished();
  const Time now = now_();
  const std::string id = sessionID(now, ++seq_);
  const std::string logPath = JoinPath(logsDir_, "session-" + id + ".log");
  auto rot = logfile::NewRotating(logPath, kSessionLogSize, kSessionLogBackups);
  if (!rot) return Fail(Errorf("无法创建会话日志: %w", rot.error()));
  auto s = std::make_shared<session>();
  s->log = std::shared_ptr<logfile::Rotating>(std::move(*rot));
  s->status.ID = id;
  s->status.Kind = spec.Kind;
  s->status.ExePath = std::string(TrimSpace(spec.ExePath));
  s->status.ConfigPath = std::string(TrimSpace(spec.ConfigPath));
  s->status.State = "starting";
  s->status.StartedAt = FormatRFC3339(now);
  s->status.LogPath = logPath;
  {
    std::lock_guard lock(mu_);
    sessions_[id] = s;
  }
  emit(statusOf(id));
  if (partial) *partial = statusOf(id);

  auto launched = launch_(s->status.ExePath, preview->Args, ParentDir(s->status.ConfigPath), s->log);
  if (!launched) {
    (void)s->log->Close();
    const std::string msg = "启动失败:" + launched.error().message();
    update(id, [&](session& x) {
      x.status.State = "failed";
      x.status.Error = msg;
    });
    s->done->complete();
    SessionStatus st = statusOf(id);
    emit(st);
    if (partial) *partial = st;
    return Fail(Error(msg, launched.error()));
  }
  std::shared_ptr<managedProc> proc(std::move(*launched));
  bool stopRequested = false;
  update(id, [&](session& x) {
    x.proc = proc;
    x.status.PID = proc->PID();
    x.status.State = "running";
    stopRequested = x.stopRequested;
  });
  SessionStatus st = statusOf(id);
  emit(st);
  {
    std::lock_guard lock(mu_);
    watchers_.emplace_back([this, id, s, proc] { watch(id, s, proc); });
  }
  if (partial) *partial = st;
  if (!stopRequested) return st;
  if (auto k = proc->Kill(); !k) {
    if (partial) *partial = statusOf(id);
    return Fail(Errorf("启动过程中收到停止请求,但终止失败: %w", k.error()));
  }
  s->done->waitFor(kStopWait);
  if (partial) *partial = statusOf(id);
  return Fail("启动过程中已被停止");
}

void Supervisor::watch(std::string id, std::shared_ptr<session> s, std::shared_ptr<managedProc> proc) {
  auto [code, err] = proc->Wait();
  (void)s->log->Close();
  proc->Release();
  update(id, [&](session& x) {
    x.status.ExitCode = code;
    if (!x.stopRequested && err && code != 0) {
      x.status.State = "failed";
      x.status.Error = Sprintf("进程异常退出(退出码 %d)", code);
    } else {
      x.status.State = "exited";
    }
  });
  s->done->complete();
  emit(statusOf(id));
}

Result<void> Supervisor::Stop(const std::string& id) {
  std::shared_ptr<session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return Fail(notManaged());
    if (finished(it->second->status)) return {};
    it->second->stopRequested = true;
    s = it->second;
  }
  std::shared_ptr<managedProc> proc;
  {
    std::lock_guard lock(mu_);
    proc = s->proc;
  }
  if (!proc) return {};
  if (auto k = proc->Kill(); !k) return Fail(Errorf("停止失败: %w", k.error()));
  if (!s->done->waitFor(kStopWait)) return Fail("进程在限定时间内没有退出");
  return {};
}

void Supervisor::StopAll() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  for (const auto& st : Sessions()) (void)Stop(st.ID);
}

std::vector<SessionStatus> Supervisor::Sessions() {
  std::lock_guard lock(mu_);
  std::vector<SessionStatus> out;
  for (const auto& [id, s] : sessions_) out.push_back(s->status);  // the map is ordered by id
  return out;
}

std::optional<std::string> Supervisor::ManagedSession(int pid) {
  if (pid <= 0) return std::nullopt;
  std::lock_guard lock(mu_);
  for (const auto& [id, s] : sessions_) {
    if (s->status.PID == pid && s->status.State == "running") return id;
  }
  return std::nullopt;
}

Result<std::vector<std::string>> Supervisor::LogTail(const std::string& id, int lines) {
  std::string path;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return Fail(notManaged());
    path = it->second->status.LogPath;
  }
  lines = std::clamp(lines, 1, 500);
  auto got = logfile::LastLines(path, lines, kLogTailBudget);
  if (!got) return Fail("日志无法读取");
  return RedactAll(*got);
}

SessionStatus Supervisor::statusOf(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? SessionStatus{} : it->second->status;
}

void Supervisor::update(const std::string& id, const std::function<void(session&)>& change) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) change(*it->second);
}

void Supervisor::emit(const SessionStatus& st) {
  std::function<void(const SessionStatus&)> cb;
  {
    std::lock_guard lock(mu_);
    cb = onStatus_;
  }
  if (cb) cb(st);
}

void Supervisor::pruneFinished() {
  std::set<std::string, std::less<>> live;
  {
    std::lock_guard lock(mu_);
    std::vector<std::string> done;
    for (const auto& [id, s] : sessions_) {
      if (finished(s->status)) {
        done.push_back(id);
      } else {
        live.insert(s->status.LogPath);
      }
    }
    std::sort(done.begin(), done.end());
    for (size_t i = 0; i + kKeepFinished < done.size(); ++i) sessions_.erase(done[i]);
  }
  logfile::Prune(logsDir_, "session-", kKeepFinished, live);
}

}  // namespace deck::proxycore
