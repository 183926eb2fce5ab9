// Background install runs for the page: one run controller per application
// object with its plan builder on the installer manager, the run events
// turned into the page's events, an activity operation and a usage record,
// and the methods that preview, start, retry, cancel and inspect runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "activity/activity.h"
#include "base/error.h"
#include "bind/bind.h"
#include "installer/planned.h"
#include "installplan/controller.h"

namespace deck::bind {

// The install-plan records as the page reads them (their own to_json).
std::string installPlanTsDeclarations();

template <>
struct TsRecord<installer::PlanPreview> {
  static constexpr std::string_view kName = "InstallPlanPreview";
  static std::string Declaration() { return installPlanTsDeclarations(); }
};

template <>
struct TsRecord<installplan::RunInfo> {
  static constexpr std::string_view kName = "InstallRunInfo";
  static std::string Declaration();
};

}  // namespace deck::bind

namespace deck::app {

class App;

// "installer is not initialised".
const Error& ErrInstallerNotInitialised();

// Given the application object (null without one), the builder its
// controller prepares runs with. Process-wide and replaceable, so a caller
// with its own engines can wrap it and pass every other tool on.
using InstallPlanBuilderFactory = std::function<installplan::Builder(App*)>;
InstallPlanBuilderFactory& installPlanBuilder();

// Checks a start or retry of the tool must pass before its run begins, since
// the plan is built in the background and a refusal there would only show in
// the run. Filled at start-up, before the first call.
using InstallStartGate = std::function<std::optional<Error>(const std::string& tool)>;
std::vector<InstallStartGate>& installStartGates();

// The application's controller, made on first use and kept for the life of
// the process. The first one made in the process also starts the sweep of
// old installer run folders.
std::shared_ptr<installplan::Controller> installController(App* app);

// Where a run's events go: the page's events, the activity bus (absent
// without one) and the usage record.
struct InstallEventOutlets {
  std::function<void(std::string_view name, const nlohmann::ordered_json& payload)> emit;
  activity::Bus* bus = nullptr;
  std::function<void(const std::string& tool, bool success)> record;
};
// The controller's sink: every event of every run, possibly several runs at once.
void onInstallPlanEvent(const InstallEventOutlets& out, const installplan::Event& ev);
// The activity operation "install-<tool>" of the event's run.
void trackInstallActivity(activity::Bus& bus, const installplan::Event& ev);
// Whether percent differs from the last one sent for the run (true for the first).
bool installPercentChanged(const std::string& run_id, int percent);

Result<installer::PlanPreview> InstallPlanPreview(const std::string& tool);
// A tool that is already installing answers with its running run.
Result<installplan::RunInfo> InstallPlanStart(const std::string& tool);
Result<installplan::RunInfo> InstallPlanRetry(const std::string& run_id, const std::string& from);
bool InstallPlanCancel(const std::string& run_id);
// "not-found: install run <id>" for a run the controller does not keep.
Result<installplan::RunInfo> InstallPlanStatus(const std::string& run_id);
std::vector<installplan::RunInfo> InstallPlanActive();
std::optional<installplan::RunInfo> InstallPlanLatest(const std::string& tool);

}  // namespace deck::app
