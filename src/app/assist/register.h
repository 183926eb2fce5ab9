// The assistant area: the assistant panel's front-end methods (panel.h) and
// the preflight report every task start and recheck carries (report.h).
#pragma once

#include "app/assist/panel.h"
#include "app/assist/report.h"
#include "app/bindings.h"

namespace deck::app {

Result<void> RegisterAssistBindings(bind::BindingTable& table);

}  // namespace deck::app
