// The wire adaptation on the gateway's request path: ApplyExtraBody on a chat
// request of a few sizes, with an extra field that is added (decode and
// encode) and with no extra fields (the body is handed back), and WireName.
//   build/bench/provider/bench_provider
#include <benchmark/benchmark.h>

#include <string>

#include "provider/wire.h"

namespace {

// A chat request of about size bytes: a system prompt, a tool and turns of text.
std::string ChatBody(size_t size) {
  std::string s = R"({"model":"claude-sonnet-4","stream":true,"max_tokens":8192,"temperature":0.70,)";
  s += R"("tools":[{"type":"function","function":{"name":"read_file","parameters":{"type":"object",)";
  s += R"("properties":{"path":{"type":"string"}},"required":["path"]}}}],"messages":[)";
  s += R"({"role":"system","content":"You are a coding agent. Follow the repository's conventions."})";
  for (int i = 0; s.size() < size; ++i) {
    s += R"(,{"role":")";
    s += i % 2 == 0 ? "user" : "assistant";
    s += R"(","content":"Turn )" + std::to_string(i) +
         R"(: please look at src/main.cpp and explain the start-up order \u00e9 in detail."})";
  }
  s += "]}";
  return s;
}

void BM_ApplyExtraBodyAdds(benchmark::State& state) {
  const std::string body = ChatBody(static_cast<size_t>(state.range(0)));
  deck::provider::WireSpec w;
  w.ExtraBody = {{"metadata", R"({"user_id":"deck-${sessionId}"})"}, {"!reasoning_effort", R"("high")"}};
  for (auto _ : state) benchmark::DoNotOptimize(w.ApplyExtraBody(body, "session-0123456789"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ApplyExtraBodyAdds)->Arg(2 << 10)->Arg(64 << 10)->Arg(1 << 20);

void BM_ApplyExtraBodyNone(benchmark::State& state) {
  const std::string body = ChatBody(static_cast<size_t>(state.range(0)));
  deck::provider::WireSpec w;
  for (auto _ : state) benchmark::DoNotOptimize(w.ApplyExtraBody(body, "s"));
}
BENCHMARK(BM_ApplyExtraBodyNone)->Arg(64 << 10);

void BM_WireName(benchmark::State& state) {
  deck::provider::WireSpec w;
  for (int i = 0; i < 64; ++i) w.WireNames["model-" + std::to_string(i)] = "upstream/model-" + std::to_string(i);
  const std::string exact = "model-42";
  const std::string folded = " MODEL-63 ";
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.WireName(exact));
    benchmark::DoNotOptimize(w.WireName(folded));
  }
}
BENCHMARK(BM_WireName);

}  // namespace

BENCHMARK_MAIN();
