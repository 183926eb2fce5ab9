#include "app/updates/register.h"

namespace deck::app {

Result<void> RegisterUpdatesBindings(bind::BindingTable& table) { return RegisterUpdateCenterBindings(table); }

}  // namespace deck::app
