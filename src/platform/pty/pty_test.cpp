#include "platform/pty/pty.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace deck::platform::pty {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Collects everything the terminal prints on a thread of its own.
struct Reader {
  explicit Reader(Pty& p) : pty(p) {
    th = std::thread([this] {
      char buf[4096];
      for (;;) {
        auto n = pty.Read(buf);
        std::lock_guard lk(mu);
        if (!n) {
          ended = true;
          endErr = n.error().message();
          return;
        }
        text.append(buf, *n);
      }
    });
  }
  ~Reader() {
    if (th.joinable()) th.join();
  }
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }
  bool Ended() {
    std::lock_guard lk(mu);
    return ended;
  }
  bool Waits(std::string_view s) {
    return PollUntil([&] { return Text().find(s) != std::string::npos; });
  }
  Pty& pty;
  std::thread th;
  std::mutex mu;
  std::string text;
  bool ended = false;
  std::string endErr;
};

Options Sh(std::string script) {
  Options o;
  o.path = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

TEST(Pty, ChildLeadsItsSessionOnTheTerminalWithItsSize) {
  auto o = Sh("tty >/dev/null && echo is-tty; stty size; read line; echo got:$line; read x; stty size");
  o.cols = 0;
  o.rows = 50000;
  auto p = startPty(o);
  ASSERT_TRUE(p) << p.error().what();
  Reader r(**p);
  ASSERT_TRUE(r.Waits("is-tty"));
  ASSERT_TRUE(r.Waits("32000 1")) << r.Text();
  ASSERT_TRUE((*p)->Write("hello\r"));
  ASSERT_TRUE(r.Waits("got:hello")) << r.Text();
  ASSERT_TRUE((*p)->Resize(100, 30));
  ASSERT_TRUE((*p)->Write("\r"));
  ASSERT_TRUE(r.Waits("30 100")) << r.Text();
  auto code = (*p)->Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  ASSERT_TRUE(PollUntil([&] { return r.Ended(); }));
  EXPECT_EQ(r.endErr, "EOF");
}

TEST(Pty, TermIsSetWhenTheEnvironmentHasNone) {
  Options o = Sh("echo term=$TERM; echo keep=$KEEP");
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "KEEP=yes"};
  auto p = startPty(o);
  ASSERT_TRUE(p) << p.error().what();
  Reader r(**p);
  ASSERT_TRUE(r.Waits("keep=yes"));
  EXPECT_NE(r.Text().find("term=xterm-256color"), std::string::npos);

  auto given = envBlock(std::vector<std::string>{"TERM=vt100"});
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, std::vector<std::string>{"TERM=vt100"});
  auto bad = envBlock(std::vector<std::string>{std::string("A=b\0c", 5)});
  ASSERT_FALSE(bad);
  EXPECT_STREQ(bad.error().what(), "environment entry contains NUL");
}

TEST(Pty, CloseEndsTheWholeSessionWithCodeOne) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("pty-close-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string pidFile = (dir / "bg.pid").string();
  // The background grandchild leaves the group and ignores hang-ups.
  auto p = startPty(Sh("(trap '' HUP; setsid sleep 300 & echo $! > " + pidFile + "; wait) & echo ready; sleep 300"));
  ASSERT_TRUE(p) << p.error().what();
  Reader r(**p);
  ASSERT_TRUE(r.Waits("ready"));
  ASSERT_TRUE(PollUntil([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }));
  int bg = 0;
  std::ifstream(pidFile) >> bg;
  ASSERT_GT(bg, 0);
  ASSERT_EQ(::kill(bg, 0), 0);
  ASSERT_TRUE((*p)->Close());
  ASSERT_TRUE((*p)->Close());  // again: no harm
  auto code = (*p)->Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_TRUE(PollUntil([&] { return r.Ended(); }));
  EXPECT_TRUE(PollUntil([&] { return ::kill(bg, 0) != 0; })) << "grandchild " << bg << " survived";
  auto w = (*p)->Write("x");
  ASSERT_FALSE(w);
  EXPECT_STREQ(w.error().what(), "io: read/write on closed pipe");
  fs::remove_all(dir);
}

TEST(Pty, ExitCodesOfTheChild) {
  struct Case {
    std::string script;
    int code;
  } cases[] = {{"exit 3", 3}, {"exit 0", 0}, {"kill -TERM $$", 128 + SIGTERM}, {"kill -KILL $$", 128 + SIGKILL}};
  for (const auto& c : cases) {
    auto p = startPty(Sh(c.script));
    ASSERT_TRUE(p) << p.error().what();
    Reader r(**p);
    auto code = (*p)->Wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, c.code) << c.script;
    // The output ends once what the child left is gone.
    EXPECT_TRUE(PollUntil([&] { return r.Ended(); })) << c.script;
  }
}

TEST(Pty, RefusalsBeforeAnythingStarts) {
  auto empty = startPty(Options{});
  ASSERT_FALSE(empty);
  EXPECT_STREQ(empty.error().what(), "empty command");

  auto saved = openMaster;
  openMaster = [] { return Result<int>(std::unexpected(Error("posix_openpt: No such device"))); };
  auto none = startPty(Sh("true"));
  openMaster = saved;
  ASSERT_FALSE(none);
  EXPECT_STREQ(none.error().what(), "unsupported: 这个系统暂不支持内置终端，请改用「在新窗口里打开」");

  Options gone;
  gone.path = "/no/such/program";
  auto missing = startPty(gone);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::string(missing.error().what()).starts_with("start /no/such/program: ")) << missing.error().what();
}

}  // namespace
}  // namespace deck::platform::pty
