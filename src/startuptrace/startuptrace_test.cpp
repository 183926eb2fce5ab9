#include "startuptrace/startuptrace.h"

#include "base/testutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"

namespace deck::startuptrace {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

using testutil::TempDir;

TEST(Recorder, NothingIsRecordedBeforeStart) {
  FakeClock clock;
  Recorder rec(clock);
  rec.Mark("services-init");
  rec.MarkGUIReady();
  clock.Advance(milliseconds(50));
  Trace t = rec.Snapshot();
  EXPECT_TRUE(t.Phases.empty());
  EXPECT_EQ(t.ColdStartMS, 0);
  EXPECT_EQ(t.GUIReadyMS, 0);
}

TEST(Recorder, PhasesRunFromThePreviousMark) {
  FakeClock clock;
  Recorder rec(clock);
  const Time start = clock.Now();
  rec.MarkStart();
  clock.Advance(milliseconds(120));
  rec.Mark("services-init");
  clock.Advance(microseconds(999));
  rec.Mark("activity");
  clock.Advance(milliseconds(30));
  rec.MarkStart();  // a second start changes nothing
  rec.Mark("activity");

  Trace t = rec.Snapshot();
  ASSERT_EQ(t.Phases.size(), 3u);
  EXPECT_EQ(t.Phases[0].Name, "services-init");
  EXPECT_EQ(t.Phases[0].StartedAt, start);
  EXPECT_EQ(t.Phases[0].DurationMs, 120);
  EXPECT_EQ(t.Phases[1].DurationMs, 0) << "999 microseconds are truncated";
  EXPECT_EQ(t.Phases[2].DurationMs, 30);
  EXPECT_EQ(t.Phases[2].StartedAt, start + milliseconds(120) + microseconds(999));
  EXPECT_EQ(t.ColdStartMS, 150);
}

TEST(Recorder, GUIReadyIsKeptOnceWhileColdStartGrows) {
  FakeClock clock;
  Recorder rec(clock);
  rec.MarkStart();
  clock.Advance(milliseconds(10));
  EXPECT_EQ(rec.Snapshot().GUIReadyMS, 0);
  rec.MarkGUIReady();
  clock.Advance(milliseconds(5));
  rec.MarkGUIReady();
  clock.Advance(milliseconds(5));
  Trace t = rec.Snapshot();
  EXPECT_EQ(t.GUIReadyMS, 10);
  EXPECT_EQ(t.ColdStartMS, 20);
}

TEST(Persist, KeepsFiveNewestFirst) {
  TempDir dir;
  FakeClock clock;
  for (int i = 1; i <= 6; ++i) {
    Recorder rec(clock);
    rec.MarkStart();
    clock.Advance(milliseconds(i));
    rec.Mark("services-init");
    auto list = Persist(rec, dir.path());
    ASSERT_TRUE(list.has_value()) << list.error().message();
    EXPECT_EQ(list->size(), static_cast<size_t>(std::min(i, 5)));
  }
  auto history = History(dir.path());
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(history.front().Phases.at(0).DurationMs, 6);
  EXPECT_EQ(history.back().Phases.at(0).DurationMs, 2) << "the first start-up was dropped";

  const std::string path = dir.path() + "/diagnostics/startup-traces.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = ReadFile(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->substr(0, 25), "[\n  {\n    \"coldStartMs\": ");
  EXPECT_NE(text->find("\"name\": \"services-init\""), std::string::npos);
}

TEST(Persist, DamagedHistoryCountsAsEmpty) {
  TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.path() + "/diagnostics", 0755).has_value());
  {
    FILE* f = std::fopen((dir.path() + "/diagnostics/startup-traces.json").c_str(), "w");
    std::fputs("[{\"coldStartMs\": \"x\"}", f);
    std::fclose(f);
  }
  EXPECT_TRUE(History(dir.path()).empty());
  FakeClock clock;
  Recorder rec(clock);
  rec.MarkStart();
  auto list = Persist(rec, dir.path());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 1u);
  EXPECT_EQ(History(dir.path()).size(), 1u);
}

TEST(Trace, JSONRoundTrip) {
  Trace t;
  t.ColdStartMS = 812;
  t.GUIReadyMS = 640;
  t.CapturedAt = Time::FromUnix(1765000000, 123456789).WithOffset(8 * 3600);
  t.Phases.push_back(Phase{"services-init", Time::FromUnix(1765000000, 5000000).WithOffset(8 * 3600), 300});
  auto j = ToJSON(t);
  EXPECT_EQ(j.dump(), R"({"coldStartMs":812,"guiReadyMs":640,"phases":[{"name":"services-init",)"
                      R"("startedAt":"2025-12-06T13:46:40.005+08:00","durationMs":300}],)"
                      R"("capturedAt":"2025-12-06T13:46:40.123456789+08:00"})");
  auto back = TraceFromJSON(j);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Phases.at(0).StartedAt, t.Phases[0].StartedAt);
  EXPECT_EQ(back->CapturedAt, t.CapturedAt);
}

}  // namespace
}  // namespace deck::startuptrace
