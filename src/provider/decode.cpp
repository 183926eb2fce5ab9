/*
 * Copies parsed JSON values into variables the caller owns and hands nested values back through
 * callbacks. Object and Array do the walking, the scalar readers do the storing, and a mismatch of
 * kind becomes a TypeError that ends the walk. Nothing is rolled back, so after a failure the
 * target may be partly filled.
 */
#include "provider/decode.h"

#include "base/fmt.h"
#include "base/strings.h"

namespace deck::provider::decode {
namespace {

std::string_view KindWord(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull: return "null";
    case json::Kind::kBool: return "bool";
    case json::Kind::kNumber: return "number";
    case json::Kind::kString: return "string";
    case json::Kind::kArray: return "array";
    case json::Kind::kObject: return "object";
  }
  return "value";
}

}  // namespace

// The trailing-text case is recognised by the end of the parser's message, so rewording that
// message would turn text after the value into a failure. Other syntax errors are returned as they
// are.
Result<json::Value> First(std::string_view src, bool allow_bom) {
  json::ParseOptions opts;
  opts.allow_bom = allow_bom;
  auto v = json::ParseValue(src, opts);
  if (v) return v;
  // A complete first value followed by more text: read only that value.
  if (const auto* syn = v.error().As<json::SyntaxError>(); syn && syn->msg.ends_with("after top-level value")) {
    // The prefix starts at the same byte as src, so spans from this second parse still index src.
    return json::ParseValue(src.substr(0, syn->offset), opts);
  }
  return v;
}

Error TypeError(const json::Value& v, const Ctx& ctx, std::string_view type_name) {
  std::string what(KindWord(v));
  if (v.is_number()) what += " " + v.text();
  return Errorf("json: cannot unmarshal %s into Go struct field %s of type %s", what, ctx.path, type_name);
}

Result<void> Object(const json::Value& v, const Ctx& ctx, const std::vector<std::string_view>& fields,
                    const FieldFn& fn) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(TypeError(v, ctx, "object"));
  for (const auto& m : v.members()) {
    size_t found = fields.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] == m.key) {
        found = i;
        break;
      }
    }
    // The folded pass waits until the whole exact pass has failed, so an exactly spelled key is
    // not taken by an earlier field that differs in case.
    if (found == fields.size()) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (EqualFold(fields[i], m.key)) {
          found = i;
          break;
        }
      }
    }
    if (found == fields.size()) continue;
    // A repeated key reaches fn again, so for plain fields the last non-null value wins.
    if (auto r = fn(found, m.value); !r) return r;
  }
  return {};
}

Result<void> String(const json::Value& v, const Ctx& ctx, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(TypeError(v, ctx, "string"));
  out = v.text();
  return {};
}

Result<void> Bool(const json::Value& v, const Ctx& ctx, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return Fail(TypeError(v, ctx, "bool"));
  out = v.boolean();
  return {};
}

Result<void> Int(const json::Value& v, const Ctx& ctx, int64_t& out, int64_t min, int64_t max,
                 std::string_view type_name) {
  if (v.is_null()) return {};
  if (!v.is_number()) return Fail(TypeError(v, ctx, type_name));
  auto n = v.Int64();
  // Both bounds are inclusive, and out of range counts as a wrong type: with a 32-bit maximum,
  // 2147483648 is refused and out keeps its value.
  if (!n || *n < min || *n > max) return Fail(TypeError(v, ctx, type_name));
  out = *n;
  return {};
}

Result<void> StringList(const json::Value& v, const Ctx& ctx, std::vector<std::string>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return Fail(TypeError(v, ctx, "[]string"));
  for (const auto& item : v.items()) {
    // s starts empty and String skips null, so ["a", null] gives "a" and "".
    std::string s;
    if (auto r = String(item, ctx, s); !r) return r;
    out.push_back(std::move(s));
  }
  return {};
}

Result<void> StringMap(const json::Value& v, const Ctx& ctx, std::map<std::string, std::string>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(TypeError(v, ctx, "map[string]string"));
  for (const auto& m : v.members()) {
    std::string s;
    if (auto r = String(m.value, ctx, s); !r) return r;
    out[m.key] = std::move(s);
  }
  return {};
}

Result<void> RawMap(const json::Value& v, const Ctx& ctx, std::map<std::string, std::string>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(TypeError(v, ctx, "map[string]json.RawMessage"));
  // ctx.src must be the text v was parsed from, because raw cuts the value out of it by position.
  for (const auto& m : v.members()) out[m.key] = std::string(m.value.raw(ctx.src));
  return {};
}

// The caller's container is not cleared here, so callers that collect items empty it first;
// otherwise a repeated key would append.
Result<void> Array(const json::Value& v, const Ctx& ctx, const std::function<Result<void>(const json::Value&)>& fn) {
  if (v.is_null()) return {};
  if (!v.is_array()) return Fail(TypeError(v, ctx, "array"));
  for (const auto& item : v.items()) {
    if (auto r = fn(item); !r) return r;
  }
  return {};
}

}  // namespace deck::provider::decode
