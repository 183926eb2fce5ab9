// The line diff every plan carries, and one whole transaction of two files.
#include <benchmark/benchmark.h>

#include <string>

#include "base/files.h"
#include "base/testutil.h"
#include "configapply/applier.h"
#include "configapply/diff.h"

namespace {

// A settings-like text of n lines, and the same with one line changed in the middle.
std::pair<std::string, std::string> Texts(int n) {
  std::string before, after;
  for (int i = 0; i < n; ++i) {
    std::string n_text = std::to_string(i);
    std::string line = "    \"permission-" + n_text + "\": \"Bash(npm run test:" + n_text + ")\",\n";
    before += line;
    after += i == n / 2 ? "    \"changed\": true,\n" : line;
  }
  return {before, after};
}

void BM_UnifiedDiff(benchmark::State& state) {
  auto [before, after] = Texts(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(deck::configapply::UnifiedDiff(before, after, 3));
  // Whole KiB of the old text, rounded down: 100 lines are 4580 bytes, shown as 4 KiB, and 4000
  // lines are 197780 bytes, shown as 193 KiB.
  state.SetLabel(std::to_string(before.size() / 1024) + " KiB");
}
BENCHMARK(BM_UnifiedDiff)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_DiffSummary(benchmark::State& state) {
  auto [before, after] = Texts(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(deck::configapply::DiffSummary(before, after));
}
BENCHMARK(BM_DiffSummary)->Arg(4000)->Unit(benchmark::kMillisecond);

// Journal record, two atomic writes, read-back, commit.
void BM_ApplyTwoFiles(benchmark::State& state) {
  // The journal and both target files share this folder.
  deck::testutil::TempDir dir("bench-configapply");
  auto store = deck::configapply::NewStoreAt(deck::JoinPath(dir.path(), "journal"));
  if (!store) {
    state.SkipWithError(store.error().what());
    return;
  }
  deck::configapply::Applier applier(*store);
  auto [text_a, text_b] = Texts(200);
  std::string a = deck::JoinPath(dir.path(), "a.json"), b = deck::JoinPath(dir.path(), "b.toml");
  std::string cur_a, cur_b;
  int n = 0;
  for (auto _ : state) {
    // The pass number at the end makes every new text differ from the last one, so no pass applies
    // an unchanged file. The increment comes in the second initializer, so both files get the same
    // number.
    std::string next_a = text_a + std::to_string(n), next_b = text_b + std::to_string(n++);
    deck::configapply::ChangePlan plan;
    plan.ID = "bench";
    // The first pass has no current text and creates the files; later passes update them, giving
    // the text of the pass before as the old content.
    plan.Changes = {{a, cur_a.empty() ? "create" : "update", cur_a, next_a, 0, "", ""},
                    {b, cur_b.empty() ? "create" : "update", cur_b, next_b, 0, "", ""}};
    auto r = applier.Apply(plan);
    if (!r.Success) {
      state.SkipWithError(r.RawError.c_str());
      return;
    }
    // Moved on only after a successful apply, so the next plan's old content is what this one
    // wrote.
    cur_a = next_a;
    cur_b = next_b;
  }
}
BENCHMARK(BM_ApplyTwoFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
