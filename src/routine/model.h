// Routines: user-defined automations that run an assistant task, a usage
// digest or a distillation on a schedule, on an event or by hand. This file
// holds the records every part of the feature shares, the cleaning and
// validation applied before a routine is stored, the next automatic run time
// and the ready-made routines offered to the user.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace deck::routine {

using Json = nlohmann::ordered_json;

struct EventTrigger {
  std::string Kind;
  std::string Cwd;
  std::string Path;
  int CooldownMinutes = 0;
  std::string HookEvent;
  std::string HookMatcher;
};

struct Schedule {
  std::string Kind;  // "daily", "weekly", "interval", "event", "manual"
  std::string At;    // "HH:MM" local time for daily and weekly
  std::vector<int> Weekdays;  // 0 = Sunday
  int EveryMinutes = 0;
  std::optional<EventTrigger> Event;
};

struct Action {
  std::string Kind;  // "assist", "digest", "distill"
  std::string Prompt;
  std::string Cwd;
  std::string AssistantID;
  double BudgetUSD = 0;
  int DigestDays = 0;
  int DistillDays = 0;
  std::string MemoryTarget;
};

using RunStatus = std::string;
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusFailed = "failed";

struct Run {
  std::string ID;
  std::string RoutineID;
  std::string Trigger;  // "schedule", "catchup", "manual", "event"
  RunStatus Status;
  Time StartedAt;
  std::optional<Time> FinishedAt;
  std::string ThreadID;
  double CostUSD = 0;
  std::string Summary;
  std::string Error;
  std::string TriggerDetail;
  std::string PendingID;
};

struct Routine {
  std::string ID;
  std::string Name;
  bool Enabled = false;
  Schedule Sched;
  Action Act;
  bool Notify = false;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> NextRunAt;
  std::optional<Run> LastRun;
  bool Running = false;       // computed on every read, never stored
  std::string WatchError;     // computed on every read, never stored
};

struct Template {
  std::string ID;
  std::string Name;
  std::string Description;
  Schedule Sched;
  Action Act;
  bool Notify = false;
};

struct EventPayload {
  std::string Kind;
  std::string Cwd;
  std::string Path;
  std::string Summary;
  std::string SessionID;
  std::string HookEvent;
  std::string HookMatcher;
};

// The payload of the page's "routine:event".
struct Update {
  std::optional<Routine> Routine_;
  std::optional<Run> Run_;
  std::string Deleted;
};

// JSON forms (the page's keys; optional fields left out when empty).
void to_json(Json& j, const EventTrigger& t);
void to_json(Json& j, const Schedule& s);
void to_json(Json& j, const Action& a);
void to_json(Json& j, const Run& r);
void to_json(Json& j, const Routine& r);
void to_json(Json& j, const Template& t);
void to_json(Json& j, const EventPayload& p);
void to_json(Json& j, const Update& u);
// Lenient: a field of the wrong type keeps its zero value.
void from_json(const Json& j, EventTrigger& t);
void from_json(const Json& j, Schedule& s);
void from_json(const Json& j, Action& a);
void from_json(const Json& j, Run& r);
void from_json(const Json& j, Routine& r);

// RFC 3339 with as many fraction digits as needed and the zone; the reverse
// gives a zero time for text that does not parse.
std::string FormatTime(const Time& t);
Time ParseTimeText(std::string_view s);

// The label of an event kind ("事件" for an unknown one).
std::string EventLabel(std::string_view kind);

// Cleans a routine before validation, in place.
void Normalize(Routine& r);
// Trimmed, then lexically cleaned by POSIX rules; empty stays empty.
std::string cleanPath(std::string_view p);
struct HourMinute {
  int hour = 0;
  int minute = 0;
};
Result<HourMinute> parseAt(std::string_view at);

Result<void> ValidateSchedule(const Schedule& s);
Result<void> validateEvent(const std::optional<EventTrigger>& t);
Result<void> ValidateAction(const Action& a);
Result<void> Validate(const Routine& r);

// "routine: schedule has no automatic run", for event and manual schedules.
const Error& ErrNoAutomaticRun();

// The local wall-clock time h:m on the date `days` calendar days after now's
// local date; `weekday` (0 = Sunday) receives that date's weekday when given.
Time localAt(const Time& now, int days, int h, int m, int* weekday = nullptr);

// The next automatic run strictly after now, in the machine's local zone.
Result<Time> Next(const Schedule& s, const Time& now);

// The twelve ready-made routines, fresh on each call.
std::vector<Template> Templates();

// s cut to max code points followed by "…" when longer.
std::string cutRunes(std::string_view s, std::size_t max);

}  // namespace deck::routine
