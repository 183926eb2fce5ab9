#include "dlengine/logs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::dlengine {
namespace {

std::string Read(const std::string& p) { return ReadFile(p).value_or("<missing>"); }
int Mode(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST(EngineLogsTest, RotationTable) {
  struct Case {
    const char* name;
    int64_t limit;
    int backups;
    std::vector<std::string> writes;
    std::vector<std::string> live_and_copies;  // live, .1, .2, .3
  };
  const std::vector<Case> cases = {
      {"under the limit appends", 10, 3, {"abc", "def"}, {"abcdef", "<missing>"}},
      {"past the limit rotates first", 10, 3, {"abcdefgh", "ijk"}, {"ijk", "abcdefgh", "<missing>"}},
      {"a write larger than the limit lands whole in an empty file", 4, 3, {"0123456789"}, {"0123456789", "<missing>"}},
      {"the next write after an oversized one rotates", 4, 3, {"0123456789", "x"}, {"x", "0123456789"}},
      {"copy 1 is the newest, the oldest falls off", 3, 2, {"aaa", "bbb", "ccc", "ddd"}, {"ddd", "ccc", "bbb", "<missing>"}},
      {"no copies: the live file is dropped", 3, 0, {"aaa", "bbb"}, {"bbb", "<missing>"}},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir("dl-logs");
    std::string path = JoinPath(dir.path(), "logs/agent.log");
    auto f = newRotatingFile(path, c.limit, c.backups);
    ASSERT_TRUE(f.has_value()) << c.name;
    for (const auto& w : c.writes) {
      auto n = (*f)->Write(w);
      ASSERT_TRUE(n.has_value()) << c.name;
      EXPECT_EQ(*n, w.size()) << c.name;
    }
    for (size_t i = 0; i < c.live_and_copies.size(); ++i) {
      std::string p = i == 0 ? path : path + "." + std::to_string(i);
      EXPECT_EQ(Read(p), c.live_and_copies[i]) << c.name << " file " << i;
    }
  }
}

TEST(EngineLogsTest, FullAgentLogRotatesAllThreeCopiesAndIsPrivate) {
  testutil::TempDir dir("dl-logs");
  std::string path = JoinPath(dir.path(), "agent.log");
  for (int i = 1; i <= 3; ++i) {
    auto f = OpenAppend(path + "." + std::to_string(i));
    ASSERT_TRUE(f.has_value());
    std::string t = "copy" + std::to_string(i);
    ASSERT_EQ(::write(f->fd, t.data(), t.size()), static_cast<ssize_t>(t.size()));
    ::close(f->fd);
  }
  {
    auto f = newRotatingFile(path, kAgentLogMaxSize, kAgentLogBackups);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE((*f)->Write(std::string(5242850, 'a')).has_value());
  }
  auto f = newRotatingFile(path, kAgentLogMaxSize, kAgentLogBackups);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE((*f)->Write(std::string(100, 'b')).has_value());
  EXPECT_EQ(Read(path), std::string(100, 'b'));
  EXPECT_EQ(Read(path + ".1"), std::string(5242850, 'a'));
  EXPECT_EQ(Read(path + ".2"), "copy1");
  EXPECT_EQ(Read(path + ".3"), "copy2");
  EXPECT_EQ(Mode(path), 0600);

  // A write after Close opens the file again and appends.
  ASSERT_TRUE((*f)->Close().has_value());
  ASSERT_TRUE((*f)->Close().has_value());
  ASSERT_TRUE((*f)->Write("c").has_value());
  EXPECT_EQ(Read(path), std::string(100, 'b') + "c");
}

TEST(EngineLogsTest, ManagerLogLinesAndNothingAfterClose) {
  testutil::TempDir dir("dl-logs");
  std::string path = JoinPath(dir.path(), "logs/manager.log");
  auto log = newManagerLog(path);
  ASSERT_TRUE(log.has_value());
  (*log)->Printf("state %s -> %s: %s", "stopped", "starting", "ensure");
  (*log)->Printf("restart #%d (%s)", 2, "dead");
  ASSERT_TRUE((*log)->Close().has_value());
  (*log)->Printf("stopped");
  EXPECT_TRUE((*log)->Close().has_value());
  std::string text = Read(path);
  auto lines = std::vector<std::string>();
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(text.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 2u) << text;
  // "2026-12-17T08:04:21+00:00 state ..." or with Z.
  for (const auto& l : lines) {
    ASSERT_GT(l.size(), 21u);
    EXPECT_EQ(l[4], '-');
    EXPECT_EQ(l[10], 'T');
  }
  EXPECT_NE(lines[0].find(" state stopped -> starting: ensure"), std::string::npos);
  EXPECT_TRUE(lines[1].ends_with(" restart #2 (dead)"));
  EXPECT_EQ(Mode(path), 0600);
}

}  // namespace
}  // namespace deck::dlengine
