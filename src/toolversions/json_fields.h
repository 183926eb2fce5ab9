// Reading and writing the optional fields of this package's JSON records.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace deck::toolversions::fields {

// The string at key, or "" when it is missing or not a string.
inline std::string str(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Writes the key only for a non-empty value.
inline void putIf(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace deck::toolversions::fields
