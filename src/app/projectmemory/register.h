// The project-memory area: the projects of the conversation index, the
// excerpt a distillation would send, one distillation run, the pending
// distillations routines leave, and the memory block of a project's
// instruction file planned, applied with a backup first, and restored.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bindings.h"
#include "base/context.h"
#include "base/error.h"
#include "configapply/plan.h"
#include "distill/block.h"
#include "distill/memory.h"
#include "distill/pending.h"
#include "workstation/store.h"

namespace deck::app {

struct DistillProject {
  std::string Cwd;
  std::string Name;
  int Sessions = 0;
  Time LastAt;
};

Result<std::vector<DistillProject>> DistillProjects();
Result<distill::Excerpt> DistillPreview(const std::string& cwd, int days);
Result<distill::Result> DistillRun(const std::string& cwd, int days, const std::string& profile_id);
std::vector<distill::PendingSummary> DistillPendingList();
Result<distill::Pending> DistillPendingGet(const std::string& id);
Result<void> DistillPendingDismiss(const std::string& id);

// Recognised by identity: a window without sessions, nothing to distil.
const Error& errNoDistillSessions();
Result<distill::Result> distillRunCore(const Context& ctx, const std::string& cwd, int days,
                                       const std::string& profile_id,
                                       const std::function<void(const std::string&)>& on_session);

struct ProjectMemoryTarget {
  std::string Target;
  std::string Path;
  bool Exists = false;
  int Entries = 0;
};
Result<std::vector<ProjectMemoryTarget>> ProjectMemoryTargets(const std::string& cwd);
Result<configapply::ChangePlan> ProjectMemoryPlan(const std::string& cwd, const std::string& target,
                                                  const std::vector<distill::Candidate>& candidates);
configapply::ApplyResult ProjectMemoryApply(const std::string& cwd, const std::string& target,
                                            const configapply::ChangePlan& plan);
Result<std::vector<workstation::BackupMeta>> ProjectMemoryBackups(const std::string& cwd, const std::string& target);
Result<configapply::ChangePlan> ProjectMemoryPlanRestore(const std::string& cwd, const std::string& target,
                                                         const std::string& backup_id);
std::string defaultMemoryTarget(const std::string& cwd);

// A file's text and whether it exists; a missing file is empty, no error.
Result<std::pair<std::string, bool>> readFileState(const std::string& path);
// The refusal of an instruction-file plan before anything is written: phase
// "validate" with the fixed expectation, what happened and the raw error.
configapply::ApplyResult instructionRefusal(std::string what, std::string raw);
// The shared registry's "save-single-file" plan that gives path this content.
Result<configapply::ChangePlan> planSaveFile(const std::string& path, const std::string& content);
// The texts of an instruction-file apply's refusals and of its no-write success; the
// project's files and the user's own word them differently.
struct InstructionApplyTexts {
  std::string malformed, elsewhere, stale, current, backupFailed;
};
// Applies a one-file plan for path: refused unless it names that file and the file still
// holds the previewed text; a plan that changes nothing writes nothing, anything else is
// backed up under target first.
configapply::ApplyResult applyInstructionPlan(const std::string& target, const std::string& path,
                                              const configapply::ChangePlan& plan, const InstructionApplyTexts& texts);

// Replaceable at start (tests swap them).
extern std::function<distill::PendingStore()> distillPendingStore;
extern std::function<workstation::Store&()> workstationStore;
// Registers a distillation's session as the system's own with the personal
// memory service (so the sync leaves it out); succeeds without doing anything
// while there is none.
extern std::function<Result<void>(const std::string& session_id)> memoryNoteOwnSession;
extern std::function<distill::LaunchFn()> distillLauncher;

Result<void> RegisterProjectMemoryBindings(bind::BindingTable& table);

}  // namespace deck::app
