// A small journal of the local gateway's life events (started, stopped,
// crashed, restarted, ...): newline-delimited JSON in logs/runtime-events.ndjson,
// mirrored by a ring of the newest events in memory, and a health summary of
// recent crashes and restarts.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace deck::runtimelog {

inline constexpr std::string_view kFileName = "runtime-events.ndjson";
inline constexpr int64_t kMaxSize = 1024 * 1024;
inline constexpr int kMaxBackups = 2;
inline constexpr int kRingSize = 200;
// The summary looks no further back than this many lines of the current file.
inline constexpr int kSummaryLines = 5000;

// One journal line; JSON keys "at", "kind", "detail", "port", "uptimeSeconds".
struct Event {
  std::string at;  // UTC, RFC 3339, whole seconds
  std::string kind;
  std::string detail;
  int port = 0;
  int64_t uptime_seconds = 0;

  bool operator==(const Event&) const = default;
};

struct Summary {
  int crash_count_24h = 0;
  int crash_count_7d = 0;
  int restart_count_7d = 0;
  std::string last_crash_at;  // empty when no crash counted
  std::string last_crash_detail;
  int events_recorded = 0;  // events in the memory ring

  bool operator==(const Summary&) const = default;
};

nlohmann::ordered_json ToJSON(const Event& e);
// Keys "crashCount24h", "crashCount7d", "restartCount7d", "lastCrashAt" and
// "lastCrashDetail" (both left out when empty), "eventsRecorded".
nlohmann::ordered_json ToJSON(const Summary& s);
// The compact one-line form written to the journal (without the newline).
std::string EncodeEvent(const Event& e);
// As a journal line is read back: unknown keys are ignored, missing ones stay
// zero, a value of the wrong type is an error.
Result<Event> DecodeEvent(std::string_view line);

// The error of every query while no journal is open.
const Error& ErrNotInitialized();

struct Options {
  // nullptr: the system clock. Must outlive the journal.
  const Clock* clock = nullptr;
  int64_t max_size = kMaxSize;
};

// Creates <data_dir>/logs, opens the journal there and makes it the process's
// journal, replacing (and closing) any earlier one. The ring starts with the
// last events already in the file.
Result<void> Init(std::string_view data_dir, const Options& opts = {});

// Appends one event stamped with the current time; dropped before Init. Write
// failures go to the application log, never to the caller. Any thread.
void Record(std::string_view kind, std::string_view detail, int port, int64_t uptime_seconds);

// The newest events, newest first: n of them when 1 <= n <= 200, else up to 200.
Result<std::vector<Event>> Events(int n);

// Crashes in the last 24 hours and 7 days, restarts in 7 days and the latest
// crash, from the last 5,000 lines of the current journal file.
Result<Summary> HealthSummary();

// Closes and forgets the journal, as before Init.
void ResetForTest();

}  // namespace deck::runtimelog
