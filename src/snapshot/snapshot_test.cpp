#include "snapshot/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/testutil.h"

namespace deck::snapshot {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class SnapshotTest : public ::testing::Test {
 protected:
  SnapshotTest() : tz_("UTC-8") {}
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    auto s = NewStoreAt(JoinPath(dir_.path(), "snapshots"), clock_);
    ASSERT_TRUE(s) << s.error().what();
    store_.emplace(*s);
  }
  std::vector<std::string> Ids(std::string_view tool) {
    std::vector<std::string> ids;
    auto list = store_->List(tool);
    EXPECT_TRUE(list);
    if (list) {
      for (const auto& m : *list) ids.push_back(m.ID);
    }
    return ids;
  }

  testutil::ScopedTZ tz_;
  testutil::TempDir dir_{"snapshot"};
  // 14:03:07 on 2 March 2026 in UTC+8.
  FakeClock clock_{Time::FromCivil({2026, 3, 2, 14, 3, 7, 0}, 8 * 3600)};
  std::optional<Store> store_;
};

TEST_F(SnapshotTest, TakeWritesOnePrivateFilePerSnapshot) {
  ASSERT_TRUE(store_->Take("codex", "auto-save", "model = \"o3\"\napi_key = \"sk-1\"\n"));
  std::string dir = JoinPath(store_->baseDir(), "codex");
  std::string file = JoinPath(dir, "20260302-140307-auto-save.json");
  auto text = ReadFile(file);
  ASSERT_TRUE(text);
  auto j = json::Unmarshal(*text);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["meta"].dump(),
            R"({"id":"20260302-140307-auto-save","tool":"codex","label":"auto-save","createdAt":"2026-03-02T14:03:07+08:00","size":30})");
  EXPECT_EQ((*j)["content"], "model = \"o3\"\napi_key = \"sk-1\"\n");
  EXPECT_EQ(text->rfind("{\n  \"meta\": {\n    \"id\"", 0), 0u);
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(store_->baseDir()), 0700u);
  EXPECT_EQ(*store_->Restore("codex", "20260302-140307-auto-save"), "model = \"o3\"\napi_key = \"sk-1\"\n");
}

TEST_F(SnapshotTest, LabelsAreSanitisedInTheIdOnly) {
  struct Case {
    std::string label, id_part;
  } cases[] = {
      {"my backup: first/2", "my_backup__first_2"},
      {std::string(50, 'x'), std::string(40, 'x')},
      {"", "snapshot"},
      {"a\\b", "a_b"},
  };
  for (const auto& c : cases) {
    clock_.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(store_->Take("claude", c.label, "x"));
    auto list = store_->List("claude");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->front().ID.substr(16), c.id_part);
    EXPECT_EQ(list->front().Label, c.label);
  }
}

TEST_F(SnapshotTest, UnsafeNamesAreRefused) {
  for (std::string tool : {"..", "a/b", "", "a\\b"}) {
    EXPECT_FALSE(store_->Take(tool, "x", "y"));
    EXPECT_FALSE(store_->List(tool));
    EXPECT_FALSE(store_->ClearTool(tool));
  }
  EXPECT_EQ(store_->List("").error().message(), "value must not be empty");
  EXPECT_EQ(store_->List("a/b").error().message(), "invalid value: \"a/b\"");
  // A label with ".." is listed, but cannot be addressed by id.
  ASSERT_TRUE(store_->Take("gemini", "x..y", "c"));
  auto list = store_->List("gemini");
  ASSERT_EQ(list->size(), 1u);
  std::string id = list->front().ID;
  EXPECT_EQ(store_->Restore("gemini", id).error().message(), "invalid value: \"" + id + "\"");
  EXPECT_FALSE(store_->Delete("gemini", id));
  EXPECT_EQ(*store_->ClearTool("gemini"), 1);
}

TEST_F(SnapshotTest, OnlyAutoSaveAndExternalEditPruneAtTwenty) {
  for (int i = 0; i < 20; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(store_->Take("codex", i == 0 ? "pre-deck-setup" : "auto-save", "v" + std::to_string(i)));
  }
  auto oldest = Ids("codex").back();
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(store_->Take("codex", "auto-save", "new"));
  auto ids = Ids("codex");
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), oldest), 0);  // whatever its label
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(store_->Take("codex", "pre-connect", "c"));
  EXPECT_EQ(Ids("codex").size(), 21u);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(store_->Take("codex", "external-edit", "e"));
  EXPECT_EQ(Ids("codex").size(), 21u);  // one in, one out
}

TEST_F(SnapshotTest, ListIsNewestFirstAndSkipsUnreadableFiles) {
  EXPECT_THAT(*store_->List("never"), IsEmpty());
  ASSERT_TRUE(store_->Take("codex", "one", "1"));
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(store_->Take("codex", "two", "2"));
  std::ofstream(JoinPath(store_->baseDir(), "codex/broken.json")) << "{not json";
  EXPECT_THAT(Ids("codex"), ElementsAre("20260302-140312-two", "20260302-140307-one"));
  EXPECT_EQ(*store_->ClearTool("codex"), 3);
}

TEST_F(SnapshotTest, RestoreDeleteAndErrors) {
  EXPECT_EQ(store_->Restore("codex", "nope").error().message(), "snapshot not found: nope");
  EXPECT_EQ(store_->Delete("codex", "nope").error().message(), "snapshot not found: nope");
  ASSERT_TRUE(store_->Take("codex", "x", "data"));
  std::ofstream(JoinPath(store_->baseDir(), "codex/bad.json")) << "[";
  EXPECT_EQ(store_->Restore("codex", "bad").error().message().rfind("failed to parse snapshot: ", 0), 0u);
  ASSERT_TRUE(store_->Delete("codex", "20260302-140307-x"));
  EXPECT_FALSE(store_->Restore("codex", "20260302-140307-x"));
}

TEST_F(SnapshotTest, DiffComparesLineSets) {
  ASSERT_TRUE(store_->Take("t", "a", "x\ny\nz"));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(store_->Take("t", "b", "z\ny\nx"));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(store_->Take("t", "c", "x\ny\nz\nnew"));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(store_->Take("t", "d", "gone\ngone\ny"));
  EXPECT_EQ(*store_->Diff("t", "20260302-140307-a", "20260302-140308-b"), "(no differences)");
  EXPECT_EQ(*store_->Diff("t", "20260302-140307-a", "20260302-140309-c"),
            "--- 20260302-140307-a\n+++ 20260302-140309-c\n+ new\n");
  EXPECT_EQ(*store_->Diff("t", "20260302-140310-d", "20260302-140307-a"),
            "--- 20260302-140310-d\n+++ 20260302-140307-a\n- gone\n- gone\n+ x\n+ z\n");
  EXPECT_EQ(store_->Diff("t", "missing", "20260302-140307-a").error().message(), "snapshot 1: snapshot not found: missing");
  EXPECT_EQ(store_->Diff("t", "20260302-140307-a", "missing").error().message(), "snapshot 2: snapshot not found: missing");
}

TEST_F(SnapshotTest, ClearAllCountsEveryToolFolder) {
  ASSERT_TRUE(store_->Take("a", "x", "1"));
  ASSERT_TRUE(store_->Take("b", "x", "1"));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(store_->Take("b", "y", "1"));
  EXPECT_EQ(*store_->ClearAll(), 3);
  EXPECT_TRUE(Exists(JoinPath(store_->baseDir(), "b")));
  Store missing(JoinPath(dir_.path(), "nowhere"));
  EXPECT_EQ(*missing.ClearAll(), 0);
}

TEST_F(SnapshotTest, NewStoreUsesTheDataFolder) {
  auto env = SetEnvLookupForTest(EnvFromMap({{"HOME", dir_.path()}, {"APPDATA", JoinPath(dir_.path(), "roam")}}));
  auto s = NewStore();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->baseDir(), JoinPath(dir_.path(), "roam/kavra-deck/snapshots"));
  EXPECT_EQ(ModeOf(s->baseDir()), 0700u);
}

}  // namespace
}  // namespace deck::snapshot
