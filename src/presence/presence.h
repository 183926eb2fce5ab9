// Presence records: how this program and its sibling programs on the same
// machine tell each other that they run. Each running program keeps one JSON
// file named after its product id in ~/.kavra/presence, refreshes its
// heartbeat every 15 s and deletes the file when it stops; the folder is the
// whole protocol. Also the per-user device id in ~/.kavra/device_id and
// whether a process id is alive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace deck::presence {

// The maker's shared per-user folder (~/.kavra); empty without a home folder.
std::string Root();
// Root()/presence; empty when Root() is.
std::string Dir();

// The id kept in dir/device_id, created on first use (32 lower-case hex
// digits and a line feed). Several programs creating it at once all end up
// with the first writer's id.
Result<std::string> DeviceID(std::string_view dir);

// 1 to 64 bytes of a-z, 0-9, '-' and '_'.
bool validProduct(std::string_view id);

struct MCPEndpoint {
  std::string Cmd{};
  std::vector<std::string> Args{};
};

struct Endpoints {
  std::string REST{};
  std::optional<MCPEndpoint> MCP{};
};

struct Requirement {
  std::string Cap{};
  bool Optional = false;
};

struct Resources {
  double CPU = 0;
  double Mem = 0;  // MiB
  std::string GPU{};
};

struct Record {
  int64_t Schema = 0;
  std::string Product{};
  std::string Version{};
  int64_t PID = 0;  // 0 or less: none given
  std::string DeviceID{};
  Time StartedAt{};
  Time HeartbeatAt{};  // the zero time: never
  presence::Endpoints Endpoints{};
  std::vector<std::string> Provides{};
  std::vector<Requirement> Requires{};
  presence::Resources Resources{};
  std::string Deeplink{};
  std::string DataDir{};
};

// A record read back from the folder with its liveness at reading time.
struct Entry {
  Record record;
  bool Alive = false;
};

void to_json(nlohmann::ordered_json& j, const MCPEndpoint& m);
void to_json(nlohmann::ordered_json& j, const Endpoints& e);
void to_json(nlohmann::ordered_json& j, const Requirement& r);
void to_json(nlohmann::ordered_json& j, const Resources& r);
// The file's keys in their fixed order ("device_id" in snake case).
void to_json(nlohmann::ordered_json& j, const Record& r);
// Decodes a record file's object; an error for a value of the wrong kind.
Result<Record> recordFromJSON(const nlohmann::ordered_json& j);

// Whether a process id runs (kill(pid, 0): success or EPERM).
using PIDTest = std::function<bool(int64_t pid)>;
bool PIDAlive(int64_t pid);

// Writes dir/<product>.json (0644, in one step; the folder 0755), schema 1.
Result<void> Write(std::string_view dir, Record rec);
// Deletes dir/<product>.json; a missing file or an invalid id is no error.
Result<void> Remove(std::string_view dir, std::string_view product);
// Every valid record of the folder in file-name order; PIDAlive when test is empty.
std::vector<Entry> ReadAll(std::string_view dir, const Time& now, const PIDTest& test = {});
// Heartbeat within 45 s (inclusive; one in the future is fresh) and, when a
// pid and a test are given, its process runs.
bool IsLive(const Time& now, const PIDTest& test, const Record& rec);

inline constexpr std::chrono::seconds kLiveWindow{45};
inline constexpr std::chrono::seconds kHeartbeatInterval{15};

// Keeps one record fresh: a beat at Start, then one every interval, and the
// file removed at Stop. refresh may change the record before each beat; it
// runs under the publisher's lock and must not call back into it.
class Publisher {
 public:
  using Refresh = std::function<void(Record&)>;
  Publisher(std::string dir, Record rec, Refresh refresh, std::chrono::milliseconds interval = kHeartbeatInterval);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Writes once at once (its error is the result) and starts the heartbeat
  // task whatever the write gave; a second Start while running does nothing.
  Result<void> Start();
  // Ends the heartbeat task, waiting for a beat in progress, then deletes the
  // file. Does nothing while not running.
  void Stop();
  // A copy of the record as last prepared.
  Record Current() const;

 private:
  Result<void> beat();
  void loop();

  const std::string dir_;
  const Refresh refresh_;
  const std::chrono::milliseconds interval_;
  mutable std::mutex mu_;
  Record rec_;
  bool running_ = false;
  // Orders each file write before the removal at Stop; never taken under mu_.
  std::mutex writeMu_{};
  // The heartbeat task's own stop signal; guarded by stopMu_.
  std::mutex stopMu_{};
  std::condition_variable stopCv_{};
  bool stopRequested_ = false;
  std::thread task_{};
};

std::unique_ptr<Publisher> NewPublisher(std::string dir, Record rec, Publisher::Refresh refresh = {});

}  // namespace deck::presence
