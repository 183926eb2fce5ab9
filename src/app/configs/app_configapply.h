// The shared plan infrastructure of the application: one applier over the
// journal and one intent registry, built on first use by whichever entry
// point comes first (front-end method, start-up recovery, another feature's
// accessor) and never rebuilt. A failed build stays failed, and every entry
// point then answers softly with the same error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "configapply/applier.h"
#include "configapply/plan.h"
#include "configapply/revert.h"

namespace deck::app {

// The shared applier, or the initialisation error.
Result<std::shared_ptr<const configapply::Applier>> SharedApplier();
// The shared registry, or the initialisation error.
Result<std::shared_ptr<configapply::Registry>> SharedRegistry();

Result<configapply::ChangePlan> BuildChangePlan(const std::string& intent, const configapply::Params& params);
configapply::ApplyResult ApplyChangePlan(const configapply::ChangePlan& plan);
configapply::ApplyResult ApplyToolConfig(const std::string& tool, const std::string& content);
std::vector<std::string> ListApplyIntents();
// Undoes an applied transaction whole-file (key patches belong to the
// features that recorded them). Conflicts come back in the result.
Result<configapply::RevertResult> RevertTransaction(const std::string& tx_id, bool force);

// The start-up task "configapply-recover": rolls back interrupted
// transactions and purges old records; lines go to `print`.
void recoverPendingConfigApply(const std::function<void(std::string_view)>& print);

// Tests only: forget the built infrastructure so the next call builds anew.
void ResetApplyInfrastructureForTest();

}  // namespace deck::app
