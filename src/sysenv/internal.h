// Helpers shared by the files of this package only.
#pragma once

#include <algorithm>
#include <string_view>

namespace deck::sysenv::internal {

// A C0 control character or DEL: never part of a folder or argument the
// start-up files and desktop entries can carry.
inline bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace deck::sysenv::internal
