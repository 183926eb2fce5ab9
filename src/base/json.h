// nlohmann::ordered_json read and written the way Go's encoding/json does it:
// the same strict reader and error texts as base/rawjson.h, Go's escaping and
// float formatting on output.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/rawjson.h"

namespace deck::json {

struct MarshalOptions {
  // "" for compact text. The default is the house style for files.
  std::string indent = "  ";
  bool sort_keys = false;
  // <, > and & as \u003c, \u003e, \u0026 (Go's default).
  bool escape_html = true;
  // A "\n" after the value, as Go's json.Encoder writes.
  bool trailing_newline = false;
  // Integers written as the float64 Go would have decoded them into.
  bool float64_numbers = false;
};

// Never fails: invalid UTF-8 becomes \ufffd, NaN and infinities null, and
// binary values a base64 string (Go's []byte).
std::string Marshal(const nlohmann::ordered_json& v, const MarshalOptions& opts = {});

// Strict parse. Integer literals that fit become int64 (negative) or uint64,
// others double; a number beyond double range is an error, as in Go. With
// duplicate names the last value wins, at the place of the first.
Result<nlohmann::ordered_json> Unmarshal(std::string_view src, const ParseOptions& opts = {});

// The member a decoder into a record would take for `key`: the exact name
// first, then the first name equal ignoring case; nullptr when the value is
// not an object, the member is absent or it is null.
const nlohmann::ordered_json* MemberValue(const nlohmann::ordered_json& obj, std::string_view key);

}  // namespace deck::json
