#include "recallo/feedback/feedback.h"

#include <gtest/gtest.h>

#include <sstream>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"

namespace deck::recallo::feedback {
namespace {

Mark M(std::string id, std::string verdict, std::string note = "") {
  Mark m;
  m.ItemID = std::move(id);
  m.Verdict = std::move(verdict);
  m.Note = std::move(note);
  return m;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(FeedbackValidate, TheSixChecksInOrder) {
  Mark other = M("it-1", "useful");
  other.Snapshot.ID = "it-2";
  Mark same = M(" it-1 ", "useful");
  same.Snapshot.ID = "it-1";
  struct Case {
    const char* name;
    Mark m;
    std::string want;  // empty: accepted
  } cases[] = {
      {"blank id", M("  ", "useful"), "反馈不合法: item_id 不能为空"},
      {"128 characters of any script", M(Repeat("记", 128), "wrong"), ""},
      {"129 characters", M(Repeat("记", 129), "wrong"), "反馈不合法: item_id 最多 128 个字符"},
      {"a tab inside", M("it\t1", "useful"), "反馈不合法: item_id 不能含控制字符"},
      {"a line break inside", M("it\n1", "useful"), "反馈不合法: item_id 不能含控制字符"},
      {"a C1 control inside", M("it\xC2\x85" "1", "useful"), "反馈不合法: item_id 不能含控制字符"},
      {"surrounding spaces trimmed first", M(" \tit-1\n ", "useful"), ""},
      {"capital verdict", M("it-1", "Useful"), "反馈不合法: verdict 只能是 useful 或 wrong"},
      {"note of 500 plus spaces", M("it-1", "wrong", "  " + Repeat("n", 500) + "  "), ""},
      {"note of 501", M("it-1", "wrong", Repeat("n", 501)), "反馈不合法: 备注最多 500 个字符"},
      {"snapshot of another item", other, "反馈不合法: 快照属于另一条条目"},
      {"snapshot of this item", same, ""},
  };
  for (const auto& c : cases) {
    auto r = Validate(c.m);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
      EXPECT_TRUE(r.error().Is(ErrInvalid())) << c.name;
    }
  }
}

TEST(FeedbackNames, OnlySafeCharactersAndTheFirst64) {
  EXPECT_EQ(nameID("a/b c"), "a_b_c");
  EXPECT_EQ(nameID("it-1_X"), "it-1_X");
  EXPECT_EQ(nameID("记忆"), "__");
  EXPECT_EQ(nameID(Repeat("a", 100)), Repeat("a", 64));
}

class FeedbackStore : public ::testing::Test {
 protected:
  std::string Dir() const { return tmp_.path() + "/memory-feedback"; }
  testutil::TempDir tmp_{"feedback"};
  FakeClock clock_{Time::FromUnix(1740824130, 123456789)};
  Store store_{Dir(), clock_};
};

TEST_F(FeedbackStore, AMarkIsOneFileNamedByItsTimeAndItem) {
  Mark m = M(" a/b c ", "useful", " works well ");
  m.Snapshot.ID = "a/b c";
  m.Snapshot.Name = "n";
  ASSERT_TRUE(store_.Mark(m));
  auto files = ListDir(Dir());
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].name, "20250301T101530.123456789Z-a_b_c.json");
  auto st = Stat(Dir() + "/" + (*files)[0].name);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0600u);
  auto list = store_.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ItemID, "a/b c");
  EXPECT_EQ((*list)[0].Note, "works well");
  EXPECT_EQ((*list)[0].Snapshot.Name, "n");
}

TEST_F(FeedbackStore, TwoMarksAtOneInstantTakeTwoNamesAndTheLaterWins) {
  ASSERT_TRUE(store_.Mark(M("it-1", "useful")));
  ASSERT_TRUE(store_.Mark(M("it-1", "wrong")));
  auto files = ListDir(Dir());
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].name, "20250301T101530.123456789Z-it-1.json");
  EXPECT_EQ((*files)[1].name, "20250301T101530.123457789Z-it-1.json");
  auto all = store_.ListAll();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  auto list = store_.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Verdict, "wrong");
}

TEST_F(FeedbackStore, DamagedAndForeignFilesAreLeftOut) {
  ASSERT_TRUE(store_.Mark(M("it-1", "useful")));
  ASSERT_TRUE(atomicfile::WriteFile(Dir() + "/broken.json", "{not json", 0600));
  ASSERT_TRUE(atomicfile::WriteFile(Dir() + "/odd.json",
                        R"({"item_id":"it-2","verdict":"maybe","note":"","marked_at":"2025-03-01T10:00:00Z"})", 0600));
  ASSERT_TRUE(atomicfile::WriteFile(Dir() + "/notes.txt", "hello", 0600));
  auto list = store_.List();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ItemID, "it-1");
}

TEST_F(FeedbackStore, AMissingFolderExportsTheMarkAndHeaderOnly) {
  auto list = store_.List();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  std::ostringstream out;
  ASSERT_TRUE(store_.ExportCSV(out));
  EXPECT_EQ(out.str(), "\xEF\xBB\xBFmarked_at,item_id,verdict,note,section,scope,project,name,body,origin,locked\n");
}

TEST_F(FeedbackStore, TheExportMatchesTheGoldenFile) {
  Mark a = M("=it-1", "useful", "=SUM(A1)");
  a.Snapshot.Section = "=sec";
  a.Snapshot.Scope = "project";
  a.Snapshot.Project = "-p";
  a.Snapshot.Name = "=SUM(A1)";
  a.Snapshot.Body = "line one\nsaid \"hi\", twice";
  a.Snapshot.Origin = "user";
  a.Snapshot.Locked = true;
  a.MarkedAt = Time::FromUnix(1740823200, 500);
  Mark b = M("it-2", "wrong", " @home");
  b.Snapshot.Name = " leading space";
  b.Snapshot.Body = "+1";
  b.Snapshot.Section = "profile";
  b.Snapshot.Scope = "global";
  b.Snapshot.Origin = "synthesis";
  b.MarkedAt = Time::FromUnix(1740826800);
  ASSERT_TRUE(store_.Mark(a));
  ASSERT_TRUE(store_.Mark(b));
  std::ostringstream out;
  ASSERT_TRUE(store_.ExportCSV(out));
  auto golden = ReadFile(std::string(DECK_FEEDBACK_TESTDATA) + "/export.csv");
  ASSERT_TRUE(golden);
  EXPECT_EQ(out.str(), *golden);
}

}  // namespace
}  // namespace deck::recallo::feedback
