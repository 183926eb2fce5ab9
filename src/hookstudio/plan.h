// Change plans: one change request (or one recipe to install) turned into the
// complete new bytes of its settings file, a line diff to review, the hashes
// before and after and the findings the file would then have. Plans wait in
// the studio's memory (16 at most, the oldest pushed out) until applied.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "hookstudio/diff.h"
#include "hookstudio/edit.h"
#include "hookstudio/health.h"
#include "hookstudio/recipe.h"
#include "hookstudio/result.h"
#include "hookstudio/studio.h"

namespace deck::hookstudio {

inline constexpr size_t kMaxPlans = 16;

struct Plan {
  std::string ID;
  Time CreatedAt;
  std::string Kind;
  std::string Scope;
  std::string ProjectDir;
  std::string Event;
  std::string File;
  bool FileExists = false;
  std::string Summary;
  std::string SummaryEn;
  std::vector<DiffLine> Diff;
  int Added = 0;
  int Removed = 0;
  std::string BeforeHash;
  std::string AfterHash;
  std::vector<Issue> Issues;
  std::string RecipeID;
  std::vector<RequirementStatus> MissingTools;
  // Not sent to the page.
  std::string before;
  std::string after;
};
Json ToJson(const Plan& p);

struct PlanResult : CodedResult {
  std::optional<hookstudio::Plan> Plan;
};
Json ToJson(const PlanResult& r);

// The plan without storing it.
Coded<hookstudio::Plan> plan(const Studio& st, const Change& c);
PlanResult failPlan(const StudioError& e);
// Findings for the change's scope and event as the file would stand with `planned`.
std::vector<Issue> previewIssues(const Studio& st, std::string_view target, std::string_view planned, const Change& c);
// Removes a plan from the store; the caller holds st.mu.
void dropPlan(Studio& st, std::string_view id);
// Plan times are shown as RFC 3339 with the fraction of a second.
std::string planTime(const Time& t);

}  // namespace deck::hookstudio
