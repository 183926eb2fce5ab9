/*
 * Drives the flow meter with gateway signals and transcript lines, then checks what it books,
 * which rates it shows and what it sends. In most tests a Meter supplies the clock, so holds,
 * decay and the window pass without sleeping. Ingest queues a gateway signal, IngestTranscript
 * books transcript lines, and Tick or Snapshot takes in the queue and returns a Frame. Tick also
 * says whether the frame is worth sending. The last concurrency and ticking tests use real
 * threads, and wait on conditions with long timeouts instead of fixed sleeps.
 */
#include "flow/flow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "pricing/pricing.h"

namespace deck::flow {
namespace {

using namespace std::chrono_literals;
using conversation::SessionFile;
using CEvent = conversation::Event;

const Time kT0 = Time::FromUnix(1'800'000'000);
// The name has to start with "claude" for the default lookup below to answer "anthropic", and it
// needs a non-zero price because one test divides by its cost per token.
constexpr const char* kModel = "claude-sonnet-4-5";

// A meter on a clock the test moves by hand.
struct Meter {
  // Declared before agg so that it is destroyed after it: the aggregator reads this field through
  // its Now callback.
  Time clock = kT0;
  std::unique_ptr<Aggregator> agg;
  explicit Meter(std::function<std::string(std::string_view)> provider = [](std::string_view m) {
    return m.starts_with("claude") ? std::string("anthropic") : std::string();
  }) {
    // The callback captures this, so a Meter must stay where it was built; a moved one would still
    // read the clock of the old object.
    agg = New(Options{.Provider = std::move(provider), .Now = [this] { return clock; }});
  }
  // The clock is a plain field without a lock, so move it only while no other thread is using the
  // aggregator.
  void advance(std::chrono::nanoseconds d) { clock += d; }
};

// TS is left unset, and such a signal is counted at the meter's current time. A signal with a key
// is held for a while in case the transcript reports the same turn; one with an empty key is
// booked at the next Tick or Snapshot.
Event gatewayEnd(std::string key, int64_t in, int64_t out, std::string served = "") {
  Event e;
  e.Phase = "end";
  e.Origin = std::string(origin::kGateway);
  e.source = Source{.Kind = std::string(kind::kGatewayApp), .ID = "gw:app1", .Label = "claude", .Tool = "claude"};
  e.Model = kModel;
  e.TokensIn = in;
  e.TokensOut = out;
  e.DedupeKey = std::move(key);
  e.ServedBy = std::move(served);
  return e;
}

// The path matters as much as the session: usage lines of one message are folded per transcript
// path, and ForgetTranscript takes that path.
SessionFile session(std::string path = "/t/s1.jsonl") {
  return SessionFile{.Tool = "claude", .SessionID = "s1", .Cwd = "/home/u/proj", .Path = std::move(path)};
}

CEvent assistantLine(const Time& ts, std::string message_id, int64_t in, int64_t out, std::string uuid = "u1") {
  CEvent e;
  e.Type = "assistant";
  e.Timestamp = ts;
  e.MessageID = std::move(message_id);
  e.MessageUUID = std::move(uuid);
  e.Model = kModel;
  e.InputTokens = in;
  e.OutputTokens = out;
  return e;
}

// Expected costs come from the same pricing function, so the tests hold when a price changes.
double costOf(int64_t in, int64_t out, std::string_view channel = "") {
  return pricing::CostFor(kModel, channel, in, out, 0, 0).USD;
}

// The rate per minute is v * 60 / tau, where tau is the half-life divided by ln 2. For 60 s, tau
// is about 86.6, so 0.06 reads 0.06 * 60 / 86.6 = 0.0416; a half-life ten times longer reads a
// tenth of that.
TEST(Decayer, ReadsRightAwayAndHalvesAfterOneHalfLife) {
  decayer fast, slow;
  fast.add(kT0, 0.06, tauOf(60));
  slow.add(kT0, 0.06, tauOf(600));
  EXPECT_NEAR(fast.perMin(kT0, tauOf(60)), 0.0416, 0.0001);
  EXPECT_NEAR(slow.perMin(kT0, tauOf(600)), 0.00416, 0.00001);
  EXPECT_NEAR(fast.perMin(kT0 + 60s, tauOf(60)), fast.perMin(kT0, tauOf(60)) / 2, 1e-9);
  // A reading before the reference time is not inflated.
  EXPECT_DOUBLE_EQ(fast.perMin(kT0 - 30s, tauOf(60)), fast.perMin(kT0, tauOf(60)));
  EXPECT_EQ(decayer{}.perMin(kT0, tauOf(60)), 0);
}

// The reference time only moves forward. An amount 600 s late is ten half-lives old and enters as
// 2^-10, about 0.001, while d.at stays at kT0. The later add first halves the 1.001 to about
// 0.5005 and then adds 2.
TEST(Decayer, LateAmountEntersDecayedAndKeepsTheReference) {
  const double tau = tauOf(60);
  decayer d;
  d.add(kT0, 1, tau);
  d.add(kT0 - 600s, 1, tau);
  EXPECT_EQ(d.at, kT0);
  EXPECT_NEAR(d.v, 1 + std::exp(-600 / tau), 1e-12);
  d.add(kT0 + 60s, 2, tau);
  EXPECT_EQ(d.at, kT0 + 60s);
  EXPECT_NEAR(d.v, (1 + std::exp(-600 / tau)) / 2 + 2, 1e-9);
}

// Zero and negative rates read 0, and the scale is already full at 2, so 50 reads no higher.
TEST(Intensity, Scale) {
  struct Case {
    double x, want;
  };
  for (const auto& c : {Case{0, 0}, Case{-1, 0}, Case{0.01, 0.1308}, Case{2, 1}, Case{50, 1}}) {
    EXPECT_NEAR(Intensity(c.x), c.want, 0.0005) << c.x;
  }
}

// A parent session makes the file a subagent, labelled by its agent type or "agent" when there is
// none. Otherwise the label is the last part of the working directory, split at either kind of
// slash with trailing ones ignored, and "(unknown)" when nothing is left.
TEST(Sources, LabelsOfFiles) {
  struct Case {
    SessionFile file;
    Source want;
  };
  const Case cases[] = {
      {{.Tool = "claude", .SessionID = "p/a1", .Path = "/t/a.jsonl", .ParentSessionID = "p"},
       {"subagent", "p/a1", "agent", "p", "claude", "/t/a.jsonl"}},
      {{.Tool = "claude", .SessionID = "p/a2", .Path = "/t/b.jsonl", .ParentSessionID = "p", .AgentType = "Explore"},
       {"subagent", "p/a2", "Explore", "p", "claude", "/t/b.jsonl"}},
      {{.Tool = "codex", .SessionID = "s", .Cwd = "", .Path = "/t/c"}, {"session", "s", "(unknown)", "", "codex", "/t/c"}},
      {{.Tool = "quarn", .SessionID = "s", .Cwd = "C:\\work\\deck\\", .Path = "/t/d"},
       {"session", "s", "deck", "", "quarn", "/t/d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sourceFromFile(c.file), c.want) << c.want.Label;
  EXPECT_EQ(projectName("///"), "(unknown)");
  EXPECT_EQ(projectName("solo"), "solo");
}

TEST(InsertByTime, EqualTimesKeepBookingOrder) {
  std::deque<Event> list;
  auto at = [](int sec, std::string key) {
    Event e;
    e.TS = kT0 + std::chrono::seconds(sec);
    e.DedupeKey = std::move(key);
    return e;
  };
  // a and c share second 5 and must stay in that order, so c goes in behind a: b(1) d(3) a(5) c(5)
  // e(9).
  for (auto e : {at(5, "a"), at(1, "b"), at(5, "c"), at(3, "d"), at(9, "e")}) insertByTime(list, e);
  std::string order;
  for (const auto& e : list) order += e.DedupeKey;
  EXPECT_EQ(order, "bdace");
}

// A turn seen by the gateway and in the transcript is booked once, however
// the two arrive.
TEST(Dedupe, GatewayAndTranscriptCountOneTurn) {
  enum Order { kTranscriptWithinHold, kTranscriptAfterHold, kTranscriptFirst };
  for (Order order : {kTranscriptWithinHold, kTranscriptAfterHold, kTranscriptFirst}) {
    SCOPED_TRACE(order);
    Meter m;
    const std::vector<CEvent> turn{assistantLine(kT0, "m1", 1000, 200)};
    if (order == kTranscriptFirst) {
      m.agg->IngestTranscript(session(), turn);
      m.agg->Ingest(gatewayEnd("m1", 1000, 200, "chan-a"));
    } else {
      m.agg->Ingest(gatewayEnd("m1", 1000, 200, "chan-a"));
      if (order == kTranscriptAfterHold) {
        m.advance(4s);
        auto [frame, hot] = m.agg->Tick();
        ASSERT_EQ(frame.Events.size(), 1u);
        EXPECT_EQ(frame.Events[0].Origin, "gateway");
      } else {
        // Three seconds is still inside the hold and the four seconds of the other branch are past
        // it, so these two steps bracket its length.
        m.advance(3s);
        EXPECT_TRUE(m.agg->Tick().first.Events.empty()) << "held, not yet booked";
      }
      m.agg->IngestTranscript(session(), turn);
    }
    // Long enough for any hold to run out, so a gateway copy wrongly kept beside the transcript
    // turn would be booked here and show up as a second event.
    m.advance(10s);
    m.agg->Tick();
    Frame snap = m.agg->Snapshot();
    ASSERT_EQ(snap.Events.size(), 1u);
    EXPECT_EQ(snap.totals.Turns, 1);
    EXPECT_NEAR(snap.totals.CostUSD, costOf(1000, 200, "chan-a"), 1e-12);
    const Event& booked = snap.Events[0];
    // The transcript's event wins unless the gateway's was already booked. Within the hold it also
    // takes over the gateway's ServedBy; when the transcript came first, the later signal is
    // dropped and ServedBy stays empty.
    EXPECT_EQ(booked.Origin, order == kTranscriptAfterHold ? "gateway" : "transcript");
    EXPECT_EQ(booked.ServedBy, order == kTranscriptFirst ? "" : "chan-a");
  }
}

TEST(Dedupe, PastTheCapTheOldestClaimIsForgottenFirst) {
  Meter m;
  // The loop runs to kMaxClaims inclusive, one key more than can be remembered, so exactly k0 has
  // to go.
  for (size_t i = 0; i <= kMaxClaims; ++i) m.agg->Ingest(gatewayEnd("k" + std::to_string(i), 10, 1));
  m.advance(4s);
  m.agg->Tick();  // books them all and claims their keys
  const double booked = m.agg->Snapshot().totals.CostUSD;
  // The newest claim still holds: its transcript line adds nothing.
  m.agg->IngestTranscript(session("/t/a.jsonl"), {assistantLine(m.clock, "k" + std::to_string(kMaxClaims), 1000, 200)});
  EXPECT_NEAR(m.agg->Snapshot().totals.CostUSD, booked, 1e-12);
  // The oldest went past the cap, so its transcript line is a turn again.
  m.agg->IngestTranscript(session("/t/b.jsonl"), {assistantLine(m.clock, "k0", 1000, 200)});
  EXPECT_NEAR(m.agg->Snapshot().totals.CostUSD, booked + costOf(1000, 200), 1e-12);
}

TEST(Dedupe, PastTheHoldCapTheOldestAnswerIsBookedAtOnceAndStillClaimed) {
  Meter m;
  for (size_t i = 0; i <= kMaxHeld; ++i) m.agg->Ingest(gatewayEnd("h" + std::to_string(i), 10, 1));
  Frame f = m.agg->Tick().first;  // no time has passed: only the one past the cap is booked
  ASSERT_EQ(f.Events.size(), 1u);
  EXPECT_EQ(f.Events[0].DedupeKey, "h0");
  EXPECT_EQ(f.Events[0].Origin, "gateway");
  // Its transcript turn is kept out by the claim; a held one's takes its place.
  m.agg->IngestTranscript(session(), {assistantLine(m.clock, "h0", 10, 1, "a"),
                                      assistantLine(m.clock, "h" + std::to_string(kMaxHeld), 10, 1, "b")});
  f = m.agg->Tick().first;
  ASSERT_EQ(f.Events.size(), 1u);
  EXPECT_EQ(f.Events[0].Origin, "transcript");
  m.advance(kHold);
  f = m.agg->Tick().first;
  // Of kMaxHeld + 1 signals one was pushed out and one replaced, which leaves kMaxHeld - 1 to book
  // now. The frame lists at most kFrameEvents of them, while the totals count all.
  EXPECT_EQ(f.Events.size(), std::min(kMaxHeld - 1, kFrameEvents));
  EXPECT_EQ(f.totals.Turns, static_cast<int>(kMaxHeld) + 1);
}

// The window is 900 s. At kT0 + 850 s the older line is 950 s old and gone, but the newer one
// keeps the key counted as one turn; at 902 s that has left too. The count must not depend on
// which line was read first.
TEST(Window, AKeySeenInTwoSecondsIsOneTurnUntilItsLatestLeaves) {
  for (bool late_first : {false, true}) {
    SCOPED_TRACE(late_first);
    Meter m;
    auto line = [&](std::chrono::seconds ago, int64_t out, std::string uuid) {
      return assistantLine(kT0 - ago, "msg", 0, out, std::move(uuid));
    };
    // Usage lines of one message 100 s apart; the older may come in second.
    if (late_first) {
      m.agg->IngestTranscript(session("/t/a.jsonl"), {line(0s, 10, "b")});
      m.agg->IngestTranscript(session("/t/b.jsonl"), {line(100s, 10, "a")});
    } else {
      m.agg->IngestTranscript(session(), {line(100s, 10, "a")});
      // Only the growth over the earlier line is new, 30 - 10 = 20 tokens, and it belongs to the
      // newer second. That is why tokens remain once the older second has left.
      m.agg->IngestTranscript(session(), {line(0s, 30, "b")});
    }
    EXPECT_EQ(m.agg->Snapshot().totals.Turns, 1);
    m.clock = kT0 + 850s;  // the older line's second has left the window
    Frame f = m.agg->Snapshot();
    EXPECT_EQ(f.totals.Turns, 1);
    EXPECT_GT(f.totals.TokensOut, 0);
    m.clock = kT0 + 902s;
    EXPECT_EQ(m.agg->Snapshot().totals.Turns, 0);
  }
}

// Usage lines of one message carry running totals, not increments. Lines of 10, 10 and 25 read
// together make one event of 25 under the first line's UUID; a later 40 sends just the difference,
// 15, and adds no turn.
TEST(Dedupe, RepeatedUsageLinesFoldIntoOneTurn) {
  Meter m;
  auto line = [](int64_t out, std::string uuid) { return assistantLine(kT0, "msg", 0, out, std::move(uuid)); };
  m.agg->IngestTranscript(session(), {line(10, "a"), line(10, "b"), line(25, "c")});
  Frame f = m.agg->Tick().first;
  ASSERT_EQ(f.Events.size(), 1u);
  EXPECT_EQ(f.Events[0].TokensOut, 25);
  EXPECT_EQ(f.Events[0].MessageUUID, "a");
  m.agg->IngestTranscript(session(), {line(40, "d")});
  f = m.agg->Tick().first;
  ASSERT_EQ(f.Events.size(), 1u);
  EXPECT_EQ(f.Events[0].TokensOut, 15);
  EXPECT_EQ(f.totals.Turns, 1);
  EXPECT_EQ(f.totals.TokensOut, 40);
  // A fresh folder after forgetting counts the message again.
  m.agg->ForgetTranscript("/t/s1.jsonl");
  m.agg->IngestTranscript(session(), {line(40, "e")});
  EXPECT_EQ(m.agg->Tick().first.Events.at(0).TokensOut, 40);
}

TEST(Transcript, LinesWithoutMessageIdAreTurnsOfTheirOwn) {
  Meter m;
  // Both lines are identical down to the UUID, so nothing but the missing message id keeps them
  // apart. The user line between them is not a turn.
  CEvent a = assistantLine(kT0, "", 5, 5, "x");
  CEvent user = a;
  user.Type = "user";
  CEvent b = assistantLine(kT0, "", 5, 5, "x");
  m.agg->IngestTranscript(session(), {a, user, b});
  Frame f = m.agg->Snapshot();
  ASSERT_EQ(f.Events.size(), 2u);
  EXPECT_EQ(f.totals.Turns, 2);
  EXPECT_EQ(f.Events[0].DedupeKey, "");
}

// There are three ages: inside the 15-minute window a turn is shown and counted, past it the turn
// still feeds the decaying rates, and at 40 minutes it is refused altogether.
TEST(Window, OldTurnsMoveRatesButNotFramesAndTheOldestAreRefused) {
  struct Case {
    std::chrono::seconds age;
    bool inFrame;
  };
  for (const auto& c : {Case{600s, true}, Case{1200s, false}, Case{2400s, false}}) {
    SCOPED_TRACE(c.age.count());
    Meter m;
    m.agg->IngestTranscript(session(), {assistantLine(kT0 - c.age, "m", 100000, 1000)});
    auto [frame, hot] = m.agg->Tick();
    EXPECT_EQ(frame.Events.size(), c.inFrame ? 1u : 0u);
    EXPECT_EQ(frame.totals.Turns, c.inFrame ? 1 : 0);
    EXPECT_EQ(frame.Sources.empty(), !c.inFrame) << "a source shows while it was active in the window";
    EXPECT_EQ(m.agg->Snapshot().Models.size(), c.inFrame ? 1u : 0u);
  }
  // The 20-minute-old turn did move the meter: a new turn right now reads higher than alone.
  Meter alone, both;
  alone.agg->IngestTranscript(session(), {assistantLine(kT0, "n", 100000, 1000)});
  both.agg->IngestTranscript(session(), {assistantLine(kT0 - 1200s, "m", 100000, 1000)});
  both.agg->IngestTranscript(session(), {assistantLine(kT0, "n", 100000, 1000)});
  // With a 60 s half-life, 1200 s is 20 halvings, so about a millionth of the old cost is left.
  // That is tiny but enough for a strict comparison.
  EXPECT_GT(both.agg->Snapshot().TotalCostPerMin, alone.agg->Snapshot().TotalCostPerMin);
  Meter refused;
  refused.agg->IngestTranscript(session(), {assistantLine(kT0 - 2400s, "m", 100000, 1000)});
  refused.agg->IngestTranscript(session(), {assistantLine(kT0, "n", 100000, 1000)});
  // Exact equality is intended: even after 40 halvings, a booked turn would leave a trace that a
  // double can show.
  EXPECT_EQ(refused.agg->Snapshot().TotalCostPerMin, alone.agg->Snapshot().TotalCostPerMin);
}

// Amounts of 1, 2, 4 and 8 make every sum tell which events are left. Events leave by whole
// seconds: -100 s and -99.5 s share a second that ends at -99 s, so both stay at 800.5 s and both
// are gone at 801.1 s.
TEST(Window, EventsLeaveBySecondsInTimeOrderWhateverTheirArrival) {
  Meter m;
  auto at = [&](std::chrono::milliseconds offset, int64_t in) {
    Event e = gatewayEnd("", in, 0);
    e.TS = kT0 + offset;
    m.agg->Ingest(std::move(e));
  };
  at(200ms, 1);
  at(900ms, 2);
  at(-100s, 4);  // late, into an older second
  at(-99500ms, 8);
  m.agg->Tick();
  EXPECT_EQ(m.agg->Snapshot().totals.TokensIn, 15);
  struct Step {
    std::chrono::milliseconds now;  // from kT0
    int64_t tokensIn;
    int turns;
  };
  for (const Step& st : {Step{800'500ms, 15, 4}, Step{801'100ms, 3, 2},
                         // 900.3 s after the first of its second, which has not all gone by
                         Step{900'500ms, 3, 2}, Step{901'100ms, 0, 0}}) {
    SCOPED_TRACE(st.now.count());
    m.clock = kT0 + st.now;
    Frame f = m.agg->Snapshot();
    EXPECT_EQ(f.totals.TokensIn, st.tokensIn);
    EXPECT_EQ(f.totals.Turns, st.turns);
  }
}

TEST(Frames, StartSignalIsSentButChangesNoRate) {
  Meter m;
  Event start = gatewayEnd("", 0, 0);
  start.Phase = "start";
  m.agg->Ingest(start);
  auto [frame, hot] = m.agg->Tick();
  // The event alone makes this tick hot. It leaves no rate behind, so the next tick is quiet at
  // once.
  EXPECT_TRUE(hot);
  ASSERT_EQ(frame.Events.size(), 1u);
  EXPECT_EQ(frame.Events[0].Phase, "start");
  EXPECT_EQ(frame.Events[0].Provider, "anthropic");
  EXPECT_EQ(frame.TotalCostPerMin, 0);
  EXPECT_TRUE(frame.Models.empty());
  EXPECT_FALSE(m.agg->Tick().second);
}

TEST(Frames, HotWhileSpendingThenOneTrailingFrame) {
  Meter m([](std::string_view) { return std::string(); });
  // A cost whose fast rate starts at about 0.0006 USD per minute.
  const double rate_per_token = costOf(1, 0) * 60 / tauOf(60);
  const auto tokens = static_cast<int64_t>(0.0006 / rate_per_token);
  Event e = gatewayEnd("", tokens, 0);
  m.agg->Ingest(e);
  auto [first, hot1] = m.agg->Tick();
  ASSERT_TRUE(hot1);
  ASSERT_GE(first.TotalCostPerMin, 0.0005);
  ASSERT_LT(first.TotalCostPerMin, 0.0007);
  EXPECT_TRUE(m.agg->Tick().second) << "still above the threshold";
  m.advance(30s);  // 0.0006 * 2^-0.5 is below 0.0005
  // The rate is now about 0.00042, under the threshold, but one more frame goes out so that the
  // receiver sees the fall. After it the meter stays silent.
  EXPECT_TRUE(m.agg->Tick().second) << "the trailing frame";
  EXPECT_FALSE(m.agg->Tick().second);
  EXPECT_FALSE(m.agg->Tick().second);
}

TEST(Frames, ModelAndSourceHeat) {
  Meter m;
  m.agg->IngestTranscript(session(), {assistantLine(kT0, "m1", 200000, 5000)});
  Event gw = gatewayEnd("", 10, 10);
  gw.Model = "gpt-4o";
  m.agg->Ingest(gw);
  m.advance(1s);
  Frame f = m.agg->Snapshot();
  ASSERT_EQ(f.Models.size(), 2u);
  EXPECT_EQ(f.Models[0].Model, kModel) << "the costlier model first";
  EXPECT_EQ(f.Models[0].Provider, "anthropic");
  EXPECT_EQ(f.Models[0].Sources, std::vector<std::string>{"s1"});
  EXPECT_EQ(f.Models[1].Sources, std::vector<std::string>{"gw:app1"});
  // The total is the sum over the models shown, and the ambient value follows from that total.
  EXPECT_NEAR(f.TotalCostPerMin, f.Models[0].CostPerMin + f.Models[1].CostPerMin, 1e-12);
  EXPECT_NEAR(f.Ambient, Intensity(f.TotalCostPerMin), 1e-12);
  ASSERT_EQ(f.Sources.size(), 2u);
  EXPECT_EQ(f.Sources[0].source.ID, "gw:app1") << "latest first";
  EXPECT_EQ(f.Sources[0].LastModel, "gpt-4o");
  EXPECT_EQ(f.Sources[1].source.Label, "proj");
  EXPECT_GT(f.Models[0].TokensPerMin, 0);
  // A request without a model moves its source, not the model table.
  Event bare = gatewayEnd("", 10, 10);
  bare.Model = "";
  bare.source.ID = "gw:bare";
  m.agg->Ingest(bare);
  f = m.agg->Snapshot();
  EXPECT_EQ(f.Models.size(), 2u);
  EXPECT_EQ(f.Sources.size(), 3u);
}

TEST(Frames, SpikeNeedsAnOldEnoughSource) {
  for (auto age : {100s, 200s}) {
    SCOPED_TRACE(age.count());
    Meter m;
    m.agg->IngestTranscript(session(), {assistantLine(kT0 - age, "old", 10, 10)});
    // A burst far above the source's slow rate.
    m.agg->IngestTranscript(session(), {assistantLine(kT0, "burst", 2'000'000, 100000)});
    Frame f = m.agg->Snapshot();
    ASSERT_EQ(f.Sources.size(), 1u);
    // The rate is high in both rounds, so the age of the source is all that decides whether it
    // counts as a spike.
    EXPECT_GE(f.Sources[0].CostPerMin, 0.1);
    EXPECT_EQ(f.Sources[0].Spiking, age >= 180s);
  }
}

TEST(Frames, QuietStateIsForgotten) {
  Meter m;
  m.agg->Ingest(gatewayEnd("k", 10, 10));
  m.advance(5s);
  m.agg->Tick();  // books the hold and claims k for the gateway
  // Far past the window as well as the hold, so sources, models, events and claims must all have
  // been dropped.
  m.advance(1900s);
  Frame f = m.agg->Snapshot();
  EXPECT_TRUE(f.Sources.empty());
  EXPECT_TRUE(f.Models.empty());
  EXPECT_TRUE(f.Events.empty());
  // The claim is gone too, so a transcript turn with k is booked.
  m.agg->IngestTranscript(session(), {assistantLine(m.clock, "k", 10, 10)});
  EXPECT_EQ(m.agg->Snapshot().Events.size(), 1u);
}

TEST(Frames, JsonShape) {
  Meter m;
  m.agg->Ingest(gatewayEnd("", 10, 10, "secret-channel"));
  auto j = ToJSON(m.agg->Snapshot());
  for (const char* key : {"at", "events", "models", "sources", "totalCostPerMin", "ambient", "ambientEnabled", "totals"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  EXPECT_EQ(j["totals"]["windowMinutes"], 15);
  EXPECT_EQ(j["events"][0]["origin"], "gateway");
  // Neither the dedupe key nor the serving channel may reach the JSON; the search over the whole
  // dump catches the channel under any field name.
  EXPECT_FALSE(j["events"][0].contains("dedupeKey"));
  EXPECT_EQ(j.dump().find("secret-channel"), std::string::npos);
  m.agg->SetAmbient(false);
  EXPECT_FALSE(ToJSON(m.agg->Snapshot())["ambientEnabled"].get<bool>());
  // An empty list has to be written as [], since a json value that was never filled would come out
  // as null.
  EXPECT_TRUE(ToJSON(Frame{})["models"].is_array());
}

TEST(Concurrency, GatewaySignalNeverWaitsForTheStateLock) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool inside = false, release = false;
  // The provider lookup runs under the state lock while a turn is booked.
  Meter m([&](std::string_view) {
    std::unique_lock lock(gate_mu);
    inside = true;
    gate_cv.notify_all();
    // Waiting gives up gate_mu, so the test can see inside and set release. release stays true, so
    // later lookups, such as the one for the queued signal, pass straight through.
    gate_cv.wait(lock, [&] { return release; });
    return std::string();
  });
  std::thread watcher([&] { m.agg->IngestTranscript(session(), {assistantLine(kT0, "t", 10, 10)}); });
  {
    std::unique_lock lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, 60s, [&] { return inside; }));
  }
  std::promise<void> done;
  std::thread request([&] {
    m.agg->Ingest(gatewayEnd("", 10, 10));
    done.set_value();
  });
  // EXPECT and not ASSERT: returning here would leave the gate shut and destroy threads that are
  // still joinable, which ends the program.
  EXPECT_EQ(done.get_future().wait_for(60s), std::future_status::ready)
      << "the gateway signal waited for the state lock";
  {
    std::lock_guard lock(gate_mu);
    release = true;
  }
  gate_cv.notify_all();
  watcher.join();
  request.join();
  EXPECT_EQ(m.agg->Snapshot().Events.size(), 2u);
}

// Signals queued from different threads (as a request's fiber can move
// between the gateway's threads) are taken in the order they came.
TEST(Concurrency, SignalsFromManyThreadsKeepTheirArrivalOrder) {
  Meter m;
  constexpr int kSignals = 24;
  // Each thread is joined before the next one starts, so the arrival order is fixed although every
  // signal comes from a thread of its own. TokensIn numbers them from 1.
  for (int i = 0; i < kSignals; ++i) std::thread([&, i] { m.agg->Ingest(gatewayEnd("", i + 1, 0)); }).join();
  auto events = m.agg->Snapshot().Events;
  ASSERT_EQ(events.size(), static_cast<size_t>(kSignals));
  // Same time for all: the booking order shows, newest or oldest first.
  const bool newest_first = events.front().TokensIn == kSignals;
  for (int i = 0; i < kSignals; ++i) {
    EXPECT_EQ(events[i].TokensIn, newest_first ? kSignals - i : i + 1) << i;
  }
}

// A busy gateway fills the inbox faster than the ticks take it in: a running
// meter's own task takes in the long queue, so no request thread books the
// turns; a stopped meter's queue is taken in by the signals themselves.
TEST(Concurrency, ALongQueueIsTakenInByTheMetersTaskWhileItRuns) {
  std::mutex mu;
  std::set<std::thread::id> booked_on;
  size_t booked = 0;
  // The lookup runs once for each booked turn, on the thread that books it, so it can count the
  // turns and record who did the work.
  Meter m([&](std::string_view) {
    std::lock_guard lock(mu);
    booked_on.insert(std::this_thread::get_id());
    ++booked;
    return std::string();
  });
  const auto booked_count = [&] {
    std::lock_guard lock(mu);
    return booked;
  };
  m.agg->Start();
  constexpr size_t kSignals = 10000;
  for (size_t i = 0; i < kSignals; ++i) m.agg->Ingest(gatewayEnd("", 1, 0));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (booked_count() < kSignals && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  m.agg->Stop();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(booked, kSignals);
    EXPECT_FALSE(booked_on.contains(std::this_thread::get_id())) << "the request thread booked turns";
  }

  // Stopped: nothing else takes the queue in, so the signals do, and it stays bounded.
  for (size_t i = 0; i < 20000; ++i) m.agg->Ingest(gatewayEnd("", 1, 0));
  // Taken only after the loop, because Ingest now calls the lookup on this very thread and the
  // lookup locks mu too.
  std::lock_guard lock(mu);
  EXPECT_TRUE(booked_on.contains(std::this_thread::get_id()));
  EXPECT_GE(booked, kSignals + 16000);
}

TEST(Ticking, FramesFlowWhileHotAndStopAfterStop) {
  std::mutex mu;
  std::condition_variable cv;
  int frames = 0;
  auto agg = New(Options{});
  agg->SetEmit([&](const Frame&) {
    std::lock_guard lock(mu);
    ++frames;
    cv.notify_all();
  });
  Event start = gatewayEnd("", 0, 0);
  start.Phase = "start";
  // The second round shows that a stopped meter can be started again. Each round queues one start
  // signal, which sets no rate, so exactly one frame is due.
  for (int round = 0; round < 2; ++round) {
    agg->Ingest(start);
    agg->Start();
    agg->Start();  // one task only
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return frames == round + 1; }));
    }
    agg->Stop();
  }
  agg->Ingest(start);
  // A Tick by hand still builds a frame but must not pass it to the emit callback.
  agg->Tick();
  std::lock_guard lock(mu);
  EXPECT_EQ(frames, 2) << "a stopped meter sends nothing";
}

TEST(Window, ABusyWindowCountsEveryEventButShowsTheNewest) {
  Meter m;
  // More than twice what a snapshot shows, so the totals cannot have been added up from the listed
  // events.
  const int n = static_cast<int>(kSnapshotEvents) * 2 + 7;
  for (int i = 0; i < n; ++i) {
    Event e = gatewayEnd("", 1, 0);
    e.TS = m.clock + std::chrono::milliseconds(i);
    e.TokensOut = i;
    m.agg->Ingest(e);
  }
  // Two keyed turns older than all of these: counted, not shown.
  m.agg->IngestTranscript(session(), {assistantLine(m.clock - 60s, "k1", 1, 0), assistantLine(m.clock - 60s, "k2", 1, 0)});
  m.advance(5s);
  Frame f = m.agg->Tick().first;
  ASSERT_EQ(f.Events.size(), kFrameEvents);
  // In arrival order: the newest gateway events, then the two turns.
  EXPECT_EQ(f.Events[kFrameEvents - 3].TokensOut, n - 1);
  EXPECT_EQ(f.Events.back().Origin, "transcript");
  EXPECT_EQ(f.totals.Turns, n + 2);
  EXPECT_EQ(f.totals.TokensIn, n + 2);
  // TokensOut runs from 0 to n - 1, which sums to n(n - 1) / 2. The cast comes first so that the
  // product is computed in 64 bits.
  EXPECT_EQ(f.totals.TokensOut, int64_t(n) * (n - 1) / 2);

  Frame snap = m.agg->Snapshot();
  ASSERT_EQ(snap.Events.size(), kSnapshotEvents);
  // A snapshot picks by time instead, so the two older turns are left out and the list starts
  // kSnapshotEvents before the end.
  EXPECT_EQ(snap.Events.front().TokensOut, n - static_cast<int>(kSnapshotEvents));
  EXPECT_EQ(snap.Events.back().TokensOut, n - 1);
  EXPECT_TRUE(std::is_sorted(snap.Events.begin(), snap.Events.end(),
                             [](const Event& a, const Event& b) { return a.TS < b.TS; }));

  // The two older turns leave the window first; then everything does.
  m.advance(850s);
  // 855 s have passed in all: the turns dated 60 s back are 915 s old and gone, and the gateway
  // events are still inside the 900 s.
  EXPECT_EQ(m.agg->Snapshot().totals.Turns, n);
  m.advance(60s);
  snap = m.agg->Snapshot();
  EXPECT_EQ(snap.totals.Turns, 0);
  EXPECT_EQ(snap.totals.TokensIn, 0);
  EXPECT_TRUE(snap.Events.empty());
}

}  // namespace
}  // namespace deck::flow
