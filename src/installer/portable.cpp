/*
 * Holds the shared helpers for fetching and unpacking portable runtimes: a download with an
 * optional watchdog, a one-holder slot, a replaceable asset table and small path and URL helpers.
 * A watched download runs on the caller's thread while a second thread follows its progress and
 * stops it when it stalls or is too slow. The dropped flag then tells the caller that the
 * watchdog, not a cancel, ended the attempt.
 */
#include "installer/portable.h"

#include <atomic>
#include <filesystem>
#include <shared_mutex>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "downloader/downloader.h"

namespace deck::installer {

namespace {

std::mutex g_limits_mu;
std::optional<WatchdogLimits> g_limits;

}  // namespace

WatchdogLimits watchdogLimits() {
  std::lock_guard lock(g_limits_mu);
  return g_limits ? *g_limits : WatchdogLimits{};
}

void SetWatchdogLimitsForTest(std::optional<WatchdogLimits> l) {
  std::lock_guard lock(g_limits_mu);
  g_limits = l;
}

std::string normalizeDistBase(std::string_view base, std::string_view fallback) {
  std::string b(TrimSpace(base));
  if (b.empty()) return std::string(fallback);
  if (b.back() != '/') b += "/";
  return b;
}

// Recognised by its text alone, so the wording of that error must stay in step with this check.
bool isIntegrityError(const Error& err) { return Contains(err.message(), "integrity check failed"); }

// Plain files and links are ignored, as Lstat does not follow them; zero or several real folders
// is an error.
Result<std::string> singleTopDir(const std::string& dir) {
  auto entries = ListDir(dir);
  if (!entries) return Fail(entries.error());
  std::string found;
  for (const auto& e : *entries) {
    const std::string p = JoinPath(dir, e.name);
    auto st = Lstat(p);
    if (!st || !st->IsDir()) continue;
    if (!found.empty()) return Fail(Error("multiple top-level directories"));
    found = p;
  }
  if (found.empty()) return Fail(Error("no top-level directory"));
  return found;
}

AssetTable AssetSeam::Get() {
  std::lock_guard lock(mu_);
  return override_.empty() ? builtin_ : override_;
}

// An empty table brings the built-in one back.
void AssetSeam::Set(AssetTable t) {
  std::lock_guard lock(mu_);
  override_ = std::move(t);
}

void removeTree(const std::string& path) {
  // Errors land in ec and are dropped, so cleanup cannot throw.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void announceMirror(const StageFn& stage, bool official_was_slow) {
  if (!stage) return;
  if (official_was_slow) {
    stage("官方源响应太慢，改用国内镜像下载（文件仍会校验官方指纹）…",
          "Official source is too slow — downloading from the China mirror (the official fingerprint is still checked)…");
  } else {
    stage("官方下载源连不上，改用国内镜像下载（文件仍会校验官方指纹）…",
          "Official source unreachable — downloading from the China mirror (the official fingerprint is still checked)…");
  }
}

Result<void> downloadCandidate(const Context& ctx, const std::string& url, const std::string& dest,
                               const ProgressFn& progress, bool watched, bool& dropped) {
  dropped = false;
  if (watched) return watchedDownload(ctx, url, dest, progress, dropped);
  downloader::Options opts;
  if (progress) opts.ProgressFn = progress;
  return downloader::DownloadFile(ctx, url, dest, opts);
}

bool OneSlot::TryTake() {
  std::lock_guard lock(mu_);
  if (busy_) return false;
  busy_ = true;
  return true;
}

bool OneSlot::WaitTake(const Context& ctx) {
  std::unique_lock lock(mu_);
  while (busy_) {
    if (ctx.Done()) return false;
    // A cancelled context does not signal cv_, so the wait wakes every 50 ms to check it.
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  busy_ = true;
  return true;
}

void OneSlot::Release() {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  cv_.notify_all();
}

Result<void> watchedDownload(const Context& ctx, const std::string& url, const std::string& dest,
                             const ProgressFn& progress, bool& dropped) {
  const WatchdogLimits lim = watchdogLimits();
  std::stop_source child;
  std::atomic<bool> drop{false};
  std::atomic<int64_t> done{0}, total{0};
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::atomic<int64_t> last_progress_ns{start.time_since_epoch().count()};
  std::atomic<bool> finished{false};
  bool early_checked = false, late_checked = false;

  std::thread watcher([&] {
    while (!finished.load()) {
      // Sets how finely the limits are checked, and delays the join by up to about 20 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (finished.load()) break;
      if (ctx.Done()) {
        child.request_stop();
        continue;
      }
      const auto now = Clock::now();
      // Counts from the start until the first progress report arrives.
      const auto since_progress = now - Clock::time_point(Clock::duration(last_progress_ns.load()));
      bool fire = since_progress >= lim.stall;
      if (!early_checked && now - start >= lim.early) {
        early_checked = true;
        fire = fire || done.load() < lim.earlyBytes;
      }
      if (!late_checked && now - start >= lim.late) {
        late_checked = true;
        const int64_t t = total.load();
        // Fires when the size is unknown or less than 90% has arrived: 80 of 100 gives 800 < 900,
        // while 90 of 100 does not fire.
        fire = fire || t <= 0 || done.load() * 10 < t * 9;
      }
      if (fire && !drop.exchange(true)) child.request_stop();
    }
  });
  downloader::Options opts;
  opts.ProgressFn = [&](int64_t d, int64_t t, int pct) {
    done.store(d);
    total.store(t);
    last_progress_ns.store(Clock::now().time_since_epoch().count());
    if (progress) progress(d, t, pct);
  };
  // This token is separate from the caller's, so the watcher has to pass a cancel on.
  Context attempt(child.get_token(), ctx.deadline());
  auto r = downloader::DownloadFile(attempt, url, dest, opts);
  finished.store(true);
  // The watcher uses this function's locals, so it must end before they do.
  watcher.join();
  // A cancel by the caller is not counted as a drop.
  dropped = drop.load() && !ctx.Done();
  return r;
}

}  // namespace deck::installer
