#include "app/routines/runner.h"

#include <thread>

#include "app/app.h"
#include "app/assist/panel.h"
#include "app/board/register.h"
#include "app/notify/wiring.h"
#include "app/projectmemory/register.h"
#include "app/routines/register.h"
#include "app/services.h"
#include "base/encoding.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {

std::function<Result<distill::Result>(const Context&, const std::string&, int, const std::string&,
                                      const std::function<void(const std::string&)>&)>
    routineDistillCore = distillRunCore;
std::chrono::milliseconds routineAssistPoll{1000};

std::function<std::optional<RoutineAssistant>()> routineAssistant = []() -> std::optional<RoutineAssistant> {
  auto mgr = Core().assistMgr;
  if (!mgr) return std::nullopt;
  return RoutineAssistant{
      .start = [](const AssistTaskRequest& req) -> Result<assist::Thread> {
        auto t = AssistStart(req);
        if (!t) return Fail(t.error());
        return std::move(t->thread);
      },
      .thread = [mgr](const std::string& id) { return mgr->Thread(id); },
      .stop = [mgr](const std::string& id) { return mgr->Stop(id); },
  };
};

namespace {

std::string lastOfKind(const std::vector<assist::Event>& events, std::string_view kind) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->Kind != kind) continue;
    if (std::string_view t = TrimSpace(it->Text); !t.empty()) return std::string(t);
  }
  return {};
}

routine::RunResult failed(std::string message, routine::RunResult r = {}) {
  r.Status.clear();
  r.Err = Error(std::move(message));
  return r;
}

}  // namespace

std::string blockedChecks(const std::optional<assist::Report>& report) {
  std::vector<std::string> titles;
  if (report) {
    for (const auto& c : report->Checks) {
      if (c.Status == "block") titles.push_back(c.Title);
    }
  }
  return titles.empty() ? std::string("未知原因") : Join(titles, ";");
}

std::string lastErrorText(const std::vector<assist::Event>& events) { return lastOfKind(events, "error"); }

void noteRoutineSession(const std::string& session_id) {
  if (auto* s = CurrentRoutineScheduler()) s->NoteOwnSession(session_id);
}

routine::RunResult runRoutine(const Context& ctx, const routine::Routine& r, const routine::Run& run) {
  if (r.Act.Kind == "digest") {
    auto d = buildDigest(Core().meterStore.get(), r.Act.DigestDays, deck::Now());
    return routine::RunResult{.Status = std::string(routine::kStatusSuccess), .Summary = d.Title + "\n" + d.Body};
  }
  if (r.Act.Kind == "distill") return runDistillRoutine(ctx, r, run);
  if (r.Sched.Kind == "event" && TrimSpace(r.Act.Cwd).empty()) return failed(std::string(kNoEventFolder));
  return runAssistRoutine(ctx, r);
}

routine::RunResult runAssistRoutine(const Context& ctx, const routine::Routine& r) {
  auto assistant = routineAssistant();
  if (!assistant) return failed(std::string(kAssistUnavailable));
  // The session is the routines' own before the agent can send its first
  // hook event.
  std::string session = ToLowerASCII(NewUUIDv4());
  noteRoutineSession(session);
  auto started = assistant->start(AssistTaskRequest{.prompt = r.Act.Prompt,
                                                    .cwd = r.Act.Cwd,
                                                    .assistantId = r.Act.AssistantID,
                                                    .preflight = false,
                                                    .budgetUsd = r.Act.BudgetUSD,
                                                    .sessionId = session});
  if (!started) return failed(started.error().message());
  routine::RunResult res;
  const assist::Thread& t = *started;
  res.ThreadID = t.ID;
  res.CostUSD = t.CostUSD;
  std::string noted = t.SessionID;
  if (noted != session) noteRoutineSession(noted);
  if (t.Status == assist::kStatusAwaiting) return failed("预检未通过:" + blockedChecks(t.Preflight), res);
  for (;;) {
    auto until = std::chrono::steady_clock::now() + routineAssistPoll;
    while (!ctx.Done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(routineAssistPoll, std::chrono::milliseconds(50)));
    }
    if (ctx.Done()) {
      (void)assistant->stop(res.ThreadID);
      if (auto v = assistant->thread(res.ThreadID)) {
        res.CostUSD = v->Thread.CostUSD;
        res.Summary = lastAssistantText(v->Events.value_or(std::vector<assist::Event>{}));
      }
      res.Err = ctx.Err() ? *ctx.Err() : Error("已停止");
      return res;
    }
    auto v = assistant->thread(res.ThreadID);
    if (!v) return failed(v.error().message(), res);
    if (!v->Thread.SessionID.empty() && v->Thread.SessionID != noted) {
      noted = v->Thread.SessionID;
      noteRoutineSession(noted);
    }
    res.CostUSD = v->Thread.CostUSD;
    const auto events = v->Events.value_or(std::vector<assist::Event>{});
    const std::string& st = v->Thread.Status;
    if (st == assist::kStatusIdle) {
      res.Status = std::string(routine::kStatusSuccess);
      res.Summary = lastAssistantText(events);
      return res;
    }
    if (st == assist::kStatusError) {
      res.Summary = lastAssistantText(events);
      std::string e = lastErrorText(events);
      return failed(e.empty() ? std::string("助手运行出错") : e, res);
    }
    if (st == assist::kStatusStopped) {
      res.Summary = lastAssistantText(events);
      return failed("助手被停止", res);
    }
  }
}

routine::RunResult runDistillRoutine(const Context& ctx, const routine::Routine& r, const routine::Run& run) {
  int days = std::max(1, r.Act.DistillDays);
  std::string folder = routine::cleanPath(r.Act.Cwd);
  std::string target = r.Act.MemoryTarget.empty() ? defaultMemoryTarget(folder) : r.Act.MemoryTarget;
  auto res = routineDistillCore(ctx, folder, days, r.Act.AssistantID, noteRoutineSession);
  if (!res) {
    if (res.error().Is(errNoDistillSessions())) {
      return routine::RunResult{.Summary = "这段时间没有可提炼的会话,无需沉淀"};
    }
    return failed(res.error().message());
  }
  if (res->Candidates.empty()) {
    return routine::RunResult{.Summary = "这段时间没有提炼出值得长期记住的内容", .CostUSD = res->CostUSD};
  }
  routine::RunResult out{.CostUSD = res->CostUSD};
  if (run.ID.empty()) return failed("沉淀运行缺少运行 id,无法保存候选", out);
  distill::Pending p{.ID = run.ID,
                     .RoutineID = r.ID,
                     .Cwd = folder,
                     .Target = target,
                     .Days = days,
                     .Candidates = res->Candidates,
                     .CreatedAt = deck::Now(),
                     .CostUSD = res->CostUSD,
                     .Sources = res->Sources};
  if (auto s = distillPendingStore().Save(p); !s) return failed("保存沉淀候选失败:" + s.error().message(), out);
  out.Summary = distill::SummaryLine(res->Candidates);
  out.PendingID = run.ID;
  return out;
}

bool routineShouldNotify(const routine::Routine& r, const routine::Run& run) {
  return !(r.Act.Kind == "distill" && run.Status != routine::kStatusFailed && run.PendingID.empty());
}

std::string routineDistillNotifyBody(const std::string& summary, const std::vector<std::string>& previews) {
  std::string body = summary;
  for (const auto& p : previews) body += "\n· " + (RuneCount(p) > 80 ? routine::cutRunes(p, 79) : p);
  body += "\n请到 Deck「自动化」页审阅确认,确认后才会写入项目说明文件。";
  return body;
}

std::optional<notify::Event> routineNotice(const routine::Routine& r, const routine::Run& run, const Time& now) {
  if (!routineShouldNotify(r, run)) return std::nullopt;
  notify::Event e;
  e.Kind = "routine_done";
  e.Severity = "success";
  e.Title = Sprintf("例程「%s」完成", r.Name);
  std::string body = run.Summary;
  if (run.Status == routine::kStatusFailed) {
    e.Title = Sprintf("例程「%s」失败", r.Name);
    e.Severity = "error";
    body = std::string(TrimSpace(run.Error + "\n" + run.Summary));
  } else if (r.Act.Kind == "distill" && !run.PendingID.empty()) {
    std::vector<std::string> previews;
    if (auto p = distillPendingStore().Get(run.PendingID)) previews = distill::PreviewTexts(p->Candidates, 3);
    body = routineDistillNotifyBody(run.Summary, previews);
  }
  if (!run.TriggerDetail.empty()) body = std::string(TrimSpace("触发:" + run.TriggerDetail + "\n" + body));
  if (run.CostUSD > 0) body = std::string(TrimSpace(body + Sprintf("\n花费 $%.2f", run.CostUSD)));
  if (RuneCount(body) > 500) body = routine::cutRunes(body, 497);
  e.Body = body;
  e.ID = run.ID;
  e.time = now;
  if (std::string_view cwd = TrimSpace(r.Act.Cwd); !cwd.empty()) {
    std::string c = routine::cleanPath(cwd);
    auto slash = c.rfind('/');
    e.Project = slash == std::string::npos ? c : c.substr(slash + 1);
  }
  return e;
}

void notifyRoutine(const routine::Routine& r, const routine::Run& run) {
  if (!currentNotifyBus()) return;
  auto e = routineNotice(r, run, deck::Now());
  if (!e) return;
  (void)publishNotice(Context().WithTimeout(std::chrono::seconds(20)), *e);
}

void fillRoutineOptions(App& app, routine::Options& o) {
  o.runner = runRoutine;
  o.notify = notifyRoutine;
  o.emit = [&app](const routine::Update& u) {
    uiruntime::EventsEmit(app.Context(), "routine:event", nlohmann::ordered_json(u));
  };
}

}  // namespace deck::app
