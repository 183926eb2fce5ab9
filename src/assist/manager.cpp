#include "assist/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "applog/applog.h"
#include "assist/resolve.h"
#include "base/encoding.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

extern char** environ;

namespace deck::assist {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kPlanInstruction =
    "你正处于「预检」阶段:只读,不要修改任何项目文件。请用简体中文给出:\n"
    "1. 计划:要做的步骤(简洁)。\n"
    "2. 会改动或新建的文件:用反引号写出相对路径。\n"
    "3. 做不到或需要用户确认的事:如缺信息、需要执行有副作用的命令、需要联网等。\n"
    "不要开始执行。";
bool IsTempName(const std::string& name) {
  return (HasPrefix(name, "assist-sys-") && HasSuffix(name, ".txt")) ||
         (HasPrefix(name, "assist-mcp-") && HasSuffix(name, ".json"));
}

// A private folder for files that may carry secrets: created 0700; false
// when it is a link, not a folder, or another user's.
bool PrivateDir(std::string& dir) {
  if (dir.empty()) {
    const char* rt = std::getenv("XDG_RUNTIME_DIR");
    if (rt != nullptr && *rt == '/') {
      dir = (fs::path(rt) / "kavra-deck").string();
    } else {
      std::error_code ec;
      fs::path base = fs::temp_directory_path(ec);
      if (ec) base = "/tmp";
      dir = (base / ("kavra-deck-" + std::to_string(::getuid()))).string();
    }
  }
  std::error_code ec;
  fs::create_directories(fs::path(dir).parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    applog::Printf("assist: cannot create %s: %s", dir, std::strerror(errno));
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    applog::Printf("assist: %s is not a private folder of this user", dir);
    return false;
  }
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

void RemoveLeftovers(const std::string& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (IsTempName(name)) fs::remove(it->path(), ec);
  }
}

void RemoveAll(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    fs::remove(p, ec);
  }
}

}  // namespace

// Closes a process's input once its time is up, unless stopped first.
struct Manager::IdleTimer {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  void Stop() {
    std::lock_guard lk(mu);
    stopped = true;
    cv.notify_all();
  }
};

std::string Title(std::string_view prompt) {
  std::string_view first = prompt.substr(0, prompt.find('\n'));
  first = TrimSpace(first);
  if (RuneCount(first) <= 60) return std::string(first);
  std::string out;
  std::size_t pos = 0;
  for (int i = 0; i < 60; ++i) pos += DecodeRune(first, pos).size;
  out.assign(first.substr(0, pos));
  return out + "…";
}

std::string lastLines(std::string_view text, std::size_t n) {
  auto parts = Split(text, "\n");
  if (parts.size() > n) parts.erase(parts.begin(), parts.end() - static_cast<std::ptrdiff_t>(n));
  return Join(parts, "\n");
}

std::string ThreadUpdateJSON(const ThreadUpdate& u) {
  using OJ = nlohmann::ordered_json;
  OJ events = OJ::array();
  for (const auto& e : u.Events) events.push_back(OJ::parse(EventJSON(e)));
  OJ o = {{"threadId", u.ThreadID}, {"thread", OJ::parse(ThreadJSON(u.Thread))}, {"events", std::move(events)}};
  return json::Marshal(o, {.indent = ""});
}

std::shared_ptr<Manager> NewManager(Options o) {
  if (!o.Launch) o.Launch = Start;
  if (!o.Emit) o.Emit = [](const ThreadUpdate&) {};
  if (!o.Binary) o.Binary = ResolveClaude;
  if (!o.Env) {
    o.Env = [] {
      std::vector<std::string> env;
      for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
      return env;
    };
  }
  if (!o.Assistant) {
    o.Assistant = [](const std::string&) -> Result<assist::Assistant> {
      assist::Assistant a;
      a.Name = "Quarn";
      return a;
    };
  }
  if (!o.CreateCheckpoint) o.CreateCheckpoint = assist::CreateCheckpoint;
  if (!o.Changes) {
    o.Changes = [](const Context& ctx, const std::string& dir, const assist::Checkpoint& cp) {
      return assist::Changes(ctx, dir, cp);
    };
  }
  if (o.IdleClose <= 0ms) o.IdleClose = 600s;
  if (o.FlushEvery <= 0ms) o.FlushEvery = 100ms;
  if (!o.Clock) o.Clock = &SystemClock();
  const bool private_dir = PrivateDir(o.TempDir);
  if (private_dir) RemoveLeftovers(o.TempDir);
  auto m = std::shared_ptr<Manager>(new Manager(std::move(o)));
  m->tempPrivate_ = private_dir;
  return m;
}

Manager::Manager(Options o) : o_(std::move(o)) {}

Manager::~Manager() {
  Close();
  if (flusher_.joinable()) {
    if (flusher_.get_id() == std::this_thread::get_id()) flusher_.detach();
    else flusher_.join();
  }
}

Time Manager::now() const { return o_.Clock->Now(); }

bool Manager::busy(std::string_view status) { return status == kStatusRunning || status == kStatusPlanning; }

// ---- history, status, snapshots, saves ----

void Manager::appendQuietLocked(LiveThread& lt, Event e) {
  e.Seq = ++lt.seq;
  e.ThreadID = lt.t.ID;
  if (e.At.IsZero()) e.At = now();
  lt.events.push_back(std::move(e));
  if (lt.events.size() > kMaxThreadEvents) {
    lt.events.erase(lt.events.begin(), lt.events.end() - static_cast<std::ptrdiff_t>(kMaxThreadEvents));
  }
}

void Manager::appendLocked(LiveThread& lt, Event e) {
  appendQuietLocked(lt, std::move(e));
  lt.pending.push_back(lt.events.back());
}

void Manager::setStatusLocked(LiveThread& lt, std::string_view status) {
  if (lt.t.Status == status) return;
  lt.t.Status = std::string(status);
  lt.t.UpdatedAt = now();
  lt.dirty = true;
  Event e;
  e.Kind = std::string(kKindStatus);
  e.Status = std::string(status);
  appendLocked(lt, std::move(e));
}

void Manager::setStatus(const LivePtr& lt, std::string_view status) {
  std::lock_guard lk(mu_);
  setStatusLocked(*lt, status);
}

assist::Thread Manager::snapshotLocked(const LiveThread& lt) const {
  assist::Thread c = lt.t;  // Preflight and Changes are values, so the copy owns them
  c.Live = lt.proc && !lt.proc->Exited();
  return c;
}

assist::Thread Manager::snapshot(const LivePtr& lt) {
  std::lock_guard lk(mu_);
  return snapshotLocked(*lt);
}

Result<void> Manager::persist(const LivePtr& lt) {
  if (!o_.Store) return {};
  std::lock_guard plk(lt->persistMu);
  assist::Thread c = snapshot(lt);
  c.UpdatedAt = now();
  return o_.Store->Save(c);
}

Result<assist::Thread> Manager::snapAndPersist(const LivePtr& lt) {
  assist::Thread snap = snapshot(lt);
  if (auto r = persist(lt); !r) return Fail(r.error());
  return snap;
}

Result<void> Manager::noteSession(const std::string& id) {
  if (!o_.OnSession || id.empty()) return {};
  if (auto r = o_.OnSession(id); !r) return Fail(Errorf("assist: cannot record session %s: %w", id, r.error()));
  return {};
}

Result<std::string> Manager::writeTemp(std::string_view pattern, std::string_view bytes) {
  if (!tempPrivate_) return Fail(Errorf("assist: temporary folder %s is not private", o_.TempDir));
  auto star = pattern.find('*');
  std::string prefix(pattern.substr(0, star)), suffix(star == std::string_view::npos ? "" : pattern.substr(star + 1));
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string rnd = NewUUIDv4();
    rnd.erase(std::remove(rnd.begin(), rnd.end(), '-'), rnd.end());
    std::string path = (fs::path(o_.TempDir) / (prefix + rnd.substr(0, 16) + suffix)).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(Errorf("assist: create temporary file: %s", std::strerror(errno)));
    }
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::string why = std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return Fail(Errorf("assist: write temporary file: %s", why));
      }
      off += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return Fail(Errorf("assist: close temporary file: %s", std::strerror(errno)));
    return path;
  }
  return Fail(Error("assist: create temporary file: no free name"));
}

// ---- timers and batching ----

void Manager::stopIdleLocked(LiveThread& lt) {
  if (lt.idle) lt.idle->Stop();
  lt.idle.reset();
}

void Manager::armIdleLocked(LiveThread& lt, const ProcessPtr& p) {
  stopIdleLocked(lt);
  auto timer = std::make_shared<IdleTimer>();
  lt.idle = timer;
  auto wait = o_.IdleClose;
  std::thread([timer, p, wait] {
    std::unique_lock lk(timer->mu);
    if (timer->cv.wait_for(lk, wait, [&] { return timer->stopped; })) return;
    lk.unlock();
    p->CloseInput();
  }).detach();
}

void Manager::ensureFlusherLocked() {
  if (flushOn_ || closed_) return;
  flushOn_ = true;
  flusher_ = std::thread([this] {
    std::unique_lock lk(mu_);
    while (!closed_) {
      stopCv_.wait_for(lk, o_.FlushEvery, [&] { return closed_; });
      lk.unlock();
      Flush();
      lk.lock();
    }
  });
}

void Manager::Flush() {
  std::lock_guard flk(flushMu_);
  std::vector<ThreadUpdate> out;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, lt] : live_) {
      if (lt->pending.empty() && !lt->dirty) continue;
      out.push_back(ThreadUpdate{id, snapshotLocked(*lt), std::move(lt->pending)});
      lt->pending.clear();
      lt->dirty = false;
    }
  }
  for (const auto& u : out) o_.Emit(u);
}

// ---- runs ----

void Manager::moveCostLocked(LiveThread& lt) {
  lt.baseCost += lt.procCost;
  lt.procCost = 0;
  lt.t.CostUSD = lt.baseCost;
}

Result<void> Manager::startProcess(const LivePtr& lt, Phase phase, const std::string& first) {
  ProcessPtr old;
  {
    std::lock_guard lk(mu_);
    stopIdleLocked(*lt);
    if (lt->proc) {
      if (auto it = lt->procs.find(lt->proc); it != lt->procs.end()) it->second.stopping = true;
      moveCostLocked(*lt);
      old = std::move(lt->proc);
      lt->proc.reset();
    }
  }
  if (old && !old->Exited()) {
    old->CloseInput();
    if (!old->Done().WaitFor(10s)) {
      old->Kill();
      old->Done().Wait();
    }
  }
  std::string assistant_id;
  {
    std::lock_guard lk(mu_);
    assistant_id = lt->t.AssistantID;
  }
  auto prof = o_.Assistant(assistant_id);
  if (!prof) return Fail(prof.error());

  RunSpec spec;
  std::string sys;
  spec.Binary = o_.Binary();
  spec.Env = o_.Env();
  {
    std::lock_guard lk(mu_);
    spec.Cwd = lt->t.Cwd;
    spec.Model = prof->Model;
    spec.DisallowedTools = prof->DisallowedTools;
    spec.AllowedTools = lt->allowed;
    if (lt->sessionStarted) {
      spec.Resume = lt->t.SessionID;
      spec.Fork = lt->forkNext;
    } else {
      spec.SessionID = lt->t.SessionID;
    }
    if (phase == Phase::kExecute) {
      spec.PermissionMode = "acceptEdits";
      spec.MaxBudgetUSD = lt->t.BudgetUSD;
      sys = prof->SystemPrompt;
    } else {
      spec.PermissionMode = "plan";
      sys = std::string(TrimSpace(prof->SystemPrompt + "\n\n" + std::string(kPlanInstruction)));
      lt->planUses.clear();
      lt->planText.clear();
      lt->planProse.clear();
    }
  }
  std::vector<std::string> temp;
  if (!sys.empty()) {
    auto path = writeTemp("assist-sys-*.txt", sys);
    if (!path) return Fail(path.error());
    spec.SystemPromptFile = *path;
    temp.push_back(*path);
  }
  if (!prof->MCPConfigJSON.empty()) {
    auto path = writeTemp("assist-mcp-*.json", prof->MCPConfigJSON);
    if (!path) {
      RemoveAll(temp);
      return Fail(path.error());
    }
    spec.MCPConfigFile = *path;
    temp.push_back(*path);
  }

  // Events wait at this gate until the process is the thread's current one.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    ProcessPtr proc;
  };
  auto gate = std::make_shared<Gate>();
  std::weak_ptr<Manager> weak = weak_from_this();
  auto proc = o_.Launch(Context(), spec, [gate, weak, lt](const Event& e) {
    ProcessPtr p;
    {
      std::unique_lock lk(gate->mu);
      gate->cv.wait(lk, [&] { return gate->open; });
      p = gate->proc;
    }
    if (auto m = weak.lock()) m->onEvent(lt, p, e);
  });
  if (!proc) {
    RemoveAll(temp);
    return Fail(proc.error());
  }
  ProcessPtr p = *proc;
  {
    std::lock_guard lk(mu_);
    lt->proc = p;
    lt->phase = phase;
    lt->mode = spec.PermissionMode;
    lt->sessionStarted = true;
    lt->procCost = 0;
    lt->procs[p] = ProcState{.temp = temp, .open = 1, .stopping = false};
    ++watchers_;  // counted here, so a Close from now on waits for this process's watcher
  }
  {
    std::lock_guard lk(gate->mu);
    gate->proc = p;
    gate->open = true;
  }
  gate->cv.notify_all();

  if (auto r = p->Send(first); !r) {
    {
      std::lock_guard lk(mu_);
      if (auto it = lt->procs.find(p); it != lt->procs.end()) it->second.stopping = true;
    }
    p->Kill();
    startWatch(lt, p);
    return Fail(r.error());
  }
  startWatch(lt, p);
  return {};
}

void Manager::onEvent(const LivePtr& lt, const ProcessPtr& p, const Event& e) {
  std::string forked;
  {
    std::lock_guard lk(mu_);
    if (e.Kind == kKindResult) {
      if (auto it = lt->procs.find(p); it != lt->procs.end() && it->second.open > 0) --it->second.open;
    }
    if (lt->proc != p) return;
    const bool plan = lt->phase == Phase::kPlan;
    if (e.Kind == kKindInit) {
      if (!e.SessionID.empty() && e.SessionID != lt->t.SessionID) {
        lt->t.SessionID = e.SessionID;
        lt->forkNext = false;
        lt->dirty = true;
        forked = e.SessionID;
      }
    } else if (e.Kind == kKindText && plan) {
      if (!e.Text.empty()) lt->planProse = e.Text;
      return;
    } else {
      if (e.Kind == kKindResult) {
        lt->procCost = std::max(lt->procCost, e.CostUSD);
        lt->t.CostUSD = lt->baseCost + lt->procCost;
        lt->t.Turns += e.Turns;
        lt->dirty = true;
      } else if (e.Kind == kKindToolUse && plan) {
        lt->planUses.push_back(e);
        if (e.ToolName == "ExitPlanMode") {
          if (std::string plan_text = jsonField(e.ToolInput, {"plan"}); !plan_text.empty()) lt->planText = plan_text;
        }
      }
      appendLocked(*lt, e);
    }
  }
  if (!forked.empty()) {
    if (auto r = noteSession(forked); !r) applog::Printf("assist: register forked session %s: %v", forked, r.error());
    return;
  }
  if (e.Kind == kKindResult) onResult(lt, p, e);
}

void Manager::refreshChanges(const LivePtr& lt) {
  std::string cwd;
  std::optional<assist::Checkpoint> cp;
  {
    std::lock_guard lk(mu_);
    cwd = lt->t.Cwd;
    cp = lt->t.Checkpoint;
  }
  if (!cp) return;
  auto list = o_.Changes(Context().WithTimeout(60s), cwd, *cp);
  if (!list) return;
  std::lock_guard lk(mu_);
  lt->t.Changes = std::move(*list);
  lt->dirty = true;
}

void Manager::onResult(const LivePtr& lt, const ProcessPtr& p, const Event& e) {
  Phase phase;
  {
    std::lock_guard lk(mu_);
    phase = lt->phase;
  }
  if (phase == Phase::kExecute) {
    refreshChanges(lt);
    std::string_view status = (e.IsError && e.Reason != "aborted_streaming") ? kStatusError : kStatusIdle;
    {
      std::lock_guard lk(mu_);
      armIdleLocked(*lt, p);
      setStatusLocked(*lt, status);
    }
    (void)persist(lt);
    return;
  }
  {
    std::lock_guard lk(mu_);
    if (!lt->t.Preflight) lt->t.Preflight = Report{};
    Report& rep = *lt->t.Preflight;
    std::string plan;
    for (const std::string* s : std::initializer_list<const std::string*>{&lt->planText, &e.Text, &lt->planProse}) {
      if (!TrimSpace(*s).empty()) {
        plan = *s;
        break;
      }
    }
    if (e.IsError) {
      std::string why = "预检失败";
      for (const std::string* s : std::initializer_list<const std::string*>{&e.Text, &e.Reason}) {
        if (!TrimSpace(*s).empty()) {
          why = *s;
          break;
        }
      }
      rep.PlanError = why;
    } else {
      rep.Plan = plan;
      rep.PlanError.clear();
      rep.WillTouch = WillTouch(lt->t.Cwd, plan, lt->planUses);
    }
    rep.PlanCostUSD = lt->baseCost + lt->procCost;
    lt->dirty = true;
  }
  p->CloseInput();
  setStatus(lt, kStatusAwaiting);
  (void)persist(lt);
}

namespace {
thread_local bool onWatcher = false;
}

void Manager::startWatch(const LivePtr& lt, const ProcessPtr& p) {
  std::thread([self = shared_from_this(), lt, p] {
    onWatcher = true;
    self->watchExit(lt, p);
    {
      std::lock_guard lk(self->mu_);
      --self->watchers_;
    }
    self->watchersCv_.notify_all();
  }).detach();
}

void Manager::watchExit(const LivePtr& lt, const ProcessPtr& p) {
  p->Done().Wait();
  std::optional<ProcState> st;
  bool current = false;
  Phase phase = Phase::kExecute;
  {
    std::lock_guard lk(mu_);
    if (auto it = lt->procs.find(p); it != lt->procs.end()) {
      st = std::move(it->second);
      lt->procs.erase(it);
    }
    current = lt->proc == p;
    if (current) {
      moveCostLocked(*lt);
      stopIdleLocked(*lt);
      lt->dirty = true;
      phase = lt->phase;
    }
  }
  if (st) RemoveAll(st->temp);
  if (!current) return;
  if (!st || st->open == 0 || st->stopping) {
    (void)persist(lt);
    return;
  }
  auto [tail, err] = p->Err();
  std::string msg = "Quarn 意外退出";
  if (err) msg += ": " + err->message();
  if (std::string_view trimmed = TrimSpace(tail); !trimmed.empty()) msg += "\n" + lastLines(trimmed, 6);
  if (phase == Phase::kExecute) fail(lt, Error(msg));
  else failPlan(lt, Error(msg));
}

void Manager::failLocked(LiveThread& lt, const Error& err, std::string_view status) {
  Event e;
  e.Kind = std::string(kKindError);
  e.Text = err.message();
  e.IsError = true;
  appendLocked(lt, std::move(e));
  setStatusLocked(lt, status);
}

void Manager::fail(const LivePtr& lt, const Error& err) {
  {
    std::lock_guard lk(mu_);
    failLocked(*lt, err, kStatusError);
  }
  (void)persist(lt);
}

void Manager::failPlan(const LivePtr& lt, const Error& err) {
  {
    std::lock_guard lk(mu_);
    if (!lt->t.Preflight) lt->t.Preflight = Report{};
    lt->t.Preflight->PlanError = err.message();
    failLocked(*lt, err, kStatusAwaiting);
  }
  (void)persist(lt);
}

// ---- shutdown and queries ----

void Manager::Close() {
  std::vector<ProcessPtr> procs;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [id, lt] : live_) {
      // Every process still watched, not only the current one: its watcher
      // ends only once the process has.
      for (auto& [p, st] : lt->procs) {
        st.stopping = true;
        procs.push_back(p);
      }
      stopIdleLocked(*lt);
    }
  }
  stopCv_.notify_all();
  // The batching task sends its last updates and ends before Close returns,
  // so nothing reaches the front-end afterwards.
  if (flusher_.joinable() && flusher_.get_id() != std::this_thread::get_id()) flusher_.join();
  std::vector<std::thread> stoppers;
  for (auto& p : procs) stoppers.emplace_back([p] { p->Stop(3s); });
  for (auto& t : stoppers) t.join();
  // The watchers save the threads' last state through the store and the
  // clock; after Close returns nothing of this manager touches either.
  std::unique_lock lk(mu_);
  int own = onWatcher ? 1 : 0;
  watchersCv_.wait(lk, [&] { return watchers_ <= own; });
}

int Manager::LiveCount() {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& [id, lt] : live_) n += busy(lt->t.Status) ? 1 : 0;
  return n;
}

bool Manager::IsLive(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = live_.find(id);
  return it != live_.end() && it->second->proc && !it->second->proc->Exited();
}

SessionSet Manager::SessionIDs() {
  std::lock_guard lk(mu_);
  SessionSet out;
  for (const auto& [id, lt] : live_) {
    if (!lt->t.SessionID.empty()) out[lt->t.SessionID] = true;
  }
  return out;
}

}  // namespace deck::assist
