// The relay of an Anthropic-protocol channel's event stream: lines read
// through the 64 KiB buffer, handed across the reader queue, scanned for
// usage and written to the client unchanged.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "base/fmt.h"
#include "gateway/anthropic_native.h"
#include "gateway/server.h"

namespace {

namespace gw = deck::gateway;
namespace http = deck::platform::http;

// Hands a prepared stream out in chunks of the given size.
class chunksBody final : public http::ResponseBody {
 public:
  // Only a reference to data is kept, so the string must outlive the body; both benchmarks hold
  // theirs outside the timing loop.
  chunksBody(const std::string& data, size_t chunk) : data_(data), chunk_(chunk) {}
  deck::Result<std::optional<std::string>> Next() override {
    // An empty optional marks the end of the stream. With 3000 bytes and a chunk of 1400, the
    // calls give 1400, 1400 and 200 bytes, then the empty optional.
    if (pos_ >= data_.size()) return std::optional<std::string>();
    std::string out = data_.substr(pos_, chunk_);
    pos_ += out.size();
    return std::optional<std::string>(std::move(out));
  }
  void Close() override {}

 private:
  const std::string& data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Counts the bytes it is given and drops them, so the relay is measured without the cost of a
// socket.
class nullWriter final : public http::ResponseWriter {
 public:
  http::Header& header() override { return h_; }
  void WriteHeader(int) override {}
  deck::Result<void> Write(std::string_view d) override {
    bytes += d.size();
    return {};
  }
  deck::Result<void> Flush() override { return {}; }
  size_t bytes = 0;

 private:
  http::Header h_;
};

// Builds a whole answer: message_start with the input usage, the given number of text deltas,
// message_delta with the final output count, then message_stop. Each event is an event line, a
// data line and a blank line.
std::string stream(int deltas) {
  std::string s =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"model\":\"claude-x\","
      "\"usage\":{\"input_tokens\":1200,\"output_tokens\":1}}}\n\n";
  for (int i = 0; i < deltas; ++i) {
    s += deck::Sprintf(
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
        "\"text_delta\",\"text\":\"token %d of a reasonably long answer being streamed\"}}\n\n",
        i);
  }
  s += "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":2000}}\n\n";
  s += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return s;
}

void BM_NativeStreamRelay(benchmark::State& state) {
  const std::string data = stream(2000);
  const std::string dir = (std::filesystem::temp_directory_path() / "bench-anth-native").string();
  std::filesystem::create_directories(dir);
  auto srv = gw::Server::NewServer(dir, nullptr, nullptr);
  for (auto _ : state) {
    // A body can be read only once because its position moves forward, so each pass gets a new one
    // over the same text. Chunks of 1400 bytes do not follow line ends, so lines get split between
    // chunks.
    http::ClientResponse resp(std::make_unique<chunksBody>(data, 1400));
    resp.status = 200;
    nullWriter w;
    gw::RequestMeta meta;
    gw::streamAnthropicNative(*srv, w, resp, &meta, "claude-x", nullptr);
    benchmark::DoNotOptimize(w.bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_NativeStreamRelay)->Unit(benchmark::kMillisecond);

void BM_ReadRawLine(benchmark::State& state) {
  const std::string data = stream(2000);
  for (auto _ : state) {
    http::ClientResponse resp(std::make_unique<chunksBody>(data, 1400));
    gw::rawLineReader r(resp);
    size_t lines = 0;
    for (;;) {
      gw::rawLine l = gw::readRawLine(r);
      // An error ends the count just as the end of the stream does.
      if (l.err || l.eof) break;
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ReadRawLine)->Unit(benchmark::kMillisecond);

void BM_ScanNativeLine(benchmark::State& state) {
  const std::string line =
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"token\"}}";
  // The scan state and the meta live across all passes, so the loop times the scan alone, on a
  // text delta that carries no usage.
  gw::nativeScan st;
  gw::RequestMeta meta;
  for (auto _ : state) {
    gw::scanNativeLine(line, &meta, st);
    // Makes the compiler treat memory as read here, so writes made through meta and st are not
    // dropped.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ScanNativeLine);

}  // namespace

BENCHMARK_MAIN();
