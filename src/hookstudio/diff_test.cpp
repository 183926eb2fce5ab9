/*
 * Checks the diff from its parts up to the finished list: line splitting, numbering, folding, the
 * JSON form, tie-breaking and the size limit. Most cases compare a compact picture of the steps,
 * which makes the folding visible as a string.
 */
#include "hookstudio/diff.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace deck::hookstudio {
namespace {

// Numbered lines, both ends included: lines(1, 2) gives "l1\nl2\n".
std::string lines(int from, int to, std::string_view prefix = "l") {
  std::string s;
  for (int i = from; i <= to; ++i) s += std::string(prefix) + std::to_string(i) + "\n";
  return s;
}

// One character per entry: the op, "…" shown as "~".
std::string shape(const std::vector<DiffLine>& d) {
  std::string s;
  for (const auto& l : d) s += l.Op == kFoldOp ? "~" : l.Op;
  return s;
}

TEST(LineDiff, SplitLines) {
  EXPECT_TRUE(splitLines("").empty());
  EXPECT_EQ(splitLines("\n"), std::vector<std::string>{""});
  EXPECT_EQ(splitLines("a\r\nb"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(splitLines("a\nb\n"), splitLines("a\nb"));
  EXPECT_EQ(splitLines("a\n\n"), (std::vector<std::string>{"a", ""}));
}

TEST(LineDiff, EmptyOldTextIsAllAdded) {
  auto d = LineDiff("", "a\nb\nc\n");
  EXPECT_EQ(d.Added, 3);
  EXPECT_EQ(d.Removed, 0);
  ASSERT_EQ(d.Lines.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(d.Lines[i].Op, "+");
    EXPECT_EQ(d.Lines[i].NewLine, i + 1);
    // Zero marks a line that has no place in the old text.
    EXPECT_EQ(d.Lines[i].OldLine, 0);
  }
}

TEST(LineDiff, OneChangedLineInALongFile) {
  std::string old = lines(1, 20), now = old;
  now.replace(now.find("l10\n"), 4, "X\n");
  auto d = LineDiff(old, now);
  EXPECT_EQ(shape(d.Lines), "~   -+   ~");
  EXPECT_EQ(d.Added, 1);
  EXPECT_EQ(d.Removed, 1);
  EXPECT_EQ(d.Lines.front().Count, 6);
  EXPECT_EQ(d.Lines.back().Count, 7);
  EXPECT_EQ(d.Lines[4], (DiffLine{.Op = "-", .Text = "l10", .OldLine = 10}));
  EXPECT_EQ(d.Lines[5], (DiffLine{.Op = "+", .Text = "X", .NewLine = 10}));
  EXPECT_EQ(d.Lines[6], (DiffLine{.Op = " ", .Text = "l11", .OldLine = 11, .NewLine = 11}));
}

TEST(LineDiff, ContextBetweenTwoChanges) {
  // Six unchanged lines between changes stay; seven fold the middle one.
  for (auto [gap, want] : {std::pair{6, std::string("-+      -+")}, std::pair{7, std::string("-+   ~   -+")}}) {
    std::string old = "a\n" + lines(1, gap) + "b\n";
    std::string now = "A\n" + lines(1, gap) + "B\n";
    auto d = LineDiff(old, now);
    EXPECT_EQ(shape(d.Lines), want) << gap;
  }
}

TEST(LineDiff, SuffixNumbersFollowTheMiddle) {
  // Two lines are inserted after the first, so each line of the common tail has a new number two
  // above its old one.
  auto d = LineDiff("a\nb\nz\n", "a\nx\ny\nb\nz\n");
  EXPECT_EQ(shape(d.Lines), " ++  ");
  EXPECT_EQ(d.Lines[3], (DiffLine{.Op = " ", .Text = "b", .OldLine = 2, .NewLine = 4}));
  EXPECT_EQ(d.Lines[4], (DiffLine{.Op = " ", .Text = "z", .OldLine = 3, .NewLine = 5}));
}

// Context is kept only around changes; with none, all three lines disappear into one fold.
TEST(LineDiff, NoChangeFoldsEverythingAndFinalNewlineDoesNotCount) {
  auto d = LineDiff("a\nb\nc", "a\nb\nc\n");
  ASSERT_EQ(d.Lines.size(), 1u);
  EXPECT_EQ(d.Lines[0].Op, kFoldOp);
  EXPECT_EQ(d.Lines[0].Count, 3);
  EXPECT_TRUE(LineDiff("", "").Lines.empty());
  EXPECT_EQ(ToJson(d.Lines[0]).dump(), "{\"op\":\"…\",\"count\":3}");
  EXPECT_EQ(ToJson(DiffLine{.Op = "+", .NewLine = 2}).dump(), "{\"op\":\"+\",\"newLine\":2}");
}

TEST(LineDiff, RemovalBeforeAdditionOnTies) {
  EXPECT_EQ(lcsOps({"a"}, {"b"}), "-+");
  // The kept "a" and "c" surround the removal, showing that the walk picks up again after a step.
  EXPECT_EQ(lcsOps({"a", "b", "c"}, {"a", "c"}), " - ");
  EXPECT_EQ(lcsOps({}, {}), "");
}

TEST(LineDiff, AlignmentLimit) {
  // Odd entries are the same in both lists, so 1000 of the 2000 lines can be kept. The product is
  // exactly 4,000,000 cells, which is still aligned; the extra line brings it to 4,002,000, and
  // then even the equal lines are reported as removed and added.
  std::vector<std::string> x, y, y1;
  for (int i = 0; i < 2000; ++i) {
    x.push_back("x" + std::to_string(i));
    y.push_back(i % 2 ? "x" + std::to_string(i) : "y" + std::to_string(i));
  }
  y1 = y;
  y1.push_back("extra");
  const std::string aligned = lcsOps(x, y);
  EXPECT_EQ(std::count(aligned.begin(), aligned.end(), ' '), 1000);
  const std::string fallback = lcsOps(x, y1);
  EXPECT_EQ(fallback, std::string(2000, '-') + std::string(2001, '+'));
}

}  // namespace
}  // namespace deck::hookstudio
