/*
 * Exercises the assist panel's bindings and the helpers behind them: picking a start folder,
 * merging history, counting live sessions, sampling transcripts, reading the balance and gathering
 * preflight facts. The pure helpers get hand-built rows and plain tests. Whatever depends on the
 * core services, the home directory or the disk runs under a fixture, which installs a fresh
 * Services object before each test and uninstalls it afterwards. Several fixture tests write
 * settings or cache files outside the fixture's temporary directory, so they depend on those files
 * being removed again before the next test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/assist/register.h"
#include "app/services.h"
#include "base/files.h"
#include "base/testutil.h"
#include "datadir/datadir.h"
#include "hookbridge/settings_path.h"
#include "statusline/statusline.h"

namespace deck::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = bind::Json;
using namespace std::chrono_literals;

// The stream is a temporary that closes at the end of its statement, so the text is in the file
// before the caller's next read. Truncation lets one test rewrite the same path repeatedly. A
// failed open or write goes unreported and would only show up in a later expectation.
void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

// Returns bare names in whatever order the directory yields them, so compare the result without
// relying on order. A missing directory throws.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

class AssistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The core is held as a plain pointer to a member of this fixture, so it has to be cleared
    // before the fixture is destroyed.
    SetCore(&services_);
    ASSERT_TRUE(RegisterAssistBindings(table_).has_value());
  }
  // Runs before the members are destroyed, so the core pointer never outlives services_. The
  // settings file lives under the home directory, not under dir_, and would otherwise leak into
  // the next test. The error_code overload keeps a file that was never written from throwing.
  void TearDown() override {
    SetCore(nullptr);
    std::error_code ec;
    std::filesystem::remove(claudeSettings(), ec);
  }
  // Dereferences the home directory without a check, so these tests need one to be resolvable.
  static std::string claudeSettings() { return *HomeDir() + "/.claude/settings.json"; }
  Result<Json> Call(const std::string& method, Json args) { return table_.Call(method, args); }

  // Declared first and therefore destroyed last: the database and stores that a test opens beneath
  // this directory go away before it does.
  testutil::TempDir dir_{"assist-panel"};
  Services services_;
  bind::BindingTable table_;
};

TEST_F(AssistTest, WithoutTheManagerEveryMethodSaysSoButTheCountAndPicker) {
  // Arguments are positional. The restore call passes true as its confirmation, because an
  // unconfirmed restore fails with a different message before the manager is looked for.
  const std::pair<const char*, Json> calls[] = {
      {"AssistStart", Json::array({{{"prompt", "x"}, {"cwd", "/tmp"}}})},
      {"AssistRecheck", Json::array({"t"})},
      {"AssistRun", Json::array({"t", 0})},
      {"AssistSend", Json::array({"t", "hi"})},
      {"AssistAllowTool", Json::array({"t", "Bash"})},
      {"AssistStop", Json::array({"t"})},
      {"AssistGetThread", Json::array({"t"})},
      {"AssistListThreads", Json::array({""})},
      {"AssistResume", Json::array({"s", "/tmp", "go"})},
      {"AssistPreviewRestore", Json::array({"t"})},
      {"AssistRestoreCheckpoint", Json::array({"t", Json::array({"a"}), true})},
      {"AssistFileDiff", Json::array({"t", "a"})},
  };
  for (const auto& [method, args] : calls) {
    auto r = Call(method, args);
    ASSERT_FALSE(r.has_value()) << method;
    EXPECT_EQ(r.error().message(), kAssistUnavailable) << method;
  }
  auto count = Call("AssistLiveCount", Json::array());
  ASSERT_TRUE(count.has_value());
  // Having no manager counts as zero live threads, a success and not an error, so callers can show
  // the count unconditionally.
  EXPECT_EQ(*count, 0);
  // No window in a test: the picker says so rather than the manager's absence.
  auto pick = Call("AssistPickDirectory", Json::array());
  ASSERT_FALSE(pick.has_value());
  EXPECT_EQ(pick.error().message(), "no application window is available");
}

// No manager is installed here and the thread is unknown, so other failures are possible too.
// Getting the unconfirmed message shows that the confirmation flag is checked ahead of both.
TEST_F(AssistTest, RestoreWithoutConfirmationFailsFirstEvenForAnUnknownThread) {
  auto r = Call("AssistRestoreCheckpoint", Json::array({"no-such-thread", Json::array({"a.txt"}), false}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kRestoreUnconfirmed);
}

TEST(StartFolder, RequestThenProfileThenRememberedAndCleaned) {
  struct Case {
    const char* req;
    const char* profile;
    const char* last;
    const char* want;
  };
  // The first candidate that is not blank wins, then gets cleaned lexically: "  /w/a/./b/  " is
  // trimmed and becomes /w/a/b, while a request of one space falls through to the remembered
  // "/l/../m", giving /m. None of these folders needs to exist.
  const Case cases[] = {
      {"  /w/a/./b/  ", "/p", "/l", "/w/a/b"}, {"", "/p//q/", "/l", "/p/q"}, {" ", "", "/l/../m", "/m"},
      {"/w/x/..", "", "", "/w"},
  };
  for (const auto& c : cases) {
    auto got = startFolder(c.req, c.profile, c.last);
    ASSERT_TRUE(got.has_value()) << c.req;
    EXPECT_EQ(*got, c.want) << c.req;
  }
  // With nothing usable in any of the three places the result is an error asking the user to
  // choose a folder, not a default.
  auto none = startFolder("  ", "", "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "请先选择工作目录");
}

// The limit applies to the diff's own bytes. The newline and marker come on top, so a cut result
// is longer than kMaxDiffBytes.
TEST(CapDiff, ExactlyTheLimitIsWholeOneByteMoreIsCutAndMarked) {
  std::string exact(kMaxDiffBytes, 'a');
  EXPECT_EQ(capDiff(exact), exact);
  std::string over = exact + "b";
  std::string got = capDiff(over);
  EXPECT_EQ(got, exact + "\n" + std::string(kDiffCutMarker));
}

TEST(ProjectOf, LastElementWithTrailingSeparatorsIgnored) {
  EXPECT_EQ(projectOf("/home/ana/app"), "app");
  EXPECT_EQ(projectOf("/home/ana/app//"), "app");
  EXPECT_EQ(projectOf(""), ".");
  EXPECT_EQ(projectOf("/"), "/");
  EXPECT_EQ(projectOf("rel"), "rel");
}

// Uses one prompt as both first and last. An end_unix of zero or less leaves EndedAt unset, and
// the file time starts at 0, so a test wanting the fallback time must set it itself.
conversation::ConversationMeta row(std::string id, std::string first, int64_t end_unix, int64_t tokens = 0,
                                   std::string cwd = "/w") {
  conversation::ConversationMeta m;
  m.SessionID = std::move(id);
  m.FirstPrompt = first;
  m.LastPrompt = first;
  m.Cwd = std::move(cwd);
  if (end_unix > 0) m.EndedAt = Time::FromUnix(end_unix);
  m.FileModTime = 0;
  m.TotalTokens = tokens;
  return m;
}

TEST(MergeHistory, OwnSessionsAndForksHiddenTiesKeepThreadsThenQuarnThenClaude) {
  assist::Thread t;
  t.ID = "t1";
  t.SessionID = "s-own";
  t.ForkedFrom = "s-parent";
  t.Cwd = "/w/app/";
  t.Title = "T";
  t.Status = "idle";
  t.CostUSD = 0.5;
  t.Turns = 2;
  t.UpdatedAt = Time::FromUnix(1000);
  // The first two rows repeat the thread's own session and the one it was forked from, so they are
  // hidden despite being newer than the thread. s-empty is dropped as well, although its time of
  // 3000 would have put it on top.
  std::vector<conversation::ConversationMeta> quarn = {row("s-own", "p", 2000), row("s-parent", "p", 2000),
                                                       row("s-empty", "", 3000), row("q1", "quarn prompt", 1000)};
  std::vector<conversation::ConversationMeta> claude = {row("c1", "claude prompt", 1000),
                                                        row("c2", "newer", 1500)};
  assist::SessionSet terminal{{"c2", true}};
  auto rows = mergeHistory({t}, {quarn, claude}, terminal);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.kind + ":" + r.sessionId);
  // Newest first: c2 at 1500 leads. The thread, q1 and c1 all have time 1000, so their order comes
  // from the input order alone, which requires a stable sort.
  EXPECT_THAT(ids, ElementsAre("session:c2", "thread:s-own", "session:q1", "session:c1"));
  EXPECT_TRUE(rows[0].runningInTerminal);
  EXPECT_FALSE(rows[2].runningInTerminal);
  EXPECT_EQ(rows[1].project, "app");
  EXPECT_EQ(rows[2].title, "quarn prompt");

  // Session rows leave out the thread-only keys entirely instead of sending zeros, so a reader has
  // to test for presence. The runningInTerminal key is written even when false.
  Json thread = rows[1];
  EXPECT_EQ(thread["threadId"], "t1");
  EXPECT_EQ(thread["costUsd"], 0.5);
  EXPECT_EQ(thread["status"], "idle");
  Json session = rows[2];
  EXPECT_FALSE(session.contains("threadId"));
  EXPECT_FALSE(session.contains("costUsd"));
  EXPECT_FALSE(session.contains("turns"));
  EXPECT_FALSE(session.contains("status"));
  EXPECT_EQ(session["runningInTerminal"], false);
}

// The cap counts rows walked, not rows kept: 150 skipped rows use up most of the 200, leaving room
// for 50 of the 100 usable ones.
TEST(MergeHistory, OnlyTheFirst200RowsOfEachToolAreWalkedSkippedOnesCounting) {
  std::vector<conversation::ConversationMeta> quarn;
  for (int i = 0; i < 150; ++i) quarn.push_back(row("skip" + std::to_string(i), "", 10));
  for (int i = 0; i < 100; ++i) quarn.push_back(row("q" + std::to_string(i), "p", 10));
  auto rows = mergeHistory({}, {quarn}, {});
  EXPECT_EQ(rows.size(), 50u);
}

// FileModTime is in nanoseconds and must survive exactly; passing it through seconds would lose
// the last nine digits.
TEST(MergeHistory, ASessionWithoutEndTimeUsesItsFileTime) {
  auto r = row("q", "p", 0);
  r.FileModTime = 1'700'000'000'123'456'789;
  auto rows = mergeHistory({}, {{r}}, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].updatedAt.UnixNano(), 1'700'000'000'123'456'789);
}

livesession::LiveSession live(std::string id, std::string tool, std::string status, std::string cwd) {
  livesession::LiveSession s;
  s.SessionID = std::move(id);
  s.Tool = std::move(tool);
  s.Status = std::move(status);
  s.Cwd = std::move(cwd);
  return s;
}

// Codex session b is dropped for its tool, c for being idle and own for being in the caller's set.
// Waiting for the user and running a tool both count as busy. The surviving order is the input
// order.
TEST(LiveFacts, OnlyBusyQuarnAndClaudeSessionsThatAreNotOurs) {
  std::vector<livesession::LiveSession> active = {
      live("a", "claude", "running", "/w"),  live("b", "codex", "running", "/w"),
      live("c", "claude", "idle", "/w"),     live("d", "quarn", "awaiting_user", "/w/"),
      live("own", "quarn", "running", "/w"), live("e", "claude", "tool_call", "/other"),
  };
  auto terminal = terminalSessions(active, {{"own", true}});
  std::vector<std::string> ids;
  for (const auto& s : terminal) ids.push_back(s.SessionID);
  EXPECT_THAT(ids, ElementsAre("a", "d", "e"));
  // The pair holds the number of other live sessions in the folder and whether the continued
  // session is itself live. Sessions a and d give 2, since "/w/" matches "/w".
  EXPECT_EQ(liveFacts(terminal, "/w", ""), std::make_pair(2, false));
  // The session being continued is live, not one more in the same folder.
  EXPECT_EQ(liveFacts(terminal, "/w", "a"), std::make_pair(1, true));
  // Session e runs in /other, so leaving it out does not lower the count for /w, yet it is still
  // reported as live: that check ignores the folder.
  EXPECT_EQ(liveFacts(terminal, "/w", "e"), std::make_pair(2, true));
}

// Row z has no tokens but still uses one of the 300 places, leaving 299 samples. Odd values of i
// from 1 to 299 give 150 rows in "/w/", which matches "/w". The late rows carry 999 tokens so that
// reading past the limit would also break the token check.
TEST(TranscriptSamples, First300RowsWithTokensFolderRowsInBothLists) {
  std::vector<conversation::ConversationMeta> rows;
  rows.push_back(row("z", "p", 1, 0, "/w"));
  for (int i = 1; i < 300; ++i) rows.push_back(row("r", "p", 1, 10, i % 2 ? "/w/" : "/v"));
  for (int i = 0; i < 50; ++i) rows.push_back(row("late", "p", 1, 999, "/w"));
  std::vector<assist::Sample> project, all;
  appendTranscriptSamples(rows, "/w", project, all);
  EXPECT_EQ(all.size(), 299u);
  EXPECT_EQ(project.size(), 150u);
  for (const auto& s : all) {
    EXPECT_EQ(s.Tokens, 10);
    EXPECT_FALSE(s.HasCost);
    EXPECT_EQ(s.Turns, 0);
  }
}

BalanceSource source(std::optional<Time> at, double remaining, double per_unit, std::string fp = "fp") {
  BalanceSource s;
  s.fingerprint = "fp";
  s.load = [=]() -> std::optional<BalanceCache> {
    BalanceCache c;
    c.fingerprint = fp;
    c.balanceAt = at;
    c.remaining = remaining;
    c.display.quotaPerUnit = per_unit;
    return c;
  };
  s.format = [](const BalanceCache& c) { return "$" + std::to_string(static_cast<int>(c.remaining)); };
  return s;
}

TEST(Balance, FifteenMinutesInclusiveWholeMinutesSuffixAndLowOnlyWithAUnit) {
  const Time now = Time::FromUnix(1'000'000);
  struct Case {
    std::chrono::seconds age;
    double remaining;
    double per_unit;
    bool known;
    std::string text;
    bool low;
  };
  // An age of 900 s is still accepted and 901 s is not. Minutes round down: 340 s shows 5, and 59
  // s shows no suffix. Low means strictly less than one unit, so 400000 of 500000 is low but
  // 500000 is not. With a unit of 0 nothing is low, even a zero balance.
  const Case cases[] = {
      {900s, 5, 0, true, "$5(15 分钟前)", false}, {901s, 5, 0, false, "", false},
      {340s, 5, 0, true, "$5(5 分钟前)", false},   {59s, 5, 0, true, "$5", false},
      {0s, 400000, 500000, true, "$400000", true}, {0s, 500000, 500000, true, "$500000", false},
      {0s, 0, 0, true, "$0", false},
  };
  for (const auto& c : cases) {
    auto b = balanceFrom(source(now - c.age, c.remaining, c.per_unit), now);
    EXPECT_EQ(b.known, c.known) << c.age.count();
    EXPECT_EQ(b.text, c.text) << c.age.count();
    EXPECT_EQ(b.low, c.low) << c.age.count();
  }
  EXPECT_FALSE(balanceFrom(source(now, 5, 0, "other"), now).known);
  EXPECT_FALSE(balanceFrom(source(std::nullopt, 5, 0), now).known);
  BalanceSource none = source(now, 5, 0);
  none.fingerprint = "";
  EXPECT_FALSE(balanceFrom(none, now).known);
  EXPECT_FALSE(cachedGatewayBalance(now).known);
}

// The preflight's balance is the one the agent's status line shows: the
// status line's source and the cache its refresher keeps.
TEST_F(AssistTest, TheBalanceComesFromTheStatusLineCache) {
  const std::string cache_path = statusline::statuslineCachePath(datadir::AppDataBaseDir());
  const Time now = Now();
  statusline::Cache c;
  // The fingerprint is derived from address and key together, so the settings written below must
  // repeat both exactly for the cache to be accepted.
  c.Fingerprint = statusline::Source{"https://relay.example/v1", "sk-relay"}.Fingerprint();
  c.State = "ok";
  c.UpdatedAt = now.UnixNano();
  // Set apart from UpdatedAt on purpose: the age shown follows the balance's own time, 340 s or 5
  // whole minutes, not the cache's last update.
  c.BalanceAt = (now - 340s).UnixNano();
  // 6170000 divided by 500000 units per dollar is the $12.34 expected below, well over one unit
  // and so not low.
  c.Remaining = 6170000;
  c.display = statusline::Display{"USD", 500000, 0, 0, ""};
  writeFile(cache_path, statusline::EncodeCache(c));
  // The agent's settings as the status line reads them.
  const std::string settings = hookbridge::claudeSettingsPath();

  EXPECT_FALSE(cachedGatewayBalance(now).known) << "no relay in the agent's settings";
  writeFile(settings, R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example/v1","ANTHROPIC_AUTH_TOKEN":"sk-relay"}})");
  auto b = cachedGatewayBalance(now);
  EXPECT_TRUE(b.known);
  EXPECT_EQ(b.text, "$12.34(5 分钟前)");
  EXPECT_FALSE(b.low);
  // Another key: the cache is some other account's.
  writeFile(settings, R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example/v1","ANTHROPIC_AUTH_TOKEN":"sk-other"}})");
  EXPECT_FALSE(cachedGatewayBalance(now).known);
  // Neither path is built from dir_, so both files are removed by hand. The checks above use
  // EXPECT, which does not leave the function, so a failed one still reaches this cleanup.
  std::error_code ec;
  std::filesystem::remove(cache_path, ec);
  std::filesystem::remove(settings, ec);
}

TEST_F(AssistTest, WriteProbeLeavesNothingBehind) {
  const std::string d = dir_.path() + "/w";
  std::filesystem::create_directories(d);
  EXPECT_TRUE(dirWritable(d));
  EXPECT_THAT(entries(d), IsEmpty());
  EXPECT_FALSE(dirWritable(dir_.path() + "/missing"));
  // Root bypasses permission bits and could write to a 0555 directory, so this part only makes
  // sense for an ordinary user.
  if (::geteuid() != 0) {
    ::chmod(d.c_str(), 0555);
    EXPECT_FALSE(dirWritable(d));
    ::chmod(d.c_str(), 0755);
  }
}

TEST_F(AssistTest, AMissingFolderBlocksAndIsNotProbed) {
  const std::string d = dir_.path() + "/gone";
  auto f = gatherAssistFacts(d, "", "");
  EXPECT_FALSE(f.CwdExists);
  EXPECT_FALSE(f.CwdWritable);
  EXPECT_FALSE(f.GitRepo);
  EXPECT_EQ(f.DirtyFiles, 0);
  // Gathering facts must not create the folder as a side effect of testing whether it can be
  // written.
  EXPECT_FALSE(std::filesystem::exists(d));
  auto r = assistReport(d, "", "");
  EXPECT_TRUE(r.Blocked);
  auto cwd = std::find_if(r.Checks.begin(), r.Checks.end(), [](const assist::Check& c) { return c.ID == "cwd"; });
  // Stops the test here if the check is absent, since the next line dereferences the iterator.
  ASSERT_NE(cwd, r.Checks.end());
  EXPECT_EQ(cwd->Status, assist::kCheckBlock);
  EXPECT_TRUE(r.Plan.empty());
  EXPECT_THAT(r.WillTouch, IsEmpty());
}

TEST_F(AssistTest, RouteFromTheAgentSettings) {
  struct Case {
    const char* settings;
    const char* route;
    bool tested;
    const char* main;
  };
  // A local address without credentials still counts as official, and so does the official host in
  // any letter case, even with a key. With a token the route is a gateway, but an untested one
  // leaves the main model blank although the settings name m1. Unparsable settings give unknown,
  // not official.
  const Case cases[] = {
      {R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:19090"}})", "official", false, ""},
      {R"({"env":{"ANTHROPIC_BASE_URL":"https://API.anthropic.com","ANTHROPIC_API_KEY":"k"}})", "official", false,
       ""},
      {R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:19090","ANTHROPIC_AUTH_TOKEN":"t"},"model":"m1"})",
       "gateway", false, ""},
      {R"({"model":"m1","env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:19090","ANTHROPIC_API_KEY":"k","ANTHROPIC_DEFAULT_SONNET_MODEL":"s"}})",
       "gateway", true, "m1"},
      {"{not json", "unknown", false, ""},
  };
  for (const auto& c : cases) {
    writeFile(claudeSettings(), c.settings);
    // Settings are read afresh on each call, so every rewrite above takes effect at once.
    auto f = gatherAssistFacts(dir_.path(), "", "");
    EXPECT_EQ(f.Route, c.route) << c.settings;
    EXPECT_EQ(f.RouteTested, c.tested) << c.settings;
    EXPECT_EQ(f.MainModel, c.main) << c.settings;
  }
}

TEST_F(AssistTest, ProfileMemoryNameCountsOnlyWhenItResolves) {
  auto opened = db::Open(dir_.path() + "/db");
  ASSERT_TRUE(opened.has_value());
  services_.database = *opened;
  services_.agentStore = std::make_unique<agent::Store>(services_.database);
  services_.mcpStr = std::make_unique<mcp::Store>(dir_.path() + "/mcp-presets");
  writeFile(dir_.path() + "/mcp-presets/mem.json",
            R"({"id":"mem","name":"Memory","server":{"name":"RECALLO","command":"recallo-server"}})");
  // Uses EXPECT because ASSERT returns without a value and cannot be used in a lambda that returns
  // one. On failure the id comes back blank.
  auto make = [&](std::vector<std::string> names) {
    agent::CreateParams p;
    p.Name = "a";
    p.Type = "quarn";
    p.ModelID = "model-x";
    p.MCPServers = std::move(names);
    auto created = services_.agentStore->Create(p);
    EXPECT_TRUE(created.has_value());
    return created ? created->ID : "";
  };
  auto resolved = gatherAssistFacts(dir_.path(), make({"RECALLO", "nope"}), "");
  EXPECT_TRUE(resolved.MemoryMounted);
  EXPECT_EQ(resolved.Model, "model-x");
  // Mounted repeats every name the profile lists, in order, even those that do not resolve;
  // missing is the part of that list without a preset.
  EXPECT_THAT(resolved.MCPMounted, ElementsAre("RECALLO", "nope"));
  EXPECT_THAT(resolved.MCPMissing, ElementsAre("nope"));
  // The store object stays the same while its preset file disappears, so the lookup has to notice
  // the change on disk. The new profile lists the same name, which alone no longer counts as
  // mounted memory.
  std::filesystem::remove(dir_.path() + "/mcp-presets/mem.json");
  auto unresolved = gatherAssistFacts(dir_.path(), make({"RECALLO"}), "");
  EXPECT_FALSE(unresolved.MemoryMounted);
  EXPECT_THAT(unresolved.MCPMissing, ElementsAre("RECALLO"));
  // An id that resolves to nothing still gives facts, without assistant facts.
  auto unknown = gatherAssistFacts(dir_.path(), "no-such-profile", "");
  EXPECT_TRUE(unknown.CwdExists);
  EXPECT_EQ(unknown.Model, "");
  EXPECT_THAT(unknown.MCPMounted, IsEmpty());
}

}  // namespace
}  // namespace deck::app
