#include "frp/jsonread.h"

#include <stdexcept>

#include "base/json.h"

namespace deck::frp::jsonread {

namespace {

[[noreturn]] void wrongType(std::string_view key, std::string_view want) {
  throw std::runtime_error("json: " + std::string(key) + " is not " + std::string(want));
}

}  // namespace

void String(const nlohmann::ordered_json& obj, std::string_view key, std::string& out) {
  const auto* v = json::MemberValue(obj, key);
  if (v == nullptr) return;
  if (!v->is_string()) wrongType(key, "a string");
  out = v->get<std::string>();
}

void Bool(const nlohmann::ordered_json& obj, std::string_view key, bool& out) {
  const auto* v = json::MemberValue(obj, key);
  if (v == nullptr) return;
  if (!v->is_boolean()) wrongType(key, "true or false");
  out = v->get<bool>();
}

void Int(const nlohmann::ordered_json& obj, std::string_view key, int64_t& out) {
  const auto* v = json::MemberValue(obj, key);
  if (v == nullptr) return;
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) wrongType(key, "a whole number");
    out = static_cast<int64_t>(v->get<uint64_t>());
  } else if (v->is_number_integer()) {
    out = v->get<int64_t>();
  } else {
    wrongType(key, "a whole number");
  }
}

}  // namespace deck::frp::jsonread
