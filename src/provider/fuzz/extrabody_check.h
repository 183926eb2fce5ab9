// The properties the extra-body fuzzer checks, shared with the corpus replay
// test. An input is "<field key>\n<field value>\n<request body>"; the field is
// used only when validation accepts it, beside two fixed fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace deck::provider::fuzz {

// The description of the first broken property, or nothing.
std::optional<std::string> CheckExtraBody(std::string_view input);

}  // namespace deck::provider::fuzz
