// Discovery and index rebuilds over a generated home of 10,000 Claude Code
// transcripts (100 projects of 100 sessions, about 10 KiB each: prompts,
// streamed assistant lines with usage, tool calls and results) and 2,000
// Codex rollouts of about 3 KiB in the date tree. Measures DiscoverAll, a cold rebuild (no
// index file), a rebuild where nothing changed, one where one transcript
// grew, and loading the saved index; reports the process's resident memory
// after each as rss_mib.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"
#include "conversation/discovery.h"
#include "conversation/index.h"

namespace {

namespace fs = std::filesystem;
using namespace deck::conversation;

constexpr int kProjects = 100;
constexpr int kSessionsPerProject = 100;
constexpr int kCodexFiles = 2000;

// Takes the second field of statm, the resident pages, times the page size: 25600 pages of 4096
// bytes give 100 MiB. If the file cannot be read, the result is 0.
double RssMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Six turns of five lines each: a prompt, three assistant lines and a tool result, 30 lines in
// all.
std::string ClaudeTranscript(int p, int s) {
  std::string out;
  std::string cwd = "/home/dev/project-" + std::to_string(p);
  for (int turn = 0; turn < 6; ++turn) {
    // The turn is used as a single digit of the minute and added to the day: turn 0 is 2025-05-10
    // at 10:00, turn 5 is 2025-05-15 at 10:05. More than ten turns would break the minute format.
    std::string ts = "2025-05-" + std::to_string(10 + turn) + "T10:0" + std::to_string(turn) + ":00.123Z";
    std::string id = "msg_" + std::to_string(p) + "_" + std::to_string(s) + "_" + std::to_string(turn);
    out += R"({"type":"user","uuid":"u)" + std::to_string(turn) + R"(","cwd":")" + cwd + R"(","timestamp":")" + ts +
           R"(","message":{"role":"user","content":"Please fix the failing test number )" + std::to_string(turn) +
           R"( in the parser and explain what went wrong, keeping the public interface unchanged."}})"
           "\n";
    // The three lines share one message id while their usage grows, from 1000 to 3000 input and 50
    // to 150 output tokens, like one reply written in steps. Only the last carries the tool call
    // t1, which the next user line answers.
    for (int part = 1; part <= 3; ++part) {
      out += R"({"type":"assistant","uuid":"a)" + std::to_string(turn) + std::to_string(part) + R"(","cwd":")" + cwd +
             R"(","timestamp":")" + ts + R"(","message":{"id":")" + id +
             R"(","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":"Looking at the parser now; the failure comes from the line splitter."})" +
             (part == 3 ? std::string(R"(,{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"make test"}})") : "") +
             R"(],"usage":{"input_tokens":)" + std::to_string(1000 * part) + R"(,"output_tokens":)" +
             std::to_string(50 * part) + R"(,"cache_read_input_tokens":20000}}})"
             "\n";
    }
    // Turns 0 and 3 report a failed tool call, the other four a good one.
    out += R"({"type":"user","uuid":"r)" + std::to_string(turn) + R"(","cwd":")" + cwd + R"(","timestamp":")" + ts +
           R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","is_error":)" +
           (turn % 3 == 0 ? "true" : "false") + R"(,"content":"ok 12 tests passed"}]}})"
           "\n";
  }
  return out;
}

// Twenty prompts at seconds 10 to 29; the file number in the text makes each rollout's content
// different.
std::string CodexRollout(int i) {
  std::string out;
  for (int k = 0; k < 20; ++k) {
    out += R"({"timestamp":"2025-05-01T10:00:)" + std::to_string(10 + k) +
           R"(.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"run the build )" +
           std::to_string(i) + R"("}]}})"
           "\n";
  }
  return out;
}

// Owns the temporary folder. The index folders go under data, beside home and not in it, so
// discovery in home does not come across them.
struct Tree {
  std::string root;
  std::string home;
  std::string data;
  std::string grow;  // the transcript the one-changed case appends to
  Tree() {
    const char* base = std::getenv("BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/bench-conversation-XXXXXX";
    // mkdtemp writes the real name over the X characters in place, so root may be set only after
    // this call. Without a folder there is nothing to measure, hence the abort.
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    home = root + "/home";
    data = root + "/data";
    for (int p = 0; p < kProjects; ++p) {
      // The folder name is the transcript's cwd with dashes for slashes: /home/dev/project-7
      // becomes -home-dev-project-7.
      fs::path proj = fs::path(home) / ".claude/projects" / ("-home-dev-project-" + std::to_string(p));
      fs::create_directories(proj);
      for (int s = 0; s < kSessionsPerProject; ++s) {
        // Session ids are unique, as the tools' UUIDs are.
        std::ofstream(proj / ("p" + std::to_string(p) + "-s" + std::to_string(s) + ".jsonl")) << ClaudeTranscript(p, s);
      }
    }
    for (int i = 0; i < kCodexFiles; ++i) {
      // Spreads the rollouts over 28 day folders, 71 or 72 in each; file 27 goes to day 28 and
      // file 28 back to day 1.
      fs::path day = fs::path(home) / ".codex/sessions/2025/05" / std::to_string(1 + i % 28);
      fs::create_directories(day);
      std::ofstream(day / ("rollout-" + std::to_string(i) + ".jsonl")) << CodexRollout(i);
    }
    grow = (fs::path(home) / ".claude/projects/-home-dev-project-0/p0-s0.jsonl").string();
  }
  ~Tree() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Every variable reads as unset, so the settings of the user running the benchmark cannot change
  // what is discovered.
  deck::EnvLookup env() const {
    return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  }
  std::vector<SessionFile> discover() const { return DiscoverAllIn(home, env()); }
};

// Made once, on first use; removed at exit.
Tree& TheTree() {
  static Tree t;
  return t;
}

void BM_DiscoverAll(benchmark::State& state) {
  Tree& t = TheTree();
  size_t n = 0;
  for (auto _ : state) {
    auto files = t.discover();
    n = files.size();
    benchmark::DoNotOptimize(files);
  }
  state.counters["files"] = static_cast<double>(n);
  state.counters["rss_mib"] = RssMiB();
}

void BM_RebuildCold(benchmark::State& state) {
  Tree& t = TheTree();
  auto files = t.discover();
  // The library may call this function several times; a plain local would start again at cold-0
  // and find the index saved there earlier.
  static int run = 0;  // a fresh folder for every cold rebuild, across repetitions
  for (auto _ : state) {
    // Opening the new index is not timed, and the files were discovered before the loop, so the
    // figure is the rebuild without discovery.
    state.PauseTiming();
    std::string dir = t.data + "/cold-" + std::to_string(run++);
    auto idx = NewIndex(dir);
    state.ResumeTiming();
    auto r = (*idx)->rebuildFrom(files);
    // A smaller count would mean that some files were not read, and the time would not be that of
    // a full cold rebuild.
    if (r.Added != static_cast<int>(files.size())) {
      state.SkipWithError("not every file was added");
      break;
    }
  }
  state.counters["rss_mib"] = RssMiB();
}

void BM_RebuildUnchanged(benchmark::State& state) {
  Tree& t = TheTree();
  // The warm folder is shared with two other benchmarks. The untimed rebuild below brings its
  // index up to date with the tree first, so it does not matter which of them ran before or
  // whether a transcript has grown.
  auto idx = NewIndex(t.data + "/warm");
  (void)(*idx)->rebuildFrom(t.discover());
  for (auto _ : state) {
    // Discovery is part of the timed work here, unlike in the cold case.
    auto files = t.discover();
    auto r = (*idx)->rebuildFrom(files);
    if (r.Added + r.Updated != 0) {
      state.SkipWithError("an unchanged tree was re-read");
      break;
    }
  }
  state.counters["rss_mib"] = RssMiB();
}

void BM_RebuildOneChanged(benchmark::State& state) {
  Tree& t = TheTree();
  auto idx = NewIndex(t.data + "/warm");
  (void)(*idx)->rebuildFrom(t.discover());
  for (auto _ : state) {
    state.PauseTiming();
    // The temporary stream closes at the end of this statement, so the new line is in the file
    // before timing resumes. Each pass adds one more line to the same transcript.
    std::ofstream(t.grow, std::ios::app) << R"({"type":"user","message":{"content":"one more"}})"
                                         << "\n";
    state.ResumeTiming();
    auto r = (*idx)->rebuildFrom(t.discover());
    if (r.Updated != 1) {
      state.SkipWithError("the grown transcript was not the only one re-read");
      break;
    }
  }
  state.counters["rss_mib"] = RssMiB();
}

void BM_LoadIndex(benchmark::State& state) {
  Tree& t = TheTree();
  {
    // This index is gone when the inner block ends, so the timed loop opens a new one from what
    // was saved.
    auto idx = NewIndex(t.data + "/load");
    (void)(*idx)->rebuildFrom(t.discover());
  }
  size_t rows = 0;
  for (auto _ : state) {
    auto idx = NewIndex(t.data + "/load");
    // The row count is reported, so a load that came back empty would show as 0 rows.
    rows = (*idx)->RowCount();
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rss_mib"] = RssMiB();
}

// The index file alone: encoding every row and the atomic write.
void BM_SaveIndex(benchmark::State& state) {
  Tree& t = TheTree();
  auto idx = NewIndex(t.data + "/warm");
  (void)(*idx)->rebuildFrom(t.discover());
  for (auto _ : state) {
    if (!(*idx)->save()) state.SkipWithError("save failed");
  }
}

BENCHMARK(BM_DiscoverAll)->Unit(benchmark::kMillisecond);
// Fixed at three passes because each one reads all 12,000 files and leaves its own index folder
// behind until the tree is removed.
BENCHMARK(BM_RebuildCold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RebuildUnchanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildOneChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveIndex)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
