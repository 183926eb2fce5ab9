// Large installer downloads through the hosted download engine. The shared
// downloader offers every body over 64 MiB to this delegate: while the engine
// runs and may be used it becomes an engine task, followed to its end and
// moved into place; otherwise Ready says no and the downloader fetches the
// file itself. Registered once at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "downloader/downloader.h"

namespace deck::installplan {

// What a new engine task is given; the engine's other options stay empty.
struct CreateTaskRequest {
  std::string URL{};
  std::string FileName{};
  std::string SaveDir{};
};

// An engine task as the engine reports it.
struct TaskDTO {
  int Status = 0;  // 0 pending, 1 downloading, 2 paused, 3 completed, 4 error, 5 preparing
  int64_t DownloadedBytes = 0;
  int64_t TotalBytes = 0;
  std::string FileName{};
  std::string SaveDir{};
  std::string ErrorMessage{};
};

inline constexpr int kTaskPaused = 2;
inline constexpr int kTaskCompleted = 3;
inline constexpr int kTaskError = 4;

struct EngineStatus {
  std::string State;  // "running" when up and connected
};

// What the delegate needs of the engine.
class dlTaskAPI {
 public:
  virtual ~dlTaskAPI() = default;
  virtual deck::Result<std::string> CreateTask(const Context& ctx, const CreateTaskRequest& req) = 0;
  virtual deck::Result<TaskDTO> GetTask(const Context& ctx, const std::string& id) = 0;
  virtual std::optional<EngineStatus> Status() = 0;
};

// Also required: cancelling drops the task with its files, forgetting keeps them.
class dlTaskCanceller {
 public:
  virtual ~dlTaskCanceller() = default;
  virtual deck::Result<void> CancelTask(const Context& ctx, const std::string& id) = 0;
  virtual deck::Result<void> ForgetTask(const Context& ctx, const std::string& id) = 0;
};

// Optional: whether the engine would download around the program's proxy.
class dlProxyAware {
 public:
  virtual ~dlProxyAware() = default;
  virtual bool BypassesDeckProxy() = 0;
};

// The engine the delegate uses; nullptr while there is none. The download
// engine is not part of this build, so the default answers none.
using EngineGetter = std::function<std::shared_ptr<dlTaskAPI>()>;
EngineGetter& engineGetter();

// Whether download features are locked in the current app mode ("enduser");
// false when the settings cannot be read.
bool dlLocked();

class engineDelegate final : public downloader::EngineDelegate {
 public:
  bool Ready() override;
  deck::Result<void> Fetch(const Context& ctx, const std::string& url, const std::string& dest,
                           const std::function<void(int64_t done, int64_t total)>& progress,
                           const std::function<void(const std::string& task_id)>& notice) override;

  // Timing, replaceable by tests: the poll interval and the clock the pause
  // limit is measured by.
  std::chrono::nanoseconds poll = std::chrono::milliseconds(500);
  std::function<Time()> now;
};

inline constexpr auto kEnginePauseLimit = std::chrono::seconds(30);
inline constexpr auto kEngineForgetTimeout = std::chrono::seconds(5);
inline constexpr auto kEngineCancelTimeout = std::chrono::seconds(10);

// Installs the delegate with the downloader; called once at program start.
void RegisterEngineDelegate();

}  // namespace deck::installplan
