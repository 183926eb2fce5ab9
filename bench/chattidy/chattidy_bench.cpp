// The chat stream tidy on the streaming relay's path, and the cost of one
// telemetry recording on a request thread.
#include <benchmark/benchmark.h>

#include <string>

#include "gateway/tidy.h"
#include "obs/obs.h"

namespace {

// 2000 small content deltas, as a fast model streams them.
std::string stream(bool needsTidy) {
  std::string s;
  for (int i = 0; i < 2000; ++i) {
    s += "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
         "\"model\":\"glm-4.6\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"token ";
    s += std::to_string(i);
    s += needsTidy ? "\",\"reasoning_content\":\"\"},\"finish_reason\":\"\"}]}\n\n"
                   : "\"},\"finish_reason\":null}]}\n\n";
  }
  s += "data: [DONE]\n\n";
  return s;
}

void run(benchmark::State& state, bool needsTidy) {
  const std::string s = stream(needsTidy);
  for (auto _ : state) {
    deck::gateway::chatTidy t;
    size_t out = 0;
    for (size_t pos = 0; pos < s.size(); pos += 1400) out += t.write(std::string_view(s).substr(pos, 1400)).size();
    out += deck::gateway::tidyLines(t.takePending()).size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void BM_TidyPassThrough(benchmark::State& state) { run(state, false); }
void BM_TidyEveryLine(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_TidyPassThrough);
BENCHMARK(BM_TidyEveryLine);

// Nothing listens on the endpoint; the recording itself never waits for export.
void BM_RecordRequest(benchmark::State& state) {
  auto built = deck::obs::New("kavra-deck", "bench", "127.0.0.1:9", {});
  if (!built) {
    state.SkipWithError(built.error().message().c_str());
    return;
  }
  deck::obs::RequestObservation o{.Operation = "messages", .Model = "glm-4.6", .ServedBy = "chan-a",
                                  .MatchedBy = "rule:long", .TokensIn = 1200, .TokensOut = 300,
                                  .StartTime = deck::Now(), .LatencyMs = 850, .StatusCode = 200};
  for (auto _ : state) built->recorder->RecordRequest(o);
  (void)built->shutdown(std::chrono::seconds(1));
}
BENCHMARK(BM_RecordRequest)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
