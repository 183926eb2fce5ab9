// Whether a user prompt reads as a correction of the agent ("wrong", "重来",
// "やり直して"...). Called for every prompt the hook bridge records, inside the
// short-lived hook process, so it stays free of the heavy libraries and builds
// its phrase table on first use.
#pragma once

#include <string_view>

namespace deck::insight {

// False for empty or blank text and for prompts past the length limit (800
// bytes before normalising, 200 code points after). Safe from any thread.
bool IsCorrection(std::string_view text);

}  // namespace deck::insight
