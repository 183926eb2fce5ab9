// The hook studio's editing methods: planning a change, applying a plan,
// listing backups and reverting one. The two writers take the agents'
// settings lock first and the studio's own lock inside it.
#pragma once

#include <string>
#include <vector>

#include "app/bindings.h"
#include "hookstudio/apply.h"
#include "hookstudio/backups.h"
#include "hookstudio/edit.h"
#include "hookstudio/plan.h"

namespace deck::hookstudio {
void from_json(const Json& j, Change& c);
void to_json(Json& j, const PlanResult& r);
void to_json(Json& j, const ApplyResult& r);
void to_json(Json& j, const Backup& b);
void to_json(Json& j, const RevertResult& r);
}  // namespace deck::hookstudio

namespace deck::bind {
template <>
struct TsRecord<hookstudio::Change> {
  static constexpr std::string_view kName = "HookStudioChange";
  static std::string Declaration();
};
template <>
struct TsRecord<hookstudio::PlanResult> {
  static constexpr std::string_view kName = "HookStudioPlanResult";
  static std::string Declaration();
};
template <>
struct TsRecord<hookstudio::ApplyResult> {
  static constexpr std::string_view kName = "HookStudioApplyResult";
  static std::string Declaration();
};
template <>
struct TsRecord<hookstudio::Backup> {
  static constexpr std::string_view kName = "HookStudioBackup";
  static std::string Declaration();
};
template <>
struct TsRecord<hookstudio::RevertResult> {
  static constexpr std::string_view kName = "HookStudioRevertResult";
  static std::string Declaration();
};
}  // namespace deck::bind

namespace deck::app {

hookstudio::PlanResult HookStudioPlan(const hookstudio::Change& c);
hookstudio::ApplyResult HookStudioApply(const std::string& planID);
Result<std::vector<hookstudio::Backup>> HookStudioBackups();
hookstudio::RevertResult HookStudioRevert(const std::string& backupID, bool force);

Result<void> RegisterHookStudioEditBindings(bind::BindingTable& table);

}  // namespace deck::app
