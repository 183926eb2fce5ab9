// Cost of the Gemini and Responses routes: a Codex-sized Responses request
// into Chat, and a Chat event stream of many small deltas into Gemini chunks
// and into Responses events.
#include <benchmark/benchmark.h>

#include <string>

#include "translator/responses.h"
#include "translator/stream_gemini.h"
#include "translator/stream_responses.h"

namespace deck::translator {
namespace {

class NullWriter final : public ClientWriter {
 public:
  Result<void> Write(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  size_t bytes = 0;
};

// A long Codex session: instructions, 20 tools, 100 rounds of reasoning,
// a shell call and its output.
std::string CodexRequest() {
  std::string tools;
  for (int i = 0; i < 20; ++i) {
    if (i > 0) tools += ',';
    tools += R"({"type":"function","name":"tool)" + std::to_string(i) +
             R"(","description":"Runs a thing.","parameters":{"type":"object","properties":{"cmd":{"type":"array","items":{"type":"string"}}}}})";
  }
  std::string input = R"({"role":"user","content":[{"type":"input_text","text":"Fix the failing test."}]})";
  for (int i = 0; i < 100; ++i) {
    const std::string id = "call_" + std::to_string(i);
    input += R"(,{"type":"reasoning","summary":[],"encrypted_content":"kavra-rc1:)" + std::string(400, 'Q') + R"("})";
    input += R"(,{"type":"function_call","call_id":")" + id + R"(","name":"tool1","arguments":"{\"cmd\":[\"rg\",\"parser\"]}"})";
    input += R"(,{"type":"function_call_output","call_id":")" + id + R"(","output":")" + std::string(2000, 'x') + R"("})";
  }
  return R"({"model":"gpt-5-codex","stream":true,"instructions":")" + std::string(12000, 's') + R"(","tools":[)" +
         tools + R"(],"input":[)" + input + "]}";
}

void BM_ResponsesRequestToOpenAI(benchmark::State& state) {
  const std::string body = CodexRequest();
  for (auto _ : state) {
    ResponsesRequest req;
    if (!Unmarshal(body, req)) state.SkipWithError("decode");
    auto chat = ResponsesRequestToOpenAI(&req);
    if (!chat) state.SkipWithError("convert");
    std::string out = Marshal(chat->Request);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ResponsesRequestToOpenAI)->Unit(benchmark::kMillisecond);

// 2000 content deltas of a few words each, then usage and [DONE].
std::string ChatStream() {
  std::string s;
  for (int i = 0; i < 2000; ++i) {
    s += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"some words )" +
         std::to_string(i) + R"("},"finish_reason":null}]})" + "\n\n";
  }
  s += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n\n";
  s += R"(data: {"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2000,"total_tokens":2010}})" "\n\ndata: [DONE]\n\n";
  return s;
}

std::unique_ptr<Ticker> NoTicker(std::chrono::nanoseconds, std::function<void()>) {
  return std::make_unique<Ticker>();
}

void BM_GeminiStreamTranslator(benchmark::State& state) {
  const std::string sse = ChatStream();
  for (auto _ : state) {
    auto t = NewGeminiStreamTranslator("gemini-2.5-pro");
    t.Env.ticker = NoTicker;
    auto body = NewStringBody(sse, 1400);  // about one TCP segment per read
    NullWriter w;
    if (!t.Run(*body, w)) state.SkipWithError("run");
    benchmark::DoNotOptimize(w.bytes);
  }
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_GeminiStreamTranslator)->Unit(benchmark::kMillisecond);

void BM_ResponsesStreamTranslator(benchmark::State& state) {
  const std::string sse = ChatStream();
  for (auto _ : state) {
    auto t = NewResponsesStreamTranslator("gpt-5-codex", {});
    t.Env.ticker = NoTicker;
    auto body = NewStringBody(sse, 1400);
    NullWriter w;
    if (!t.Run(*body, w)) state.SkipWithError("run");
    benchmark::DoNotOptimize(w.bytes);
  }
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_ResponsesStreamTranslator)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace deck::translator

BENCHMARK_MAIN();
