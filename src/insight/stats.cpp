/*
 * Turns transcript events into counts and derives the merged days, weekly ratios and friction
 * score from them. Both scans pass events through addEvent, which holds the rules on what counts,
 * and share a set of message ids so that a message split over several events is one turn. Buckets
 * are gathered in maps keyed by date text, which yields them oldest first. One table of fields
 * drives summing, merging and JSON, and the day functions depend on the process's time zone.
 */
#include "insight/stats.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <set>

namespace deck::insight {

namespace {

using Json = nlohmann::ordered_json;

// Field order of the JSON form and of every field-by-field walk.
struct CountField {
  const char* key;
  int64_t Counts::*member;
};
// Adding, the zero test, MergeMax and both directions of JSON walk this table, so a new member of
// Counts that is not listed here is left out of them all without a compile error.
constexpr std::array<CountField, 8> kFields{{
    {"interrupts", &Counts::Interrupts},
    {"toolRejects", &Counts::ToolRejects},
    {"toolErrors", &Counts::ToolErrors},
    {"corrections", &Counts::Corrections},
    {"prompts", &Counts::Prompts},
    {"turns", &Counts::Turns},
    {"toolCalls", &Counts::ToolCalls},
    {"sessions", &Counts::Sessions},
}};

// Zero padding makes text order equal date order, which the date-keyed maps rely on. Three ints of
// at most 11 characters, two dashes and the terminator need 36 bytes, so the buffer holds even
// absurd values.
std::string FormatDay(int year, int month, int day) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

struct tm LocalTm(const Time& t) {
  time_t sec = static_cast<time_t>(t.Unix());
  struct tm tm {};
  localtime_r(&sec, &tm);
  return tm;
}

// No value means there was nothing to divide by, which differs from a ratio of zero: 0 errors in 2
// calls gives 0.0, 0 errors in 0 calls gives nothing.
std::optional<double> Ratio(int64_t num, int64_t den) {
  if (den <= 0) return std::nullopt;
  return static_cast<double>(num) / static_cast<double>(den);
}

std::optional<double> MetricOf(std::string_view key, const Counts& c) {
  if (key == kInterruptRate) return Ratio(c.Interrupts, c.Turns);
  if (key == kRejectRate) return Ratio(c.ToolRejects, c.ToolCalls);
  if (key == kToolErrorRate) return Ratio(c.ToolErrors, c.ToolCalls);
  if (key == kCorrectionRate) return Ratio(c.Corrections, c.Prompts);
  if (key == kTurnsPerSession) return Ratio(c.Turns, c.Sessions);
  if (key == kToolsPerTurn) return Ratio(c.ToolCalls, c.Turns);
  return std::nullopt;
}

// ComputeTrend emits metrics in this order. A key added here also needs a branch in MetricOf, or
// its values come out empty.
constexpr std::array<std::string_view, 6> kMetricKeys{kInterruptRate,  kRejectRate,      kToolErrorRate,
                                                      kCorrectionRate, kTurnsPerSession, kToolsPerTurn};

struct FrictionWeight {
  std::string_view key;
  int64_t points;
  int64_t Counts::*count;
};
// The order matters: Friction uses it to break ties between equal points.
constexpr std::array<FrictionWeight, 4> kFrictionWeights{{
    {kInterruptRate, 10, &Counts::Interrupts},
    {kRejectRate, 8, &Counts::ToolRejects},
    {kCorrectionRate, 6, &Counts::Corrections},
    {kToolErrorRate, 4, &Counts::ToolErrors},
}};

bool Skipped(const conversation::Event& e) {
  return e.IsSidechain || e.IsMeta || e.Type == conversation::EventType::kMeta;
}

// Adds one event to c; false when the event does not count at all.
bool addEvent(Counts& c, std::set<std::string>& seen, const conversation::Event& e) {
  if (Skipped(e)) return false;
  // Signals are added before the turn check, so a later event of a known message still contributes
  // its tool calls.
  const conversation::Signals s = conversation::SignalsOf(e);
  if (s.Interrupt) c.Interrupts++;
  c.ToolRejects += s.ToolRejects;
  c.ToolErrors += s.ToolErrors;
  c.ToolCalls += s.ToolCalls;
  const bool turn = e.Type == conversation::EventType::kAssistant ||
                    (e.Type == conversation::EventType::kToolUse && (e.Role == "assistant" || !e.MessageID.empty()));
  // An event that is no turn still returns true, since it is enough to make the transcript count
  // as a session.
  if (!turn) return true;
  // insert reports false in second for an id already seen. Events without an id cannot be matched
  // to one another, so such a turn is counted each time.
  if (!e.MessageID.empty() && !seen.insert(e.MessageID).second) return true;
  c.Turns++;
  return true;
}

std::vector<DayBucket> Sorted(std::map<std::string, Counts> byDate) {
  std::vector<DayBucket> out;
  out.reserve(byDate.size());
  for (auto& [date, counts] : byDate) out.push_back({date, counts});
  return out;
}

}  // namespace

void Counts::Add(const Counts& o) {
  for (const auto& f : kFields) this->*f.member += o.*f.member;
}

bool Counts::IsZero() const {
  return std::all_of(kFields.begin(), kFields.end(), [this](const CountField& f) { return this->*f.member == 0; });
}

Json ToJSON(const Counts& c) {
  Json j = Json::object();
  for (const auto& f : kFields) j[f.key] = c.*f.member;
  return j;
}

Json ToJSON(const DayBucket& b) {
  Json j = Json::object();
  j["date"] = b.Date;
  for (const auto& f : kFields) j[f.key] = b.counts.*f.member;
  return j;
}

Json ToJSON(const Metric& m) {
  Json j = Json::object();
  j["key"] = m.Key;
  // An absent ratio is written as null, so the key stays in the object.
  j["current"] = m.Current ? Json(*m.Current) : Json(nullptr);
  j["previous"] = m.Previous ? Json(*m.Previous) : Json(nullptr);
  j["lower"] = m.Lower;
  return j;
}

Json ToJSON(const WeekTrend& t) {
  Json metrics = Json::array();
  for (const auto& m : t.Metrics) metrics.push_back(ToJSON(m));
  return Json{{"current", ToJSON(t.Current)}, {"previous", ToJSON(t.Previous)}, {"metrics", std::move(metrics)}};
}

Json ToJSON(const FrictionScore& s) {
  Json j{{"score", s.Score}, {"triggered", s.Triggered}};
  if (!s.Reasons.empty()) j["reasons"] = s.Reasons;
  return j;
}

std::optional<DayBucket> DayBucketFromJSON(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  DayBucket b;
  if (auto it = j.find("date"); it != j.end() && it->is_string()) b.Date = it->get<std::string>();
  for (const auto& f : kFields) {
    // A value of another type, such as text or 2.5, leaves the field at zero instead of rejecting
    // the whole bucket.
    if (auto it = j.find(f.key); it != j.end() && it->is_number_integer()) b.counts.*f.member = it->get<int64_t>();
  }
  return b;
}

std::string DayKey(const Time& t) {
  struct tm tm = LocalTm(t);
  return FormatDay(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

Time localMidnightBefore(const Time& t, int back) {
  struct tm tm = LocalTm(t);
  // The day may drop below 1; mktime carries it into the earlier month. 9 March less 13 gives day
  // -4, which becomes 24 February.
  tm.tm_mday -= back;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;  // the offset in force on that day, not today's
  return Time::FromUnix(static_cast<int64_t>(mktime(&tm))).Local();
}

std::string localDayBefore(const Time& t, int back) {
  // Noon keeps the subtraction clear of the hour a clock change skips or repeats.
  struct tm tm = LocalTm(t);
  tm.tm_mday -= back;
  tm.tm_hour = 12;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  // Called for its side effect: it normalises tm in place, and the returned time is not needed.
  mktime(&tm);
  return FormatDay(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

Counts ScanInterventions(const std::vector<conversation::Event>& events) {
  Counts c;
  std::set<std::string> seen;
  bool any = false;
  // addEvent stands on the left of || so that it runs for each event; the other way round, the
  // first counted event would stop the counting.
  for (const auto& e : events) any = addEvent(c, seen, e) || any;
  c.Sessions = any ? 1 : 0;
  return c;
}

std::vector<DayBucket> ScanDays(const std::vector<conversation::Event>& events) {
  std::map<std::string, Counts> byDate;
  // Shared by all days, so a message that continues past midnight is a turn on its first day only.
  std::set<std::string> seen;
  std::string day;
  for (const auto& e : events) {
    // An event without a timestamp belongs to the day of the last one that had one; those before
    // the first timestamp are passed over.
    if (!e.Timestamp.IsZero()) day = DayKey(e.Timestamp);
    if (day.empty()) continue;
    Counts& c = byDate[day];
    // Set, not incremented: one transcript gives a day at most one session, and MergeBuckets then
    // adds these up across transcripts.
    if (addEvent(c, seen, e)) c.Sessions = 1;
  }
  // Looking up the day creates its entry even when addEvent rejects the event, so empty days are
  // removed here.
  std::erase_if(byDate, [](const auto& kv) { return kv.second.IsZero(); });
  return Sorted(std::move(byDate));
}

std::vector<DayBucket> MergeBuckets(const std::vector<std::vector<DayBucket>>& lists) {
  std::map<std::string, Counts> byDate;
  for (const auto& list : lists) {
    for (const auto& b : list) byDate[b.Date].Add(b.counts);
  }
  return Sorted(std::move(byDate));
}

// Takes the larger value field by field, so merging the same list again changes nothing. Turns 5
// and prompts 0 merged with turns 3 and prompts 2 give turns 5 and prompts 2.
std::vector<DayBucket> MergeMax(const std::vector<DayBucket>& a, const std::vector<DayBucket>& b) {
  std::map<std::string, Counts> byDate;
  for (const auto* list : {&a, &b}) {
    for (const auto& bucket : *list) {
      Counts& c = byDate[bucket.Date];
      for (const auto& f : kFields) c.*f.member = std::max(c.*f.member, bucket.counts.*f.member);
    }
  }
  return Sorted(std::move(byDate));
}

std::vector<DayBucket> FillDays(const std::vector<DayBucket>& buckets, const Time& now, int n) {
  std::vector<DayBucket> out;
  if (n <= 0) return out;
  std::map<std::string, Counts> byDate;
  // Equal dates are summed first; dates outside the n days are simply not looked up below.
  for (const auto& b : buckets) byDate[b.Date].Add(b.counts);
  out.reserve(static_cast<size_t>(n));
  for (int k = n - 1; k >= 0; --k) {
    DayBucket b{localDayBefore(now, k), {}};
    if (auto it = byDate.find(b.Date); it != byDate.end()) b.counts = it->second;
    out.push_back(std::move(b));
  }
  return out;
}

bool isLowerBetter(std::string_view key) {
  return key == kInterruptRate || key == kRejectRate || key == kToolErrorRate || key == kCorrectionRate;
}

// Ratios come from the summed counts, not from an average of daily ratios: 1 interrupt in 4 turns
// and 0 in another 4 give 1/8. The buckets' dates are not looked at, so the caller picks the two
// periods.
WeekTrend ComputeTrend(const std::vector<DayBucket>& current, const std::vector<DayBucket>& previous) {
  WeekTrend t;
  for (const auto& b : current) t.Current.Add(b.counts);
  for (const auto& b : previous) t.Previous.Add(b.counts);
  for (std::string_view key : kMetricKeys) {
    t.Metrics.push_back({std::string(key), MetricOf(key, t.Current), MetricOf(key, t.Previous), isLowerBetter(key)});
  }
  return t;
}

// Adds weight times count for each kind of trouble and lists the contributing keys, heaviest
// first. One interrupt and two corrections score 10 + 12 = 22, with the corrections named first.
FrictionScore Friction(const Counts& c) {
  FrictionScore s;
  std::vector<std::pair<int64_t, std::string_view>> parts;
  for (const auto& w : kFrictionWeights) {
    const int64_t points = w.points * (c.*w.count);
    if (points <= 0) continue;
    parts.emplace_back(points, w.key);
    s.Score += points;
  }
  std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [points, key] : parts) s.Reasons.emplace_back(key);
  // Both limits must be met: 100 points over 14 tool calls do not trigger, 20 points over 15 do.
  s.Triggered = c.ToolCalls >= 15 && s.Score >= 20;
  return s;
}

}  // namespace deck::insight
