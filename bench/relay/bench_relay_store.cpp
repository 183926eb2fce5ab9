// The channel store's read path as the gateway uses it: ListEndpoints and
// GetToolMapping copy the list under the shared lock on every routed
// request. Measured with 8 reader threads over 20 user channels, once alone
// and once while a writer thread saves a channel again and again (each save
// seals the keys and rewrites the file under the exclusive lock).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "relay/store.h"

namespace {

using deck::relay::RelayEndpoint;
using deck::relay::Store;

std::string TempFolder(const char* name) {
  const char* base = std::getenv("BENCH_DIR");
  std::string tmpl = std::string(base ? base : "/tmp") + "/" + name + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

RelayEndpoint Sample(int i) {
  RelayEndpoint e;
  e.ID = "relay-" + std::to_string(1000000000000000 + i);
  e.Name = "渠道 " + std::to_string(i);
  e.Kind = "custom";
  e.URL = "https://relay-" + std::to_string(i) + ".example.com/v1";
  e.APIKey = "sk-" + std::string(48, 'a' + i % 26);
  e.ExtraKeys = {"sk-" + std::string(48, 'b'), "sk-" + std::string(48, 'c')};
  e.UpstreamProtocol = i % 3 ? "openai" : "anthropic";
  e.WireNames = {{"claude-sonnet-4-5", "anthropic/claude-sonnet-4-5"}};
  e.LatencyMs = 300 + i;
  e.Healthy = true;
  return e;
}

Store& Shared() {
  static std::unique_ptr<Store> store = [] {
    // Keys are sealed under a master key of the benchmark's own.
    ::setenv("XDG_DATA_HOME", TempFolder("bench-relay-keys").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    auto s = deck::relay::NewStore(TempFolder("bench-relay"));
    if (!s) std::abort();
    for (int i = 0; i < 20; ++i) {
      if (!(*s)->SaveEndpoint(Sample(i))) std::abort();
    }
    if (!(*s)->SaveToolMapping({{"claude", "relay-a"}, {"codex", "relay-b"}, {"gemini", "relay-c"}})) std::abort();
    return std::move(*s);
  }();
  return *store;
}

std::atomic<int64_t> g_saves{0};

void BM_ListEndpoints(benchmark::State& state) {
  Store& store = Shared();
  const bool with_writer = state.range(0) != 0;
  std::jthread writer;
  if (with_writer && state.thread_index() == 0) {
    g_saves = 0;
    writer = std::jthread([&store](std::stop_token stop) {
      RelayEndpoint e = Sample(7);
      while (!stop.stop_requested()) {
        e.LatencyMs++;
        if (!store.SaveEndpoint(e)) std::abort();
        g_saves++;
      }
    });
  }
  int64_t n = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto list = store.ListEndpoints();
    auto mapping = store.GetToolMapping();
    benchmark::DoNotOptimize(list);
    benchmark::DoNotOptimize(mapping);
    ++n;
  }
  // What one request waits for the copy, from each reader's own clock.
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  state.counters["reader_ns_per_op"] = benchmark::Counter(n ? ns / static_cast<double>(n) : 0,
                                                          benchmark::Counter::kAvgThreads);
  if (writer.joinable()) {
    writer.request_stop();
    writer.join();
    state.counters["saves"] = static_cast<double>(g_saves.load());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ListEndpoints)
    ->ArgName("writer")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
