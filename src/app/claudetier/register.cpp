#include "app/claudetier/register.h"

namespace deck::app {

Result<void> RegisterClaudeTierBindings(bind::BindingTable& table) {
  using namespace calibration;
  if (auto r = table.Register("CalibrateClaudeCode", [] { return CalibrateClaudeCode(); }); !r) return r;
  if (auto r = table.Register("SuggestCheaperSubagentModel", [] { return SuggestCheaperSubagentModel(); }); !r)
    return r;
  return table.Register("ApplySubagentModel", [](std::string model) { return ApplySubagentModel(model); },
                        {"model"});
}

}  // namespace deck::app
