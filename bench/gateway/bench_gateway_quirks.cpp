// The learned-repair tables under load and the conversion of a buffered
// Anthropic answer on an Anthropic-protocol channel.
#include <benchmark/benchmark.h>

#include <string>

#include "gateway/anthropic_attempt.h"
#include "gateway/quirks.h"

namespace {

using namespace deck;
using namespace deck::gateway;

// Lookups in a full table, as every attempt makes them (auth mode, plan path).
void BM_LearnedGetFull(benchmark::State& state) {
  static learnedMap<bool>* m = [] {
    auto* t = new learnedMap<bool>();
    for (int i = 0; i < 256; ++i) t->put(learnedKey("https://api.example.com/v1", "model-" + std::to_string(i)), true);
    return t;
  }();
  const std::string hit = learnedKey("https://api.example.com/v1", "model-128");
  const std::string miss = learnedKey("https://api.example.com/v1", "other");
  bool flip = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m->get(flip ? hit : miss));
    flip = !flip;
  }
}
BENCHMARK(BM_LearnedGetFull)->Threads(1)->Threads(8);

// A new key into a full table of fresh entries: the sweep and the eviction.
void BM_LearnedPutEvicting(benchmark::State& state) {
  learnedMap<bool> m;
  for (int i = 0; i < 256; ++i) m.put("k" + std::to_string(i), true);
  int n = 0;
  for (auto _ : state) m.put("n" + std::to_string(n++), true);
}
BENCHMARK(BM_LearnedPutEvicting);

// A buffered Anthropic answer with one text block of the given size turned
// into a Chat completion.
void BM_ConvertBufferedAnswer(benchmark::State& state) {
  const std::string text(static_cast<size_t>(state.range(0)), 'a');
  const std::string body = R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":")" +
                           text + R"("}],"stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":1}})";
  for (auto _ : state) {
    attemptOutcome o;
    o.resp = std::make_unique<http::ClientResponse>(http::NewStringBody(body));
    o.resp->status = 200;
    o.resp->header.Set("Content-Type", "application/json");
    convertAnthropicOutcome(o, "m", false);
    benchmark::DoNotOptimize(o.resp->ReadAll());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ConvertBufferedAnswer)->Arg(4 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
