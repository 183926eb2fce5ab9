// Ready-made hooks the user adds with one action, each with a Windows and a
// POSIX form, the tools it needs and what to know before installing; and
// the recipe list the page shows, judged against a loaded snapshot.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hookstudio/catalog.h"
#include "hookstudio/model.h"
#include "hookstudio/shell.h"

namespace deck::hookstudio {

struct HandlerTemplate {
  std::string Type;
  std::string Command;  // "{{bridge}}": this program's own hook bridge
  std::string Shell;
  int Timeout = 0;  // seconds; 0: none
  bool Async = false;
  std::string StatusMessage;
  std::vector<std::string> Args;
};

struct Requirement {
  std::string ID;
  std::string Label;
  std::vector<std::string> Names;  // looked up on PATH in order
  std::string Probe;               // "gitbash": look for Git Bash instead
  std::vector<std::string> Platforms;  // "windows", "posix"; empty: everywhere
  std::string InstallZh;
  std::string InstallEn;
  std::string InstallURL;
};

struct RequirementStatus {
  Requirement Req;
  bool Found = false;
  std::string Path;
};

struct Recipe {
  std::string ID;
  std::string Category;
  std::string Title, TitleEn, Desc, DescEn;
  std::string Event;
  std::string Matcher;
  HandlerTemplate Windows;
  HandlerTemplate Posix;
  std::vector<Requirement> Requires;
  std::string Risk, RiskEn;
  bool RequiresBridge = false;
  std::string DocURL;

  // The handler installing the recipe adds on the named system.
  Handler HandlerFor(std::string_view goos, std::string_view exePath) const;
};

const std::vector<Recipe>& Recipes();
const std::vector<GroupSpec>& RecipeCategories();
const Recipe* FindRecipe(std::string_view id);

std::vector<RequirementStatus> checkRequirements(const Recipe& r, const Env& env);
std::vector<RequirementStatus> missingRequirements(const Recipe& r, const Env& env);

struct RecipeView {
  const Recipe* R = nullptr;
  std::string Platform;
  Handler H;
  std::vector<RequirementStatus> Requirements;
  int Missing = 0;
  bool Installable = true;
  std::string BlockedCode;
  std::string BlockedMsg;
};

struct RecipesResult {
  std::vector<RecipeView> Recipes;
  bool BridgeInstalled = false;
};

// `snap` may be null (then the bridge counts as not installed). Reads no file.
RecipesResult RecipeList(const Snapshot* snap, const Env& env);

Json ToJson(const Requirement& r);
Json ToJson(const RequirementStatus& r);
Json ToJson(const RecipeView& v);
Json ToJson(const RecipesResult& r);

}  // namespace deck::hookstudio
