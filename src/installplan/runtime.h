// The contract of an install route (Strategy) and the reporting handle a run
// gives it (Runtime), which turns its reports into events with the run's
// context and throttles download progress to a steady, bounded stream.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "installplan/plan.h"
#include "installplan/result.h"

namespace deck::installplan {

using EventKind = std::string;
inline constexpr std::string_view KindStage = "stage";
inline constexpr std::string_view KindSkip = "skip";
inline constexpr std::string_view KindProgress = "progress";
inline constexpr std::string_view KindStrategyFail = "strategy-fail";
inline constexpr std::string_view KindSucceeded = "succeeded";
inline constexpr std::string_view KindCancelled = "cancelled";
inline constexpr std::string_view KindFailed = "failed";

using Stage = std::string;
inline constexpr std::string_view StagePlan = "plan";
inline constexpr std::string_view StageResolve = "resolve";
inline constexpr std::string_view StageDownload = "download";
inline constexpr std::string_view StageVerify = "verify";
inline constexpr std::string_view StageInstall = "install";
inline constexpr std::string_view StageCheck = "check";
inline constexpr std::string_view StageRollback = "rollback";
inline constexpr std::string_view StageDone = "done";

// Download progress inside an event.
struct DownloadInfo {
  std::string Via{};  // "builtin" or "engine"
  std::string Name{};
  int64_t Done = 0;
  int64_t Total = 0;  // zero or negative when the size was not reported
  int Percent = 0;
  std::string TaskID{};
  friend bool operator==(const DownloadInfo&, const DownloadInfo&) = default;
};

// One progress report of a run.
struct Event {
  std::string RunID;
  std::string Tool;
  int64_t Seq = 0;
  EventKind Kind;
  installplan::Stage Stage;
  StrategyID Strategy;
  int Index = 0;
  int Total = 0;
  int Attempt = 0;
  installplan::Text Text;
  int Percent = -1;
  std::optional<DownloadInfo> Download;
  std::optional<installplan::Failure> Failure;
  std::string Version;
  Time At;
};

// The reporting handle of one run. The runner sets emit; its throttle state
// belongs to the whole run.
class Runtime {
 public:
  using EmitFn = std::function<void(const EventKind& kind, const installplan::Stage& stage, const installplan::Text& text,
                                    int percent, const std::optional<DownloadInfo>& download)>;

  EmitFn emit;
  // The throttle's clock; unset means the wall clock.
  std::function<Time()> now;

  // A "stage" event; nothing without an emitter.
  void Stage(const installplan::Stage& stage, const installplan::Text& text, int percent) const;
  // A "progress" event, unless the throttle drops it; nothing without an
  // emitter. Safe from any thread.
  void Download(DownloadInfo info);

 private:
  bool allowDownload(const DownloadInfo& info);

  std::mutex dlMu;
  Time dlLastAt;
  int dlLastPct = 0;
  bool dlSent = false;
};

// One install route. The runner calls Available once; when it passes,
// Install (and Rollback after every unsuccessful attempt) as often as it
// tries, and Cleanup exactly once after the last attempt.
class Strategy {
 public:
  virtual ~Strategy() = default;
  // Whether the route can work now; an error (ideally an engine Error) skips it.
  virtual deck::Result<void> Available(const Context& ctx) = 0;
  // Releases what the route holds for this run (folders, downloaded files).
  virtual void Cleanup() = 0;
  virtual StrategyID ID() const = 0;
  // One attempt, reporting through rt; returns promptly when ctx ends.
  virtual deck::Result<void> Install(const Context& ctx, Runtime& rt) = 0;
  // Undoes what the last unsuccessful attempt changed.
  virtual deck::Result<void> Rollback(const Context& ctx) = 0;
};

void to_json(nlohmann::ordered_json& j, const DownloadInfo& d);
void to_json(nlohmann::ordered_json& j, const Event& e);

}  // namespace deck::installplan
