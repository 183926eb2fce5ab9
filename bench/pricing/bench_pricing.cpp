// Price lookups on the request path: Resolve over the built-in table and over
// a full feed (121 built-in rows plus 2,000 feed rows), for a model near the
// top of the table, one near the end, and one that finds no row (a full scan
// that ends at the fallback price).
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "pricing/pricing.h"

namespace {

using deck::pricing::Resolve;

void InstallFullFeed() {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (int i = 0; i < 2000; ++i) {
    entries.push_back({{"prefix", "vendor" + std::to_string(i % 40) + "-model-" + std::to_string(i)},
                       {"family", "f" + std::to_string(i % 40)},
                       {"tier", i % 10},
                       {"input", 1.0 + i % 7},
                       {"output", 2.0 + i % 11}});
  }
  nlohmann::ordered_json doc{{"schema", 1}, {"version", "2026-10-01"}, {"entries", entries}};
  auto info = deck::pricing::ApplyFeed(deck::json::Marshal(doc, {.indent = ""}));
  if (!info || info->Total != 2121) std::abort();
}

void BM_Resolve(benchmark::State& state, bool feed, const char* model) {
  deck::pricing::ResetForTest();
  if (feed) InstallFullFeed();
  for (auto _ : state) {
    auto r = Resolve(model, "relay-a");
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::to_string(deck::pricing::Meta().Entries) + " rows");
}

BENCHMARK_CAPTURE(BM_Resolve, builtin_first, false, "claude-fable-5-1-20261001");
BENCHMARK_CAPTURE(BM_Resolve, builtin_last, false, "ministral-3-3b-latest");
BENCHMARK_CAPTURE(BM_Resolve, builtin_miss, false, "llama-3.3-70b-instruct");
BENCHMARK_CAPTURE(BM_Resolve, feed_first, true, "claude-fable-5-1-20261001");
BENCHMARK_CAPTURE(BM_Resolve, feed_last, true, "vendor39-model-1999-preview");
BENCHMARK_CAPTURE(BM_Resolve, feed_miss, true, "llama-3.3-70b-instruct");

// Many gateway threads asking at once: no lock, so this should scale.
void BM_ResolveParallel(benchmark::State& state) {
  if (state.thread_index() == 0) {
    deck::pricing::ResetForTest();
    InstallFullFeed();
  }
  for (auto _ : state) {
    auto r = Resolve("vendor39-model-1999-preview", "");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResolveParallel)->Threads(1)->Threads(4)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
