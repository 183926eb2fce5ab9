#include "app/team/teamlock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"

namespace deck::app::team {
namespace {

namespace fs = std::filesystem;

void writeSettings(const std::string& mode) {
  auto path = appconfig::SettingsPath();
  ASSERT_TRUE(path.has_value());
  fs::create_directories(fs::path(*path).parent_path());
  std::ofstream(*path, std::ios::trunc) << R"({"schemaVersion": 1, "appMode": ")" << mode << R"("})";
}

struct Counting {
  int reads = 0;
  CaptainLock::Deps deps(const Clock* clock) {
    CaptainLock::Deps d;
    d.clock = clock;
    d.loadSettings = [this] {
      ++reads;
      return appconfig::LoadAppSettings();
    };
    return d;
  }
};

TEST(CaptainLock, LocksOnlyTheEndUserMode) {
  struct Case {
    std::string mode;  // "-" for no settings file
    bool locked;
  };
  for (const Case& c : {Case{"-", false}, Case{"", false}, Case{"personal", false}, Case{"reseller", false},
                        Case{"enterprise", false}, Case{"enduser", true}}) {
    auto path = appconfig::SettingsPath();
    ASSERT_TRUE(path.has_value());
    fs::remove(*path);
    if (c.mode != "-") writeSettings(c.mode);
    CaptainLock lock;
    EXPECT_EQ(lock.Locked(), c.locked) << c.mode;
  }
}

TEST(CaptainLock, ReusesTheAnswerForTwoSecondsWhileTheFileStaysTheSame) {
  writeSettings("enduser");
  FakeClock clock;
  Counting count;
  CaptainLock lock(count.deps(&clock));
  EXPECT_TRUE(lock.Locked());
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(lock.Locked());
  EXPECT_EQ(count.reads, 1);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(lock.Locked());
  EXPECT_EQ(count.reads, 2);
  // A clock that moved backwards reads again.
  clock.Advance(-std::chrono::milliseconds(500));
  EXPECT_TRUE(lock.Locked());
  EXPECT_EQ(count.reads, 3);
}

TEST(CaptainLock, SeesAChangedFileAtOnce) {
  writeSettings("enduser");
  FakeClock clock;
  Counting count;
  CaptainLock lock(count.deps(&clock));
  EXPECT_TRUE(lock.Locked());
  writeSettings("personal");
  EXPECT_FALSE(lock.Locked());
  EXPECT_EQ(count.reads, 2);
}

TEST(CaptainLock, AFailedReadUnlocksAndIsNotKept) {
  FakeClock clock;
  int reads = 0;
  CaptainLock::Deps d;
  d.clock = &clock;
  d.loadSettings = [&]() -> Result<appconfig::AppSettings> {
    ++reads;
    return Fail("read app-settings.json: permission denied");
  };
  CaptainLock lock(d);
  EXPECT_FALSE(lock.Locked());
  EXPECT_FALSE(lock.Locked());
  EXPECT_EQ(reads, 2);
}

TEST(StampOf, ZeroForNoFile) {
  EXPECT_EQ(stampOf(""), FileStamp{});
  EXPECT_EQ(stampOf("/nonexistent/app-settings.json"), FileStamp{});
  writeSettings("personal");
  auto s = stampOf(*appconfig::SettingsPath());
  EXPECT_GT(s.size, 0);
  EXPECT_FALSE(s.modTime.IsZero());
}

}  // namespace
}  // namespace deck::app::team
