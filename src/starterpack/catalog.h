// The three built-in starter packs and the catalogue of official skill and
// MCP sources they draw on. Both are filled once at start-up and only read
// afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rawjson.h"
#include "starterpack/text.h"

namespace deck::starterpack {

struct StarterPack {
  std::string ID;
  Text Title;
  Text Summary;
  Text Audience;
  std::vector<std::string> Tools;  // the tools that have a pack profile, by their order
  Text Rules;                      // the rules block, Markdown
  std::vector<std::string> Skills;
  std::vector<std::string> MCP;
  bool Guard = false;
  json::Value Preset;  // merged into the tool's settings; each pack has its own copy
};

struct OfficialSkill {
  std::string ID;
  Text Title;
  Text Desc;
  std::string Repo;
  std::string Subdir;
  std::string Ref;  // a pinned commit, or empty for the default branch head
  std::string Source;
};

struct OfficialMCP {
  std::string ID;
  std::string Name;
  Text Title;
  Text Desc;
  std::string Publisher;
  std::string Package;
  std::string Source;
};

// The pack table, in display order.
const std::vector<StarterPack>& Packs();
const StarterPack* PackByID(std::string_view id);
const std::vector<OfficialSkill>& OfficialSkills();
const std::vector<OfficialMCP>& OfficialMCPs();
const OfficialSkill* OfficialSkillByID(std::string_view id);
const OfficialMCP* OfficialMCPByID(std::string_view id);
// The address with every trailing "/" removed is an allowed skill repository.
bool RepoAllowed(std::string_view repo);

// The safety preset every pack carries: never read .env files.
json::Value secretsOverlay();

}  // namespace deck::starterpack
