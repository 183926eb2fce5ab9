#include "configapply/diff.h"

#include <gtest/gtest.h>

#include <string>

namespace deck::configapply {
namespace {

TEST(DiffSummaryTest, CountsLinesAsMultisets) {
  struct Case {
    std::string before, after, want;
  } cases[] = {
      {"", "", "no change"},
      {"a\nb", "a\nb", "no change"},
      {"a\nb\nc", "a\nx\nc", "+1 -1"},
      {"a\nb\nc", "c\nb\na", "+0 -0"},
      {"a", "a\n", "+1 -0"},
      {"a\r\nb\r\nc\r\n", "a\nb\nc\n", "+3 -3"},
      {"", "a", "+1 -1"},
      {"", "a\n", "+1 -0"},
      {"x\nx\ny", "x\ny", "+0 -1"},
  };
  for (const auto& c : cases) EXPECT_EQ(DiffSummary(c.before, c.after), c.want) << c.before << " -> " << c.after;
}

TEST(UnifiedDiffTest, ListsChangesWithContext) {
  EXPECT_EQ(UnifiedDiff("a\nb\nc", "a\nx\nc", 3), " a\n-b\n+x\n c\n");
  EXPECT_EQ(UnifiedDiff("a", "a\n", 3), " a\n+\n");
  EXPECT_EQ(UnifiedDiff("", "a", 3), "-\n+a\n");
  EXPECT_EQ(UnifiedDiff("", "a\n", 3), "+a\n \n");
  EXPECT_EQ(UnifiedDiff("same", "same", 3), "");
  EXPECT_EQ(UnifiedDiff("", "", 3), "");
  EXPECT_EQ(UnifiedDiff("a\r\nb\r\n", "a\nb\n", 3), "-a\r\n-b\r\n+a\n+b\n \n");
}

TEST(UnifiedDiffTest, ContextWindowCountsOperations) {
  std::string before = "1\n2\n3\n4\n5\n6\n7";
  std::string after = "1\n2\n3\nX\n5\n6\n7";
  EXPECT_EQ(UnifiedDiff(before, after, 0), "-4\n+X\n");
  // Equal lines two operations from the change are left out with context 1.
  EXPECT_EQ(UnifiedDiff(before, after, 1), " 3\n-4\n+X\n 5\n");
  EXPECT_EQ(UnifiedDiff(before, after, -5), UnifiedDiff(before, after, 3));
}

TEST(UnifiedDiffTest, DistantChangesGiveTwoGroupsWithoutSeparator) {
  std::string before, after;
  for (int i = 0; i < 20; ++i) {
    before += "l" + std::to_string(i) + "\n";
    after += (i == 0 ? "first" : i == 19 ? "last" : "l" + std::to_string(i)) + "\n";
  }
  EXPECT_EQ(UnifiedDiff(before, after, 1), "-l0\n+first\n l1\n l18\n-l19\n+last\n \n");
}

TEST(UnifiedDiffTest, ReorderedLinesAreDeletionsAndInsertions) {
  EXPECT_EQ(UnifiedDiff("a\nb", "b\na", 3), "-a\n b\n+a\n");
}

TEST(UnifiedDiffTest, HugeInputsAreSummarised) {
  std::string before(5000, '\n');
  std::string after(5000, 'x');
  after += std::string(4000, '\n');
  std::string got = UnifiedDiff(before, after, 3);
  EXPECT_EQ(got.rfind("(too large to list line by line: +", 0), 0u) << got;
}

}  // namespace
}  // namespace deck::configapply
