#include "configapply/plan.h"

#include <mutex>

#include "base/encoding.h"
#include "base/fmt.h"
#include "base/time.h"
#include "configapply/applier.h"
#include "configapply/diff.h"
#include "configapply/jsonio.h"

namespace deck::configapply {

using jsonio::Read;

bool IsEmptyPlan(const ChangePlan& plan) {
  for (const auto& c : plan.Changes) {
    if (c.Kind != kKindUpdate || c.Before != c.After) return false;
  }
  return true;
}

void to_json(Json& j, const FileChange& v) {
  j = Json::object();
  j["path"] = v.Path;
  j["kind"] = v.Kind;
  if (!v.Before.empty()) j["before"] = v.Before;
  if (!v.After.empty()) j["after"] = v.After;
  j["mode"] = v.Mode;
  j["diffSummary"] = v.DiffSummary;
  if (!v.UnifiedDiff.empty()) j["unifiedDiff"] = v.UnifiedDiff;
}

void from_json(const Json& j, FileChange& v) {
  jsonio::RequireObject(j);
  Read(j, "path", v.Path);
  Read(j, "kind", v.Kind);
  Read(j, "before", v.Before);
  Read(j, "after", v.After);
  Read(j, "mode", v.Mode);
  Read(j, "diffSummary", v.DiffSummary);
  Read(j, "unifiedDiff", v.UnifiedDiff);
}

void to_json(Json& j, const ChangePlan& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["intent"] = v.Intent;
  j["description"] = v.Description;
  j["createdAt"] = v.CreatedAt;
  j["changes"] = jsonio::List(v.Changes);
  if (!v.SideEffects.empty()) j["sideEffects"] = v.SideEffects;
}

void from_json(const Json& j, ChangePlan& v) {
  jsonio::RequireObject(j);
  Read(j, "id", v.ID);
  Read(j, "intent", v.Intent);
  Read(j, "description", v.Description);
  Read(j, "createdAt", v.CreatedAt);
  jsonio::ReadList(j, "changes", v.Changes);
  Read(j, "sideEffects", v.SideEffects);
}

void to_json(Json& j, const NextStep& v) {
  j = Json::object();
  j["label"] = v.Label;
  j["action"] = v.Action;
  if (!v.URL.empty()) j["url"] = v.URL;
  if (!v.Params.empty()) j["params"] = v.Params;
}

void from_json(const Json& j, NextStep& v) {
  jsonio::RequireObject(j);
  Read(j, "label", v.Label);
  Read(j, "action", v.Action);
  Read(j, "url", v.URL);
  Read(j, "params", v.Params);
}

void to_json(Json& j, const ApplyResult& v) {
  j = Json::object();
  j["planID"] = v.PlanID;
  if (!v.TxID.empty()) j["txID"] = v.TxID;
  j["success"] = v.Success;
  j["phase"] = v.Phase;
  j["startedAt"] = v.StartedAt;
  if (!v.FinishedAt.empty()) j["finishedAt"] = v.FinishedAt;
  if (!v.WhatHappened.empty()) j["whatHappened"] = v.WhatHappened;
  if (!v.WhatExpected.empty()) j["whatExpected"] = v.WhatExpected;
  j["rollbackDone"] = v.RollbackDone;
  if (!v.RollbackNote.empty()) j["rollbackNote"] = v.RollbackNote;
  if (!v.NextSteps.empty()) j["nextSteps"] = jsonio::List(v.NextSteps);
  if (!v.FilesWritten.empty()) j["filesWritten"] = v.FilesWritten;
  if (!v.FilesRolled.empty()) j["filesRolled"] = v.FilesRolled;
  if (!v.RawError.empty()) j["rawError"] = v.RawError;
}

void from_json(const Json& j, ApplyResult& v) {
  jsonio::RequireObject(j);
  Read(j, "planID", v.PlanID);
  Read(j, "txID", v.TxID);
  Read(j, "success", v.Success);
  Read(j, "phase", v.Phase);
  Read(j, "startedAt", v.StartedAt);
  Read(j, "finishedAt", v.FinishedAt);
  Read(j, "whatHappened", v.WhatHappened);
  Read(j, "whatExpected", v.WhatExpected);
  Read(j, "rollbackDone", v.RollbackDone);
  Read(j, "rollbackNote", v.RollbackNote);
  jsonio::ReadList(j, "nextSteps", v.NextSteps);
  Read(j, "filesWritten", v.FilesWritten);
  Read(j, "filesRolled", v.FilesRolled);
  Read(j, "rawError", v.RawError);
}

std::string ParamString(const Params& params, std::string_view key) {
  if (!params.is_object()) return "";
  auto it = params.find(std::string(key));
  if (it == params.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

Result<void> Registry::Register(std::shared_ptr<Planner> planner) {
  if (!planner) return Fail("nil planner");
  std::string intent = planner->Intent();
  if (intent.empty()) return Fail("planner has empty intent");
  std::unique_lock lock(mu_);
  if (planners_.contains(intent)) return Fail(Errorf("intent already registered: %s", intent));
  planners_.emplace(std::move(intent), std::move(planner));
  return {};
}

Result<ChangePlan> Registry::Plan(std::string_view intent, const Params& params) const {
  std::shared_ptr<Planner> planner;
  {
    std::shared_lock lock(mu_);
    auto it = planners_.find(intent);
    if (it != planners_.end()) planner = it->second;
  }
  if (!planner) return Fail(Errorf("no planner for intent: %s", intent));
  auto planned = planner->Plan(params);
  if (!planned) return Fail(planned.error());
  if (!*planned) return Fail(Errorf("planner returned nil plan for intent: %s", intent));
  ChangePlan plan = **planned;
  if (plan.ID.empty()) plan.ID = NewUUIDv4();
  if (plan.CreatedAt.empty()) plan.CreatedAt = FormatRFC3339(Now());
  if (plan.Intent.empty()) plan.Intent = std::string(intent);
  if (plan.Description.empty()) plan.Description = planner->Describe(params);
  for (auto& c : plan.Changes) {
    if (c.Mode == 0) c.Mode = kDefaultMode;
    if (c.DiffSummary.empty()) c.DiffSummary = DiffSummary(c.Before, c.After);
    if (c.UnifiedDiff.empty() && c.Kind != kKindDelete) c.UnifiedDiff = UnifiedDiff(c.Before, c.After, 3);
  }
  return plan;
}

std::vector<std::string> Registry::Intents() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, _] : planners_) out.push_back(name);
  return out;
}

std::string SaveSingleFilePlanner::Describe(const Params& params) const {
  if (DescribeFn) return DescribeFn(params);
  std::string shown = "<nil>";
  if (params.is_object()) {
    auto it = params.find("path");
    if (it != params.end() && !it->is_null()) shown = it->is_string() ? it->get<std::string>() : it->dump();
  }
  return Sprintf("%s: %v", IntentName, shown);
}

Result<std::shared_ptr<ChangePlan>> SaveSingleFilePlanner::Plan(const Params& params) const {
  std::string path = ParamString(params, "path");
  if (path.empty()) return Fail("missing 'path' param");
  std::string content = ParamString(params, "content");
  auto before = ReadFileOrEmpty(path);
  if (!before) return Fail(Errorf("read before: %w", before.error()));
  auto plan = std::make_shared<ChangePlan>();
  if (SideEffects) plan->SideEffects = SideEffects(params);
  FileChange change;
  change.Path = path;
  if (!content.empty()) {
    change.Kind = before->empty() ? std::string(kKindCreate) : std::string(kKindUpdate);
  } else {
    change.Kind = before->empty() ? std::string(kKindCreate) : std::string(kKindDelete);
  }
  change.Before = *before;
  change.After = content;
  change.Mode = kDefaultMode;
  plan->Changes.push_back(std::move(change));
  return plan;
}

}  // namespace deck::configapply
