// Ordered JSON objects for rewriting the coding agents' settings files.
//
// A generic decoder loses what a user's file says beyond its values: member
// order, repeated keys and the exact text of each value. The object here keeps
// all three (each member holds its value's bytes as written), so an editor can
// change one member and write the rest back untouched. The file's layout
// (indent unit, CR LF, byte-order mark, final line feed) is detected once and
// new text is rendered in it. Everything here is pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace deck::orderedjson {

inline constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// One member: the decoded key and the value's bytes exactly as written
// (inner white space kept, surrounding white space dropped).
struct field {
  std::string Key;
  std::string Val;
  bool operator==(const field&) const = default;
};

class object {
 public:
  std::vector<field> fields;

  // The value of the last member named key (the one a decoder keeps).
  std::optional<std::string> get(std::string_view key) const;
  // The first member named key takes the value and later ones go; a new key
  // is appended at the end.
  void set(std::string_view key, std::string raw);
  // Removes every member named key.
  void del(std::string_view key);
  // Keys in order, repeats included.
  std::vector<std::string> keys() const;
};

// Errors of the parser's own making (beside the tokenizer's).
const Error& ErrNotObject();     // "value is not a JSON object"
const Error& ErrNotArray();      // "value is not a JSON array"
const Error& ErrKeyNotString();  // "object key is not a string"
const Error& ErrTrailingData();  // "unexpected data after the top-level JSON value"
// The end of the input, before any value ("EOF") or inside one ("unexpected EOF").
const Error& ErrEOF();
const Error& ErrUnexpectedEOF();

// A tokenizer's syntax error. `Offset` counts the bytes consumed when it
// failed, the offending byte included (so a position is just after it).
struct JSONSyntaxError {
  std::string Msg;
  size_t Offset = 0;
  std::string Error() const { return Msg; }
};

// Exactly one object and nothing after it but white space.
Result<object> parseObject(std::string_view data);
// The raw bytes of each element of an array.
Result<std::vector<std::string>> parseArray(std::string_view data);

// "{" members "}" with no blank anywhere; values compacted, keys re-encoded.
std::string encodeCompact(const object& o);
std::string encodeArrayCompact(const std::vector<std::string>& elems);
// White space outside strings removed; text that is not JSON comes back unchanged.
std::string compactRaw(std::string_view raw);
// The same for text known to be JSON (not checked).
std::string stripSpace(std::string_view json);

// Standard JSON of a value without HTML escaping (map keys sorted, Go's
// number forms); "null" when it cannot be encoded.
std::string marshalNoEscape(const nlohmann::ordered_json& v);
std::string marshalNoEscape(std::string_view s);

struct fileStyle {
  std::string indent = "  ";
  bool crlf = false;
  bool bom = false;
  bool finalNewline = true;
  bool operator==(const fileStyle&) const = default;
};

fileStyle detectStyle(std::string_view file);
// Compact JSON laid out in the style: indented, final line feed, CR LF, mark.
std::string render(const fileStyle& st, std::string_view compact);
// The steps of render after the indenting, for text laid out otherwise
// (a one-line file stays on one line): final line feed, CR LF, mark.
std::string finishLayout(const fileStyle& st, std::string body);
// Indents JSON text as the standard encoder does (one member per line, ": "
// after keys, "{}" and "[]" kept); nothing when the text is not JSON.
std::optional<std::string> indentJSON(std::string_view compact, std::string_view indent);
// The same for compact text known to be JSON, every line after the first
// starting with `prefix`.
std::string indentCompact(std::string_view compact, std::string_view prefix, std::string_view unit);

// Exactly one JSON value, then only white space.
std::optional<Error> validateJSON(std::string_view data);

struct errorPos {
  size_t line = 0;
  size_t col = 0;
};
// Where an error of validateJSON (or the tokenizer) points in text: 1-based
// line and byte column; nothing for errors without a position.
std::optional<errorPos> jsonErrorPos(std::string_view text, const Error& err);

// Blanks, tabs, CR and LF stripped from both ends.
std::string_view trimSpace(std::string_view s);
// The text without one leading byte-order mark.
std::string_view stripBOM(std::string_view s);

}  // namespace deck::orderedjson
