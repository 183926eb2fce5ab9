// One sampled request body measured by contextdiet::Analyze (raw spans of
// the text), beside parsing the same body into an nlohmann tree (what a
// tree-building analysis would pay before measuring anything), and the
// Observe call of a tool sampled within the last second (the common case on
// the request path).
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "contextdiet/contextdiet.h"

namespace {

// A Claude Code-like request: a system prompt, a conversation padded to
// `size` bytes and forty tool definitions of one MCP server.
std::string body(size_t size) {
  nlohmann::json tools = nlohmann::json::array();
  for (int i = 0; i < 40; ++i) {
    tools.push_back({{"name", "mcp__big__tool_" + std::to_string(i)},
                     {"description", std::string(600, 'd')},
                     {"input_schema", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}});
  }
  nlohmann::json b{{"model", "claude-sonnet-4-5"},
                   {"system", std::string(4000, 's')},
                   {"messages", nlohmann::json::array({{{"role", "user"}, {"content", ""}}})},
                   {"tools", tools}};
  const size_t base = b.dump().size();
  b["messages"][0]["content"] = std::string(size > base ? size - base : 0, 'x');
  return b.dump();
}

void BM_Analyze(benchmark::State& state) {
  const std::string b = body(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(deck::contextdiet::Analyze(b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}

void BM_NlohmannTree(benchmark::State& state) {
  const std::string b = body(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}

void BM_ObserveWithinGap(benchmark::State& state) {
  const std::string b = body(50 * 1024);
  deck::contextdiet::Collector c(std::chrono::hours(1), 200);
  c.Observe("claude", b);
  for (auto _ : state) c.Observe("claude", b);
}

BENCHMARK(BM_Analyze)->Arg(50 * 1024)->Arg(5 * 1024 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannTree)->Arg(50 * 1024)->Arg(5 * 1024 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ObserveWithinGap)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
