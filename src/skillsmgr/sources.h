// The built-in skill sources offered for installation from git: five
// folders of Anthropic's public skills repository.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace deck::skillsmgr {

struct Source {
  std::string ID;
  std::string Repo;
  std::string Subdir;
  std::string Title;
  std::string Description;
  std::string SourceURL;
};

// A copy of the list. The clone address is a build setting; KAVRA_SKILLS_REPO_URL
// replaces it (tests point it at a local server).
std::vector<Source> Sources();
// The source whose id equals id exactly.
std::optional<Source> LookupSource(std::string_view id);
// "not-found: 没有这个内置源: <id>".
deck::Error ErrUnknownSource(std::string_view id);

void to_json(nlohmann::ordered_json& j, const Source& v);
void from_json(const nlohmann::ordered_json& j, Source& v);

}  // namespace deck::skillsmgr
