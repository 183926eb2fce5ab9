// Plugin ids ("name@marketplace") and marketplace names: the rules a text
// must pass before it is ever handed to the agent's command line, and the
// split of an id into its two halves.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace deck::plugins {

inline constexpr size_t kMaxPluginIDBytes = 200;
inline constexpr size_t kMaxMarketplaceNameBytes = 128;

bool ValidPluginID(std::string_view id);
bool ValidMarketplaceName(std::string_view name);
// Cut at the last "@": (name, marketplace); (id, "") without one. Does not validate.
std::pair<std::string, std::string> SplitID(std::string_view id);

}  // namespace deck::plugins
