// The metering store's write path with a busy day: today's file already holds
// 50,000 records, and every 100th Record wakes the writer thread, which
// appends the batch to the file. Reports the mean cost per Record and the
// longest single Record call (what a request waits for), and the same
// without a day file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "metering/metering.h"

namespace {

using deck::metering::Record;

std::string TempFolder() {
  const char* base = std::getenv("BENCH_DIR");
  std::string tmpl = std::string(base ? base : "/tmp") + "/bench-metering-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

Record Sample(int i) {
  Record r;
  r.AppID = "app-" + std::to_string(i % 5);
  r.Model = i % 2 ? "claude-sonnet-4-5-20250929" : "gpt-5.1-codex";
  r.TokensIn = 1200 + i % 300;
  r.TokensOut = 400 + i % 200;
  r.LatencyMs = 900 + i % 1000;
  r.StatusCode = 200;
  r.CacheReadTokens = 20000;
  r.CacheCreateTokens = 1500;
  r.ServedBy = "relay-a";
  r.MatchedBy = "rule:default";
  r.TTFTMs = 350;
  r.OutputTPS = 61.5;
  r.Streaming = true;
  r.Timestamp = deck::Now();
  return r;
}

void BM_Record(benchmark::State& state) {
  const int existing = static_cast<int>(state.range(0));
  const std::string dir = TempFolder();
  {
    std::vector<Record> seed;
    seed.reserve(existing);
    for (int i = 0; i < existing; ++i) seed.push_back(Sample(i));
    auto m = deck::JoinPath(dir, "metering");
    if (!deck::MkdirAll(m)) std::abort();
    FILE* f = std::fopen(deck::JoinPath(m, deck::metering::DateKey(deck::Now()) + ".json").c_str(), "w");
    const std::string text = deck::metering::EncodeRecords(seed);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
  }
  auto store = deck::metering::NewStore(dir, {nullptr, std::chrono::milliseconds(0)});
  if (!store) std::abort();
  double worst_ms = 0;
  int i = 0;
  for (auto _ : state) {
    Record r = Sample(i++);
    const auto t0 = std::chrono::steady_clock::now();
    (*store)->Record(std::move(r));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    worst_ms = std::max(worst_ms, ms);
  }
  state.counters["longest_stall_ms"] = worst_ms;
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
  store->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Record)->Arg(0)->Arg(50000)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
