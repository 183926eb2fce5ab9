#include "routine/notify_trigger.h"

#include "base/strings.h"
#include "routine/scheduler.h"

namespace deck::routine {

bool isTriggerKind(const std::string& kind) {
  for (const char* k : {"api_error", "ci_failed", "tool_stuck", "needs_input", "budget_alert", "session_done"}) {
    if (kind == k) return true;
  }
  return false;
}

std::optional<SessionRef> matchSession(const std::vector<SessionRef>& sessions, const notify::Event& e) {
  for (const auto& s : sessions) {
    if (!s.TranscriptPath.empty() && e.ID.find(s.TranscriptPath) != std::string::npos) return s;
  }
  if (e.Project.empty()) return std::nullopt;
  std::vector<const SessionRef*> same;
  for (const auto& s : sessions) {
    if (s.ProjectName == e.Project) same.push_back(&s);
  }
  if (same.empty()) return std::nullopt;
  if (same.size() == 1) return *same.front();
  // Several sessions of one project: only their common folder is known, not
  // which session the notice is about.
  const std::string folder = normPath(same.front()->Cwd);
  for (const auto* s : same) {
    if (normPath(s->Cwd) != folder) return std::nullopt;
  }
  SessionRef out = *same.front();
  out.SessionID.clear();
  out.TranscriptPath.clear();
  return out;
}

std::string summarizeNotifyEvent(const notify::Event& e) {
  std::string text(TrimSpace(e.Title));
  if (text.empty()) {
    std::string_view body = TrimSpace(e.Body);
    text = std::string(body.substr(0, body.find('\n')));
  }
  return cutRunes(text, 200);
}

Result<void> NotifyTrigger::Deliver(const Context&, const notify::Event& e) {
  if (!sink_ || e.Approval || !isTriggerKind(e.Kind)) return {};
  EventPayload p;
  p.Kind = e.Kind;
  if (!e.Cwd.empty()) {
    p.Cwd = e.Cwd;
    p.Path = e.URL;
    p.SessionID = e.ThreadID;
  } else if (auto s = matchSession(sessions_ ? sessions_() : std::vector<SessionRef>{}, e)) {
    p.Cwd = s->Cwd;
    p.Path = s->TranscriptPath;
    p.SessionID = s->SessionID;
  }
  p.Summary = summarizeNotifyEvent(e);
  sink_(p);
  return {};
}

}  // namespace deck::routine
