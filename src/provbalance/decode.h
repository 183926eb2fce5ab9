// Reading fields of a provider's JSON answer with strict types: a field of the wrong type marks
// the whole answer as undecodable, as a typed decoder would; absent and null fields read as
// absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace deck::provbalance {

// A decimal floating-point number in text, surrounding white space not allowed; nullopt
// when the whole text is not one.
std::optional<double> parseDecimal(std::string_view s);

// An amount field: a JSON number, a number inside a string (white space around it ignored),
// null or an empty string (both invalid without error).
struct flexFloat {
  double V = 0;
  bool Valid = false;
  double or0() const { return Valid ? V : 0; }
};

class decoder {
 public:
  using Json = nlohmann::ordered_json;
  bool bad = false;

  // The answer itself must be an object (null reads as an empty one).
  const Json& root(const Json& doc) { return element(doc); }
  const Json& element(const Json& v);

  flexFloat flex(const Json& obj, std::string_view key);
  std::optional<bool> boolean(const Json& obj, std::string_view key);
  std::optional<int64_t> integer(const Json& obj, std::string_view key);
  std::optional<double> number(const Json& obj, std::string_view key);
  // Absent and null give nullopt.
  std::optional<std::string> optStr(const Json& obj, std::string_view key);
  std::string str(const Json& obj, std::string_view key) { return optStr(obj, key).value_or(""); }
  const Json* object(const Json& obj, std::string_view key);
  const Json* array(const Json& obj, std::string_view key);
  // Present and not null, any type.
  const Json* any(const Json& obj, std::string_view key);

 private:
  static const Json& empty();
};

}  // namespace deck::provbalance
