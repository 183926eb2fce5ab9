#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/insights/register.h"
#include "app/services.h"
#include "base/files.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";

void Write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string AssistantTool(const char* ts, const char* id) {
  return std::string(R"({"type":"assistant",)") + (ts ? std::string(R"("timestamp":")") + ts + "\"," : "") +
         R"("message":{"id":")" + id + R"(","role":"assistant","content":[{"type":"tool_use","name":"Bash"}]}})" + "\n";
}
std::string Interrupt(const char* ts) {
  return std::string(R"({"type":"user","timestamp":")") + ts +
         R"(","message":{"content":"[Request interrupted by user]"}})" + "\n";
}
const std::string kToolError =
    R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":true,"content":"exit status 1"}]}})"
    "\n";
std::string Reject(const char* ts) {
  return std::string(R"({"type":"user","timestamp":")") + ts +
         R"(","message":{"content":[{"type":"tool_result","is_error":true,"content":"The user doesn't want to proceed with this tool use."}]}})" +
         "\n";
}

class InsightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ResetInsightCacheForTest();
    saved_ = InsightHooksForProcess();
    root_ = fs::path(tmp_.path());
    projects_ = root_ / "home/.claude/projects";
    InsightHooks& h = InsightHooksForProcess();
    h.dataDir = [this] { return (root_ / "data").string(); };
    h.clock = [] { return *ParseRFC3339("2026-03-09T16:00:00Z"); };  // noon on 9 March, EDT
    h.installedTools = [] { return std::vector<std::string>{"codex", "claude", "claude", ""}; };
    h.hooksInstalled = [] { return true; };
    h.hookDayStats = [this](int) { return hookDays_; };
    h.recentHookEvents = [this] { return recent_; };
    h.parse = [this](const std::string& path) {
      parsed_.push_back(path);
      return conversation::ParseFile(path);
    };
    h.transcriptRoots = [this] { return std::vector<std::string>{projects_.string()}; };
    h.locked = [this] { return locked_; };
    ASSERT_TRUE(RegisterInsightsBindings(table_));
    SetCore(&services_);
  }
  void TearDown() override {
    SetCore(nullptr);
    InsightHooksForProcess() = saved_;
    ResetInsightCacheForTest();
  }

  void OpenIndex() {
    auto index = conversation::NewIndex((root_ / "data").string());
    ASSERT_TRUE(index);
    services_.conversationIndex = std::move(*index);
  }
  void Reindex() {
    services_.conversationIndex->rebuildFrom(
        conversation::DiscoverAllIn((root_ / "home").string(), EnvFromMap({})));
  }
  Result<Json> Call(std::string_view method, Json args = Json::array()) { return table_.Call(method, args); }

  const Json* Day(const Json& view, std::string_view date) {
    for (const auto& d : view["days"]) {
      if (d["date"] == date) return &d;
    }
    return nullptr;
  }

  testutil::ScopedTZ tz_{kEastern};
  testutil::TempDir tmp_{"insights"};
  fs::path root_, projects_;
  InsightHooks saved_;
  Services services_;
  bind::BindingTable table_;
  std::vector<hookbridge::DayStats> hookDays_;
  std::optional<std::vector<hookbridge::Event>> recent_;
  std::vector<std::string> parsed_;
  bool locked_ = false;
};

TEST_F(InsightsTest, OffAnswersAnEmptyViewAndWritesNothing) {
  OpenIndex();
  auto v = Call("InsightWeek", Json::array({" EN "}));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, (Json{{"enabled", false},
                      {"supported", false},
                      {"supportedTools", Json::array()},
                      {"unsupportedTools", Json::array()},
                      {"hooksInstalled", false},
                      {"days", Json::array()},
                      {"trend",
                       {{"current", insight::ToJSON(insight::Counts{})},
                        {"previous", insight::ToJSON(insight::Counts{})},
                        {"metrics", Json::array()}}},
                      {"lang", "en"}}));
  EXPECT_FALSE(fs::exists(root_ / "data/insight-daily.json"));
  EXPECT_EQ((*Call("InsightGetConfig"))["enabled"], false);
  EXPECT_EQ(insightLang("JA"), "ja");
  EXPECT_EQ(insightLang("fr"), "zh");
}

TEST_F(InsightsTest, WeekCountsTranscriptsOnTheirLocalDaysAndKeepsTheLargerStoredCounts) {
  OpenIndex();
  // 23:30 on 7 March local is already 8 March in UTC.
  Write(projects_ / "-w-app/A.jsonl", Interrupt("2026-03-08T04:30:00Z") + AssistantTool("2026-03-09T14:00:00Z", "a1") +
                                          kToolError + Reject("2026-03-09T14:01:00Z"));
  // Ended before local midnight of 24 February: never parsed.
  Write(projects_ / "-w-old/B.jsonl", AssistantTool("2026-02-24T04:59:00Z", "b1"));
  // Ended on the window's first day: parsed.
  Write(projects_ / "-w-edge/C.jsonl", AssistantTool("2026-02-24T05:30:00Z", "c1"));
  Reindex();
  ASSERT_EQ(services_.conversationIndex->RowCount(), 3u);
  hookDays_ = {{.Date = "2026-03-08"}, {.Date = "2026-03-09", .Prompts = 3, .Corrections = 1}};
  // A stored day older than the 14 is dropped at the next save.
  Write(root_ / "data/insight-daily.json", R"({"version":1,"days":[{"date":"2026-02-01","turns":9}]})");
  ASSERT_TRUE(Call("InsightSetConfig", Json::array({true})));

  auto v = Call("InsightWeek", Json::array({"en"}));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)["enabled"], true);
  EXPECT_EQ((*v)["supported"], true);
  EXPECT_EQ((*v)["supportedTools"], Json::array({"claude"}));
  EXPECT_EQ((*v)["unsupportedTools"], Json::array({"codex"}));
  EXPECT_EQ((*v)["hooksInstalled"], true);
  ASSERT_EQ((*v)["days"].size(), 14u);
  // Transcript days alone make the view supported, whatever is installed.
  InsightHooksForProcess().installedTools = [] { return std::vector<std::string>{}; };
  EXPECT_TRUE(InsightWeek("en").Supported);
  EXPECT_EQ((*v)["days"].front()["date"], "2026-02-24");
  EXPECT_EQ((*v)["days"].back()["date"], "2026-03-09");
  const Json* mar7 = Day(*v, "2026-03-07");
  const Json* mar9 = Day(*v, "2026-03-09");
  const Json* feb24 = Day(*v, "2026-02-24");
  ASSERT_TRUE(mar7 && mar9 && feb24);
  EXPECT_EQ((*mar7)["interrupts"], 1);
  EXPECT_EQ((*mar7)["sessions"], 1);
  EXPECT_EQ((*mar9)["turns"], 1);
  EXPECT_EQ((*mar9)["toolCalls"], 1);
  EXPECT_EQ((*mar9)["toolErrors"], 1);
  EXPECT_EQ((*mar9)["toolRejects"], 1);
  EXPECT_EQ((*mar9)["prompts"], 3);
  EXPECT_EQ((*mar9)["corrections"], 1);
  EXPECT_EQ((*feb24)["turns"], 1);
  for (const auto& p : parsed_) EXPECT_EQ(p.find("B.jsonl"), std::string::npos) << p;

  // The current window is the last seven days, the previous one the seven before.
  EXPECT_EQ((*v)["trend"]["current"]["interrupts"], 1);
  EXPECT_EQ((*v)["trend"]["previous"]["turns"], 1);
  EXPECT_EQ((*v)["trend"]["metrics"][0]["key"], "interrupt_rate");
  EXPECT_EQ((*v)["trend"]["metrics"][0]["current"], 1.0);
  EXPECT_EQ((*v)["trend"]["metrics"][0]["previous"], 0.0);
  EXPECT_EQ((*v)["trend"]["metrics"][3]["current"], 1.0 / 3.0);
  EXPECT_TRUE((*v)["trend"]["metrics"][3]["previous"].is_null());

  auto stored = insight::LoadDaily((root_ / "data").string());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 3u);  // 24 February, 7 and 9 March
  EXPECT_EQ(stored->front().Date, "2026-02-24");
  EXPECT_EQ(stored->back().counts.Prompts, 3);

  // The transcript goes and the hook counts fall: the stored maxima stay.
  fs::remove(projects_ / "-w-app/A.jsonl");
  Reindex();
  hookDays_ = {{.Date = "2026-03-09", .Prompts = 1}};
  auto again = Call("InsightWeek", Json::array({"en"}));
  ASSERT_TRUE(again);
  const Json* still = Day(*again, "2026-03-09");
  ASSERT_TRUE(still);
  EXPECT_EQ((*still)["turns"], 1);
  EXPECT_EQ((*still)["toolErrors"], 1);
  EXPECT_EQ((*still)["prompts"], 3);
}

TEST_F(InsightsTest, NoSupportedToolAndNoTranscriptDaysIsUnsupported) {
  InsightHooksForProcess().installedTools = [] { return std::vector<std::string>{"codex"}; };
  ASSERT_TRUE(InsightSetConfig(true));
  WeekView v = InsightWeek("zh");  // no index: the hook counts alone
  EXPECT_TRUE(v.Enabled);
  EXPECT_FALSE(v.Supported);
  EXPECT_EQ(v.Days.size(), 14u);
  // A damaged snapshot is replaced with fresh data.
  Write(root_ / "data/insight-daily.json", "{broken");
  hookDays_ = {{.Date = "2026-03-09", .Prompts = 2}};
  v = InsightWeek("zh");
  EXPECT_EQ(v.Days.back().counts.Prompts, 2);
  auto stored = insight::LoadDaily((root_ / "data").string());
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->size(), 1u);
}

TEST_F(InsightsTest, AtMost400TranscriptsAreScannedTheOldestLeftOut) {
  OpenIndex();
  // 401 sessions, one a minute back from 15:00 UTC on 9 March; S400 is the oldest.
  const Time newest = *ParseRFC3339("2026-03-09T15:00:00Z");
  for (int i = 0; i <= kInsightMaxScanned; ++i) {
    const std::string ts = FormatRFC3339(newest.Add(-std::chrono::minutes(i)));
    Write(projects_ / "-w" / ("S" + std::to_string(i) + ".jsonl"), AssistantTool(ts.c_str(), "x"));
  }
  Reindex();
  ASSERT_EQ(services_.conversationIndex->RowCount(), static_cast<size_t>(kInsightMaxScanned + 1));
  auto days = insightScanSessions(InsightHooksForProcess().clock(), insightSupportedTools());
  EXPECT_EQ(parsed_.size(), static_cast<size_t>(kInsightMaxScanned));
  for (const auto& p : parsed_) EXPECT_FALSE(p.ends_with("/S400.jsonl")) << p;
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].counts.Sessions, kInsightMaxScanned);
}

TEST_F(InsightsTest, TurningOnIsRefusedUnderTheWhiteLabelLock) {
  locked_ = true;
  auto r = Call("InsightSetConfig", Json::array({true}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "白标版本不能开启干预指标,请使用个人版,或联系你的经销商 / the intervention metrics cannot be enabled in a "
            "white-label build");
  EXPECT_FALSE(fs::exists(root_ / "data/insight.json"));
  ASSERT_TRUE(Call("InsightSetConfig", Json::array({false})));  // turning off is always allowed
  EXPECT_EQ(*ReadFile((root_ / "data/insight.json").string()), "{\n  \"enabled\": false\n}\n");
  locked_ = false;
  ASSERT_TRUE(Call("InsightSetConfig", Json::array({true})));
  EXPECT_EQ((*Call("InsightGetConfig"))["enabled"], true);
}

TEST_F(InsightsTest, SessionDaysAreCachedByModTimeSizeAndZone) {
  Write(projects_ / "-w/S.jsonl", AssistantTool("2026-03-09T14:00:00Z", "s1"));
  conversation::ConversationMeta row{.Path = (projects_ / "-w/S.jsonl").string(), .FileModTime = 10, .FileSize = 20};
  EXPECT_EQ(insightSessionDays(row).size(), 1u);
  EXPECT_EQ(insightSessionDays(row).size(), 1u);
  EXPECT_EQ(parsed_.size(), 1u);
  row.FileSize = 21;
  insightSessionDays(row);
  EXPECT_EQ(parsed_.size(), 2u);
  {
    testutil::ScopedTZ other("CST-8");
    auto days = insightSessionDays(row);
    EXPECT_EQ(parsed_.size(), 3u);
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].Date, "2026-03-09");
  }
  // A file that cannot be read gives nothing and is not cached.
  conversation::ConversationMeta gone{.Path = (projects_ / "-w/none.jsonl").string()};
  const size_t before = insightCacheSizeForTest();
  EXPECT_TRUE(insightSessionDays(gone).empty());
  EXPECT_EQ(insightCacheSizeForTest(), before);
  // Full at 512: emptied whole, then the new entry stored.
  InsightHooksForProcess().parse = [](const std::string&) { return conversation::ParseResult{}; };
  ResetInsightCacheForTest();
  for (size_t i = 0; i < kInsightCacheEntries; ++i) insightSessionDays({.Path = "/p/" + std::to_string(i)});
  EXPECT_EQ(insightCacheSizeForTest(), kInsightCacheEntries);
  insightSessionDays({.Path = "/p/next"});
  EXPECT_EQ(insightCacheSizeForTest(), 1u);
}

TEST_F(InsightsTest, TranscriptRootsAreCheckedLexically) {
  const std::string r = projects_.string();
  const std::pair<std::string, bool> cases[] = {
      {r + "/-w/S.jsonl", true},
      {r, false},
      {r + "/", false},
      {r + "/..", false},
      {r + "/../projects-other/x.jsonl", false},
      {r + "/-w/../../outside.jsonl", false},
      {r + "/-w/./S.jsonl", true},
      {"/etc/passwd", false},
      {"", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(insightUnderRoots(path), want) << path;
}

class InsightFrictionTest : public InsightsTest {
 protected:
  void SetUp() override {
    InsightsTest::SetUp();
    OpenIndex();
    // 15 tool calls and 2 interrupts: score 20, enough to trigger.
    std::string busy;
    for (int i = 0; i < 15; ++i) busy += AssistantTool("2026-03-09T14:00:00Z", ("f" + std::to_string(i)).c_str());
    busy += Interrupt("2026-03-09T14:10:00Z") + Interrupt("2026-03-09T14:11:00Z");
    busy_ = busy;
    Write(projects_ / "-w/F.jsonl", busy);
    Reindex();
    ASSERT_TRUE(InsightSetConfig(true));
  }
  std::string busy_;
};

TEST_F(InsightFrictionTest, ScoresTheSessionWithItsRecordedPrompts) {
  hookbridge::Event e{.Name = "SessionEnd", .SessionID = "F", .TranscriptPath = (projects_ / "-w/F.jsonl").string()};
  auto s = insightFriction(e);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Score, 20);
  EXPECT_TRUE(s->Triggered);
  recent_ = std::vector<hookbridge::Event>{
      {.Name = "UserPromptSubmit", .SessionID = "F", .Correction = true},
      {.Name = "UserPromptSubmit", .SessionID = "F"},
      {.Name = "UserPromptSubmit", .SessionID = "other", .Correction = true},
      {.Name = "Stop", .SessionID = "F", .Correction = true},
  };
  s = insightFriction(e);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Score, 26);  // one correction: 6 more
  EXPECT_EQ(s->Reasons, (std::vector<std::string>{"interrupt_rate", "correction_rate"}));
}

struct RecordingPublisher : hookbridge::Publisher {
  std::vector<notify::Event> got;
  int Publish(std::chrono::steady_clock::time_point, const notify::Event& e) override {
    got.push_back(e);
    return 1;
  }
};

TEST_F(InsightFrictionTest, TheDispatcherRaisesAHintFromTheCallback) {
  auto pub = std::make_shared<RecordingPublisher>();
  hookbridge::Config rules = hookbridge::DefaultConfig();
  rules.rules[std::string(hookbridge::kRuleFrictionHint)] = true;
  hookbridge::Dispatcher d(rules, pub, nullptr);
  d.SetFrictionHook(insightFriction);
  hookbridge::Event e{.ReceivedAt = *ParseRFC3339("2026-03-09T16:00:00Z"), .Name = "SessionEnd", .SessionID = "F",
                      .Cwd = "/w", .TranscriptPath = (projects_ / "-w/F.jsonl").string()};
  d.Handle(e);
  ASSERT_EQ(pub->got.size(), 1u);
  EXPECT_NE(pub->got[0].Body.find("20"), std::string::npos) << pub->got[0].Body;
  // Off: no score, no hint.
  ASSERT_TRUE(InsightSetConfig(false));
  d.Handle(e);
  EXPECT_EQ(pub->got.size(), 1u);
}

TEST_F(InsightFrictionTest, APathOutsideTheRootsIsNeverRead) {
  const fs::path outside = root_ / "elsewhere/F.jsonl";
  Write(outside, busy_);
  // Outside the roots, or the projects folder itself: the session's index row is read instead.
  for (const std::string& path : {outside.string(), projects_.string(), (projects_ / "../elsewhere/F.jsonl").string()}) {
    parsed_.clear();
    auto s = insightFriction({.Name = "SessionEnd", .SessionID = "F", .TranscriptPath = path});
    ASSERT_TRUE(s) << path;
    ASSERT_EQ(parsed_.size(), 1u) << path;
    EXPECT_EQ(parsed_[0], (projects_ / "-w/F.jsonl").string()) << path;
  }
  // Without a known session there is nothing safe to read.
  parsed_.clear();
  EXPECT_FALSE(insightFriction({.Name = "SessionEnd", .SessionID = "unknown", .TranscriptPath = outside.string()}));
  EXPECT_FALSE(insightFriction({.Name = "SessionEnd", .TranscriptPath = outside.string()}));
  EXPECT_TRUE(parsed_.empty());
}

TEST_F(InsightFrictionTest, LargeFilesLinksAndTheOffSwitchGiveNoScore) {
  const fs::path big = projects_ / "-w/Big.jsonl";
  Write(big, busy_);
  ASSERT_EQ(::truncate(big.c_str(), kInsightMaxTranscriptBytes + 1), 0);
  EXPECT_FALSE(insightSmallFile(big.string()));
  EXPECT_FALSE(insightFriction({.Name = "SessionEnd", .TranscriptPath = big.string()}));
  ASSERT_EQ(::truncate(big.c_str(), kInsightMaxTranscriptBytes), 0);
  EXPECT_TRUE(insightSmallFile(big.string()));

  const fs::path link = projects_ / "-w/L.jsonl";
  fs::create_symlink(root_ / "elsewhere.jsonl", link);
  Write(root_ / "elsewhere.jsonl", busy_);
  EXPECT_FALSE(insightSmallFile(link.string()));
  EXPECT_FALSE(insightSmallFile(projects_.string()));

  ASSERT_TRUE(InsightSetConfig(false));
  parsed_.clear();
  EXPECT_FALSE(insightFriction({.Name = "SessionEnd", .SessionID = "F", .TranscriptPath = (projects_ / "-w/F.jsonl").string()}));
  EXPECT_TRUE(parsed_.empty());
}

}  // namespace
}  // namespace deck::app
