#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "terminal/terminal.h"

namespace deck::terminal {
namespace {

using namespace std::chrono_literals;

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Utf8Boundary, Table) {
  struct Case {
    std::string in;
    std::size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xE4\xB8\xAD", 4},          // complete three-byte character
      {"a\xE4\xB8", 1},              // cut after two of three bytes
      {"a\xE4", 1},                  // cut after the lead
      {"ab\xC3", 2},                 // two-byte character cut
      {"\xC3\xA9", 2},               // complete two-byte character
      {"x\xF0\x9F\x98", 1},          // four-byte character cut after three
      {"x\xF0\x9F\x98\x80", 5},      // complete four-byte character
      {"\x80\x80\x80\x80", 4},       // stray continuation bytes
      {"a\xFF", 2},                  // a byte that leads nothing
      {"a\xC0", 2},                  // overlong lead
      {"a\xE0\x80", 3},              // second byte out of range after E0
      {"a\xED\xA0", 3},              // surrogate range
      {"a\xF4\x90", 3},              // beyond U+10FFFF
      {"a\xF5", 2},                  // invalid lead
      {"a\xE4\xB8\xAD\xE4", 4},      // complete one, then a new lead
  };
  for (const auto& c : cases) EXPECT_EQ(utf8Boundary(c.in), c.want) << ::testing::PrintToString(c.in);
}

// A child whose output is fed by the test; Read blocks for the next chunk
// until Close or End.
class FakePty final : public pty {
 public:
  void Feed(std::string chunk) {
    std::lock_guard lk(mu);
    chunks.push_back(std::move(chunk));
    cv.notify_all();
  }
  void End(int c) {
    std::lock_guard lk(mu);
    code = c;
    ended = true;
    cv.notify_all();
  }
  Result<void> Close() override {
    std::lock_guard lk(mu);
    ++closes;
    if (!ended) code = 1;
    ended = true;
    inDone = true;
    cv.notify_all();
    return {};
  }
  Result<std::size_t> Read(std::span<char> buf) override {
    std::unique_lock lk(mu);
    ++reads;
    cv.wait(lk, [&] { return !chunks.empty() || ended; });
    if (chunks.empty()) return Fail(platform::pty::ErrEndOfStream());
    std::string c = std::move(chunks.front());
    chunks.pop_front();
    std::memcpy(buf.data(), c.data(), c.size());
    return c.size();
  }
  Result<void> Resize(int c, int r) override {
    std::lock_guard lk(mu);
    sizes.emplace_back(c, r);
    return {};
  }
  Result<int> Wait() override {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return ended; });
    return code;
  }
  Result<std::size_t> Write(std::string_view d) override {
    std::lock_guard lk(mu);
    if (inDone) return Fail(platform::pty::ErrClosedPipe());
    written += d;
    return d.size();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> chunks;
  bool ended = false;
  bool inDone = false;
  int code = 0;
  int closes = 0;
  int reads = 0;
  std::string written;
  std::vector<std::pair<int, int>> sizes;
};

struct RecordingSink final : Sink {
  void OnData(const std::string& id, std::string bytes) override {
    std::lock_guard lk(mu);
    data[id].push_back(std::move(bytes));
  }
  void OnExit(const std::string& id, int code, const std::optional<Error>& err) override {
    std::lock_guard lk(mu);
    exits[id] = {code, err ? err->message() : ""};
  }
  std::vector<std::string> Data(const std::string& id) {
    std::lock_guard lk(mu);
    return data[id];
  }
  bool Exited(const std::string& id) {
    std::lock_guard lk(mu);
    return exits.count(id) > 0;
  }
  std::pair<int, std::string> Exit(const std::string& id) {
    std::lock_guard lk(mu);
    return exits[id];
  }
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> data;
  std::map<std::string, std::pair<int, std::string>> exits;
};

struct Fixture {
  explicit Fixture(std::chrono::milliseconds timeout = 0ms) {
    sink = std::make_shared<RecordingSink>();
    mgr = Manager::Make(
        sink,
        [this](const Spec& s) -> Result<std::unique_ptr<pty>> {
          std::lock_guard lk(mu);
          specs.push_back(s);
          if (failNext) {
            failNext = false;
            return Fail(Error("no such program"));
          }
          auto p = std::make_unique<FakePty>();
          ptys.push_back(p.get());
          return std::unique_ptr<pty>(std::move(p));
        },
        timeout);
  }
  FakePty* Last() {
    std::lock_guard lk(mu);
    return ptys.back();
  }
  std::shared_ptr<RecordingSink> sink;
  std::shared_ptr<Manager> mgr;
  std::mutex mu;
  std::vector<Spec> specs;
  std::vector<FakePty*> ptys;
  bool failNext = false;
};

TEST(Manager, OutputIsHeldUntilAttachThenArrivesInOrder) {
  Fixture f;
  auto id = f.mgr->Start(Spec{.Bin = "claude", .Args = {}, .Env = {}, .CmdLine = "", .Dir = "", .Cols = 0, .Rows = 0});
  ASSERT_TRUE(id) << id.error().what();
  EXPECT_EQ(*id, "term-1");
  EXPECT_EQ(f.specs[0].Cols, 80);
  EXPECT_EQ(f.specs[0].Rows, 24);
  auto* p = f.Last();
  p->Feed("one ");
  p->Feed("two ");
  p->Feed("a\xE4\xB8");  // a character cut between reads
  p->Feed("\xAD three");
  {
    std::lock_guard lk(p->mu);
    EXPECT_EQ(p->reads, 0) << "read before attach";
  }
  EXPECT_TRUE(f.sink->Data(*id).empty());
  ASSERT_TRUE(f.mgr->Attach(*id));
  ASSERT_TRUE(f.mgr->Attach(*id));  // twice: no harm
  ASSERT_TRUE(PollUntil([&] { return f.sink->Data(*id).size() == 4; }));
  EXPECT_EQ(f.sink->Data(*id), (std::vector<std::string>{"one ", "two ", "a", "\xE4\xB8\xAD three"}));
  p->Feed("tail\xE4\xB8");  // a stream ending in an unfinished character
  p->End(0);
  ASSERT_TRUE(PollUntil([&] { return f.sink->Exited(*id); }));
  EXPECT_EQ(f.sink->Data(*id).back(), "\xE4\xB8");
  EXPECT_EQ(f.sink->Exit(*id), (std::pair<int, std::string>{0, ""}));
  EXPECT_EQ(f.mgr->Count(), 0);
}

TEST(Manager, WriteResizeAndCloseOfASession) {
  Fixture f;
  auto id = f.mgr->Start(Spec{.Bin = "x", .Args = {}, .Env = {}, .CmdLine = "", .Dir = "", .Cols = 100, .Rows = 30});
  ASSERT_TRUE(id);
  auto* p = f.Last();
  ASSERT_TRUE(f.mgr->Write(*id, "abc"));
  ASSERT_TRUE(f.mgr->Resize(*id, 0, 10));  // ignored
  ASSERT_TRUE(f.mgr->Resize(*id, 120, 40));
  {
    std::lock_guard lk(p->mu);
    EXPECT_EQ(p->written, "abc");
    EXPECT_EQ(p->sizes, (std::vector<std::pair<int, int>>{{120, 40}}));
  }
  struct Case {
    std::function<Result<void>()> call;
  } unknown[] = {{[&] { return f.mgr->Attach("term-9"); }},
                 {[&] { return f.mgr->Write("term-9", "x"); }},
                 {[&] { return f.mgr->Resize("term-9", 1, 1); }}};
  for (auto& c : unknown) {
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().what(), "no-session: term-9");
  }
  EXPECT_TRUE(f.mgr->Close("term-9"));  // unknown: no error
  // Never attached: closing still drains and reports the exit.
  ASSERT_TRUE(f.mgr->Close(*id));
  auto w = f.mgr->Write(*id, "late");
  ASSERT_FALSE(w);
  const std::string why = w.error().what();
  EXPECT_TRUE(why == "io: read/write on closed pipe" || why == "no-session: " + *id) << why;
  ASSERT_TRUE(PollUntil([&] { return f.sink->Exited(*id); }));
  EXPECT_EQ(f.sink->Exit(*id).first, 1);
}

TEST(Manager, SixteenSessionsAtMostAndIdsNeverReused) {
  Fixture f;
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    auto id = f.mgr->Start(Spec{.Bin = "x", .Args = {}, .Env = {}, .CmdLine = "", .Dir = "", .Cols = 0, .Rows = 0});
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  EXPECT_EQ(ids.front(), "term-1");
  EXPECT_EQ(ids.back(), "term-16");
  auto refused = f.mgr->Start(Spec{.Bin = "x", .Args = {}, .Env = {}, .CmdLine = "", .Dir = "", .Cols = 0, .Rows = 0});
  ASSERT_FALSE(refused);
  EXPECT_STREQ(refused.error().what(), "too many terminal sessions");
  ASSERT_TRUE(f.mgr->Close(ids[3]));
  ASSERT_TRUE(PollUntil([&] { return f.mgr->Count() == 15; }));
  f.failNext = true;
  auto failed = f.mgr->Start(Spec{.Bin = "x", .Args = {}, .Env = {}, .CmdLine = "", .Dir = "", .Cols = 0, .Rows = 0});
  ASSERT_FALSE(failed);
  EXPECT_STREQ(failed.error().what(), "spawn: no such program");
  auto again = f.mgr->Start(Spec{.Bin = "x", .Args = {}, .Env = {}, .CmdLine = "", .Dir = "", .Cols = 0, .Rows = 0});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "term-18");  // term-17 went to the failed start
  f.mgr->CloseAll();
  ASSERT_TRUE(PollUntil([&] { return f.mgr->Count() == 0; }));
  // Each session's exit is reported by its own reader, maybe after it left the count.
  ASSERT_TRUE(PollUntil([&] { return std::ranges::all_of(ids, [&](const std::string& id) { return f.sink->Exited(id); }); }));
}

TEST(Manager, AnUnattachedSessionIsClosedWhenTheAttachTimeoutPasses) {
  Fixture f(1ms);
  auto id = f.mgr->Start(Spec{.Bin = "x", .Args = {}, .Env = {}, .CmdLine = "", .Dir = "", .Cols = 0, .Rows = 0});
  ASSERT_TRUE(id);
  f.Last()->Feed("held");
  ASSERT_TRUE(PollUntil([&] { return f.sink->Exited(*id); }));
  EXPECT_EQ(f.sink->Data(*id), std::vector<std::string>{"held"});
  EXPECT_EQ(f.sink->Exit(*id).first, 1);
}

TEST(Manager, AManagerClosedWhileTheChildStartsClosesIt) {
  auto sink = std::make_shared<RecordingSink>();
  std::shared_ptr<Manager> mgr;
  FakePty* made = nullptr;
  mgr = Manager::Make(
      sink,
      [&](const Spec&) -> Result<std::unique_ptr<pty>> {
        mgr->CloseAll();
        auto p = std::make_unique<FakePty>();
        made = p.get();
        return std::unique_ptr<pty>(std::move(p));
      },
      0ms);
  auto id = mgr->Start(Spec{.Bin = "x", .Args = {}, .Env = {}, .CmdLine = "", .Dir = "", .Cols = 0, .Rows = 0});
  ASSERT_FALSE(id);
  EXPECT_STREQ(id.error().what(), "terminal manager closed");
  EXPECT_EQ(mgr->Count(), 0);
  ASSERT_NE(made, nullptr);
}

// The real terminal: what the program printed before the attach arrives
// after it, complete, and closing ends the program.
TEST(Manager, RealTerminalSession) {
  auto sink = std::make_shared<RecordingSink>();
  auto mgr = Manager::Make(sink, startPty, 0ms);
  const std::string marker = ::testing::TempDir() + "/term-printed-" + std::to_string(::getpid());
  std::filesystem::remove(marker);
  std::string script = "i=0; while [ $i -lt 200 ]; do echo line-$i; i=$((i+1)); done; echo done; : > " + marker +
                       "; exec sleep 300";
  auto id = mgr->Start(Spec{.Bin = "/bin/sh", .Args = {"-c", script}, .Env = {}, .CmdLine = "", .Dir = "", .Cols = 0, .Rows = 0});
  ASSERT_TRUE(id) << id.error().what();
  // The program has printed everything into the held terminal.
  ASSERT_TRUE(PollUntil([&] { return std::filesystem::exists(marker); }));
  EXPECT_TRUE(sink->Data(*id).empty());
  ASSERT_TRUE(mgr->Attach(*id));
  auto all = [&] {
    std::string s;
    for (auto& c : sink->Data(*id)) s += c;
    return s;
  };
  ASSERT_TRUE(PollUntil([&] { return all().find("done") != std::string::npos; }));
  std::string want;
  for (int i = 0; i < 200; ++i) want += "line-" + std::to_string(i) + "\r\n";
  EXPECT_EQ(all().substr(0, want.size()), want);
  ASSERT_TRUE(mgr->Close(*id));
  ASSERT_TRUE(PollUntil([&] { return sink->Exited(*id); }));
  EXPECT_EQ(sink->Exit(*id).first, 1);
}

TEST(Manager, NoPseudoTerminalsRefusesTheStart) {
  auto saved = platform::pty::openMaster;
  platform::pty::openMaster = [] { return Result<int>(std::unexpected(Error("none"))); };
  auto mgr = Manager::Make(std::make_shared<RecordingSink>(), startPty, 0ms);
  auto id = mgr->Start(Spec{.Bin = "/bin/true", .Args = {}, .Env = {}, .CmdLine = "", .Dir = "", .Cols = 0, .Rows = 0});
  platform::pty::openMaster = saved;
  ASSERT_FALSE(id);
  EXPECT_STREQ(id.error().what(), "spawn: unsupported: 这个系统暂不支持内置终端，请改用「在新窗口里打开」");
}

}  // namespace
}  // namespace deck::terminal
