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
}  // namespace deck::bind

namespace deck::app {

// The digest of the last `days` days (0 or less: 7) ending at now, compared
// with the days before; empty lists without a metering store.
routine::Digest buildDigest(const metering::Store* store, int days, const Time& now);

Result<void> RegisterRoutinesBindings(bind::BindingTable& table);

}  // namespace deck::app
