// A new file with a random name part, written whole and closed; removed
// again when any step fails.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace deck::distill {

// <dir>/<prefix><random><suffix>, mode 0600; flushed to disk when sync is set.
deck::Result<std::string> writeTemp(const std::string& dir, std::string_view prefix, std::string_view suffix,
                              std::string_view text, bool sync);
// Writes through a temporary file of that name pattern, then renames it to final_path.
deck::Result<void> replaceViaTemp(const std::string& dir, std::string_view prefix, std::string_view suffix,
                            std::string_view text, const std::string& final_path);

}  // namespace deck::distill
