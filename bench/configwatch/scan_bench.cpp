// What one polling pass of the drift watcher costs: eleven unchanged tool
// files of a few KiB each, and the same with one of them at the 4 MiB cap.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "configwatch/configwatch.h"

namespace {

std::string MakeFolder() {
  char tmpl[] = "/tmp/bench-configwatch-XXXXXX";
  return mkdtemp(tmpl);
}

void Put(const std::string& path, size_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
}

void RunScan(benchmark::State& state, size_t big) {
  std::string dir = MakeFolder();
  deck::configwatch::WatchList list;
  for (int i = 0; i < 11; ++i) {
    std::string path = dir + "/home/tool" + std::to_string(i) + "/config.json";
    Put(path, i == 0 && big > 0 ? big : 4096);
    list["tool" + std::to_string(i)] = path;
  }
  auto w = deck::configwatch::Init(list, dir + "/data", std::chrono::seconds(20));
  if (!w) {
    state.SkipWithError(w.error().what());
    return;
  }
  for (auto _ : state) (*w)->Scan();
  deck::configwatch::ResetForTest();
  std::filesystem::remove_all(dir);
}

void BM_ScanElevenSmallFiles(benchmark::State& state) { RunScan(state, 0); }
void BM_ScanWithOneFileAtTheCap(benchmark::State& state) { RunScan(state, deck::configwatch::kHashSizeLimit); }

BENCHMARK(BM_ScanElevenSmallFiles)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanWithOneFileAtTheCap)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
