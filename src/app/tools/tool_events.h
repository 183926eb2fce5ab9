// What the tools page's long operations share: the application's context,
// the front-end events, the activity operation (absent without an
// application) and the usage record with its failure line.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "activity/activity.h"
#include "base/context.h"
#include "base/error.h"
#include "installer/installer.h"

namespace deck::app {

// "installer manager not initialized".
const Error& ErrNoInstallerManager();
deck::Context toolsContext();
void emitToolEvent(std::string_view name, nlohmann::ordered_json payload);

// Shared so a progress callback that outlives its call finds it alive.
using OpPtr = std::shared_ptr<const activity::Op>;
OpPtr startToolOp(const std::string& id, const std::string& title_zh, const std::string& title_en);
// Sends "tool:install:progress" and the activity progress "下载中…".
installer::ProgressFn downloadProgress(const std::string& tool, OpPtr op);
// Done with the given detail on success; else the error's or the result's message.
void closeToolOp(const OpPtr& op, const Result<installer::InstallResult>& r, std::string_view done_zh,
                 std::string_view done_en);
// One usage record when the tracker exists; `failure` is the printed line's
// format with the tool and the error.
void recordToolUsage(const std::string& tool, const std::string& action, bool success, std::string_view failure,
                     const std::string& shown_id);

}  // namespace deck::app
