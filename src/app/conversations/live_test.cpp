#include "app/conversations/live.h"

#include <gtest/gtest.h>

namespace deck::app {
namespace {

TEST(LiveTranscripts, IsUnderRoot) {
  struct Case {
    const char* path;
    const char* root;
    bool want;
  } cases[] = {
      {"/h/.claude/projects", "/h/.claude/projects", true},
      {"/h/.claude/projects/p/s.jsonl", "/h/.claude/projects", true},
      {"/h/.claude/projects/../secret.jsonl", "/h/.claude/projects", false},
      {"/h/.claude/projects/p/../../x.jsonl", "/h/.claude/projects", false},
      {"/h/.claude/projects-other/s.jsonl", "/h/.claude/projects", false},
      {"/h/.claude/Projects/s.jsonl", "/h/.claude/projects", false},  // exact comparison
      {"/elsewhere/s.jsonl", "/h/.claude/projects", false},
      {"relative/s.jsonl", "/h/.claude/projects", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUnderRoot(c.path, c.root), c.want) << c.path;
}

TEST(LiveTranscripts, RefusalsWithoutAWatcher) {
  EXPECT_TRUE(GetLiveSessions().empty());
  EXPECT_TRUE(GetAllLiveSessions().empty());
  auto empty = GetSessionTranscript("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "transcript path is empty");
  auto out = GetSessionTranscript("/etc/passwd");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "transcript path is outside the allowed CLI session directories");
}

}  // namespace
}  // namespace deck::app
