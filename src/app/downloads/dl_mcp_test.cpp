// The download MCP hook-up on a private home: the plan's one change and its
// texts, the golden bytes written into Claude Code's and Gemini CLI's files,
// the apply's refusals, the status per tool before and after a rotation, the
// end-user lock and the entry check.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/configs/app_configapply.h"
#include "app/downloads/dl_mcp.h"
#include "app/downloads/register.h"
#include "appconfig/settings.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"
#include "dlengine/state.h"
#include "secretbox/secretbox.h"

namespace deck::app {
namespace {

namespace fs = std::filesystem;
namespace cfa = configapply;

constexpr int kPort = 47123;
const std::string kEndpoint = "http://127.0.0.1:47123/mcp";

const char* const kSideConnect =
    "会把下载中心的本机地址和一个专用令牌写入该工具的配置文件。预览里能看到这个令牌;它只对本机有效,可在 Deck 里随时作废";
const char* const kSideQueue =
    "AI 提交的下载链接会先放进下载中心的「待确认」队列,你确认后才会开始;删除文件、设置保存位置等需要你另外授权";
const char* const kSideSelfWriting =
    "这个工具运行时会自己改写这份配置文件。请先关闭它再点「应用」,否则这次改动可能被覆盖或与它的写入冲突;"
    "如果预览之后文件又变了,Deck 会拒绝写入并让你重新预览";

class DlMcp : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() + "/home";
    fs::create_directories(home_);
    env_.emplace(SetEnvLookupForTest(EnvFromMap({{"HOME", home_},
                                                 {"XDG_CONFIG_HOME", home_ + "/.config"},
                                                 {"XDG_DATA_HOME", home_ + "/.local/share"}})));
    ResetApplyInfrastructureForTest();
    paths_ = dlengine::NewPaths(dir_.path() + "/roam", dir_.path() + "/local");
    setMode("");
  }
  void TearDown() override {
    dlManagerSource() = [] { return static_cast<dlengine::Manager*>(nullptr); };
    manager_.reset();
    ResetApplyInfrastructureForTest();
    env_.reset();
  }
  // The engine host as the program makes it; port 0 stands for an engine that never ran.
  void useEngine(int port) {
    if (port != 0) {
      dlengine::diskState st;
      st.BridgePort = port;
      ASSERT_TRUE(dlengine::saveDiskState(paths_.StateFile, st));
    }
    dlManagerSource() = [] { return static_cast<dlengine::Manager*>(nullptr); };
    manager_ = dlengine::Manager::NewManager(bundle_, {}, paths_);
    dlengine::Manager* m = manager_.get();
    dlManagerSource() = [m] { return m; };
  }
  void setMode(const std::string& mode) {
    auto path = appconfig::SettingsPath();
    ASSERT_TRUE(path.has_value());
    fs::create_directories(fs::path(*path).parent_path());
    std::ofstream(*path, std::ios::trunc) << (mode.empty() ? std::string("{}") : "{\"appMode\":\"" + mode + "\"}");
  }
  std::string file(const std::string& rel) const { return home_ + "/" + rel; }
  void put(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    fs::create_directories(fs::path(file(rel)).parent_path());
    std::ofstream(file(rel), std::ios::binary | std::ios::trunc) << content;
    ::chmod(file(rel).c_str(), mode);
  }
  std::string get(const std::string& rel) const { return ReadFile(file(rel)).value_or("<missing>"); }
  static mode_t modeOf(const std::string& path) {
    struct stat sb {};
    return ::stat(path.c_str(), &sb) == 0 ? sb.st_mode & 0777 : 0;
  }
  std::string token() { return manager_->MCPPeekInfo().Token; }
  // The entry as a two-blank file's server list holds it.
  std::string claudeEntry() {
    return "{\n      \"type\": \"http\",\n      \"url\": \"" + kEndpoint +
           "\",\n      \"headers\": {\n        \"Authorization\": \"Bearer " + token() + "\"\n      }\n    }";
  }
  const DlMcpTool& toolOf(const DlMcpStatus& st, const std::string& id) {
    for (const auto& t : st.Tools) {
      if (t.ID == id) return t;
    }
    static DlMcpTool none;
    ADD_FAILURE() << "no tool " << id;
    return none;
  }

  testutil::TempDir dir_{"dl-mcp"};
  std::string home_;
  std::optional<EnvLookupRestore> env_;
  dlengine::MemoryBundle bundle_{[](std::string_view) { return std::nullopt; }, false};
  dlengine::Paths paths_;
  std::unique_ptr<dlengine::Manager> manager_;
};

TEST_F(DlMcp, BeforeAnyBridgePortTheConnectIsBusyAndTheStatusListsTheTools) {
  useEngine(0);
  auto plan = DlMcpPlan("claude", false);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "dl-busy: 下载引擎还没有运行过，MCP 地址尚未确定");
  auto st = DlMcpStatusNow();
  ASSERT_TRUE(st) << st.error().message();
  nlohmann::ordered_json j = *st;
  EXPECT_EQ(j.dump(), nlohmann::ordered_json::parse(R"({"endpoint":"","endpointChanged":false,"running":false,
      "tokenSet":false,"allowRss":false,"allowDeleteFiles":false,"tools":[
      {"id":"quarn","name":"Quarn","connected":false,"stale":false,"configPath":")" + file(".quarn.json") + R"("},
      {"id":"claude","name":"Claude Code","connected":false,"stale":false,"configPath":")" + file(".claude.json") + R"("},
      {"id":"gemini","name":"Gemini CLI","connected":false,"stale":false,"configPath":")" +
                                                     file(".gemini/settings.json") + R"("}],"recent":[]})")
                          .dump());
  // Removing needs no engine.
  auto removal = DlMcpPlan("gemini", true);
  ASSERT_TRUE(removal) << removal.error().message();
  EXPECT_EQ(removal->Description, "没有可断开的连接:这个工具的配置里本来就没有下载中心的条目");
}

TEST_F(DlMcp, ClaudeCodeGetsExactlyOneMemberAddedAndConnects) {
  useEngine(kPort);
  const std::string before =
      "{\n  \"numStartups\": 3,\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"node\",\n"
      "      \"args\": [\"x.js\"]\n    }\n  },\n  \"tipsHistory\": {\"a\": 1.0}\n}\n";
  put(".claude.json", before, 0640);
  auto plan = DlMcpPlan("claude", false);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->Intent, "dl-mcp-connect");
  EXPECT_EQ(plan->Description, "把下载中心接入 Claude Code(MCP)");
  ASSERT_EQ(plan->Changes.size(), 1u);
  const auto& c = plan->Changes[0];
  EXPECT_EQ(c.Path, file(".claude.json"));
  EXPECT_EQ(c.Kind, "update");
  EXPECT_EQ(c.Before, before);
  const std::string cut = "    }\n  },\n  \"tipsHistory\"";
  const size_t at = before.find(cut) + 5;  // just after the other server's closing brace
  EXPECT_EQ(c.After, before.substr(0, at) + ",\n    \"deck-downloads\": " + claudeEntry() + before.substr(at));
  EXPECT_EQ(c.Mode, 0640u);
  EXPECT_EQ(plan->SideEffects, (std::vector<std::string>{kSideConnect, kSideQueue, kSideSelfWriting}));

  auto r = DlMcpApply(*plan);
  ASSERT_TRUE(r.Success) << r.WhatHappened << " / " << r.RawError;
  EXPECT_EQ(get(".claude.json"), c.After);
  EXPECT_EQ(modeOf(file(".claude.json")), 0640u);
  const std::string tokenFile = paths_.DataDir + "/mcp.json";
  EXPECT_EQ(modeOf(tokenFile), 0600u);
  const std::string sealed = nlohmann::json::parse(ReadFile(tokenFile).value_or("{}")).value("sealedToken", "");
  EXPECT_TRUE(sealed.starts_with("sbx1:"));
  EXPECT_EQ(secretbox::Open(sealed).value_or(""), token());

  auto st = DlMcpStatusNow();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Endpoint, kEndpoint);
  EXPECT_TRUE(st->TokenSet);
  EXPECT_FALSE(st->Running);
  EXPECT_TRUE(toolOf(*st, "claude").Connected);
  EXPECT_FALSE(toolOf(*st, "claude").Stale);
  EXPECT_FALSE(toolOf(*st, "quarn").Connected);

  // Connecting again changes nothing and says so.
  auto again = DlMcpPlan("claude", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Changes[0].Before, again->Changes[0].After);
  EXPECT_EQ(again->Description, "已经接入,配置无需改动");
}

TEST_F(DlMcp, GeminiWithoutAFileGetsAFreshObject) {
  useEngine(kPort);
  auto plan = DlMcpPlan("gemini", false);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->Changes.size(), 1u);
  const auto& c = plan->Changes[0];
  EXPECT_EQ(c.Path, file(".gemini/settings.json"));
  EXPECT_EQ(c.Kind, "create");
  EXPECT_EQ(c.Before, "");
  EXPECT_EQ(c.After, "{\n  \"mcpServers\": {\n    \"deck-downloads\": {\n      \"httpUrl\": \"" + kEndpoint +
                         "\",\n      \"headers\": {\n        \"Authorization\": \"Bearer " + token() +
                         "\"\n      }\n    }\n  }\n}\n");
  EXPECT_EQ(c.Mode, 0600u);
  EXPECT_EQ(plan->SideEffects, (std::vector<std::string>{kSideConnect, kSideQueue}));
  auto r = DlMcpApply(*plan);
  ASSERT_TRUE(r.Success) << r.WhatHappened;
  EXPECT_EQ(get(".gemini/settings.json"), c.After);
  EXPECT_EQ(modeOf(file(".gemini/settings.json")), 0600u);
}

TEST_F(DlMcp, TheApplyRefusesWhatIsNotThePreviewedHookUp) {
  useEngine(kPort);
  put(".quarn.json", "{\n  \"theme\": \"dark\"\n}\n");
  auto plan = DlMcpPlan("quarn", false);
  ASSERT_TRUE(plan) << plan.error().message();
  const cfa::ChangePlan good = *plan;
  const char* const notOurs = "这不是下载中心的接入预览,没有写入任何文件。";
  const char* const redo = "请从「让 AI 助手使用下载中心」里重新生成预览。";
  struct Case {
    const char* what;
    std::function<void(cfa::ChangePlan&)> edit;
    std::string happened, expected;
  };
  const Case cases[] = {
      {"another intent", [](cfa::ChangePlan& p) { p.Intent = "save-single-file"; }, notOurs, redo},
      {"no changes", [](cfa::ChangePlan& p) { p.Changes.clear(); }, notOurs, redo},
      {"another file", [&](cfa::ChangePlan& p) { p.Changes[0].Path = file(".quarn.json.bak"); },
       "预览里包含了不属于 AI 工具 MCP 配置的文件,没有写入任何文件。", "请重新生成预览。"},
      {"the same file by another spelling", [&](cfa::ChangePlan& p) { p.Changes[0].Path = home_ + "//.quarn.json"; },
       "预览里包含了不属于 AI 工具 MCP 配置的文件,没有写入任何文件。", "请重新生成预览。"},
      {"saved by the tool after the preview", [&](cfa::ChangePlan&) { put(".quarn.json", "{\n  \"theme\": \"light\"\n}\n"); },
       "这个工具的配置文件在预览之后又被改动了(它可能正在运行并保存了设置),为了不丢失它刚保存的内容,Deck 没有写入。",
       "请先关闭该工具,再点「重新生成预览」。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(".quarn.json", good.Changes[0].Before);
    cfa::ChangePlan p = good;
    c.edit(p);
    const std::string onDisk = get(".quarn.json");
    auto r = DlMcpApply(p);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.PlanID, good.ID);
    EXPECT_EQ(r.Phase, "validate");
    EXPECT_EQ(r.WhatHappened, c.happened);
    EXPECT_EQ(r.WhatExpected, c.expected);
    ASSERT_EQ(r.NextSteps.size(), 1u);
    EXPECT_EQ(r.NextSteps[0].Label, "重新生成预览");
    EXPECT_EQ(r.NextSteps[0].Action, "retry");
    EXPECT_TRUE(r.FilesWritten.empty());
    EXPECT_EQ(get(".quarn.json"), onDisk) << "nothing written";
  }

  // A file with a comment line is not rewritten at all.
  put(".claude.json", "{\n  // mine\n  \"mcpServers\": {}\n}\n");
  auto refused = DlMcpPlan("claude", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "这个工具的配置文件不是标准 JSON(可能含注释或已损坏),Deck 不会擅自改写它。请先修好或备份该文件再试");
}

TEST_F(DlMcp, ARotationMakesConnectedToolsStaleUntilTheyConnectAgain) {
  useEngine(kPort);
  auto plan = DlMcpPlan("claude", false);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(DlMcpApply(*plan).Success);
  const std::string old = token();
  ASSERT_TRUE(DlMcpRotateToken());
  EXPECT_NE(token(), old);
  auto st = DlMcpStatusNow();
  ASSERT_TRUE(st);
  EXPECT_FALSE(toolOf(*st, "claude").Connected);
  EXPECT_TRUE(toolOf(*st, "claude").Stale);

  auto fresh = DlMcpPlan("claude", false);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(DlMcpApply(*fresh).Success);
  EXPECT_TRUE(toolOf(*DlMcpStatusNow(), "claude").Connected);

  // Removing gives the file back as it was before the first connect.
  auto removal = DlMcpPlan("claude", true);
  ASSERT_TRUE(removal);
  EXPECT_TRUE(removal->SideEffects.empty());
  EXPECT_EQ(removal->Description, "断开下载中心与 Claude Code 的 MCP 连接");
  ASSERT_TRUE(DlMcpApply(*removal).Success);
  EXPECT_EQ(get(".claude.json"), "{\n  \"mcpServers\": {}\n}\n");
  st = DlMcpStatusNow();
  EXPECT_FALSE(toolOf(*st, "claude").Connected || toolOf(*st, "claude").Stale);
}

TEST_F(DlMcp, TheEndUserModeStillBuildsARemovalButAppliesNothing) {
  useEngine(kPort);
  auto plan = DlMcpPlan("claude", false);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(DlMcpApply(*plan).Success);
  setMode("enduser");
  const std::string locked = "dl-locked: 下载中心在该模式下不可用";
  EXPECT_EQ(DlMcpPlan("claude", false).error().message(), locked);
  EXPECT_EQ(DlMcpStatusNow().error().message(), locked);
  EXPECT_EQ(DlMcpRotateToken().error().message(), locked);
  auto removal = DlMcpPlan("claude", true);
  ASSERT_TRUE(removal) << removal.error().message();
  const std::string onDisk = get(".claude.json");
  EXPECT_NE(removal->Changes[0].After, onDisk);
  auto r = DlMcpApply(*removal);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.WhatHappened, locked);
  EXPECT_EQ(r.WhatExpected, "");
  EXPECT_EQ(get(".claude.json"), onDisk);
}

TEST_F(DlMcp, PlannerParametersAndTitles) {
  useEngine(kPort);
  auto planner = newDlMcpConnectPlanner();
  EXPECT_EQ(planner->Intent(), "dl-mcp-connect");
  struct Title {
    cfa::Params params;
    std::string title;
  };
  const Title titles[] = {
      {cfa::Params::object(), "接入下载中心 MCP"},
      {{{"tool", "gemini"}}, "把下载中心接入 Gemini CLI(MCP)"},
      {{{"tool", "claude"}, {"remove", true}}, "断开下载中心与 Claude Code 的 MCP 连接"},
      {{{"tool", "claude"}, {"remove", "true"}}, "断开下载中心与 Claude Code 的 MCP 连接"},
      {{{"tool", "claude"}, {"remove", "yes"}}, "把下载中心接入 Claude Code(MCP)"},
      {{{"tool", "nosuch"}}, "把下载中心接入 nosuch(MCP)"},
  };
  for (const auto& t : titles) EXPECT_EQ(planner->Describe(t.params), t.title) << t.params.dump();

  for (const char* tool : {"codex", "Claude", ""}) {
    auto p = planner->Plan({{"tool", tool}});
    ASSERT_FALSE(p) << tool;
    EXPECT_EQ(p.error().message(), "dl-mcp-tool: 这个工具暂时不能一键接入下载中心") << tool;
  }
  // "true" as text removes, anything else connects.
  put(".gemini/settings.json", "{}");
  auto yes = planner->Plan({{"tool", "gemini"}, {"remove", "yes"}});
  ASSERT_TRUE(yes);
  EXPECT_NE((*yes)->Changes[0].After, "{}");
  put(".gemini/settings.json", (*yes)->Changes[0].After);
  auto text = planner->Plan({{"tool", "gemini"}, {"remove", "true"}});
  ASSERT_TRUE(text);
  EXPECT_EQ((*text)->Changes[0].After, "{\n  \"mcpServers\": {}\n}");
}

TEST(DlMcpEntry, InspectTellsFoundAndMatching) {
  const appfiles::McpSection claude{"s", "mcpServers", "url", "http", "f", true};
  const appfiles::McpSection gemini{"s", "mcpServers", "httpUrl", "", "", false};
  const std::string ep = "http://127.0.0.1:5/mcp";
  const std::string auth = R"("headers": {"Authorization": "Bearer dkmcp_t"})";
  struct Case {
    const char* what;
    std::string content;
    const appfiles::McpSection* section;
    bool found, matches;
  };
  const Case cases[] = {
      {"blank", " \n", &claude, false, false},
      {"not strict", "{\"mcpServers\": {},}", &claude, false, false},
      {"no section", "{}", &claude, false, false},
      {"section not an object", "{\"mcpServers\": [1]}", &claude, false, false},
      {"no entry", "{\"mcpServers\": {\"x\": {}}}", &claude, false, false},
      {"entry not an object", "{\"mcpServers\": {\"deck-downloads\": \"x\"}}", &claude, true, false},
      {"matching", "{\"mcpServers\": {\"deck-downloads\": {\"url\": \"" + ep + "\", " + auth + "}}}", &claude, true, true},
      {"byte-order mark", "\xEF\xBB\xBF{\"mcpServers\": {\"deck-downloads\": {\"url\": \"" + ep + "\", " + auth + "}}}",
       &claude, true, true},
      {"type not compared", "{\"mcpServers\": {\"deck-downloads\": {\"type\": \"sse\", \"url\": \"" + ep + "\", " + auth + "}}}",
       &claude, true, true},
      {"another port", "{\"mcpServers\": {\"deck-downloads\": {\"url\": \"http://127.0.0.1:6/mcp\", " + auth + "}}}",
       &claude, true, false},
      {"an older token",
       "{\"mcpServers\": {\"deck-downloads\": {\"url\": \"" + ep + "\", \"headers\": {\"Authorization\": \"Bearer old\"}}}}",
       &claude, true, false},
      {"no headers", "{\"mcpServers\": {\"deck-downloads\": {\"url\": \"" + ep + "\"}}}", &claude, true, false},
      {"url under the other key", "{\"mcpServers\": {\"deck-downloads\": {\"url\": \"" + ep + "\", " + auth + "}}}",
       &gemini, true, false},
      {"gemini's key", "{\"mcpServers\": {\"deck-downloads\": {\"httpUrl\": \"" + ep + "\", " + auth + "}}}", &gemini,
       true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inspectMCPServerEntry(c.content, "deck-downloads", ep, "dkmcp_t", *c.section),
              std::make_pair(c.found, c.matches))
        << c.what;
  }
}

TEST(DlMcpEntry, MembersInOrderAndTheFileMode) {
  const appfiles::McpSection claude{"s", "mcpServers", "url", "http", "f", true};
  const appfiles::McpSection gemini{"s", "mcpServers", "httpUrl", "", "", false};
  EXPECT_EQ(appfiles::renderObject(dlMcpEntry("http://h/mcp", "dkmcp_a", claude)),
            R"({"type":"http","url":"http://h/mcp","headers":{"Authorization":"Bearer dkmcp_a"}})");
  EXPECT_EQ(appfiles::renderObject(dlMcpEntry("http://h/mcp", "dkmcp_a", gemini)),
            R"({"httpUrl":"http://h/mcp","headers":{"Authorization":"Bearer dkmcp_a"}})");

  testutil::TempDir dir{"dl-mcp-mode"};
  const std::string f = dir.path() + "/f.json";
  EXPECT_EQ(dlMcpFileMode(f), 0600u) << "missing";
  std::ofstream(f) << "{}";
  for (mode_t m : {0644, 0640, 0755}) {
    ::chmod(f.c_str(), m);
    EXPECT_EQ(dlMcpFileMode(f), static_cast<uint32_t>(m));
  }
  ::chmod(f.c_str(), 0);
  EXPECT_EQ(dlMcpFileMode(f), 0600u) << "no bits at all";
}

}  // namespace
}  // namespace deck::app
