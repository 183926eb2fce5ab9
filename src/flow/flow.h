// The live activity meter: how fast the tools spend money and tokens, per
// model and per source (a CLI session, a subagent, an app calling the
// gateway). It is fed by the gateway's request signals and by the transcript
// turns the live session watcher reads; a turn seen by both is counted once,
// because a finished gateway request waits a few seconds for the transcript
// turn with the same id. Rates are exponentially decaying meters, so a read
// costs O(1) with no per-event history behind it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time.h"
#include "conversation/discovery.h"
#include "conversation/parse.h"

namespace deck::flow {

inline constexpr auto kWindow = std::chrono::seconds(900);
inline constexpr int kWindowMinutes = 15;
inline constexpr double kFastHalfLife = 60;
inline constexpr double kSlowHalfLife = 600;
inline constexpr auto kHold = std::chrono::seconds(4);
inline constexpr auto kTickPeriod = std::chrono::milliseconds(250);
inline constexpr double kHotThreshold = 0.0005;
inline constexpr double kSpikeRate = 0.1;
inline constexpr double kSpikeFactor = 3;
inline constexpr auto kSpikeMinAge = std::chrono::seconds(180);
inline constexpr auto kForgetAfter = std::chrono::seconds(1800);
// Dedupe keys remembered at most; past it the oldest claim is forgotten first
// (below 11 requests a second a whole kForgetAfter fits).
inline constexpr size_t kMaxClaims = 20000;
// Gateway answers waiting for their transcript turn at most; past it the
// oldest is booked at once (its claim still keeps the transcript's turn out).
inline constexpr size_t kMaxHeld = 8192;
inline constexpr size_t kSnapshotEvents = 500;
// A frame carries at most this many of the events booked since the last one
// (the newest); the totals still count every event.
inline constexpr size_t kFrameEvents = kSnapshotEvents;
inline constexpr double kTrayThreshold = 0.001;

namespace kind {
inline constexpr std::string_view kSession = "session";
inline constexpr std::string_view kSubagent = "subagent";
inline constexpr std::string_view kGatewayApp = "gateway-app";
}  // namespace kind

namespace origin {
inline constexpr std::string_view kGateway = "gateway";
inline constexpr std::string_view kTranscript = "transcript";
}  // namespace origin

struct Source {
  std::string Kind{};
  std::string ID{};
  std::string Label{};
  std::string ParentID{};
  std::string Tool{};
  std::string TranscriptPath{};
  bool operator==(const Source&) const = default;
};

// One gateway request (its start or its end) or one transcript turn.
struct Event {
  Time TS;
  std::string Phase;   // "start" or "end"
  std::string Origin;  // "gateway" or "transcript"
  Source source;
  std::string Model;
  std::string Provider;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
  double CostUSD = 0;   // set when booked
  double SavedUSD = 0;  // set when booked
  std::string DedupeKey;
  std::string MessageUUID;
  std::string ServedBy;  // the channel that served a gateway request; never sent to the page
};

struct ModelHeat {
  std::string Model;
  std::string Provider;
  double Intensity = 0;
  double CostPerMin = 0;
  double TokensPerMin = 0;
  std::vector<std::string> Sources;
};

struct SourceHeat {
  Source source;
  double Intensity = 0;
  double CostPerMin = 0;
  std::string LastModel;
  Time LastAt;
  bool Spiking = false;
};

struct Totals {
  int WindowMinutes = kWindowMinutes;
  double CostUSD = 0;
  double SavedUSD = 0;
  int Turns = 0;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  int64_t CacheRead = 0;
};

struct Frame {
  Time At;
  std::vector<Event> Events;
  std::vector<ModelHeat> Models;
  std::vector<SourceHeat> Sources;
  double TotalCostPerMin = 0;
  double Ambient = 0;
  bool AmbientEnabled = true;
  Totals totals;
};

nlohmann::ordered_json ToJSON(const Event& e);
nlohmann::ordered_json ToJSON(const Frame& f);

struct Options {
  std::function<void(const Frame&)> Emit{};
  std::function<std::string(std::string_view model)> Provider{};
  std::function<Time()> Now{};
};

// An exponentially decaying sum with time constant tau (seconds).
struct decayer {
  double v = 0;
  Time at;  // zero while nothing was added
  void add(const Time& t, double x, double tau);
  double perMin(const Time& now, double tau) const;
};

// The time constant of a half-life given in seconds.
double tauOf(double half_life_seconds);

// 0 to 1: logarithmic in units of 0.01 USD per minute, full at 2 USD per minute.
double Intensity(double cost_per_min);

Source sourceFromFile(const conversation::SessionFile& file);
std::string projectName(std::string_view folder);
// Places ev after every event not later than it (equal times keep booking
// order), searching from the end.
template <typename T>
void insertByTime(std::deque<T>& list, T ev) {
  auto it = list.end();
  while (it != list.begin() && std::prev(it)->TS > ev.TS) --it;
  list.insert(it, std::move(ev));
}

class Aggregator {
 public:
  explicit Aggregator(Options opts);
  // Ends the ticking task: it must not outlive this object.
  ~Aggregator();
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  void SetEmit(std::function<void(const Frame&)> emit);
  void SetAmbient(bool on);
  bool Ambient() const;

  // Starts the 250 ms ticking task unless one runs.
  void Start();
  // Ends the ticking task and waits for it; no frame is sent after it returns.
  void Stop();

  // One gateway request signal. Runs on the gateway's request threads, so it
  // never waits for the meter's state lock: the event is queued with its
  // arrival time and taken in by the next reader of the state, or by the
  // ticking task, woken when the queue grows long.
  void Ingest(Event ev);
  // New lines of one transcript, as handed over by the live session watcher.
  void IngestTranscript(const conversation::SessionFile& file, const std::vector<conversation::Event>& events);
  // Books expired holds and builds the frame; hot says whether to send it.
  std::pair<Frame, bool> Tick();
  // The current frame with the last events of the window.
  Frame Snapshot();
  void ForgetTranscript(const std::string& path);

 private:
  struct sourceState {
    Source src;
    decayer fast, slow;
    Time firstSeen, lastAt;
    std::string lastModel;
  };
  struct modelState {
    std::string provider;
    decayer cost, tokens;
    Time lastAt;
    std::map<std::string, Time> sources;
  };
  struct claim {
    std::string origin;
    uint64_t seq = 0;  // of its latest entry in claimOrder_, which has its time
    // The window's second that counts this key's turn (0: none): a key is one
    // turn however many of its events the window holds, counted in the second
    // of the latest of them.
    int64_t countedAt = 0;
  };
  // One per claim made, oldest first; the key points into claimed_, whose
  // entry is dropped only with its latest claim.
  struct claimMade {
    Time at;
    uint64_t seq;
    const std::string* key;
  };
  struct heldEvent {
    Event ev;
    uint64_t seq = 0;  // of its entry in heldOrder_
  };
  // One per gateway answer held, in arrival order, so the deadlines come due
  // from the front; an entry whose seq no longer matches was taken or replaced.
  struct heldMade {
    Time deadline;
    uint64_t seq;
    std::string key;
  };
  struct queued {
    Event ev;
    Time now;
    uint64_t seq;  // arrival order across the inbox's shards
  };
  // The gateway's threads queue their signals in shards of the inbox, so
  // they seldom wait on one another's lock.
  struct alignas(64) inboxShard {
    std::mutex mu;
    std::vector<queued> q;
  };
  static constexpr size_t kInboxShards = 8;
  // The window's events summed by the second of their times, so the window
  // costs the same however many requests a busy gateway serves in it. A second
  // leaves once all of it is past the window, so an event counts at most a
  // second longer than kWindow.
  struct second {
    int64_t at = 0;  // unix seconds
    double CostUSD = 0;
    double SavedUSD = 0;
    int64_t TokensIn = 0;
    int64_t TokensOut = 0;
    int64_t CacheRead = 0;
    int turns = 0;
  };

  Time now() const;
  std::string providerOf(std::string_view model) const;
  // Takes in the queued gateway signals, in arrival order; mu_ held.
  void drainLocked();
  void ingestLocked(Event ev, const Time& now);
  // A keyed event comes with its key's claim, made just before.
  void bookLocked(const Time& now, Event ev, claim* c = nullptr);
  Frame frameLocked(const Time& now) const;
  Totals totalsLocked() const;
  // The window's sums follow each event in and out, so a frame costs the same
  // however many events the last 15 minutes hold.
  void countInLocked(const Event& e, claim* c);
  void countOutLocked(const second& s);
  void addPendingLocked(Event ev);
  claim& claimLocked(const std::string& key, std::string origin, const Time& at);
  void holdLocked(Event ev, const Time& now);
  // Books the held answer of the oldest entry of heldOrder_ and drops the entry.
  void bookOldestHeldLocked(const Time& now);
  void forgetOldestClaimLocked();
  void pruneLocked(const Time& now);
  void loop(std::stop_token stop);

  const Options opts_;
  std::function<void(const Frame&)> emit_;  // under mu_

  mutable std::mutex mu_;
  std::deque<second> window_;                  // the booked events of the window, oldest first
  std::deque<Event> recent_;                   // the newest kSnapshotEvents of them
  Totals windowSums_;
  std::deque<Event> pending_;                  // at most kFrameEvents, the newest
  std::map<std::string, sourceState> sources_;
  std::map<std::string, modelState> models_;
  std::map<std::string, conversation::UsageFolder> folders_;
  std::map<std::string, Time> folderAt_;
  std::unordered_map<std::string, claim> claimed_;
  std::deque<claimMade> claimOrder_;
  uint64_t claimSeq_ = 0;
  std::unordered_map<std::string, heldEvent> held_;
  std::deque<heldMade> heldOrder_;
  uint64_t heldSeq_ = 0;
  bool ambientOn_ = true;
  bool lastEmitHot_ = false;

  // The gateway's signals wait here for the state lock's next holder.
  std::array<inboxShard, kInboxShards> inbox_;
  std::atomic<uint64_t> inboxSeq_{0};
  std::atomic<size_t> inboxCount_{0};

  std::mutex runMu_;
  std::jthread task_;  // under runMu_
  std::atomic<bool> running_{false};  // the ticking task runs
  std::mutex wakeMu_;
  std::condition_variable_any wake_;
  bool drainWanted_ = false;  // under wakeMu_: the inbox reached its mark
};

std::unique_ptr<Aggregator> New(Options opts);

}  // namespace deck::flow
