// Cost of the Anthropic route's conversions: one Claude Code-sized request
// into Chat, and a Chat event stream of many small deltas into Anthropic events.
#include <benchmark/benchmark.h>

#include <string>

#include "translator/anthropic.h"
#include "translator/stream_anthropic.h"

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

// A long agent conversation: a big system prompt, 17 tools, 200 turns of
// text, tool calls and tool results.
std::string BigRequest() {
  std::string schema = R"({"type":"object","properties":{"path":{"type":"string","description":"File to read"},"offset":{"type":"integer"},"limit":{"type":"integer"}},"required":["path"]})";
  std::string tools;
  for (int i = 0; i < 17; ++i) {
    if (i > 0) tools += ',';
    tools += R"({"name":"tool)" + std::to_string(i) + R"(","description":"Does a thing with files and the shell.","input_schema":)" + schema + "}";
  }
  std::string msgs = R"({"role":"user","content":"Fix the failing test in the parser package."})";
  for (int i = 0; i < 100; ++i) {
    const std::string id = "toolu_" + std::to_string(i);
    msgs += R"(,{"role":"assistant","content":[{"type":"text","text":"Let me look at the next file to see what the parser does there."},{"type":"tool_use","id":")" +
            id + R"(","name":"tool1","input":{"path":"src/parser/file)" + std::to_string(i) + R"(.go"}}]})";
    msgs += R"(,{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id + R"(","content":")" +
            std::string(2000, 'x') + R"("}]})";
  }
  return R"({"model":"claude-sonnet-4-5","max_tokens":32000,"stream":true,"system":[{"type":"text","text":")" +
         std::string(12000, 's') + R"("}],"tools":[)" + tools + R"(],"messages":[)" + msgs + "]}";
}

void BM_RequestToOpenAI(benchmark::State& state) {
  const std::string body = BigRequest();
  for (auto _ : state) {
    AnthropicRequest req;
    if (!Unmarshal(body, req)) state.SkipWithError("decode");
    auto chat = RequestToOpenAI(&req);
    std::string out = Marshal(*chat);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RequestToOpenAI)->Unit(benchmark::kMillisecond);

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

void BM_StreamTranslator(benchmark::State& state) {
  const std::string sse = ChatStream();
  for (auto _ : state) {
    StreamTranslator t;
    t.ID = "msg_bench";
    t.Env.ticker = [](std::chrono::nanoseconds, std::function<void()>) { return std::make_unique<Ticker>(); };
    auto body = NewStringBody(sse, 1400);  // about one TCP segment per read
    NullWriter w;
    if (!t.Run(*body, w)) state.SkipWithError("run");
    benchmark::DoNotOptimize(w.bytes);
  }
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_StreamTranslator)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace deck::translator

BENCHMARK_MAIN();
