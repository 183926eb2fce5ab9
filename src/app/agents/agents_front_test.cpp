#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/agents/register.h"
#include "app/services.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "datadir/datadir.h"

namespace deck::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Json = bind::Json;

class AgentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Open(dir_.path() + "/db");
    ASSERT_TRUE(opened.has_value());
    services_.database = *opened;
    services_.agentStore = std::make_unique<agent::Store>(services_.database);
    services_.mcpStr = std::make_unique<mcp::Store>(dir_.path() + "/mcp-presets");
    auto tracker = analytics::NewTracker(dir_.path() + "/analytics");
    ASSERT_TRUE(tracker.has_value());
    services_.tracker = std::move(*tracker);
    SetCore(&services_);
    ASSERT_TRUE(RegisterAgentsBindings(table_).has_value());
    // Every test of the binary shares the data folder; start without settings.
    std::error_code ec;
    std::filesystem::create_directories(datadir::AppDataBaseDir(), ec);
    for (const auto& e : std::filesystem::directory_iterator(datadir::AppDataBaseDir())) {
      if (e.path().filename().string().starts_with("assist.json")) std::filesystem::remove(e.path(), ec);
    }
  }
  void TearDown() override { SetCore(nullptr); }

  Result<Json> Call(const std::string& method, Json args) { return table_.Call(method, args); }

  std::string MustCreate(const std::string& name, const std::string& tool, Json extra = Json::object()) {
    Json p = {{"name", name}, {"toolType", tool}, {"modelId", "m-" + name}};
    p.update(extra);
    auto r = Call("CreateAgent", Json::array({p}));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? (*r)["id"].get<std::string>() : "";
  }

  void Preset(const std::string& file, const std::string& text) {
    std::filesystem::create_directories(dir_.path() + "/mcp-presets");
    std::ofstream(dir_.path() + "/mcp-presets/" + file) << text;
  }

  testutil::TempDir dir_{"agents-front"};
  Services services_;
  bind::BindingTable table_;
};

TEST_F(AgentsTest, EveryAgentMethodNeedsTheStore) {
  services_.agentStore.reset();
  const std::pair<const char*, Json> calls[] = {
      {"CreateAgent", Json::array({{{"name", "a"}, {"toolType", "claude"}, {"modelId", "m"}}})},
      {"ListAgents", Json::array({nullptr})},
      {"GetAgent", Json::array({"x"})},
      {"UpdateAgent", Json::array({"x", Json::object()})},
      {"DeleteAgent", Json::array({"x"})},
  };
  for (const auto& [method, args] : calls) {
    auto r = Call(method, args);
    ASSERT_FALSE(r.has_value()) << method;
    EXPECT_EQ(r.error().message(), "agent store not initialized") << method;
  }
}

TEST_F(AgentsTest, ProfilesRoundTripThroughTheMethods) {
  std::string a = MustCreate("first", "claude", {{"tags", {"web"}}, {"permissions", {{"allowShell", true}}}});
  std::string b = MustCreate("second", "codex");

  auto listed = Call("ListAgents", Json::array({nullptr}));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["id"], b);
  EXPECT_EQ((*listed)[1]["id"], a);
  EXPECT_FALSE((*listed)[0].contains("budgetLimitTokens"));
  auto filtered = Call("ListAgents", Json::array({{{"toolType", "claude"}}}));
  ASSERT_TRUE(filtered.has_value());
  ASSERT_EQ(filtered->size(), 1u);

  auto updated = Call("UpdateAgent", Json::array({a, {{"systemPrompt", "Be brief."}, {"budgetLimitCurrency", 1.5}}}));
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  EXPECT_EQ((*updated)["systemPrompt"], "Be brief.");
  EXPECT_EQ((*updated)["budgetLimitCurrency"], 1.5);
  auto got = Call("GetAgent", Json::array({a}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["tags"], Json::array({"web"}));
  EXPECT_EQ((*got)["permissions"], Json({{"allowShell", true}, {"allowFiles", false}, {"allowNetwork", false}}));

  ASSERT_TRUE(Call("DeleteAgent", Json::array({a})).has_value());
  EXPECT_EQ(Call("GetAgent", Json::array({a})).error().message(), "agent not found");
  EXPECT_EQ(Call("DeleteAgent", Json::array({a})).error().message(), "agent not found: " + a);

  auto bad = Call("CreateAgent", Json::array({{{"name", "x"}, {"toolType", "Claude"}, {"modelId", "m"}}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid tool type: \"Claude\"");
}

TEST_F(AgentsTest, CreateRecordsOneAnalyticsEvent) {
  MustCreate("a", "gemini");
  (void)Call("CreateAgent", Json::array({{{"name", ""}, {"toolType", "claude"}, {"modelId", "m"}}}));
  auto data = ReadFile(services_.tracker->path());
  ASSERT_TRUE(data.has_value());
  auto lines = Split(TrimSpace(*data), "\n");
  ASSERT_EQ(lines.size(), 1u);
  auto ev = Json::parse(lines[0]);
  EXPECT_EQ(ev["tool"], "gemini");
  EXPECT_EQ(ev["action"], "create");
  EXPECT_EQ(ev["success"], true);
  EXPECT_FALSE(ev.contains("detail"));
}

TEST_F(AgentsTest, SettingsRoundTripPrivately) {
  auto first = Call("AssistGetSettings", Json::array());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, Json({{"preflightByDefault", true}, {"ignoreEnvApiKey", false}, {"lastCwd", ""}}));

  Json want = {{"preflightByDefault", false}, {"ignoreEnvApiKey", true}, {"lastCwd", "/work/x"}};
  ASSERT_TRUE(Call("AssistSaveSettings", Json::array({want})).has_value());
  EXPECT_EQ(*Call("AssistGetSettings", Json::array()), want);
  struct stat st {};
  ASSERT_EQ(::stat(assistSettingsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  rememberAssistCwd("/work/y");
  EXPECT_EQ(loadAssistSettings().lastCwd, "/work/y");
  EXPECT_TRUE(loadAssistSettings().ignoreEnvApiKey);
}

void RemoveCopies(const std::string& path) {
  auto copies = atomicfile::CorruptBackups(path);
  ASSERT_TRUE(copies.has_value());
  for (const auto& old : *copies) std::filesystem::remove(old);
}

TEST_F(AgentsTest, DamagedSettingsAreKeptAsideAndReadAsDefaults) {
  const std::string path = assistSettingsPath();
  struct Case {
    std::string text;
    bool preflight, ignore;
    std::string cwd;
  };
  const Case cases[] = {
      {R"({"ignoreEnvApiKey": tr)", true, false, ""},
      {"[1]", true, false, ""},
      // What decodes is kept; the damage is still set aside.
      {R"({"ignoreEnvApiKey": true, "lastCwd": 7})", true, true, ""},
  };
  for (const auto& c : cases) {
    RemoveCopies(path);
    std::ofstream(path, std::ios::trunc) << c.text;
    AssistSettings s = loadAssistSettings();
    EXPECT_EQ(s.preflightByDefault, c.preflight) << c.text;
    EXPECT_EQ(s.ignoreEnvApiKey, c.ignore) << c.text;
    EXPECT_EQ(s.lastCwd, c.cwd) << c.text;
    auto copies = atomicfile::CorruptBackups(path);
    ASSERT_TRUE(copies.has_value());
    ASSERT_EQ(copies->size(), 1u) << c.text;
    EXPECT_EQ(*ReadFile((*copies)[0]), c.text);
  }

  // A save over a damaged file keeps the damaged bytes first.
  RemoveCopies(path);
  std::ofstream(path, std::ios::trunc) << "{torn";
  ASSERT_TRUE(AssistSaveSettings(DefaultAssistSettings()).has_value());
  auto copies = atomicfile::CorruptBackups(path);
  ASSERT_EQ(copies->size(), 1u);
  EXPECT_EQ(*ReadFile((*copies)[0]), "{torn");
  EXPECT_TRUE(loadAssistSettings().preflightByDefault);
}

TEST_F(AgentsTest, AgentEnvironmentDropsTheKeyOnlyWhenAsked) {
  testutil::ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-from-env");
  auto has_key = [] {
    for (const auto& e : assistEnv()) {
      if (e.starts_with("ANTHROPIC_API_KEY=")) return true;
    }
    return false;
  };
  EXPECT_TRUE(has_key());
  AssistSettings s = DefaultAssistSettings();
  s.ignoreEnvApiKey = true;
  ASSERT_TRUE(saveAssistSettings(s).has_value());
  EXPECT_FALSE(has_key());
}

TEST_F(AgentsTest, PickerListsQuarnFirstThenProfiles) {
  std::string c = MustCreate("coder", "claude");
  std::string x = MustCreate("codex one", "codex", {{"icon", "🦊"}});
  auto rows = Call("AssistListAssistants", Json::array());
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], Json({{"id", ""},
                              {"name", "Quarn"},
                              {"icon", "✨"},
                              {"toolType", "quarn"},
                              {"model", ""},
                              {"supported", true}}));
  EXPECT_EQ((*rows)[1]["id"], x);
  EXPECT_EQ((*rows)[1]["supported"], false);
  EXPECT_EQ((*rows)[1]["note"], "即将支持:面板目前只能驱动 Quarn");
  EXPECT_EQ((*rows)[2]["id"], c);
  EXPECT_EQ((*rows)[2]["model"], "m-coder");
  EXPECT_FALSE((*rows)[2].contains("note"));

  services_.agentStore.reset();
  EXPECT_EQ(AssistListAssistants().size(), 1u);
}

TEST_F(AgentsTest, ResolvesAssistants) {
  auto builtin = resolveAssistant("");
  ASSERT_TRUE(builtin.has_value());
  EXPECT_EQ(builtin->Name, "Quarn");
  EXPECT_TRUE(builtin->Model.empty() && builtin->MCPConfigJSON.empty() && builtin->DisallowedTools.empty());
  EXPECT_EQ(builtin->BudgetUSD, 0);

  std::string locked = MustCreate("locked", "quarn", {{"budgetLimitCurrency", 2.5}, {"systemPrompt", "p"}});
  auto a = resolveAssistant(locked);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->ID, locked);
  EXPECT_EQ(a->Model, "m-locked");
  EXPECT_EQ(a->SystemPrompt, "p");
  EXPECT_EQ(a->BudgetUSD, 2.5);
  EXPECT_THAT(a->DisallowedTools,
              ElementsAre("Bash", "Edit", "MultiEdit", "Write", "NotebookEdit", "WebFetch", "WebSearch"));

  std::string codex = MustCreate("cx", "codex");
  EXPECT_EQ(resolveAssistant(codex).error().message(), "助手「cx」基于 codex,面板目前只支持 Quarn");
  EXPECT_EQ(resolveAssistant("nope").error().message(), "找不到助手 nope: agent not found");
  services_.agentStore.reset();
  EXPECT_EQ(resolveAssistant(locked).error().message(), "助手库不可用");
}

TEST_F(AgentsTest, MCPNamesResolveToSavedPresets) {
  Preset("a.json", R"({"id":"gh-preset","name":"GitHub Tools","server":{"name":"github","command":"npx",)"
                   R"("args":["-y","gh"],"env":{"Z":"1","A":"2"},"type":"stdio"}})");
  Preset("b.json", R"({"id":"web","name":"Web","server":{"name":"","url":"http://127.0.0.1:9/mcp","type":"http"}})");

  auto [servers, unknown] = resolveMCPServers({" GITHUB ", "github", "gh-preset", "github tools", "", "web", "nope"});
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers.at("github").command, "npx");
  EXPECT_EQ(servers.at("web").url, "http://127.0.0.1:9/mcp");
  EXPECT_THAT(unknown, ElementsAre("nope"));

  std::string id = MustCreate("mcp", "claude", {{"mcpServers", {"github", "missing"}}});
  auto a = resolveAssistant(id);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->MCPConfigJSON,
            R"({"mcpServers":{"github":{"type":"stdio","command":"npx","args":["-y","gh"],"env":{"A":"2","Z":"1"}}}})");

  std::string none = MustCreate("none", "claude", {{"mcpServers", {"missing"}}});
  EXPECT_TRUE(resolveAssistant(none)->MCPConfigJSON.empty());
  services_.mcpStr.reset();
  EXPECT_THAT(resolveMCPServers({"github"}).second, ElementsAre("github"));
}

}  // namespace
}  // namespace deck::app
