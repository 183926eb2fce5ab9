// Notices when a coding tool's main configuration file is created, changed or
// deleted by someone other than this program (the user in an editor, the tool
// itself, another program). Each such change becomes a drift event: kept in
// configwatch-state.json, snapshotted as "external-edit", and handed to the
// OnDrift hook. The program announces its own writes with MarkOwnWrite, which
// takes the new content as the baseline, so they are never reported.
//
// The watcher polls (hashing each file, at most 4 MiB) instead of holding
// change-notification handles: eleven small files every 20 s cost nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "snapshot/snapshot.h"

namespace deck::configwatch {

inline constexpr std::string_view kStateFileName = "configwatch-state.json";
inline constexpr int64_t kHashSizeLimit = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kOwnWriteGrace{3};
inline constexpr std::chrono::seconds kDefaultInterval{20};
inline constexpr size_t kMaxEvents = 200;

inline constexpr std::string_view kKindCreated = "created";
inline constexpr std::string_view kKindModified = "modified";
inline constexpr std::string_view kKindDeleted = "deleted";

// "configwatch: not initialized"
const Error& ErrNotInitialized();

struct DriftEvent {
  std::string ID;
  std::string Tool;
  std::string Path;
  std::string DetectedAt;  // RFC 3339, whole seconds, local offset
  std::string Kind;        // created, modified, deleted
  std::string PrevHash;
  std::string NewHash;
  bool Acknowledged = false;
};

// {"id", "tool", "path", "detectedAt", "kind", "prevHash", "newHash", "acknowledged"}
nlohmann::ordered_json ToJSON(const DriftEvent& e);
DriftEvent EventFromJSON(const nlohmann::ordered_json& j);

struct Status {
  bool Enabled = false;
  int64_t IntervalSeconds = 0;
  int64_t WatchedCount = 0;
  std::string LastScanAt;  // empty before the first tick
};

nlohmann::ordered_json ToJSON(const Status& s);

// The last measurement of a watched file. Only exists and hash decide
// whether it changed; size and mtime are kept for the record.
struct baseline {
  std::string hash;  // lower-case hex SHA-256; empty when missing
  int64_t size = 0;
  Time mtime;
  bool exists = false;
  Time ownedAt;  // zero unless announced by MarkOwnWrite
};

// Measures one file: a missing file is a baseline with exists false; a folder
// or a file above kHashSizeLimit is an error.
Result<baseline> statBaseline(std::string_view path);

// Tool id -> absolute path of its main configuration file.
using WatchList = std::map<std::string, std::string>;

class Watcher {
 public:
  Watcher(WatchList paths, std::chrono::nanoseconds interval, std::string state_path, snapshot::Store snaps,
          const Clock& clock);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  void Start();
  // Stops the polling task and waits for it; nothing when not running.
  void Stop();
  // One polling pass.
  void Scan();
  void MarkOwnWrite(std::string_view path);
  // Newest first; limit > 0 keeps only that many.
  std::vector<DriftEvent> Events(int limit) const;
  Result<void> Acknowledge(std::string_view id);
  Result<void> AcknowledgeAll();
  Status GetStatus() const;
  Result<void> SetEnabled(bool enabled);

  // Internal, exposed for Init and tests.
  Result<void> loadState();
  void seedBaselines();

 private:
  Result<void> saveStateLocked();
  std::optional<DriftEvent> scanOne(const std::string& tool, const std::string& path);
  void loop(std::stop_token stop, std::chrono::nanoseconds interval);

  const Clock* clock_;
  mutable std::mutex mu_;
  WatchList paths_;
  std::map<std::string, baseline> baseline_;
  std::vector<DriftEvent> events_;
  bool enabled_ = true;
  std::chrono::nanoseconds interval_;
  Time lastScan_;
  std::string statePath_;
  snapshot::Store snapStore_;
  std::unique_ptr<std::jthread> task_;  // the polling task; empty when not running
};

// Called with each new event after it is recorded, on the polling task and
// outside the watcher's lock. Set once before StartStd.
extern std::function<void(const DriftEvent&)> OnDrift;

// Creates the process's watcher (interval <= 0: 20 s) and makes it current.
Result<std::shared_ptr<Watcher>> Init(const WatchList& paths, std::string_view data_dir,
                                      std::chrono::nanoseconds interval, const Clock& clock = SystemClock());

// Forwarders to the current watcher; these three do nothing without one.
void StartStd();
void StopStd();
void MarkOwnWrite(std::string_view path);
// These fail with ErrNotInitialized() without one.
Result<std::vector<DriftEvent>> Events(int limit);
Result<void> Acknowledge(std::string_view id);
Result<void> AcknowledgeAll();
Result<Status> GetStatus();
Result<void> SetEnabled(bool enabled);

std::shared_ptr<Watcher> current();
// Tests: drops the current watcher (stopping it).
void ResetForTest();

std::string newEventID(std::string_view tool, const Clock& clock = SystemClock());
std::string normalizePathForCompare(std::string_view path);

}  // namespace deck::configwatch
