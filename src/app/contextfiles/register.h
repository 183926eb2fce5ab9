// The context-file editor's saves: an edit of a tool's context file planned
// as a one-file change plan in a registry of its own, applied through the
// shared journalled applier after the plan is checked again, and undone from
// the journal's record. Nothing here works in the white-label end-user mode.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "app/bindings.h"
#include "configapply/plan.h"
#include "configapply/revert.h"

namespace deck::app {

// The end-user mode's refusal, as planning answers it.
inline constexpr std::string_view kContextFileEndUser =
    "当前为白标终端用户模式,不能编辑工具的上下文文件;如需修改请联系你的服务提供方";

Result<configapply::ChangePlan> BuildContextFilePlan(const std::string& path, const std::string& content);
// Refusals come back as failed results, never as errors.
configapply::ApplyResult ApplyContextFilePlan(const configapply::ChangePlan* plan);
configapply::RevertResult UndoContextFileSave(const std::string& tx_id, bool force);

// The context-file registry, made once, and the error of its making.
std::pair<std::shared_ptr<configapply::Registry>, std::optional<Error>> docPlans();
// A failed result of the pending phase.
configapply::ApplyResult docFailResult(const std::string& plan_id, std::string what_happened, std::string what_expected,
                                       const Error* err);

Result<void> RegisterContextFilesBindings(bind::BindingTable& table);

}  // namespace deck::app
