// What crash safety costs a state-file save: WriteFile (temp file, fsync,
// rename, folder fsync) of a 64 KiB JSON document next to a plain
// write+rename and a write+fsync+rename of the same bytes, in one run on the
// same folder.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "atomicfile/atomicfile.h"

namespace {

constexpr size_t kDocSize = 64 * 1024;

std::string& Folder() {
  static std::string dir;
  return dir;
}

// A settings-like JSON document of exactly kDocSize bytes.
const std::string& Document() {
  static const std::string doc = [] {
    std::string s = "{\n  \"channels\": [\n";
    for (int i = 0; s.size() < kDocSize - 256; ++i) {
      if (i > 0) s += ",\n";
      s += "    {\"id\": \"ch-" + std::to_string(i) + "\", \"name\": \"upstream " + std::to_string(i) +
           "\", \"baseUrl\": \"https://api.example.invalid/v1\", \"weight\": " + std::to_string(i % 10) +
           ", \"enabled\": true}";
    }
    s += "\n  ],\n  \"pad\": \"";
    s.append(kDocSize - s.size() - 4, 'x');
    s += "\"\n}\n";
    return s;
  }();
  return doc;
}

void Check(bool ok, benchmark::State& state, const char* what) {
  if (!ok) state.SkipWithError(what);
}

// open, write, [fsync,] close, rename: what a save costs without the extras.
bool WriteRename(const std::string& tmp, const std::string& path, const std::string& data, bool sync) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  if (sync) ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

void BM_AtomicWriteFile(benchmark::State& state) {
  const std::string path = Folder() + "/atomic.json";
  const std::string& doc = Document();
  for (auto _ : state) {
    auto r = deck::atomicfile::WriteFile(path, doc, 0600);
    Check(r.has_value(), state, "WriteFile failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_PlainWriteRename(benchmark::State& state) {
  const std::string path = Folder() + "/plain.json";
  const std::string& doc = Document();
  for (auto _ : state) Check(WriteRename(path + ".tmp", path, doc, false), state, "write+rename failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_WriteFsyncRename(benchmark::State& state) {
  const std::string path = Folder() + "/fsync.json";
  const std::string& doc = Document();
  for (auto _ : state) Check(WriteRename(path + ".tmp", path, doc, true), state, "write+fsync+rename failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// Wall time: the cost is waiting for the disk, not CPU.
BENCHMARK(BM_AtomicWriteFile)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainWriteRename)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteFsyncRename)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // BENCH_DIR picks the disk to measure; the default is a new folder under /tmp.
  const char* base = std::getenv("BENCH_DIR");
  std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/bench-atomicfile-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  Folder() = tmpl;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(Folder(), ec);
  return 0;
}
