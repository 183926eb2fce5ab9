// The constant tables of the package, shared between its source files only.
#pragma once

#include <string_view>
#include <vector>

#include "toolreg/catalog.h"

namespace deck::toolreg::internal {

// The catalogue records in their fixed order; never handed out directly.
const std::vector<Tool>& Table();

// An environment-variable name as the tools write them: an upper-case
// letter, then upper-case letters, digits and underscores.
bool ValidEnvName(std::string_view name);

}  // namespace deck::toolreg::internal
