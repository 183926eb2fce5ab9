// The health area: the overall health score of the tool set-up, the live
// runtime view of the core tools, and the local model servers with their
// import text.
#pragma once

#include <string>
#include <vector>

#include "app/bindings.h"
#include "app/neighbours.h"
#include "base/context.h"
#include "healthscore/healthscore.h"
#include "localmodel/localmodel.h"
#include "toolruntime/toolruntime.h"

namespace deck::bind {
template <>
struct TsRecord<localmodel::Report> {
  static constexpr std::string_view kName = "LocalModelReport";
  static std::string Declaration();
};
}  // namespace deck::bind

namespace deck::app {

healthscore::ScoreReport ComputeHealthScore();
localmodel::Report DetectLocalModels();
std::vector<toolruntime::ToolRuntime> GetToolRuntimes();
// Detect + AutoMountHints, for the internal-capability and hint methods.
std::vector<RelayHint> LocalModelHints(const Context& ctx);

Result<void> RegisterHealthBindings(bind::BindingTable& table);

}  // namespace deck::app
