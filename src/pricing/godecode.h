// Decoding JSON objects into records the way the feed's and the rules' writers
// expect: names matched exactly or else ignoring case, the last occurrence
// winning, null leaving a field alone, unknown names ignored, a value of the
// wrong type an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace deck::pricing::internal {

class ObjectDecoder {
 public:
  using Json = nlohmann::ordered_json;

  ObjectDecoder(const Json& obj, std::string type_name) : obj_(obj), type_(std::move(type_name)) {}

  // The member for a field, or nullptr when absent or null.
  const Json* Find(std::string_view key) const;

  Result<void> String(std::string_view key, std::string& out) const;
  Result<void> Int(std::string_view key, int64_t& out) const;
  Result<void> Float(std::string_view key, double& out) const;
  Result<void> OptFloat(std::string_view key, std::optional<double>& out) const;

  Error TypeError(std::string_view key, const Json& v, std::string_view go_type) const;

 private:
  const Json& obj_;
  std::string type_;
};

// Go's name for the kind of a JSON value in type errors ("string", "number 1.5", "array").
std::string KindText(const nlohmann::ordered_json& v);
// Error for a top-level value that is not an object.
Error NotObjectError(const nlohmann::ordered_json& v, std::string_view go_type);

}  // namespace deck::pricing::internal
