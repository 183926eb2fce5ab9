/*
 * Supplies the real behaviour behind the record of functions that the installer works through.
 * WithDefaults plugs the default functions below into unset fields, while FetchText uses the
 * record's own HTTP client. Running a program is one polling loop that feeds both output pipes
 * into a shared tail buffer and watches for the exit and for the end of the context. Run folders
 * are created under a common installers folder, one subfolder per tool, and the sweep walks the
 * same two levels to delete old ones.
 */
#include "installplan/deps.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <filesystem>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "downloader/downloader.h"
#include "installplan/userpath.h"
#include "platform/process/process.h"

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace deck::installplan {

namespace http = platform::http;
namespace process = platform::process;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Code 1 with the status text "exit status 1" reads "exit code 1: exit status 1".
std::string ExitError::Error() const { return Sprintf("exit code %d: %s", Code, Err.message()); }

deck::Error ExitError::ToError() const { return deck::Error::Typed(*this, Err); }

// Both branches leave at most max_ bytes. With a maximum of 8, "abcdefgh" followed by "ij" makes
// 10 bytes, so the first 2 go and "cdefghij" stays.
void tailBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // A block that fills the buffer alone replaces the old content, so a huge write is never
  // appended in full first.
  if (data.size() >= max_) {
    buf_.assign(data.substr(data.size() - max_));
    return;
  }
  buf_.append(data);
  if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
}

std::string tailBuffer::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

std::string defaultGOOS() { return "linux"; }

// Every build that is not for 64-bit ARM reports amd64.
std::string defaultGOARCH() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

// Each field is checked on its own, so a caller can replace one function and keep the real ones
// for the rest. The two limits count as missing when zero or negative.
Deps Deps::WithDefaults() const {
  Deps d = *this;
  if (!d.HTTP) d.HTTP = http::Client();
  if (d.GOOS.empty()) d.GOOS = defaultGOOS();
  if (d.GOARCH.empty()) d.GOARCH = defaultGOARCH();
  if (!d.Download) d.Download = defaultDownload;
  if (!d.Exec) d.Exec = defaultExec;
  if (!d.LookPath) d.LookPath = [](const std::string& name) { return process::LookPath(name); };
  if (!d.RunDir) d.RunDir = defaultRunDir;
  if (!d.Getenv) d.Getenv = [](const std::string& name) { return deck::Getenv(name).value_or(""); };
  if (!d.Home) d.Home = [] { return HomeDir(); };
  if (!d.UserPath) d.UserPath = defaultUserPath;
  if (!d.RemoveUserPath) d.RemoveUserPath = defaultRemoveUserPath;
  if (!d.Sleep) d.Sleep = sleepCtx;
  if (!d.Now) d.Now = [] { return deck::Now(); };
  if (d.MinSpeed <= 0) d.MinSpeed = kDefaultMinSpeed;
  if (d.SlowGrace.count() <= 0) d.SlowGrace = kDefaultSlowGrace;
  return d;
}

Deps DefaultDeps() { return Deps{}.WithDefaults(); }

namespace {

// The URL as error texts name it: never its query or fragment, which may
// carry tokens.
std::string URLForMessage(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

}  // namespace

// Accepts status 200 only. A body of exactly limit bytes passes and one byte more fails; the text
// is never returned cut short.
Result<std::string> Deps::FetchText(const Context& ctx, const std::string& url, int64_t limit) const {
  // Works on a record that never went through WithDefaults, using a fresh client when none is set.
  const http::Client client = HTTP ? *HTTP : http::Client();
  http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.cancel = ctx.token();
  // A deadline that has just passed still gives a timeout of 1 ms, never zero or a negative value.
  if (auto left = ctx.Remaining()) req.timeout = std::max(*left, milliseconds(1));
  auto resp = client.Do(req);
  if (!resp) return Fail(resp.error());
  if ((*resp)->status != 200) return Fail(Errorf("HTTP %d (%s)", (*resp)->status, URLForMessage(url)));
  // A negative limit acts as 0, which lets only an empty body through.
  const std::size_t max = limit < 0 ? 0 : static_cast<std::size_t>(limit);
  std::string body;
  // Read no further than one byte past the limit: enough to know it is too large.
  while (body.size() <= max) {
    auto chunk = (*resp)->ReadChunk();
    if (!chunk) return Fail(chunk.error());
    // An empty chunk marks the end of the body.
    if (!*chunk) break;
    body.append(**chunk);
  }
  if (body.size() > max) return Fail(Errorf("response too large (%s)", URLForMessage(url)));
  return body;
}

// Adapts the hooks to the downloader's options. An unset hook leaves its option unset, and the
// callbacks hold copies of the hooks instead of references to the caller's record.
Result<void> defaultDownload(const Context& ctx, const std::string& url, const std::string& dest,
                             const DownloadHooks& hooks) {
  downloader::Options opts;
  if (hooks.Progress) {
    opts.ProgressFn = [progress = hooks.Progress](int64_t done, int64_t total, int) { progress(done, total); };
  }
  if (hooks.Route) {
    opts.OnEngine = [route = hooks.Route](const std::string& task_id) { route("engine", task_id); };
  }
  return downloader::DownloadFile(ctx, url, dest, opts);
}

namespace {

// An entry without '=' is taken whole as the name, because substr accepts npos as a length.
std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Our environment followed by the extra entries, each replacing a variable of
// the same name (names are case-sensitive here).
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& entry : extra) {
    // This also removes an earlier extra entry of the same name, so the last of several duplicates
    // wins.
    std::erase_if(env, [&](const std::string& have) { return EnvName(have) == EnvName(entry); });
    env.push_back(entry);
  }
  return env;
}

// Kills the child's whole process group, or the child alone when the group
// cannot be signalled.
void KillTree(process::Child& child) {
  // A negative pid makes kill address the process group, which reaches programs that a shell has
  // started.
  if (::kill(-child.pgid(), SIGKILL) != 0) (void)child.Signal(SIGKILL);
}

}  // namespace

ExecResult defaultExec(const Context& parent, const ExecSpec& spec) {
  // Rounding up keeps a limit below one millisecond from becoming zero.
  const Context ctx = spec.Timeout.count() > 0
                          ? parent.WithTimeout(std::chrono::ceil<milliseconds>(spec.Timeout))
                          : parent;
  // Nothing is started under a context that has already ended.
  if (auto err = ctx.Err()) return {"", *err};

  process::Command cmd;
  cmd.path = spec.Name;
  cmd.args = spec.Args;
  cmd.dir = spec.Dir;
  cmd.env = MergedEnv(spec.Env);
  cmd.new_session = true;  // no controlling terminal; its own process group
  process::StartOptions io;
  io.stdout_to = process::Stdio::Pipe();
  io.stderr_to = process::Stdio::Pipe();
  auto started = process::Child::Start(cmd, io);
  if (!started) return {"", started.error()};
  process::Child& child = **started;

  tailBuffer out(kExecOutputMax);
  std::array<bool, 2> open = {true, true};
  std::optional<process::ExitStatus> status;
  std::optional<SteadyClock::time_point> drain_until;
  bool killed = false;
  std::string buf(32768, '\0');

  for (;;) {
    const auto now = SteadyClock::now();
    // The kill is sent at most once, and not after the exit status has been collected.
    if (!killed && !status && ctx.Done()) {
      KillTree(child);
      killed = true;
    }
    if (!status) status = child.TryWait();
    // Output is collected a little longer once the program ended or was
    // killed; a grandchild holding the pipes cannot keep us here.
    if ((killed || status) && !drain_until) drain_until = now + kExecWaitDelay;
    // Both conditions are needed: a program may close its output and run on, or exit with output
    // still unread in the pipes.
    if (status && !open[0] && !open[1]) break;
    if (drain_until && now >= *drain_until) break;

    pollfd fds[2];
    // Maps each stream to its slot in fds. With only stderr open, idx is {-1, 0} and n is 1.
    int idx[2] = {-1, -1};
    nfds_t n = 0;
    if (open[0]) fds[idx[0] = static_cast<int>(n++)] = {child.stdout_fd(), POLLIN, 0};
    if (open[1]) fds[idx[1] = static_cast<int>(n++)] = {child.stderr_fd(), POLLIN, 0};
    // The exit and the context are looked at between waits, at least this often.
    auto wait = milliseconds(20);
    if (auto left = ctx.Remaining()) wait = std::min(wait, *left);
    if (drain_until) wait = std::min(wait, std::chrono::ceil<milliseconds>(*drain_until - now));
    // poll takes a negative timeout as "wait forever", hence the floor of 0. With both pipes
    // closed n is 0 and the call is a plain sleep.
    int ready = ::poll(fds, n, static_cast<int>(std::max<milliseconds::rep>(wait.count(), 0)));
    // After an interrupted poll the revents fields are still 0, so this pass reads nothing and the
    // loop goes round again.
    if (ready < 0 && errno != EINTR) break;
    for (int s = 0; s < 2; ++s) {
      // Any event counts, not just POLLIN: a hang-up must lead to a read that reports the end of
      // the stream.
      if (idx[s] < 0 || fds[idx[s]].revents == 0) continue;
      auto got = s == 0 ? child.ReadStdout(buf) : child.ReadStderr(buf);
      // A read error closes the stream just as its end does.
      if (!got || *got == 0) {
        open[s] = false;
      } else {
        out.Write(std::string_view(buf.data(), *got));
      }
    }
  }

  if (!status) {
    // Still running after its output ended: only a kill or an exit gets here,
    // so waiting is short.
    auto waited = child.Wait();
    if (!waited) return {out.String(), waited.error()};
    status = *waited;
  }
  // Exit code 0 counts as success even if the context ended meanwhile. Otherwise a kill is
  // reported as the context's error, not as an exit code.
  if (status->exit_code == 0) return {out.String(), std::nullopt};
  if (killed) return {out.String(), *ctx.Err()};
  ExitError exit{status->exit_code, deck::Error(status->String())};
  return {out.String(), exit.ToError()};
}

// A context that has already ended is reported even for a zero or negative duration.
Result<void> sleepCtx(const Context& ctx, nanoseconds d) {
  if (d.count() <= 0) {
    if (auto err = ctx.Err()) return Fail(*err);
    return {};
  }
  auto until = Context::Clock::now() + std::chrono::ceil<Context::Clock::duration>(d);
  // Remembered here because the time alone does not tell afterwards whether the sleep or the
  // deadline ended the wait.
  const bool deadline_first = ctx.deadline() && *ctx.deadline() < until;
  if (deadline_first) until = *ctx.deadline();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = ctx.token();
  // The predicate is always false, so spurious wake-ups are ignored and only a stop request or the
  // time ends the wait.
  cv.wait_until(lock, token, until, [] { return false; });
  if (token.stop_requested()) return Fail(ErrContextCanceled());
  if (deadline_first) return Fail(ErrContextDeadlineExceeded());
  return {};
}

Result<std::string> installersDir() {
  auto cache = downloader::GetCacheDir();
  if (!cache) return Fail(cache.error());
  return JoinPath(*cache, "installers");
}

std::string safeName(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    DecodedRune r = DecodeRune(text, i);
    const char32_t c = r.rune;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
    out.push_back(keep ? static_cast<char>(c) : '_');
    // Steps over the whole character, so one of three bytes gives a single '_'. The minimum of 1
    // keeps the loop moving.
    i += std::max<std::size_t>(r.size, 1);
  }
  return out.empty() ? "tool" : out;
}

// The time stamp alone could repeat within a second. The pid separates processes, and the counter,
// shared by all tools, separates calls in this process.
Result<std::string> defaultRunDir(const std::string& tool) {
  static std::mutex counter_mu;
  static uint64_t counter = 0;
  uint64_t n;
  {
    std::lock_guard lock(counter_mu);
    n = ++counter;
  }
  auto base = installersDir();
  if (!base) return Fail(base.error());
  std::string dir = JoinPath(JoinPath(*base, safeName(tool)),
                             Sprintf("%s-%d-%d", StampLocal(deck::Now()), static_cast<int64_t>(::getpid()), n));
  if (auto made = MkdirAll(dir, 0700); !made) return Fail(made.error());
  return dir;
}

int SweepStaleInstallers(nanoseconds max_age) {
  auto base = installersDir();
  if (!base) return 0;
  auto tools = ListDir(*base);
  if (!tools) return 0;
  int removed = 0;
  for (const auto& tool : *tools) {
    if (!tool.is_dir) continue;
    const std::string tool_dir = JoinPath(*base, tool.name);
    auto runs = ListDir(tool_dir);
    if (!runs) continue;
    const Time now = deck::Now();
    for (const auto& run : *runs) {
      // The age comes from the folder's modification time, not from the stamp in its name. Loose
      // files are left alone.
      if (!run.is_dir || now - run.mtime < max_age) continue;
      std::error_code ec;
      std::filesystem::remove_all(JoinPath(tool_dir, run.name), ec);
      // A folder that could not be removed completely is not counted, and the sweep goes on.
      if (!ec) ++removed;
    }
    // Succeeds only once nothing is left in it.
    ::rmdir(tool_dir.c_str());
  }
  return removed;
}

}  // namespace deck::installplan
