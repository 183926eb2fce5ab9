// The live session watcher over a generated home of 10,000 Claude Code
// transcripts while 5 appenders write new lines: how long the first poll
// takes, the longest wait of a Snapshot call (snapshots run all the time on
// another thread), and the time from an append to its event reaching the
// receiver (median, p95, max). BENCH_DIR picks the disk; BENCH_SECONDS the
// length of the append phase (default 20).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "conversation/discovery.h"
#include "livesession/watcher.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using deck::livesession::Options;
using deck::livesession::Watcher;

namespace {

// Together with kPerProject this gives 100 * 100 = 10,000 transcripts, all read by the first poll.
constexpr int kProjects = 100;
constexpr int kPerProject = 100;
constexpr int kAppenders = 5;

// Builds one newline-ended transcript record. The index i picks the type: 0, 3, 6 and so on give
// "user", the rest "assistant", so the appenders' fixed 1 writes assistant lines. The extra braces
// around the text part make content an array with one object.
std::string lineOf(const std::string& ts, const std::string& text, int i) {
  nlohmann::json j{{"type", i % 3 == 0 ? "user" : "assistant"},
                   {"uuid", "u" + std::to_string(i)},
                   {"timestamp", ts},
                   {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", text}}}}}}};
  return j.dump() + "\n";
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes v by value, so sorting leaves the caller's order alone. The index is cut to a whole number
// and held to the last element: with 10 values, p 0.5 reads index 5, and p 1.0 gives 10, which is
// held to 9, the maximum. An empty list gives 0.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  const char* base_env = std::getenv("BENCH_DIR");
  fs::path base = base_env != nullptr ? base_env : "/tmp";
  // The process id keeps parallel runs apart, which matters because the whole tree is deleted at
  // the end.
  fs::path home = base / ("bench-livesession-" + std::to_string(::getpid()));
  // Text that is not a number becomes 0, in which case the appenders stop before writing anything.
  int seconds = std::getenv("BENCH_SECONDS") != nullptr ? std::atoi(std::getenv("BENCH_SECONDS")) : 20;

  std::vector<std::string> files;
  for (int p = 0; p < kProjects; ++p) {
    fs::path dir = home / ".claude" / "projects" / ("-home-dev-project-" + std::to_string(p));
    fs::create_directories(dir);
    for (int s = 0; s < kPerProject; ++s) {
      // The number runs on across projects, so names stay unique: project 3, file 7 is s307.jsonl.
      fs::path f = dir / ("s" + std::to_string(p * kPerProject + s) + ".jsonl");
      std::ofstream out(f, std::ios::binary);
      for (int i = 0; i < 12; ++i) out << lineOf("2025-05-01T10:00:00Z", "old line of the history " + std::to_string(i), i);
      files.push_back(f.string());
    }
  }
  std::printf("generated %zu transcripts under %s\n", files.size(), home.c_str());

  // Guards sent and latencies, which the appenders, the event callback and main share.
  std::mutex mu;
  std::map<std::string, Clock::time_point> sent;  // marker -> append time
  std::vector<double> latencies;
  Options o;
  o.emit = [] {};
  auto lookup = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  o.discover = [&] { return deck::conversation::DiscoverAllIn(home.string(), lookup); };
  // Declared after everything its callbacks capture by reference, so it is destroyed before home,
  // mu, sent and latencies.
  Watcher w(o);
  w.OnEvents([&](const deck::conversation::SessionFile&, const std::vector<deck::conversation::Event>& evs) {
    // Read before taking the lock, so a wait for mu does not count as latency.
    auto at = Clock::now();
    std::lock_guard lock(mu);
    for (const auto& e : evs) {
      // Events are matched by their text, so the old history lines find no entry and are skipped.
      // Erasing a match counts each marker once and leaves in sent just those that have not
      // arrived.
      auto it = sent.find(e.Content);
      if (it == sent.end()) continue;
      latencies.push_back(ms(at - it->second));
      sent.erase(it);
    }
  });

  std::atomic<bool> stop{false};
  std::atomic<int64_t> longest_ns{0};
  std::atomic<int64_t> longest_empty_ns{0};  // calls that ended before the first poll published
  std::atomic<int64_t> snapshots{0};
  // Starts ahead of the first poll so that Snapshot calls made during the initial load are
  // measured too.
  std::thread snapper([&] {
    while (!stop) {
      auto t0 = Clock::now();
      auto list = w.Snapshot();
      int64_t d = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      auto& slot = list.empty() ? longest_empty_ns : longest_ns;
      int64_t prev = slot.load();
      // Raises the stored maximum: with 5 stored, d = 8 replaces it and d = 4 ends the loop. A
      // failed exchange reloads prev, so the comparison is made again with the current value.
      while (d > prev && !slot.compare_exchange_weak(prev, d)) {
      }
      ++snapshots;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  auto t0 = Clock::now();
  // Called directly, before Start, so the timing covers one complete poll on this thread.
  w.pollOnce();
  double first_poll = ms(Clock::now() - t0);
  auto s0 = Clock::now();
  size_t tracked = w.Snapshot().size();
  std::printf("first poll: %.0f ms, %zu sessions; one Snapshot of them: %.1f ms\n", first_poll, tracked,
              ms(Clock::now() - s0));

  w.Start();
  std::vector<std::thread> appenders;
  for (int a = 0; a < kAppenders; ++a) {
    // a is copied because the loop changes it. The other captures are references, which stay valid
    // because main joins these threads before leaving.
    appenders.emplace_back([&, a] {
      // Seeding with the appender's number repeats the same sequence of file picks in every run.
      std::mt19937 rng(static_cast<unsigned>(a));
      std::uniform_int_distribution<size_t> pick(0, files.size() - 1);
      int n = 0;
      auto end = Clock::now() + std::chrono::seconds(seconds);
      while (Clock::now() < end) {
        std::string marker = "append " + std::to_string(a) + "-" + std::to_string(n++);
        std::string text = lineOf(deck::FormatRFC3339Nano(deck::Now()), marker, 1);
        {
          // The marker is stored before the line is written. The other way round, its event could
          // arrive first, be ignored, and leave the marker counted as never arrived. The lock ends
          // before the disk write so the callback is not held up.
          std::lock_guard lock(mu);
          sent[marker] = Clock::now();
        }
        // The temporary stream closes at the end of the statement, which flushes the line at once.
        std::ofstream(files[pick(rng)], std::ios::binary | std::ios::app) << text;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  for (auto& t : appenders) t.join();
  // The last appends reach the receiver within a poll or two.
  for (int i = 0; i < 100; ++i) {
    {
      // Waits at most 100 * 50 ms = 5 s. The inner block frees mu before the sleep, since the
      // callback needs it to empty sent.
      std::lock_guard lock(mu);
      if (sent.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  w.Stop();
  stop = true;
  snapper.join();
  auto a0 = Clock::now();
  size_t active = w.SnapshotActive().size();
  std::printf("one SnapshotActive: %.1f ms for %zu active of %zu sessions\n", ms(Clock::now() - a0), active,
              files.size());

  std::lock_guard lock(mu);
  std::printf("longest Snapshot call: %.1f ms while the first poll read the files, %.1f ms over the run (%lld calls)\n",
              static_cast<double>(longest_empty_ns.load()) / 1e6, static_cast<double>(longest_ns.load()) / 1e6,
              static_cast<long long>(snapshots.load()));
  // Whatever is still in sent had not reached the callback by now.
  std::printf("append to event: %zu events, median %.0f ms, p95 %.0f ms, max %.0f ms, %zu never arrived\n",
              latencies.size(), pct(latencies, 0.5), pct(latencies, 0.95), pct(latencies, 1.0), sent.size());
  // With an error code, a failed removal does not throw after the results are printed.
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
