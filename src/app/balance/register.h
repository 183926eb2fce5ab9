// The balance area's front-end methods (see balance.h for the refresh state and the cards).
#pragma once

#include "app/bindings.h"

namespace deck::app {

Result<void> RegisterBalanceBindings(bind::BindingTable& table);

}  // namespace deck::app
