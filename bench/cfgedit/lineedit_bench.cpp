// The TOML and YAML editors on files larger than real ones: a Codex
// config.toml with many project tables, and an aider .aider.conf.yml with
// many top-level keys, each with a comment above.
//   build/bench/cfgedit/bench_cfgedit --benchmark_filter='TOML|YAML'
#include <benchmark/benchmark.h>

#include <string>

#include "cfgedit/toml_doc.h"
#include "cfgedit/yaml_edit.h"

namespace {

// The provider table with the base_url to be replaced comes first. Each project then adds a
// comment, a table with a quoted key and an array spread over four lines, so an editor must cope
// with values longer than one line.
std::string CodexConfig(int projects) {
  std::string s = "# Codex\nmodel = \"gpt-5\"\n\n[model_providers.deck]\nname = \"Deck\"\n";
  s += "base_url = \"http://127.0.0.1:19090/v1\"\n";
  for (int i = 0; i < projects; ++i) {
    s += "\n# project " + std::to_string(i) + "\n[projects.\"/home/me/src/p" + std::to_string(i) + "\"]\n";
    s += "trust_level = \"trusted\"\nargs = [\n  \"-y\",\n  \"x\",\n]\n";
  }
  return s;
}

// The keys are k0, k1 and so on, so none of them matches a key that the benchmarks patch.
std::string AiderConfig(int keys) {
  std::string s = "# aider\n";
  for (int i = 0; i < keys; ++i) s += "# about k" + std::to_string(i) + "\nk" + std::to_string(i) + ": value-" + std::to_string(i) + "\n";
  return s;
}

void BM_TOMLDocSetAndWrite(benchmark::State& state) {
  const std::string text = CodexConfig(static_cast<int>(state.range(0)));
  state.counters["bytes"] = static_cast<double>(text.size());
  for (auto _ : state) {
    // Parsed anew on each pass, since Set changes the document and a second pass would otherwise
    // start from the edited one.
    auto doc = deck::cfgedit::ParseTOMLDoc(text);
    doc.Set({"model_providers", "deck"}, "base_url", deck::cfgedit::TOMLString("http://127.0.0.1:19091/v1"));
    // The value is passed as TOML source, quotes included; TOMLString does the quoting in the call
    // above. The generated text has model but no model_provider, so this key is new.
    doc.Set({}, "model_provider", "\"deck\"");
    benchmark::DoNotOptimize(doc.String());
  }
}
BENCHMARK(BM_TOMLDocSetAndWrite)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_PatchYAMLTopTwoKeys(benchmark::State& state) {
  const std::string text = AiderConfig(static_cast<int>(state.range(0)));
  state.counters["bytes"] = static_cast<double>(text.size());
  for (auto _ : state) {
    // Both keys go into one call, and text stays unchanged, so every pass patches the same input.
    auto out = deck::cfgedit::PatchYAMLTop(text, {{"openai-api-key", "sk-x"}, {"openai-api-base", "http://h/v1"}});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PatchYAMLTopTwoKeys)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_PatchYAMLOneKey(benchmark::State& state) {
  const std::string text = AiderConfig(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Here a key is given as a path, in this case of one element, where PatchYAMLTop takes a plain
    // name.
    auto out = deck::cfgedit::PatchYAML(text, {{{"openai-api-key"}, "sk-x"}});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PatchYAMLOneKey)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
