// Change plans from the front-end: build, apply, save a tool's file, undo.
#include <nlohmann/json.hpp>

#include "app/configs/app_configapply.h"
#include "app/configs/plan_ts.h"
#include "app/configs/register.h"

namespace deck::bind {

template <>
struct TsRecord<configapply::RevertResult> {
  static constexpr std::string_view kName = "RevertResult";
  static std::string Declaration() {
    return "export interface RevertConflict {\n  path: string\n  reason: string\n}\n\n"
           "export interface RevertKept {\n  path: string\n  key: string\n  reason: string\n}\n\n"
           "export interface RevertResult {\n  success: boolean\n  restored?: string[]\n  removed?: string[]\n"
           "  unchanged?: string[]\n  conflicts?: RevertConflict[]\n  overwritten?: Record<string, string>\n"
           "  kept?: RevertKept[]\n  rolledBack: boolean\n  rawError?: string\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

Result<void> RegisterConfigApplyBindings(bind::BindingTable& table) {
  if (auto r = table.Register(
          "BuildChangePlan",
          [](std::string intent, bind::Json params) { return BuildChangePlan(intent, params); },
          {"intent", "params"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "ApplyChangePlan", [](configapply::ChangePlan plan) { return ApplyChangePlan(plan); }, {"plan"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "ApplyToolConfig",
          [](std::string tool, std::string content) { return ApplyToolConfig(tool, content); },
          {"tool", "content"});
      !r) {
    return r;
  }
  if (auto r = table.Register("ListApplyIntents", [] { return ListApplyIntents(); }); !r) return r;
  return table.Register(
      "Revert", [](std::string tx_id, bool force) { return RevertTransaction(tx_id, force); }, {"txID", "force"});
}

}  // namespace deck::app
