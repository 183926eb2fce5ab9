#include "diskkeeper/advice.h"

#include <gtest/gtest.h>

namespace deck::diskkeeper {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

LocationResult at(std::string id, std::string category, std::string safety, int64_t bytes, int64_t old,
                  std::string root = "/") {
  LocationResult l;
  l.ID = std::move(id);
  l.Category = std::move(category);
  l.Safety = std::move(safety);
  l.Bytes = bytes;
  l.OldBytes = old;
  l.DiskRoot = std::move(root);
  return l;
}

Report withSystemDisk(int64_t free, std::vector<LocationResult> locs, std::string err = "") {
  Report r;
  r.TranscriptDays = 90;
  Disk d;
  d.Root = "/";
  d.System = true;
  d.Total = 500 * kGiB;
  d.Free = free;
  d.Err = std::move(err);
  r.Disks.push_back(d);
  Disk other;
  other.Root = "/mnt/data";
  other.Total = 500 * kGiB;
  other.Free = kGiB;
  r.Disks.push_back(other);
  r.Locations = std::move(locs);
  return r;
}

std::vector<std::string> kinds(const std::vector<Advice>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.Kind);
  return out;
}

TEST(Advise, LowSystemDisk) {
  struct Case {
    const char* name;
    int64_t free;
    std::vector<LocationResult> locs;
    std::string err;
    std::vector<std::string> wantKinds;
    std::string severity;
    bool preselect;
    std::vector<std::string> ids;
    int64_t bytes;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"critical with enough to free",
       4 * kGiB,
       {at("npm", "caches", "safe", 2 * kGiB, 2 * kGiB), at("logs", "logs", "safe", kGiB, kGiB),
        at("gomod", "caches", "review", 9 * kGiB, 9 * kGiB), at("far", "caches", "safe", 5 * kGiB, 5 * kGiB, "/mnt/data")},
       "",
       {"disk_low", "cache_bloat"},
       "error",
       true,
       {"npm", "logs"},
       3 * kGiB,
       "系统盘 / 只剩 4.0 GB,可以安全腾出 3.0 GB"},
      {"low with little to free",
       10 * kGiB,
       {at("logs", "logs", "safe", 200 * kMiB, 200 * kMiB)},
       "",
       {"disk_low"},
       "warn",
       false,
       {},
       200 * kMiB,
       "系统盘 / 只剩 10.0 GB"},
  };
  for (const auto& c : cases) {
    auto r = withSystemDisk(c.free, c.locs, c.err);
    auto list = Advise(&r);
    EXPECT_EQ(kinds(list), c.wantKinds) << c.name;
    ASSERT_FALSE(list.empty());
    const auto& a = list[0];
    EXPECT_EQ(a.Severity, c.severity) << c.name;
    EXPECT_EQ(a.Preselect, c.preselect) << c.name;
    EXPECT_EQ(a.LocationIDs, c.ids) << c.name;
    EXPECT_EQ(a.Bytes, c.bytes) << c.name;
    EXPECT_EQ(a.Title, c.title) << c.name;
    EXPECT_EQ(a.Root, "/");
    EXPECT_EQ(a.Free, c.free);
  }
  auto r = withSystemDisk(10 * kGiB, {});
  EXPECT_NE(Advise(&r)[0].Detail.find("看看大头在哪"), std::string::npos);
  r = withSystemDisk(4 * kGiB, {at("npm", "caches", "safe", kGiB, kGiB)});
  EXPECT_EQ(Advise(&r)[0].Detail, "这些是标为「安全」的缓存、旧日志和旧会话记录,移到回收站后随时可以还原。");
}

TEST(Advise, NoDiskAdviceAtTheLimitOrWithoutNumbers) {
  for (auto r : {withSystemDisk(15 * kGiB, {}), withSystemDisk(kGiB, {}, "statvfs failed"), withSystemDisk(0, {})}) {
    r.Disks[0].Total = r.Disks[0].Free == 0 ? 0 : r.Disks[0].Total;
    EXPECT_EQ(kinds(Advise(&r)), std::vector<std::string>{"fine"});
  }
}

TEST(Advise, ThresholdsOfTheOtherRules) {
  struct Case {
    const char* name;
    std::vector<LocationResult> locs;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"old transcripts at 500 MiB", {at("c", "transcripts", "safe", 900 * kMiB, 500 * kMiB)}, {"transcripts_old"}},
      {"old transcripts at 499 MiB", {at("c", "transcripts", "safe", 900 * kMiB, 499 * kMiB)}, {"fine"}},
      {"caches at 2 GiB", {at("a", "caches", "safe", kGiB, 0), at("b", "caches", "review", kGiB, 0)}, {"cache_bloat"}},
      {"caches below 2 GiB", {at("a", "caches", "safe", 2 * kGiB - 1, 0)}, {"fine"}},
      {"models at 20 GiB", {at("m", "models", "large", 20 * kGiB, 20 * kGiB)}, {"models_large"}},
      {"models below 20 GiB", {at("m", "models", "large", 20 * kGiB - 1, 0)}, {"fine"}},
      {"own data at 1 GiB", {at("d", "deck", "review", kGiB, kGiB)}, {"deck_bloat"}},
  };
  for (const auto& c : cases) {
    auto r = withSystemDisk(100 * kGiB, c.locs);
    EXPECT_EQ(kinds(Advise(&r)), c.want) << c.name;
  }
  EXPECT_TRUE(Advise(nullptr).empty());
}

TEST(Advise, TitlesIdsAndPreselection) {
  auto r = withSystemDisk(100 * kGiB, {at("claude-projects", "transcripts", "safe", 700 * kMiB, 600 * kMiB),
                                       at("codex-sessions", "transcripts", "safe", 10, 0),
                                       at("npm-cache", "caches", "safe", 3 * kGiB, 3 * kGiB),
                                       at("ollama-models", "models", "large", 30 * kGiB, 30 * kGiB),
                                       at("deck-logs", "deck", "safe", kGiB, 5),
                                       at("deck-backups", "deck", "review", kGiB, kGiB),
                                       at("deck-captures", "deck", "safe", 1, 0)});
  r.TranscriptDays = 90;
  auto list = Advise(&r);
  ASSERT_EQ(kinds(list), (std::vector<std::string>{"transcripts_old", "cache_bloat", "deck_bloat", "models_large"}));
  EXPECT_EQ(list[0].Title, "90 天前的会话记录占了 600 MB");
  EXPECT_EQ(list[0].LocationIDs, std::vector<std::string>{"claude-projects"});
  EXPECT_TRUE(list[0].Preselect);
  EXPECT_EQ(list[0].Bytes, 600 * kMiB);
  EXPECT_EQ(list[1].Title, "包缓存累计 3.0 GB");
  EXPECT_EQ(list[2].Title, "Deck 自己的数据占了 2.0 GB");
  EXPECT_EQ(list[2].Bytes, 2 * kGiB + 1);
  // Backups are never ticked in advance.
  EXPECT_EQ(list[2].LocationIDs, std::vector<std::string>{"deck-logs"});
  EXPECT_EQ(list[3].Severity, "info");
  EXPECT_FALSE(list[3].Preselect);
  EXPECT_EQ(list[3].Title, "本地模型文件共 30.0 GB");
}

TEST(Advise, OrderBySeverityKeepsRuleOrder) {
  auto r = withSystemDisk(10 * kGiB, {at("t", "transcripts", "safe", kGiB, kGiB), at("c", "caches", "safe", 3 * kGiB, 0),
                                      at("m", "models", "large", 25 * kGiB, 0), at("d", "deck", "safe", 2 * kGiB, 0)});
  EXPECT_EQ(kinds(Advise(&r)),
            (std::vector<std::string>{"disk_low", "transcripts_old", "cache_bloat", "deck_bloat", "models_large"}));
}

TEST(Advise, FineSumsTheReclaimableBytes) {
  auto r = withSystemDisk(100 * kGiB, {at("a", "logs", "safe", 10, 7), at("b", "caches", "review", 10, 3)});
  auto list = Advise(&r);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Severity, "ok");
  EXPECT_EQ(list[0].Title, "磁盘状况良好");
  EXPECT_EQ(list[0].Bytes, 10);
  EXPECT_TRUE(list[0].LocationIDs.empty());
  EXPECT_FALSE(list[0].Preselect);
}

TEST(HumanBytes, Cases) {
  struct Case {
    int64_t n;
    const char* want;
  };
  const Case cases[] = {
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KB"},          {1536, "1.5 KB"},
      {157286400, "150 MB"}, {1073741824, "1.0 GB"}, {629145600, "600 MB"},      {99 * kMiB, "99.0 MB"},
      {int64_t{1} << 50, "1.0 PB"}, {int64_t{1} << 62, "4096 PB"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace deck::diskkeeper
