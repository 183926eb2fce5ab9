/*
 * Exercises the settings file and the daily snapshot against real files in temporary folders. The
 * tests pin the exact text and mode on disk, which days survive a save, and which message prefix a
 * caller gets for each kind of failure.
 */
#include "insight/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::insight {
namespace {

// A POSIX zone rule: five hours behind UTC in winter, four in summer, changing on the second
// Sunday of March and the first Sunday of November.
constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";

// Creates the parent folders too, so a test can first look at a folder that does not exist yet.
// The temporary stream closes at the end of its statement, before the text is read back.
void Put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(InsightConfig, MissingBrokenOrOffReadsAsOff) {
  testutil::TempDir tmp("insight-config");
  const std::string dir = tmp.path() + "/data";
  EXPECT_FALSE(LoadConfig(dir));
  for (const char* text : {"", "{", "[]", R"({"enabled":"yes"})", R"({"enabled":false})"}) {
    Put(dir + "/insight.json", text);
    EXPECT_FALSE(LoadConfig(dir)) << text;
  }
  ASSERT_TRUE(SaveConfig(dir, true));
  EXPECT_TRUE(LoadConfig(dir));
  EXPECT_EQ(*ReadFile(dir + "/insight.json"), "{\n  \"enabled\": true\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/insight.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(InsightConfig, AFolderInTheWayIsTheDataFolderError) {
  testutil::TempDir tmp("insight-config");
  // A plain file in the middle of the path makes folder creation fail whatever rights the test
  // runs with.
  Put(tmp.path() + "/file", "x");
  auto r = SaveConfig(tmp.path() + "/file/data", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("无法创建数据目录,请检查磁盘权限后重试: ")) << r.error().message();
}

TEST(InsightDaily, KeepsFourteenLocalDaysSorted) {
  testutil::ScopedTZ tz(kEastern);
  testutil::TempDir tmp("insight-daily");
  const Time now = *ParseRFC3339("2026-03-09T04:30:00Z");  // 00:30 on 9 March
  ASSERT_TRUE(SaveDaily(tmp.path(),
                        {{"2026-03-09", {.Turns = 1}},
                         {"2026-02-24", {.Turns = 2}},   // 13 days before: kept
                         {"2026-02-23", {.Turns = 3}},   // 14 days before: dropped
                         {"2026-03-10", {.Turns = 4}}},  // tomorrow: dropped
                        now));
  auto days = LoadDaily(tmp.path());
  ASSERT_TRUE(days) << days.error().message();
  ASSERT_EQ(days->size(), 2u);
  // The input lists March before February, so this order also shows that saving sorts.
  EXPECT_EQ((*days)[0], (DayBucket{"2026-02-24", {.Turns = 2}}));
  EXPECT_EQ((*days)[1], (DayBucket{"2026-03-09", {.Turns = 1}}));
  auto doc = nlohmann::ordered_json::parse(*ReadFile(tmp.path() + "/insight-daily.json"));
  EXPECT_EQ(doc["version"], 1);
}

TEST(InsightDaily, MissingIsEmptyAndDamageIsReported) {
  testutil::TempDir tmp("insight-daily");
  auto none = LoadDaily(tmp.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Damage at three depths: broken JSON, a list of the wrong type, and an entry that is not an
  // object.
  for (const char* text : {"{", R"({"days":3})", R"({"days":[1]})"}) {
    Put(tmp.path() + "/insight-daily.json", text);
    auto r = LoadDaily(tmp.path());
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().message().starts_with("干预指标快照已损坏,下次刷新会重新生成: ")) << r.error().message();
  }
  std::filesystem::remove(tmp.path() + "/insight-daily.json");
  // A folder under the file's name exists but cannot be read as a file, which sets a read error
  // apart from a missing file.
  std::filesystem::create_directory(tmp.path() + "/insight-daily.json");
  auto unreadable = LoadDaily(tmp.path());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("读取干预指标快照失败: ")) << unreadable.error().message();
}

}  // namespace
}  // namespace deck::insight
