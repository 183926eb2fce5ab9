// The run controller: install plans run in the background, one run per tool
// at a time, with a short in-memory history the front-end polls, cancels and
// retries. Nothing is written to disk.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "installplan/deps.h"
#include "installplan/plan.h"
#include "installplan/result.h"
#include "installplan/runner.h"
#include "installplan/runtime.h"

namespace deck::installplan {

// "installplan: this tool is already being installed"; returned together with
// the record of the run that is still going.
const deck::Error& ErrAlreadyInstalling();

// What to install: the tool, the route to start at and the routes to leave out.
struct Request {
  std::string Tool{};
  StrategyID From{};
  std::vector<StrategyID> Exclude{};
};

using RunState = std::string;
inline constexpr std::string_view StatePreparing = "preparing";
inline constexpr std::string_view StateRunning = "running";
inline constexpr std::string_view StateSucceeded = "succeeded";
inline constexpr std::string_view StateFailed = "failed";
inline constexpr std::string_view StateCancelled = "cancelled";
// Succeeded, failed or cancelled.
bool finished(std::string_view state);

// The record of one run as callers see it.
struct RunInfo {
  std::string ID;  // "ip-<start ms>-<counter>"
  std::string Tool;
  RunState State;
  Time StartedAt;
  Time FinishedAt;  // the zero time until the run has finished
  installplan::Request Request;
  std::optional<installplan::Plan> Plan;
  std::optional<Event> Last;
  std::optional<installplan::Result> Result;
};

void to_json(nlohmann::ordered_json& j, const Request& r);
void to_json(nlohmann::ordered_json& j, const RunInfo& r);

// A plan ready to run. Release frees the tool's install lock; whoever runs
// the plan calls it once the run is over.
struct Prepared {
  ToolSpec Spec;
  installplan::Plan Plan;
  installplan::Strategies Strategies;
  installplan::Deps Deps;
  std::function<void()> Release;
};

// Makes the plan for a request; an empty value without an error means there
// is no plan for the tool.
using Builder = std::function<deck::Result<std::optional<Prepared>>(const Context&, const Request&)>;
using EventSink = std::function<void(const Event&)>;

// How many finished runs the history keeps.
inline constexpr std::size_t kHistoryLimit = 20;

class Controller {
 public:
  // base: every run derives its context from it. emit may be empty.
  Controller(Context base, Builder build, EventSink emit);
  // Cancels the runs still going and waits for their tasks to end.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Replaces the wall clock (before the first start).
  void SetClock(std::function<Time()> now) { now_ = std::move(now); }

  // The new run's record; with an unfinished run of the same tool, that run's
  // record and ErrAlreadyInstalling.
  std::pair<RunInfo, std::optional<deck::Error>> Start(const Request& req);
  // True when the run exists and had not finished, after asking it to stop.
  bool Cancel(const std::string& id);
  std::optional<RunInfo> Get(const std::string& id) const;
  // The unfinished kept runs, oldest first.
  std::vector<RunInfo> Active() const;
  // The newest kept run of the tool, whatever its state.
  std::optional<RunInfo> Latest(const std::string& tool) const;
  // A new run of a finished run's tool starting at `from`, keeping its Exclude.
  std::pair<RunInfo, std::optional<deck::Error>> Retry(const std::string& id, const StrategyID& from);
  // Blocks until the run has ended or ctx ends (then with ctx's error).
  std::pair<RunInfo, std::optional<deck::Error>> Wait(const Context& ctx, const std::string& id) const;

  struct run;
  struct tasks;

 private:
  void trimLocked();

  Context base_;
  Builder build_;
  EventSink emit_;
  std::function<Time()> now_;
  std::shared_ptr<tasks> tasks_;

  mutable std::mutex mu_;
  int64_t seq_ = 0;
  std::map<std::string, std::shared_ptr<run>> runs_;
  std::vector<std::string> order_;
};

// The controller of the process's wall clock.
std::unique_ptr<Controller> NewController(Context base, Builder build, EventSink emit);

}  // namespace deck::installplan
