#include "runtimelog/runtimelog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "applog/applog.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace deck::runtimelog {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

const Time kNow = Time::FromUnix(1700000000);  // 2023-11-14T22:13:20Z

class RuntimeLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/deck-runtimelog-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ResetForTest();
  }
  void TearDown() override {
    ResetForTest();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Journal(const std::string& suffix = "") const {
    return dir_ + "/logs/runtime-events.ndjson" + suffix;
  }
  void PutJournal(const std::string& content) const {
    fs::create_directories(dir_ + "/logs");
    std::ofstream(Journal(), std::ios::binary) << content;
  }
  void InitHere(int64_t max_size = kMaxSize) {
    Options opts;
    opts.clock = &clock_;
    opts.max_size = max_size;
    auto r = Init(dir_, opts);
    ASSERT_TRUE(r) << r.error().message();
  }
  static std::string Line(const Time& at, const std::string& kind, const std::string& detail = "") {
    return Sprintf(R"({"at":"%s","kind":"%s","detail":"%s","port":1,"uptimeSeconds":2})", FormatRFC3339(at),
                   kind, detail) +
           "\n";
  }
  static std::vector<std::string> Details(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.detail);
    return out;
  }

  std::string dir_;
  FakeClock clock_{kNow};
};

TEST_F(RuntimeLogTest, RecordAppendsOneCompactLineWithKeysInOrder) {
  // Shown east of UTC and with a fraction: stored in UTC, whole seconds.
  clock_.Set(Time::FromUnix(1700000000, 750000000).WithOffset(8 * 3600));
  InitHere();
  Record("crash", "exit status 2 <html> \"q\"", 19090, 42);
  clock_.Advance(hours(1));
  Record("restart", "", 19091, -1);
  EXPECT_EQ(
      ReadFile(Journal()).value(),
      "{\"at\":\"2023-11-14T22:13:20Z\",\"kind\":\"crash\",\"detail\":\"exit status 2 \\u003chtml\\u003e "
      "\\\"q\\\"\",\"port\":19090,\"uptimeSeconds\":42}\n"
      "{\"at\":\"2023-11-14T23:13:20Z\",\"kind\":\"restart\",\"detail\":\"\",\"port\":19091,"
      "\"uptimeSeconds\":-1}\n");
  auto events = Events(1);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0], (Event{"2023-11-14T23:13:20Z", "restart", "", 19091, -1}));
}

TEST_F(RuntimeLogTest, EventsCountsAndOrder) {
  InitHere();
  Record("started", "first", 1, 0);
  Record("stopped", "second", 1, 5);
  for (int n : {3, 0, -4, 500}) {
    auto got = Events(n);
    ASSERT_TRUE(got);
    EXPECT_EQ(Details(*got), (std::vector<std::string>{"second", "first"})) << n;
  }
  EXPECT_EQ(Details(Events(1).value()), std::vector<std::string>{"second"});

  for (int i = 0; i < 199; ++i) Record("degraded", Sprintf("e%d", i), 1, i);
  // 201 recorded: "first" has left the ring.
  auto all = Events(500).value();
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().detail, "e198");
  EXPECT_EQ(all.back().detail, "second");
  EXPECT_EQ(HealthSummary().value().events_recorded, 200);
  EXPECT_EQ(Events(7).value().size(), 7u);
}

TEST_F(RuntimeLogTest, QueriesBeforeInitFailAndRecordsAreDropped) {
  Record("crash", "lost", 1, 1);
  auto events = Events(10);
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().message(), "runtimelog: not initialized — call Init at startup");
  EXPECT_TRUE(events.error().Is(ErrNotInitialized()));
  auto summary = HealthSummary();
  ASSERT_FALSE(summary);
  EXPECT_TRUE(summary.error().Is(ErrNotInitialized()));

  InitHere();
  EXPECT_TRUE(Events(10).value().empty());
  EXPECT_EQ(ReadFile(Journal()).value(), "");
}

TEST_F(RuntimeLogTest, RingIsPreloadedFromTheFileAfterARestart) {
  std::string content;
  for (int i = 0; i < 250; ++i) {
    content += Line(kNow, "started", Sprintf("run%d", i));
    if (i == 248) content += "\n\r\nnot json\n[1]\n" + Line(kNow, "x").substr(0, 30) + "\n";
  }
  PutJournal(content);
  InitHere();
  auto events = Events(0).value();
  // The file's last 200 non-empty lines, less the three that do not decode.
  ASSERT_EQ(events.size(), 197u);
  EXPECT_EQ(events.front().detail, "run249");
  EXPECT_EQ(events.back().detail, "run53");

  // A second Init replaces the journal; what the first recorded is there after the restart.
  Record("stopped", "before restart", 1, 1);
  InitHere();
  EXPECT_EQ(Events(1).value().front().detail, "before restart");
  Record("started", "after restart", 1, 1);
  EXPECT_EQ(Details(Events(2).value()), (std::vector<std::string>{"after restart", "before restart"}));
}

TEST_F(RuntimeLogTest, HealthSummaryCountsRecentCrashesAndRestarts) {
  PutJournal(Line(kNow - hours(23), "crash", "23h ago") +      // both crash counts
             Line(kNow - hours(24), "crash", "exactly 24h") +  // 7 days only: the marks are exclusive
             Line(kNow - hours(72), "crash", "3 days ago") +   // 7 days only
             Line(kNow - hours(192), "crash", "8 days ago") +  // neither
             Line(kNow - hours(168), "crash", "exactly 7d") +  // neither
             Line(kNow - hours(144), "restart") + Line(kNow - hours(1), "restart") +
             Line(kNow - hours(200), "restart") + Line(kNow - hours(2), "started") +
             R"({"at":"yesterday","kind":"crash","detail":"bad time","port":1,"uptimeSeconds":2})"
             "\n"
             "{broken\n");
  fs::create_directories(dir_ + "/logs");
  std::ofstream(Journal(".1")) << Line(kNow - hours(1), "crash", "in a backup");
  InitHere();
  Summary s = HealthSummary().value();
  EXPECT_EQ(s.crash_count_24h, 1);
  EXPECT_EQ(s.crash_count_7d, 3);
  EXPECT_EQ(s.restart_count_7d, 2);
  EXPECT_EQ(s.last_crash_at, FormatRFC3339(kNow - hours(23)));
  EXPECT_EQ(s.last_crash_detail, "23h ago");
  EXPECT_EQ(s.events_recorded, 10);  // the two broken lines are not in the ring
}

TEST_F(RuntimeLogTest, LastCrashIsTheGreatestTimeText) {
  // 20:00+08:00 is 12:00Z, an hour before the other crash, but its text is greater.
  PutJournal(R"({"at":"2023-11-14T20:00:00+08:00","kind":"crash","detail":"east"})"
             "\n" +
             Line(Time::FromUnix(1699966800), "crash", "utc"));  // 2023-11-14T13:00:00Z
  InitHere();
  Summary s = HealthSummary().value();
  EXPECT_EQ(s.crash_count_24h, 2);
  EXPECT_EQ(s.last_crash_at, "2023-11-14T20:00:00+08:00");
  EXPECT_EQ(s.last_crash_detail, "east");
}

TEST_F(RuntimeLogTest, HealthSummaryReadsOnlyTheLast5000Lines) {
  for (int restarts : {5000, 4999}) {
    SCOPED_TRACE(restarts);
    std::string content = Line(kNow - hours(1), "crash", "old line");
    for (int i = 0; i < restarts; ++i) content += Line(kNow - hours(2), "restart");
    PutJournal(content);
    InitHere();
    Summary s = HealthSummary().value();
    EXPECT_EQ(s.restart_count_7d, restarts);
    EXPECT_EQ(s.crash_count_24h, restarts == 5000 ? 0 : 1);
    ResetForTest();
  }
}

TEST_F(RuntimeLogTest, JournalRotatesKeepingTwoBackups) {
  InitHere(400);
  for (int i = 0; i < 20; ++i) Record("degraded", Sprintf("event %02d", i), 19090, i);
  std::vector<std::string> names;
  for (const auto& e : ListDir(dir_ + "/logs").value_or(std::vector<DirEntry>{})) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"runtime-events.ndjson", "runtime-events.ndjson.1",
                                             "runtime-events.ndjson.2"}));
  for (const char* suffix : {"", ".1", ".2"}) {
    const std::string content = ReadFile(Journal(suffix)).value();
    EXPECT_LE(content.size(), 400u);
    for (const auto& line : Split(TrimSuffix(content, "\n"), "\n")) EXPECT_TRUE(DecodeEvent(line)) << line;
  }
  EXPECT_NE(ReadFile(Journal()).value().find("event 19"), std::string::npos);
}

TEST_F(RuntimeLogTest, WriteFailureGoesToTheApplicationLog) {
  if (!Exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  fs::create_directories(dir_ + "/logs");
  fs::create_symlink("/dev/full", Journal());
  std::mutex mu;
  std::string logged;
  const applog::Sink saved = applog::Output();
  applog::SetOutput([&](std::string_view line) -> Result<void> {
    std::lock_guard lock(mu);
    logged += line;
    return {};
  });
  InitHere();
  Record("crash", "disk full", 1, 1);
  applog::SetOutput(saved);
  EXPECT_NE(logged.find("runtimelog: write journal: write \"" + Journal() + "\": no space left on device"),
            std::string::npos)
      << logged;
  EXPECT_EQ(Events(1).value().front().detail, "disk full");  // kept in the ring all the same
}

TEST_F(RuntimeLogTest, InitErrorsNameTheStep) {
  std::ofstream(dir_ + "/logs") << "a file, not a folder";
  auto r = Init(dir_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(), Sprintf("runtimelog: mkdir %q: ", dir_ + "/logs")))
      << r.error().message();

  fs::remove(dir_ + "/logs");
  fs::create_directories(Journal());
  r = Init(dir_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(), "runtimelog: open journal: ")) << r.error().message();
  EXPECT_FALSE(Events(1));  // still no journal
}

TEST_F(RuntimeLogTest, ConcurrentRecordsAllLand) {
  InitHere();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) Record("degraded", Sprintf("t%d-%d", t, i), 1, i);
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = Split(TrimSuffix(ReadFile(Journal()).value(), "\n"), "\n");
  ASSERT_EQ(lines.size(), 200u);
  for (const auto& line : lines) EXPECT_TRUE(DecodeEvent(line)) << line;
  EXPECT_EQ(Events(0).value().size(), 200u);
}

TEST(RuntimeLogCodec, DecodeEvent) {
  struct Case {
    std::string line;
    bool ok;
    Event want;
  };
  const Case cases[] = {
      {R"({"at":"t","kind":"k","detail":"d","port":8080,"uptimeSeconds":9000000000})",
       true,
       {"t", "k", "d", 8080, 9000000000}},
      {R"({"KIND":"crash","Port":7,"extra":[1,2],"detail":null})", true, {"", "crash", "", 7, 0}},
      {"null", true, {}},
      {R"({"port":1.5})", false, {}},
      {R"({"port":"80"})", false, {}},
      {R"({"kind":3})", false, {}},
      {R"({"uptimeSeconds":9223372036854775808})", false, {}},
      {"[]", false, {}},
      {R"({"kind":"x"} trailing)", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto got = DecodeEvent(c.line);
    ASSERT_EQ(got.has_value(), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.line;
    }
  }
}

TEST(RuntimeLogCodec, SummaryJSONLeavesOutEmptyCrashFields) {
  json::MarshalOptions compact;
  compact.indent = "";
  Summary s;
  s.crash_count_7d = 2;
  s.events_recorded = 5;
  EXPECT_EQ(json::Marshal(ToJSON(s), compact),
            R"({"crashCount24h":0,"crashCount7d":2,"restartCount7d":0,"eventsRecorded":5})");
  s.last_crash_at = "2023-11-14T22:13:20Z";
  s.last_crash_detail = "exit 1";
  EXPECT_EQ(json::Marshal(ToJSON(s), compact),
            R"({"crashCount24h":0,"crashCount7d":2,"restartCount7d":0,"lastCrashAt":"2023-11-14T22:13:20Z",)"
            R"("lastCrashDetail":"exit 1","eventsRecorded":5})");
}

}  // namespace
}  // namespace deck::runtimelog
