#include "process/monitor.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/fmt.h"
#include "base/strings.h"
#include "process/job.h"
#include "process/kill.h"
#include "runtimepaths/runtimepaths.h"

extern char** environ;

namespace deck::process {

namespace proc = deck::platform::process;
using SteadyClock = std::chrono::steady_clock;

void ringBuffer::append(std::string line) {
  std::lock_guard lk(mu_);
  if (cap_ == 0) return;
  if (lines_.size() >= cap_) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> ringBuffer::get(int n) const {
  std::lock_guard lk(mu_);
  auto from = lines_.begin();
  if (n > 0 && static_cast<std::size_t>(n) < lines_.size()) from = lines_.end() - n;
  return {from, lines_.end()};
}

void lineSplitter::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const auto nl = chunk.find('\n');
    std::string_view part = chunk.substr(0, nl);
    if (!cut_) {
      const std::size_t room = kMaxOutputLine - line_.size();
      if (part.size() <= room) {
        line_.append(part);
      } else {
        // Kept to the limit, at a character boundary; the rest goes unread.
        line_.append(TruncateUTF8(part, room));
        cut_ = true;
      }
    }
    if (nl == std::string_view::npos) return;
    Emit();
    chunk.remove_prefix(nl + 1);
  }
}

void lineSplitter::Emit() {
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  emit_(std::move(line_));
  line_.clear();
  cut_ = false;
}

void lineSplitter::Finish() {
  if (!line_.empty() || cut_) Emit();
}

Result<std::string> resolveBinary(const std::string& tool) {
  static const std::map<std::string, std::string> table = {
      {"quarn", "quarn"}, {"claude", "claude"},   {"codex", "codex"},       {"gemini", "gemini"},
      {"picoclaw", "pclaw"}, {"nullclaw", "nclaw"}, {"zeroclaw", "zeroclaw"}, {"openclaw", "openclaw"},
  };
  auto it = table.find(tool);
  if (it == table.end()) return Fail(Errorf("unknown tool: %s", tool));
  return it->second;
}

namespace {

struct session {
  std::shared_ptr<proc::Child> cmd;
  std::shared_ptr<ringBuffer> output;
  std::function<void()> cancel;
  bool killed = false;
};

struct exitResult {
  int code = 0;
  bool killed = false;
  Time at;
};

}  // namespace

// What the reader and waiter tasks share with the monitor; they may outlive it.
struct Monitor::State {
  std::mutex mu;
  std::map<std::string, session> sessions;
  std::map<std::string, exitResult> results;
  // Session ids handed out per tool: the last millisecond and how many in it.
  std::map<std::string, std::pair<int64_t, int>> lastIds;

  void recordResultLocked(const std::string& id, int code, bool killed, Time now) {
    if (results.size() >= kMaxResults) {
      auto oldest = results.begin();
      for (auto it = results.begin(); it != results.end(); ++it) {
        if (it->second.at < oldest->second.at) oldest = it;
      }
      results.erase(oldest);
    }
    results[id] = exitResult{code, killed, now};
  }
};

Monitor::Monitor() : state_(std::make_shared<State>()) {}

Monitor::~Monitor() { StopAll(); }

void Monitor::invalidateList() {
  std::lock_guard lk(listMu_);
  listCache_.reset();
}

bool Monitor::ListDegraded() {
  std::lock_guard lk(listMu_);
  return listDegraded_;
}

Result<std::vector<ProcessInfo>> Monitor::ListCLIProcesses(const Context& ctx) {
  std::unique_lock lk(listMu_);
  if (listCache_ && SteadyClock::now() - listAt_ < std::chrono::seconds(5)) return *listCache_;
  if (auto flight = listFl_) {
    auto finished = [&] { return flight->done; };
    if (ctx.deadline()) {
      listCv_.wait_until(lk, ctx.token(), *ctx.deadline(), finished);
    } else {
      listCv_.wait(lk, ctx.token(), finished);
    }
    if (!flight->done) {
      auto e = ctx.Err();
      return Fail(e ? *e : ErrContextCanceled());
    }
    if (flight->err) return Fail(*flight->err);
    return flight->res;
  }
  auto flight = std::make_shared<listFlight>();
  listFl_ = flight;
  lk.unlock();

  auto rows = lister ? lister(ctx, watchedImages()) : platformList(ctx, watchedImages());
  std::vector<ProcessInfo> res;
  if (rows) res = classify(rows->procs);

  lk.lock();
  if (rows) {
    listCache_ = res;
    listAt_ = SteadyClock::now();
    listDegraded_ = rows->degraded;
    flight->res = res;
  } else {
    flight->err = rows.error();
  }
  flight->done = true;
  listFl_.reset();
  lk.unlock();
  listCv_.notify_all();
  if (!rows) return Fail(rows.error());
  return res;
}

Result<void> Monitor::KillProcess(const Context& ctx, int pid) {
  if (pid <= 0) return Fail(Errorf("invalid pid %d", pid));
  auto r = killer ? killer(ctx, pid) : defaultKillTree(ctx, pid);
  invalidateList();
  return r;
}

Result<void> Monitor::KillListedProcess(const Context& ctx, int pid) {
  if (pid <= 0) return Fail(Errorf("invalid pid %d", pid));
  auto listed = [pid](const std::vector<ProcessInfo>& rows) {
    return std::any_of(rows.begin(), rows.end(), [pid](const ProcessInfo& p) { return p.PID == pid; });
  };
  bool found = false;
  {
    std::lock_guard lk(listMu_);
    found = listCache_ && SteadyClock::now() - listAt_ < std::chrono::seconds(5) && listed(*listCache_);
  }
  if (!found) {
    // A tool started since the last listing is found by a fresh one.
    invalidateList();
    auto rows = ListCLIProcesses(ctx);
    if (!rows) return Fail(rows.error());
    found = listed(*rows);
  }
  if (!found) return Fail(Errorf("not a listed tool process: %d", pid));
  return KillProcess(ctx, pid);
}

Result<std::string> Monitor::LaunchTool(const Context& ctx, const std::string& tool,
                                        const std::vector<std::string>& args) {
  return LaunchToolInDir(ctx, tool, args, "");
}

namespace {

int ExitCode(const Result<proc::ExitStatus>& st) {
  if (!st) return -1;
  if (st->signal != 0) return 128 + st->signal;  // as a shell reports a program a signal ended
  return st->exit_code;
}

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace

Result<std::string> Monitor::LaunchToolInDir(const Context& ctx, const std::string& tool,
                                             const std::vector<std::string>& args, const std::string& dir) {
  auto bin = resolveBinary(tool);
  if (!bin) return Fail(bin.error());

  std::string id;
  {
    std::lock_guard lk(state_->mu);
    const int64_t ms = clock->Now().UnixMilli();
    auto& [last_ms, count] = state_->lastIds[tool];
    count = last_ms == ms ? count + 1 : 1;
    last_ms = ms;
    id = Sprintf("%s-%d", tool, ms);
    // A second launch in the same millisecond gets its own id.
    if (count > 1) id += Sprintf("-%d", count);
  }

  proc::Command cmd;
  cmd.path = *bin;
  cmd.args = args;
  cmd.dir = dir;
  cmd.env = runtimepaths::ManagedNodeEnv(OwnEnvironment());
  cmd.new_session = true;  // headless: no controlling terminal; stdin is /dev/null
  proc::StartOptions opts;
  opts.stdout_to = proc::Stdio::Pipe();
  opts.stderr_to = proc::Stdio::Stdout();
  opts.job = true;

  auto started = proc::Child::Start(cmd, opts);
  if (!started) return Fail(Errorf("failed to start %s: %w", tool, started.error()));
  std::shared_ptr<proc::Child> child(std::move(*started));
  if (auto r = assignToJob(child.get()); !r) {
    std::fprintf(stderr, "%s", Sprintf("process: assign %s (pid %d) to job failed: %v\n", tool, child->pid(),
                                       r.error().message())
                                   .c_str());
  }

  auto ring = std::make_shared<ringBuffer>(kOutputLines);
  std::weak_ptr<proc::Child> weak = child;
  auto cancel = [weak] {
    if (auto c = weak.lock()) c->KillTree();
  };
  {
    std::lock_guard lk(state_->mu);
    state_->sessions[id] = session{child, ring, cancel, false};
  }

  // The reader: every line into the ring until all writers closed the pipe.
  std::thread([child, ring] {
    lineSplitter lines([&](std::string line) { ring->append(std::move(line)); });
    char buf[16384];
    for (;;) {
      auto n = child->ReadStdout(buf);
      if (!n || *n == 0) break;
      lines.Feed(std::string_view(buf, *n));
    }
    lines.Finish();
  }).detach();

  // The waiter: the launch ends with its program, and the caller's context
  // ending ends it too.
  std::thread([state = state_, child, id, ctx, cancel, clock = clock] {
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (ctx.token().stop_possible()) on_stop.emplace(ctx.token(), cancel);
    Result<proc::ExitStatus> st = Fail(Error("no status"));
    if (auto left = ctx.Remaining()) {
      if (auto s = child->WaitFor(*left)) {
        st = *s;
      } else {
        cancel();
        st = child->Wait();
      }
    } else {
      st = child->Wait();
    }
    on_stop.reset();
    // What the tool left running ends with it; the reader then sees the end
    // of its output.
    child->KillTree();
    std::lock_guard lk(state->mu);
    bool killed = false;
    if (auto it = state->sessions.find(id); it != state->sessions.end()) {
      killed = it->second.killed;
      state->sessions.erase(it);
    }
    state->recordResultLocked(id, ExitCode(st), killed, clock->Now());
  }).detach();
  return id;
}

Result<std::vector<std::string>> Monitor::GetOutput(const std::string& id, int lines) {
  std::shared_ptr<ringBuffer> ring;
  {
    std::lock_guard lk(state_->mu);
    auto it = state_->sessions.find(id);
    if (it == state_->sessions.end()) return Fail(Errorf("session not found: %s", id));
    ring = it->second.output;
  }
  return ring->get(lines);
}

Monitor::SessionResult Monitor::GetSessionResult(const std::string& id) {
  std::lock_guard lk(state_->mu);
  auto it = state_->results.find(id);
  if (it == state_->results.end()) return {};
  SessionResult r{it->second.code, it->second.killed, true};
  state_->results.erase(it);
  return r;
}

Result<void> Monitor::StopSession(const std::string& id) {
  std::function<void()> cancel;
  {
    std::lock_guard lk(state_->mu);
    auto it = state_->sessions.find(id);
    if (it == state_->sessions.end()) return Fail(Errorf("session not found: %s", id));
    it->second.killed = true;
    cancel = it->second.cancel;
  }
  cancel();
  return {};
}

void Monitor::StopAll() {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lk(state_->mu);
    for (auto& [_, s] : state_->sessions) {
      s.killed = true;
      cancels.push_back(s.cancel);
    }
  }
  for (auto& c : cancels) c();
}

}  // namespace deck::process
