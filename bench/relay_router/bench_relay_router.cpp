// Router::Pick as the gateway calls it: 50 channels, 64 rules (pauses,
// model prefixes, token ranges, one time window), session keys, from 1 and 8
// threads. BM_PickBounded runs 1e6 picks with ever-new session keys and
// reports how far the resident size and the in-memory tables grew: the
// round and affinity tables must stay at their caps.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "relay/router.h"

namespace {

using namespace deck;
using namespace deck::relay;

// The second number in statm is the resident page count, turned into KB by the page size: 250
// pages of 4096 bytes give 1000. An unreadable or unparsable file gives 0.
long RssKB() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Member order matters: the router gets a raw pointer to the store, so it is declared later and
// destroyed earlier.
struct World {
  std::string dir;
  std::unique_ptr<Store> store;
  std::shared_ptr<CircuitBreaker> breaker;
  std::unique_ptr<Router> router;

  World() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/bench-router-XXXXXX";
    dir = mkdtemp(tmpl);
    StoreOptions o;
    // Both hooks return their input unchanged, so saving the channels needs no sealing key.
    o.seal = [](std::string_view s) -> Result<std::string> { return std::string(s); };
    o.open = [](std::string_view s) -> Result<std::string> { return std::string(s); };
    store = std::move(*NewStore(dir, std::move(o)));
    for (int i = 0; i < 49; ++i) {
      RelayEndpoint e;
      e.ID = "relay-" + std::to_string(1000 + i);
      e.Name = "Channel " + std::to_string(i);
      e.Kind = "custom";
      e.URL = "https://c" + std::to_string(i) + ".example.com/v1";
      e.APIKey = "sk-" + std::to_string(i);
      if (i % 3 == 0) e.ExtraKeys = {"sk-x" + std::to_string(i), "sk-y" + std::to_string(i)};
      // Channels 46 to 48 are tied to a qwen prefix, while the benchmarks ask for gpt-4o. The
      // rules below never target them, as i % 46 stops at 45.
      if (i >= 46) e.ServesOnlyModelPrefix = "qwen";
      e.LatencyMs = 100 + (i * 37) % 900;
      (void)store->SaveEndpoint(e);
    }
    breaker = std::make_shared<CircuitBreaker>(3, std::chrono::seconds(30));
    router = std::move(NewRouter(dir, store.get(), breaker).router);
    std::vector<Rule> rules;
    for (int i = 0; i < 64; ++i) {
      Rule r;
      r.Name = "rule-" + std::to_string(i);
      const std::string target = "relay-" + std::to_string(1000 + i % 46);
      // Every eighth rule is a pause, alternating between the tools. Claude gets rules 0, 16, 32
      // and 48; the last wraps to 48 % 46 = 2 and so names relay-1002.
      if (i % 8 == 0) {
        r.PauseEndpointID = target;
        r.MatchTool = i % 16 == 0 ? "claude" : "codex";
      } else {
        r.PreferEndpointID = target;
        r.MatchModelPrefix = "model-" + std::to_string(i);
        if (i % 5 == 0) r.MinTokens = 1000 * i;
        // The last rule drops its prefix and has just a time window, so unlike the other prefer
        // rules it is not limited to a model name. Its target is relay-1017.
        if (i == 63) {
          r.MatchModelPrefix.clear();
          r.Time = TimeWindow{"00:00", "23:59", {}};
        }
      }
      rules.push_back(r);
    }
    if (auto r = router->SaveRules(rules); !r) std::fprintf(stderr, "rules: %s\n", r.error().message().c_str());
  }
  ~World() {
    // The router goes before its folder is deleted; the store outlives it.
    router.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built once, on the first call, even when several benchmark threads arrive together. All of them
// then share one router.
World& TheWorld() {
  static World w;
  return w;
}

void BM_Pick(benchmark::State& state) {
  Router& r = *TheWorld().router;
  PickHint h;
  h.Model = "gpt-4o";
  h.EstimatedInputTokens = 4000;
  // Eight threads share four keys, so threads 1 and 5 both pick for session-1.
  h.SessionKey = "session-" + std::to_string(state.thread_index() % 4);
  for (auto _ : state) {
    auto res = r.Pick("claude", h);
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Pick)->Threads(1)->Threads(8)->UseRealTime();

void BM_PickBounded(benchmark::State& state) {
  Router& r = *TheWorld().router;
  std::atomic<uint64_t> seq{0};
  long before = 0;
  for (auto _ : state) {
    // These warm-up picks come before the first memory reading, so first-use allocations are not
    // counted as growth.
    for (int i = 0; i < 2000; ++i) (void)r.Pick("claude", PickHint{"gpt-4o", 1000, false, false, "warm-" + std::to_string(i)});
    before = RssKB();
    PickHint h;
    h.Model = "gpt-4o";
    for (int i = 0; i < 1000000; ++i) {
      // seq never repeats a value, so each pick brings a session the tables have not seen.
      h.SessionKey = "s-" + std::to_string(seq++);
      h.NewTurn = (i % 7) == 0;
      auto res = r.Pick(i % 2 ? "claude" : "codex", h);
      if (res && i % 3 == 0) r.ReportUsage(h.SessionKey, res->Endpoint.ID, UsageInfo{500, 50, 0, 0, true});
      benchmark::DoNotOptimize(res);
    }
  }
  state.counters["rss_growth_kb"] = static_cast<double>(RssKB() - before);
  state.counters["round_entries"] = static_cast<double>(r.RoundEntries());
  state.counters["affinity_entries"] = static_cast<double>(r.AffinityEntries());
  state.counters["ns_per_pick"] =
      benchmark::Counter(1e6 * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// One iteration already holds a million picks. With more, before would be overwritten each time
// and the growth would cover just the last one.
BENCHMARK(BM_PickBounded)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
