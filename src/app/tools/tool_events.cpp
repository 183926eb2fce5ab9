#include "app/tools/tool_events.h"

#include <cstdio>

#include "app/app.h"
#include "app/services.h"
#include "base/fmt.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {

const Error& ErrNoInstallerManager() {
  static const Error& err = *new Error("installer manager not initialized");
  return err;
}

deck::Context toolsContext() {
  App* app = ActiveApp();
  return app ? deck::Context(app->StopToken()) : deck::Context();
}

void emitToolEvent(std::string_view name, nlohmann::ordered_json payload) {
  App* app = ActiveApp();
  if (!app) return;
  uiruntime::EventsEmit(app->Context(), std::string(name), std::move(payload));
}

OpPtr startToolOp(const std::string& id, const std::string& title_zh, const std::string& title_en) {
  App* app = ActiveApp();
  if (!app) return nullptr;
  return std::make_shared<const activity::Op>(app->activityBus().Op(id, title_zh, title_en));
}

installer::ProgressFn downloadProgress(const std::string& tool, OpPtr op) {
  return [tool, op](int64_t, int64_t, int percent) {
    emitToolEvent("tool:install:progress", nlohmann::ordered_json{{"tool", tool}, {"percent", percent}});
    if (op) op->Progress("下载中…", "Downloading…", percent, 0, 0);
  };
}

void closeToolOp(const OpPtr& op, const Result<installer::InstallResult>& r, std::string_view done_zh,
                 std::string_view done_en) {
  if (!op) return;
  if (!r) {
    op->Error(r.error().message());
  } else if (r->Success) {
    op->Done(done_zh, done_en);
  } else {
    op->Error(r->Message);
  }
}

void recordToolUsage(const std::string& tool, const std::string& action, bool success, std::string_view failure,
                     const std::string& shown_id) {
  analytics::Tracker* tracker = Core().tracker.get();
  if (!tracker) return;
  analytics::Event ev;
  ev.tool = tool;
  ev.action = action;
  ev.success = success;
  if (auto rec = tracker->Record(std::move(ev)); !rec) {
    std::printf("%s\n", Sprintf(failure, shown_id, rec.error()).c_str());
    std::fflush(stdout);
  }
}

}  // namespace deck::app
