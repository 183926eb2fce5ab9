#include "applog/applog.h"

#include "base/testutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "applog/rotating_writer.h"
#include "base/files.h"
#include "base/strings.h"

namespace deck::applog {
namespace stacktest {
// Outside the anonymous namespace: only functions with external linkage have names in a stack.
[[gnu::noinline]] std::string StackFromHelper() {
  std::string s = CaptureStack();
  asm volatile("");  // not a tail call, so this frame stays on the stack
  return s;
}
}  // namespace stacktest
namespace {

namespace fs = std::filesystem;

const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// Collects what a sink is given.
class Capture {
 public:
  Sink sink() {
    return [this](std::string_view line) -> Result<void> {
      std::lock_guard lock(mu_);
      text_ += line;
      return {};
    };
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

mode_t CurrentUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

using testutil::ScopedTZ;

class AppLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/deck-applog-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_out_ = Output();
    saved_flags_ = Flags();
  }
  void TearDown() override {
    SetOutput(saved_out_);
    SetFlags(saved_flags_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Logs(const std::string& rel = "") const {
    return dir_ + "/logs" + (rel.empty() ? "" : "/" + rel);
  }
  std::string Read(const std::string& path) const { return ReadFile(path).value_or("<missing>"); }
  std::vector<std::string> Names(const std::string& dir) const {
    std::vector<std::string> names;
    auto entries = ListDir(dir);
    if (entries) {
      for (const auto& e : *entries) names.push_back(e.name);
    }
    return names;
  }

  std::string dir_;
  Sink saved_out_;
  int saved_flags_ = 0;
};

TEST_F(AppLogTest, LinesCarryLocalStampAndOneNewline) {
  Capture cap;
  SetOutput(cap.sink());
  SetFlags(kStdFlags);
  ScopedTZ tz("XYZ-8");  // eight hours east of UTC, so a UTC stamp cannot pass

  // The clock the log reads: time() comes from a coarser one that may still show the last second.
  auto nowSecond = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::time_t>(ts.tv_sec);
  };
  const std::time_t before = nowSecond();
  Printf("hello %q %d", "x", 7);
  const std::time_t after = nowSecond();
  Print("already ended\n");
  Println("a", 1, true);
  Print("");

  auto stamp = [](std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return std::string(buf);
  };
  const std::string text = cap.text();
  const std::string first = text.substr(0, text.find('\n') + 1);
  EXPECT_TRUE(first == stamp(before) + "hello \"x\" 7\n" || first == stamp(after) + "hello \"x\" 7\n")
      << first;
  EXPECT_TRUE(std::regex_match(text, std::regex(kStamp + "hello \"x\" 7\n" + kStamp + "already ended\n" +
                                                kStamp + "a 1 true\n" + kStamp + "\n")))
      << text;

  SetFlags(0);
  Print("bare");
  EXPECT_TRUE(HasSuffix(cap.text(), "\nbare\n"));
}

TEST_F(AppLogTest, InitWritesFileAndStderrAndCloserRestores) {
  Capture before, err;
  SetOutput(before.sink());
  SetFlags(0);

  Options opts;
  opts.stderr_sink = err.sink();
  auto closer = Init(dir_, opts);
  ASSERT_TRUE(closer) << closer.error().message();
  EXPECT_EQ(Flags(), kDate | kTime);
  Printf("during %d", 1);
  Flush();

  const std::string file = Read(Logs("deck.log"));
  EXPECT_TRUE(std::regex_match(file, std::regex(kStamp + "applog: logging initialised at " +
                                                Logs("deck.log") + "\n" + kStamp + "during 1\n")))
      << file;
  EXPECT_EQ(err.text(), file);  // the same lines, in the same order
  EXPECT_EQ(before.text(), "");
  struct stat st {};
  ASSERT_EQ(::stat(Logs().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u & ~CurrentUmask());

  (*closer)();
  EXPECT_EQ(Flags(), 0);
  Print("after");
  EXPECT_EQ(before.text(), "after\n");
  EXPECT_EQ(Read(Logs("deck.log")), file);
  EXPECT_EQ(err.text(), file);
}

TEST_F(AppLogTest, FailedInitLeavesLoggerAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> block;
  };
  const Case cases[] = {
      {"file where the logs folder goes", [](const std::string& d) { std::ofstream(d + "/logs") << "x"; }},
      {"folder where deck.log goes",
       [](const std::string& d) { fs::create_directories(d + "/logs/deck.log"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = dir_ + "/" + std::to_string(&c - cases);
    fs::create_directories(sub);
    c.block(sub);
    Capture cap;
    SetOutput(cap.sink());
    SetFlags(0);
    auto closer = Init(sub);
    ASSERT_FALSE(closer);
    EXPECT_FALSE(closer.error().message().empty());
    EXPECT_EQ(Flags(), 0);
    Print("still here");
    EXPECT_EQ(cap.text(), "still here\n");
  }
}

TEST_F(AppLogTest, AfterFourRotationsOnlyThreeBackupsRemain) {
  Capture err;
  Options opts;
  opts.max_size = 120;
  opts.stderr_sink = err.sink();
  auto closer = Init(dir_, opts);
  ASSERT_TRUE(closer);
  // Each line is 20 + 40 bytes, so a file holds two; the greeting is longer.
  for (int i = 0; i < 9; ++i) Printf("line %02d %s", i, std::string(31, 'x'));
  (*closer)();

  EXPECT_EQ(Names(Logs()), (std::vector<std::string>{"deck.log", "deck.log.1", "deck.log.2", "deck.log.3"}));
  std::string all;
  for (const char* name : {"deck.log.3", "deck.log.2", "deck.log.1", "deck.log"}) all += Read(Logs(name));
  // Oldest to newest without gaps; the first file (greeting and line 00) is gone.
  // Files of two lines each after the greeting's own: the greeting and line 00 are gone.
  std::string want;
  for (int i = 2; i < 9; ++i) want += kStamp + Sprintf("line %02d %s\n", i, std::string(31, 'x'));
  EXPECT_TRUE(std::regex_match(all, std::regex(want))) << all;
  EXPECT_TRUE(std::regex_match(Read(Logs("deck.log.1")),
                               std::regex(kStamp + "line 06 x+\n" + kStamp + "line 07 x+\n")));
  EXPECT_TRUE(std::regex_match(Read(Logs("deck.log")), std::regex(kStamp + "line 08 x+\n")));
}

TEST_F(AppLogTest, LineTheDiskRefusesIsMissingFromStderrToo) {
  if (!Exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  fs::create_directories(Logs());
  fs::create_symlink("/dev/full", Logs("deck.log"));
  Capture err;
  Options opts;
  opts.stderr_sink = err.sink();
  auto closer = Init(dir_, opts);
  ASSERT_TRUE(closer);
  Print("lost line");
  (*closer)();
  EXPECT_EQ(err.text(), "");
}

TEST_F(AppLogTest, ConcurrentLinesNeverInterleave) {
  Capture err;
  Options opts;
  opts.max_size = 4096;
  opts.max_files = 50;
  opts.stderr_sink = err.sink();
  auto closer = Init(dir_, opts);
  ASSERT_TRUE(closer);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) Printf("thread %d line %03d %s", t, i, std::string(20, 'a' + t));
    });
  }
  for (auto& th : threads) th.join();
  (*closer)();

  const std::regex line(kStamp +
                        R"((thread (\d) line \d{3} ([a-f])\3{19}|applog: logging initialised at .*))");
  int count = 0;
  for (const auto& name : Names(Logs())) {
    for (const auto& l : Split(TrimSuffix(Read(Logs(name)), "\n"), "\n")) {
      EXPECT_TRUE(std::regex_match(l, line)) << name << ": " << l;
      ++count;
    }
  }
  EXPECT_EQ(count, 601);
}

// --- panics

TEST_F(AppLogTest, PanicInNamedTaskIsLoggedWithStackAndProcessGoesOn) {
  struct Case {
    const char* task;
    std::function<void()> body;
    std::string want_value;
  };
  const Case cases[] = {
      {"gateway-watchdog", [] { throw std::runtime_error("boom: upstream closed"); },
       "boom: upstream closed"},
      {"startup-trace-persist", [] { throw 42; }, "exception of type int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    const std::string sub = dir_ + "/" + c.task;
    Capture err;
    Options opts;
    opts.stderr_sink = err.sink();
    auto closer = Init(sub, opts);
    ASSERT_TRUE(closer);

    bool completed = true;
    std::thread worker([&] { completed = RunGuarded(c.task, c.body); });
    worker.join();
    EXPECT_FALSE(completed);
    // The report is on disk at once, not when the writer gets to it.
    EXPECT_NE(Read(sub + "/logs/deck.log").find("PANIC [" + std::string(c.task) + "]"), std::string::npos);
    Print("still running");
    (*closer)();

    const std::string text = Read(sub + "/logs/deck.log");
    std::vector<std::string> lines = Split(TrimSuffix(text, "\n"), "\n");
    ASSERT_GE(lines.size(), 5u) << text;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + "applog: logging initialised at .*")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1].substr(0, 20), std::regex(kStamp))) << lines[1];
    EXPECT_EQ(lines[1].substr(20), Sprintf("PANIC [%s]: %s", c.task, c.want_value));
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(kStamp + "still running")));
    // The frames between: function names alternate with tab-indented module lines, and the
    // handler that stopped the exception is among them.
    std::string stack;
    for (std::size_t i = 2; i + 1 < lines.size(); ++i) stack += lines[i] + "\n";
    EXPECT_NE(stack.find("deck::applog::RunGuarded("), std::string::npos) << stack;
    EXPECT_NE(stack.find("\n\t"), std::string::npos);
    EXPECT_EQ(text.find("PANIC", text.find("PANIC") + 1), std::string::npos) << "one entry only";
  }
}

TEST_F(AppLogTest, CompletedTaskLogsNothing) {
  Capture cap;
  SetOutput(cap.sink());
  int ran = 0;
  EXPECT_TRUE(RunGuarded("quiet", [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(cap.text(), "");
}

TEST_F(AppLogTest, CaptureStackNamesTheCaller) {
  const std::string stack = stacktest::StackFromHelper();
  EXPECT_NE(stack.find("deck::applog::stacktest::StackFromHelper"), std::string::npos) << stack;
  EXPECT_EQ(stack.find("deck::applog::CaptureStack"), std::string::npos) << "own frame left out";
}

}  // namespace
}  // namespace deck::applog
