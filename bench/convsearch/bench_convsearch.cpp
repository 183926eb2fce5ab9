// The search index over a generated home of Claude Code transcripts (2,000
// sessions of 12 messages in 20 projects, English and Chinese text): a cold
// sync into an empty deck.db, a sync where nothing changed, after one and
// after 100 transcripts grew, and while the cold sync runs the longest wait
// of another writer for the database (how long one file's transaction holds
// the write lock). Then search latency percentiles for a rare ASCII word,
// "the", and Chinese queries of two and four characters.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "conversation/discovery.h"
#include "convsearch/index.h"
#include "db/db.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using deck::conversation::SessionFile;

// 20 projects of 100 sessions, each with 6 turns of two messages, make 24,000 messages.
constexpr int kProjects = 20;
constexpr int kSessions = 100;
constexpr int kTurns = 6;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The two-character query 数据 occurs only in the first sentence and 网关配置 only in the second, so
// each of them matches a part of the messages.
const char* kZh[] = {"修复数据库连接问题", "检查一下网关配置", "重构搜索模块的代码", "更新依赖并运行测试"};

// The id names the place of the message: p3s7u2 is the user line of turn 2 in session 7 of project
// 3. User lines choose their Chinese sentence by project and turn, assistant lines by session and
// turn; here (3 + 2) % 4 = 1 gives the second one.
std::string Line(int p, int s, int turn, bool user) {
  const std::string id = "p" + std::to_string(p) + "s" + std::to_string(s) + (user ? "u" : "a") + std::to_string(turn);
  std::string text = user ? "Please look at the failing test number " + std::to_string(turn) + " and " + kZh[(p + turn) % 4]
                          : "Looking at the parser now; the failure comes from the line splitter in module " +
                                std::to_string(s) + ". " + kZh[(s + turn) % 4] + "。";
  // Holds for both the user and the assistant line of that turn, so the rare word stands in two
  // messages of one session.
  if (p == 3 && s == 7 && turn == 2) text += " quasirandomword";
  return std::string(R"({"type":")") + (user ? "user" : "assistant") + R"(","uuid":")" + id +
         R"(","timestamp":"2025-05-10T10:0)" + std::to_string(turn) + R"(:00Z","message":{"role":")" +
         (user ? "user" : "assistant") + R"(","content":")" + text + "\"}}\n";
}

struct Tree {
  std::string root, home;
  Tree() {
    const char* base = std::getenv("BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/bench-convsearch-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    home = root + "/home";
    for (int p = 0; p < kProjects; ++p) {
      fs::path dir = fs::path(home) / ".claude/projects" / ("-home-dev-p" + std::to_string(p));
      fs::create_directories(dir);
      for (int s = 0; s < kSessions; ++s) {
        std::ofstream f(dir / ("s" + std::to_string(s) + ".jsonl"), std::ios::binary);
        for (int t = 0; t < kTurns; ++t) f << Line(p, s, t, true) << Line(p, s, t, false);
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::vector<SessionFile> discover() const {
    return deck::conversation::DiscoverAllIn(home, [](std::string_view) -> std::optional<std::string> { return {}; });
  }
  // Appends one line to each of n different transcripts, going through the projects first: i = 0
  // is s0 of project 0, i = 20 is s1 of project 0, and n = 100 reaches s0 to s4 in all 20. It
  // works for up to 2000, the number of transcripts made.
  void grow(int n) const {
    for (int i = 0; i < n; ++i) {
      std::ofstream f(fs::path(home) / ".claude/projects" / ("-home-dev-p" + std::to_string(i % kProjects)) /
                          ("s" + std::to_string(i / kProjects) + ".jsonl"),
                      std::ios::binary | std::ios::app);
      // The generated turns are 0 to 5, so turn 7 gives an id that the first sync has not seen.
      f << Line(i % kProjects, i / kProjects, kTurns + 1, true);
    }
  }
};

// A failed call prints its error in place of the result, and the run goes on.
void Timed(const char* name, const std::function<deck::Result<deck::convsearch::SyncResult>()>& fn) {
  auto t0 = Clock::now();
  auto r = fn();
  auto t1 = Clock::now();
  std::printf("%-28s %9.1f ms  %s\n", name, Ms(t1 - t0), r ? r->String().c_str() : r.error().message().c_str());
}

}  // namespace

int main() {
  // Declared first and so destroyed last: the index and the database are released before their
  // folder is deleted, on the early returns too.
  Tree tree;
  auto database = deck::db::Open(tree.root + "/data");
  if (!database) {
    std::fprintf(stderr, "open: %s\n", database.error().message().c_str());
    return 1;
  }
  std::shared_ptr<deck::db::DB> db = *database;
  auto idx = deck::convsearch::New(db);
  if (!idx->Available()) {
    std::fprintf(stderr, "unavailable: %s\n", idx->initError().c_str());
    return 1;
  }
  // Made before the clock starts, so the probe thread does nothing but insert.
  if (!db->ExecWrite("CREATE TABLE bench_probe (x INTEGER)")) return 1;

  // Another feature's small writes during the cold sync: the longest one waited for the lock.
  std::atomic<bool> done{false};
  // Plain variables are enough: only the probe thread writes them, and they are read after the
  // join. The done flag is used by both threads at once and must be atomic.
  double worst_ms = 0;
  int probes = 0;
  std::thread probe([&] {
    while (!done) {
      auto t0 = Clock::now();
      (void)db->ExecWrite("INSERT INTO bench_probe (x) VALUES (1)");
      // The time covers the insert itself as well as the wait, so it is an upper bound on the
      // wait.
      worst_ms = std::max(worst_ms, Ms(Clock::now() - t0));
      ++probes;
      std::this_thread::yield();
    }
  });
  Timed("Sync cold", [&] { return idx->Sync(tree.discover()); });
  // Must come before the join, since the probe loop ends only when it sees the flag.
  done = true;
  probe.join();
  std::printf("%-28s %9.1f ms  (%d probe writes)\n", "longest write wait (cold)", worst_ms, probes);
  // Discovery runs inside the timed call, here and in the other syncs.
  Timed("Sync unchanged", [&] { return idx->Sync(tree.discover()); });
  // Growing the files stays outside the timed call.
  tree.grow(1);
  Timed("Sync 1 changed", [&] { return idx->Sync(tree.discover()); });
  tree.grow(100);
  Timed("Sync 100 changed", [&] { return idx->Sync(tree.discover()); });

  const std::pair<const char*, const char*> queries[] = {
      {"rare ASCII", "quasirandomword"}, {"\"the\"", "the"}, {"2-char Chinese", "数据"}, {"4-char Chinese", "网关配置"}};
  constexpr int kRuns = 200;
  for (const auto& [label, q] : queries) {
    std::vector<double> ms;
    size_t hits = 0;
    for (int i = 0; i < kRuns; ++i) {
      auto t0 = Clock::now();
      auto r = idx->Search(deck::Context(), q, 60);
      ms.push_back(Ms(Clock::now() - t0));
      // Keeps the count of the last search that succeeded; a failed one still adds its time to the
      // samples.
      if (r) hits = r->size();
    }
    std::sort(ms.begin(), ms.end());
    // Needs the sorted samples. The index is cut to a whole number: of 200 samples, p50 reads
    // index 99, p95 index 189 and p99 index 197.
    auto pct = [&](double p) { return ms[static_cast<size_t>(p * (ms.size() - 1))]; };
    std::printf("search %-21s p50 %7.2f ms  p95 %7.2f ms  p99 %7.2f ms  (%zu hits)\n", label, pct(0.50), pct(0.95),
                pct(0.99), hits);
  }
  return 0;
}
