/*
 * Turns gateway signals and transcript turns into decaying rates, a window of totals, and frames
 * for the listener. Gateway events enter a sharded inbox without waiting for mu_, and the next
 * holder of mu_ that drains it merges them by sequence number. Starts go straight to the pending
 * list. Ends with a key are held until a transcript turn replaces them or their deadline passes,
 * and booking then updates meters, window sums and recent events. Tick moves the pending events
 * into its frame, while Snapshot copies the recent ones and leaves pending alone. Methods ending
 * in Locked need mu_ held, and mu_ is taken before a shard's lock, not after it.
 */
#include "flow/flow.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/lockspin.h"
#include "pricing/pricing.h"

namespace deck::flow {

using Json = nlohmann::ordered_json;
namespace EventType = conversation::EventType;

namespace {

const double kFastTau = tauOf(kFastHalfLife);
const double kSlowTau = tauOf(kSlowHalfLife);

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Inbox length at which the ticking task is woken to take the queue in, off
// the gateway's request threads.
constexpr size_t kInboxDrainAt = 4096;
// Inbox length at which a gateway signal takes the queue in itself: a meter
// whose task is not running (or falls behind) does not grow without bound.
constexpr size_t kInboxDrainInline = 4 * kInboxDrainAt;

Json sourceJSON(const Source& s) {
  Json j{{"kind", s.Kind}, {"id", s.ID}, {"label", s.Label}};
  if (!s.ParentID.empty()) j["parentId"] = s.ParentID;
  if (!s.Tool.empty()) j["tool"] = s.Tool;
  if (!s.TranscriptPath.empty()) j["transcriptPath"] = s.TranscriptPath;
  return j;
}

}  // namespace

void decayer::add(const Time& t, double x, double tau) {
  if (at.IsZero()) {
    // The first amount sets the anchor time; there is nothing earlier to decay.
    v = x;
    at = t;
    return;
  }
  // A late amount is decayed up to the anchor instead of moving the anchor back, so the sum comes
  // out the same whatever order the events arrive in.
  if (t.Before(at)) {
    v += x * std::exp(-seconds(at - t) / tau);
    return;
  }
  v = v * std::exp(-seconds(t - at) / tau) + x;
  at = t;
}

double decayer::perMin(const Time& now, double tau) const {
  if (at.IsZero()) return 0;
  // An event stamped ahead of now counts as undecayed; without the clamp the exponent would turn
  // positive and inflate the rate.
  double d = std::max(0.0, seconds(now - at));
  // Dividing by tau turns the decayed sum into a rate per second. With the fast tau of about 86.6
  // s, 1 USD just added reads as 0.69 USD per minute, and as 0.35 a minute later.
  return v * std::exp(-d / tau) / tau * 60;
}

double tauOf(double half_life_seconds) { return half_life_seconds / std::log(2.0); }

double Intensity(double x) {
  // Written as a negation so that NaN also gives 0, along with zero and negative rates.
  if (!(x > 0)) return 0;
  // 0.01 USD per minute gives ln 2 / ln 201, about 0.13; 2 USD gives ln 201 / ln 201 = 1, and
  // anything higher is capped there.
  return std::min(1.0, std::log1p(x / 0.01) / std::log(201.0));
}

// Takes the last path component with either kind of slash: "C:\work\deck\" gives "deck". A path
// that is empty or only slashes gives "(unknown)".
std::string projectName(std::string_view folder) {
  std::string s(folder);
  std::replace(s.begin(), s.end(), '\\', '/');
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return "(unknown)";
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

Source sourceFromFile(const conversation::SessionFile& file) {
  Source s;
  // A parent session id is what makes a file a subagent; its label is then the agent type instead
  // of the project folder.
  if (!file.ParentSessionID.empty()) {
    s.Kind = kind::kSubagent;
    s.ID = file.SessionID;
    s.Label = file.AgentType.empty() ? "agent" : file.AgentType;
    s.ParentID = file.ParentSessionID;
  } else {
    s.Kind = kind::kSession;
    s.ID = file.SessionID;
    s.Label = projectName(file.Cwd);
  }
  s.Tool = file.Tool;
  s.TranscriptPath = file.Path;
  return s;
}

// Optional strings are left out when empty, while the numbers are written even when zero, so a
// start event carries zero tokens and cost.
Json ToJSON(const Event& e) {
  Json j{{"ts", FormatRFC3339Nano(e.TS)}, {"phase", e.Phase}, {"origin", e.Origin},
         {"source", sourceJSON(e.source)}, {"model", e.Model}};
  if (!e.Provider.empty()) j["provider"] = e.Provider;
  j["tokensIn"] = e.TokensIn;
  j["tokensOut"] = e.TokensOut;
  j["cacheRead"] = e.CacheRead;
  j["cacheWrite"] = e.CacheWrite;
  j["costUsd"] = e.CostUSD;
  j["savedUsd"] = e.SavedUSD;
  if (!e.DedupeKey.empty()) j["dedupeKey"] = e.DedupeKey;
  if (!e.MessageUUID.empty()) j["messageUuid"] = e.MessageUUID;
  return j;
}

Json ToJSON(const Frame& f) {
  Json events = Json::array();
  for (const auto& e : f.Events) events.push_back(ToJSON(e));
  Json models = Json::array();
  for (const auto& m : f.Models) {
    Json j{{"model", m.Model}};
    if (!m.Provider.empty()) j["provider"] = m.Provider;
    j["intensity"] = m.Intensity;
    j["costPerMin"] = m.CostPerMin;
    j["tokensPerMin"] = m.TokensPerMin;
    j["sources"] = m.Sources;
    models.push_back(std::move(j));
  }
  Json sources = Json::array();
  for (const auto& s : f.Sources) {
    Json j{{"source", sourceJSON(s.source)}, {"intensity", s.Intensity}, {"costPerMin", s.CostPerMin}};
    if (!s.LastModel.empty()) j["lastModel"] = s.LastModel;
    j["lastAt"] = FormatRFC3339Nano(s.LastAt);
    j["spiking"] = s.Spiking;
    sources.push_back(std::move(j));
  }
  const Totals& t = f.totals;
  return Json{{"at", FormatRFC3339Nano(f.At)},
              {"events", std::move(events)},
              {"models", std::move(models)},
              {"sources", std::move(sources)},
              {"totalCostPerMin", f.TotalCostPerMin},
              {"ambient", f.Ambient},
              {"ambientEnabled", f.AmbientEnabled},
              {"totals",
               {{"windowMinutes", t.WindowMinutes},
                {"costUsd", t.CostUSD},
                {"savedUsd", t.SavedUSD},
                {"turns", t.Turns},
                {"tokensIn", t.TokensIn},
                {"tokensOut", t.TokensOut},
                {"cacheRead", t.CacheRead}}}};
}

// emit_ is copied from opts_, not from the moved-from parameter; this relies on opts_ being
// declared before emit_ in the class.
Aggregator::Aggregator(Options opts) : opts_(std::move(opts)), emit_(opts_.Emit) {}

Aggregator::~Aggregator() { Stop(); }

std::unique_ptr<Aggregator> New(Options opts) { return std::make_unique<Aggregator>(std::move(opts)); }

Time Aggregator::now() const { return opts_.Now ? opts_.Now() : deck::Now(); }

std::string Aggregator::providerOf(std::string_view model) const {
  if (!opts_.Provider || model.empty()) return "";
  return opts_.Provider(model);
}

void Aggregator::SetEmit(std::function<void(const Frame&)> emit) {
  std::lock_guard lock(mu_);
  emit_ = std::move(emit);
}

void Aggregator::SetAmbient(bool on) {
  std::lock_guard lock(mu_);
  ambientOn_ = on;
}

bool Aggregator::Ambient() const {
  std::lock_guard lock(mu_);
  return ambientOn_;
}

void Aggregator::Ingest(Event ev) {
  // The time is taken here, not at the drain, so that waiting in the inbox does not shift an
  // event's default timestamp or its hold deadline.
  Time t = now();
  // Each thread keeps to one shard, picked in turn as threads first come.
  static std::atomic<size_t> nextShard{0};
  // The ninth thread shares shard 0 with the first. The counter is static, so the choice holds for
  // a thread across all Aggregator objects.
  thread_local const size_t mine = nextShard.fetch_add(1, std::memory_order_relaxed) % kInboxShards;
  inboxShard& shard = inbox_[mine];
  {
    LockSpinning(shard.mu);
    std::lock_guard lock(shard.mu, std::adopt_lock);
    shard.q.push_back({std::move(ev), t, inboxSeq_.fetch_add(1, std::memory_order_relaxed)});
  }
  const size_t waiting = inboxCount_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (waiting < kInboxDrainAt) return;
  // With the task running, lengths from 4096 to 16383 leave the work to it; from 16384 on, or from
  // 4096 with no task, the signalling thread tries to drain.
  if (running_.load(std::memory_order_relaxed) && waiting < kInboxDrainInline) {
    // The one signal that fills the inbox to the mark wakes the task.
    if (waiting == kInboxDrainAt) {
      {
        std::lock_guard lock(wakeMu_);
        // Set under wakeMu_ because the loop reads the flag under that lock; the flag remains set
        // if the loop is not waiting at this moment.
        drainWanted_ = true;
      }
      wake_.notify_one();
    }
    return;
  }
  // Never waits: when the state is busy its holder takes the queue in anyway.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (lock.owns_lock()) drainLocked();
}

void Aggregator::drainLocked() {
  std::array<std::vector<queued>, kInboxShards> taken;
  for (size_t i = 0; i < kInboxShards; ++i) {
    inboxShard& shard = inbox_[i];
    {
      std::lock_guard lock(shard.mu);
      if (shard.q.empty()) continue;
      // Swapping keeps the shard's lock held only briefly; the slower booking happens after it is
      // released, so request threads can go on queueing.
      taken[i].swap(shard.q);
      // The shard keeps a room of its last size (up to a few hundred
      // events), so a busy gateway's events are not moved again each time
      // it grows.
      shard.q.reserve(std::min<size_t>(256, taken[i].size()));
    }
    inboxCount_.fetch_sub(taken[i].size(), std::memory_order_relaxed);
  }
  // Back in arrival order: a request's start comes before its end even when
  // the two were queued from different threads. Each shard is in order
  // already (its numbers are drawn under its lock), so the shards are merged.
  std::array<size_t, kInboxShards> at{};
  for (;;) {
    size_t next = kInboxShards;
    for (size_t i = 0; i < kInboxShards; ++i) {
      if (at[i] == taken[i].size()) continue;
      // Picks the shard whose front event has the lowest number. With shards holding 3, 7 and 5,
      // the events come out as 3, 5, 7.
      if (next == kInboxShards || taken[i][at[i]].seq < taken[next][at[next]].seq) next = i;
    }
    if (next == kInboxShards) break;
    queued& q = taken[next][at[next]++];
    ingestLocked(std::move(q.ev), q.now);
  }
}

void Aggregator::ingestLocked(Event ev, const Time& now) {
  if (ev.TS.IsZero()) ev.TS = now;
  if (ev.Origin.empty()) ev.Origin = origin::kGateway;
  // A start is only shown in the next frame: it is not booked, held or claimed, so it adds nothing
  // to rates or totals.
  if (ev.Phase == "start") {
    ev.Provider = providerOf(ev.Model);
    addPendingLocked(std::move(ev));
    return;
  }
  // Every phase other than "start" is treated as a finished request.
  ev.Phase = "end";
  // Without a key no transcript turn can be matched to it, so holding it would only delay the
  // booking.
  if (ev.DedupeKey.empty()) {
    bookLocked(now, std::move(ev));
    return;
  }
  // The key was already booked from the other origin, so this copy is dropped. A claim of the same
  // origin lets the event through.
  if (auto c = claimed_.find(ev.DedupeKey); c != claimed_.end() && c->second.origin != ev.Origin) return;
  holdLocked(std::move(ev), now);
}

void Aggregator::holdLocked(Event ev, const Time& now) {
  std::string key = ev.DedupeKey;
  // A second answer with the same key replaces the one still held. The older entry in heldOrder_
  // then has a number that no longer matches, and is skipped when it reaches the front.
  heldEvent& h = held_[key];
  h.ev = std::move(ev);
  h.seq = ++heldSeq_;
  heldOrder_.push_back(heldMade{now + kHold, heldSeq_, std::move(key)});
  while (held_.size() > kMaxHeld) bookOldestHeldLocked(now);
}

void Aggregator::bookOldestHeldLocked(const Time& now) {
  heldMade oldest = std::move(heldOrder_.front());
  heldOrder_.pop_front();
  auto it = held_.find(oldest.key);
  // A transcript turn took this answer, or a newer one replaced it. Only the order entry is
  // dropped and nothing is booked, which is why holdLocked calls this in a loop.
  if (it == held_.end() || it->second.seq != oldest.seq) return;
  Event ev = std::move(it->second.ev);
  held_.erase(it);
  // The claim is made before ev is moved away. The reference stays valid because unordered_map
  // does not relocate its elements and the newest claim is not the one forgotten.
  claim& c = claimLocked(ev.DedupeKey, ev.Origin, now);
  bookLocked(now, std::move(ev), &c);
}

void Aggregator::IngestTranscript(const conversation::SessionFile& file,
                                  const std::vector<conversation::Event>& events) {
  const Time t = now();
  std::vector<const conversation::Event*> kept;
  kept.reserve(events.size());
  for (const auto& e : events) {
    // Events more than 30 minutes old never reach the folder; those without a timestamp are kept
    // and, if booked, get the current time below.
    if (e.Timestamp.IsZero() || (t - e.Timestamp) <= kForgetAfter) kept.push_back(&e);
  }
  if (kept.empty()) return;
  const Source src = sourceFromFile(file);

  std::lock_guard lock(mu_);
  // Gateway answers still in the inbox must reach held_ first, or the turns below would not find
  // the answer they replace.
  drainLocked();
  conversation::UsageFolder& folder = folders_[file.Path];
  // Refreshes the time by which pruneLocked drops the folders of transcripts that have gone quiet.
  folderAt_[file.Path] = t;

  std::vector<Event> turns;
  std::map<std::string, size_t> byKey;
  for (size_t j = 0; j < kept.size(); ++j) {
    const conversation::Event& e = *kept[j];
    if (e.Type != EventType::kAssistant && e.Type != EventType::kToolUse) continue;
    conversation::Usage d = folder.Delta(e);
    if (d.IsZero()) continue;
    // Lines sharing a message id merge into one turn. A line without an id gets a key of its own
    // from its uuid and position, which serves only this grouping and is not stored as DedupeKey.
    std::string key = !e.MessageID.empty() ? e.MessageID : Sprintf("line#%s#%d", e.MessageUUID, j);
    // The stored value is the index the new turn will have once it is pushed, so later lines of
    // the message find it in turns.
    auto [it, fresh] = byKey.try_emplace(key, turns.size());
    if (fresh) {
      Event turn;
      turn.TS = e.Timestamp;
      turn.Phase = "end";
      turn.Origin = origin::kTranscript;
      turn.source = src;
      turn.Model = e.Model;
      turn.DedupeKey = e.MessageID;
      turn.MessageUUID = e.MessageUUID;
      turns.push_back(std::move(turn));
    }
    Event& turn = turns[it->second];
    turn.TokensIn += d.In;
    turn.TokensOut += d.Out;
    turn.CacheWrite += d.CacheWrite;
    turn.CacheRead += d.CacheRead;
    if (turn.Model.empty()) turn.Model = e.Model;
  }

  for (auto& turn : turns) {
    if (turn.TS.IsZero()) turn.TS = t;
    if (!turn.DedupeKey.empty()) {
      // The hold ran out and the gateway's answer was booked, so the turn is skipped. A transcript
      // claim does not stop it: later usage of the same message is booked on top.
      if (auto c = claimed_.find(turn.DedupeKey); c != claimed_.end() && c->second.origin == origin::kGateway) continue;
      if (auto h = held_.find(turn.DedupeKey); h != held_.end()) {
        // The transcript turn replaces the held answer but keeps its serving channel, which the
        // transcript does not carry and bookLocked passes to the price lookup.
        turn.ServedBy = h->second.ev.ServedBy;
        held_.erase(h);
      }
      claim& c = claimLocked(turn.DedupeKey, std::string(origin::kTranscript), t);
      bookLocked(t, std::move(turn), &c);
      continue;
    }
    bookLocked(t, std::move(turn));
  }
}

void Aggregator::bookLocked(const Time& now, Event ev, claim* c) {
  ev.Provider = providerOf(ev.Model);
  // The cost uses the price for the serving channel, whereas the saving below uses the price
  // resolved with an empty channel.
  ev.CostUSD = pricing::CostFor(ev.Model, ev.ServedBy, ev.TokensIn, ev.TokensOut, ev.CacheWrite, ev.CacheRead).USD;
  const pricing::Price base = pricing::Resolve(ev.Model, "").price;
  // What the cached tokens would have cost as plain input, less their cache price. At 3 and 0.3
  // USD per million, 200,000 cache reads save 0.54 USD.
  double saved = static_cast<double>(ev.CacheRead) * (base.InputPerMTok - base.CacheReadPerMTok) / 1'000'000;
  if (saved > 0) ev.SavedUSD = saved;

  auto [sit, fresh_source] = sources_.try_emplace(ev.source.ID);
  sourceState& s = sit->second;
  if (fresh_source) {
    s.src = ev.source;
    s.firstSeen = ev.TS;
  }
  s.fast.add(ev.TS, ev.CostUSD, kFastTau);
  s.slow.add(ev.TS, ev.CostUSD, kSlowTau);
  if (ev.TS.Before(s.firstSeen)) s.firstSeen = ev.TS;
  // Late events feed the meters but do not replace the last model; at equal times the one booked
  // later wins.
  if (!ev.TS.Before(s.lastAt)) {
    s.lastAt = ev.TS;
    s.lastModel = ev.Model;
  }

  if (!ev.Model.empty()) {
    auto [mit, fresh_model] = models_.try_emplace(ev.Model);
    modelState& m = mit->second;
    if (fresh_model) m.provider = ev.Provider;
    m.cost.add(ev.TS, ev.CostUSD, kFastTau);
    m.tokens.add(ev.TS, static_cast<double>(ev.TokensIn + ev.TokensOut + ev.CacheWrite + ev.CacheRead), kFastTau);
    if (ev.TS.After(m.lastAt)) m.lastAt = ev.TS;
    auto [at, fresh_use] = m.sources.try_emplace(ev.source.ID, ev.TS);
    if (!fresh_use && ev.TS.After(at->second)) at->second = ev.TS;
  }

  // Older turns still feed the decaying meters above but stay out of the totals, the pending
  // events and the recent list.
  if ((now - ev.TS) <= kWindow) {
    // Counting and queueing read or copy ev, so both must come before the move into recent_.
    countInLocked(ev, c);
    addPendingLocked(ev);
    insertByTime(recent_, std::move(ev));
    // The earliest by event time leaves, not the first booked, so a very late event can be the one
    // dropped.
    if (recent_.size() > kSnapshotEvents) recent_.pop_front();
  }
}

std::pair<Frame, bool> Aggregator::Tick() {
  std::lock_guard lock(mu_);
  const Time t = now();
  drainLocked();
  while (!heldOrder_.empty() && !heldOrder_.front().deadline.After(t)) bookOldestHeldLocked(t);
  pruneLocked(t);
  Frame f = frameLocked(t);
  f.Events.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
  pending_.clear();
  const bool was_pending = !f.Events.empty();
  const bool hot_now = f.TotalCostPerMin >= kHotThreshold;
  // One more frame is sent after the rate falls below the threshold, so the listener sees the
  // cooled state. For ticks that are hot, cold, cold with no events, the first two are sent.
  const bool hot = was_pending || hot_now || lastEmitHot_;
  lastEmitHot_ = hot_now;
  return {std::move(f), hot};
}

Frame Aggregator::Snapshot() {
  std::lock_guard lock(mu_);
  const Time t = now();
  drainLocked();
  pruneLocked(t);
  Frame f = frameLocked(t);
  f.Events.assign(recent_.begin(), recent_.end());
  return f;
}

void Aggregator::ForgetTranscript(const std::string& path) {
  std::lock_guard lock(mu_);
  folders_.erase(path);
  folderAt_.erase(path);
}

Frame Aggregator::frameLocked(const Time& now) const {
  Frame f;
  f.At = now;
  for (const auto& [name, m] : models_) {
    double rate = m.cost.perMin(now, kFastTau);
    // A model is left out only when it is both cold and without an event for the whole window; an
    // expensive one stays while its rate decays.
    if (rate < kHotThreshold && (now - m.lastAt) > kWindow) continue;
    ModelHeat h;
    h.Model = name;
    h.Provider = m.provider;
    h.Intensity = Intensity(rate);
    h.CostPerMin = rate;
    h.TokensPerMin = m.tokens.perMin(now, kFastTau);
    for (const auto& [id, at] : m.sources) {
      if ((now - at) <= kWindow) h.Sources.push_back(id);  // the map keeps byte order
    }
    // Only models listed in the frame add to the total. A turn without a model name shows in its
    // source's rate but not here.
    f.TotalCostPerMin += rate;
    f.Models.push_back(std::move(h));
  }
  std::stable_sort(f.Models.begin(), f.Models.end(), [](const ModelHeat& a, const ModelHeat& b) {
    if (a.CostPerMin != b.CostPerMin) return a.CostPerMin > b.CostPerMin;
    return a.Model < b.Model;
  });
  for (const auto& [id, s] : sources_) {
    if ((now - s.lastAt) > kWindow) continue;
    SourceHeat h;
    h.source = s.src;
    double fast = s.fast.perMin(now, kFastTau);
    double slow = s.slow.perMin(now, kSlowTau);
    h.Intensity = Intensity(fast);
    h.CostPerMin = fast;
    h.LastModel = s.lastModel;
    h.LastAt = s.lastAt;
    // The age condition is needed because a single first event already gives a fast rate ten times
    // the slow one (600 s against 60 s half-life), so every new source would seem to spike.
    h.Spiking = fast >= kSpikeRate && fast >= kSpikeFactor * slow && (now - s.firstSeen) >= kSpikeMinAge;
    f.Sources.push_back(std::move(h));
  }
  std::stable_sort(f.Sources.begin(), f.Sources.end(),
                   [](const SourceHeat& a, const SourceHeat& b) { return a.LastAt > b.LastAt; });
  f.Ambient = Intensity(f.TotalCostPerMin);
  f.AmbientEnabled = ambientOn_;
  f.totals = totalsLocked();
  return f;
}

Totals Aggregator::totalsLocked() const { return windowSums_; }

// Every gateway answer with an id claims it, so the claims are kept in the
// order made: forgetting them costs the same however many there are.
Aggregator::claim& Aggregator::claimLocked(const std::string& key, std::string origin, const Time& at) {
  // A repeated claim reuses the entry and keeps its countedAt, so further events of the key do not
  // count as another turn.
  auto it = claimed_.try_emplace(key).first;
  it->second.origin = std::move(origin);
  it->second.seq = ++claimSeq_;
  // The pointer to the map's key survives rehashing, since unordered_map keeps its elements in
  // place.
  claimOrder_.push_back(claimMade{at, claimSeq_, &it->first});
  // Never the claim just made: it is the newest.
  while (claimOrder_.size() > kMaxClaims) forgetOldestClaimLocked();
  return it->second;
}

void Aggregator::forgetOldestClaimLocked() {
  const claimMade oldest = claimOrder_.front();
  claimOrder_.pop_front();
  // A key claimed as number 4 and again as 9 outlives entry 4, whose number no longer matches, and
  // goes with entry 9. Older entries therefore never point at an erased key.
  if (auto it = claimed_.find(*oldest.key); it != claimed_.end() && it->second.seq == oldest.seq) claimed_.erase(it);
}

void Aggregator::addPendingLocked(Event ev) {
  pending_.push_back(std::move(ev));
  if (pending_.size() > kFrameEvents) pending_.pop_front();
}

namespace {

// Adds (sign 1) or takes away (sign -1) the money and tokens of an event or
// of a second of the window.
template <class To, class From>
void addSums(To& to, const From& from, int sign) {
  // Turns are not summed here: several events may belong to one turn, so the callers keep that
  // count themselves.
  to.CostUSD += sign * from.CostUSD;
  to.SavedUSD += sign * from.SavedUSD;
  to.TokensIn += sign * from.TokensIn;
  to.TokensOut += sign * from.TokensOut;
  to.CacheRead += sign * from.CacheRead;
}

}  // namespace

void Aggregator::countInLocked(const Event& e, claim* c) {
  // Nearly always the newest second; a late turn finds its place from there.
  const int64_t at = e.TS.Unix();
  auto it = window_.end();
  while (it != window_.begin() && std::prev(it)->at > at) --it;
  if (it == window_.begin() || std::prev(it)->at != at) {
    second fresh;
    fresh.at = at;
    // insert returns the new second; stepping past it makes std::prev(it) the right second whether
    // it was found or created.
    it = std::next(window_.insert(it, std::move(fresh)));
  }
  second& s = *std::prev(it);
  addSums(windowSums_, e, 1);
  addSums(s, e, 1);
  if (c && c->countedAt != 0) {
    // The key is one turn: it stays in the later of its two seconds.
    auto old = std::lower_bound(window_.begin(), window_.end(), c->countedAt,
                                [](const second& w, int64_t t) { return w.at < t; });
    // If the earlier second has left the window, its turn went with it and the key is counted
    // afresh below.
    if (old != window_.end() && old->at == c->countedAt) {
      // For a key counted in second 100, an event at 95 adds its tokens there and leaves the turn
      // at 100; one at 105 moves the turn to 105, and the total is unchanged.
      if (old->at >= at) return;
      --old->turns;
      --windowSums_.Turns;
    }
  }
  ++s.turns;
  ++windowSums_.Turns;
  if (c) c->countedAt = at;
}

void Aggregator::countOutLocked(const second& s) {
  addSums(windowSums_, s, -1);
  windowSums_.Turns -= s.turns;
}

void Aggregator::pruneLocked(const Time& now) {
  // Measured from the end of the second: second 100 leaves once now is past 1001, when even its
  // last instant is over 900 s old.
  while (!window_.empty() && (now - Time::FromUnix(window_.front().at + 1)) > kWindow) {
    countOutLocked(window_.front());
    window_.pop_front();
  }
  while (!recent_.empty() && (now - recent_.front().TS) > kWindow) recent_.pop_front();
  // Sums of money carried over many additions and removals drift in their
  // last digits; an empty window starts again from zero.
  if (window_.empty()) {
    recent_.clear();
    windowSums_ = Totals{};
  }
  std::erase_if(sources_, [&](const auto& kv) {
    // The rate check keeps an idle entry whose spending was large enough to be above the threshold
    // still; its meter would otherwise be lost midway.
    return (now - kv.second.lastAt) > kForgetAfter && kv.second.fast.perMin(now, kFastTau) < kHotThreshold;
  });
  std::erase_if(models_, [&](const auto& kv) {
    return (now - kv.second.lastAt) > kForgetAfter && kv.second.cost.perMin(now, kFastTau) < kHotThreshold;
  });
  while (!claimOrder_.empty() && (now - claimOrder_.front().at) > kForgetAfter) forgetOldestClaimLocked();
  for (auto it = folderAt_.begin(); it != folderAt_.end();) {
    if ((now - it->second) > kForgetAfter) {
      // Erased before folderAt_, because it->first is needed as the key and the next line
      // invalidates it.
      folders_.erase(it->first);
      it = folderAt_.erase(it);
    } else {
      ++it;
    }
  }
}

void Aggregator::Start() {
  std::lock_guard lock(runMu_);
  if (task_.joinable()) return;
  running_ = true;
  task_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

void Aggregator::Stop() {
  std::jthread task;
  {
    std::lock_guard lock(runMu_);
    // Taking the task out under runMu_ lets the join happen without the lock and makes a later
    // Stop a no-op. The emit callback must not call Stop, as it runs on this very task and would
    // join itself.
    task = std::move(task_);
  }
  if (!task.joinable()) return;
  running_ = false;
  task.request_stop();
  {
    std::lock_guard lock(wakeMu_);
  }
  wake_.notify_all();
  task.join();
}

void Aggregator::loop(std::stop_token stop) {
  auto next = std::chrono::steady_clock::now() + kTickPeriod;
  while (!stop.stop_requested()) {
    bool drain = false;
    {
      std::unique_lock lock(wakeMu_);
      // True only when a drain was asked for; a due tick or a stop request gives false.
      drain = wake_.wait_until(lock, stop, next, [this] { return drainWanted_; });
      drainWanted_ = false;
    }
    if (stop.stop_requested()) break;
    if (drain) {
      std::lock_guard lock(mu_);
      drainLocked();
      // next is left alone, so drains between ticks do not postpone the coming one.
      continue;
    }
    next += kTickPeriod;
    // A slow tick does not make the next ones bunch up.
    if (auto n = std::chrono::steady_clock::now(); next < n) next = n + kTickPeriod;
    auto [frame, hot] = Tick();
    std::function<void(const Frame&)> emit;
    {
      std::lock_guard lock(mu_);
      // Copied under mu_ but called without it, so the callback can use methods that lock mu_ and
      // SetEmit can replace it meanwhile.
      emit = emit_;
    }
    if (hot && emit) emit(frame);
  }
}

}  // namespace deck::flow
