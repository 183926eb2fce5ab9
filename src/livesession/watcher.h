// The live session watcher: every 2 s it asks discovery for the tools'
// transcripts, reads only the bytes appended since its last look, folds the
// new events into one live state per transcript and hands every batch (with
// the new lines of Quarn and Claude Code subagents) to a receiver. After a
// poll that changed something it calls its update callback once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "conversation/discovery.h"
#include "conversation/parse.h"
#include "livesession/state.h"

namespace deck::livesession {

inline constexpr auto kPollPeriod = std::chrono::seconds(2);
inline constexpr auto kQuietHorizon = std::chrono::seconds(1800);
inline constexpr auto kSubagentBackfill = std::chrono::seconds(900);
inline constexpr auto kActiveHorizon = std::chrono::seconds(300);
inline constexpr size_t kReadBufferStart = 1 << 20;
inline constexpr size_t kMaxLineBytes = 16 << 20;

using Receiver = std::function<void(const conversation::SessionFile&, const std::vector<conversation::Event>&)>;

// What New fills in with the real sources; tests and benchmarks replace them.
struct Options {
  std::function<void()> emit;
  std::function<Time()> now = [] { return Now(); };
  std::function<std::vector<conversation::SessionFile>()> discover = [] { return conversation::DiscoverAll(); };
  std::function<std::vector<conversation::SessionFile>(const conversation::SessionFile&)> subagentsOf =
      [](const conversation::SessionFile& f) { return conversation::SubagentsOf(f); };
  std::chrono::milliseconds period = kPollPeriod;
};

struct eventBatch {
  conversation::SessionFile sf;
  std::vector<conversation::Event> evs;
};

struct ReadResult {
  std::vector<conversation::Event> events;
  int64_t offset = 0;
  std::optional<Error> error;
};

// Reads the complete lines after `offset`; a last line without its line
// feed is left for a later call. Lines over kMaxLineBytes are passed over.
ReadResult readNew(const std::string& path, int64_t offset);
std::optional<conversation::Event> parseConversationLine(std::string_view line);
void sortByLastActivityDesc(std::vector<LiveSession>& list);

class Watcher {
 public:
  explicit Watcher(Options opts);
  // Stops and joins the polling task: it must not outlive this object.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  void OnEvents(Receiver receiver);
  void Start();
  // Ends polling and waits for a poll in progress to finish.
  void Stop();
  bool Running() const;

  std::vector<LiveSession> Snapshot() const;
  std::vector<LiveSession> SnapshotActive() const;

  // One poll, on the caller's thread (the polling task and tests).
  void pollOnce();

 private:
  void loop(std::stop_token stop);
  std::vector<LiveSession> collect(bool active_only) const;
  std::vector<eventBatch> pollSubagentsLocked(const conversation::SessionFile& parent, Time now);

  const Options opts_;
  mutable std::shared_mutex mu_;
  std::map<std::string, sessionState, std::less<>> sessions_;
  std::map<std::string, int64_t, std::less<>> offsets_;
  std::map<std::string, int64_t, std::less<>> subOffsets_;
  Receiver onEvents_;

  // One poll at a time; only a poll changes the tables, so it may read them
  // without mu_ and takes the write lock only to publish.
  std::mutex pollMu_;

  mutable std::mutex runMu_;
  std::jthread task_;
  std::mutex wakeMu_;
  std::condition_variable_any wake_;
};

// A watcher over the real discovery and the wall clock.
std::unique_ptr<Watcher> New(std::function<void()> emit);

}  // namespace deck::livesession
