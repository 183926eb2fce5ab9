// Reading and writing the translator's records the way the peers' JSON
// libraries see them: unknown members ignored, a member name matched exactly
// and then ignoring case, the last duplicate winning, `null` leaving a member
// as it was, and a member of the wrong type failing the read. Raw members keep
// their source text and are written back compacted.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rawjson.h"

namespace deck::translator::jsonio {

// <, > and & are written as \u003c, \u003e and \u0026 in every record and
// event, as the default encoders of the peers do.
inline constexpr bool kEscapeHTML = true;

// One decoding pass over a parsed text: remembers the first type error and
// goes on, so a record is filled as far as it can be.
struct Ctx {
  std::string_view src;
  std::optional<Error> err;

  void TypeError(const json::Value& v, std::string_view field, std::string_view want);
  bool ok() const { return !err.has_value(); }
};

// Index of the key that names member `name`: an exact match first, else one
// that differs only in case; -1 when none.
int MatchKey(std::string_view name, const std::string_view* keys, size_t n);

// Walks an object's members, calling f(index, value) for each that matches
// one of `keys`. `null` is no object and changes nothing; any other
// non-object is a type error.
template <size_t N, class F>
void Fields(const json::Value& v, Ctx& c, std::string_view type, const std::array<std::string_view, N>& keys,
            F&& f) {
  if (v.is_null()) return;
  if (!v.is_object()) {
    c.TypeError(v, type, "object");
    return;
  }
  for (const auto& m : v.members()) {
    int i = MatchKey(m.key, keys.data(), N);
    if (i >= 0) f(i, m.value);
  }
}

void ReadString(const json::Value& v, Ctx& c, std::string_view field, std::string& out);
void ReadInt(const json::Value& v, Ctx& c, std::string_view field, int64_t& out);
void ReadBool(const json::Value& v, Ctx& c, std::string_view field, bool& out);
// `null` empties the optional.
void ReadOptDouble(const json::Value& v, Ctx& c, std::string_view field, std::optional<double>& out);
void ReadOptInt(const json::Value& v, Ctx& c, std::string_view field, std::optional<int64_t>& out);
void ReadOptBool(const json::Value& v, Ctx& c, std::string_view field, std::optional<bool>& out);
void ReadOptString(const json::Value& v, Ctx& c, std::string_view field, std::optional<std::string>& out);
// The member's source text, `null` included.
void ReadRaw(const json::Value& v, Ctx& c, std::string& out);
void ReadStringList(const json::Value& v, Ctx& c, std::string_view field, std::vector<std::string>& out);

// A list of records: `null` empties it, an array replaces it element by
// element through read(element, record).
template <class T, class R>
void ReadList(const json::Value& v, Ctx& c, std::string_view field, std::vector<T>& out, R&& read) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) {
    c.TypeError(v, field, "array");
    return;
  }
  out.clear();
  out.resize(v.size());
  for (size_t i = 0; i < v.size(); ++i) read(v[i], out[i]);
}

// Parses `data` and hands the root to read(root, ctx); the syntax error or
// the first type error is the result.
template <class R>
Result<void> Decode(std::string_view data, R&& read) {
  auto root = json::ParseValue(data);
  if (!root) return Fail(root.error());
  Ctx c{data, std::nullopt};
  read(*root, c);
  if (c.err) return Fail(*c.err);
  return {};
}

// Appends raw JSON text compacted (white space outside strings removed, the
// HTML characters and U+2028/U+2029 escaped). Empty or malformed text is
// written as null, so a written record is always valid JSON.
void AppendRaw(std::string& out, std::string_view raw);
// True when raw is one complete JSON value.
bool ValidRaw(std::string_view raw);

// Writes one JSON object member by member, in the order called.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  // Starts a member and returns the buffer to write its value into.
  std::string& Key(std::string_view key);
  void Str(std::string_view key, std::string_view v);
  void Int(std::string_view key, int64_t v);
  void Double(std::string_view key, double v);
  void Bool(std::string_view key, bool v);
  void Null(std::string_view key);
  // Empty raw text is written as null.
  void Raw(std::string_view key, std::string_view raw);

  // The "when set" forms: nothing is written for the empty or zero value.
  void StrIfSet(std::string_view key, std::string_view v) {
    if (!v.empty()) Str(key, v);
  }
  void IntIfSet(std::string_view key, int64_t v) {
    if (v != 0) Int(key, v);
  }
  void BoolIfSet(std::string_view key, bool v) {
    if (v) Bool(key, v);
  }
  void RawIfSet(std::string_view key, std::string_view raw) {
    if (!raw.empty()) Raw(key, raw);
  }
  void End() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

void AppendString(std::string& out, std::string_view s);

}  // namespace deck::translator::jsonio
