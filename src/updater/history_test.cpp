/*
 * Tests the update journal through real files in a temporary folder: the cap of 200, the order in
 * memory and on disk, the limit of List, a damaged file and a save that can't succeed. Tool builds
 * numbered entries, so fromVersion tells which entry survived and where it stands. A second
 * History on the same path plays a restart of the program.
 */
#include "updater/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"

namespace deck::updater {
namespace {

Entry Tool(int i) {
  Entry e;
  e.at = Time::FromUnix(1700000000 + i, 0);
  e.kind = "tool";
  e.name = "claude";
  e.fromVersion = std::to_string(i);
  e.toVersion = std::to_string(i + 1);
  e.outcome = "success";
  return e;
}

TEST(History, KeepsTheNewest200) {
  testutil::TempDir dir;
  const std::string path = JoinPath(dir.path(), kHistoryFileName);
  // A full file from an earlier run, then the 201st entry.
  nlohmann::ordered_json full = nlohmann::ordered_json::array();
  // Entries 1 to 200 reach the limit exactly, so the next Record, which first loads this file,
  // must drop one.
  for (int i = 1; i <= 200; ++i) full.push_back(ToJSON(Tool(i)));
  ASSERT_TRUE(atomicfile::WriteFile(path, full.dump(), 0644));
  History h(path);
  ASSERT_TRUE(h.Record(Tool(201)));
  auto all = h.List(0);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().fromVersion, "201");
  EXPECT_EQ(all.back().fromVersion, "2");  // the first entry was dropped

  auto data = ReadFile(path);
  ASSERT_TRUE(data);
  auto file = nlohmann::ordered_json::parse(*data);
  ASSERT_EQ(file.size(), 200u);
  EXPECT_EQ(file[0]["fromVersion"], "2");  // oldest first on disk
  EXPECT_EQ(data->find('\n'), std::string::npos);  // compact
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A new process reads the file back.
  History again(path);
  // The fresh object has nothing in memory, so this entry can only come from the file.
  auto reread = again.List(1);
  ASSERT_EQ(reread.size(), 1u);
  EXPECT_EQ(reread[0].fromVersion, "201");
  EXPECT_EQ(reread[0].at, Time::FromUnix(1700000201, 0));
}

TEST(History, ListLimits) {
  testutil::TempDir dir;
  History h(JoinPath(dir.path(), kHistoryFileName));
  EXPECT_TRUE(h.List(10).empty());
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(h.Record(Tool(i)));
  // Each pair is a limit and the count expected from 3 entries: 0 and -1 mean no limit, 2 cuts to
  // the newest two.
  const std::pair<int, size_t> cases[] = {{10, 3}, {0, 3}, {-1, 3}, {3, 3}, {2, 2}, {1, 1}};
  for (const auto& [limit, want] : cases) {
    auto got = h.List(limit);
    ASSERT_EQ(got.size(), want) << limit;
    EXPECT_EQ(got[0].fromVersion, "3") << limit;
  }
}

TEST(History, DamagedFileStartsFreshAndIsReplaced) {
  testutil::TempDir dir;
  const std::string path = JoinPath(dir.path(), kHistoryFileName);
  // The JSON stops inside the first entry, so parsing fails and the list starts empty; the first
  // Record then writes over the file.
  ASSERT_TRUE(atomicfile::WriteFile(path, "[{\"at\":", 0644));
  History h(path);
  EXPECT_TRUE(h.List(0).empty());
  Entry e = Tool(1);
  e.kind = "self";
  e.name = "deck";
  e.outcome = "failed";
  e.error = "download failed: HTTP 500";
  ASSERT_TRUE(h.Record(e));
  Entry quiet = Tool(2);
  ASSERT_TRUE(h.Record(quiet));
  auto file = nlohmann::ordered_json::parse(*ReadFile(path));
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0]["error"], "download failed: HTTP 500");
  EXPECT_FALSE(file[1].contains("error"));
  // The exact text also fixes the key order and the time format: 1700000000 + 2 seconds is
  // 22:13:22.
  EXPECT_EQ(file[1].dump(),
            R"({"at":"2023-11-14T22:13:22Z","kind":"tool","name":"claude","fromVersion":"2","toVersion":"3","outcome":"success"})");
}

TEST(History, AFailedSaveKeepsTheEntry) {
  testutil::TempDir dir;
  // The history file's folder is a regular file: every save fails.
  const std::string blocker = JoinPath(dir.path(), "blocker");
  ASSERT_TRUE(atomicfile::WriteFile(blocker, "x", 0644));
  History h(JoinPath(blocker, kHistoryFileName));
  EXPECT_FALSE(h.Record(Tool(1)));
  // Record appends before it writes, so the entry is there despite the error.
  EXPECT_EQ(h.List(0).size(), 1u);
}

}  // namespace
}  // namespace deck::updater
