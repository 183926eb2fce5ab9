// IP literals as the tunnel's checks read them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace deck::frp {

// An IP literal in its 16-byte form; v4 also for IPv4 mapped into IPv6.
struct IP {
  std::array<uint8_t, 16> b{};
  bool v4 = false;
};

// Dotted IPv4 or IPv6 text (no brackets, no zone); nullopt for anything else.
std::optional<IP> parseIP(std::string_view s);

}  // namespace deck::frp
