// Raw JSON: a value model that keeps what a generic decoder throws away.
// Number literals stay text (20-digit ids survive), every value knows its
// byte span in the source, and object members stay in source order with
// duplicate names kept, so editors can splice and proxies can pass bodies
// through untouched. The encoder writes what Go's encoding/json writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace deck::json {

// Byte range [begin, end) in the parsed source.
struct Span {
  size_t begin = 0;
  size_t end = 0;
  size_t size() const { return end - begin; }
  bool operator==(const Span&) const = default;
};

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

struct Member;
namespace detail {
class ValueBuilder;
}

// A JSON value. Parsed values carry their span; built values have an empty
// span at 0. Destruction is iterative, so deep trees cannot exhaust the stack.
class Value {
 public:
  Value() = default;  // null
  ~Value();
  Value(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;

  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Int(int64_t v);
  static Value Uint(uint64_t v);
  // Written as Go writes a float64; NaN and infinities have no JSON form and become null.
  static Value Double(double v);
  // A number from its literal text, checked against the JSON grammar.
  static Result<Value> Number(std::string_view literal);
  static Value String(std::string s);
  static Value Array();
  static Value Object();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  bool boolean() const { return bool_; }
  // The literal of a number, the decoded UTF-8 of a string, empty otherwise.
  const std::string& text() const { return text_; }
  Span span() const { return span_; }
  // This value's bytes in `source` (the text it was parsed from), quotes included.
  std::string_view raw(std::string_view source) const;

  // Number readings. Int64/Uint64 accept integer literals in range only;
  // Float64 gives the nearest double and fails on overflow as Go's ParseFloat does.
  std::optional<int64_t> Int64() const;
  std::optional<uint64_t> Uint64() const;
  std::optional<double> Float64() const;

  // Elements of an array or members of an object; 0 for scalars.
  size_t size() const;
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }
  const Value& operator[](size_t i) const;
  Value& operator[](size_t i);

  // Member lookup. With duplicate names Find sees the first, FindLast the
  // last (the one Go's decoder keeps). nullptr when absent or not an object.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  const Value* FindLast(std::string_view key) const;
  Value* FindLast(std::string_view key);

  // Building. A value of another kind becomes an empty array/object first.
  Value& Push(Value v);
  // Adds a member at the end, even when the name exists.
  Value& Append(std::string key, Value v);
  // Leaves exactly one member named key, at the place of its first occurrence.
  Value& Set(std::string key, Value v);
  // Removes every member named key; returns how many went.
  size_t Remove(std::string_view key);

  // Same kind, text, order and duplicates; spans are ignored.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class detail::ValueBuilder;
  friend void swap(Value& a, Value& b) noexcept;
  void DestroyChildren() noexcept;

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  Span span_;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;  // decoded
  Value value;
  Span key_span;  // the quoted name in the source
};

inline Value::~Value() {
  if (!items_.empty() || !members_.empty()) DestroyChildren();
}

// Equality as Go's reflect.DeepEqual sees two decoded values: member order is
// ignored and the last of duplicate names counts; numbers compare by literal.
bool DeepEqual(const Value& a, const Value& b);

struct ParseOptions {
  // Arrays and objects nested deeper than this are an error (Go's limit).
  size_t max_depth = 10000;
  // Skip a UTF-8 byte order mark at the start.
  bool allow_bom = false;
};

// A syntax error. `offset` is the byte index of the offending byte (the input
// length when the text ends early); line and column count from 1, in bytes.
// `msg` is Go's text ("invalid character 'x' looking for beginning of value").
struct SyntaxError {
  std::string msg;
  size_t offset = 0;
  size_t line = 1;
  size_t column = 1;
  std::string Error() const;
};

// A parsed text and its root. Spans index into `source`, a copy of the input.
struct Document {
  std::string source;
  Value root;
  std::string_view raw(const Value& v) const { return v.raw(source); }
};

// Strict RFC 8259. Invalid UTF-8 and lone surrogate escapes in strings decode
// as U+FFFD, as Go does. Errors are deck::Error with a SyntaxError record.
Result<Document> Parse(std::string_view src, const ParseOptions& opts = {});
// As Parse without copying the input; spans index into `src`.
Result<Value> ParseValue(std::string_view src, const ParseOptions& opts = {});
// As ParseValue (the whole text is checked the same way), but of an object
// root only the members named in keys are built, in source order with
// duplicates kept; the rest is read past. A root of another kind comes whole.
// For taking a field or two out of a large document.
Result<Value> ParseMembers(std::string_view src, std::span<const std::string_view> keys,
                           const ParseOptions& opts = {});

// A quick look at a large text: the whole text is checked without building
// anything, and the members of an object root (SkimObject) or the elements of
// an array root (SkimArray) are handed to fn in source order, each with its
// kind and span (a member with its name as written). It accepts a little less
// than ParseValue: false means "not sure", and the caller asks ParseValue or
// ParseMembers instead. That is the case for any text ParseValue refuses, a
// root of the other kind, nesting deeper than 128 levels, and (SkimObject) a
// member name with an escape or a byte past ASCII.
using SkimFn = void (*)(void* ctx, std::string_view key, Kind kind, Span value);
bool SkimObject(std::string_view src, SkimFn fn, void* ctx);
bool SkimArray(std::string_view src, SkimFn fn, void* ctx);
template <class F>
bool SkimObject(std::string_view src, F&& f) {
  using Fn = std::remove_reference_t<F>;
  return SkimObject(src, [](void* c, std::string_view k, Kind kind, Span v) { (*static_cast<Fn*>(c))(k, kind, v); },
                    const_cast<void*>(static_cast<const void*>(&f)));
}
template <class F>
bool SkimArray(std::string_view src, F&& f) {
  using Fn = std::remove_reference_t<F>;
  return SkimArray(src, [](void* c, std::string_view k, Kind kind, Span v) { (*static_cast<Fn*>(c))(k, kind, v); },
                   const_cast<void*>(static_cast<const void*>(&f)));
}

struct EncodeOptions {
  // "" writes compact text; otherwise one level of indentation, as
  // json.MarshalIndent(v, "", indent).
  std::string indent;
  // Members in byte order of their names (stable for duplicates); else as stored.
  bool sort_keys = false;
  // <, > and & as \u003c, \u003e, \u0026 (Go's default).
  bool escape_html = true;
  // Numbers re-read as float64 and written back in Go's form, as a Go program
  // that decoded into interface{} would write them. Literals out of range stay.
  bool float64_numbers = false;
};

// Never fails: invalid UTF-8 in strings is written as \ufffd.
std::string Encode(const Value& v, const EncodeOptions& opts = {});

// s as a JSON string literal with Go's escaping.
std::string QuoteJSONString(std::string_view s, bool escape_html = true);
void AppendJSONString(std::string& out, std::string_view s, bool escape_html = true);

// Conversions to and from nlohmann (defined with the helpers in base/json.h).
// Integer literals that fit become int64 (negative) or uint64, other numbers
// double (±infinity when out of range); duplicate names collapse to the last
// value at the place of the first. NaN and infinities come back as null.
nlohmann::ordered_json ToNlohmann(const Value& v);
Value FromNlohmann(const nlohmann::ordered_json& j);

// Go's encoding/json text of a float64: shortest form that reads back, plain
// decimals unless |v| < 1e-6 or |v| >= 1e21 ("1e+21", "1e-7"). NaN and
// infinities give "null".
std::string FormatFloat(double v);
void AppendFloat(std::string& out, double v);

}  // namespace deck::json
