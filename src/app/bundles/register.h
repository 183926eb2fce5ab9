// The share-bundle area: the identity terms redaction hides, the export with
// its link and size flags, saving it as a .kavrabundle file, and the
// inspection of a pasted, opened or linked bundle with a risk per item.
#pragma once

#include <string>
#include <vector>

#include "app/bindings.h"
#include "base/error.h"
#include "base/files.h"
#include "bind/bind.h"

namespace deck::app {

Result<void> RegisterBundleBindings(bind::BindingTable& table);

bind::Json BundleIdentityTerms();
Result<bind::Json> BundlePrepareExport(const bind::Json& bundle);
Result<std::string> BundleSaveFile(const bind::Json& bundle);
Result<bind::Json> BundleInspect(const std::string& text);
// null when the user closed the dialog without a choice.
Result<bind::Json> BundleOpenFile();

// The proposed file name for a bundle name: runs of characters a file name
// cannot hold become "-", "deck-bundle" when nothing is left, ".kavrabundle".
std::string bundleFileName(std::string_view name);

// Importing: permission rules and skills planned as changes, the records.
Result<void> RegisterBundleImportBindings(bind::BindingTable& table);
Result<bind::Json> BundlePlanPermissions(const std::vector<std::string>& allow, const std::vector<std::string>& deny);
Result<bind::Json> BundlePlanSkill(const std::string& name, const std::string& content, const std::string& tool);
Result<bind::Json> BundleRecordImport(const bind::Json& record);
Result<bind::Json> BundleListImports();
Result<bind::Json> BundleRemoveImport(const std::string& id);
// The SKILL.md path of a skill folder for a tool ("quarn" when blank).
Result<std::string> bundleSkillTarget(std::string_view home, std::string_view dir_name, std::string_view tool,
                                      const EnvLookup& lookup);

}  // namespace deck::app
