/*
 * Looks up fields of a parsed JSON object and converts them to C++ values, wording type errors as
 * Go's JSON decoder does. The typed getters go through one lookup, and an absent or null field
 * counts as success with the output untouched, so callers set defaults before decoding.
 */
#include "pricing/godecode.h"

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace deck::pricing::internal {

std::string KindText(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::string:
      return "string";
    case nlohmann::ordered_json::value_t::boolean:
      return "bool";
    case nlohmann::ordered_json::value_t::array:
      return "array";
    case nlohmann::ordered_json::value_t::object:
      return "object";
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
    case nlohmann::ordered_json::value_t::number_float:
      return "number " + json::Marshal(v, {.indent = ""});
    default:
      return "null";
  }
}

Error NotObjectError(const nlohmann::ordered_json& v, std::string_view go_type) {
  return Errorf("json: cannot unmarshal %s into Go value of type %s", KindText(v), go_type);
}

// Scans to the end so that a later match replaces an earlier one. An exact name beats a
// case-insensitive one wherever they stand.
const ObjectDecoder::Json* ObjectDecoder::Find(std::string_view key) const {
  const Json* exact = nullptr;
  const Json* folded = nullptr;
  for (auto it = obj_.begin(); it != obj_.end(); ++it) {
    if (it.key() == key) {
      exact = &it.value();
    } else if (EqualFold(it.key(), key)) {
      folded = &it.value();
    }
  }
  const Json* v = exact ? exact : folded;
  // Null is tested after the choice, so {"Tier":1,"tier":null} yields nullptr for tier and not 1.
  if (v && v->is_null()) return nullptr;
  return v;
}

// A schema given as "1" reads: json: cannot unmarshal string into Go struct field Feed.schema of
// type int.
Error ObjectDecoder::TypeError(std::string_view key, const Json& v, std::string_view go_type) const {
  return Errorf("json: cannot unmarshal %s into Go struct field %s.%s of type %s", KindText(v), type_, key, go_type);
}

Result<void> ObjectDecoder::String(std::string_view key, std::string& out) const {
  const Json* v = Find(key);
  if (!v) return {};
  if (!v->is_string()) return Fail(TypeError(key, *v, "string"));
  out = v->get<std::string>();
  return {};
}

Result<void> ObjectDecoder::Int(std::string_view key, int64_t& out) const {
  const Json* v = Find(key);
  if (!v) return {};
  // The library keeps signed and unsigned integers apart, so each is read by its own type. Values
  // above INT64_MAX and floats, even 1.0, reach the error.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  return Fail(TypeError(key, *v, "int"));
}

Result<void> ObjectDecoder::Float(std::string_view key, double& out) const {
  const Json* v = Find(key);
  if (!v) return {};
  if (!v->is_number()) return Fail(TypeError(key, *v, "float64"));
  out = v->get<double>();
  return {};
}

// An empty optional lets the caller tell a missing number from a given 0.
Result<void> ObjectDecoder::OptFloat(std::string_view key, std::optional<double>& out) const {
  const Json* v = Find(key);
  if (!v) return {};
  if (!v->is_number()) return Fail(TypeError(key, *v, "float64"));
  out = v->get<double>();
  return {};
}

}  // namespace deck::pricing::internal
