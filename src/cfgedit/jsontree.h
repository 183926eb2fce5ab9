// Byte-offset view of JSON and JSONC texts.
//
// The editors never re-encode a tool's file: they splice new text into the
// old. For that they need the exact byte range of every value. Comments and
// trailing commas are first overwritten with spaces (the text keeps its
// length, so every offset found in the blanked copy names the same byte in the
// original), then a small lenient parser records where each value starts and
// ends. Everything here is pure and may run on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::cfgedit {

// The text of every refusal of a file that is not JSON or JSONC; callers tell
// a damaged file apart from other failures with Is().
const Error& ErrInvalidJSONC();

// Kind of a node: 'o' object, 'a' array, 's' string, 'l' literal (numbers,
// true, false, null and any other run of bytes where a value is expected).
enum class JKind : char { kObject = 'o', kArray = 'a', kString = 's', kLiteral = 'l' };

struct JMember;

// One value: [start, end) in the parsed text.
struct JNode {
  JKind kind = JKind::kLiteral;
  size_t start = 0;
  size_t end = 0;
  std::vector<JMember> members;  // objects: every member in order, duplicates included
  std::vector<JNode> items;      // arrays

  // The last member named key (the one Go's decoder keeps), or nullptr.
  const JMember* Last(std::string_view key) const;
};

struct JMember {
  std::string key;       // decoded
  size_t key_start = 0;  // the opening quote
  size_t key_end = 0;    // one past the closing quote
  JNode val;
};

// Comments and trailing commas overwritten with spaces; CR and LF bytes stay.
// An unclosed block comment stops the blanking there and leaves the rest.
std::string BlankComments(std::string_view text);
// BlankComments after dropping one leading UTF-8 byte-order mark, for callers
// that decode a JSONC file with an ordinary JSON decoder.
std::string ToJSON(std::string_view text);

// Builds the offset tree of a blanked text. Nesting deeper than 512 levels is
// refused, which bounds the recursion.
Result<JNode> ParseJSONTree(std::string_view blanked);

// Blanks the text and checks the result strictly (RFC 8259, duplicates
// allowed, no byte-order mark); returns the blanked copy.
Result<std::string> ValidateJSONC(std::string_view text);

// One-line Chinese description of a failed decode of text.
std::string DescribeJSONErr(std::string_view text, const Error& err);

}  // namespace deck::cfgedit
