// What the program remembers across versions in upgrade-state.json: the
// version that ran last, the version changes, which one-time migration steps
// ran or failed, cached release notes, the rollback target, the last upgrade
// report and a self-update the health gate rejected.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace deck::upgrade {

inline constexpr std::string_view kStateFile = "upgrade-state.json";
inline constexpr size_t kMaxHistory = 50;
inline constexpr size_t kMaxNotes = 5;

struct VersionEvent {
  Time at;
  std::string kind;
  std::string from;
  std::string to;
};

struct AppliedStep {
  Time at;
  std::string version;
  bool changed = false;
};

struct FailedStep {
  Time at;
  std::string version;
  std::string error;
  int attempts = 0;
};

struct Transition {
  std::string kind;  // "fresh", "same", "upgrade", "downgrade", "dev"
  std::string from;
  std::string to;
  bool IsUpgradeLike() const { return kind == "upgrade" || kind == "downgrade"; }
};

struct StepReport {
  std::string id;
  std::string introducedIn;
  std::string descZh;
  std::string descEn;
  bool changed = false;
  std::string error;      // left out when empty
  std::string backupDir;  // left out when empty
};

struct Report {
  Time at;
  Transition transition;
  std::vector<StepReport> applied;
  std::vector<StepReport> failed;
};

struct FailedUpdate {
  std::string from;
  std::string to;
  std::string reason;
  Time at;
  std::string kind;  // "rolled_back" or "rollback_failed"
};

struct State {
  std::string lastRunVersion;
  std::vector<VersionEvent> history;
  std::map<std::string, AppliedStep> applied;
  std::map<std::string, FailedStep> failed;
  std::map<std::string, std::string> releaseNotes;
  std::string previousVersion;
  std::optional<Report> lastReport;
  Time dismissedAt;
  std::optional<FailedUpdate> failedUpdate;

  // Stores notes under the normalised version, keeping the 5 highest versions.
  void RememberNotes(std::string_view version, std::string_view notes);
};

nlohmann::ordered_json ToJSON(const State& s);
nlohmann::ordered_json ToJSON(const StepReport& r);
nlohmann::ordered_json ToJSON(const VersionEvent& e);
nlohmann::ordered_json ToJSON(const FailedUpdate& f);
Result<State> StateFromJSON(const nlohmann::ordered_json& j);

// One store per folder; an empty folder keeps the state in memory only.
class Store {
 public:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  // Never fails: a damaged file is copied byte for byte to ".corrupt" and an
  // empty state is used.
  State Load();
  Result<void> Save(const State& s);
  std::string Path() const;

 private:
  std::mutex mu_;
  std::string dir_;
  std::optional<std::string> mem_;
};

bool IsDevVersion(std::string_view v);
// `had_prior_install`: the settings file exists or a last version is stored.
Transition Detect(std::string_view last, std::string_view current, bool had_prior_install);
// Sets dismissedAt and clears the failed update.
Result<void> Dismiss(Store& store, const Time& at);

}  // namespace deck::upgrade
