// The running program's reader of the hook spool. It reads on start, on each
// ping of the bridge and every 10 seconds; keeps the last 500 events, per-day
// counters and each session's last stop; remembers in offset.json how far it
// read each spool file, so a restart neither loses nor repeats events; and
// hands events at most 120 seconds old to its handler. On the very first run
// it hands out nothing, so an old spool never raises notices.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "hookbridge/event.h"

namespace deck::hookbridge {

inline constexpr size_t kRecentEvents = 500;
inline constexpr auto kFreshFor = std::chrono::seconds(120);
inline constexpr auto kPollEvery = std::chrono::seconds(10);
inline constexpr std::string_view kOffsetFileName = "offset.json";

// offset.json: how far each spool file has been read.
struct readOffset {
  std::string file;  // the newest spool file when saved
  int64_t offset = 0;
  bool seen = false;
  std::map<std::string, int64_t> files;
};

class Tailer {
 public:
  using Handler = std::function<void(const Event&)>;
  Tailer(std::string dataDir, Handler handler, const Clock& clock = SystemClock());
  ~Tailer();
  Tailer(const Tailer&) = delete;
  Tailer& operator=(const Tailer&) = delete;

  void Start();
  // Stops the loop and waits for it; a stopped tailer may start again.
  void Stop();
  // Asks for an early poll; never blocks. Pings during a poll make one more.
  void Ping();
  // Fresh events handed to the handler (or that would have been, without one).
  int PollOnce();
  // Polls the background loop has run since construction.
  uint64_t LoopPolls() const;

  // The kept events, oldest first, that pass filter; only the newest `limit`
  // when limit > 0.
  std::vector<Event> Recent(int limit, const std::function<bool(const Event&)>& filter = {}) const;
  // The last `days` local calendar days including today (at least one).
  hookbridge::Stats Stats(int days) const;
  bool StoppedRecently(const std::string& sessionId) const;

 private:
  std::vector<Event> pollLocked();
  void recordLocked(const Event& e);
  void saveLocked(const std::vector<std::string>& files);
  void loop();

  const std::string dataDir_;
  const std::string spoolDir_;
  const Handler handler_;
  const Clock& clock_;

  mutable std::mutex mu_;
  readOffset state_;
  bool loaded_ = false;
  std::vector<Event> recent_;
  std::map<std::string, DayStats> days_;
  std::map<std::string, Time> lastStop_;

  // The loop's signals.
  mutable std::mutex loopMu_;
  std::condition_variable wake_;
  bool running_ = false;
  bool stop_ = false;
  bool pingPending_ = false;
  uint64_t loopPolls_ = 0;
  std::thread thread_;
};

// A range of a spool file read as events: complete lines only, from start to
// end (or the file's end when end < 0). Returns the offset after the last
// complete line.
int64_t readSpoolRange(const std::string& path, int64_t start, int64_t end, std::vector<Event>& out);

}  // namespace deck::hookbridge
