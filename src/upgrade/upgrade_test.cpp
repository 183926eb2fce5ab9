#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/testutil.h"
#include "upgrade/boot.h"
#include "upgrade/state.h"
#include "upgrade/summary.h"

namespace deck::upgrade {
namespace {

void Put(const std::string& path, std::string_view data) { std::ofstream(path, std::ios::binary) << data; }

TEST(DetectTest, Table) {
  struct Case {
    std::string last, current;
    bool prior;
    std::string kind;
  } cases[] = {
      {"", "1.0.0", false, "fresh"},
      {"", "1.0.0", true, "upgrade"},
      {"1.0.0", "v1.0.0", false, "same"},
      {"1.0.0-beta.3", "1.0.0", false, "upgrade"},
      {"1.0.0", "1.0.0-beta.3", false, "downgrade"},
      {"1.0.0", "1.0", false, "upgrade"},
      {"1.0.0", "1.0.0-dirty", false, "dev"},
      {"1.0.0", "dev", false, "dev"},
      {"1.0.0", "0.0.0", false, "dev"},
      {"1.0.0", "snapshot-1", false, "dev"},
      {"1.0.0", "", false, "dev"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Detect(c.last, c.current, c.prior).kind, c.kind) << c.last << " -> " << c.current;
  }
  auto t = Detect("v0.9.1+abc", "1.0.0", false);
  EXPECT_EQ(t.from, "0.9.1");
  EXPECT_EQ(t.to, "1.0.0");
}

TEST(StateTest, NotesKeepTheFiveHighest) {
  State s;
  for (const char* v : {"1.0", "1.6", "1.1", "1.3", "1.2", "1.5", "1.4"}) s.RememberNotes(v, std::string("notes ") + v);
  s.RememberNotes("2.0", "  \n");
  std::vector<std::string> keys;
  for (const auto& [k, _] : s.releaseNotes) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"1.2", "1.3", "1.4", "1.5", "1.6"}));
}

TEST(StateTest, DamagedFileIsKeptAside) {
  testutil::TempDir dir;
  Store store(dir.path());
  Put(store.Path(), "{");
  State s = store.Load();
  EXPECT_EQ(s.lastRunVersion, "");
  EXPECT_EQ(*ReadFile(store.Path() + ".corrupt"), "{");
  s.lastRunVersion = "1.0.0";
  ASSERT_TRUE(store.Save(s));
  EXPECT_EQ(Stat(store.Path())->mode & 0777, 0644u);
  auto text = *ReadFile(store.Path());
  EXPECT_NE(text.find("\n  \"lastRunVersion\": \"1.0.0\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"applied\": {}"), std::string::npos);
  EXPECT_EQ(text.find("releaseNotes"), std::string::npos);
  EXPECT_EQ(store.Load().lastRunVersion, "1.0.0");

  Store mem("");
  ASSERT_TRUE(mem.Save(s));
  EXPECT_EQ(mem.Load().lastRunVersion, "1.0.0");
}

class BootTest : public ::testing::Test {
 protected:
  Step Failing(std::string id) {
    Step s;
    s.ID = std::move(id);
    s.Run = [this](const Context&) -> std::pair<bool, std::optional<Error>> {
      if (fail_) return {false, Error("boom")};
      return {false, std::nullopt};
    };
    return s;
  }
  BootOutput Start(const std::vector<Step>& steps, std::string_view version = "1.0.0") {
    return Boot(Context(), store_, version, true, std::nullopt, std::nullopt, steps, backups_, &clock_);
  }
  testutil::TempDir dir_;
  Store store_{dir_.path()};
  std::string backups_ = JoinPath(dir_.path(), "deck-migration-backups");
  FakeClock clock_{Time::FromUnix(1800000000)};
  bool fail_ = true;
};

TEST_F(BootTest, RepeatedFailureKeepsTheReportTimeAndCountsAttempts) {
  std::vector<Step> steps{Failing("s1")};
  auto first = Start(steps);
  EXPECT_EQ(first.result.transition.kind, "upgrade");
  ASSERT_TRUE(first.state.lastReport);
  Time at = first.state.lastReport->at;
  clock_.Advance(std::chrono::hours(1));
  auto second = Start(steps);
  EXPECT_EQ(second.result.transition.kind, "same");
  ASSERT_EQ(second.result.failed.size(), 1u);
  EXPECT_EQ(second.state.failed.at("s1").attempts, 2);
  EXPECT_EQ(second.state.failed.at("s1").error, "boom");
  EXPECT_EQ(second.state.lastReport->at, at) << "the same failure again does not reopen the summary";
  ASSERT_EQ(second.state.lastReport->failed.size(), 1u);

  fail_ = false;
  clock_.Advance(std::chrono::hours(1));
  auto third = Start(steps);
  EXPECT_TRUE(third.state.lastReport->failed.empty());
  EXPECT_EQ(third.state.lastReport->at, at);
  EXPECT_EQ(third.state.failed.count("s1"), 0u);
  EXPECT_EQ(third.state.applied.count("s1"), 1u);
  EXPECT_EQ(third.state.history.size(), 1u) << "same-version starts add no event";
}

TEST_F(BootTest, StepsBackupsAndFaults) {
  std::string file = JoinPath(dir_.path(), "gateway.json");
  Put(file, "{\"fallbacks\":[]}");
  Step changes;
  changes.ID = "changes/1";
  changes.Backup = {file, JoinPath(dir_.path(), "absent.json")};
  changes.Run = [](const Context&) -> std::pair<bool, std::optional<Error>> { return {true, std::nullopt}; };
  Step unchanged;
  unchanged.ID = "unchanged";
  unchanged.Backup = {file};
  unchanged.Run = [](const Context&) -> std::pair<bool, std::optional<Error>> { return {false, std::nullopt}; };
  Step throws;
  throws.ID = "throws";
  throws.Backup = {file};
  throws.Run = [](const Context&) -> std::pair<bool, std::optional<Error>> { throw std::runtime_error("kaput"); };
  Step dup = unchanged;
  Step norun;
  norun.ID = "norun";
  // 21 earlier backup folders: the oldest go.
  for (int i = 0; i < 21; ++i) ASSERT_TRUE(MkdirAll(JoinPath(backups_, "2000010" + std::to_string(i % 10) + "T0000" + std::to_string(10 + i) + ".000-old")));

  auto out = Start({changes, unchanged, throws, dup, norun});
  ASSERT_EQ(out.result.applied.size(), 1u);
  const auto& rep = out.result.applied[0];
  EXPECT_EQ(rep.id, "changes/1");
  EXPECT_EQ(rep.backupDir, JoinPath(backups_, "20270115T080000.000-changes_1"));
  EXPECT_EQ(*ReadFile(JoinPath(rep.backupDir, "gateway.json")), "{\"fallbacks\":[]}");
  EXPECT_EQ(Stat(rep.backupDir)->mode & 0777, 0700u);
  EXPECT_EQ(Stat(JoinPath(rep.backupDir, "gateway.json"))->mode & 0777, 0600u);
  EXPECT_EQ(ListDir(rep.backupDir)->size(), 1u) << "missing files are skipped";

  ASSERT_EQ(out.result.failed.size(), 3u);
  EXPECT_EQ(out.result.failed[0].id, "throws");
  EXPECT_EQ(out.result.failed[0].error, "migration panicked: kaput");
  EXPECT_TRUE(Exists(out.result.failed[0].backupDir)) << "a failed step's copies stay";
  EXPECT_EQ(out.result.failed[1].error, "duplicate or empty migration id");
  EXPECT_EQ(out.result.failed[2].error, "migration has no Run func");
  auto kept = ListDir(backups_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 20u);
  for (const auto& e : *kept) EXPECT_EQ(e.name.find("-unchanged"), std::string::npos) << "unchanged step's copy deleted";
}

TEST_F(BootTest, PendingAndFailedUpdates) {
  PendingUpdate p{"0.9.0", "v1.0.0", "the notes"};
  FailedUpdate f{"1.0.0", "1.1.0", "新版本启动后立即退出", Time::FromUnix(1700000000), "rolled_back"};
  auto out = Boot(Context(), store_, "1.0.0", false, p, f, {}, backups_, &clock_);
  EXPECT_EQ(out.state.previousVersion, "0.9.0");
  EXPECT_EQ(out.state.releaseNotes.at("1.0.0"), "the notes");
  ASSERT_TRUE(out.state.failedUpdate);
  EXPECT_EQ(out.result.transition.kind, "fresh");
  EXPECT_FALSE(out.state.lastReport) << "a fresh start without changes has no report";
  EXPECT_EQ(out.state.history.size(), 1u);
  EXPECT_EQ(out.state.history[0].from, "");
}

class FakeGateway final : public GatewayConfigStore {
 public:
  gateway::Config cfg;
  int saves = 0;
  gateway::Config GetConfig() const override { return cfg; }
  Result<void> SaveConfig(gateway::Config c) override {
    ++saves;
    cfg = std::move(c);
    return {};
  }
};
class FakeChannels final : public ChannelStore {
 public:
  int answer = 0;
  std::vector<relay::LegacyFallback> got;
  Result<int> MigrateLegacyFallbacks(const std::vector<relay::LegacyFallback>& l) override {
    got = l;
    return answer;
  }
};

TEST(FallbackMoveTest, MovesOnlyWhenChannelsWereMade) {
  FakeGateway gw;
  gateway::FallbackEntry a;
  a.Name = "a";
  a.URL = "https://a.test";
  a.Token = "t";
  gw.cfg.Fallbacks = {a, a};
  FakeChannels ch;
  ch.answer = 0;
  auto none = migrateGatewayFallbacks(&gw, &ch);
  EXPECT_FALSE(none.first);
  EXPECT_EQ(gw.cfg.Fallbacks.size(), 2u) << "kept for the next start";
  ch.answer = 2;
  auto moved = migrateGatewayFallbacks(&gw, &ch);
  EXPECT_TRUE(moved.first);
  EXPECT_FALSE(moved.second);
  EXPECT_TRUE(gw.cfg.Fallbacks.empty());
  ASSERT_EQ(ch.got.size(), 2u);
  EXPECT_EQ(ch.got[0].Token, "t");
  EXPECT_FALSE(migrateGatewayFallbacks(&gw, nullptr).first);
}

TEST(SummaryTest, ListsAreArraysAndNotesAreCached) {
  State s;
  auto fetched = 0;
  NotesFetcher fetch = [&](const Context&, const std::string&) -> Result<std::string> {
    ++fetched;
    return std::string("fresh notes");
  };
  auto empty = BuildSummary(Context(), s, "1.0.0", Transition{}, fetch, nullptr, nullptr, false);
  auto j = ToJSON(empty.summary);
  EXPECT_EQ(j["hasReport"], false);
  EXPECT_EQ(j["to"], "1.0.0");
  for (const char* k : {"migrationsApplied", "migrationsFailed", "toolCompatFindings", "history"}) {
    EXPECT_TRUE(j[k].is_array() && j[k].empty()) << k;
  }
  EXPECT_EQ(fetched, 0) << "no report, no fetch";

  s.lastReport = Report{Time::FromUnix(1800000000), Transition{"upgrade", "0.9.0", "1.0.0"}, {}, {}};
  for (int i = 0; i < 12; ++i) s.history.push_back({Time::FromUnix(i), "upgrade", "", std::to_string(i)});
  auto up = BuildSummary(Context(), s, "1.0.0", Transition{"same", "1.0.0", "1.0.0"}, fetch, nullptr, nullptr, true);
  EXPECT_EQ(up.summary.transitionKind, "upgrade");
  EXPECT_FALSE(up.summary.isFirstRunAfterUpgrade);
  EXPECT_TRUE(up.summary.shouldAutoOpen);
  EXPECT_EQ(up.summary.releaseNotesSource, "fetched");
  EXPECT_TRUE(up.stateChanged);
  ASSERT_EQ(up.summary.history.size(), 10u);
  EXPECT_EQ(up.summary.history[0].to, "11");
  auto again = BuildSummary(Context(), s, "1.0.0", Transition{}, fetch, nullptr, nullptr, true);
  EXPECT_EQ(again.summary.releaseNotesSource, "cached");
  EXPECT_EQ(fetched, 1);

  s.dismissedAt = Time::FromUnix(1900000000);
  EXPECT_FALSE(BuildSummary(Context(), s, "1.0.0", Transition{}, nullptr, nullptr, nullptr, true).summary.shouldAutoOpen);
  s.failedUpdate = FailedUpdate{"1.0.0", "1.1.0", "r", Time(), "rolled_back"};
  EXPECT_TRUE(BuildSummary(Context(), s, "1.0.0", Transition{}, nullptr, nullptr, nullptr, true).summary.shouldAutoOpen);
}

}  // namespace
}  // namespace deck::upgrade
