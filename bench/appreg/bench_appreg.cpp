// The gateway looks every request's token up in the app registry, from many
// threads at once; the lookup must stay a shared-lock map probe.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "appreg/appreg.h"
#include "base/files.h"

namespace {

struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/bench-appreg-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // Sealing keys and the registry stay in the temporary folder.
    restore = std::make_unique<deck::EnvLookupRestore>(
        deck::SetEnvLookupForTest(deck::EnvFromMap({{"HOME", dir}, {"XDG_DATA_HOME", dir + "/data"}})));
    reg = deck::appreg::NewRegistry(dir).registry;
    for (int i = 0; i < 85; ++i) (void)reg->Register("app " + std::to_string(i), "", "");
    for (const auto& a : reg->List()) tokens.push_back(a.token);
  }
  ~Fixture() {
    reg.reset();
    restore.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<deck::EnvLookupRestore> restore;
  std::unique_ptr<deck::appreg::Registry> reg;
  std::vector<std::string> tokens;
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_LookupByToken(benchmark::State& state) {
  auto& f = F();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.reg->LookupByToken(f.tokens[i++ % f.tokens.size()]));
  }
}
BENCHMARK(BM_LookupByToken)->ThreadRange(1, 8)->UseRealTime();

void BM_LookupUnknownToken(benchmark::State& state) {
  auto& f = F();
  const std::string missing = "sk-deck-00000000000000000000000000000000";
  for (auto _ : state) benchmark::DoNotOptimize(f.reg->LookupByToken(missing));
}
BENCHMARK(BM_LookupUnknownToken);

// Per request as well, but saving at most every 30 s: almost always memory only.
void BM_TouchLastSeen(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) f.reg->TouchLastSeen("codex");
}
BENCHMARK(BM_TouchLastSeen);

}  // namespace

BENCHMARK_MAIN();
