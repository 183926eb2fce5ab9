// The hooks area: the hook studio's front-end methods (the catalogue and
// reference tables, loading the hooks of every scope with their findings,
// and the recipe list).
#pragma once

#include <memory>

#include "app/bindings.h"
#include "hookstudio/recipe.h"
#include "hookstudio/reference.h"
#include "hookstudio/open.h"
#include "hookstudio/studio.h"

namespace deck::hookstudio {
// The page's JSON of each record.
void to_json(Json& j, const Spec& s);
void to_json(Json& j, const Snapshot& s);
void to_json(Json& j, const RecipesResult& r);
void to_json(Json& j, const TestResult& r);
void from_json(const Json& j, TestRequest& r);
}  // namespace deck::hookstudio

namespace deck::bind {
template <>
struct TsRecord<hookstudio::Spec> {
  static constexpr std::string_view kName = "HookStudioSpec";
  static std::string Declaration() { return hookstudio::SpecTsDeclaration(); }
};
template <>
struct TsRecord<hookstudio::Snapshot> {
  static constexpr std::string_view kName = "HookStudioSnapshot";
  static std::string Declaration();
};
template <>
struct TsRecord<hookstudio::RecipesResult> {
  static constexpr std::string_view kName = "HookStudioRecipes";
  static std::string Declaration();
};
template <>
struct TsRecord<hookstudio::TestRequest> {
  static constexpr std::string_view kName = "HookStudioTestRequest";
  static std::string Declaration();
};
template <>
struct TsRecord<hookstudio::TestResult> {
  static constexpr std::string_view kName = "HookStudioTestResult";
  static std::string Declaration();
};
}  // namespace deck::bind

namespace deck::app {

// The process's one studio, built on first use from this machine and the
// agent's settings location at that moment.
std::shared_ptr<hookstudio::Studio> HookStudio();
// The studio as the program builds it (not cached).
std::shared_ptr<hookstudio::Studio> NewHookStudio();
// Forgets the process's studio so that the next call builds it again, or
// puts the given one in its place.
void ResetHookStudioForTest(std::shared_ptr<hookstudio::Studio> studio = nullptr);

// The front-end methods' work.
Result<hookstudio::Snapshot> HookStudioLoad(const std::string& projectDir);
hookstudio::RecipesResult HookStudioRecipes();
hookstudio::TestResult HookStudioTest(const hookstudio::TestRequest& req);
// Opens the folder of a hooks settings file of the snapshot or of the backups.
Result<void> HookStudioReveal(const std::string& path, const hookstudio::Starter& start = hookstudio::startAndReap);

// Every front-end method of the area.
Result<void> RegisterHooksBindings(bind::BindingTable& table);

}  // namespace deck::app
