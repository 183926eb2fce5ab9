// Shared helpers of the package's JSON forms: Go-like lenient reading (absent
// or null keeps the zero value, a wrong type is an error) and omit-empty writing.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace deck::configapply::jsonio {

using Json = nlohmann::ordered_json;

// The member named key, matched exactly first and then ignoring ASCII case.
const Json* Find(const Json& j, std::string_view key);

[[noreturn]] void TypeError(std::string_view key, std::string_view want);

void Read(const Json& j, std::string_view key, std::string& out);
void Read(const Json& j, std::string_view key, bool& out);
void Read(const Json& j, std::string_view key, uint32_t& out);
void Read(const Json& j, std::string_view key, int& out);
void Read(const Json& j, std::string_view key, std::vector<std::string>& out);
void Read(const Json& j, std::string_view key, std::map<std::string, std::string>& out);
void Read(const Json& j, std::string_view key, std::map<std::string, bool>& out);
void Read(const Json& j, std::string_view key, std::map<std::string, uint32_t>& out);

template <class T>
void ReadList(const Json& j, std::string_view key, std::vector<T>& out) {
  const Json* v = Find(j, key);
  out.clear();
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) TypeError(key, "array");
  for (const auto& item : *v) {
    T x{};
    if (!item.is_null()) from_json(item, x);
    out.push_back(std::move(x));
  }
}

inline void RequireObject(const Json& j) {
  if (!j.is_object() && !j.is_null()) {
    throw std::runtime_error("json: cannot unmarshal " + std::string(j.type_name()) + " into object");
  }
}

template <class T>
Json List(const std::vector<T>& v) {
  Json out = Json::array();
  for (const auto& x : v) out.push_back(Json(x));
  return out;
}

}  // namespace deck::configapply::jsonio
