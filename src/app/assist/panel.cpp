#include "app/assist/panel.h"
#include "app/memory/memory_service.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "app/agents/register.h"
#include "app/app.h"
#include "app/assist/report.h"
#include "app/services.h"
#include "assist/checkpoint.h"
#include "assist/runner.h"
#include "assist/resolve.h"
#include "audit/audit.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "livesession/watcher.h"
#include "process/job.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {
namespace {

using OJ = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr auto kPreviewDeadline = 60s;
constexpr auto kRestoreDeadline = 120s;
constexpr std::string_view kRestoreOp = "assist.restore";

Result<std::shared_ptr<assist::Manager>> manager() {
  auto mgr = Core().assistMgr;
  if (!mgr) return Fail(Error(std::string(kAssistUnavailable)));
  return mgr;
}

// Git work of the panel ends with the application.
deck::Context gitContext(std::chrono::milliseconds d) {
  if (App* app = ActiveApp()) return deck::Context(app->StopToken()).WithTimeout(d);
  return deck::Context().WithTimeout(d);
}

std::vector<livesession::LiveSession> activeSessions(bool* watched) {
  *watched = false;
  App* app = ActiveApp();
  if (!app) return {};
  auto w = app->LiveWatcher();
  if (!w) return {};
  *watched = true;
  return w->SnapshotActive();
}

// The memory service keeps the assistant's sessions apart from the user's own.
Result<void> memoryNoteAssistSession(const std::string& id) {
  auto svc = currentMemoryService();
  if (!svc) return {};
  return svc->noteAssistSession(id);
}

OJ parsed(const std::string& text) { return OJ::parse(text); }

Result<AssistThread> asPage(Result<assist::Thread> t) {
  if (!t) return Fail(t.error());
  return AssistThread{std::move(*t)};
}

}  // namespace

void to_json(OJ& j, const AssistThread& t) { j = parsed(assist::ThreadJSON(t.thread)); }

void to_json(OJ& j, const AssistThreadView& v) {
  OJ events = OJ::array();
  for (const auto& e : v.events) events.push_back(parsed(assist::EventJSON(e)));
  j = OJ{{"thread", parsed(assist::ThreadJSON(v.thread))}, {"events", std::move(events)}};
}

void to_json(OJ& j, const AssistHistoryItem& h) {
  j = OJ::object();
  j["kind"] = h.kind;
  if (!h.threadId.empty()) j["threadId"] = h.threadId;
  j["sessionId"] = h.sessionId;
  j["cwd"] = h.cwd;
  j["project"] = h.project;
  j["title"] = h.title;
  j["firstPrompt"] = h.firstPrompt;
  j["lastPrompt"] = h.lastPrompt;
  j["updatedAt"] = FormatRFC3339Nano(h.updatedAt);
  if (h.costUsd != 0) j["costUsd"] = h.costUsd;
  if (h.turns != 0) j["turns"] = h.turns;
  if (!h.status.empty()) j["status"] = h.status;
  j["runningInTerminal"] = h.runningInTerminal;
}

void to_json(OJ& j, const AssistRestorePreview& p) {
  j = OJ{{"changes", parsed(assist::ChangesJSON(p.changes))}};
  j["notRestorable"] = p.notRestorable ? OJ(*p.notRestorable) : OJ(nullptr);
}

void to_json(OJ& j, const AssistRestoreResult& r) { j = OJ{{"restored", r.restored}}; }

void initAssist(App& app) {
  if (!app.hasServices()) return;
  Services& s = app.services();
  if (!s.database || s.assistMgr) return;
  if (!s.assistStore) s.assistStore = std::make_shared<assist::Store>(s.database);
  // Every agent child goes into the program's kill-on-close job; on Linux it
  // already ends with the program (its own process group, a death signal).
  assist::SetOnProcessStart([](platform::process::Child& child) { return process::assignToJob(&child); });
  assist::Options o;
  o.Store = s.assistStore;
  o.Emit = [&app](const assist::ThreadUpdate& u) {
    uiruntime::EventsEmit(app.Context(), "assist:event", parsed(assist::ThreadUpdateJSON(u)));
  };
  wireAssistOptions(o);
  o.SessionExists = [](const std::string& id) {
    auto home = HomeDir();
    if (!home) return false;
    return !assist::findTranscriptEnv(*home, id, [](std::string_view name) { return Getenv(name); }).empty();
  };
  o.OnSession = [](const std::string& id) { return memoryNoteAssistSession(id); };
  s.assistMgr = assist::NewManager(std::move(o));
}

void closeAssist(App& app) {
  if (!app.hasServices()) return;
  if (auto mgr = app.services().assistMgr) mgr->Close();
}

Result<std::string> startFolder(const std::string& requested, const std::string& profile_dir,
                                const std::string& last_cwd) {
  std::string dir(TrimSpace(requested));
  if (dir.empty()) dir = profile_dir;
  if (dir.empty()) dir = last_cwd;
  if (dir.empty()) return Fail(Error("请先选择工作目录"));
  return CleanPath(dir);
}

Result<AssistThread> AssistStart(const AssistTaskRequest& req) {
  auto mgr = manager();
  if (!mgr) return Fail(mgr.error());
  auto a = resolveAssistant(req.assistantId);
  if (!a) return Fail(a.error());
  std::string last;
  if (TrimSpace(req.cwd).empty() && a->WorkDir.empty()) {
    if (auto s = AssistGetSettings()) last = s->lastCwd;
  }
  auto dir = startFolder(req.cwd, a->WorkDir, last);
  if (!dir) return Fail(dir.error());
  assist::Report report = assistReport(*dir, req.assistantId, "");
  double budget = req.budgetUsd;
  if (budget <= 0 && a->BudgetUSD > 0) budget = a->BudgetUSD;
  auto t = (*mgr)->StartTask(assist::TaskRequest{.Prompt = req.prompt,
                                                 .Cwd = *dir,
                                                 .AssistantID = req.assistantId,
                                                 .Preflight = req.preflight,
                                                 .BudgetUSD = budget,
                                                 .SessionID = req.sessionId},
                             std::move(report));
  if (!t) return Fail(t.error());
  rememberAssistCwd(*dir);
  return AssistThread{std::move(*t)};
}

Result<AssistThread> AssistRecheck(const std::string& id) {
  auto mgr = manager();
  if (!mgr) return Fail(mgr.error());
  auto v = (*mgr)->Thread(id);
  if (!v) return Fail(v.error());
  assist::Report report = assistReport(v->Thread.Cwd, v->Thread.AssistantID, "");
  return asPage((*mgr)->Recheck(id, report));
}

Result<AssistThread> AssistRun(const std::string& id, double budget) {
  auto mgr = manager();
  if (!mgr) return Fail(mgr.error());
  return asPage((*mgr)->Execute(id, budget));
}

Result<AssistThread> AssistSend(const std::string& id, const std::string& text) {
  auto mgr = manager();
  if (!mgr) return Fail(mgr.error());
  if (auto r = ensureThreadOpen(id); !r) return Fail(r.error());
  return asPage((*mgr)->Send(id, text));
}

Result<AssistThread> AssistAllowTool(const std::string& id, const std::string& rule) {
  auto mgr = manager();
  if (!mgr) return Fail(mgr.error());
  return asPage((*mgr)->AllowAndRetry(id, rule));
}

Result<void> AssistStop(const std::string& id) {
  auto mgr = manager();
  if (!mgr) return Fail(mgr.error());
  return (*mgr)->Stop(id);
}

int AssistLiveCount() {
  auto mgr = Core().assistMgr;
  return mgr ? mgr->LiveCount() : 0;
}

std::vector<assist::Event> transcriptEvents(const std::string& session_id) {
  auto home = HomeDir();
  if (!home) return {};
  return assist::LoadTranscript(*home, session_id, kTranscriptEvents);
}

Result<void> ensureThreadOpen(const std::string& id) {
  auto mgr = manager();
  if (!mgr) return Fail(mgr.error());
  if (auto v = (*mgr)->Thread(id); v && v->Events) return {};
  auto store = Core().assistStore;
  if (!store) return Fail(assist::ErrStoreNotInitialised());
  auto t = store->Get(id);
  if (!t) return Fail(t.error());
  auto r = (*mgr)->Reopen(id, transcriptEvents(t->SessionID));
  if (!r) return Fail(r.error());
  return {};
}

Result<AssistThreadView> AssistGetThread(const std::string& id) {
  auto mgr = manager();
  if (!mgr) return Fail(mgr.error());
  if (auto r = ensureThreadOpen(id); !r) return Fail(r.error());
  auto v = (*mgr)->Thread(id);
  if (!v) return Fail(v.error());
  return AssistThreadView{std::move(v->Thread), v->Events.value_or(std::vector<assist::Event>{})};
}

std::string projectOf(const std::string& cwd) {
  std::string s = cwd;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) return ".";
  auto slash = s.rfind('/');
  return slash == std::string::npos || s.size() == 1 ? s : s.substr(slash + 1);
}

std::vector<AssistHistoryItem> mergeHistory(const std::vector<assist::Thread>& threads,
                                            const std::vector<std::vector<conversation::ConversationMeta>>& rows,
                                            const assist::SessionSet& terminal) {
  std::vector<AssistHistoryItem> out;
  std::set<std::string> seen;
  for (const auto& t : threads) {
    seen.insert(t.SessionID);
    if (!t.ForkedFrom.empty()) seen.insert(t.ForkedFrom);
    out.push_back(AssistHistoryItem{.kind = "thread",
                                    .threadId = t.ID,
                                    .sessionId = t.SessionID,
                                    .cwd = t.Cwd,
                                    .project = projectOf(t.Cwd),
                                    .title = t.Title,
                                    .firstPrompt = t.FirstPrompt,
                                    .lastPrompt = t.LastPrompt,
                                    .updatedAt = t.UpdatedAt,
                                    .costUsd = t.CostUSD,
                                    .turns = t.Turns,
                                    .status = t.Status,
                                    .runningInTerminal = false});
  }
  for (const auto& tool_rows : rows) {
    const std::size_t n = std::min<std::size_t>(tool_rows.size(), kHistoryLimit);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& r = tool_rows[i];
      if (seen.count(r.SessionID) > 0 || r.FirstPrompt.empty()) continue;
      Time updated = r.EndedAt.IsZero() ? Time::FromUnixNano(r.FileModTime).Local() : r.EndedAt;
      out.push_back(AssistHistoryItem{.kind = "session",
                                      .threadId = "",
                                      .sessionId = r.SessionID,
                                      .cwd = r.Cwd,
                                      .project = projectOf(r.Cwd),
                                      .title = assist::Title(r.FirstPrompt),
                                      .firstPrompt = r.FirstPrompt,
                                      .lastPrompt = r.LastPrompt,
                                      .updatedAt = updated,
                                      .costUsd = 0,
                                      .turns = 0,
                                      .status = "",
                                      .runningInTerminal = terminal.count(r.SessionID) > 0});
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const AssistHistoryItem& a, const AssistHistoryItem& b) { return a.updatedAt > b.updatedAt; });
  return out;
}

Result<std::vector<AssistHistoryItem>> AssistListThreads(const std::string& search) {
  auto mgr = manager();
  if (!mgr) return Fail(mgr.error());
  assist::SessionSet terminal;
  bool watched = false;
  auto active = activeSessions(&watched);
  if (watched) {
    for (const auto& s : terminalSessions(active, (*mgr)->SessionIDs())) terminal[s.SessionID] = true;
  }
  auto store = Core().assistStore;
  if (!store) return Fail(assist::ErrStoreNotInitialised());
  auto threads = store->List(search, kHistoryLimit);
  if (!threads) return Fail(threads.error());
  std::vector<std::vector<conversation::ConversationMeta>> rows;
  if (conversation::Index* index = Core().conversationIndex.get()) {
    for (const char* tool : {"quarn", "claude"}) {
      auto listed = index->List(conversation::ConversationFilter{.Tool = tool, .Search = search});
      rows.push_back(listed ? std::move(*listed) : std::vector<conversation::ConversationMeta>{});
    }
  }
  return mergeHistory(*threads, rows, terminal);
}

Result<AssistThread> AssistResume(const std::string& session_id, const std::string& dir, const std::string& prompt) {
  auto mgr = manager();
  if (!mgr) return Fail(mgr.error());
  bool watched = false;
  bool fork = false;
  for (const auto& s : activeSessions(&watched)) {
    if (s.SessionID == session_id && s.Status != "idle") fork = true;
  }
  if (dir.empty()) return Fail(Error("缺少会话的工作目录"));
  if (auto info = Stat(dir); !info || !info->IsDir()) return Fail(Errorf("会话的工作目录已不存在: %s", dir));
  return asPage((*mgr)->ContinueSession(session_id, dir, prompt, "", fork, 0, transcriptEvents(session_id)));
}

Result<std::string> AssistPickDirectory() {
  App* app = ActiveApp();
  uiruntime::OpenDialogOptions opts;
  opts.title = "选择助手的工作目录";
  return uiruntime::OpenDirectoryDialog(app ? app->Context() : platform::shell::WindowContext(), opts);
}

Result<assist::Thread> assistThreadForRestore(const std::string& id) {
  auto mgr = manager();
  if (!mgr) return Fail(mgr.error());
  if (auto r = ensureThreadOpen(id); !r) return Fail(r.error());
  auto v = (*mgr)->Thread(id);
  if (!v) return Fail(v.error());
  if (!v->Thread.Checkpoint) return Fail(Error(std::string(kNoCheckpoint)));
  return std::move(v->Thread);
}

Result<AssistRestorePreview> AssistPreviewRestore(const std::string& id) {
  auto t = assistThreadForRestore(id);
  if (!t) return Fail(t.error());
  auto changes = assist::Changes(gitContext(kPreviewDeadline), t->Cwd, t->Checkpoint);
  if (!changes) return Fail(changes.error());
  AssistRestorePreview p;
  p.changes = std::move(*changes);
  for (const auto& c : p.changes) {
    if (c.Restorable) continue;
    if (!p.notRestorable) p.notRestorable.emplace();
    p.notRestorable->push_back(c.Path);
  }
  return p;
}

RestoreOutcome restoreCheckpoint(const std::string& id, const std::vector<std::string>& paths, bool confirmed) {
  RestoreOutcome out;
  if (!confirmed) {
    out.err = Error(std::string(kRestoreUnconfirmed));
    return out;
  }
  auto t = assistThreadForRestore(id);
  if (!t) {
    out.err = t.error();
    return out;
  }
  if (t->Status == assist::kStatusRunning || t->Status == assist::kStatusPlanning) {
    out.err = Error("任务还在进行,请先停止再还原");
    return out;
  }
  const deck::Context ctx = gitContext(kRestoreDeadline);
  auto changes = assist::Changes(ctx, t->Cwd, t->Checkpoint);
  if (!changes) {
    out.err = changes.error();
    return out;
  }
  const std::set<std::string> wanted(paths.begin(), paths.end());
  std::vector<assist::FileChange> kept;
  for (const auto& c : *changes) {
    if (wanted.count(c.Path) > 0) kept.push_back(c);
  }
  assist::RestoreResult rr = assist::Restore(ctx, t->Cwd, t->Checkpoint, kept);
  audit::RecordOutcomeFull(Core().auditJournal.get(), kRestoreOp, "quarn",
                           audit::Value(OJ{{"thread", id}, {"paths", paths}}),
                           audit::Value(OJ{{"restored", rr.Restored}}), rr.Err);
  if (auto fresh = assist::Changes(ctx, t->Cwd, t->Checkpoint)) {
    if (auto mgr = Core().assistMgr) (void)mgr->SetChanges(id, std::move(*fresh));
  }
  out.result.restored = std::move(rr.Restored);
  out.err = std::move(rr.Err);
  return out;
}

Result<AssistRestoreResult> AssistRestoreCheckpoint(const std::string& id, const std::vector<std::string>& paths,
                                                    bool confirmed) {
  RestoreOutcome out = restoreCheckpoint(id, paths, confirmed);
  if (out.err) return Fail(*out.err);
  return std::move(out.result);
}

std::string capDiff(std::string diff) {
  if (diff.size() <= kMaxDiffBytes) return diff;
  diff.resize(kMaxDiffBytes);
  diff += "\n";
  diff += kDiffCutMarker;
  return diff;
}

Result<std::string> AssistFileDiff(const std::string& id, const std::string& path) {
  auto t = assistThreadForRestore(id);
  if (!t) return Fail(t.error());
  auto d = assist::Diff(gitContext(kPreviewDeadline), t->Cwd, t->Checkpoint, path);
  if (!d) return Fail(d.error());
  return capDiff(std::move(*d));
}

}  // namespace deck::app
