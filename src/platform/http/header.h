// HTTP header fields: case-insensitive names, several values per name, kept in
// the order they were added (as Go's http.Header, with canonical names).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace deck::platform::http {

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // "content-type" -> "Content-Type"; names with bytes outside a token are kept as given.
  static std::string CanonicalKey(std::string_view key);

  // First value for the name, or "".
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces every value of the name with one.
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  // As Add, for a name the caller owns already: it is made canonical in place.
  void AddOwned(std::string key, std::string value);
  void Del(std::string_view key);
  void Clear() { fields_.clear(); }
  bool empty() const { return fields_.empty(); }

  // All fields, canonical names, in insertion order.
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

}  // namespace deck::platform::http
