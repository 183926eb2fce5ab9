#include "toolconfig/gemini_migrate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/files.h"
#include "base/testutil.h"
#include "toolconfig/home_fixture_test.h"
#include "toolconfig/toolconfig.h"

namespace deck::toolconfig {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

Time At(int month, int day, int hour, int minute = 0, int32_t offset = 0) {
  return Time::FromCivil(CivilTime{.year = 2026, .month = month, .day = day, .hour = hour, .minute = minute}, offset);
}

TEST(GeminiDeprecation, WholeDaysFromTheStartOfTheUTCDay) {
  struct Case {
    const char* name;
    Time now;
    int64_t want;
  } cases[] = {
      {"17 June just after midnight", At(6, 17, 0, 1), 1},
      {"17 June late evening", At(6, 17, 23, 59), 1},
      {"the day itself at midnight", At(6, 18, 0, 0), 0},
      {"the day itself at noon", At(6, 18, 12, 0), 0},
      {"20 June at night", At(6, 20, 23, 30), -2},
      {"new year", At(1, 1, 8, 0), 168},
      // 01:00 in +08:00 is still 17 June in UTC.
      {"east of UTC", At(6, 18, 1, 0, 8 * 3600), 1},
      // 22:00 on 17 June in -05:00 is already 18 June in UTC.
      {"west of UTC", At(6, 17, 22, 0, -5 * 3600), 0},
  };
  for (const auto& c : cases) {
    auto s = GeminiDeprecationStatusAt(c.now);
    EXPECT_EQ(s.daysRemaining, c.want) << c.name;
    EXPECT_TRUE(s.isDeprecated);
    EXPECT_EQ(s.eolDate, "2026-06-18");
    EXPECT_EQ(s.successorTool, "antigravity");
  }
  EXPECT_EQ(FormatRFC3339(GeminiEOLDate()), "2026-06-18T00:00:00Z");
}

class GeminiMigrateTest : public HomeFixture {
 protected:
  std::string source() const { return home() + "/.gemini/settings.json"; }
  std::string defaultTarget() const { return home() + "/.local/share/Antigravity/config.json"; }
};

TEST_F(GeminiMigrateTest, CarriesTheFiveValuesInOrder) {
  Put(source(), R"({
  "general": {"defaultApprovalMode": "auto_edit", "vimMode": true},
  "proxy": "http://127.0.0.1:7890",
  "model": {"name": "gemini-2.5-pro", "maxSessionTurns": 4},
  "apiEndpoint": "https://g.example/v1",
  "APIKEY": "AIzaSyExample1234",
  "tools": {"sandbox": false}
})");
  auto plan = BuildMigrationPlan(Context());
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->sourcePath, source());
  EXPECT_EQ(plan->targetPath, defaultTarget());
  EXPECT_TRUE(plan->warnings.empty());
  // Key names match ignoring case, as the tool's own reader does.
  EXPECT_EQ(Json(*plan)["fields"], Json::parse(R"([
    {"geminiField": "apiKey", "antigravityField": "apiKey", "value": "AIzaSyExample1234", "needsManualReview": false},
    {"geminiField": "apiEndpoint", "antigravityField": "apiEndpoint", "value": "https://g.example/v1", "needsManualReview": false},
    {"geminiField": "model.name", "antigravityField": "model.name", "value": "gemini-2.5-pro", "needsManualReview": false},
    {"geminiField": "general.defaultApprovalMode", "antigravityField": "general.defaultApprovalMode", "value": "auto_edit", "needsManualReview": false},
    {"geminiField": "proxy", "antigravityField": "proxy", "value": "http://127.0.0.1:7890", "needsManualReview": false}
  ])"));
  ASSERT_TRUE(WriteAntigravityConfig(&plan->proposed));
  EXPECT_EQ(Slurp(defaultTarget()),
            "{\n  \"apiKey\": \"AIzaSyExample1234\",\n  \"apiEndpoint\": \"https://g.example/v1\",\n"
            "  \"model\": {\n    \"name\": \"gemini-2.5-pro\"\n  },\n"
            "  \"general\": {\n    \"defaultApprovalMode\": \"auto_edit\"\n  },\n"
            "  \"proxy\": \"http://127.0.0.1:7890\"\n}");
  EXPECT_EQ(Mode(defaultTarget()), 0600u);
}

TEST_F(GeminiMigrateTest, OnlyTheModelNameGivesTwoObjectsOneEmpty) {
  Put(source(), R"({"model": {"name": "gemini-2.5-flash"}, "apiKey": null})");
  auto plan = BuildMigrationPlan(Context());
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->fields.size(), 1u);
  EXPECT_EQ(plan->fields[0].geminiField, "model.name");
  ASSERT_TRUE(WriteAntigravityConfig(&plan->proposed));
  EXPECT_EQ(Slurp(defaultTarget()), "{\n  \"model\": {\n    \"name\": \"gemini-2.5-flash\"\n  },\n  \"general\": {}\n}");
}

TEST_F(GeminiMigrateTest, ALongProxyAsksForReview) {
  struct Case {
    size_t bytes;
    bool review;
  } cases[] = {{256, false}, {257, true}};
  for (const auto& c : cases) {
    std::string proxy = "http://p/" + std::string(c.bytes - 9, 'x');
    Put(source(), Json{{"proxy", proxy}}.dump());
    auto plan = BuildMigrationPlan(Context());
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_EQ(plan->fields.size(), 1u);
    EXPECT_EQ(plan->fields[0].value, proxy);
    EXPECT_EQ(plan->fields[0].needsManualReview, c.review) << c.bytes;
    Json f = Json(*plan)["fields"][0];
    if (c.review) {
      EXPECT_EQ(f["note"], "需手工核对: proxy 值较长，可能是 PAC 脚本或复合配置，Antigravity 可能不支持");
    } else {
      EXPECT_FALSE(f.contains("note")) << f.dump();
    }
  }
}

TEST_F(GeminiMigrateTest, OnlyPlainJSONIsRead) {
  const std::string prefix = "failed to parse Gemini config " + source() + ": ";
  for (const std::string& text : {
           std::string("// mine\n{\"apiKey\": \"k\"}"),
           std::string("\xEF\xBB\xBF{\"apiKey\": \"k\"}"),
           std::string(R"({"model": "gemini-2.5-pro"})"),
           std::string(R"({"apiKey": 12})"),
           std::string(R"({"apiKey": "k",})"),
       }) {
    Put(source(), text);
    auto plan = BuildMigrationPlan(Context());
    ASSERT_FALSE(plan) << text;
    EXPECT_TRUE(plan.error().message().starts_with(prefix)) << plan.error().message();
  }
}

TEST_F(GeminiMigrateTest, AMissingFileIsAnEmptyPlanWithAWarning) {
  auto plan = BuildMigrationPlan(Context());
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(Json(*plan), Json::parse(R"({"sourcePath": ")" + source() + R"(", "targetPath": ")" + defaultTarget() +
                                     R"(", "fields": null, "proposed": {"model": {}, "general": {}},
      "warnings": ["Gemini config not found at )" + source() + R"(; producing empty migration plan"]})"));

  // A folder where the file should be is a read failure, not a missing file.
  fs::create_directories(source());
  auto bad = BuildMigrationPlan(Context());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to read Gemini config " + source() + ": "))
      << bad.error().message();
}

TEST_F(GeminiMigrateTest, TheTargetFollowsTheAntigravityResolver) {
  Put(source(), R"({"apiKey": "AIzaSyExample1234"})");
  std::vector<std::pair<std::string, std::string>> written;
  SetOnConfigWritten([&](const std::string& tool, const std::string& path) { written.emplace_back(tool, path); });

  // An existing file only under ~/.antigravity wins over the missing default.
  std::string dotted = Put(home() + "/.antigravity/config.json", "{\"old\": true}\n");
  ::chmod(dotted.c_str(), 0640);
  auto plan = BuildMigrationPlan(Context());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->targetPath, dotted);
  ASSERT_TRUE(WriteAntigravityConfig(&plan->proposed));
  EXPECT_EQ(Slurp(dotted), "{\n  \"apiKey\": \"AIzaSyExample1234\",\n  \"model\": {},\n  \"general\": {}\n}");
  EXPECT_EQ(Mode(dotted), 0640u) << "an existing file keeps its mode";
  EXPECT_FALSE(fs::exists(defaultTarget()));

  // The variable names the file itself, in a folder that does not exist yet.
  std::string named = dir_.path() + "/elsewhere/ag.json";
  Env({{"KAVRA_ANTIGRAVITY_CONFIG", named}});
  plan = BuildMigrationPlan(Context());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->targetPath, named);
  ASSERT_TRUE(WriteAntigravityConfig(&plan->proposed));
  EXPECT_EQ(Mode(named), 0600u);
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"antigravity", dotted}, {"antigravity", named}}),
            written);
}

TEST_F(GeminiMigrateTest, WriteRefusals) {
  auto none = WriteAntigravityConfig(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "cfg must not be nil");

  std::string blocker = Put(dir_.path() + "/blocker", "a file, not a folder");
  Env({{"KAVRA_ANTIGRAVITY_CONFIG_DIR", blocker + "/ag"}});
  AntigravityConfig cfg{.apiKey = "k"};
  auto r = WriteAntigravityConfig(&cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to create antigravity config directory " + blocker + "/ag: "))
      << r.error().message();

  // A folder at the file's place: the write fails and nothing else changes.
  fs::create_directories(dir_.path() + "/ag2/config.json");
  Env({{"KAVRA_ANTIGRAVITY_CONFIG_DIR", dir_.path() + "/ag2"}});
  r = WriteAntigravityConfig(&cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to write antigravity config " + dir_.path() +
                                              "/ag2/config.json: "))
      << r.error().message();
}

}  // namespace
}  // namespace deck::toolconfig
