/*
 * Reads typed fields out of a JSON answer and turns decimal text into numbers. The getters share
 * one lookup, any(), which treats absent and null alike; a present value of the wrong type sets
 * bad. Nothing here clears bad, so a caller can read several fields and test it once at the end.
 */
#include "provbalance/decode.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/strings.h"

namespace deck::provbalance {

std::optional<double> parseDecimal(std::string_view s) {
  if (s.empty() || IsSpace(static_cast<unsigned char>(s.front())) || IsSpace(static_cast<unsigned char>(s.back()))) {
    return std::nullopt;
  }
  std::string text(s);
  // strtod also reads hexadecimal and "nan(...)" forms no decimal reader accepts.
  for (char c : text) {
    // "0x10" would otherwise be read as 16.
    if (c == 'x' || c == 'X' || c == '(') return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  // The whole text must be used up: strtod stops after "1.2" in "1.2.3".
  if (end != text.c_str() + text.size()) return std::nullopt;
  // Overflow is refused, while underflow also sets ERANGE but keeps its tiny or zero result.
  if (errno == ERANGE && (v == HUGE_VAL || v == -HUGE_VAL)) return std::nullopt;
  return v;
}

const decoder::Json& decoder::empty() {
  // Static, so the returned reference stays valid after the call.
  static const Json e = Json::object();
  return e;
}

const decoder::Json& decoder::element(const Json& v) {
  if (v.is_object()) return v;
  // Null reads as an empty object without error; other non-objects mark the answer bad.
  if (!v.is_null()) bad = true;
  return empty();
}

const decoder::Json* decoder::any(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

flexFloat decoder::flex(const Json& obj, std::string_view key) {
  const Json* v = any(obj, key);
  if (!v) return {};
  if (v->is_number()) return {v->get<double>(), true};
  if (v->is_string()) {
    std::string_view t = TrimSpace(v->get_ref<const std::string&>());
    // A blank string means no amount and leaves bad alone, whereas text that is not a number sets
    // it.
    if (t.empty()) return {};
    if (auto d = parseDecimal(t)) return {*d, true};
  }
  bad = true;
  return {};
}

std::optional<bool> decoder::boolean(const Json& obj, std::string_view key) {
  const Json* v = any(obj, key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  bad = true;
  return std::nullopt;
}

std::optional<int64_t> decoder::integer(const Json& obj, std::string_view key) {
  const Json* v = any(obj, key);
  if (!v) return std::nullopt;
  // Tests how the number was written: 5 passes, 5.0 sets bad.
  if (v->is_number_integer()) return v->get<int64_t>();
  bad = true;
  return std::nullopt;
}

std::optional<double> decoder::number(const Json& obj, std::string_view key) {
  const Json* v = any(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  bad = true;
  return std::nullopt;
}

std::optional<std::string> decoder::optStr(const Json& obj, std::string_view key) {
  const Json* v = any(obj, key);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  bad = true;
  return std::nullopt;
}

const decoder::Json* decoder::object(const Json& obj, std::string_view key) {
  const Json* v = any(obj, key);
  if (!v) return nullptr;
  if (v->is_object()) return v;
  bad = true;
  return nullptr;
}

const decoder::Json* decoder::array(const Json& obj, std::string_view key) {
  const Json* v = any(obj, key);
  if (!v) return nullptr;
  if (v->is_array()) return v;
  bad = true;
  return nullptr;
}

}  // namespace deck::provbalance
