#include "app/hooks/register.h"

namespace deck::hookstudio {
void to_json(Json& j, const Spec& s) { j = ToJson(s); }
}  // namespace deck::hookstudio

namespace deck::app {

Result<void> RegisterHooksBindings(bind::BindingTable& table) {
  // Fixed tables: no file, no lock, no failure.
  return table.Register("HookStudioSpec", [] { return hookstudio::BuildSpec(); });
}

}  // namespace deck::app
