// One named MCP server entry of a coding tool's JSON settings file: added,
// replaced or removed by splicing text, so every other byte the user or the
// tool wrote (member order, indentation, CR LF, the byte-order mark, the
// other entries) stays as it was. The splice is checked by decoding both
// texts; only when it did not change exactly what was asked does the whole
// file fall back to a canonical rewrite. Files that are not strict JSON
// (comments, trailing commas, repeated keys) are refused, never rewritten.
// Pure text in, text out; reading and writing the file is the caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appfiles/appfiles.h"
#include "base/error.h"

namespace deck::appfiles {

// One member of an object in file order: the decoded key and the value's
// bytes as written.
struct JKV {
  std::string Key;
  std::string Val;
  bool operator==(const JKV&) const = default;
};

// The text as a JSON string literal, "<", ">" and "&" kept as they are.
std::string jsonString(std::string_view s);

// Exactly one strict JSON object: "not a JSON object", "duplicate key %q"
// (this level only), "unexpected data after the JSON object", or the
// reader's syntax error (comments and trailing commas included).
Result<std::vector<JKV>> parseObject(std::string_view data);

// The compact object of the members in the given order; a value that is not
// JSON becomes null.
std::string renderObject(const std::vector<JKV>& members);

// The indentation unit: the leading blanks of the first indented line that
// holds a key, else two blanks.
std::string detectIndent(std::string_view text);

// Where one member of an object stands in a text: byte offsets of the key's
// opening quote, the first byte of the value and just past its last byte.
struct Member {
  std::string Key;
  size_t KeyStart = 0;
  size_t ValStart = 0;
  size_t ValEnd = 0;
  bool operator==(const Member&) const = default;
};

// The members of the object that fills text[begin, end): "not an object",
// "duplicate key %q", or the reader's syntax error.
Result<std::vector<Member>> scanMembers(std::string_view text, size_t begin, size_t end);

// Compact JSON laid out one member or element per line, every line after
// the first starting with prefix and one unit per level; "{}" and "[]" stay
// whole. Text that is not JSON comes back unchanged.
std::string indentedJSON(std::string_view compact, std::string_view prefix, std::string_view unit);

// Whether spliced is t with only the entry name of the section set to the
// compact entry (or gone, when entry is absent), decoding both with number
// literals kept as written; member order does not count.
bool spliceMatchesExpectation(std::string_view t, std::string_view spliced, std::string_view section,
                              std::string_view name, const std::optional<std::string>& entry);

// The fallback when a splice does not verify: the whole object written anew
// in t's indentation unit, every key, key order and value kept, the entry
// set or removed; a final line feed when t had one or was blank.
Result<std::string> canonicalMCPEntry(std::string_view t, std::string_view section, std::string_view name,
                                      const std::optional<std::string>& entry);

// The refusal of a file (or section) that is not plain JSON.
const Error& ErrNotPlainJSON();

struct MCPEntryEdit {
  std::string Text;
  bool Changed = false;
};

// Adds or replaces the entry name of the section's servers object with the
// members given, or removes it when members is absent. Removing an entry
// that is not there gives the content back unchanged.
Result<MCPEntryEdit> editMCPServerEntry(std::string_view content, std::string_view name,
                                        const std::optional<std::vector<JKV>>& members, const McpSection& section);

}  // namespace deck::appfiles
