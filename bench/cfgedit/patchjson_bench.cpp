// PatchJSON of one key in a 1 MiB agent settings file, beside what a whole
// parse and re-serialise with nlohmann costs on the same content.
//   build/bench/cfgedit/bench_cfgedit
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "cfgedit/jsonedit.h"

namespace {

// A settings file of about size bytes: a long allow list (what grows in real
// files), some environment variables, hooks and MCP servers; with comments
// every few lines when commented is set.
std::string SettingsFile(size_t size, bool commented) {
  std::string s = "{\n";
  if (commented) s += "  // Claude Code user settings\n";
  s += "  \"model\": \"opus\",\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:19090\",\n";
  s += "    \"DISABLE_TELEMETRY\": \"1\"\n  },\n";
  s += "  \"hooks\": {\n    \"PreToolUse\": [\n      {\"matcher\": \"Bash\", \"hooks\": [{\"type\": \"command\", ";
  s += "\"command\": \"kavra-deck --bashguard\"}]}\n    ]\n  },\n";
  s += "  \"mcpServers\": {\n    \"files\": {\"command\": \"npx\", \"args\": [\"-y\", \"files-server\"]}\n  },\n";
  s += "  \"permissions\": {\n    \"allow\": [\n";
  for (int i = 0; s.size() < size; ++i) {
    if (commented && i % 8 == 0) s += "      // project " + std::to_string(i / 8) + "\n";
    s += "      \"Bash(npm run test:" + std::to_string(i) + ":*)\",\n";
  }
  s += "      \"Read(~/.zshrc)\"\n    ]\n  }\n}\n";
  return s;
}

constexpr size_t kSize = 1 << 20;

void BM_PatchJSONOneKey(benchmark::State& state) {
  const std::string text = SettingsFile(kSize, state.range(0) != 0);
  const std::vector<deck::cfgedit::KV> sets{{{"env", "ANTHROPIC_MODEL"}, "sonnet", false}};
  for (auto _ : state) {
    auto out = deck::cfgedit::PatchJSON(text, sets);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PatchJSONOneKey)->ArgName("commented")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)
    ->Repetitions(10)->ReportAggregatesOnly(true);

void BM_NlohmannParseDump(benchmark::State& state) {
  const std::string text = SettingsFile(kSize, false);
  for (auto _ : state) {
    auto j = nlohmann::ordered_json::parse(text);
    j["env"]["ANTHROPIC_MODEL"] = "sonnet";
    std::string out = j.dump(2);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseDump)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
