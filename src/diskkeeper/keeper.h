// The one long-lived disk keeper of the process: the catalogue resolved
// afresh for every request, the last report kept for ten minutes, one scan
// at a time shared by every caller who asks meanwhile, and opening a
// location's folder in the file manager.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "diskkeeper/apply.h"
#include "diskkeeper/catalog.h"
#include "diskkeeper/plan.h"
#include "diskkeeper/scan.h"

namespace deck::diskkeeper {

inline constexpr std::chrono::seconds kReportLifetime{600};

// Starts a program without waiting for it; its end is collected in the background.
using StartFunc = std::function<Result<void>(const std::string& program, const std::vector<std::string>& args)>;

class Keeper {
 public:
  using LocationsFunc = std::function<std::vector<Location>()>;

  Keeper(LocationsFunc locs, Options opts, std::function<Time()> now);

  // The cached report when it is younger than ten minutes and force is off;
  // otherwise a new scan, or the one already running.
  Result<Report> Scan(const Context& ctx, bool force, const ProgressFunc& progress = nullptr);
  // A new plan of the selection; on success it becomes the one plan that
  // may be confirmed, replacing any earlier one.
  Result<CleanPlan> Plan(const Context& ctx, const std::vector<std::string>& ids, int transcriptDays);
  // Applies the current plan once, when planID names it; one apply at a
  // time, and the next scan measures again.
  Result<CleanResult> Apply(const Context& ctx, const std::string& planID, const ApplyProgress& progress = nullptr);
  // Drops the cached report, so the next scan measures again.
  void Invalidate();
  // The resolved path of the location with that id.
  Result<std::string> LocationPath(const std::string& id) const;
  // Opens the location's folder (a file's parent folder) in the file manager.
  Result<void> Open(const std::string& id) const;

  // The hook Open starts the opener through.
  static StartFunc& startHook();
  // Called when a caller joins the running scan (tests wait on it).
  static std::function<void()>& joinHook();

 private:
  struct scanCall {
    bool done = false;
    std::optional<Report> report;
    std::optional<deck::Error> err;
  };

  LocationsFunc locs_;
  Options opts_;
  std::function<Time()> now_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Report> report_;
  Time reportAt_;
  std::shared_ptr<scanCall> inflight_;
  std::optional<CleanPlan> plan_;
  bool applying_ = false;
};

// The file manager program for a system, with its arguments.
std::pair<std::string, std::vector<std::string>> openerFor(const std::string& system, const std::string& path);

}  // namespace deck::diskkeeper
