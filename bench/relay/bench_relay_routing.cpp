// The per-request parts of routing: ordering 16 channels under each strategy,
// evaluating 64 rules against one request, an affinity lookup and note, and a
// round-table write and read. Every gateway request pays these, so they must
// stay far below the cost of the request's own HTTP handling.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "relay/affinity.h"
#include "relay/rules.h"
#include "relay/strategy.h"

namespace {

using namespace deck;
using namespace deck::relay;

// The second field steps by 37 and wraps at 900. For the 16 channels used here it climbs from 0 to
// 555 without wrapping, so all values differ.
std::vector<ChannelRef> Channels(int n) {
  std::vector<ChannelRef> out;
  for (int i = 0; i < n; ++i) out.push_back(ChannelRef{"relay-" + std::to_string(1000 + i), (i * 37) % 900});
  return out;
}

void BM_Order(benchmark::State& state, const char* strategy) {
  // Lives outside the timed loop, so state left by one ordering is there for the next.
  strategyState st;
  RoutingSettings s = DefaultRoutingSettings();
  s.Strategy = strategy;
  const auto chans = Channels(16);
  // Just the even channels get a weight: index 0 gets 1, 2 gets 21 and 14 gets 141. The odd ones
  // have no entry.
  for (int i = 0; i < 16; i += 2) s.Weights[chans[i].ID] = 1 + i * 10;
  const Time now = Time::FromUnix(1800000000);
  for (auto _ : state) benchmark::DoNotOptimize(st.orderAvailable(chans, true, now, s));
}
BENCHMARK_CAPTURE(BM_Order, latency, "latency");
BENCHMARK_CAPTURE(BM_Order, rotate, "rotate");
BENCHMARK_CAPTURE(BM_Order, weight, "weight");
BENCHMARK_CAPTURE(BM_Order, usage, "usage");

void BM_MatchRules(benchmark::State& state) {
  std::vector<Rule> rules;
  for (int i = 0; i < 64; ++i) {
    Rule r;
    r.Name = "rule " + std::to_string(i);
    r.MatchTool = i % 2 ? "claude" : "codex";
    r.MatchModelPrefix = "model-" + std::to_string(i);
    r.MaxTokens = 100000;
    r.Time = TimeWindow{"22:00", "06:00", {"mon", "fri"}};
    r.PreferEndpointID = "relay-a";
    rules.push_back(r);
  }
  PickHint hint;
  // Of the 64 prefixes, this name starts with model-6 and model-63. Rule 6 is for codex, so rule
  // 63 alone fits both tool and model.
  hint.Model = "model-63x";
  hint.EstimatedInputTokens = 5000;
  // The instant is a Friday, 08:00 UTC. Eight hours ahead it is 16:00, outside the rules' 22:00 to
  // 06:00 window.
  const Time t = Time::FromUnix(1800000000).WithOffset(8 * 3600);
  for (auto _ : state) {
    int hits = 0;
    for (const auto& r : rules) hits += r.matches("claude", hint, t);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_MatchRules);

void BM_AffinityNoteLookup(benchmark::State& state) {
  Affinity aff;
  std::vector<std::string> sessions;
  for (int i = 0; i < 512; ++i) sessions.push_back("session-" + std::to_string(i));
  size_t i = 0;
  for (auto _ : state) {
    const std::string& s = sessions[i++ % sessions.size()];
    // Lookup comes before Note, so the first 512 iterations ask for sessions not yet noted.
    // Iteration 512 returns to session-0, and from there the keys repeat.
    benchmark::DoNotOptimize(aff.Lookup(s, "auto"));
    aff.Note(s, "relay-a", 4096);
  }
}
BENCHMARK(BM_AffinityNoteLookup);

void BM_RoundTable(benchmark::State& state) {
  roundTable rt;
  std::vector<std::string> keys;
  for (int i = 0; i < 512; ++i) keys.push_back("hash-" + std::to_string(i) + "|claude|model");
  // One fixed time serves all puts and gets, so entries do not age during the run.
  const Time now = Time::FromUnix(1800000000);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& k = keys[i++ % keys.size()];
    benchmark::DoNotOptimize(rt.get(k, now));
    rt.put(k, "0123456789abcdef", now);
  }
}
BENCHMARK(BM_RoundTable);

}  // namespace

BENCHMARK_MAIN();
