// Local usage log: what the user did with which tool, one JSON line per event,
// summarised into counts for the usage report. Nothing leaves the machine.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace deck::analytics {

inline constexpr std::string_view kFileName = "analytics.jsonl";
// The active file is moved aside once it has reached this size.
inline constexpr int64_t kRotateBytes = 5 * 1024 * 1024;
// Generations kept beside the active file (".1" newest .. ".3" oldest).
inline constexpr int kGenerations = 3;
// Longest line the report reads, line feed included.
inline constexpr size_t kMaxLineBytes = 64 * 1024;
inline constexpr int kDefaultReportDays = 7;

// One usage event. JSON keys in order: ts, tool, action, success, detail
// (detail left out when empty).
struct Event {
  std::string timestamp;  // RFC 3339, local time with offset
  std::string tool;       // catalogue id, agent tool type or "runtime:<dependency>"
  std::string action;     // "install", "update", "uninstall", "config", "create"
  bool success = false;
  std::string detail;
};

// Compact JSON of the event, without the line feed.
std::string EncodeEvent(const Event& ev);

// Counts over a period. Maps are ordered so the JSON comes out with sorted keys.
struct UsageReport {
  std::map<std::string, std::map<std::string, int>> tool_actions;  // tool -> action -> count
  std::map<std::string, int> daily_active;                         // YYYY-MM-DD -> count
  std::map<std::string, int> config_counts;                        // always empty
  int prompt_count = 0;                                            // always 0
};

// {"toolActions":{...},"dailyActive":{...},"configCounts":{...},"promptCount":0};
// empty tables are {} rather than null.
nlohmann::ordered_json ReportToJSON(const UsageReport& r);

// Appends events to the active log file and rotates it by size. Safe to use
// from many threads; every report is computed from the files.
class Tracker {
 public:
  // path is the full path of the active log file; its folder must exist.
  explicit Tracker(std::string path, const Clock& clock = SystemClock());
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  const std::string& path() const { return path_; }

  // Appends one line; an empty timestamp is set to now. When rotation fails
  // the event is dropped and the existing files stay as they are.
  Result<void> Record(Event ev);

  // Counts of the events of the last `days` calendar days (7 when days <= 0).
  // Unreadable lines are skipped; a line longer than kMaxLineBytes fails the report.
  Result<UsageReport> GetReport(int days) const;

 private:
  Result<void> RotateLocked();
  std::string GenerationPath(int n) const;

  const std::string path_;
  const Clock* clock_;
  mutable std::mutex mu_;
};

// The tracker on the per-user data folder; creates the folder.
Result<std::unique_ptr<Tracker>> NewTracker();
// The tracker on `dir`/analytics.jsonl; creates dir (mode 0755).
Result<std::unique_ptr<Tracker>> NewTracker(std::string_view dir, const Clock& clock = SystemClock());

}  // namespace deck::analytics
