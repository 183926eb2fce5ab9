// The native and mirror routes over one artifact job.
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "base/fmt.h"
#include "installplan/strategies.h"
#include "installplan/userpath.h"

namespace deck::installplan {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

namespace {

// The label under which download failures name the vendor's server.
constexpr std::string_view kDownloadPlace = "下载服务器";
// Extraction limits: the artifact's size plus this, or the fallback when the
// vendor gives no size.
constexpr int64_t kExtractSlack = int64_t{1} << 20;
constexpr int64_t kExtractFallback = int64_t{2} << 30;

// Accepts a null rt, in which case the progress report is simply dropped.
void Report(Runtime* rt, std::string_view stage, Text text, int percent) {
  if (rt != nullptr) rt->Stage(std::string(stage), text, percent);
}

// The error_code overload reports a filesystem failure through ec instead of throwing
// filesystem_error, so each caller chooses whether to keep or ignore it. A path that does not
// exist is not an error.
void RemoveTree(const std::string& path, std::error_code& ec) { std::filesystem::remove_all(path, ec); }

}  // namespace

Error errUnavailable(Text reason) {
  return Error{.Class = std::string(ClassUnavailable),
               .Title = {"这个通道现在用不了", "This channel cannot be used now"},
               .Reason = std::move(reason)};
}

// Wraps the transfer's own error as the cause. It shares the timeout class with other failures, so
// NoRetry and the text are what set a slow download apart.
Error errTooSlow(const std::string& place, const deck::Error& cause) {
  return Error{.Class = std::string(ClassTimeout),
               .Title = {"下载太慢了", "The download is too slow"},
               .Reason = {"从" + place + "下载的速度太慢，换一条线路更快",
                          "Downloading from the " + place + " is too slow; another route will be faster"},
               .NoRetry = true,
               .Err = cause};
}

// --- slow watch ---

bool slowWatch::finish() {
  // The join comes before slow is read, so the verdict can no longer change once this returns.
  // Resetting link_ waits for a callback already running on another thread, so the caller's token
  // cannot reach this object afterwards. The last stop ends the derived context. Each step
  // tolerates being repeated, so a second call returns the same verdict.
  stop_.request_stop();
  if (task_.joinable()) task_.join();
  link_.reset();
  cancel_.request_stop();
  return slow.load();
}

// Covers paths that leave without calling finish: the thread holds a raw pointer to this object
// and must be joined before the members go away.
slowWatch::~slowWatch() { finish(); }

// Returns a context for the transfer and the watch that can cancel it. The caller feeds done and
// total while the transfer runs on that context, then calls finish to stop the thread and learn
// whether slowness was the reason it ended.
std::pair<Context, std::shared_ptr<slowWatch>> startSlowWatch(const Context& ctx, const Deps& d) {
  auto w = std::make_shared<slowWatch>();
  // The download's context ends with the caller's or when the watch cancels it.
  const Context derived(w->cancel_.get_token(), ctx.deadline());
  const nanoseconds grace = d.SlowGrace.count() > 0 ? d.SlowGrace : nanoseconds(kDefaultSlowGrace);
  const int64_t min_speed = d.MinSpeed > 0 ? d.MinSpeed : kDefaultMinSpeed;
  // Checks ten times per grace period, but no more often than every 20 ms and no less often than
  // every second. A grace of 5 s gives 500 ms, 100 ms gives 20 ms instead of 10, and 30 s gives 1
  // s instead of 3.
  const milliseconds every = std::clamp(std::chrono::duration_cast<milliseconds>(grace / 10), 20ms, 1000ms);
  auto now = d.Now ? d.Now : [] { return deck::Now(); };
  const Time start = now();
  // The thread gets a raw pointer on purpose. A shared_ptr held by the thread would keep the watch
  // alive from inside, and the destructor that joins the thread would not run while it waits.
  slowWatch* self = w.get();
  // The caller's cancellation reaches the download through the derived token.
  w->link_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx.token(), std::function<void()>([self] { self->cancel_.request_stop(); }));
  w->task_ = std::jthread([self, ctx, derived, grace, min_speed, every, now, start] {
    std::mutex mu;
    std::condition_variable_any cv;
    std::stop_token stop = self->stop_.get_token();
    // These callbacks cut the wait short on cancellation. They notify without holding the mutex,
    // so a wake-up can be missed, but the timed wait then notices at its next tick.
    std::stop_callback wake_on_caller(ctx.token(), [&] { cv.notify_all(); });
    std::stop_callback wake_on_download(derived.token(), [&] { cv.notify_all(); });
    std::unique_lock lock(mu);
    for (;;) {
      // Returns on a stop request, on either context ending, or after one interval. The next check
      // tells the first two apart from an ordinary tick.
      cv.wait_for(lock, stop, every, [&] { return derived.Done() || ctx.Done(); });
      // Ended or cancelled: no verdict.
      if (stop.stop_requested() || derived.Done() || ctx.Done()) return;
      const nanoseconds elapsed = now() - start;
      if (elapsed < grace) continue;
      const double secs = std::chrono::duration<double>(elapsed).count();
      // This is the average since the start, connection time included, not the current speed. A
      // transfer that has received nothing has rate 0.
      const double rate = secs > 0 ? static_cast<double>(self->done.load()) / secs : 0;
      if (rate >= static_cast<double>(min_speed)) continue;
      const int64_t total = self->total.load();
      // A slow transfer that is nearly finished is left alone. At 20,000 bytes/s with 2,000,000
      // bytes left it needs 100 s and continues; with 3,000,000 left it needs 150 s and is
      // cancelled. When the total is unknown or nothing has arrived, there is no estimate and the
      // speed alone decides.
      if (total > 0 && rate > 0 && static_cast<double>(total - self->done.load()) / rate <= 120.0) continue;
      self->slow.store(true);
      self->cancel_.request_stop();
      return;
    }
  });
  return {derived, w};
}

// --- artifact job ---

artifactJob::artifactJob(ToolSpec s, const Deps& deps) : spec(std::move(s)), d(deps.WithDefaults()) {}

// An empty list means the tool declares no paths, which makes rollback a no-op.
std::vector<std::string> artifactJob::footprint() const {
  if (!spec.Native || !spec.Native->Footprint) return {};
  return spec.Native->Footprint();
}

// Starts an attempt: drops the folder of an earlier one, makes a new one, and records what exists
// before the installer runs. rollback compares against this record, so it has to be taken before
// execute.
deck::Result<void> artifactJob::prepare() {
  if (!dir.empty()) {
    std::error_code ec;
    RemoveTree(dir, ec);
    dir.clear();
  }
  auto made = d.RunDir(spec.Tool);
  if (!made) {
    return Fail(Error{.Class = std::string(ClassPermission),
                      .Title = {"没法创建安装缓存目录", "Cannot create the install cache folder"},
                      .Reason = {"Deck 的缓存目录不可写", "Deck's cache folder is not writable"},
                      .Err = made.error()}
                    .ToError());
  }
  dir = *made;
  before.clear();
  for (const auto& p : footprint()) before[p] = Lstat(p).has_value();
  pathBefore.reset();
  if (d.GOOS == "windows" && spec.Native && spec.Native->WritesUserPath) {
    // An unreadable PATH takes no record, so this attempt removes no entry.
    if (auto set = userPathSet(d)) {
      // Only the normalized forms are kept, since they are what rollback compares entries by.
      std::set<std::string> forms;
      for (const auto& [norm, text] : *set) forms.insert(norm);
      pathBefore = std::move(forms);
    }
  }
  return {};
}

// Runs one transfer under a slow watch and leaves no partial file at dest when it fails. The hooks
// refer to locals of this call, so they are valid only until d.Download returns.
deck::Result<void> artifactJob::download(const Context& ctx, Runtime* rt, const std::string& url, const std::string& dest,
                                   const Artifact& a) {
  Report(rt, StageDownload, {"正在下载 " + a.Name + "…", "Downloading " + a.Name + "…"}, 0);
  auto [dctx, watch] = startSlowWatch(ctx, d);
  std::string via = "builtin", task_id;
  DownloadHooks hooks;
  hooks.Progress = [&, w = watch.get()](int64_t done, int64_t total) {
    w->done.store(done);
    w->total.store(total);
    if (rt != nullptr) rt->Download(DownloadInfo{.Via = via, .Name = a.Name, .Done = done, .Total = total, .TaskID = task_id});
  };
  // Remembers the route and task id so that later progress reports carry them; until this is
  // called, reports say "builtin" with an empty id.
  hooks.Route = [&](const std::string& route, const std::string& id) {
    via = route;
    task_id = id;
  };
  auto r = d.Download(dctx, url, dest, hooks);
  // finish comes first on both outcomes, so no watch thread outlives the transfer. A transfer that
  // completed counts as a success even if the watch had just judged it slow.
  const bool slow = watch->finish();
  if (r) return {};
  ::unlink(dest.c_str());
  // The slow verdict is used only while the caller's context is still live; if the caller
  // cancelled as well, the failure is classified as any other transfer error.
  if (!slow || ctx.Done()) return Fail(classifyTransfer(ctx, kDownloadPlace, r.error()).ToError());
  return Fail(errTooSlow(std::string(kDownloadPlace), r.error()).ToError());
}

deck::Result<void> artifactJob::execute(const Context& ctx, Runtime* rt, const std::string& path, const Artifact& a) {
  Report(rt, StageInstall, {"正在运行安装程序…", "Running the installer…"}, -1);
  if (d.GOOS != "windows") (void)::chmod(path.c_str(), 0755);
  // Command is called unguarded, so callers must have passed NeedInstaller first. A zero timeout
  // in the returned spec means the default applies.
  ExecSpec cmd = spec.Native->Command(a, path, d);
  if (cmd.Timeout.count() == 0) cmd.Timeout = kInstallTimeout;
  // Set before the program starts, because an installer that fails or is cancelled halfway may
  // already have written files that rollback has to remove.
  ran = true;
  ExecResult res = d.Exec(ctx, cmd);
  if (!res.Err) return {};
  return Fail(commandFailure(ctx, "安装程序", res));
}

// Undoes what the installer added, using the record made by prepare. A failure does not stop the
// loop: the remaining paths and the PATH entries are still tried, and the first error is the one
// returned.
deck::Result<void> artifactJob::rollback() {
  const auto paths = footprint();
  if (!ran || paths.empty()) return {};
  const std::string home = d.Home().value_or("");
  std::optional<deck::Error> first;
  for (const auto& p : paths) {
    auto it = before.find(p);
    // Only what this attempt created, and only where deleting is safe.
    if ((it != before.end() && it->second) || !SafeToRemove(p, home)) continue;
    std::error_code ec;
    RemoveTree(p, ec);
    if (ec && !first) first = ErrnoError("remove " + p, ec.value());
  }
  // Unset when the tool does not write the user PATH or when PATH could not be read in prepare;
  // entries are then left untouched.
  if (pathBefore) {
    auto removed = removeAddedUserPath(d, *pathBefore, paths);
    if (removed.err && !first) first = *removed.err;
  }
  if (first) return Fail(*first);
  return {};
}

// Best effort: errors are dropped. dir stays set, so a later prepare removes it again, which does
// no harm when it is already gone.
void artifactJob::cleanup() {
  if (dir.empty()) return;
  std::error_code ec;
  RemoveTree(dir, ec);
}

// --- native ---

namespace {

// Resolve and Command are later called without a check, and calling an empty std::function throws,
// so both must be set here.
deck::Result<void> NeedInstaller(const ToolSpec& spec) {
  if (!spec.Native || !spec.Native->Resolve || !spec.Native->Command) {
    return Fail(errUnavailable({"这个工具没有官方安装程序", "This tool has no official installer"}).ToError());
  }
  return {};
}

}  // namespace

deck::Result<void> NativeStrategy::Available(const Context&) { return NeedInstaller(job.spec); }

// Resolves the artifact, downloads it into a new run folder, verifies it and only then runs it.
// Any failing step returns at once, so the installer never starts on an unverified file.
deck::Result<void> NativeStrategy::Install(const Context& ctx, Runtime& rt) {
  if (auto r = NeedInstaller(job.spec); !r) return r;
  Report(&rt, StageResolve, {"正在向官方查询最新版本…", "Asking the vendor for the latest version…"}, -1);
  auto resolved = job.spec.Native->Resolve(ctx, job.d);
  if (!resolved) return Fail(classifyTransfer(ctx, "官方版本信息", resolved.error()).ToError());
  // The artifact's name becomes a file name in the run folder and its URL is fetched, so
  // validation comes before either is used.
  auto a = validateArtifact(*resolved);
  if (!a) return Fail(a.error());
  if (auto r = job.prepare(); !r) return r;
  const std::string target = JoinPath(job.dir, a->Name);
  if (auto r = job.download(ctx, &rt, a->URL, target, *a); !r) return r;
  Report(&rt, StageVerify, {"正在核对官方校验值…", "Checking the official checksum…"}, -1);
  // A vendor file that fails its own checksum ends the whole plan.
  if (auto bad = verifyFile(target, a->SHA256, a->Name, true)) return Fail(bad->ToError());
  return job.execute(ctx, &rt, target, *a);
}

// --- mirror ---

deck::Result<void> MirrorStrategy::Available(const Context&) {
  // Must come first: it establishes that Native is set before the next check dereferences it.
  if (auto r = NeedInstaller(job.spec); !r) return r;
  if (!job.spec.Native->MirrorSources) {
    return Fail(errUnavailable({"这个工具没有可用的国内镜像", "No China mirror is available for this tool"}).ToError());
  }
  return {};
}

// Takes the checksum from the official source and the bytes from a mirror. Sources are tried in
// order until one yields a file matching that checksum, and that file is run.
deck::Result<void> MirrorStrategy::Install(const Context& ctx, Runtime& rt) {
  if (auto r = Available(ctx); !r) return r;
  Report(&rt, StageResolve, {"正在向官方取校验值…", "Fetching the official checksum…"}, -1);
  auto resolved = job.spec.Native->Resolve(ctx, job.d);
  if (!resolved) {
    Error e = classifyTransfer(ctx, "官方校验值", resolved.error());
    // Only a network failure gets the mirror-specific text; cancellation and other classes keep
    // the wording classifyTransfer gave them.
    if (e.Class == ClassNetwork) {
      e.Title = {"取不到官方校验值", "Cannot fetch the official checksum"};
      e.Reason = {"国内镜像的文件要用官方校验值核对，现在取不到，所以不安装",
                  "A mirrored file must be checked against the official checksum, which is unreachable, so nothing "
                  "is installed"};
    }
    return Fail(e.ToError());
  }
  auto a = validateArtifact(*resolved);
  if (!a) return Fail(a.error());
  const auto sources = job.spec.Native->MirrorSources(*a, job.d);
  // Returning here also guarantees that the loop below runs at least once, which the final return
  // depends on.
  if (sources.empty()) {
    return Fail(errUnavailable({"这个版本没有镜像文件", "The mirror has no file for this version"}).ToError());
  }
  if (auto r = job.prepare(); !r) return r;
  const std::string final_path = JoinPath(job.dir, a->Name);
  const int n = static_cast<int>(sources.size());
  std::optional<deck::Error> last;
  for (int i = 0; i < n; ++i) {
    const MirrorSource& src = sources[i];
    Report(&rt, StageDownload,
           {Sprintf("从国内镜像下载（%d/%d）…", i + 1, n), Sprintf("Downloading from the China mirror (%d/%d)…", i + 1, n)},
           0);
    // A plain source is written straight to the final path. An archive gets its own name, such as
    // mirror-0.archive for the first source, so that extraction does not write over its own input.
    const std::string target = src.Archive.empty() ? final_path : JoinPath(job.dir, Sprintf("mirror-%d.archive", i));
    if (auto r = job.download(ctx, &rt, src.URL, target, *a); !r) {
      last = r.error();
      const ErrClass cls = AsError(r.error()).Class;
      // Cancellation, disk and permission failures would meet the next source too, so they end the
      // route; other failures move on.
      if (cls == ClassCancelled || cls == ClassDisk || cls == ClassPermission) return r;
      continue;
    }
    if (!src.Archive.empty()) {
      Report(&rt, StageVerify, {"正在从镜像压缩包里取出安装文件…", "Extracting the installer from the mirror archive…"},
             -1);
      // Bounds what the archive may unpack to. A stated size of 50 MiB allows 51 MiB; without a
      // size the limit is 2 GiB.
      const int64_t limit = a->Size > 0 ? a->Size + kExtractSlack : kExtractFallback;
      auto x = extractTgzMember(target, src.Member, final_path, limit);
      ::unlink(target.c_str());
      if (!x) {
        last = Error{.Class = std::string(ClassIntegrity),
                     .Title = {"镜像文件不对", "The mirrored file is wrong"},
                     .Reason = {"镜像压缩包里没有预期的安装文件", "The mirror archive does not contain the expected file"},
                     .Err = x.error()}
                   .ToError();
        continue;
      }
    }
    Report(&rt, StageVerify,
           {"正在用官方校验值核对镜像文件…", "Checking the mirrored file against the official checksum…"}, -1);
    // The false here, unlike the native route's true, goes with moving on: one bad mirror copy
    // does not rule out the next source.
    if (auto bad = verifyFile(final_path, a->SHA256, a->Name, false)) {
      last = bad->ToError();
      continue;
    }
    // The installer's result is final even when it fails. Every source has to match the same
    // SHA256, so another one would only run the same bytes again.
    return job.execute(ctx, &rt, final_path, *a);
  }
  // last is set here: there was at least one source, and each pass either returned or stored its
  // error before continuing.
  return Fail(*last);
}

std::unique_ptr<NativeStrategy> NewNativeStrategy(ToolSpec spec, const Deps& d) {
  return std::make_unique<NativeStrategy>(std::move(spec), d);
}

std::unique_ptr<MirrorStrategy> NewMirrorStrategy(ToolSpec spec, const Deps& d) {
  return std::make_unique<MirrorStrategy>(std::move(spec), d);
}

}  // namespace deck::installplan
