#include "analytics/analytics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace deck::analytics {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kPlus8 = 8 * 3600;

Time At(int y, int mo, int d, int h, int mi, int s = 0, int32_t offset = kPlus8) {
  return Time::FromCivil(CivilTime{y, mo, d, h, mi, s, 0}, offset);
}

std::string Slurp(const std::string& path) {
  auto r = ReadFile(path);
  return r ? *r : std::string("<missing>");
}

void Put(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

class AnalyticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/analytics-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto t = NewTracker(dir_, clock_);
    ASSERT_TRUE(t) << t.error().message();
    tracker_ = std::move(*t);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Gen(int n) const { return tracker_->path() + "." + std::to_string(n); }
  UsageReport Report(int days) {
    auto r = tracker_->GetReport(days);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : UsageReport{};
  }

  std::string dir_;
  FakeClock clock_{At(2024, 3, 10, 12, 0)};
  std::unique_ptr<Tracker> tracker_;
};

TEST_F(AnalyticsTest, NewTrackerCreatesFolderButNotFile) {
  const std::string nested = dir_ + "/a/b";
  auto t = NewTracker(nested);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ((*t)->path(), nested + "/analytics.jsonl");
  auto info = Stat(nested);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsDir());
  EXPECT_FALSE(Exists((*t)->path()));
}

TEST_F(AnalyticsTest, NewTrackerFolderFailure) {
  Put(dir_ + "/blocker", "x");
  auto t = NewTracker(dir_ + "/blocker/sub");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message().starts_with("failed to create analytics directory: ")) << t.error().message();
}

TEST_F(AnalyticsTest, NewTrackerUsesDataFolder) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string want;
  };
  const Case cases[] = {
      {{{"APPDATA", dir_ + "/roam"}, {"HOME", dir_ + "/home"}}, dir_ + "/roam/kavra-deck/analytics.jsonl"},
      {{{"APPDATA", ""}, {"HOME", dir_ + "/home"}}, dir_ + "/home/.config/kavra-deck/analytics.jsonl"},
  };
  for (const auto& c : cases) {
    auto restore = SetEnvLookupForTest(EnvFromMap(c.env));
    auto t = NewTracker();
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ((*t)->path(), c.want);
    EXPECT_TRUE(fs::is_directory(fs::path(c.want).parent_path()));
  }
}

TEST_F(AnalyticsTest, RecordAppendsCompactLinesInKeyOrder) {
  ASSERT_TRUE(tracker_->Record({"", "claude", "install", true, ""}));
  ASSERT_TRUE(tracker_->Record({"2024-01-02T03:04:05Z", "runtime:node", "install", false, "exit <1> & more"}));
  EXPECT_EQ(Slurp(tracker_->path()),
            "{\"ts\":\"2024-03-10T12:00:00+08:00\",\"tool\":\"claude\",\"action\":\"install\",\"success\":true}\n"
            "{\"ts\":\"2024-01-02T03:04:05Z\",\"tool\":\"runtime:node\",\"action\":\"install\",\"success\":false,"
            "\"detail\":\"exit \\u003c1\\u003e \\u0026 more\"}\n");

  mode_t mask = ::umask(0);
  ::umask(mask);
  auto info = Stat(tracker_->path());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0777, 0600u & ~mask);
}

TEST_F(AnalyticsTest, ConcurrentRecordsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  // A long detail makes a torn or interleaved write show up as a broken line.
  const std::string detail(3000, 'd');
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          EXPECT_TRUE(tracker_->Record({"", "tool" + std::to_string(t), "config", true, detail}));
        }
      });
    }
  }
  std::string content = Slurp(tracker_->path());
  std::vector<std::string> lines = Split(TrimSuffix(content, "\n"), "\n");
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& line : lines) {
    auto v = json::Unmarshal(line);
    ASSERT_TRUE(v) << line.substr(0, 80);
    EXPECT_EQ((*v)["detail"], detail);
  }
  UsageReport r = Report(1);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(r.tool_actions["tool" + std::to_string(t)]["config"], kEach);
}

TEST_F(AnalyticsTest, RotatesOnlyFromExactLimit) {
  struct Case {
    int64_t size;
    bool rotated;
  };
  for (const Case c : {Case{kRotateBytes, true}, Case{kRotateBytes - 1, false}}) {
    SCOPED_TRACE(c.size);
    fs::remove(tracker_->path());
    fs::remove(Gen(1));
    Put(tracker_->path(), "");
    ASSERT_EQ(::truncate(tracker_->path().c_str(), c.size), 0);

    ASSERT_TRUE(tracker_->Record({"", "codex", "update", true, ""}));
    const std::string line = EncodeEvent({"2024-03-10T12:00:00+08:00", "codex", "update", true, ""}) + "\n";
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(Gen(1)), static_cast<uintmax_t>(c.size));
      EXPECT_EQ(Slurp(tracker_->path()), line);
    } else {
      EXPECT_FALSE(fs::exists(Gen(1)));
      EXPECT_EQ(fs::file_size(tracker_->path()), static_cast<uintmax_t>(c.size) + line.size());
    }
  }
}

TEST_F(AnalyticsTest, RotationShiftsGenerations) {
  struct Case {
    const char* name;
    std::map<int, std::string> before;  // generation -> content
    std::map<int, std::string> after;   // absent generations must not exist
  };
  const Case cases[] = {
      {"all present", {{1, "one"}, {2, "two"}, {3, "three"}}, {{1, "active"}, {2, "one"}, {3, "two"}}},
      {"gap at two", {{1, "one"}, {3, "three"}}, {{1, "active"}, {2, "one"}}},
      {"none yet", {}, {{1, "active"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int g = 1; g <= 3; ++g) fs::remove(Gen(g));
    for (const auto& [g, content] : c.before) Put(Gen(g), content);
    Put(tracker_->path(), "active");
    ASSERT_EQ(::truncate(tracker_->path().c_str(), kRotateBytes), 0);

    ASSERT_TRUE(tracker_->Record({"", "gemini", "uninstall", true, ""}));
    for (int g = 1; g <= 3; ++g) {
      auto it = c.after.find(g);
      if (it == c.after.end()) {
        EXPECT_FALSE(fs::exists(Gen(g))) << g;
      } else {
        EXPECT_EQ(Slurp(Gen(g)).substr(0, it->second.size()), it->second) << g;
      }
    }
    EXPECT_TRUE(Slurp(tracker_->path()).starts_with("{\"ts\""));
  }
}

TEST_F(AnalyticsTest, RotationFailureDropsEventAndKeepsFiles) {
  // A folder with content cannot be removed as the oldest generation.
  fs::create_directories(Gen(3) + "/keep");
  Put(Gen(1), "one");
  Put(tracker_->path(), "");
  ASSERT_EQ(::truncate(tracker_->path().c_str(), kRotateBytes), 0);

  auto r = tracker_->Record({"", "claude", "install", true, ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to remove oldest analytics generation: ")) << r.error().message();
  EXPECT_EQ(fs::file_size(tracker_->path()), static_cast<uintmax_t>(kRotateBytes));
  EXPECT_EQ(Slurp(Gen(1)), "one");
  EXPECT_TRUE(fs::exists(Gen(3) + "/keep"));
}

TEST_F(AnalyticsTest, RecordErrors) {
  Put(dir_ + "/plain", "x");
  Tracker under_file(dir_ + "/plain/analytics.jsonl", clock_);
  auto r = under_file.Record({"", "t", "install", true, ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to stat analytics file: ")) << r.error().message();

  fs::create_directory(dir_ + "/asdir");
  Tracker on_dir(dir_ + "/asdir", clock_);
  r = on_dir.Record({"", "t", "install", true, ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to open analytics file: ")) << r.error().message();
}

TEST_F(AnalyticsTest, ReportCountsValidLinesOfAllGenerations) {
  // now is 2024-03-10T12:00:00+08:00; the default period starts 7 days earlier at the same time.
  Put(tracker_->path(),
      "{\"ts\":\"2024-03-10T11:00:00+08:00\",\"tool\":\"claude\",\"action\":\"install\",\"success\":true}\n"
      "\n"
      "   {\"ts\":\"2024-03-10T11:30:00+08:00\",\"tool\":\"claude\",\"action\":\"install\",\"success\":false}  \r\n"
      "not json\n"
      "{\"tool\":\"claude\",\"action\":\"install\"}\n"
      "{\"ts\":\"yesterday\",\"tool\":\"claude\",\"action\":\"install\"}\n"
      "{\"ts\":12,\"tool\":\"claude\",\"action\":\"install\"}\n"
      "{\"ts\":\"2024-03-10T01:00:00Z\",\"tool\":7,\"action\":\"install\"}\n"
      "[1,2]\n"
      "null\n"
      "{\"ts\":\"2024-03-10T01:00:00Z\",\"tool\":\"claude\",\"action\":\"install\"} trailing\n"
      "{\"TS\":\"2024-03-09T13:00:00.5+08:00\",\"Tool\":\"codex\",\"ACTION\":\"config\",\"extra\":[1]}");
  Put(Gen(1), "{\"ts\":\"2024-03-09T23:30:00-05:00\",\"tool\":\"codex\",\"action\":\"update\"}\n");
  Put(Gen(2), "{\"ts\":\"2024-03-03T12:00:00+08:00\",\"tool\":\"gemini\",\"action\":\"create\",\"success\":true}\n");
  Put(Gen(3),
      "{\"ts\":\"2024-03-03T11:59:59+08:00\",\"tool\":\"gemini\",\"action\":\"create\",\"success\":true}\n"
      "{\"ts\":\"2024-03-04T00:30:00+08:00\",\"tool\":\"gemini\",\"action\":\"create\",\"success\":true}\n");

  for (int days : {0, -3, 7}) {
    SCOPED_TRACE(days);
    UsageReport r = Report(days);
    using Actions = std::map<std::string, int>;
    EXPECT_EQ(r.tool_actions, (std::map<std::string, Actions>{{"claude", {{"install", 2}}},
                                                              {"codex", {{"config", 1}, {"update", 1}}},
                                                              {"gemini", {{"create", 2}}}}));
    // Each day is the date in the offset the timestamp carries, not UTC.
    EXPECT_EQ(r.daily_active,
              (std::map<std::string, int>{{"2024-03-10", 2}, {"2024-03-09", 2}, {"2024-03-03", 1}, {"2024-03-04", 1}}));
    EXPECT_TRUE(r.config_counts.empty());
    EXPECT_EQ(r.prompt_count, 0);
  }

  UsageReport one = Report(1);
  EXPECT_EQ(one.tool_actions, (std::map<std::string, std::map<std::string, int>>{
                                  {"claude", {{"install", 2}}}, {"codex", {{"config", 1}, {"update", 1}}}}));
}

TEST_F(AnalyticsTest, ReportOnNoFilesIsEmpty) {
  UsageReport r = Report(7);
  EXPECT_TRUE(r.tool_actions.empty());
  EXPECT_TRUE(r.daily_active.empty());
}

TEST_F(AnalyticsTest, ReportLineLengthLimit) {
  const std::string prefix = "{\"ts\":\"2024-03-10T11:00:00+08:00\",\"tool\":\"t\",\"action\":\"a\",\"detail\":\"";
  auto line_of = [&](size_t len) { return prefix + std::string(len - prefix.size() - 2, 'x') + "\"}"; };
  struct Case {
    const char* name;
    std::string content;
    bool ok;
  };
  const Case cases[] = {
      {"limit with feed", line_of(kMaxLineBytes - 1) + "\n", true},
      {"limit without feed", line_of(kMaxLineBytes - 1), true},
      {"over with feed", line_of(kMaxLineBytes) + "\n", false},
      {"over without feed", line_of(kMaxLineBytes), false},
      {"long after short", "{}\n" + line_of(3 * kMaxLineBytes) + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(tracker_->path(), c.content);
    auto r = tracker_->GetReport(7);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (c.ok) {
      EXPECT_EQ(r->tool_actions["t"]["a"], 1);
    } else {
      EXPECT_TRUE(r.error().message().starts_with("failed to read analytics file: ")) << r.error().message();
    }
  }
}

TEST_F(AnalyticsTest, ReportFailsOnUnreadableGeneration) {
  Put(tracker_->path(), "{\"ts\":\"2024-03-10T11:00:00+08:00\",\"tool\":\"t\",\"action\":\"a\"}\n");
  fs::create_directory(Gen(2));
  auto r = tracker_->GetReport(7);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(Gen(2)), std::string::npos) << r.error().message();
}

TEST(ReportToJSON, TablesAreObjectsWithSortedKeys) {
  EXPECT_EQ(json::Marshal(ReportToJSON(UsageReport{}), {.indent = ""}),
            R"({"toolActions":{},"dailyActive":{},"configCounts":{},"promptCount":0})");
  UsageReport r;
  r.tool_actions["zed"]["install"] = 2;
  r.tool_actions["claude"]["update"] = 1;
  r.tool_actions["claude"]["config"] = 3;
  r.daily_active["2024-03-10"] = 4;
  r.daily_active["2024-03-09"] = 2;
  EXPECT_EQ(json::Marshal(ReportToJSON(r), {.indent = ""}),
            R"({"toolActions":{"claude":{"config":3,"update":1},"zed":{"install":2}},)"
            R"("dailyActive":{"2024-03-09":2,"2024-03-10":4},"configCounts":{},"promptCount":0})");
}

}  // namespace
}  // namespace deck::analytics
