#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/updates/register.h"
#include "audit/audit.h"
#include "capability/capability.h"

namespace deck::updater {

// The page reads the records as the scheduler and the history write them.
void to_json(nlohmann::ordered_json& j, const State& s) { j = ToJSON(s); }
void to_json(nlohmann::ordered_json& j, const CheckSummary& s) { j = ToJSON(s); }
void to_json(nlohmann::ordered_json& j, const Entry& e) { j = ToJSON(e); }
void to_json(nlohmann::ordered_json& j, const UpdateInfo& u) { j = ToJSON(u); }

}  // namespace deck::updater

namespace deck::bind {

// The summary's declaration carries the entry type; the state refers to it,
// and both are always bound together.
template <>
struct TsRecord<updater::CheckSummary> {
  static constexpr std::string_view kName = "UpdateCheckSummary";
  static std::string Declaration() {
    return "export interface UpdateInfoLite {\n"
           "  name: string\n"
           "  currentVersion: string\n"
           "  latestVersion: string\n"
           "  updateAvailable: boolean\n"
           "}\n"
           "export interface UpdateCheckSummary {\n"
           "  checkedAt: string\n"
           "  selfUpdate?: UpdateInfoLite\n"
           "  toolUpdates?: UpdateInfoLite[]\n"
           "  errorCount: number\n"
           "}\n";
  }
};

template <>
struct TsRecord<updater::State> {
  static constexpr std::string_view kName = "UpdateCenterState";
  static std::string Declaration() {
    return "export interface UpdatePolicy {\n"
           "  enabled: boolean\n"
           "  intervalHours: number\n"
           "}\n"
           "export interface UpdateCenterState {\n"
           "  policy: UpdatePolicy\n"
           "  lastCheckAt?: string\n"
           "  lastSummary?: UpdateCheckSummary\n"
           "}\n";
  }
};

template <>
struct TsRecord<updater::Entry> {
  static constexpr std::string_view kName = "UpdateHistoryEntry";
  static std::string Declaration() {
    return "export interface UpdateHistoryEntry {\n"
           "  at: string\n"
           "  kind: string\n"
           "  name: string\n"
           "  fromVersion: string\n"
           "  toVersion: string\n"
           "  outcome: string\n"
           "  error?: string\n"
           "}\n";
  }
};

template <>
struct TsRecord<updater::UpdateInfo> {
  static constexpr std::string_view kName = "UpdateInfo";
  static std::string Declaration() {
    return "export interface UpdateInfo {\n"
           "  name: string\n"
           "  currentVersion: string\n"
           "  latestVersion: string\n"
           "  updateAvailable: boolean\n"
           "  downloadUrl?: string\n"
           "  releaseNotes?: string\n"
           "}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

constexpr std::string_view kPolicyOp = "update.check_policy";
constexpr std::string_view kNoScheduler = "updater: scheduler not initialized";

Context AppContext() {
  App* app = ActiveApp();
  return app ? Context(app->StopToken()) : Context();
}

}  // namespace

updater::State GetUpdateCenterState() {
  if (auto s = updater::Std()) return s->State();
  updater::State empty;
  empty.policy = updater::Policy{false, 0};
  return empty;
}

Result<void> SetUpdateCheckPolicy(bool enabled, int64_t interval_hours) {
  audit::Journal* journal = Core().auditJournal.get();
  auto params = audit::Value(nlohmann::ordered_json{{"enabled", enabled}, {"intervalHours", interval_hours}});
  if (auto r = audit::RequireAndAudit(journal, capability::kWildcard, kPolicyOp, "", params); !r) return r;
  Result<void> result;
  if (auto s = updater::Std()) {
    result = s->SetPolicy(enabled, interval_hours);
  } else {
    result = Fail(Error(std::string(kNoScheduler)));
  }
  audit::RecordOutcome(journal, kPolicyOp, "", params, result ? std::nullopt : std::optional<Error>(result.error()));
  return result;
}

Result<std::optional<updater::CheckSummary>> RunUpdateCheckNow() {
  auto s = updater::Std();
  if (!s) return Fail(Error(std::string(kNoScheduler)));
  return s->RunNow(AppContext());
}

std::optional<std::vector<updater::Entry>> GetUpdateHistory(int limit) {
  auto h = updater::StdHistory();
  if (!h) return std::nullopt;
  return h->List(limit);
}

Result<updater::UpdateInfo> CheckSelfUpdate() {
  updater::SelfUpdater* self = Core().selfUpdater.get();
  if (self == nullptr) return Fail(Error("self updater not configured"));
  return self->CheckUpdate();
}

Result<void> RegisterUpdateCenterBindings(bind::BindingTable& table) {
  if (auto r = table.Register("GetUpdateCenterState", [] { return GetUpdateCenterState(); }); !r) return r;
  if (auto r = table.Register("SetUpdateCheckPolicy",
                              [](bool enabled, int64_t hours) { return SetUpdateCheckPolicy(enabled, hours); },
                              {"enabled", "intervalHours"});
      !r) {
    return r;
  }
  if (auto r = table.Register("RunUpdateCheckNow", [] { return RunUpdateCheckNow(); }); !r) return r;
  if (auto r = table.Register("GetUpdateHistory", [](int limit) { return GetUpdateHistory(limit); }, {"limit"}); !r) {
    return r;
  }
  if (auto r = table.Register("CheckSelfUpdate", [] { return CheckSelfUpdate(); }); !r) return r;
  return {};
}

}  // namespace deck::app
