// Intervention counts: how often the user had to step in while the agent
// worked (interrupts, rejected and failed tool calls, corrections), counted
// per transcript and per local calendar day, merged, compared week on week,
// and a finished session's friction score. Pure functions; the day functions
// read the machine's time zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "conversation/parse.h"

namespace deck::insight {

struct Counts {
  int64_t Interrupts = 0;
  int64_t ToolRejects = 0;
  int64_t ToolErrors = 0;
  int64_t Corrections = 0;  // from the hook runtime only
  int64_t Prompts = 0;      // from the hook runtime only
  int64_t Turns = 0;        // distinct assistant messages
  int64_t ToolCalls = 0;
  int64_t Sessions = 0;  // per day: session-days
  void Add(const Counts& o);
  bool IsZero() const;
  bool operator==(const Counts&) const = default;
};

struct DayBucket {
  std::string Date;  // YYYY-MM-DD, local
  Counts counts;
  void Add(const Counts& o) { counts.Add(o); }
  bool operator==(const DayBucket&) const = default;
};

struct Metric {
  std::string Key;
  std::optional<double> Current;
  std::optional<double> Previous;
  bool Lower = false;
};

struct WeekTrend {
  Counts Current;
  Counts Previous;
  std::vector<Metric> Metrics;
};

struct FrictionScore {
  int64_t Score = 0;
  bool Triggered = false;
  std::vector<std::string> Reasons;
};

// The metric keys in their fixed order.
inline constexpr std::string_view kInterruptRate = "interrupt_rate";
inline constexpr std::string_view kRejectRate = "reject_rate";
inline constexpr std::string_view kToolErrorRate = "tool_error_rate";
inline constexpr std::string_view kCorrectionRate = "correction_rate";
inline constexpr std::string_view kTurnsPerSession = "turns_per_session";
inline constexpr std::string_view kToolsPerTurn = "tools_per_turn";

// The day keys are written in the same object as "date".
nlohmann::ordered_json ToJSON(const Counts& c);
nlohmann::ordered_json ToJSON(const DayBucket& b);
nlohmann::ordered_json ToJSON(const Metric& m);
nlohmann::ordered_json ToJSON(const WeekTrend& t);
nlohmann::ordered_json ToJSON(const FrictionScore& s);
// Missing keys read as zero; a non-object gives nothing.
std::optional<DayBucket> DayBucketFromJSON(const nlohmann::ordered_json& j);

std::string DayKey(const Time& t);
Counts ScanInterventions(const std::vector<conversation::Event>& events);
std::vector<DayBucket> ScanDays(const std::vector<conversation::Event>& events);
std::vector<DayBucket> MergeBuckets(const std::vector<std::vector<DayBucket>>& lists);
std::vector<DayBucket> MergeMax(const std::vector<DayBucket>& a, const std::vector<DayBucket>& b);
// Exactly n buckets for the n local days ending with now's, oldest first.
std::vector<DayBucket> FillDays(const std::vector<DayBucket>& buckets, const Time& now, int n);
WeekTrend ComputeTrend(const std::vector<DayBucket>& current, const std::vector<DayBucket>& previous);
FrictionScore Friction(const Counts& c);
bool isLowerBetter(std::string_view key);

// The local day `back` calendar days before t's, as YYYY-MM-DD.
std::string localDayBefore(const Time& t, int back);
// Local midnight of the day `back` calendar days before t's.
Time localMidnightBefore(const Time& t, int back);

}  // namespace deck::insight
