#include "routine/notify_trigger.h"

namespace deck::routine {

bool isTriggerKind(const std::string& kind) {
  for (const char* k : {"api_error", "ci_failed", "tool_stuck", "needs_input", "budget_alert", "session_done"}) {
    if (kind == k) return true;
  }
  return false;
}

Result<void> NotifyTrigger::Deliver(const Context&, const notify::Event& e) {
  if (e.Approval || !isTriggerKind(e.Kind) || !sink_) return {};
  EventPayload p;
  p.Kind = e.Kind;
  p.Cwd = e.Cwd;
  p.Summary = e.Title;
  if (p.Cwd.empty() && sessions_) {
    // The notice names its project only: the live session of that project tells the folder.
    for (const auto& s : sessions_()) {
      if (!e.Project.empty() && s.ProjectName == e.Project) {
        p.Cwd = s.Cwd;
        p.SessionID = s.SessionID;
        p.Path = s.TranscriptPath;
        break;
      }
    }
  }
  sink_(p);
  return {};
}

}  // namespace deck::routine
