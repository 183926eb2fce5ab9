// Version texts of the program and the tools: one normal form and one
// ordering, shared by the update checks and the upgrade detection.
#pragma once

#include <string>
#include <string_view>

namespace deck::updater {

// Trims white space, drops one leading "v", then one leading "V", and cuts
// build metadata at the first "+".
std::string NormalizeVersion(std::string_view v);

// -1, 0 or 1 on the normalised texts: numeric core components (missing ones
// count as 0), then a release above its pre-releases, pre-release parts
// compared numerically or as bytes.
int compareVersions(std::string_view a, std::string_view b);

// True when latest orders after current (so 1.0.0 is newer than
// 1.0.0-beta.3, and 1.0.0 against 1.0 is not newer).
bool isNewer(std::string_view latest, std::string_view current);

}  // namespace deck::updater
