// The upgrade summary the page shows after a version change: versions,
// release notes, migration results, tool compatibility findings, the
// start-up self-test, a rejected self-update and whether a rollback exists.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "upgrade/state.h"

namespace deck::upgrade {

struct ToolCompatFinding {
  std::string tool;
  std::string id;
  std::string severity;  // "error", "warn", "info"
  std::string titleZh;
  std::string titleEn;
  std::string detailZh;  // left out when empty
  std::string detailEn;  // left out when empty
  bool autoFixed = false;
  std::string navPage;   // left out when empty
  std::string navTab;    // left out when empty
  std::string navFocus;  // left out when empty
};

struct SelftestResult {
  bool ran = false;
  bool ok = false;
  std::vector<std::string> failed;  // left out when empty
  std::string detail;               // left out when empty
};

struct Summary {
  std::string currentVersion;
  std::string from;
  std::string to;
  std::string transitionKind;
  bool isFirstRunAfterUpgrade = false;
  bool shouldAutoOpen = false;
  bool hasReport = false;
  std::string releaseNotes;
  std::string releaseNotesSource;  // "cached", "fetched" or empty
  std::vector<StepReport> migrationsApplied;
  std::vector<StepReport> migrationsFailed;
  bool toolCompatAvailable = false;
  std::vector<ToolCompatFinding> toolCompatFindings;
  SelftestResult selftest;
  std::optional<FailedUpdate> failedUpdate;
  bool rollbackAvailable = false;
  std::string previousVersion;  // left out when empty
  std::vector<VersionEvent> history;
};
// Every list an array, never null.
nlohmann::ordered_json ToJSON(const Summary& s);

using NotesFetcher = std::function<Result<std::string>(const Context&, const std::string& version)>;
// Findings (when it gives a list) and whether the compatibility engine exists.
using CompatFn = std::function<std::pair<std::optional<std::vector<ToolCompatFinding>>, bool>(const Context&)>;
using SelftestFn = std::function<SelftestResult()>;

struct BuiltSummary {
  Summary summary;
  bool stateChanged = false;  // newly fetched notes were stored in the state
};
BuiltSummary BuildSummary(const Context& ctx, State& state, std::string_view current, const Transition& boot,
                          const NotesFetcher& fetch, const CompatFn& compat, const SelftestFn& selftest,
                          bool rollback_available);

}  // namespace deck::upgrade
