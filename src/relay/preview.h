// Route previews and rule dry runs: what a draft rule list would do for
// sample requests, and a verdict per rule on an example made up for it.
// The router runs them (Router::PreviewDraft, PreviewDraftExamples); nothing
// is recorded and the draft is never saved.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "relay/rules.h"

namespace deck::relay {

inline constexpr size_t kMaxPreviewSamples = 20;
inline constexpr size_t kMaxPreviewOrder = 8;

inline constexpr std::string_view kVerdictHit = "hit";
inline constexpr std::string_view kVerdictHitDemoted = "hit_demoted";
inline constexpr std::string_view kVerdictHitPaused = "hit_paused";
inline constexpr std::string_view kVerdictShadowed = "shadowed";
inline constexpr std::string_view kVerdictNoMatch = "no_match";
inline constexpr std::string_view kVerdictPauseActive = "pause_active";
inline constexpr std::string_view kVerdictPauseKept = "pause_kept";
inline constexpr std::string_view kVerdictPauseIdle = "pause_idle";

struct RuleSampleResult {
  RuleSample Sample;
  int Target = 0;
  int RuleN = 0;
  std::string RuleName;
  std::string EndpointID;
  std::string EndpointName;
  std::vector<std::string> Order;
  std::vector<std::string> Rested;
  std::vector<std::string> Paused;
  std::vector<std::string> PausedKept;
  std::vector<std::string> PausedBy;
  std::string Verdict;
  std::string ShadowedBy;
  int ShadowedByN = 0;
  std::string Error;

  // "target=%d ruleN=%d ep=%s verdict=%s err=%q".
  std::string String() const;
};

// {"sample": {...}, "target"?, "ruleN", then the rest when set}.
nlohmann::ordered_json ToJSON(const RuleSample& s);
nlohmann::ordered_json ToJSON(const RuleSampleResult& r);

// The text a failed pick shows in a preview.
std::string previewErr(const deck::Error& err);
// Sets Verdict (and ShadowedBy/N) of the example made for draft[i].
void judge(RuleSampleResult& r, const std::vector<Rule>& draft, size_t i,
           const std::map<std::string, std::string>& names);

}  // namespace deck::relay
