#include "diskkeeper/plan.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "diskkeeper/errors.h"
#include "diskkeeper/testtree_test.h"

namespace deck::diskkeeper {
namespace {

using testtree::days;
using testtree::file;
using testtree::mkdirs;

Location loc(std::string id, std::string path, std::string category, AgeRule rule) {
  Location l;
  l.ID = std::move(id);
  l.Name = "名字" + l.ID;
  l.NameEn = "name " + l.ID;
  l.Path = std::move(path);
  l.Category = std::move(category);
  l.AgeRule = std::move(rule);
  return l;
}

class PlanTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp{"diskkeeper-plan"};
  ScanHooks savedScan = scanHooks();
  GuardFunc savedGuard = guardHook();
  std::string savedPlatform = guardPlatform();
  Time now = Now();

  void SetUp() override { guardHook() = nullptr; }
  void TearDown() override {
    scanHooks() = savedScan;
    guardHook() = savedGuard;
    guardPlatform() = savedPlatform;
  }
  std::string p(const std::string& rel) { return tmp.path() + "/" + rel; }
};

TEST_F(PlanTest, SelectionErrors) {
  std::vector<Location> locs{loc("a", p("a"), "caches", {})};
  auto empty = BuildPlan(Context(), locs, {}, 0, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(ErrorKind(empty.error()), "plan-invalid");
  EXPECT_EQ(AsError(empty.error())->Msg, "没有选中任何位置");
  auto unknown = BuildPlan(Context(), locs, {"a", "x"}, 0, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(empty.error().message(), "plan-invalid: 没有选中任何位置");
  EXPECT_EQ(unknown.error().message(), "plan-invalid: 未知位置 x");
}

TEST_F(PlanTest, WholeLocationByTopLevelChildLargestFirstWithSkips) {
  mkdirs(p("cache"));
  file(p("cache/small"), 10);
  file(p("cache/big/x"), 5000);
  file(p("cache/big/y"), 5000);
  file(p("cache/mid"), 3000);
  file(p("cache/keepme/z"), 99);
  std::string deep = p("cache/deep");
  for (int i = 0; i < 13; ++i) deep += "/d";
  file(deep + "/f", 1);
  file(p("cache/holder/gomod/m"), 7);
  std::filesystem::create_symlink(p("cache/big"), p("cache/alias"));
  AgeRule whole;
  whole.Keep = {"KeepMe"};
  std::vector<Location> locs{loc("npm", p("cache"), "caches", whole), loc("go-mod", p("cache/holder/gomod"), "caches", {})};

  auto plan = BuildPlan(Context(), locs, {"npm", "npm"}, 0, {});
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->Locations.size(), 1u);
  ASSERT_EQ(plan->Entries.size(), 3u);
  EXPECT_EQ(plan->Entries[0].Path, p("cache/big"));
  EXPECT_TRUE(plan->Entries[0].IsDir);
  EXPECT_EQ(plan->Entries[0].Bytes, 10000);
  EXPECT_EQ(plan->Entries[1].Path, p("cache/mid"));
  EXPECT_EQ(plan->Entries[2].Path, p("cache/small"));
  EXPECT_EQ(plan->Count, 3);
  EXPECT_EQ(plan->TotalBytes, 13010);
  EXPECT_EQ(plan->Locations[0].Count, 3);
  EXPECT_EQ(plan->Locations[0].Bytes, 13010);
  EXPECT_EQ(plan->Locations[0].AgeDays, 0);
  EXPECT_TRUE(plan->Locations[0].Partial);
  EXPECT_TRUE(plan->Truncated);
  EXPECT_TRUE(plan->CanApply);
  EXPECT_EQ(plan->ID.size(), 16u);
  std::map<std::string, std::string> skipped;
  for (const auto& s : plan->Skipped) skipped[s.Path] = s.Code;
  EXPECT_EQ(skipped, (std::map<std::string, std::string>{{p("cache/deep"), "size-unknown"}, {p("cache/holder"), "nested"}}));
  for (const auto& s : plan->Skipped) EXPECT_EQ(s.Reason, skipText(s.Code));
}

TEST_F(PlanTest, TranscriptDaysAndOwnAges) {
  mkdirs(p("t"));
  mkdirs(p("l"));
  file(p("t/old.jsonl"), 1, days(40), now);
  file(p("t/new.jsonl"), 1, days(10), now);
  file(p("t/old.txt"), 1, days(40), now);
  file(p("l/old.log"), 1, days(20), now);
  file(p("l/new.log"), 1, days(5), now);
  std::vector<Location> locs{loc("t", p("t"), "transcripts", {true, 7, {".jsonl"}, {}}),
                             loc("l", p("l"), "logs", {true, 14, {}, {}})};
  struct Row {
    int in, days, tEntries;
  };
  for (Row r : {Row{0, 90, 0}, Row{5000, 3650, 0}, Row{30, 30, 1}, Row{-3, 90, 0}, Row{1, 1, 2}}) {
    auto plan = BuildPlan(Context(), locs, {"t", "l"}, r.in, {});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->TranscriptDays, r.days) << r.in;
    EXPECT_EQ(plan->Locations[0].AgeDays, r.days) << r.in;
    EXPECT_EQ(plan->Locations[0].Count, r.tEntries) << r.in;
    EXPECT_EQ(plan->Locations[1].AgeDays, 14);
    EXPECT_EQ(plan->Locations[1].Count, 1);
  }
}

TEST_F(PlanTest, EntryCapCountsOverThePlan) {
  mkdirs(p("many"));
  scanHooks().listDir = [&](const std::string& dir) -> Result<std::vector<WalkEntry>> {
    std::vector<WalkEntry> out;
    for (int i = 0; i < 60000; ++i) out.push_back({"f" + std::to_string(i), WalkEntry::Type::kFile, 1, now - days(400)});
    if (dir != p("many")) out.clear();
    return out;
  };
  std::vector<Location> locs{loc("m", p("many"), "logs", {true, 30, {}, {}})};
  auto plan = BuildPlan(Context(), locs, {"m"}, 0, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Count, kMaxPlanEntries);
  EXPECT_TRUE(plan->Truncated);
  EXPECT_TRUE(plan->Locations[0].Partial);
  auto view = plan->View(200);
  EXPECT_EQ(view.Entries.size(), 200u);
  EXPECT_EQ(view.Count, kMaxPlanEntries);
  EXPECT_EQ(plan->View(0).Entries.size(), static_cast<size_t>(kMaxPlanEntries));
}

TEST_F(PlanTest, GuardRefusalsMoveToSkippedAndCountsAreRecounted) {
  file(p("c/a"), 100);
  file(p("c/b"), 50);
  guardHook() = [&](const std::vector<PlanEntry>& entries) {
    std::map<std::string, skipReason> out;
    for (const auto& e : entries) {
      if (e.Bytes == 100) out[pathKey(e.Path)] = {"remote", skipText("remote")};
    }
    return out;
  };
  auto plan = BuildPlan(Context(), {loc("c", p("c"), "caches", {})}, {"c"}, 0, {});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->Count, 1);
  EXPECT_EQ(plan->TotalBytes, 50);
  EXPECT_EQ(plan->Locations[0].Count, 1);
  EXPECT_EQ(plan->Locations[0].Bytes, 50);
  ASSERT_EQ(plan->Skipped.size(), 1u);
  EXPECT_EQ(plan->Skipped[0].Code, "remote");
  EXPECT_EQ(plan->Skipped[0].Path, p("c/a"));
}

TEST_F(PlanTest, GuardDecisions) {
  auto savedRoot = volumeRootHook();
  volumeRootHook() = [](const std::string& path) { return path.substr(0, path.find('/', 1)); };
  guardPlatform() = "windows";
  const int64_t MiB = 1024 * 1024;
  struct Row {
    const char* vol;
    volumeInfo v;
    bool dir;
    int64_t bytes;
    const char* code;
  };
  std::vector<Row> rows{
      {"/unk", {.Remote = true, .Unknown = true}, false, 1, "vol-unknown"},
      {"/net", {.Remote = true, .Removable = true}, false, 1, "remote"},
      {"/usb", {.Removable = true, .Nuke = true}, false, 1, "removable"},
      {"/nuke", {.Nuke = true, .CapBytes = 1}, false, 1, "nuke"},
      {"/nocap", {}, true, 1, "cap-unknown"},
      {"/nocap", {}, false, 300 * MiB, "cap-unknown"},
      {"/nocap", {}, false, 200 * MiB, ""},
      {"/nocap", {}, false, 256 * MiB, ""},
      {"/cap", {.CapBytes = 1000}, true, 1001, "too-large"},
      {"/cap", {.CapBytes = 1000}, true, 1000, ""},
      {"/none", {}, true, 1, ""},
  };
  for (const auto& r : rows) {
    std::map<std::string, volumeInfo> vols;
    if (std::string(r.vol) != "/none") vols[ToUpperASCII(r.vol)] = r.v;
    PlanEntry e{std::string(r.vol) + "/x", r.bytes, r.dir, "l"};
    auto got = guardDecide({e}, vols);
    if (*r.code == 0) {
      EXPECT_TRUE(got.empty()) << r.vol << " " << r.bytes;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << r.vol << " " << r.code;
    EXPECT_EQ(got.begin()->second.Code, r.code);
    if (std::string(r.code) == "too-large") {
      EXPECT_EQ(got.begin()->second.Text, "这一项 1001 B 超过了回收站容量上限 1000 B,会被直接永久删除,已跳过;可以调大回收站容量或手动处理");
    } else {
      EXPECT_EQ(got.begin()->second.Text, skipText(r.code));
    }
  }
  // Here the Trash only renames: no capacity rule refuses anything.
  guardPlatform() = "linux";
  EXPECT_TRUE(guardDecide({{"/nocap/x", 300 * MiB, true, "l"}}, {{"/NOCAP", volumeInfo{}}}).empty());
  EXPECT_EQ(guardDecide({{"/net/x", 1, false, "l"}}, {{"/NET", volumeInfo{.Remote = true}}}).begin()->second.Code,
            "remote");
  volumeRootHook() = savedRoot;
}

TEST_F(PlanTest, ValidateEntryCodes) {
  file(p("loc/file"), 3);
  file(p("loc/dir/inner"), 3);
  file(p("loc/swapped"), 3);
  file(p("outside/dir/inner"), 3);
  file(p("single.bin"), 1);
  std::filesystem::create_symlink(p("outside"), p("loc/linkdir"));
  std::filesystem::create_symlink(p("outside/dir/inner"), p("loc/linkfile"));
  std::map<std::string, Location> byID{{"l", loc("l", p("loc"), "caches", {})}, {"s", loc("s", p("single.bin"), "deck", {})}};
  struct Row {
    PlanEntry e;
    const char* code;
    bool missing;
  };
  std::vector<Row> rows{
      {{p("loc/file"), 3, false, "l"}, "", false},
      {{p("loc/dir"), 3, true, "l"}, "", false},
      {{p("single.bin"), 1, false, "s"}, "", false},
      {{p("loc/file"), 3, false, "nope"}, "unknown-location", false},
      {{"relative/x", 3, false, "l"}, "bad-path", false},
      {{p("loc//file"), 3, false, "l"}, "bad-path", false},
      {{"", 3, false, "l"}, "bad-path", false},
      {{p("outside/dir/inner"), 3, false, "l"}, "not-in-location", false},
      {{p("loc"), 3, true, "l"}, "not-in-location", false},
      {{p("loc/gone"), 3, false, "l"}, "", true},
      {{p("loc/gone/deeper"), 3, false, "l"}, "", true},
      {{p("loc/linkfile"), 3, false, "l"}, "link", false},
      {{p("loc/linkdir/dir/inner"), 3, false, "l"}, "link", false},
      {{p("loc/file"), 3, true, "l"}, "type-changed", false},
      {{p("loc/dir"), 3, false, "l"}, "type-changed", false},
  };
  for (const auto& r : rows) {
    auto got = validateEntry(r.e, byID);
    EXPECT_EQ(got.Code, r.code) << r.e.Path;
    EXPECT_EQ(got.Missing, r.missing) << r.e.Path;
  }
  EXPECT_EQ(validateEntry({p("outside/x"), 1, false, "l"}, byID).Text, "路径不在「名字l」之下");
  EXPECT_EQ(validateEntry({p("loc/linkfile"), 1, false, "l"}, byID).Text, "路径现在是链接或特殊文件,为安全跳过");
}

TEST_F(PlanTest, DropCovered) {
  std::vector<PlanEntry> in{{"/c/a/f", 1, false, "l"}, {"/c/a", 5, true, "l"}, {"/c/ab", 1, false, "l"},
                            {"/c/a/sub", 2, true, "l"}, {"/c/b", 1, false, "l"}};
  auto out = dropCovered(in);
  std::vector<std::string> paths;
  for (const auto& e : out) paths.push_back(e.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/c/a", "/c/ab", "/c/b"}));
  std::vector<PlanEntry> files{{"/c/x", 1, false, "l"}, {"/c/x", 1, false, "l"}};
  EXPECT_EQ(dropCovered(files).size(), 2u);
}

}  // namespace
}  // namespace deck::diskkeeper
