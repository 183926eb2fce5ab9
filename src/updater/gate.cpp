/*
 * Carries a self-update through its health gate: plan, marker and outcome go to disk as JSON, the
 * swaps replace the executable, and the supervisor decides whether the new build stays.
 * RunSupervisor reads the plan, waits for the parent process and hands over to Supervise, which
 * starts the build with the marker path and nonce in its environment. waitForHealth then polls for
 * the marker that MarkHealthyFromEnv writes in the new build and turns a bad ending into a reason
 * text. An empty reason keeps the build; otherwise RestorePrevious tries to put the old one back
 * and WriteOutcome leaves a record for ConsumeOutcome. The rollback depends on the previous copy
 * that SwapInPlace makes.
 */
#include "updater/gate.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/process/process.h"
#include "updater/version.h"

extern char** environ;

namespace deck::updater {

namespace {

using Json = nlohmann::ordered_json;
namespace process = platform::process;

Result<void> writeJSON(std::string_view path, const Json& v) {
  // The state folder may not exist yet on the first write, so it is made before the file.
  if (auto r = MkdirAll(ParentDir(path), 0755); !r) return r;
  return atomicfile::WriteFile(path, json::Marshal(v), 0644);
}

Result<Json> readJSON(std::string_view path) {
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  return json::Unmarshal(*data);
}

// A missing key and a value of another type both read as an empty string, so the readers below
// never fail on a single bad field.
std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t Int(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  // A number written with a fraction or exponent is parsed as a double and cut towards zero: 1.5e3
  // gives 1500, 2.9 gives 2.
  return it->is_number_float() ? int64_t(it->get<double>()) : it->get<int64_t>();
}

Time TimeOf(const Json& j, const char* key) {
  auto t = ParseRFC3339(Str(j, key));
  // Missing or unparsable text gives the default Time instead of an error.
  return t ? *t : Time();
}

std::string Stamp(const Time& t) { return FormatRFC3339Nano(t.Local()); }

Json PlanJSON(const GatePlan& p) {
  Json j{{"exePath", p.exePath},     {"previousPath", p.previousPath}, {"stateDir", p.stateDir},
         {"fromVersion", p.fromVersion}, {"toVersion", p.toVersion}};
  if (!p.releaseNotes.empty()) j["releaseNotes"] = p.releaseNotes;
  j["nonce"] = p.nonce;
  j["parentPid"] = p.parentPid;
  j["healthTimeoutMs"] = p.healthTimeoutMs;
  j["createdAt"] = Stamp(p.createdAt);
  return j;
}

Result<GatePlan> PlanFromJSON(const Json& j) {
  if (!j.is_object()) return Fail(Error("plan is not a JSON object"));
  // Only a non-object is refused. Absent fields fall back to defaults that still work later:
  // parentPid 0 skips the wait for the parent, and healthTimeoutMs 0 selects the default timeout.
  GatePlan p;
  p.exePath = Str(j, "exePath");
  p.previousPath = Str(j, "previousPath");
  p.stateDir = Str(j, "stateDir");
  p.fromVersion = Str(j, "fromVersion");
  p.toVersion = Str(j, "toVersion");
  p.releaseNotes = Str(j, "releaseNotes");
  p.nonce = Str(j, "nonce");
  p.parentPid = Int(j, "parentPid");
  p.healthTimeoutMs = Int(j, "healthTimeoutMs");
  p.createdAt = TimeOf(j, "createdAt");
  return p;
}

const Clock& ClockOf(const SuperviseDeps& deps) { return deps.Now ? *deps.Now : SystemClock(); }

// Replaces `to` in one step when it exists, which is what keeps the executable path filled during
// a swap. Both paths must be on the same file system, or rename fails.
Result<void> Rename(std::string_view from, std::string_view to) {
  if (::rename(std::string(from).c_str(), std::string(to).c_str()) != 0) {
    return Fail(ErrnoError(Sprintf("rename %s %s", from, to), errno));
  }
  return {};
}

Result<void> Remove(std::string_view path) {
  if (::unlink(std::string(path).c_str()) != 0) return Fail(ErrnoError(Sprintf("remove %s", path), errno));
  return {};
}

// Gives `to` the bytes of `from` without moving `from`: a hard link, or a
// copy with the same permission bits where the file system refuses links.
Result<void> LinkOrCopy(std::string_view from, std::string_view to) {
  // The C calls need terminated strings, which a string_view does not promise. Any old `to` is
  // unlinked first because link refuses an existing target.
  std::string src(from), dst(to);
  ::unlink(dst.c_str());
  if (::link(src.c_str(), dst.c_str()) == 0) return {};
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return Fail(ErrnoError(Sprintf("stat %s", from), errno));
  auto data = ReadFile(from);
  if (!data) return Fail(data.error());
  // Masking with 07777 drops the file type from st_mode and keeps the permission bits, so a copied
  // executable stays executable.
  return atomicfile::WriteFile(to, *data, st.st_mode & 07777);
}

// Uses lstat, so a symbolic link whose target is gone still counts as existing. Any lstat failure,
// not just a missing file, gives false.
bool FileExists(std::string_view path) {
  struct stat st {};
  return ::lstat(std::string(path).c_str(), &st) == 0;
}

// Our environment with the extra "K=V" entries, an extra one replacing a
// variable of the same name.
std::vector<std::string> EnvWith(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // The name is the part before the first '=', so PATH=/bin is compared as PATH. An entry
    // without '=' is compared whole.
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra) {
      if (std::string_view(x).substr(0, x.find('=')) == name) replaced = true;
    }
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Starts exe with no arguments in its own folder and its own session, so it
// outlives the supervisor; returns its pid.
Result<pid_t> SpawnSession(const std::string& exe, const std::vector<std::string>& env) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask is inherited across exec, so an empty one is set to keep signals blocked in
  // the supervisor from staying blocked in the build.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  // An ignored signal stays ignored across exec; these three are put back to their default action
  // so the build can be ended by them as usual.
  sigaddset(&dfl, SIGPIPE);
  sigaddset(&dfl, SIGTERM);
  sigaddset(&dfl, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  // The mask and default sets above take effect only through these flags. SETSID gives the build
  // its own session.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string dir = ParentDir(exe);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv{const_cast<char*>(exe.c_str()), nullptr};
  std::vector<char*> envp;
  // These pointers borrow from `env` and `exe`, which must stay unchanged until posix_spawn
  // returns. Both lists end with a null pointer.
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and need not set errno, so `rc` is what goes into
  // the error.
  if (rc != 0) return Fail(ErrnoError(Sprintf("fork/exec %s", exe), rc));
  return pid;
}

// Turns a wait status into text: exit code 3 gives "exit status 3", and SIGKILL, described as
// "Killed", gives "signal: killed". A signal without a description is shown by its number.
std::string ExitText(int status) {
  if (WIFEXITED(status)) return Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* d = sigdescr_np(WTERMSIG(status));
    std::string s = d ? d : Sprintf("signal %d", WTERMSIG(status));
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
    return "signal: " + s;
  }
  return Sprintf("wait status %d", status);
}

bool ProcessGone(int pid) {
  // Signal 0 sends nothing and only tests the pid. ESRCH alone means gone; EPERM means the process
  // exists but belongs to someone else.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name sits in parentheses and may itself contain some, so the last ')' is taken. In
  // "42 (my) app) Z 1" the state is two characters after it: Z, a zombie, which has ended but is
  // not yet reaped and so counts as gone.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace

std::string GatePlan::PlanPath() const { return JoinPath(stateDir, kPlanFile); }
std::string GatePlan::MarkerPath() const { return JoinPath(stateDir, kMarkerFile); }
std::string GatePlan::OutcomePath() const { return JoinPath(stateDir, kOutcomeFile); }
std::chrono::milliseconds GatePlan::HealthTimeout() const {
  return std::chrono::milliseconds(healthTimeoutMs > 0 ? healthTimeoutMs : kDefaultHealthTimeoutMs);
}

std::string NewNonce() {
  unsigned char buf[12];
  if (RAND_bytes(buf, sizeof buf) != 1) return Sprintf("n%d", Now().UnixNano());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two digits per byte, high half first: 0xAF becomes "af", and 12 bytes give 24 characters.
  for (unsigned char c : buf) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

Result<void> WritePlan(const GatePlan& plan) { return writeJSON(plan.PlanPath(), PlanJSON(plan)); }

Result<GatePlan> ReadPlanFile(std::string_view path) {
  auto j = readJSON(path);
  if (!j) return Fail(j.error());
  return PlanFromJSON(*j);
}

Result<std::optional<GatePlan>> ReadPlan(std::string_view state_dir) {
  std::string path = JoinPath(state_dir, kPlanFile);
  // Absence is tested separately so that "no update pending" stays distinct from a plan that
  // exists but cannot be read, which is an error.
  if (!FileExists(path)) return std::optional<GatePlan>();
  auto p = ReadPlanFile(path);
  if (!p) return Fail(p.error());
  return std::optional<GatePlan>(std::move(*p));
}

void RemovePlan(std::string_view state_dir) { (void)Remove(JoinPath(state_dir, kPlanFile)); }

std::optional<HealthMarker> ReadHealthMarker(std::string_view path, std::string_view nonce) {
  auto j = readJSON(path);
  // An empty expected nonce is refused up front: a marker without a nonce field reads as an empty
  // string and would otherwise match it.
  if (!j || !j->is_object() || nonce.empty()) return std::nullopt;
  HealthMarker m;
  m.nonce = Str(*j, "nonce");
  if (m.nonce != nonce) return std::nullopt;
  m.version = Str(*j, "version");
  m.pid = Int(*j, "pid");
  m.at = TimeOf(*j, "at");
  return m;
}

// The process's own environment, not a looked-up copy: the variables are
// removed from it once used, so a later look must see them gone.
std::string RawEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

bool UnderHealthGate() { return !RawEnv(kEnvHealthMarker).empty() && !RawEnv(kEnvHealthNonce).empty(); }

Result<bool> MarkHealthyFromEnv(std::string_view own_version) {
  std::string path(TrimSpace(RawEnv(kEnvHealthMarker)));
  std::string nonce(TrimSpace(RawEnv(kEnvHealthNonce)));
  if (path.empty() || nonce.empty()) return false;
  Json m{{"version", own_version}, {"pid", int64_t(::getpid())}, {"nonce", nonce}, {"at", Stamp(Now())}};
  // The result is kept and checked only after both variables are unset, so they go even when the
  // write fails. A second call then finds nothing and returns false.
  auto r = writeJSON(path, m);
  ::unsetenv(std::string(kEnvHealthMarker).c_str());
  ::unsetenv(std::string(kEnvHealthNonce).c_str());
  if (!r) return Fail(r.error());
  return true;
}

Result<void> WriteOutcome(std::string_view state_dir, const Outcome& o) {
  Json j{{"kind", o.kind}, {"fromVersion", o.fromVersion}, {"toVersion", o.toVersion}};
  if (!o.reason.empty()) j["reason"] = o.reason;
  j["at"] = Stamp(o.at);
  return writeJSON(JoinPath(state_dir, kOutcomeFile), j);
}

Result<std::optional<Outcome>> ConsumeOutcome(std::string_view state_dir) {
  std::string path = JoinPath(state_dir, kOutcomeFile);
  if (!FileExists(path)) return std::optional<Outcome>();
  // The content is in memory before the file is deleted, and the parse result is checked only
  // afterwards. A damaged outcome therefore reports its error once and does not come back at the
  // next start.
  auto j = readJSON(path);
  (void)Remove(path);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error("outcome is not a JSON object"));
  Outcome o;
  o.kind = Str(*j, "kind");
  o.fromVersion = Str(*j, "fromVersion");
  o.toVersion = Str(*j, "toVersion");
  o.reason = Str(*j, "reason");
  o.at = TimeOf(*j, "at");
  return std::optional<Outcome>(std::move(o));
}

Result<void> SwapInPlace(std::string_view exe, std::string_view new_path, std::string_view previous) {
  // Checked before anything is touched, so a missing download leaves both the executable and the
  // previous copy as they were.
  if (!FileExists(new_path)) return Fail(Errorf("new binary missing: %s", new_path));
  if (FileExists(previous)) {
    if (auto r = Remove(previous); !r) return Fail(Errorf("remove stale previous binary: %w", r.error()));
  }
  // For a moment both names lead to the same old binary; the rename then gives `exe` the new one
  // while `previous` keeps the old. From exe=old, new_path=new the result is exe=new, previous=old
  // and no new_path.
  if (auto r = LinkOrCopy(exe, previous); !r) return Fail(Errorf("move current binary aside: %w", r.error()));
  if (auto r = Rename(new_path, exe); !r) {
    // The executable was never moved, so it is still the original.
    (void)Remove(previous);
    return Fail(Errorf("install new binary failed, original restored: %w", r.error()));
  }
  return {};
}

Result<void> UndoSwap(std::string_view exe, std::string_view new_path, std::string_view previous) {
  // The reverse of SwapInPlace: the new build gets its own name back before `previous` is renamed
  // over `exe`. If the rename fails, `exe` still runs the new build.
  if (auto r = LinkOrCopy(exe, new_path); !r) return Fail(Errorf("move new binary back: %w", r.error()));
  if (auto r = Rename(previous, exe); !r) return Fail(Errorf("restore original binary: %w", r.error()));
  return {};
}

Result<void> RestorePrevious(std::string_view exe, std::string_view previous, std::string_view suffix) {
  if (!FileExists(previous)) return Fail(Errorf("no previous binary at %s", previous));
  // The suffix is appended to the full path, so "/opt/app" with ".failed" gives "/opt/app.failed".
  // A file already at that name is replaced.
  std::string aside = std::string(exe) + std::string(suffix);
  bool set_aside = false;
  // A missing executable is no obstacle: there is nothing to set aside, and the rename simply
  // fills the path.
  if (FileExists(exe)) {
    if (auto r = LinkOrCopy(exe, aside); !r) return Fail(Errorf("move current binary aside: %w", r.error()));
    set_aside = true;
  }
  if (auto r = Rename(previous, exe); !r) {
    // The executable path still holds what it held; only the copy goes.
    if (set_aside) (void)Remove(aside);
    return Fail(Errorf("restore previous binary: %w", r.error()));
  }
  return {};
}

Result<void> spawnSupervisor(std::string_view exe, std::string_view plan_path) {
  process::Command cmd;
  cmd.path = std::string(exe);
  cmd.args = {std::string(kSupervisorFlag), std::string(plan_path)};
  cmd.dir = ParentDir(exe);
  std::string logs = JoinPath(ParentDir(plan_path), "logs");
  std::string log;
  // Logging is optional. If the folder cannot be made, `log` stays empty and the supervisor is
  // started all the same.
  if (MkdirAll(logs, 0700)) log = JoinPath(logs, "update-supervisor.log");
  auto pid = process::StartDetached(cmd, log);
  if (!pid) return Fail(pid.error());
  return {};
}

void ExitNotice::Deliver(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  // The first result wins. The flag and text change under one lock, so a waiter never sees the
  // flag without its text.
  if (done_) return;
  done_ = true;
  error_ = std::move(error);
  cv_.notify_all();
}

bool ExitNotice::WaitFor(std::chrono::milliseconds d, std::optional<std::string>* error) {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wake-ups and a result delivered before the wait began. The text
  // is copied, not moved, so later waits return at once with the same answer.
  if (!cv_.wait_for(lock, d, [this] { return done_; })) return false;
  if (error) *error = error_;
  return true;
}

SuperviseDeps DefaultSuperviseDeps() {
  SuperviseDeps d;
  d.Start = [](const std::string& exe, const std::vector<std::string>& extra) -> Result<StartedBuild> {
    auto pid = SpawnSession(exe, EnvWith(extra));
    if (!pid) return Fail(pid.error());
    StartedBuild b;
    b.exited = std::make_shared<ExitNotice>();
    pid_t p = *pid;
    // The thread holds its own share of the notice, so the notice outlives the StartedBuild if the
    // supervisor drops that first. The waitpid here also reaps the child.
    std::thread([p, notice = b.exited] {
      int status = 0;
      while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
      }
      notice->Deliver(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::nullopt
                                                                    : std::optional<std::string>(ExitText(status)));
    }).detach();
    b.kill = [p] { ::kill(p, SIGKILL); };
    return b;
  };
  d.Restart = [](const std::string& exe) -> Result<void> {
    process::Command cmd;
    cmd.path = exe;
    cmd.dir = ParentDir(exe);
    auto pid = process::StartDetached(cmd);
    if (!pid) return Fail(pid.error());
    return {};
  };
  return d;
}

void waitPIDExit(int pid, std::chrono::milliseconds limit) {
  // A steady clock keeps the limit right when the system time is changed during the wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ProcessGone(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string waitForHealth(const SuperviseDeps& deps, const GatePlan& plan, ExitNotice& exited,
                          const std::function<void()>& kill) {
  const Clock& clock = ClockOf(deps);
  const Time deadline = clock.Now() + plan.HealthTimeout();
  // A poll below 1 ms, including zero, would make the loop spin, so it falls back to 250 ms.
  const auto poll = deps.Poll < std::chrono::milliseconds(1) ? std::chrono::milliseconds(250) : deps.Poll;
  auto kill_and_wait = [&] {
    if (kill) kill();
    (void)exited.WaitFor(std::chrono::seconds(10), nullptr);
  };
  // A marker counts only with the plan's nonce and the version the plan
  // updates to: a validly signed older build cannot stay as a downgrade.
  auto judge = [&](const HealthMarker& m, bool running) -> std::string {
    // Both sides are normalized, so a leading "v" in the plan's version does not cause a mismatch.
    if (NormalizeVersion(m.version) == NormalizeVersion(plan.toVersion)) return "";
    // With `running` false the exit has already been delivered and there is nothing left to kill.
    if (running) kill_and_wait();
    return Sprintf("新版本报告的版本 %s 与要更新到的 %s 不一致", m.version, plan.toVersion);
  };
  for (;;) {
    if (auto m = ReadHealthMarker(plan.MarkerPath(), plan.nonce)) return judge(*m, true);
    std::optional<std::string> err;
    // Doubles as the pause between polls and ends early when the build exits. The marker is read
    // once more after an exit, because the build may have written it after the check above.
    if (exited.WaitFor(poll, &err)) {
      if (auto m = ReadHealthMarker(plan.MarkerPath(), plan.nonce)) return judge(*m, false);
      return err ? "新版本启动后立即退出: " + *err : std::string("新版本启动后立即退出");
    }
    // Tested after the marker and the wait, so even a very short timeout gets at least one look.
    // The message cuts to whole seconds: 1200 ms is shown as 1.
    if (clock.Now().After(deadline)) {
      kill_and_wait();
      return Sprintf("新版本在 %d 秒内未报告就绪",
                     int64_t(std::chrono::duration_cast<std::chrono::seconds>(plan.HealthTimeout()).count()));
    }
  }
}

Outcome Supervise(const SuperviseDeps& deps, const GatePlan& plan) {
  const Clock& clock = ClockOf(deps);
  (void)Remove(plan.MarkerPath());
  Outcome out;
  out.fromVersion = plan.fromVersion;
  out.toVersion = plan.toVersion;
  std::string reason;
  // A marker left from an earlier run has been removed by now, so a marker found from here on was
  // written after that point.
  auto started = deps.Start(plan.exePath, {std::string(kEnvHealthMarker) + "=" + plan.MarkerPath(),
                                           std::string(kEnvHealthNonce) + "=" + plan.nonce});
  if (!started) {
    reason = "新版本无法启动: " + started.error().message();
  } else {
    reason = waitForHealth(deps, plan, *started->exited, started->kill);
  }
  // A healthy result writes no outcome file, and the previous binary is kept.
  if (reason.empty()) {
    out.kind = "healthy";
    out.at = clock.Now();
    (void)Remove(plan.MarkerPath());
    (void)Remove(plan.PlanPath());
    return out;
  }
  out.reason = reason;
  out.at = clock.Now();
  // The build has exited, been killed or never started by this point. Its binary is kept beside
  // the executable as ".failed".
  if (auto r = RestorePrevious(plan.exePath, plan.previousPath, ".failed"); !r) {
    out.kind = "rollback_failed";
    out.reason = reason + "；回退失败: " + r.error().message();
  } else {
    out.kind = "rolled_back";
    // A failed restart only extends the reason. The kind stays "rolled_back" because the files are
    // already restored.
    if (auto s = deps.Restart(plan.exePath); !s) {
      out.reason = reason + "；已回退但重新启动旧版本失败: " + s.error().message();
    }
  }
  (void)WriteOutcome(plan.stateDir, out);
  (void)Remove(plan.MarkerPath());
  (void)Remove(plan.PlanPath());
  return out;
}

int RunSupervisor(std::string_view plan_path) {
  auto plan = ReadPlanFile(plan_path);
  if (!plan) {
    std::fprintf(stderr, "update supervisor: read plan: %s\n", plan.error().what());
    return 2;
  }
  // Gives the old build up to 30 seconds to end before the new one starts. Supervision goes on
  // even if it is still running by then.
  if (plan->parentPid > 0) waitPIDExit(int(plan->parentPid), std::chrono::seconds(30));
  Outcome out = Supervise(DefaultSuperviseDeps(), *plan);
  if (out.kind == "healthy") return 0;
  std::fprintf(stderr, "update supervisor: %s: %s\n", out.kind.c_str(), out.reason.c_str());
  return 1;
}

}  // namespace deck::updater
