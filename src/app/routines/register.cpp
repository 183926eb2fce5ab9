#include "app/routines/register.h"

#include "app/agents/register.h"
#include "app/app.h"
#include "app/projectmemory/register.h"
#include "app/routines/runner.h"
#include "app/services.h"
#include "appconfig/settings.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "distill/memory.h"

namespace deck::app {

routine::Digest buildDigest(const metering::Store* store, int days, const Time& now) {
  if (days <= 0) days = 7;
  std::vector<metering::DailySummary> daily;
  std::vector<metering::ModelSummary> models;
  if (store) {
    daily = store->DaySummaries(days * 2);
    // The period starts at local midnight of its first day; today is its last.
    Time from = routine::localAt(now, -(days - 1), 0, 0);
    models = store->ModelSummaries(from, now);
  }
  // In the language the user chose for the program: the digest is read in a notice or a chat.
  const auto settings = appconfig::LoadAppSettings();
  return routine::BuildDigest(daily, models, days, now, settings ? settings->language : std::string());
}

namespace {

Result<routine::Scheduler*> routineReady() {
  auto* s = CurrentRoutineScheduler();
  if (!s) return Fail(std::string(kRoutinesUnavailable));
  return s;
}

}  // namespace

Result<void> normalizeRoutineAction(routine::Routine& r, const std::string& last_cwd) {
  auto& a = r.Act;
  if (a.Kind == "assist") {
    std::string cwd(TrimSpace(a.Cwd));
    if (cwd.empty() && r.Sched.Kind != "event") cwd = std::string(TrimSpace(last_cwd));
    if (!cwd.empty()) cwd = routine::cleanPath(cwd);
    if (cwd.empty() && r.Sched.Kind != "event") return Fail(std::string("请选择助手要工作的目录"));
    a.Cwd = cwd;
  } else if (a.Kind == "distill") {
    std::string cwd(TrimSpace(a.Cwd));
    if (cwd.empty()) return Fail(std::string("请选择要沉淀的项目目录"));
    a.Cwd = routine::cleanPath(cwd);
    if (a.MemoryTarget.empty()) {
      a.MemoryTarget = defaultMemoryTarget(a.Cwd);
    } else if (!distill::ProjectFile(a.Cwd, a.MemoryTarget)) {
      return Fail(Sprintf("未知的说明文件类型 %q", a.MemoryTarget));
    }
  }
  return {};
}

Result<std::vector<routine::Routine>> RoutineList() {
  auto s = routineReady();
  if (!s) return Fail(s.error());
  return (*s)->List();
}

Result<routine::Routine> RoutineSave(routine::Routine r) {
  auto s = routineReady();
  if (!s) return Fail(s.error());
  std::string last;
  if (r.Act.Kind == "assist" && TrimSpace(r.Act.Cwd).empty() && r.Sched.Kind != "event") {
    if (auto st = AssistGetSettings()) last = st->lastCwd;
  }
  if (auto n = normalizeRoutineAction(r, last); !n) return Fail(n.error());
  return (*s)->Save(std::move(r));
}

Result<void> RoutineDelete(const std::string& id) {
  auto s = routineReady();
  if (!s) return Fail(s.error());
  return (*s)->Delete(id);
}

Result<routine::Run> RoutineRunNow(const std::string& id) {
  auto s = routineReady();
  if (!s) return Fail(s.error());
  return (*s)->RunNow(id);
}

Result<void> RoutineStop(const std::string& id) {
  auto s = routineReady();
  if (!s) return Fail(s.error());
  return (*s)->StopRun(id);
}

Result<std::vector<routine::Run>> RoutineRuns(const std::string& id, int limit) {
  auto s = routineReady();
  if (!s) return Fail(s.error());
  return (*s)->Runs(id, limit);
}

Result<void> RegisterRoutinesBindings(bind::BindingTable& table) {
  if (auto r = table.Register("RoutineTemplates", [] { return routine::Templates(); }); !r) return r;
  if (auto r = table.Register("RoutineList", [] { return RoutineList(); }); !r) return r;
  if (auto r = table.Register("RoutineSave", [](routine::Routine x) { return RoutineSave(std::move(x)); }, {"routine"});
      !r) {
    return r;
  }
  if (auto r = table.Register("RoutineDelete", [](std::string id) { return RoutineDelete(id); }, {"id"}); !r) return r;
  if (auto r = table.Register("RoutineRunNow", [](std::string id) { return RoutineRunNow(id); }, {"id"}); !r) return r;
  if (auto r = table.Register("RoutineStop", [](std::string id) { return RoutineStop(id); }, {"id"}); !r) return r;
  if (auto r = table.Register("RoutineRuns", [](std::string id, int limit) { return RoutineRuns(id, limit); },
                              {"id", "limit"});
      !r) {
    return r;
  }
  return table.Register("RoutinePreviewDigest", [](int days) {
    return buildDigest(Core().meterStore.get(), days, deck::Now());
  }, {"days"});
}

}  // namespace deck::app
