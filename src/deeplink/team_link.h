// The data of a team invitation link: the captain's front door, the member's
// key, the models offered and optionally where the team pack comes from.
// Checked and written out again in normalised form; nothing is stored or
// contacted here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::deeplink {

struct PackSource {
  std::string Kind;  // git or http
  std::string Locator;
  std::string Ref;
  std::string PubKey;
};

struct TeamImport {
  std::string TeamName;
  std::string BaseURL;
  std::string Key;
  std::vector<std::string> Models;
  std::optional<PackSource> Pack;
};

// "deeplink: 队伍链接无效:<detail>。..."
Error teamErr(std::string_view detail);

Result<std::string> parseTeamData(std::string_view data);
Result<TeamImport> validateTeam(const TeamImport& in);
std::string TeamImportJSON(const TeamImport& t);

Result<std::string> validateTeamBaseURL(std::string_view raw);
bool isLocalOnlyHost(std::string_view host);
Result<PackSource> validatePack(const PackSource& in);

}  // namespace deck::deeplink
