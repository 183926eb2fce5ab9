/*
 * Lets large downloads run as tasks of a separate engine and makes them look like an ordinary
 * blocking download. Ready decides whether the engine may take a transfer; Fetch then creates a
 * task, polls it until it ends and moves the finished file to the requested place. The engine is
 * obtained anew through a replaceable getter in each call, so it may come and go between them.
 */
#include "installplan/engine_delegate.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <condition_variable>

#include "appconfig/settings.h"
#include "applog/applog.h"
#include "base/files.h"

namespace deck::installplan {

using std::chrono::milliseconds;

// Returns a reference, so assigning to it installs the getter. Until then it yields no engine.
EngineGetter& engineGetter() {
  static EngineGetter getter = []() -> std::shared_ptr<dlTaskAPI> { return nullptr; };
  return getter;
}

bool dlLocked() {
  // A mode that cannot be read counts as not locked.
  auto mode = appconfig::StoredAppMode();
  return mode && *mode == appconfig::ModeEndUser.String();
}

namespace {

std::shared_ptr<dlTaskAPI> Engine() {
  const EngineGetter& get = engineGetter();
  // The getter itself may have been set to an empty function.
  return get ? get() : nullptr;
}

// A context that the caller's cancellation does not reach, bounded by d.
Context Detached(std::chrono::seconds d) { return Context().WithTimeout(milliseconds(d)); }

// Waits d, or until ctx ends; false when it ended.
bool Tick(const Context& ctx, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = ctx.token();
  auto until = Context::Clock::now() + std::chrono::ceil<Context::Clock::duration>(d);
  if (ctx.deadline() && *ctx.deadline() < until) until = *ctx.deadline();
  cv.wait_until(lock, token, until, [] { return false; });
  return !ctx.Done();
}

}  // namespace

bool engineDelegate::Ready() {
  if (dlLocked()) return false;
  auto engine = Engine();
  // Fetch has to be able to drop a task, so an engine without cancellation is never ready.
  if (!engine || dynamic_cast<dlTaskCanceller*>(engine.get()) == nullptr) return false;
  // Someone who set a proxy expects downloads to pass through it.
  if (auto* proxy = dynamic_cast<dlProxyAware*>(engine.get()); proxy != nullptr && proxy->BypassesDeckProxy()) {
    return false;
  }
  auto st = engine->Status();
  return st && st->State == "running";
}

deck::Result<void> engineDelegate::Fetch(const Context& ctx, const std::string& url, const std::string& dest,
                                   const std::function<void(int64_t, int64_t)>& progress,
                                   const std::function<void(const std::string&)>& notice) {
  // This pointer keeps the engine alive for the whole transfer; canceller points into the same
  // object.
  auto engine = Engine();
  auto* canceller = engine ? dynamic_cast<dlTaskCanceller*>(engine.get()) : nullptr;
  if (canceller == nullptr) return Fail(deck::Error("download engine cannot cancel tasks"));
  const std::string dir = ParentDir(dest);
  if (auto r = MkdirAll(dir, 0755); !r) return r;
  // The engine writes under a temporary name, tool.bin.part for tool.bin, so an unfinished file
  // does not appear as dest.
  auto id = engine->CreateTask(ctx, CreateTaskRequest{.URL = url, .FileName = std::filesystem::path(dest).filename().string() + ".part", .SaveDir = dir});
  if (!id) return Fail(id.error());
  if (notice) notice(*id);

  // From here on a failure drops the task with its files, even when the
  // caller stopped waiting.
  auto fail = [&](deck::Error err) -> deck::Result<void> {
    (void)canceller->CancelTask(Detached(kEngineCancelTimeout), *id);
    return Fail(std::move(err));
  };
  auto clock = now ? now : [] { return deck::Now(); };
  std::optional<Time> paused_since;
  for (;;) {
    if (!Tick(ctx, poll)) return fail(*ctx.Err());
    auto task = engine->GetTask(ctx, *id);
    if (!task) {
      // If the context ended during the call, its error is returned instead of the engine's.
      if (auto err = ctx.Err()) return fail(*err);
      return fail(task.error());
    }
    if (progress) progress(task->DownloadedBytes, task->TotalBytes);
    if (task->Status == kTaskPaused) {
      const Time t = clock();
      if (!paused_since) paused_since = t;
      // Only an unbroken pause counts: any other status clears the start time.
      if (t - *paused_since > kEnginePauseLimit) return fail(deck::Error("download engine task stayed paused"));
    } else {
      paused_since.reset();
    }
    if (task->Status == kTaskCompleted) {
      // The engine's own folder and file name are used, as they may differ from those requested.
      const std::string finished = JoinPath(task->SaveDir.empty() ? dir : task->SaveDir, task->FileName);
      if (finished != dest) {
        std::error_code ec;
        std::filesystem::remove_all(dest, ec);
        if (::rename(finished.c_str(), dest.c_str()) != 0) {
          return fail(Errorf("move finished download: %w", ErrnoError("rename " + finished, errno)));
        }
      }
      if (auto r = canceller->ForgetTask(Detached(kEngineForgetTimeout), *id); !r) {
        // The file is already in place, so a failure to forget the task is only logged.
        applog::Printf("[install] could not drop finished engine task %s: %v", *id, r.error().message());
      }
      return {};
    }
    if (task->Status == kTaskError) {
      return fail(deck::Error(task->ErrorMessage.empty() ? "download engine reported an error" : task->ErrorMessage));
    }
  }
}

void RegisterEngineDelegate() {
  // Later calls do nothing, even if another delegate has been set since.
  static std::once_flag once;
  std::call_once(once, [] { downloader::SetEngineDelegate(std::make_shared<engineDelegate>()); });
}

}  // namespace deck::installplan
