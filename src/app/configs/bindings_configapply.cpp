// Change plans from the front-end: build, apply, save a tool's file, undo.
#include <nlohmann/json.hpp>

#include "app/configs/app_configapply.h"
#include "app/configs/plan_ts.h"
#include "app/configs/register.h"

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
