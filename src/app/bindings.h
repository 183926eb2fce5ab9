// The methods the front-end may call, gathered into one binding table. Each
// feature area (a folder beside this file) registers its own through one
// Register<Area>Bindings declared in its register.h.
#pragma once

#include "base/error.h"
#include "bind/bind.h"

namespace deck::app {

// Every bound method of the program.
Result<void> RegisterAllBindings(bind::BindingTable& table);

}  // namespace deck::app
