// The start-up refresh of the tool download manifest when the cache is fresh
// (no hub request): read and parse the cache, hold the unreleased tools back,
// check every download, lay the overrides over it. It runs once per start and
// after each override edit, so it only has to stay far below the start-up budget.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/files.h"
#include "base/time.h"
#include "toolmanifest/manifest.h"

namespace {

namespace tm = deck::toolmanifest;

// A hub manifest of every catalogue tool, each with three platform downloads.
tm::Manifest BigManifest() {
  tm::Manifest m;
  m.generated_at = "2026-04-02T00:00:00Z";
  for (int i = 0; i < 72; ++i) {
    tm::ToolEntry e{.type = "binary", .latest_version = "1.2." + std::to_string(i), .status = "stable"};
    for (const char* p : {"windows/amd64", "linux/amd64", "darwin/arm64"}) {
      e.platforms[p] = {"https://dl.example/tool-" + std::to_string(i) + "/" + p, std::string(64, 'a')};
    }
    m.tools["tool-" + std::to_string(i)] = std::move(e);
  }
  return m;
}

void BM_FetchFromFreshCache(benchmark::State& state) {
  char tmpl[] = "/tmp/bench-toolmanifest-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  (void)tm::writeCache(deck::JoinPath(dir, tm::kCacheFile), BigManifest());
  (void)tm::SetOverride(dir, "tool-1", {.type = "npm", .npm_package = "tool-1", .latest_version = "2.0.0"});
  for (auto _ : state) {
    auto m = tm::Fetch(deck::Context(), "http://127.0.0.1:1", dir);
    benchmark::DoNotOptimize(m);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FetchFromFreshCache)->Unit(benchmark::kMicrosecond);

void BM_Merge(benchmark::State& state) {
  const tm::Manifest m = BigManifest();
  tm::OverridesFile o;
  o.tools["tool-1"] = {.type = "npm", .npm_package = "tool-1"};
  for (auto _ : state) benchmark::DoNotOptimize(tm::Merge(&m, &o));
}
BENCHMARK(BM_Merge)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
