#include "bundle/provenance.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/files.h"

#include "base/testutil.h"

namespace deck::bundle {
namespace {

TEST(SkillDirName, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"  Code Review  ", "code-review"}, {"!!!", "shared-skill"}, {"..My_Skill.v2--", "my_skill.v2"},
      {"审阅 PR", "pr"},                   {"", "shared-skill"},     {"a//b", "a-b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SkillDirName(in), out) << in;
}

TEST(ProvenanceStore, ListsNewestFirstAndReportsDamage) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/bundle-imports.json";
  ProvenanceStore store(path);
  auto none = store.List();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  std::ofstream(path) << R"([
  {"id": "imp-1", "bundleName": "a", "importedAt": "2026-01-01T00:00:00Z",
   "items": [{"type": "skill", "name": "Review Kit", "localId": "review"}]},
  {"id": "imp-2", "bundleName": "b", "importedAt": "2026-01-02T00:00:00Z", "items": [{"type": "skill", "name": "X"}]}
])";
  auto list = store.List();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "imp-2");
  EXPECT_EQ((*list)[1].Items.at(0).LocalID, "review");
  EXPECT_EQ((*list)[0].Items.at(0).LocalID, "");

  std::ofstream(path) << "{not json";
  auto bad = store.List();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("bundle: corrupt bundle-imports.json: ")) << bad.error().message();
  // A damaged file is never overwritten by a new record.
  ImportRecord rec;
  rec.BundleName = "c";
  rec.Items.push_back(ImportedRef{"prompt", "p", "", ""});
  EXPECT_FALSE(store.Add(Now(), rec));
  EXPECT_EQ(*ReadFile(path), "{not json");
}

ImportRecord record(std::string name) {
  ImportRecord rec;
  rec.BundleName = std::move(name);
  rec.Items.push_back(ImportedRef{"prompt", "p", "p1", ""});
  return rec;
}

TEST(ProvenanceStore, AddCompletesCutsAndRefuses) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/data/bundle-imports.json";
  ProvenanceStore store(path);
  const Time at = Time::FromUnixNano(1767225600123456789);
  ImportRecord rec = record("名" + std::string(90, 'n'));
  rec.Author = std::string(50, 'a');
  auto got = store.Add(at, rec);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ID, "imp-1767225600123456789");
  EXPECT_EQ(got->ImportedAt, FormatRFC3339(at));
  EXPECT_EQ(got->BundleName, "名" + std::string(79, 'n'));
  EXPECT_EQ(got->Author, std::string(40, 'a'));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(ReadFile(path)->starts_with("[\n  {\n    \"id\": \"imp-"));

  auto again = store.Get(got->ID);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Author, got->Author);
  auto missing = store.Get("imp-0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "file does not exist");

  EXPECT_EQ(store.Add(at, record("   ")).error().message(), "bundle: import record needs a bundle name");
  ImportRecord empty = record("x");
  empty.Items.clear();
  EXPECT_EQ(store.Add(at, empty).error().message(), "bundle: import record has no items");

  ASSERT_TRUE(store.Delete("imp-nothing"));
  ASSERT_TRUE(store.Delete(got->ID));
  EXPECT_TRUE(store.List()->empty());
}

TEST(ProvenanceStore, The201stPushesOutTheOldest) {
  testutil::TempDir dir;
  ProvenanceStore store(dir.path() + "/bundle-imports.json");
  for (int i = 0; i < 201; ++i) {
    ImportRecord rec = record("b" + std::to_string(i));
    rec.ID = "imp-" + std::to_string(i);
    rec.ImportedAt = "2026-01-01T00:00:00Z";  // equal times keep the file order
    ASSERT_TRUE(store.Add(Now(), rec));
  }
  auto list = store.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 200u);
  EXPECT_EQ(list->front().ID, "imp-1");
  EXPECT_EQ(list->back().ID, "imp-200");
  EXPECT_FALSE(store.Get("imp-0"));
}

TEST(ProvenanceStore, ConcurrentAddsBothLand) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/bundle-imports.json";
  ProvenanceStore store(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        ImportRecord rec = record("b");
        rec.ID = "imp-" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(store.Add(Now(), rec));
      }
    });
  for (auto& th : threads) th.join();
  ProvenanceStore reader(path);  // a second store sees what the first wrote
  auto list = reader.List();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 80u);
}

}  // namespace
}  // namespace deck::bundle
