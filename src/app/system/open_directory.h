#pragma once

#include <string>

#include "base/error.h"

namespace deck::app {

// Creates the folder (with its parents) and shows it in the desktop's file
// manager without waiting for it.
Result<void> OpenDirectory(const std::string& path);

}  // namespace deck::app
