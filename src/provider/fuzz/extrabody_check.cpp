/*
 * Applies an extra-body spec made of two fixed fields, plus the input's own field when it passes
 * validation, and checks that a changed body is a JSON object, holds the forced field and stays
 * the same when merged again. The input then goes through the address and document parsers with
 * their results dropped.
 */
#include "provider/fuzz/extrabody_check.h"

#include "base/rawjson.h"
#include "provider/preset.h"
#include "provider/url.h"
#include "provider/wire.h"

namespace deck::provider::fuzz {

std::optional<std::string> CheckExtraBody(std::string_view input) {
  std::string_view key = input, value, body;
  // Without a newline the whole input is the key, and value and body stay empty.
  if (const size_t a = input.find('\n'); a != std::string_view::npos) {
    key = input.substr(0, a);
    std::string_view rest = input.substr(a + 1);
    const size_t b = rest.find('\n');
    value = rest.substr(0, b);
    body = b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);
  }

  WireSpec adapt;
  adapt.ExtraBody = {{"!deck_forced", "1"}, {"metadata", R"({"user":"u-${sessionId}"})"}};
  WireSpec with_input = adapt;
  with_input.ExtraBody[std::string(key)] = std::string(value);
  // A field that resolves to deck_forced is left out, since it could replace the value 1 checked
  // below.
  if (extraName(key).first != "deck_forced" && ValidateExtraBody(with_input.ExtraBody)) adapt = std::move(with_input);

  const std::string once = adapt.ApplyExtraBody(body, "sess");
  if (once != body) {
    auto parsed = json::ParseValue(once);
    if (!parsed) return "changed body is not JSON: " + once;
    if (!parsed->is_object()) return "changed body is not an object: " + once;
    const json::Value* t = parsed->Find("deck_forced");
    if (t == nullptr || t->text() != "1") return "forced field missing: " + once;
    if (adapt.ApplyExtraBody(once, "sess") != once) return "merging twice changed the body: " + once;
  }

  // The address and document readers take any text without failing badly.
  (void)ValidateEndpointURL(input);
  (void)ValidateDocsURL(input);
  (void)ParseURL(input);
  (void)ParsePresetDoc(body);
  std::string wire = adapt.WireName(key);
  (void)wire;
  return std::nullopt;
}

}  // namespace deck::provider::fuzz
