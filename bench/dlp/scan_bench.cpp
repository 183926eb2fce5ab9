// Scanning request bodies with the twelve built-in DLP patterns: throughput in
// MB/s for 1, 16 and 128 MiB bodies, a chat transcript and one carrying a large
// base64 image, and a chat without personal data, to show the cost stays linear in the body size;
// beside it the same patterns searched one by one with RE2.
//   build/bench/dlp/bench_dlp
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "dlp/scanner.h"

namespace {

constexpr size_t kMiB = 1 << 20;

// Prose and code of the kind agents send, with the odd e-mail address,
// phone number and card-like digit run, escaped as JSON string text.
const char* const kLines[] = {
    "Please refactor the function below so it handles empty input.\\n",
    "```python\\ndef parse(rows):\\n    return [r.split(',') for r in rows if r]\\n```\\n",
    "The build fails with: error: undefined reference to `deck::Run()` at line 4210.\\n",
    "Contact the owner at jane.doe@example.com or +1 415-555-0134 before merging.\\n",
    "Order 2024-11-03 id 4111 1111 1111 1111 was refunded; see ticket 88123.\\n",
    "const total = items.reduce((a, b) => a + b.price * b.qty, 0); // sum in cents\\n",
    "SELECT id, name FROM users WHERE created_at > '2024-01-01' ORDER BY id LIMIT 50;\\n",
};

// The same lines less the three that hold personal data: what most agent
// requests look like.
const char* const kCleanLines[] = {kLines[0], kLines[1], kLines[2], kLines[5], kLines[6]};

std::string ChatBody(size_t size, bool clean) {
  std::string s = R"({"model":"claude-sonnet-4","max_tokens":8192,"stream":true,"messages":[)";
  size_t i = 0;
  while (s.size() < size) {
    s += R"({"role":")";
    s += (i % 2) ? "assistant" : "user";
    s += R"(","content":")";
    for (size_t k = 0; k < 40; ++k) {
      s += clean ? kCleanLines[(i + k) % std::size(kCleanLines)] : kLines[(i + k) % std::size(kLines)];
    }
    s += R"("},)";
    ++i;
  }
  s += R"({"role":"user","content":"thanks"}]})";
  return s;
}

std::string Base64(size_t raw_bytes) {
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937_64 rng(42);
  std::string out;
  out.reserve(raw_bytes / 3 * 4 + 4);
  for (size_t i = 0; i + 3 <= raw_bytes; i += 3) {
    uint64_t v = rng() & 0xFFFFFF;
    for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
  }
  return out;
}

// An Anthropic request whose one image block takes almost all of the body.
std::string ImageBody(size_t size) {
  std::string head = R"({"model":"claude-sonnet-4","max_tokens":1024,"messages":[{"role":"user","content":[)"
                     R"({"type":"text","text":"What is wrong with this screenshot? mail me at a.b@example.org"},)"
                     R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")";
  std::string tail = R"("}}]}]})";
  size_t room = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
  return head + Base64(room / 4 * 3) + tail;
}

// The built-in patterns with their regexes written another way, so each goes
// through RE2 on its own: the scan as it was before the one-pass matchers.
std::unique_ptr<deck::dlp::Scanner> RegexScanner() {
  auto s = deck::dlp::NewScanner();
  for (auto p : deck::dlp::DefaultPatterns()) {
    (void)s->Remove(p.Name);
    p.Regex = "(?:" + p.Regex + ")";
    (void)s->Add(std::move(p));
  }
  return s;
}

void Scan(benchmark::State& state, std::unique_ptr<deck::dlp::Scanner> scanner) {
  const size_t size = static_cast<size_t>(state.range(0)) * kMiB;
  const std::string body = state.range(1) == 1 ? ImageBody(size) : ChatBody(size, state.range(1) == 2);
  size_t hits = 0;
  for (auto _ : state) {
    auto r = scanner->ScanForRedaction(body);
    hits = r.Hits.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["hits"] = static_cast<double>(hits);
  state.SetLabel(state.range(1) == 0 ? "chat" : state.range(1) == 1 ? "base64 image" : "chat, no personal data");
}

void BM_Scan(benchmark::State& state) { Scan(state, deck::dlp::NewScanner()); }
void BM_ScanRegexEach(benchmark::State& state) { Scan(state, RegexScanner()); }

BENCHMARK(BM_Scan)
    ->ArgNames({"MiB", "image"})
    ->ArgsProduct({{1, 16, 128}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ScanRegexEach)
    ->ArgNames({"MiB", "image"})
    ->ArgsProduct({{1}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
