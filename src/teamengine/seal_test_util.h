// Test code only: a stand-in for the user's sealing, with the visible "sbx1:"
// tag and a body that is not the plain text but opens again.
#pragma once

#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/strings.h"

namespace deck::teamengine::testing {

inline Result<std::string> testSeal(std::string_view b) {
  return "sbx1:" + StdEncoding.Encode(std::string(b.rbegin(), b.rend()));
}
inline Result<std::string> testOpen(std::string_view t) {
  if (!HasPrefix(t, "sbx1:")) return Fail(Error("value is not sealed"));
  auto raw = StdEncoding.Decode(t.substr(5));
  if (!raw) return raw;
  return std::string(raw->rbegin(), raw->rend());
}

}  // namespace deck::teamengine::testing
