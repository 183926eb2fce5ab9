// Secrets sealed for the current user, written as text that fits any JSON
// string field: "sbx1:" followed by the standard base64 (padded) of the data
// protection blob. Stateless and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace deck::secretbox {

// The format tag of a sealed text.
inline constexpr std::string_view kPrefix = "sbx1:";

// "secretbox: value is not sealed": what Open returns for text without the
// tag, so readers can accept values stored before sealing.
const Error& ErrNotSealed();

// Fails only when the data protection fails.
Result<std::string> Seal(std::string_view plaintext);
// ErrNotSealed without the tag; the base64 decoder's error for a bad body;
// the data protection error for a blob this user cannot open.
Result<std::string> Open(std::string_view text);
bool IsSealed(std::string_view text);

}  // namespace deck::secretbox
