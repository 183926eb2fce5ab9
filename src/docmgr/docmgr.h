// The tools' Markdown context files (QUARN.md, CLAUDE.md, GEMINI.md, the claw
// agents' SYSTEM.md): reading one, or the tool's starting template when it
// does not exist yet; the rules a path must pass before anything may write
// it; and the planner that turns an edit into a one-file change plan.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "configapply/plan.h"

namespace deck::docmgr {

// One context file as the page shows it.
struct ContextFile {
  std::string Tool;
  std::string Scope;
  std::string Path;     // absolute
  std::string Content;  // the file's text, or the template when it does not exist
  bool Exists = false;
};

nlohmann::ordered_json ContextFileToJSON(const ContextFile& f);
void to_json(nlohmann::ordered_json& j, const ContextFile& f);

// The largest content a save may carry.
inline constexpr size_t kMaxContentBytes = 1048576;

inline constexpr std::string_view kSaveIntent = "save-context-file";

// The five tools, in the order a project scan lists them.
const std::vector<std::string>& KnownTools();
// The starting text offered for a tool without a file ("" for an unknown tool).
std::string Template(std::string_view tool);

// Stateless: the home folder and the tools' folder overrides are read from
// the environment at each call.
class Manager {
 public:
  // Scope "global", or a tool without a project file, gives the user file;
  // any other scope gives the file in project_dir.
  Result<ContextFile> GetContextFile(const std::string& tool, const std::string& scope,
                                     const std::string& project_dir) const;
  // The five files of a project folder; one that cannot be read is left out.
  Result<std::vector<ContextFile>> ScanProjectDir(const std::string& dir) const;
};

// Whether the path may be written: absolute, already clean, and one of the
// known file names under its expected parent folder.
Result<void> ValidatePath(std::string_view path);
// Whether the plan is a well-formed context-file save (the page hands plans
// back and may have altered them).
Result<void> ValidatePlan(const configapply::ChangePlan* plan);

// The planner of "save-context-file": parameters "path" and "content".
class savePlanner final : public configapply::Planner {
 public:
  std::string Describe(const configapply::Params& params) const override;
  std::string Intent() const override { return std::string(kSaveIntent); }
  Result<std::shared_ptr<configapply::ChangePlan>> Plan(const configapply::Params& params) const override;
};

}  // namespace deck::docmgr
