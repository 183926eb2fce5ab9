// The route-test area: calibrating the agent's model tiers against the
// gateway its settings name ("线路实测"), and suggesting and applying a
// cheaper subagent model among the tiers calibration wrote. Both write the
// agent's settings file with an audit entry the audit page can undo.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_audit_undo.h"
#include "app/bindings.h"
#include "appfiles/claude_settings.h"
#include "hookbridge/settings_path.h"
#include "audit/audit.h"
#include "claudetier/claudetier.h"
#include "installer/gitbash.h"

namespace deck::app::calibration {

// The outcome of one calibration, as the page shows it.
struct ClaudeCalibration {
  bool Success = false;
  std::string Reason;
  std::string Message;
  std::string BaseURL;
  claudetier::Tiers Tiers;
  std::vector<claudetier::Probe> Probes;
  bool ClaudeAvailable = false;
  bool Changed = false;
  std::vector<std::string> Compat;  // "KEY=VALUE" per compatibility toggle in the new map
  std::string Shell;                // left out of the JSON when empty
};
void to_json(bind::Json& j, const ClaudeCalibration& c);

struct SubagentTierSuggestion {
  bool Available = false;
  std::string Current;
  std::string Suggested;  // left out of the JSON when empty
  double SavingPct = 0;
  std::string Reason;
  std::string Message;
};
void to_json(bind::Json& j, const SubagentTierSuggestion& s);

}  // namespace deck::app::calibration

namespace deck::bind {
template <>
struct TsRecord<app::calibration::ClaudeCalibration> {
  static constexpr std::string_view kName = "ClaudeCalibration";
  static std::string Declaration();
};
template <>
struct TsRecord<app::calibration::SubagentTierSuggestion> {
  static constexpr std::string_view kName = "SubagentTierSuggestion";
  static std::string Declaration();
};
}  // namespace deck::bind

namespace deck::app {

Result<void> RegisterClaudeTierBindings(bind::BindingTable& table);

}  // namespace deck::app

namespace deck::app::calibration {

using TierMap = std::map<std::string, std::string>;

inline constexpr std::string_view kCalibrateOp = "claude.calibrate";
inline constexpr std::string_view kCalibrateTarget = "quarn";
// The member of the audit values naming the file the tiers were written to.
inline constexpr std::string_view kSettingsPathMember = "settingsPath";
// The keys whose models count as tested tiers, in the order they are tried.
inline constexpr std::string_view kSubagentCandidateKeys[] = {
    "model", "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
    "ANTHROPIC_DEFAULT_FABLE_MODEL"};

// The front-end methods.
ClaudeCalibration CalibrateClaudeCode();
SubagentTierSuggestion SuggestCheaperSubagentModel();
Result<void> ApplySubagentModel(const std::string& model);

// The agent settings file the calibration edits: the one the hook bridge
// resolves for every writer of the agent's settings.
using hookbridge::claudeSettingsPath;

// Sets each compatibility toggle whose condition holds, else keeps the old
// value; the "KEY=VALUE" of every toggle now in next.
std::vector<std::string> applyCompatToggles(const TierMap& old, TierMap& next, bool claudeReachable,
                                            bool betaRejected);
// The Git Bash path into next as the installer's rule decides; "git-bash"
// when one was detected, else "powershell".
std::string applyGitBash(const TierMap& old, TierMap& next, std::string_view detected, bool gitOnPath,
                         const installer::FileTestFn& isFile = {});
// The reason and message when no probe gave a plan.
std::pair<std::string, std::string> explainUnroutable(const std::vector<claudetier::Probe>& probes);
bool sameStringMap(const TierMap& a, const TierMap& b);
SubagentTierSuggestion cheaperSubagentModel(const TierMap& tiers);

// The agent goes through a gateway: a base URL other than the official
// host, and a key or token for it.
bool throughGateway(const appfiles::GatewayEnv& conn);
// The audit value of a tier map: its keys plus the settings file's path.
audit::JsonPtr auditValue(const TierMap& tiers, const std::string& path);
// Plans the new tier map from the file's current state, under the settings
// lock. nullopt: nothing to change.
using TierPlan = std::function<Result<std::optional<TierMap>>(const appfiles::ClaudeSettings::TierState& now)>;
// When the plan changes something: checks pricing.write, writes the map and
// records the outcome with the old and new maps. The plan's error, a refusal
// or the write's error comes back as it is.
Result<bool> writeTiersAudited(const std::string& path, const TierPlan& plan);
// The undo of "claude.calibrate"; nothing without a journal.
void registerClaudeCalibrateUndo(audit::Journal* journal);

// Replaceable for tests: the Git Bash search and the client the probes use
// (one for all calibrations, 30 s per request).
extern std::function<installer::GitBash()> detectGitBash;
extern std::function<claudetier::Client()> probeClient;

}  // namespace deck::app::calibration
