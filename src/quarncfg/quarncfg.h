// Where the Quarn agent keeps its settings.
#pragma once

#include <string>

#include "base/error.h"

namespace deck::quarncfg {

// $QUARN_CONFIG_DIR when non-empty (taken as written, relative or not), else
// ~/.quarn; an error only when the home folder is unknown.
Result<std::string> ConfigDir();

}  // namespace deck::quarncfg
