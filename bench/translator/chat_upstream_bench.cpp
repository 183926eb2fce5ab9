// Cost of sending Chat requests to an Anthropic-protocol channel: one long
// Codex-sized Chat request into a Messages body, an Anthropic event stream of
// many small deltas back into Chat chunks, and the tool-schema rewrites on a
// body they leave alone and on one they change.
#include <benchmark/benchmark.h>

#include <string>

#include "translator/anthropic_upstream.h"
#include "translator/stream_chat.h"
#include "translator/toolschema.h"

namespace deck::translator {
namespace {

std::string Schema(bool with_enums) {
  return with_enums
             ? R"({"type":"object","properties":{"path":{"type":"string","description":"File to read"},"mode":{"enum":["r","w","a"]},"level":{"enum":[1,2,3]}},"required":["path"]})"
             : R"({"type":"object","properties":{"path":{"type":"string","description":"File to read"},"offset":{"type":"integer"},"limit":{"type":"integer"}},"required":["path"]})";
}

// A long agent conversation in the Chat dialect: a big system prompt, 17
// tools, 200 turns of text, tool calls and tool results.
std::string BigChatRequest(bool with_enums = false) {
  std::string tools;
  for (int i = 0; i < 17; ++i) {
    if (i > 0) tools += ',';
    tools += R"({"type":"function","function":{"name":"tool)" + std::to_string(i) +
             R"(","description":"Does a thing with files and the shell.","parameters":)" + Schema(with_enums) + "}}";
  }
  std::string msgs = R"({"role":"system","content":")" + std::string(12000, 's') +
                     R"("},{"role":"user","content":"Fix the failing test in the parser package."})";
  for (int i = 0; i < 100; ++i) {
    const std::string id = "call_" + std::to_string(i);
    msgs += R"(,{"role":"assistant","content":"Let me look at the next file.","tool_calls":[{"id":")" + id +
            R"(","type":"function","function":{"name":"tool1","arguments":"{\"path\":\"src/parser/file)" +
            std::to_string(i) + R"(.go\"}"}}]})";
    msgs += R"(,{"role":"tool","tool_call_id":")" + id + R"(","content":")" + std::string(2000, 'x') + R"("})";
  }
  return R"({"model":"claude-sonnet-4-5","stream":true,"reasoning_effort":"medium","tools":[)" + tools +
         R"(],"messages":[)" + msgs + "]}";
}

void BM_ChatToAnthropicRequest(benchmark::State& state) {
  const std::string body = BigChatRequest();
  for (auto _ : state) {
    auto out = ChatToAnthropicRequest(body);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ChatToAnthropicRequest)->Unit(benchmark::kMillisecond);

std::string AnthropicStream(int deltas) {
  std::string s =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\",\"model\":\"claude\","
      "\"usage\":{\"input_tokens\":10,\"output_tokens\":1}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":"
      "\"text\",\"text\":\"\"}}\n\n";
  for (int i = 0; i < deltas; ++i) {
    s += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
         "\"text_delta\",\"text\":\"word \"}}\n\n";
  }
  s += "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":"
       "{\"output_tokens\":2000}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return s;
}

void BM_AnthropicToChatStream(benchmark::State& state) {
  const std::string sse = AnthropicStream(2000);
  char buf[4096];
  for (auto _ : state) {
    AnthropicToChatStream s(NewStringBody(sse, 1400), "claude", true);
    size_t total = 0;
    for (;;) {
      auto n = s.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_AnthropicToChatStream)->Unit(benchmark::kMillisecond);

const std::vector<SchemaFlavor> kAllFlavors{kFlavorEnumNeedsType, kFlavorNullEscape, kFlavorOneOfToAnyOf,
                                            kFlavorObjectRoot};

// The common case: nothing to rewrite, so each flavour is one byte search.
void BM_SanitizeToolSchemasNothingToDo(benchmark::State& state) {
  const std::string body = BigChatRequest();
  for (auto _ : state) {
    auto out = SanitizeToolSchemas(body, kAllFlavors);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SanitizeToolSchemasNothingToDo)->Unit(benchmark::kMicrosecond);

// 34 bare enums in 17 tools: the body is parsed, walked and spliced.
void BM_SanitizeToolSchemasEnums(benchmark::State& state) {
  const std::string body = BigChatRequest(true);
  for (auto _ : state) {
    auto out = SanitizeToolSchemas(body, {kFlavorEnumNeedsType});
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SanitizeToolSchemasEnums)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace deck::translator

BENCHMARK_MAIN();
