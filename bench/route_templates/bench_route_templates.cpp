// Route templates on request: every priced record of the last week is priced
// once per channel that has a multiplier or a custom price, so the cost grows
// with channels x records. Measures the fact gathering plus the three drafts.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/gateway/route_templates.h"
#include "pricing/pricing.h"

namespace {

using namespace deck;

void BM_RouteTemplates(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const int records = static_cast<int>(state.range(1));
  std::vector<relay::RelayEndpoint> list;
  pricing::Rules rules;
  for (int i = 0; i < channels; ++i) {
    relay::RelayEndpoint e;
    e.ID = "ch-" + std::to_string(i);
    e.Name = "Channel " + std::to_string(i);
    e.LatencyMs = 100 + i;
    list.push_back(e);
    rules.ChannelMultipliers["channel " + std::to_string(i)] = 0.8 + 0.05 * i;
  }
  const char* models[] = {"claude-fable-5-1-20261001", "gpt-5", "deepseek-chat", "unpriced-model"};
  std::vector<metering::Record> recs(records);
  for (int i = 0; i < records; ++i) {
    auto& r = recs[i];
    r.Model = models[i % 4];
    r.ServedBy = list[i % channels].Name;
    r.StatusCode = i % 17 == 0 ? 502 : 200;
    r.TokensIn = 1200 + i % 300;
    r.TokensOut = 300 + i % 50;
    r.CacheReadTokens = i % 3 == 0 ? 4000 : 0;
  }
  std::map<std::string, relay::CircuitState> snapshot;
  for (auto _ : state) {
    auto tc = app::buildTemplateChannels(list, snapshot, recs, rules);
    auto ts = app::BuildRouteTemplates(tc);
    benchmark::DoNotOptimize(ts);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(channels) * records);
}

BENCHMARK(BM_RouteTemplates)
    ->ArgsProduct({{2, 8, 32}, {1000, 20000}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
