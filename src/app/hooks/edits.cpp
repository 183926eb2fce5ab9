/*
 * Exposes the hook studio's edit cycle to the front end: plan a change, apply the plan by its id,
 * list the backups and revert one of them. The methods are thin calls on the shared Studio, which
 * keeps the plans between calls. Only apply and revert take the Claude settings lock, the same one
 * the hook bridge's install and uninstall hold. Failures of plan, apply and revert travel inside
 * their result records.
 */
#include "app/hooks/edits.h"

#include <mutex>

#include "app/hooks/register.h"
#include "hookbridge/settings_path.h"

namespace deck::hookstudio {
// These overloads sit in the types' own namespace because the JSON library finds them by
// argument-dependent lookup. Moved elsewhere, the binding table could no longer convert the types.
void from_json(const Json& j, Change& c) { c = ChangeFromJson(j); }
void to_json(Json& j, const PlanResult& r) { j = ToJson(r); }
void to_json(Json& j, const ApplyResult& r) { j = ToJson(r); }
void to_json(Json& j, const Backup& b) { j = ToJson(b); }
void to_json(Json& j, const RevertResult& r) { j = ToJson(r); }
}  // namespace deck::hookstudio

namespace deck::bind {

// The handler, issue and requirement records come with HookStudioSnapshot and
// HookStudioRecipes.
std::string TsRecord<hookstudio::Change>::Declaration() {
  // Only kind, scope and event are required. The other fields are optional for the page because
  // each kind uses its own selection of them.
  return R"(export interface HookStudioChange {
  kind: "add-handler" | "update-handler" | "remove-handler" | "move-handler" | "set-matcher" | "remove-matcher-group";
  scope: string; projectDir?: string; event: string; matcherIndex?: number; handlerIndex?: number;
  matcher?: string; handler?: HookStudioHandler; toMatcherIndex?: number; toHandlerIndex?: number;
  expectedHash?: string; recipeId?: string; ignoreMissing?: boolean;
})";
}

std::string TsRecord<hookstudio::PlanResult>::Declaration() {
  // The plan and diff line interfaces are emitted with the result, since they have no TsRecord
  // here to bring them in. In the result, plan is optional because a refused change carries code
  // and message instead, as with "readonly-scope".
  return R"(export interface HookStudioDiffLine {
  op: " " | "-" | "+" | "…"; text?: string; oldLine?: number; newLine?: number; count?: number;
}
export interface HookStudioPlan {
  id: string; createdAt: string; kind: string; scope: string; projectDir?: string; event: string; file: string;
  fileExists: boolean; summary: string; summaryEn: string; diff: HookStudioDiffLine[]; added: number;
  removed: number; beforeHash: string; afterHash: string; issues: HookStudioIssue[]; recipeId?: string;
  missingTools?: HookStudioRecipeRequirement[];
}
export interface HookStudioPlanResult {
  success: boolean; code?: string; message?: string; fix?: string; params?: Record<string, string>;
  plan?: HookStudioPlan;
})";
}

std::string TsRecord<hookstudio::ApplyResult>::Declaration() {
  return R"(export interface HookStudioApplyResult {
  success: boolean; code?: string; message?: string; fix?: string; params?: Record<string, string>;
  backupId?: string; file?: string; summary?: string; summaryEn?: string;
})";
}

std::string TsRecord<hookstudio::Backup>::Declaration() {
  return R"(export interface HookStudioBackup {
  id: string; createdAt: string; scope: string; target: string; projectDir?: string; originalExisted: boolean;
  originalHash: string; appliedHash: string; kind: string; summary: string; summaryEn: string; recipeId?: string;
  reverted: boolean; revertedAt?: string; targetExists: boolean; drifted: boolean;
})";
}

std::string TsRecord<hookstudio::RevertResult>::Declaration() {
  return R"(export interface HookStudioRevertResult {
  success: boolean; code?: string; message?: string; fix?: string; params?: Record<string, string>;
  backupId?: string; file?: string;
})";
}

}  // namespace deck::bind

namespace deck::app {

// Takes no settings lock, so the file may change between planning and applying. Code that relies
// on the planned content must not assume it is still current.
hookstudio::PlanResult HookStudioPlan(const hookstudio::Change& c) { return HookStudio()->Plan(c); }

hookstudio::ApplyResult HookStudioApply(const std::string& planID) {
  // The studio is fetched before the lock is taken, so HookStudio() does not run under the
  // settings lock. Keep the order of settings lock outside and studio lock inside in any new
  // writer, because the reverse order in one place could deadlock with this one.
  auto st = HookStudio();
  std::lock_guard settings(hookbridge::claudeSettingsMu());
  return st->Apply(planID);
}

Result<std::vector<hookstudio::Backup>> HookStudioBackups() { return HookStudio()->Backups(); }

// Follows the same lock order as HookStudioApply, since a revert writes the settings too. The
// force flag is passed through unchanged, and what it permits is decided in Studio::Revert.
hookstudio::RevertResult HookStudioRevert(const std::string& backupID, bool force) {
  auto st = HookStudio();
  std::lock_guard settings(hookbridge::claudeSettingsMu());
  return st->Revert(backupID, force);
}

// Returns the first registration error and leaves the remaining methods out. The names in braces,
// such as "planId", are the parameter names given to the table, in the lambda's order.
Result<void> RegisterHookStudioEditBindings(bind::BindingTable& table) {
  if (auto r = table.Register("HookStudioPlan", [](hookstudio::Change c) { return HookStudioPlan(c); }, {"change"});
      !r)
    return r;
  if (auto r = table.Register("HookStudioApply", [](std::string id) { return HookStudioApply(id); }, {"planId"}); !r)
    return r;
  if (auto r = table.Register("HookStudioBackups", [] { return HookStudioBackups(); }); !r) return r;
  return table.Register(
      "HookStudioRevert", [](std::string id, bool force) { return HookStudioRevert(id, force); },
      {"backupId", "force"});
}

}  // namespace deck::app
