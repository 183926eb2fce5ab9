// Change plans: the reviewable list of whole-file changes every feature builds
// before a coding tool's files are touched, the outcome of applying one, and
// the registry that turns a named intent plus parameters into a plan.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace deck::configapply {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kKindCreate = "create";
inline constexpr std::string_view kKindUpdate = "update";
inline constexpr std::string_view kKindDelete = "delete";

inline constexpr std::string_view kPhasePending = "pending";
inline constexpr std::string_view kPhaseValidate = "validate";
inline constexpr std::string_view kPhaseSnapshot = "snapshot";
inline constexpr std::string_view kPhaseWrite = "write";
inline constexpr std::string_view kPhaseVerify = "verify";
inline constexpr std::string_view kPhaseDone = "done";

// Permission bits of a file a plan creates when the change names none.
inline constexpr uint32_t kDefaultMode = 0644;

// One file of a plan.
struct FileChange {
  std::string Path;  // absolute
  std::string Kind;  // "create", "update" or "delete"
  std::string Before;
  std::string After;
  uint32_t Mode = 0;  // for created files; 0 means 0644
  std::string DiffSummary;
  std::string UnifiedDiff;
};

struct ChangePlan {
  std::string ID;
  std::string Intent;
  std::string Description;
  std::string CreatedAt;  // RFC 3339, local offset
  std::vector<FileChange> Changes;
  std::vector<std::string> SideEffects;
};

// True when applying the plan would change nothing.
bool IsEmptyPlan(const ChangePlan& plan);

// A suggested action after a failure; the front-end carries out `Action`.
struct NextStep {
  std::string Label;
  std::string Action;
  std::string URL;
  std::map<std::string, std::string> Params;
};

struct ApplyResult {
  std::string PlanID;
  std::string TxID;
  bool Success = false;
  std::string Phase;
  std::string StartedAt;
  std::string FinishedAt;
  std::string WhatHappened;
  std::string WhatExpected;
  bool RollbackDone = false;
  std::string RollbackNote;
  std::vector<NextStep> NextSteps;
  std::vector<std::string> FilesWritten;
  std::vector<std::string> FilesRolled;
  std::string RawError;
};

// JSON forms, keys in declaration order, empty optional fields left out.
// Decoding follows Go: absent or null fields keep their zero value.
void to_json(Json& j, const FileChange& v);
void from_json(const Json& j, FileChange& v);
void to_json(Json& j, const ChangePlan& v);
void from_json(const Json& j, ChangePlan& v);
void to_json(Json& j, const NextStep& v);
void from_json(const Json& j, NextStep& v);
void to_json(Json& j, const ApplyResult& v);
void from_json(const Json& j, ApplyResult& v);

// Parameters of a planner as the front-end's JSON object decodes.
using Params = Json;

// A parameter read as text: texts only; any other value or a missing key is "".
std::string ParamString(const Params& params, std::string_view key);

// Turns parameters into a plan for one intent.
class Planner {
 public:
  virtual ~Planner() = default;
  virtual std::string Describe(const Params& params) const = 0;
  virtual std::string Intent() const = 0;
  // A null plan without an error is reported by the registry.
  virtual Result<std::shared_ptr<ChangePlan>> Plan(const Params& params) const = 0;
};

class Registry {
 public:
  Result<void> Register(std::shared_ptr<Planner> planner);
  // Runs the intent's planner and fills what it left empty: id, time,
  // intent, description, modes and the two diff fields.
  Result<ChangePlan> Plan(std::string_view intent, const Params& params) const;
  std::vector<std::string> Intents() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Planner>, std::less<>> planners_;
};

// The baseline planner: one whole file with the text in "content".
class SaveSingleFilePlanner : public Planner {
 public:
  std::string IntentName;
  std::function<std::string(const Params&)> DescribeFn;
  std::function<std::vector<std::string>(const Params&)> SideEffects;

  std::string Describe(const Params& params) const override;
  std::string Intent() const override { return IntentName; }
  Result<std::shared_ptr<ChangePlan>> Plan(const Params& params) const override;
};

}  // namespace deck::configapply
