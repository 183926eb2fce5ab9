// Shared between the files of this package only.
#pragma once

#include <string>
#include <string_view>

namespace deck::toolconfig::internal {

// Tells the write hook (the drift watcher) about a file this program wrote
// outside WriteConfig.
void NotifyWritten(std::string_view tool, const std::string& path);

}  // namespace deck::toolconfig::internal
