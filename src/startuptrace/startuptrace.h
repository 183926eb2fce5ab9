// How long the program takes to start: process start to each named start-up
// phase and to the window being ready, with the last five start-ups kept in
// diagnostics/startup-traces.json for comparison.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace deck::startuptrace {

struct Phase {
  std::string Name;
  Time StartedAt;  // the previous mark
  int64_t DurationMs = 0;
};

struct Trace {
  int64_t ColdStartMS = 0;
  int64_t GUIReadyMS = 0;  // 0 while the window is not ready
  std::vector<Phase> Phases;
  Time CapturedAt;
};

nlohmann::ordered_json ToJSON(const Trace& t);
// Fields that are missing or of the wrong type make the whole trace unreadable.
Result<Trace> TraceFromJSON(const nlohmann::ordered_json& j);

class Recorder {
 public:
  explicit Recorder(const Clock& clock = SystemClock()) : clock_(&clock) {}

  // Starts the recorder once; later calls do nothing.
  void MarkStart();
  // The same with a start time taken earlier (the executable notes the moment
  // the process began before it loads the rest of the program).
  void MarkStartAt(Time start);
  void Mark(const std::string& name);
  void MarkGUIReady();
  Trace Snapshot() const;

 private:
  mutable std::mutex mu_;
  const Clock* clock_;
  bool started_ = false;
  Time start_;
  Time last_mark_;
  Time gui_ready_;
  bool gui_ready_set_ = false;
  std::vector<Phase> phases_;
};

// The one recorder of the process.
Recorder& Global();

inline constexpr const char* kFileName = "startup-traces.json";
inline constexpr size_t kKeep = 5;

// Puts a snapshot of `rec` in front of the stored list (newest first, at most
// five) in <dataDir>/diagnostics and returns the list.
Result<std::vector<Trace>> Persist(const Recorder& rec, const std::string& data_dir);
// The stored list; empty when missing or unreadable.
std::vector<Trace> History(const std::string& data_dir);

}  // namespace deck::startuptrace
