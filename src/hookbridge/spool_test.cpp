#include "hookbridge/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testutil.h"

namespace deck::hookbridge {
namespace {

namespace fs = std::filesystem;

void Touch(const std::string& path, int64_t size = 0) {
  std::ofstream(path).close();
  fs::resize_file(path, static_cast<uintmax_t>(size));
}

TEST(FormatReceivedAt, RFC3339WithTrimmedNanoseconds) {
  EXPECT_EQ(FormatReceivedAt({1797379200, 0, 0}), "2026-12-16T00:00:00Z");
  EXPECT_EQ(FormatReceivedAt({1797379200, 120000000, 0}), "2026-12-16T00:00:00.12Z");
  EXPECT_EQ(FormatReceivedAt({1797379200, 5, 8 * 3600}), "2026-12-16T08:00:00.000000005+08:00");
  EXPECT_EQ(FormatReceivedAt({1797379200, 0, -(3 * 3600 + 1800)}), "2026-12-15T20:30:00-03:30");
}

TEST(AppendRaw, OneLinePerEventInAPrivateSpool) {
  testutil::TempDir tmp;
  const std::string data = tmp.path() + "/data";
  WallTime t{1797379200, 7, 0};
  ASSERT_EQ(AppendRaw(data, R"({"hook_event_name":"Stop"})", t), "");
  ASSERT_EQ(AppendRaw(data, R"({"hook_event_name":"Stop"})", t), "");
  const std::string file = data + "/hook-events/20261216.001.jsonl";
  std::ifstream in(file);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string line = "{\"receivedAt\":\"2026-12-16T00:00:00.000000007Z\",\"event\":{\"hook_event_name\":\"Stop\"}}\n";
  EXPECT_EQ(all, line + line);
  struct stat st {};
  ASSERT_EQ(::stat((data + "/hook-events").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AppendRaw, ReportsAFolderThatCannotBeMade) {
  testutil::TempDir tmp;
  Touch(tmp.path() + "/data");
  std::string err = AppendRaw(tmp.path() + "/data", "{}", {});
  EXPECT_EQ(err.rfind("hookbridge: mkdir spool dir: ", 0), 0u) << err;
}

TEST(CurrentSpoolFile, RotatesAt20MiBAndStaysOnTheLast) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  WallTime t{1797379200, 0, 0};
  EXPECT_EQ(currentSpoolFile(dir, t), dir + "/20261216.001.jsonl");
  Touch(dir + "/20261216.001.jsonl", kSpoolFileLimit - 1);
  EXPECT_EQ(currentSpoolFile(dir, t), dir + "/20261216.001.jsonl");
  Touch(dir + "/20261216.001.jsonl", kSpoolFileLimit);
  EXPECT_EQ(currentSpoolFile(dir, t), dir + "/20261216.002.jsonl");
  // Sparse files: all 1000 of the day full.
  for (int i = 1; i <= 1000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/20261216.%03d.jsonl", i);
    Touch(dir + name, kSpoolFileLimit);
  }
  EXPECT_EQ(currentSpoolFile(dir, t), dir + "/20261216.1000.jsonl");
}

TEST(ListSpoolFiles, KeepsOnlyDatedJsonlFiles) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  for (const char* f : {"offset.json", "notes.jsonl", "2026121.001.jsonl", "20261216.jsonl", "20261215.002.jsonl",
                        "20261215.001.jsonl", "20261399.001.jsonl"})
    Touch(dir + "/" + f);
  fs::create_directory(dir + "/20261214.001.jsonl");
  EXPECT_EQ(ListSpoolFiles(dir), (std::vector<std::string>{"20261215.001.jsonl", "20261215.002.jsonl", "20261216.jsonl"}));
  EXPECT_EQ(ListSpoolFiles(dir + "/missing"), std::vector<std::string>{});
}

TEST(PruneSpool, KeepsSevenCalendarDaysInTheLocalZone) {
  testutil::ScopedTZ tz("UTC-8");  // 8 hours east
  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  for (const char* f : {"20261213.001.jsonl", "20261214.001.jsonl", "20261215.001.jsonl", "20261221.001.jsonl"})
    Touch(dir + "/" + f);
  // 2026-12-21 10:00 at +08:00 is 02:00 UTC.
  PruneSpool(dir, static_cast<std::time_t>(1797818400));
  EXPECT_EQ(ListSpoolFiles(dir), (std::vector<std::string>{"20261215.001.jsonl", "20261221.001.jsonl"}));
}

}  // namespace
}  // namespace deck::hookbridge
