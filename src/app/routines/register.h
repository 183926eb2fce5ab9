// The routines area: the front-end methods of routines that need no
// scheduler (the ready-made templates and the digest preview), and the
// digest over the metering store that digest runs share.
#pragma once

#include "app/bindings.h"
#include "base/time.h"
#include "metering/metering.h"
#include "routine/digest.h"
#include "routine/model.h"

namespace deck::bind {
template <>
struct TsRecord<routine::Template> {
  static constexpr std::string_view kName = "RoutineTemplate";
  static std::string Declaration() {
    return "export interface RoutineTemplate {\n  id: string\n  name: string\n  description: string\n"
           "  schedule: RoutineSchedule\n  action: RoutineAction\n  notify: boolean\n}\n"
           "export interface RoutineSchedule {\n  kind: string\n  at?: string\n  weekdays?: number[]\n"
           "  everyMinutes?: number\n  event?: RoutineEventTrigger\n}\n"
           "export interface RoutineEventTrigger {\n  kind: string\n  cwd?: string\n  path?: string\n"
           "  cooldownMinutes?: number\n  hookEvent?: string\n  hookMatcher?: string\n}\n"
           "export interface RoutineAction {\n  kind: string\n  prompt?: string\n  cwd?: string\n"
           "  assistantId?: string\n  budgetUsd?: number\n  digestDays?: number\n  distillDays?: number\n"
           "  memoryTarget?: string\n}\n";
  }
};
template <>
struct TsRecord<routine::Digest> {
  static constexpr std::string_view kName = "RoutineDigest";
  static std::string Declaration() {
    return "export interface RoutineDigest {\n  title: string\n  body: string\n  costUsd: number\n  calls: number\n}\n";
  }
};
template <>
struct TsRecord<routine::Run> {
  static constexpr std::string_view kName = "RoutineRun";
  static std::string Declaration() {
    return "export interface RoutineRun {\n  id: string\n  routineId: string\n  trigger: string\n  status: string\n"
           "  startedAt: string\n  finishedAt?: string\n  threadId?: string\n  costUsd?: number\n"
           "  summary?: string\n  error?: string\n  triggerDetail?: string\n  pendingId?: string\n}\n";
  }
};
template <>
struct TsRecord<routine::Routine> {
  static constexpr std::string_view kName = "Routine";
  static std::string Declaration() {
    return "export interface Routine {\n  id: string\n  name: string\n  enabled: boolean\n"
           "  schedule: RoutineSchedule\n  action: RoutineAction\n  notify: boolean\n  createdAt?: string\n"
           "  updatedAt?: string\n  nextRunAt?: string\n  lastRun?: RoutineRun\n  running?: boolean\n"
           "  watchError?: string\n}\n";
  }
};
}  // namespace deck::bind

namespace deck::app {

// The digest of the last `days` days (0 or less: 7) ending at now, compared
// with the days before; empty lists without a metering store.
routine::Digest buildDigest(const metering::Store* store, int days, const Time& now);

// The front-end methods that go through the scheduler; each fails with
// "自动化未初始化(数据库不可用)" while there is none.
Result<std::vector<routine::Routine>> RoutineList();
Result<routine::Routine> RoutineSave(routine::Routine r);
Result<void> RoutineDelete(const std::string& id);
Result<routine::Run> RoutineRunNow(const std::string& id);
Result<void> RoutineStop(const std::string& id);
Result<std::vector<routine::Run>> RoutineRuns(const std::string& id, int limit);
// The action cleaned and completed before saving (RoutineSave's first step).
Result<void> normalizeRoutineAction(routine::Routine& r, const std::string& last_cwd);

Result<void> RegisterRoutinesBindings(bind::BindingTable& table);

}  // namespace deck::app
