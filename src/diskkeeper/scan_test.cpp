#include "diskkeeper/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/testutil.h"
#include "diskkeeper/errors.h"
#include "diskkeeper/testtree_test.h"

namespace deck::diskkeeper {
namespace {

using namespace testtree;
constexpr int64_t kMiB = int64_t{1} << 20;

class ScanTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp{"diskkeeper"};
  ScanHooks saved = scanHooks();
  Time now = Now();
  std::string root() const { return tmp.path(); }
  void SetUp() override {
    scanHooks().now = [this] { return now; };
    scanHooks().diskSpace = [](const std::string& r) -> Result<DiskSpace> {
      if (r == "/broken") return Fail(deck::Error("no such volume"));
      return DiskSpace{100 * (int64_t{1} << 30), 50 * (int64_t{1} << 30)};
    };
    scanHooks().systemDrive = [] { return std::string("/"); };
  }
  void TearDown() override { scanHooks() = saved; }

  static Location loc(std::string id, std::string category, std::string path, AgeRule rule, std::string safety = "safe") {
    Location l;
    l.ID = std::move(id);
    l.Category = std::move(category);
    l.Path = std::move(path);
    l.AgeRule = std::move(rule);
    l.Safety = std::move(safety);
    return l;
  }
  static AgeRule perFile(int days, std::vector<std::string> exts = {}, std::vector<std::string> keep = {}) {
    return AgeRule{true, days, std::move(exts), std::move(keep)};
  }
  static AgeRule whole(std::vector<std::string> keep = {}) { return AgeRule{false, 0, {}, std::move(keep)}; }

  Report scan(const std::vector<Location>& locs, Options opts = {}) {
    auto r = Scan(Context(), locs, opts);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : Report{};
  }
  static const LocationResult* result(const Report& r, const std::string& id) {
    auto it = std::find_if(r.Locations.begin(), r.Locations.end(), [&](const LocationResult& l) { return l.ID == id; });
    return it == r.Locations.end() ? nullptr : &*it;
  }
};

TEST_F(ScanTest, TranscriptsCountOldJsonlOutsideMemoryOnly) {
  std::string p = root() + "/claude/projects";
  file(p + "/p/old.jsonl", 600 * kMiB, days(91), now);
  file(p + "/p/old.json", 3 * kMiB, days(91), now);
  file(p + "/p/memory/notes.jsonl", 2 * kMiB, days(91), now);
  file(p + "/p/new.jsonl", 1 * kMiB, days(1), now);
  auto r = scan({loc("claude-projects", "transcripts", p, perFile(90, {".jsonl"}, {"memory"}))});
  const auto* l = result(r, "claude-projects");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->Bytes, 606 * kMiB);
  EXPECT_EQ(l->Files, 4);
  EXPECT_EQ(l->OldBytes, 600 * kMiB);
  EXPECT_EQ(l->OldFiles, 1);
  EXPECT_EQ(l->AgeDays, 90);
  EXPECT_FALSE(l->Partial);
  EXPECT_TRUE(l->Err.empty());
  ASSERT_TRUE(l->Newest && l->Oldest);
  EXPECT_EQ(l->Newest->Unix(), (now - days(1)).Unix());
  EXPECT_EQ(l->Oldest->Unix(), (now - days(91)).Unix());
  EXPECT_EQ(r.TranscriptDays, 90);
  EXPECT_EQ(r.Platform, "linux");
  EXPECT_TRUE(r.CanClean);

  // The user's chosen transcript age replaces the record's.
  r = scan({loc("claude-projects", "transcripts", p, perFile(90, {".jsonl"}, {"memory"}))}, [] { Options o; o.TranscriptDays = 200; return o; }());
  EXPECT_EQ(result(r, "claude-projects")->OldBytes, 0);
  EXPECT_EQ(result(r, "claude-projects")->AgeDays, 200);
  EXPECT_EQ(r.TranscriptDays, 200);
}

TEST_F(ScanTest, AgeRules) {
  std::string logs = root() + "/logs";
  file(logs + "/a.log", 10, days(3), now);
  file(logs + "/noext", 20, days(3), now);
  file(logs + "/fresh.log", 40, std::chrono::hours(1), now);
  std::string cache = root() + "/cache";
  file(cache + "/fresh", 5, std::chrono::seconds(0), now);
  file(cache + "/keep/x", 7, days(400), now);
  file(cache + "/KEEP.txt", 11, days(400), now);
  file(cache + "/sub/keep/y", 13, days(400), now);
  std::string transcripts = root() + "/t";
  file(transcripts + "/x.jsonl", 17, days(5), now);
  auto r = scan({loc("logs", "logs", logs, perFile(2)),
                 loc("cache", "caches", cache, whole({"keep", "keep.txt"})),
                 loc("t", "transcripts", transcripts, perFile(-3, {".jsonl"}))});
  // A log rule without extensions counts every old file, with or without an extension.
  EXPECT_EQ(result(r, "logs")->OldBytes, 30);
  // A whole location: everything but top-level children on the keep list; deeper names do not count.
  EXPECT_EQ(result(r, "cache")->Bytes, 36);
  EXPECT_EQ(result(r, "cache")->OldBytes, 18);
  EXPECT_EQ(result(r, "cache")->AgeDays, 0);
  // A negative age counts as zero.
  EXPECT_EQ(result(r, "t")->AgeDays, 0);
  EXPECT_EQ(result(r, "t")->OldBytes, 17);
}

TEST(Reclaimable, ExtensionsAndCutoff) {
  Time cutoff = Time::FromUnix(1000);
  AgeRule rule{true, 1, {".JSONL", ".1"}, {}};
  struct Case {
    const char* name;
    int64_t mtime;
    bool want;
  };
  const Case cases[] = {
      {"a.jsonl", 999, true},   {"a.JsonL", 999, true}, {"a.jsonl", 1000, false}, {"a.json", 1, false},
      {"log.1", 1, true},       {"jsonl", 1, false},    {"a.b.jsonl", 1, true},   {"dir.jsonl/x", 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(fileReclaimable(rule, cutoff, c.name, Time::FromUnix(c.mtime)), c.want) << c.name;
  EXPECT_TRUE(fileReclaimable(AgeRule{}, cutoff, "anything", Time::FromUnix(5000)));
  EXPECT_TRUE(extMatch("noext", {}));
  EXPECT_TRUE(extMatch("noext", {""}));
}

TEST_F(ScanTest, DepthLimitMakesThePartialResultWithoutMessage) {
  std::string p = root() + "/deep";
  std::string d = p;
  for (int i = 1; i <= 13; ++i) {
    d += "/l" + std::to_string(i);
    file(d + "/f", 1);
  }
  auto r = scan({loc("deep", "caches", p, whole())});
  const auto* l = result(r, "deep");
  EXPECT_EQ(l->Files, 12);
  EXPECT_TRUE(l->Partial);
  EXPECT_TRUE(l->Err.empty());
  EXPECT_TRUE(r.Partial);
}

TEST_F(ScanTest, LinksAndSpecialFilesAreNeverFollowedNorCounted) {
  std::string p = root() + "/c";
  file(p + "/real", 100);
  file(root() + "/outside/big", 5000);
  ASSERT_EQ(::symlink((root() + "/outside").c_str(), (p + "/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((root() + "/outside/big").c_str(), (p + "/filelink").c_str()), 0);
  ASSERT_EQ(::mkfifo((p + "/pipe").c_str(), 0600), 0);
  auto r = scan({loc("c", "caches", p, whole())});
  EXPECT_EQ(result(r, "c")->Bytes, 100);
  EXPECT_EQ(result(r, "c")->Files, 1);
}

TEST_F(ScanTest, NestedLocationsAreCountedOnce) {
  std::string outer = root() + "/cache";
  file(outer + "/a", 10);
  file(outer + "/inner/b", 20);
  auto r = scan({loc("outer", "caches", outer, whole()), loc("inner", "caches", outer + "/inner", whole())});
  EXPECT_EQ(result(r, "outer")->Bytes, 10);
  EXPECT_EQ(result(r, "inner")->Bytes, 20);
  EXPECT_EQ(nestedRoots(outer, {loc("x", "", outer, {}), loc("y", "", outer + "/inner", {})}),
            std::vector<std::string>{outer + "/inner"});
}

TEST_F(ScanTest, AbsentUnreadableAndSingleFileLocations) {
  std::string unreadable = root() + "/locked";
  std::string sub = root() + "/partly";
  mkdirs(unreadable);
  file(sub + "/ok", 3);
  mkdirs(sub + "/closed");
  std::string single = root() + "/model-catalog.json";
  file(single, 42, days(1), now);
  ::mkfifo((root() + "/fifo").c_str(), 0600);
  auto real = scanHooks().listDir;
  scanHooks().listDir = [&](const std::string& p) -> Result<std::vector<WalkEntry>> {
    if (p == unreadable || p == sub + "/closed") return Fail(deck::Error("open " + p + ": permission denied"));
    return real(p);
  };
  auto r = scan({loc("absent", "caches", root() + "/nothing", whole()), loc("locked", "caches", unreadable, whole()),
                 loc("partly", "caches", sub, whole()), loc("single", "deck", single, whole()),
                 loc("fifo", "deck", root() + "/fifo", whole()), loc("notdir", "logs", single + "/logs", perFile(2))});
  EXPECT_EQ(r.Checked, 6);
  EXPECT_EQ(result(r, "absent"), nullptr);
  EXPECT_EQ(result(r, "fifo"), nullptr);
  ASSERT_NE(result(r, "locked"), nullptr);
  EXPECT_EQ(result(r, "locked")->Err, "open " + unreadable + ": permission denied");
  EXPECT_EQ(result(r, "locked")->Bytes, 0);
  EXPECT_EQ(result(r, "partly")->Unreadable, 1);
  EXPECT_EQ(result(r, "partly")->Bytes, 3);
  EXPECT_TRUE(result(r, "partly")->Err.empty());
  EXPECT_TRUE(result(r, "single")->IsFile);
  EXPECT_EQ(result(r, "single")->OldBytes, 42);
  // A path that cannot even be looked at is present with its error.
  ASSERT_NE(result(r, "notdir"), nullptr);
  EXPECT_FALSE(result(r, "notdir")->Err.empty());
  EXPECT_FALSE(result(r, "notdir")->DiskRoot.empty());
  // The results keep the input order.
  std::vector<std::string> ids;
  for (const auto& l : r.Locations) ids.push_back(l.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"locked", "partly", "single", "notdir"}));
}

TEST_F(ScanTest, TimeLimits) {
  std::string a = root() + "/a";
  file(a + "/x", 1);
  struct Case {
    const char* name;
    std::chrono::milliseconds expired;
    std::string want;
  };
  const Case cases[] = {
      {"per location", std::chrono::seconds(20), "scan-timeout: 这个位置太大,限定时间内只统计了一部分"},
      {"overall", std::chrono::seconds(60), "scan-timeout: 整体扫描时间已到,这个位置只统计了一部分"},
  };
  for (const auto& c : cases) {
    // The limit with this length is over as soon as it starts; the other never ends.
    scanHooks().withTimeLimit = [&](const Context& ctx, std::chrono::milliseconds d) {
      return d == c.expired ? ctx.WithTimeout(std::chrono::milliseconds(0)) : ctx;
    };
    auto r = scan({loc("a", "caches", a, whole()), loc("b", "caches", a + "/../a", whole())});
    for (const auto& l : r.Locations) {
      EXPECT_TRUE(l.Partial) << c.name;
      EXPECT_EQ(l.Err, c.want) << c.name;
    }
    EXPECT_EQ(r.Locations.size(), 2u);
  }
}

TEST_F(ScanTest, TheCallersCancelFailsTheScan) {
  file(root() + "/a/x", 1);
  std::stop_source stop;
  stop.request_stop();
  auto r = Scan(Context(stop.get_token()), {loc("a", "caches", root() + "/a", whole())}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ErrorKind(r.error()), "diskkeeper-failed");
  EXPECT_EQ(AsError(r.error())->Msg, "扫描已取消");
}

TEST_F(ScanTest, ProgressOncePerLocationAndCategoriesInOrder) {
  std::vector<Location> locs;
  std::vector<std::string> cats = {"deck", "caches", "logs", "caches", "transcripts"};
  for (int i = 0; i < 5; ++i) {
    std::string p = root() + "/l" + std::to_string(i);
    if (i != 2) file(p + "/f", 10 + i);
    locs.push_back(loc("l" + std::to_string(i), cats[i], p, whole()));
  }
  std::vector<int> done;
  std::vector<int> totals;
  std::vector<std::string> ids;
  Options opts;
  opts.Progress = [&](int d, int t, const std::string& id) {
    done.push_back(d);
    totals.push_back(t);
    ids.push_back(id);
  };
  auto r = scan(locs, opts);
  EXPECT_EQ(done, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(totals, std::vector<int>(5, 5));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"l0", "l1", "l2", "l3", "l4"}));
  EXPECT_EQ(r.Checked, 5);
  ASSERT_EQ(r.Categories.size(), 5u);
  std::vector<std::string> order;
  for (const auto& c : r.Categories) order.push_back(c.Category);
  EXPECT_EQ(order, (std::vector<std::string>{"transcripts", "caches", "models", "logs", "deck"}));
  EXPECT_EQ(r.Categories[1].Bytes, 11 + 13);
  EXPECT_EQ(r.Categories[1].Reclaimable, 11 + 13);
  EXPECT_EQ(r.Categories[1].Locations, 2);
  EXPECT_EQ(r.Categories[2].Locations, 0);
  EXPECT_EQ(r.Categories[3].Locations, 0);  // the absent log folder counts nowhere
  EXPECT_EQ(r.Categories[0].Bytes, 14);
  EXPECT_FALSE(r.Advice.empty());
}

TEST_F(ScanTest, NoLocationsIsAnEmptyReport) {
  auto r = scan({});
  EXPECT_EQ(r.Checked, 0);
  auto j = nlohmann::ordered_json(r);
  EXPECT_TRUE(j["locations"].is_null());
  EXPECT_EQ(j["categories"].size(), 5u);
  EXPECT_EQ(j["disks"][0]["locationIds"], nlohmann::ordered_json::array());
}

TEST_F(ScanTest, DisksSystemFirstAndShared) {
  std::vector<LocationResult> results(4);
  results[0].ID = "a";
  results[0].DiskRoot = "/mnt/data";
  results[1].ID = "b";
  results[1].DiskRoot = "/";
  results[2].ID = "c";
  results[2].DiskRoot = "/mnt/data";
  results[3].ID = "d";
  results[3].DiskRoot = "/broken";
  auto disks = collectDisks(results);
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].Root, "/");
  EXPECT_TRUE(disks[0].System);
  EXPECT_EQ(disks[0].LocationIDs, std::vector<std::string>{"b"});
  EXPECT_EQ(disks[1].Root, "/mnt/data");
  EXPECT_EQ(disks[1].LocationIDs, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(disks[1].Free, 50 * (int64_t{1} << 30));
  EXPECT_EQ(disks[2].Err, "no such volume");
  EXPECT_EQ(disks[2].Total, 0);
  // The system disk is listed even when nothing lies on it.
  disks = collectDisks({});
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_TRUE(disks[0].System);
}

TEST_F(ScanTest, DiskRootIsTheMountPointHoldingThePath) {
  scanHooks().mountInfo = []() -> Result<std::string> {
    return std::string(
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "23 22 8:2 / /home rw shared:2 - ext4 /dev/sda2 rw\n"
        "24 23 8:3 / /home/ada/my\\040disk rw shared:3 - ext4 /dev/sda3 rw\n"
        "25 22 0:5 / /ho rw - tmpfs tmpfs rw\n");
  };
  EXPECT_EQ(diskRootOf("/home/ada/.npm"), "/home");
  EXPECT_EQ(diskRootOf("/home/ada/my disk/x"), "/home/ada/my disk");
  EXPECT_EQ(diskRootOf("/hot/x"), "/");
  EXPECT_EQ(diskRootOf("/home"), "/home");
  EXPECT_EQ(diskRootOf("relative"), "");
  // The real system's numbers.
  scanHooks() = saved;
  auto space = platformDiskSpace("/");
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(space->Total, 0);
  EXPECT_LE(space->Free, space->Total);
  EXPECT_FALSE(platformDiskSpace(root() + "/none").has_value());
}

TEST_F(ScanTest, ReportJson) {
  file(root() + "/c/x", 5, days(1), now);
  auto r = scan({loc("c", "caches", root() + "/c", whole())});
  auto j = nlohmann::ordered_json(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"scannedAt", "durationMs", "platform", "canClean", "partial", "transcriptDays",
                                            "locations", "disks", "categories", "advice", "checked"}));
  auto l = j["locations"][0];
  EXPECT_EQ(l["bytes"], 5);
  EXPECT_FALSE(l.contains("err"));
  EXPECT_FALSE(l["ageRule"].contains("exts"));
  EXPECT_TRUE(l.contains("newest"));
  EXPECT_EQ(j["scannedAt"], FormatRFC3339Nano(now));
}

}  // namespace
}  // namespace deck::diskkeeper
