// Rewriting only the top-level "hooks" member of a settings file: its value
// is replaced (or the member inserted), and every other byte of the file
// stays, with the file's indent unit, line ends, byte-order mark and final
// line feed. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::hookstudio {

// One top-level member: offsets of its value, after any byte-order mark.
struct valueSpan {
  std::string key;
  size_t start = 0;
  size_t end = 0;
};

// The members of a JSON object (no byte-order mark) in file order.
Result<std::vector<valueSpan>> topLevelSpans(std::string_view data);
// `hooksCompact` is the new value as compact JSON.
Result<std::string> replaceHooksValue(std::string_view file, std::string_view hooksCompact);

}  // namespace deck::hookstudio
