// Throughput of a plain download: one loopback origin serving a body just
// under the engine threshold, fetched with DownloadFile (64 KiB reads, a
// progress call per chunk, a part file renamed into place) into /tmp, or
// BENCH_DIR when set.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "downloader/downloader.h"
#include "platform/http/client_test_util.h"

namespace {

namespace ct = deck::platform::http::clienttest;

void BM_DownloadFile(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string body(size, 'x');
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  ct::TestServer server([&](int fd, const ct::Request&) { return ct::WriteAll(fd, head) && ct::WriteAll(fd, body); });
  const char* base = std::getenv("BENCH_DIR");
  std::string tmpl = std::string(base ? base : "/tmp") + "/bench-downloader-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    state.SkipWithError("cannot make a folder");
    return;
  }
  const std::string dest = tmpl + "/body.bin";
  int64_t calls = 0;
  deck::downloader::Options opts;
  opts.ProgressFn = [&](int64_t, int64_t, int) { ++calls; };
  for (auto _ : state) {
    auto r = deck::downloader::DownloadFile(deck::Context(), server.Url("/body"), dest, opts);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.counters["progress_calls_per_download"] =
      benchmark::Counter(static_cast<double>(calls) / static_cast<double>(std::max<int64_t>(state.iterations(), 1)));
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}

BENCHMARK(BM_DownloadFile)->Arg(1 << 20)->Arg(63 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
