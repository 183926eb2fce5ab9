// Helpers shared by the bridge's sources.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace deck::wslenv {

// A letter or digit (or, with first_underscore, "_") then up to 63 of
// letters, digits, ".", "_" and "-".
bool validName(std::string_view s, bool first_underscore);
// The last n bytes of s, never starting inside a UTF-8 character.
std::string lastBytes(std::string_view s, std::size_t n);
std::string collapseSpace(std::string_view s);
std::string withoutCR(std::string_view s);
// A deadline that passed, in the runner's or in the bridge's own words.
bool passedDeadline(const Error& err);

}  // namespace deck::wslenv
