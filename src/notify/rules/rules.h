// The session rules: live agent sessions whose tool call runs long or which
// went quiet after working become notices on the notification bus.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "livesession/state.h"
#include "notify/event.h"

namespace deck::notify::rules {

struct Config {
  std::chrono::nanoseconds StuckAfter = std::chrono::seconds(60);
  std::chrono::nanoseconds StuckEscalate = std::chrono::seconds(300);
  std::chrono::nanoseconds IdleAfter = std::chrono::seconds(300);
  bool NotifyStuck = true;
  bool NotifyDone = true;
};

Config DefaultConfig();

using SessionSource = std::function<std::vector<livesession::LiveSession>()>;
using Publisher = std::function<int(const Context&, const Event&)>;

// What the engine remembers of one session, keyed by its transcript path.
struct sessionMemory {
  int lastStuckLevel = 0;
  std::string stuckPendingID;
  std::string lastStatus;
  bool doneEmitted = false;
  // The session ran or sat in a tool call since its last quiet period; a
  // done notice needs it, however briefly the working status was seen.
  bool workedSinceQuiet = false;
};

class Engine {
 public:
  Engine(Config cfg, SessionSource snap, Publisher pub);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void Start();
  // Ends the loop after an evaluation in progress; does not wait for it.
  void Stop();
  void SetConfig(const Config& cfg);
  // Asked before a done notice: true means the session's end is already reported elsewhere.
  void SetSessionActiveCheck(std::function<bool(const std::string&)> check);
  void SetClock(std::function<Time()> now);
  void SetInterval(std::chrono::milliseconds d);
  bool Running() const;

  // One pass over the current snapshot.
  void evaluate();

 private:
  struct runState {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
  };
  Time clockNow() const;
  void loop(std::shared_ptr<runState> run, std::chrono::milliseconds interval);
  void checkOne(const livesession::LiveSession& s, const Config& cfg, Time now);
  void publishStuck(const livesession::LiveSession& s, std::chrono::nanoseconds elapsed, int level);
  void publishDone(const livesession::LiveSession& s, Time now);

  SessionSource snap_;
  Publisher pub_;
  mutable std::mutex mu_;
  Config cfg_;
  std::unordered_map<std::string, sessionMemory> mem_;
  std::function<Time()> now_;
  std::function<bool(const std::string&)> sessionActive_;
  std::chrono::milliseconds interval_{5000};
  std::shared_ptr<runState> run_;
  // Loops told to stop; joined when the engine goes away.
  std::vector<std::thread> threads_;
};

std::unique_ptr<Engine> NewEngine(Config cfg, SessionSource snap, Publisher pub);

// "59 秒", "1 分 1 秒", "1 小时 2 分".
std::string fmtDuration(std::chrono::nanoseconds d);
// The first `n` bytes (never splitting a character) and "…" when longer.
std::string truncate(const std::string& s, size_t n);

}  // namespace deck::notify::rules
