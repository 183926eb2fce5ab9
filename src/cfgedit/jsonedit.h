// Format-preserving edits of JSON and JSONC files.
//
// Users keep comments, hooks and hand-made layout in their tools' settings,
// so a change must never rewrite the whole file. PatchJSON finds the byte
// range of each value and splices new text into the old: everything it does
// not touch (comments, member order, blank lines, indentation, trailing
// commas, line endings, the byte-order mark) stays byte for byte, and a new
// member copies the layout of its neighbours. A file that is not valid JSON or
// JSONC is refused, never written. The editor works on text in memory;
// reading and writing the file is the caller's (Read and WriteAtomic).
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/rawjson.h"

namespace deck::cfgedit {

// A key path: object keys from the top-level object down to one member.
// Array elements are not addressable; with duplicate keys the last counts.
using KeyPath = std::vector<std::string>;

// A value to write, held as its compact encoding: map keys sorted, record
// fields in declaration order, no HTML escaping, numbers in the shortest form
// that reads back to the same double. Whatever cannot be encoded is null.
class Encodable {
 public:
  // A missing value, written as null (it deletes nothing).
  Encodable() = default;
  Encodable(std::nullptr_t) {}
  Encodable(bool b) : json_(b ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Encodable(T v) : json_(std::to_string(v)) {}
  Encodable(double v);
  Encodable(std::string_view s);
  Encodable(const std::string& s) : Encodable(std::string_view(s)) {}
  Encodable(const char* s) : Encodable(std::string_view(s)) {}
  // A generic value, treated as Go treats a map: object keys in byte order.
  Encodable(const nlohmann::ordered_json& v);
  // A record: members written in the order they are stored.
  Encodable(const json::Value& v);

  // Raw JSON text, written without its insignificant white space; text that
  // is not JSON becomes null.
  static Encodable Raw(std::string_view raw_json);

  // The compact encoding.
  const std::string& JSON() const { return json_; }

 private:
  std::string json_ = "null";
};

// One requested change.
struct KV {
  KeyPath Path;       // must not be empty
  Encodable Value;    // null when missing
  bool Deep = false;  // bring an existing object to the new one member by member
};

// Applies every set in order, then every delete (a missing path is no error),
// and returns the whole new text. With no edits it only validates and
// normalises (byte-order mark, blank file), which tells whether a file could
// be edited. On failure the caller's text stands and no change applies.
Result<std::string> PatchJSON(std::string_view text, const std::vector<KV>& sets,
                              const std::vector<KeyPath>& dels = {});

// Brings the text's top-level object to want with the fewest edits: members
// that differ are set (objects on both sides are compared member by member,
// anything else replaced whole), members want lacks are deleted, and every
// other byte stays as it was. For writers that build the whole new object;
// a blank text starts as an empty object. The text and want must both be
// objects; with duplicate keys the last counts.
Result<std::string> PatchJSONTo(std::string_view text, const json::Value& want);

// The bytes of the value at path (comments inside it as spaces); the empty
// path gives the whole top-level value. Nothing when the path is missing or
// the text cannot be parsed.
std::optional<std::string> GetJSON(std::string_view text, const KeyPath& path);
// The decoded content when the value is a JSON string, else its bytes.
std::optional<std::string> GetJSONString(std::string_view text, const KeyPath& path);

// The building blocks, exposed for the hooks editor and for tests.
namespace internal {

// Decoded equality, numbers by their literal text; false when either side
// does not decode.
bool JSONEqual(std::string_view a, std::string_view b);
// The value's text, indented across lines as json.MarshalIndent(v, prefix,
// unit) lays it out when indented is set, compact otherwise.
std::string MarshalValue(const Encodable& value, std::string_view prefix, std::string_view unit,
                         bool indented);
// The file's indentation unit: one tab, the leading run of the first indented
// line, or two spaces.
std::string IndentUnit(std::string_view text);
// Where the line holding offset ends when only spaces, tabs and comments
// follow offset on it (the CR or LF, or the end of the text).
std::optional<size_t> LineTailEnd(std::string_view text, size_t offset);
// Past the line break of that line; offset itself when something else follows.
size_t PastLine(std::string_view text, size_t offset);

}  // namespace internal

}  // namespace deck::cfgedit
