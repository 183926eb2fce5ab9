// The built-in catalogue as carried in the program: a JSON array of
// MarketServer objects, decoded on every listing.
#pragma once

#include <string_view>

namespace deck::mcpmarket {

std::string_view BuiltinManifest();

}  // namespace deck::mcpmarket
