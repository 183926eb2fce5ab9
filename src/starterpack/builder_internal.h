// The working state of one build, shared by the builder's steps.
#pragma once

#include <string>
#include <vector>

#include "starterpack/builder.h"

namespace deck::starterpack {

struct builder {
  Env env;
  const StarterPack& pack;
  std::string tool;
  toolreg::PackCaps caps;
  std::string lang;
  Plan plan;
  std::vector<configapply::FileChange> changes;
  patchSet patches;
  std::string settingsPath;
  std::string settingsDir;

  std::string t(std::string_view zh, std::string_view en) const { return T(lang, zh, en); }
  void addChange(configapply::FileChange c) { changes.push_back(std::move(c)); }
  void add(PlanItem item) { plan.Items.push_back(std::move(item)); }

  void rules();
  // An error only when the context ended during a fetch.
  Result<void> skills(const Context& ctx);
  void mcp();
  void settingsFamily();
  void finish();

  void skipSkills(const std::string& reason, const std::vector<std::string>& ids, bool retry);
  void addSkillFiles(const std::string& target, const FileMap& files, const OfficialSkill& entry);
};

}  // namespace deck::starterpack
