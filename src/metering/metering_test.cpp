#include "metering/metering.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/testutil.h"
#include "pricing/pricing.h"

namespace deck::metering {
namespace {

using namespace std::chrono_literals;

// Root reads files whatever their mode. While one of these lives, the calling
// thread (only it: capabilities are per thread) loses the right to bypass
// file permissions, so a chmod 000 file is unreadable to it as to anyone.
class HonourFileModes {
 public:
  HonourFileModes() {
    if (::geteuid() != 0) return;
    if (::syscall(SYS_capget, &hdr_, data_) != 0) return;
    saved_ = data_[0].effective;
    data_[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &hdr_, data_) == 0;
  }
  ~HonourFileModes() {
    if (!active_) return;
    data_[0].effective = saved_;
    ::syscall(SYS_capset, &hdr_, data_);
  }

 private:
  __user_cap_header_struct hdr_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data_[2]{};
  uint32_t saved_ = 0;
  bool active_ = false;
};

class MeteringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pricing::ResetForTest();
    clock_.Set(Time::FromCivil(CivilTime{2026, 10, 15, 12, 0, 0, 0}));
  }
  void TearDown() override { pricing::ResetForTest(); }

  std::unique_ptr<Store> Open(std::chrono::milliseconds timer = 0ms) {
    auto s = NewStore(dir_.path(), StoreOptions{&clock_, timer});
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }

  std::string DayFile(std::string_view date) const {
    return JoinPath(JoinPath(dir_.path(), "metering"), std::string(date) + ".json");
  }

  std::vector<Record> OnDisk(std::string_view date) const {
    auto data = ReadFile(DayFile(date));
    if (!data) return {};
    auto r = DecodeRecords(*data);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<Record>{};
  }

  // The writer thread writes full batches; waits (bounded) until it has.
  static bool Written(const Store& s) {
    for (int i = 0; i < 4000 && s.Buffered() != 0; ++i) std::this_thread::sleep_for(1ms);
    return s.Buffered() == 0;
  }

  Record Rec(std::string app = "app", std::string model = "claude-haiku-4-5", int64_t in = 10, int64_t out = 20) {
    Record r;
    r.AppID = std::move(app);
    r.Model = std::move(model);
    r.TokensIn = in;
    r.TokensOut = out;
    r.StatusCode = 200;
    r.Timestamp = clock_.Now();
    return r;
  }

  testutil::ScopedTZ tz_{"UTC"};
  testutil::TempDir dir_;
  FakeClock clock_;
};

TEST_F(MeteringTest, FlushAtHundredOrAfterThirtySeconds) {
  auto s = Open();
  for (int i = 0; i < 99; ++i) s->Record(Rec());
  EXPECT_EQ(s->Buffered(), 99u);
  EXPECT_FALSE(Exists(DayFile("2026-10-15")));
  EXPECT_EQ(s->TotalRequests(), 99);  // visible before any write
  s->Record(Rec());
  EXPECT_TRUE(Written(*s));
  EXPECT_EQ(OnDisk("2026-10-15").size(), 100u);

  // Exactly 30 s after the last flush is not enough; strictly more is.
  clock_.Advance(30s);
  s->Record(Rec());
  EXPECT_EQ(s->Buffered(), 1u);
  clock_.Advance(1ms);
  s->Record(Rec());
  EXPECT_TRUE(Written(*s));
  EXPECT_EQ(OnDisk("2026-10-15").size(), 102u);

  struct stat st {};
  ASSERT_EQ(::stat(DayFile("2026-10-15").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(Exists(DayFile("2026-10-15") + ".tmp"));
  auto text = ReadFile(DayFile("2026-10-15"));
  EXPECT_EQ(text->find('\n'), std::string::npos);  // compact
}

TEST_F(MeteringTest, FlushTimerWritesAfterQuietPeriod) {
  auto s = Open(2ms);
  s->Record(Rec());
  clock_.Advance(31s);
  for (int i = 0; i < 2000 && s->Buffered() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(s->Buffered(), 0u);
  EXPECT_EQ(OnDisk("2026-10-15").size(), 1u);
}

TEST_F(MeteringTest, ReplaysOfOneClientIdAreDroppedForTenMinutes) {
  auto s = Open();
  auto with_client = [&](std::string app, std::string id) {
    Record r = Rec(std::move(app));
    r.ClientRequestID = std::move(id);
    return r;
  };
  s->Record(with_client("a", "k1"));
  clock_.Advance(9min);
  s->Record(with_client("a", "k1"));  // replay: dropped
  s->Record(with_client("b", "k1"));  // another app: kept
  EXPECT_EQ(s->RecentRecords(0).size(), 2u);
  clock_.Advance(2min);  // 11 minutes after the first
  s->Record(with_client("a", "k1"));
  EXPECT_EQ(s->RecentRecords(0).size(), 3u);
  s->Flush();
  EXPECT_EQ(OnDisk("2026-10-15").size(), 3u);
  EXPECT_EQ(s->TodaySummary().TotalCalls, 3);

  // Records without a client id, or with the same gateway id, are never taken for replays.
  Record same = Rec();
  same.ID = "fixed";
  s->Record(same);
  s->Record(same);
  s->Record(Rec());
  EXPECT_EQ(s->TotalRequests(), 6);
  const auto recs = s->RecentRecords(0);
  EXPECT_EQ(recs.back().ID.size(), 16u);
  EXPECT_NE(recs.back().ID, recs[recs.size() - 2].ID);
}

TEST_F(MeteringTest, OldestClientIdIsForgottenPastCapacity) {
  auto s = Open();
  for (size_t i = 0; i < kMaxSeenIDs; ++i) {
    Record r = Rec();
    r.ClientRequestID = "id-" + std::to_string(i);
    s->Record(r);
    clock_.Advance(1ms);
  }
  Record extra = Rec();
  extra.ClientRequestID = "id-new";
  s->Record(extra);  // the 4,097th evicts id-0
  const int64_t before = s->TotalRequests();
  Record r0 = Rec();
  r0.ClientRequestID = "id-0";
  s->Record(r0);
  Record r1 = Rec();
  r1.ClientRequestID = "id-2";
  s->Record(r1);
  EXPECT_EQ(s->TotalRequests(), before + 1);  // id-0 accepted again, id-2 still a replay
}

TEST_F(MeteringTest, RecordsLandInTheDayOfTheirOwnZone) {
  auto s = Open();
  Record late = Rec();
  // 2026-10-15 00:30 at +08:00 is still the 14th in UTC, but its own day is the 15th.
  late.Timestamp = Time::FromCivil(CivilTime{2026, 10, 15, 0, 30, 0, 0}, 8 * 3600);
  Record prev = Rec();
  prev.Timestamp = Time::FromCivil(CivilTime{2026, 10, 14, 23, 0, 0, 0});
  s->Record(late);
  s->Record(prev);
  s->Flush();
  EXPECT_EQ(OnDisk("2026-10-15").size(), 1u);
  ASSERT_EQ(OnDisk("2026-10-14").size(), 1u);
  EXPECT_EQ(OnDisk("2026-10-14")[0].Timestamp, prev.Timestamp);
  EXPECT_EQ(OnDisk("2026-10-15")[0].Timestamp.Offset(), 8 * 3600);
}

TEST_F(MeteringTest, LateRecordKeepsTheDayFileInItsSummary) {
  {
    auto s = Open();
    clock_.Set(Time::FromCivil(CivilTime{2026, 10, 14, 12, 0, 0, 0}));
    for (int i = 0; i < 3; ++i) s->Record(Rec());
  }
  clock_.Set(Time::FromCivil(CivilTime{2026, 10, 15, 12, 0, 0, 0}));
  auto s = Open();
  Record late = Rec();
  late.Timestamp = Time::FromCivil(CivilTime{2026, 10, 14, 23, 59, 0, 0});
  s->Record(late);
  const auto days = s->DaySummaries(2);
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].Date, "2026-10-14");
  EXPECT_EQ(days[0].TotalCalls, 4);
}

TEST_F(MeteringTest, OneFailingDayKeepsOnlyItsRecords) {
  auto s = Open();
  // A folder in the way of the 14th's day file: it can be neither read nor replaced.
  ASSERT_TRUE(MkdirAll(DayFile("2026-10-14") + "/x"));
  Record prev = Rec();
  prev.Timestamp = Time::FromCivil(CivilTime{2026, 10, 14, 10, 0, 0, 0});
  s->Record(prev);
  s->Record(Rec());
  s->Flush();
  EXPECT_EQ(s->Buffered(), 1u);
  EXPECT_EQ(OnDisk("2026-10-15").size(), 1u);
  std::filesystem::remove_all(DayFile("2026-10-14"));
  s->Flush();
  EXPECT_EQ(s->Buffered(), 0u);
  EXPECT_EQ(OnDisk("2026-10-14").size(), 1u);
}

TEST_F(MeteringTest, UnreadableDayFileLosesNothing) {
  // Before the store, so its writer thread is as bound by file modes as this one.
  HonourFileModes modes;
  auto s = Open();
  for (int i = 0; i < 100; ++i) s->Record(Rec());
  ASSERT_TRUE(Written(*s));
  ASSERT_EQ(OnDisk("2026-10-15").size(), 100u);
  const std::string path = DayFile("2026-10-15");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  if (ReadFile(path)) GTEST_SKIP() << "file modes are not enforced here";
  for (int i = 0; i < 150; ++i) s->Record(Rec());
  s->Flush();
  EXPECT_EQ(s->Buffered(), 150u);  // the flush could not open the file and replaced nothing
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  clock_.Advance(31s);
  s->Record(Rec());
  EXPECT_TRUE(Written(*s));
  EXPECT_EQ(OnDisk("2026-10-15").size(), 251u);
}

TEST_F(MeteringTest, DamagedDayFileIsKeptAsideAndReadsEmpty) {
  ASSERT_TRUE(MkdirAll(JoinPath(dir_.path(), "metering")));
  {
    std::ofstream f(DayFile("2026-10-15"));
    f << R"({"not":"a list"})";
  }
  auto s = Open();
  EXPECT_EQ(s->TodaySummary().TotalCalls, 0);
  EXPECT_TRUE(s->RecordsInRange(clock_.Now() - 24h, clock_.Now()).empty());
  s->Record(Rec());
  s->Flush();
  EXPECT_EQ(OnDisk("2026-10-15").size(), 1u);
  bool kept = false;
  auto entries = ListDir(JoinPath(dir_.path(), "metering"));
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) {
    if (e.name.starts_with("2026-10-15.json.corrupt-")) {
      kept = *ReadFile(JoinPath(JoinPath(dir_.path(), "metering"), e.name)) == R"({"not":"a list"})";
    }
  }
  EXPECT_TRUE(kept);
}

TEST_F(MeteringTest, DayFileChangedBehindTheStoreIsMergedWhole) {
  auto s = Open();
  s->Record(Rec("a"));
  s->Flush();
  // Someone else rewrites the day (a restore from a backup, say).
  Record other = Rec("restored");
  other.ID = "restored-1";
  {
    std::ofstream f(DayFile("2026-10-15"), std::ios::trunc);
    f << EncodeRecords({other, other});
  }
  s->Record(Rec("b"));
  s->Flush();
  const auto disk = OnDisk("2026-10-15");
  ASSERT_EQ(disk.size(), 3u);
  EXPECT_EQ(disk[0].AppID, "restored");
  EXPECT_EQ(disk[2].AppID, "b");
  s->Record(Rec("c"));  // and appended to afterwards as usual
  s->Flush();
  EXPECT_EQ(OnDisk("2026-10-15").size(), 4u);
}

TEST_F(MeteringTest, RangeFindsRecordsWhoseOwnDayIsNotTheRangesUTCDay) {
  auto s = Open();
  // 00:30 on the 15th at +08:00 and 20:30 on the 14th at -05:00 are 16:30 UTC on the 14th and
  // 01:30 UTC on the 15th: their day files are not the UTC dates of the ranges below.
  Record east = Rec();
  east.Timestamp = Time::FromCivil(CivilTime{2026, 10, 15, 0, 30, 0, 0}, 8 * 3600);
  Record west = Rec();
  west.Timestamp = Time::FromCivil(CivilTime{2026, 10, 14, 20, 30, 0, 0}, -5 * 3600);
  s->Record(east);
  s->Record(west);
  const Time eastFrom = Time::FromCivil(CivilTime{2026, 10, 14, 16, 0, 0, 0});
  const Time eastTo = Time::FromCivil(CivilTime{2026, 10, 14, 17, 0, 0, 0});
  const Time westFrom = Time::FromCivil(CivilTime{2026, 10, 15, 1, 0, 0, 0});
  const Time westTo = Time::FromCivil(CivilTime{2026, 10, 15, 2, 0, 0, 0});
  for (const char* where : {"buffered", "on disk"}) {
    SCOPED_TRACE(where);
    auto e = s->RecordsInRange(eastFrom, eastTo);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].Timestamp, east.Timestamp);
    auto w = s->RecordsInRange(westFrom, westTo);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].Timestamp, west.Timestamp);
    EXPECT_EQ(s->RecordsInRange(eastFrom, westTo).size(), 2u);
    s->Flush();
  }
}

TEST_F(MeteringTest, RangeAcrossMidnight) {
  auto s = Open();
  for (int h : {21, 22, 23}) {
    Record r = Rec();
    r.Timestamp = Time::FromCivil(CivilTime{2026, 10, 14, h, 30, 0, 0});
    s->Record(r);
  }
  for (int h : {0, 1, 2}) {
    Record r = Rec();
    r.Timestamp = Time::FromCivil(CivilTime{2026, 10, 15, h, 30, 0, 0});
    s->Record(r);
  }
  s->Flush();
  const Time from = Time::FromCivil(CivilTime{2026, 10, 14, 23, 0, 0, 0});
  const Time to = Time::FromCivil(CivilTime{2026, 10, 15, 1, 0, 0, 0});
  EXPECT_EQ(s->RecordsInRange(from, to).size(), 2u);
  s.reset();
  auto again = Open();  // the 14th is now read from its file
  EXPECT_EQ(again->RecordsInRange(from, to).size(), 2u);
  EXPECT_TRUE(again->RecordsInRange(to, from).empty());
  // After a restart the ring is empty while today's totals come from the file.
  EXPECT_TRUE(again->RecentActivity(20).empty());
  EXPECT_TRUE(again->RecentRecords(20).empty());
  EXPECT_EQ(again->TodaySummary().TotalCalls, 3);
}

TEST_F(MeteringTest, RecordRoundTrip) {
  Record r = Rec();
  r.ID = "0123456789abcdef";
  r.ErrorMessage = "up \"stream\" <broke>";
  r.Timestamp = Time::FromCivil(CivilTime{2026, 10, 15, 8, 1, 2, 345678900}, -5 * 3600);
  r.ReasoningTokens = 7;
  r.ServedBy = "relay";
  r.TTFTMs = 12;
  r.OutputTPS = 33.5;
  r.Streaming = true;
  r.ClientRequestID = "idem";
  const std::string text = EncodeRecords({r});
  EXPECT_EQ(text,
            R"([{"id":"0123456789abcdef","appId":"app","model":"claude-haiku-4-5","tokensIn":10,"tokensOut":20,)"
            R"("latencyMs":0,"cachedHit":false,"statusCode":200,"errorMessage":"up \"stream\" \u003cbroke\u003e",)"
            R"("timestamp":"2026-10-15T08:01:02.3456789-05:00","cacheCreateTokens":0,"cacheReadTokens":0,)"
            R"("reasoningTokens":7,"servedBy":"relay","ttftMs":12,"outputTps":33.5,"streaming":true,)"
            R"("clientRequestId":"idem"}])");
  auto back = DecodeRecords(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(EncodeRecords(*back), text);
  EXPECT_FALSE(DecodeRecords(R"([{"tokensIn":"1"}])"));
  EXPECT_FALSE(DecodeRecords(R"({})"));
}

TEST_F(MeteringTest, Summaries) {
  auto s = Open();
  auto add = [&](std::string app, std::string model, int64_t in, int64_t out, int status, std::string cc = "",
                 std::string emp = "") {
    Record r = Rec(std::move(app), std::move(model), in, out);
    r.StatusCode = status;
    r.CostCenter = std::move(cc);
    r.EmployeeID = std::move(emp);
    s->Record(r);
  };
  add("a", "claude-haiku-4-5", 1000000, 0, 200, "cc1", "e1");
  add("a", "claude-haiku-4-5", 0, 1000000, 429, "cc1", "e2");
  add("b", "llama-3", 1000000, 0, 502, "cc1", "");
  add("b", "llama-3", 10, 0, 200, "", "e1");

  const auto days = s->DaySummaries(7);
  ASSERT_EQ(days.size(), 7u);
  EXPECT_EQ(days.front().Date, "2026-10-09");
  EXPECT_EQ(days.back().Date, "2026-10-15");
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(days[i].TotalCalls, 0);
  EXPECT_EQ(days.back().TotalCalls, 4);
  EXPECT_NEAR(days.back().CostUSD, 1 + 5 + 3 + 10.0 / 1e6 * 3, 1e-9);  // llama-3 at the fallback price
  EXPECT_TRUE(s->DaySummaries(0).empty());

  const Time from = clock_.Now() - 1h, to = clock_.Now() + 1h;
  const auto apps = s->AppSummaries(from, to);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].AppID, "a");
  EXPECT_NEAR(apps[0].CostUSD, 6, 1e-9);

  const auto ccs = s->CostCenterSummaries(from, to);
  ASSERT_EQ(ccs.size(), 2u);
  EXPECT_EQ(ccs[0].CostCenter, "cc1");
  EXPECT_EQ(ccs[0].UniqueEmps, 2);
  EXPECT_EQ(ccs[1].CostCenter, "");

  const auto emps = s->EmployeeSummaries(from, to);
  ASSERT_EQ(emps.size(), 3u);
  for (const auto& e : emps) {
    if (e.EmployeeID == "e1") {
      EXPECT_EQ(e.CostCenter, "cc1");  // the last non-empty one
    }
    if (e.EmployeeID.empty()) {
      EXPECT_EQ(e.TotalCalls, 1);
    }
  }

  const auto ins = s->Insights(from, to);
  EXPECT_EQ(ins.TotalCalls, 4);
  EXPECT_EQ(ins.RateLimitEvents, 1);
  EXPECT_EQ(ins.ErrorEvents, 1);
  EXPECT_EQ(ins.ModelTokensIn.at("llama-3"), 1000010);

  const auto act = s->RecentActivity(2);
  ASSERT_EQ(act.size(), 2u);
  EXPECT_EQ(act[0].AppID, "b");
  EXPECT_EQ(act[0].Tokens, 10);
  EXPECT_EQ(act[0].Timestamp, "12:00");
  const auto recs = s->RecentRecords(2);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].TokensIn, 10);  // oldest first
}

// The gateway's own refusals (budget 429, DLP 451, no tokens, no channel) are counted apart,
// in the running totals and after a restart alike, and a record without a model has no model row.
TEST_F(MeteringTest, BlockedRequestsCountApart) {
  struct Case {
    std::string model;
    int status;
    std::string servedBy;
    int64_t out;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {"m", 200, "ch", 5, false},     {"", 451, "", 0, true},     {"m", 429, "", 0, true},
      {"m", 429, "ch", 0, false},     {"m", 429, "", 7, false},   {"", 502, "", 0, false},
  };
  auto s = Open();
  for (const auto& c : cases) {
    Record r = Rec("app", c.model, 0, c.out);
    r.StatusCode = c.status;
    r.ServedBy = c.servedBy;
    EXPECT_EQ(IsBlocked(r), c.blocked) << c.status << " " << c.servedBy << " " << c.out;
    s->Record(r);
  }
  auto check = [](const DailySummary& d) {
    EXPECT_EQ(d.TotalCalls, 4);
    EXPECT_EQ(d.Blocked, 2);
  };
  check(s->TodaySummary());
  const auto models = s->ModelSummaries(clock_.Now() - 1h, clock_.Now() + 1h);
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].Model, "m");
  EXPECT_EQ(models[0].TotalCalls, 3);
  s.reset();
  check(Open()->TodaySummary());
}

TEST_F(MeteringTest, SpeedSummaries) {
  auto s = Open();
  auto add = [&](std::string model, bool streamed, int64_t ttft, double tps, int status = 200) {
    Record r = Rec("a", std::move(model));
    r.Streaming = streamed;
    r.TTFTMs = ttft;
    r.OutputTPS = tps;
    r.StatusCode = status;
    s->Record(r);
  };
  add("m1", true, 100, 12.0);
  add("m1", true, 200, 12.5);
  add("m1", true, 400, 0);
  add("m1", false, 1000, 20);
  add("m1", true, 50, 9, 429);  // failures never count
  add("m2", true, 0, 0);        // no speed figures at all
  add("b", false, 10, 0);
  add("a", false, 10, 0);
  const Time from = clock_.Now() - 1h, to = clock_.Now() + 1h;
  auto speeds = s->ModelSpeedSummaries(from, to);
  ASSERT_EQ(speeds.size(), 3u);
  EXPECT_EQ(speeds[0].Model, "m1");
  EXPECT_EQ(speeds[0].StreamSamples, 3);
  EXPECT_EQ(speeds[0].AvgTTFTMs, 233);
  EXPECT_EQ(speeds[0].P50TTFTMs, 200);
  EXPECT_EQ(speeds[0].AvgTPS, 12.3);  // 12.25 shown with one decimal
  EXPECT_EQ(speeds[0].BufferedSamples, 1);
  EXPECT_EQ(speeds[0].AvgBufferedMs, 1000);
  EXPECT_EQ(speeds[0].AvgBufferedTPS, 20);
  EXPECT_EQ(speeds[1].Model, "a");  // equal sample counts: name order
  EXPECT_EQ(speeds[2].Model, "b");

  add("m1", true, 300, 0);
  speeds = s->ModelSpeedSummaries(from, to);
  EXPECT_EQ(speeds[0].P50TTFTMs, 300);  // upper middle of four
}

TEST_F(MeteringTest, ConcurrentWritersLoseNothing) {
  auto s = Open();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) s->Record(Rec("app-" + std::to_string(t)));
    });
  }
  for (auto& w : writers) w.join();
  s->Flush();
  EXPECT_EQ(s->TotalRequests(), 1000);
  EXPECT_EQ(OnDisk("2026-10-15").size(), 1000u);
  EXPECT_EQ(s->AppSummaries(clock_.Now() - 1h, clock_.Now() + 1h).size(), 4u);
}

TEST_F(MeteringTest, FlushAppendsInPlaceWithoutRewritingEarlierRecords) {
  auto s = Open();
  for (int i = 0; i < 3; ++i) s->Record(Rec("a"));
  s->Flush();
  const std::string path = DayFile("2026-10-15");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const std::string first = *ReadFile(path);
  for (int i = 0; i < 2; ++i) s->Record(Rec("b"));
  s->Flush();
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  const std::string second = *ReadFile(path);
  // The same file, its earlier bytes untouched up to the old closing bracket.
  EXPECT_EQ(after.st_ino, before.st_ino);
  ASSERT_GT(second.size(), first.size());
  EXPECT_EQ(second.substr(0, first.size() - 1), first.substr(0, first.size() - 1));
  ASSERT_EQ(OnDisk("2026-10-15").size(), 5u);  // still one array the plain decoder reads
  EXPECT_EQ(OnDisk("2026-10-15")[4].AppID, "b");
}

// A write cut short at any point leaves the records before it readable, and
// the next flush goes on from the last whole record.
TEST_F(MeteringTest, TornDayFileKeepsEveryWholeRecord) {
  std::vector<Record> three;
  for (int i = 0; i < 3; ++i) {
    Record r = Rec("app", "claude-haiku-4-5", 100 + i, 1);
    r.ID = "r" + std::to_string(i);
    r.ErrorMessage = "a \"quoted\" ] } , text";  // brackets inside strings are not structure
    three.push_back(r);
  }
  const std::string whole = EncodeRecords(three);
  const size_t third = whole.find("{\"id\":\"r2\"");
  const size_t second = whole.find("{\"id\":\"r1\"");
  struct Case {
    std::string name;
    std::string content;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"whole", whole, 3},
      {"no closing bracket", whole.substr(0, whole.size() - 1), 3},
      {"half a record", whole.substr(0, third + 25), 2},
      {"cut inside a string", whole.substr(0, whole.find("quoted", third)), 2},
      {"cut after the comma", whole.substr(0, third), 2},
      {"zeros after a record", whole.substr(0, third - 1) + std::string(64, '\0'), 2},
      {"spaces after the bracket", whole + "\n  ", 3},
      {"only the bracket", "[", 0},
      {"empty array", "[]", 0},
      {"first record cut", whole.substr(0, second - 1 - 30), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeDayFile(c.content);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->size(), c.want);
    for (size_t i = 0; i < decoded->size(); ++i) EXPECT_EQ((*decoded)[i].ID, "r" + std::to_string(i));

    std::filesystem::remove_all(JoinPath(dir_.path(), "metering"));
    ASSERT_TRUE(MkdirAll(JoinPath(dir_.path(), "metering")));
    {
      std::ofstream f(DayFile("2026-10-15"), std::ios::binary);
      f << c.content;
    }
    auto s = Open();
    EXPECT_EQ(s->TodaySummary().TotalCalls, static_cast<int64_t>(c.want));
    EXPECT_EQ(s->RecordsInRange(clock_.Now() - 1h, clock_.Now() + 1h).size(), c.want);
    Record next = Rec("next");
    next.ID = "next";
    s->Record(next);
    s->Flush();
    const auto disk = OnDisk("2026-10-15");  // the plain decoder: the file is whole again
    ASSERT_EQ(disk.size(), c.want + 1);
    EXPECT_EQ(disk.back().ID, "next");
  }
}

TEST_F(MeteringTest, DayFileThatIsNoArrayIsNotRepaired) {
  for (std::string bad : {R"({"id":"x"})", "null", R"([{"id":"x","tokensIn":"many"}])", R"([{"id":"x"} {"id":"y"}])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeDayFile(bad));
  }
}

TEST_F(MeteringTest, TotalsRunWithoutKeepingRecordsAndMatchTheFile) {
  auto s = Open();
  for (int i = 0; i < 250; ++i) {
    Record r = Rec(i % 2 ? "a" : "b", i % 3 ? "claude-haiku-4-5" : "llama-3", 1000, 500);
    r.CachedHit = i % 5 == 0;
    r.CacheReadTokens = 200;
    r.ServedBy = i % 4 ? "" : "ch1";
    s->Record(r);
  }
  s->Flush();
  const DailySummary live = s->TodaySummary();
  EXPECT_EQ(live.TotalCalls, 250);
  EXPECT_EQ(live.TokensIn, 250000);
  EXPECT_EQ(live.CacheHits, 50);
  double cost = 0;
  for (const auto& r : OnDisk("2026-10-15")) cost += RecordCost(r);
  EXPECT_NEAR(live.CostUSD, cost, 1e-9);
  s.reset();
  // After a restart the totals come from the file, and prices are applied when asked.
  auto again = Open();
  const DailySummary loaded = again->TodaySummary();
  EXPECT_EQ(loaded.TotalCalls, 250);
  EXPECT_EQ(loaded.CacheHits, 50);
  EXPECT_NEAR(loaded.CostUSD, cost, 1e-9);
}

// An earlier day's totals are read from its file once and kept: a second ask
// reads no file, a late record of that day is added, and records without
// tokens are not counted as requests.
TEST_F(MeteringTest, TotalsOfAnEarlierDayAreReadOnceAndKept) {
  {
    auto s = Open();
    clock_.Set(Time::FromCivil(CivilTime{2026, 10, 14, 12, 0, 0, 0}));
    for (int i = 0; i < 3; ++i) s->Record(Rec("app", "claude-haiku-4-5", 100, 10));
    s->Record(Rec("app", "claude-haiku-4-5", 0, 0));
  }
  clock_.Set(Time::FromCivil(CivilTime{2026, 10, 15, 12, 0, 0, 0}));
  auto s = Open();
  auto sum = [](const Store::DayTotals& t) {
    int64_t requests = 0, in = 0;
    for (const auto& [key, k] : t.priced) {
      requests += k.requests;
      in += k.in;
    }
    return std::pair{requests, in};
  };
  EXPECT_EQ(sum(s->TotalsOf("2026-10-14")), (std::pair<int64_t, int64_t>{3, 300}));
  ASSERT_EQ(::unlink(DayFile("2026-10-14").c_str()), 0);
  EXPECT_EQ(sum(s->TotalsOf("2026-10-14")), (std::pair<int64_t, int64_t>{3, 300}));
  Record late = Rec("app", "claude-haiku-4-5", 50, 5);
  late.Timestamp = Time::FromCivil(CivilTime{2026, 10, 14, 23, 59, 0, 0});
  s->Record(late);
  EXPECT_EQ(sum(s->TotalsOf("2026-10-14")), (std::pair<int64_t, int64_t>{4, 350}));
  EXPECT_TRUE(s->TotalsOf("2026-10-01").priced.empty());
}

// A day after the one the store opened on can only have a file the store
// wrote itself, after it first saw the day, so requests on a new day read no
// file: a file put there behind the store's back stays unread.
TEST_F(MeteringTest, ANewDayStartsFromNothingWithoutReadingAFile) {
  auto s = Open();
  ASSERT_TRUE(MkdirAll(JoinPath(dir_.path(), "metering")));
  Record planted = Rec("planted");
  planted.Timestamp = Time::FromCivil(CivilTime{2026, 10, 16, 1, 0, 0, 0});
  {
    std::ofstream f(DayFile("2026-10-16"));
    f << EncodeRecords({planted, planted});
  }
  clock_.Set(Time::FromCivil(CivilTime{2026, 10, 16, 9, 0, 0, 0}));
  EXPECT_EQ(s->TodaySummary().TotalCalls, 0);
  EXPECT_EQ(s->TotalsOf("2026-10-16").calls, 0);
  s->Record(Rec());
  EXPECT_EQ(s->TodaySummary().TotalCalls, 1);
  EXPECT_EQ(s->TotalRequests(), 1);
  // An earlier day is still read from its file.
  clock_.Set(Time::FromCivil(CivilTime{2026, 10, 14, 9, 0, 0, 0}));
  s->Record(Rec());
  s->Flush();
  clock_.Set(Time::FromCivil(CivilTime{2026, 10, 16, 10, 0, 0, 0}));
  auto again = Open();
  EXPECT_EQ(again->TotalsOf("2026-10-14").calls, 1);
}

// A writer process killed at an arbitrary moment of its flushes: the day file
// holds every record of every flush that finished, in order, nothing twice,
// and the next store appends to it as usual.
TEST_F(MeteringTest, KilledDuringFlushesLosesAtMostTheUnflushedBatch) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    testutil::TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto store = NewStore(dir.path(), StoreOptions{nullptr, 0ms});
      if (!store) ::_exit(2);
      for (int64_t i = 0;; ++i) {
        Record r;
        r.ID = std::to_string(i);
        r.AppID = "crash";
        r.Model = "m";
        r.TokensIn = i;
        r.StatusCode = 200;
        (*store)->Record(r);
        // Every 37 records a flush of its own, besides the writer thread's batches.
        if (i % 37 == 36) {
          (*store)->Flush();
          const int64_t done = i + 1;
          if (::write(fds[1], &done, sizeof done) != sizeof done) ::_exit(3);
        }
      }
    }
    ::close(fds[1]);
    int64_t flushed = 0;
    const int64_t stop_after = 30 + round * 25;  // reports of finished flushes before the kill
    for (int64_t reports = 0; reports < stop_after;) {
      pollfd p{fds[0], POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the writer child stopped reporting";
      int64_t v;
      ASSERT_EQ(::read(fds[0], &v, sizeof v), static_cast<ssize_t>(sizeof v));
      flushed = v;
      ++reports;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    // Only days the child could have written: its clock is the real one.
    auto entries = ListDir(JoinPath(dir.path(), "metering"));
    ASSERT_TRUE(entries);
    std::vector<Record> all;
    for (const auto& e : *entries) {
      if (!e.name.ends_with(".json")) continue;
      auto data = ReadFile(JoinPath(JoinPath(dir.path(), "metering"), e.name));
      ASSERT_TRUE(data);
      auto recs = DecodeDayFile(*data);
      ASSERT_TRUE(recs) << recs.error().message();
      for (auto& r : *recs) all.push_back(std::move(r));
    }
    std::sort(all.begin(), all.end(), [](const Record& a, const Record& b) { return a.TokensIn < b.TokensIn; });
    ASSERT_GE(static_cast<int64_t>(all.size()), flushed);
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].ID, std::to_string(i)) << "a gap or a repeat";

    auto again = NewStore(dir.path(), StoreOptions{nullptr, 0ms});
    ASSERT_TRUE(again);
    Record more;
    more.AppID = "after";
    (*again)->Record(more);
    (*again)->Flush();
    auto data = ReadFile(JoinPath(JoinPath(dir.path(), "metering"), DateKey(Now().Local()) + ".json"));
    ASSERT_TRUE(data);
    EXPECT_TRUE(DecodeRecords(*data)) << "the next flush leaves a whole array";
  }
}

TEST_F(MeteringTest, NewStoreFailsWhenTheFolderCannotBeMade) {
  std::ofstream(JoinPath(dir_.path(), "metering")) << "x";
  auto s = NewStore(dir_.path(), StoreOptions{&clock_, 0ms});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("create metering directory: ")) << s.error().message();
}

}  // namespace
}  // namespace deck::metering
