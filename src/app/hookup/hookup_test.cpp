#include "app/hookup/hookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/hookup/test_files.h"
#include "app/services.h"
#include "app/tools/tool_connect.h"
#include "app/tools/toolconfig_access.h"
#include "appreg/appreg.h"
#include "audit/audit.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/testutil.h"
#include "installer/manager.h"
#include "snapshot/snapshot.h"
#include "toolconfig/toolconfig.h"

namespace deck::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using Json = nlohmann::ordered_json;

constexpr std::string_view kBase = "http://localhost:4567";

using testfiles::Put;
using testfiles::Slurp;

// A tool installer that writes what a real one would point at the gateway:
// the endpoint and key in the tool's main file, Codex as the program's own
// Responses provider. Every call lands in the shared log.
class FakeTool : public installer::ToolInstaller {
 public:
  FakeTool(std::string id, std::vector<std::string>& log) : id_(std::move(id)), log_(log) {}

  Result<void> ConfigureProxy(const Context&, const std::string& endpoint, const std::string& key) override {
    log_.push_back("configure " + id_ + " " + endpoint);
    if (!fail.empty()) return Fail(fail);
    std::string text = Sprintf("{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": %q,\n    \"ANTHROPIC_AUTH_TOKEN\": %q\n  }\n}\n",
                               endpoint, key);
    if (id_ == "codex") {
      text = Sprintf("model_provider = \"kavra-deck\"\n\n[model_providers.kavra-deck]\nname = \"Kavra Deck\"\n"
                     "base_url = %q\nwire_api = \"responses\"\nexperimental_bearer_token = %q\n",
                     endpoint, key);
    }
    return toolconfig::WriteConfig(id_, text);
  }
  Result<installer::ToolStatus> Detect(const Context&) override {
    return installer::ToolStatus{id_, installed, "1.2.3", "", false, "/fake/bin/" + id_};
  }
  Result<installer::InstallResult> Install(const Context&) override { return Fail("not here"); }
  Result<installer::InstallResult> Uninstall(const Context&) override { return Fail("not here"); }
  Result<installer::InstallResult> Update(const Context&) override { return Fail("not here"); }

  bool installed = true;
  std::string fail;

 private:
  std::string id_;
  std::vector<std::string>& log_;
};

class HookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_guard_ = GuardHooks();
    saved_access_ = ToolConfigs();
    ToolConfigs() = {};
    UseKnownToolConfigFiles();
    GuardHooks() = {};
    WireToolConnections();
    GuardHooks().gatewayBaseURL = [] { return std::string(kBase); };
    Hookup() = {};
    log_.clear();
    bus_.Bind([this](std::string_view, const Json& data) {
      std::string line = data.value("phase", "") + " " + data.value("id", "");
      if (data.value("phase", "") == "progress") {
        line += Sprintf(" %d/%d %d%%", data.value("step", 0), data.value("total", 0), data.value("progress", 0));
      }
      if (data.contains("detailEn")) line += " " + data.value("detailEn", "");
      if (data.contains("error")) line += " " + data.value("error", "");
      log_.push_back(line);
    });
    Hookup().openOp = [this](std::string_view id, std::string_view zh, std::string_view en) {
      return std::optional<activity::Op>(bus_.Op(id, zh, en));
    };
    auto reg = appreg::NewRegistry(data_);
    Core().appRegistry = std::move(reg.registry);
    auto store = snapshot::NewStoreAt(JoinPath(data_, "snapshots"), clock_);
    ASSERT_TRUE(store);
    Core().snapshotStr = std::make_unique<snapshot::Store>(*store);
    installer::Manager::InstallerMap m;
    for (const char* id : {"quarn", "claude", "codex", "gemini"}) {
      auto t = std::make_shared<FakeTool>(id, log_);
      tools_[id] = t.get();
      m[id] = t;
    }
    tools_["gemini"]->installed = false;
    Core().instMgr = std::make_unique<installer::Manager>(std::move(m));
  }
  void TearDown() override {
    Core().appRegistry.reset();
    Core().snapshotStr.reset();
    Core().instMgr.reset();
    GuardHooks() = saved_guard_;
    ToolConfigs() = saved_access_;
    Hookup() = {};
  }

  std::string ClaudeFile() const { return JoinPath(home_, ".claude/settings.json"); }
  std::string CodexFile() const { return JoinPath(home_, ".codex/config.toml"); }
  bool Connected(const std::string& tool) { return Core().appRegistry->Get(tool)->connected; }
  std::vector<std::string> Labels(const std::string& folder) {
    std::vector<std::string> out;
    if (auto list = Core().snapshotStr->List(folder)) {
      for (const auto& m : *list) out.push_back(m.Label);
    }
    return out;
  }
  std::string Newest(const std::string& tool, std::string_view label) {
    auto list = Core().snapshotStr->List(tool);
    if (!list) return "<none>";
    for (const auto& m : *list) {
      if (m.Label == label) return *Core().snapshotStr->Restore(tool, m.ID);
    }
    return "<none>";
  }
  void Tick() { clock_.Advance(std::chrono::seconds(2)); }

  testutil::TempDir dir_{"app-hookup"};
  std::string home_ = JoinPath(dir_.path(), "home");
  std::string data_ = JoinPath(dir_.path(), "roam/kavra-deck");
  EnvLookupRestore env_ =
      SetEnvLookupForTest(EnvFromMap({{"HOME", home_}, {"APPDATA", JoinPath(dir_.path(), "roam")}}));
  FakeClock clock_{Time::FromUnix(1767225600)};
  activity::Bus bus_{clock_};
  std::vector<std::string> log_;
  std::map<std::string, FakeTool*> tools_;
  GatewayGuardHooks saved_guard_;
  ToolConfigAccess saved_access_;
};

TEST_F(HookupTest, ConnectAllReportsStepsFirstKeepsSnapshotsAndDisconnectGivesBackTheBytes) {
  tools_["quarn"]->installed = false;
  const std::string mine = "{\n  // mine\n  \"model\": \"opus\"\n}\n";
  Put(ClaudeFile(), mine);

  auto results = AutoConfigureToolsForGateway();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(bind::detail::Encode(results).dump(),
            R"j([{"tool":"claude","success":true,"message":"configured → http://localhost:4567"},)j"
            R"j({"tool":"codex","success":true,"message":"configured → http://localhost:4567/v1"}])j");
  EXPECT_THAT(log_, ElementsAre("start connect-all", "progress connect-all 1/2 0% Configuring claude",
                                "progress connect-all 2/2 50% Configuring codex",
                                "configure claude http://localhost:4567", "configure codex http://localhost:4567/v1",
                                "done connect-all 2 tools configured"));
  EXPECT_TRUE(Connected("claude"));
  EXPECT_TRUE(Connected("codex"));
  EXPECT_FALSE(Connected("gemini"));
  EXPECT_THAT(Labels("claude"), UnorderedElementsAre("pre-connect", "pre-deck-setup"));
  EXPECT_THAT(Labels("claude-original"), ElementsAre("pre-deck-setup"));
  EXPECT_THAT(Labels("codex"), ElementsAre());  // no file before: nothing to keep
  const std::string gatewayText = Slurp(ClaudeFile());
  EXPECT_THAT(gatewayText, HasSubstr(Core().appRegistry->Get("claude")->token));

  Tick();
  auto back = DisconnectToolFromGateway("claude");
  ASSERT_TRUE(back);
  EXPECT_EQ(Json(*back).dump(), R"j({"tool":"claude","success":true,"message":"disconnected (restored from snapshot)"})j");
  EXPECT_EQ(Slurp(ClaudeFile()), mine);
  EXPECT_EQ(Newest("claude", "pre-restore"), gatewayText);
  EXPECT_FALSE(Connected("claude"));

  // The pass after: only codex still points at the gateway.
  log_.clear();
  auto all = DisconnectAllToolsFromGateway();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].tool, "codex");
}

TEST_F(HookupTest, EachToolGetsItsOwnOutcome) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string claude;  // the expected result of the claude tool
    bool connected;
    bool configureCalled;
  };
  const std::vector<Case> cases = {
      {"no snapshot store", [] { Core().snapshotStr.reset(); },
       R"j({"tool":"claude","success":false,"message":"已跳过：无法备份现有配置，未覆盖 / skipped: snapshot of existing config failed: 快照服务不可用,为安全起见未改配置"})j",
       false, false},
      {"installer fails", [this] { tools_["claude"]->fail = "disk full"; },
       R"j({"tool":"claude","success":false,"message":"config write failed: disk full"})j", false, true},
      {"written but needs its own init",
       [this] {
         tools_["claude"]->fail = "needs init";
         Hookup().needsInitResult = [](const std::string& tool, const Error& err) -> std::optional<ToolConfigResult> {
           if (err.message() != "needs init") return std::nullopt;
           return ToolConfigResult{tool, true, "已写入，还需初始化：" + err.message(), true, "claude init"};
         };
       },
       R"j({"tool":"claude","success":true,"message":"已写入，还需初始化：needs init","needsInit":true,"initCommand":"claude init"})j",
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Put(ClaudeFile(), "{}\n");
    c.arrange();
    auto results = AutoConfigureToolsForGateway();
    ASSERT_EQ(results.size(), 3u);  // quarn, claude, codex
    EXPECT_EQ(Json(results[1]).dump(), c.claude);
    EXPECT_EQ(Connected("claude"), c.connected);
    EXPECT_EQ(std::count(log_.begin(), log_.end(), "configure claude http://localhost:4567"), c.configureCalled ? 1 : 0);
    EXPECT_EQ(Slurp(ClaudeFile()), "{}\n") << "the fake only writes on success";
  }
}

TEST_F(HookupTest, NothingInstalledIsDoneWithZeroAndMissingServicesSayWhy) {
  for (auto& [id, t] : tools_) t->installed = false;
  EXPECT_TRUE(AutoConfigureToolsForGateway().empty());
  EXPECT_THAT(log_, ElementsAre("start connect-all", "done connect-all 0 tools configured"));

  Core().instMgr.reset();
  EXPECT_EQ(bind::detail::Encode(AutoConfigureToolsForGateway()).dump(),
            R"j([{"tool":"*","success":false,"message":"services not initialized"}])j");
  EXPECT_EQ(AutoConfigureToolForGateway("claude").error().message(), "services not initialized");
  EXPECT_EQ(bind::detail::Encode(DisconnectAllToolsFromGateway()).dump(),
            R"j([{"tool":"*","success":false,"message":"services not initialized"}])j");
  Core().appRegistry.reset();
  EXPECT_EQ(DisconnectToolFromGateway("claude").error().message(), "services not initialized");
  Core().snapshotStr.reset();
  EXPECT_EQ(ListToolSnapshots("claude").error().message(), "snapshot store not initialized");
  EXPECT_EQ(RestoreToolSnapshot("claude", "x").error().message(), "snapshot store not initialized");
}

TEST_F(HookupTest, DisconnectWithoutOriginalResetsOnlyAfterKeepingTheText) {
  // No file at all: only the flag.
  ASSERT_TRUE(Core().appRegistry->SetConnected("claude", true));
  auto none = DisconnectToolFromGateway("claude");
  EXPECT_EQ(Json(*none).dump(), R"j({"tool":"claude","success":true,"message":"no config to disconnect"})j");
  EXPECT_FALSE(Connected("claude"));

  const std::string current = "{\"env\":{\"ANTHROPIC_BASE_URL\":\"http://localhost:4567\"},\"hooks\":{}}";
  Put(ClaudeFile(), current);
  ASSERT_TRUE(Core().appRegistry->SetConnected("claude", true));
  // Without a place to keep the current text nothing is written.
  auto store = std::move(Core().snapshotStr);
  auto refused = DisconnectToolFromGateway("claude");
  EXPECT_FALSE(refused->success);
  EXPECT_THAT(refused->message, HasSubstr("快照服务不可用,为安全起见未改配置"));
  EXPECT_EQ(Slurp(ClaudeFile()), current);
  EXPECT_TRUE(Connected("claude"));

  Core().snapshotStr = std::move(store);
  auto reset = DisconnectToolFromGateway("claude");
  EXPECT_EQ(Json(*reset).dump(), R"j({"tool":"claude","success":true,"message":"disconnected (reset to default)"})j");
  EXPECT_EQ(Slurp(ClaudeFile()), "{\n  \"env\": {\n    \"ANTHROPIC_API_KEY\": \"\",\n    \"ANTHROPIC_BASE_URL\": \"\"\n  }\n}");
  EXPECT_EQ(Newest("claude", "pre-restore"), current);
  EXPECT_FALSE(Connected("claude"));
}

TEST_F(HookupTest, RestoreSnapshotKeepsTheCurrentTextAndSyncsTheFlag) {
  Put(ClaudeFile(), "{\"env\":{\"ANTHROPIC_BASE_URL\":\"http://LOCALHOST:4567/\"}}");
  ASSERT_TRUE(Core().snapshotStr->Take("claude", "auto-save", "{\"model\":\"opus\"}"));
  SyncToolConnectionStatus();
  EXPECT_TRUE(Connected("claude"));

  auto missing = RestoreToolSnapshot("claude", "19990101-000000-nope");
  EXPECT_FALSE(missing->success);
  EXPECT_THAT(missing->message, HasSubstr("snapshot read: "));

  auto list = ListToolSnapshots("claude");
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(bind::detail::Encode((*list)[0]).dump(),
            Sprintf(R"j({"id":"%s","tool":"claude","label":"auto-save","createdAt":"%s","size":16})j", (*list)[0].id,
                    (*list)[0].createdAt));
  Tick();
  auto done = RestoreToolSnapshot("claude", (*list)[0].id);
  EXPECT_EQ(done->message, "restored snapshot " + (*list)[0].id);
  EXPECT_EQ(Slurp(ClaudeFile()), "{\"model\":\"opus\"}");
  EXPECT_THAT(Labels("claude"), ElementsAre("pre-restore", "auto-save"));
  EXPECT_FALSE(Connected("claude"));
}

// Each connect, disconnect and restore made from the window leaves one entry
// per tool, in order, with its outcome, and never the gateway token.
TEST_F(HookupTest, WindowChangesAreJournalledPerToolWithoutTheToken) {
  auto journal = audit::NewJournal(data_);
  ASSERT_TRUE(journal);
  Core().auditJournal = std::move(*journal);
  bind::BindingTable table;
  ASSERT_TRUE(RegisterHookupBindings(table));
  auto call = [&](std::string_view method, Json args) {
    auto r = table.Call(method, std::move(args));
    EXPECT_TRUE(r) << method << ": " << r.error().message();
  };
  Put(ClaudeFile(), "{\n  \"model\": \"opus\"\n}\n");
  tools_["codex"]->fail = "disk full";
  call("AutoConfigureToolForGateway", Json::array({"claude"}));
  call("AutoConfigureToolForGateway", Json::array({"codex"}));
  Tick();
  call("DisconnectToolFromGateway", Json::array({"claude"}));
  auto list = ListToolSnapshots("claude");
  ASSERT_TRUE(list && !list->empty());
  Tick();
  call("RestoreToolSnapshot", Json::array({"claude", (*list)[0].id}));
  call("RestoreToolSnapshot", Json::array({"claude", "19990101-000000-nope"}));

  struct Want {
    std::string op, target, outcome;
  };
  const std::vector<Want> want = {
      {"tool.gateway.connect", "claude", "ok"},
      {"tool.gateway.connect", "codex", "error"},
      {"tool.gateway.disconnect", "claude", "ok"},
      {"snapshot.restore", "claude", "ok"},
      {"snapshot.restore", "claude", "error"},
  };
  auto entries = Core().auditJournal->List(0, audit::Filter{});  // newest first
  ASSERT_EQ(entries.size(), want.size());
  const std::string token = Core().appRegistry->Get("claude")->token;
  ASSERT_FALSE(token.empty());
  for (size_t i = 0; i < want.size(); ++i) {
    const audit::Entry& e = entries[want.size() - 1 - i];
    EXPECT_EQ(e.operation, want[i].op) << i;
    EXPECT_EQ(e.target, want[i].target) << i;
    EXPECT_EQ(e.outcome, want[i].outcome) << i;
    EXPECT_THAT(audit::EntryToJSON(e).dump(), ::testing::Not(HasSubstr(token))) << i;
  }
  EXPECT_THAT(entries[3].error, HasSubstr("disk full"));
  EXPECT_EQ((*entries[1].after)["snapshot"], (*list)[0].id);
  Core().auditJournal.reset();
}

TEST_F(HookupTest, QuarnAloneTurnsOnTheStatusLineOnlyWhenNoneIsSet) {
  for (const char* state : {"off", "other"}) {
    SCOPED_TRACE(state);
    int enabled = 0;
    Hookup().claudeStatusLineState = [state]() -> Result<std::string> { return std::string(state); };
    Hookup().enableClaudeStatusLine = [&] { ++enabled; };
    auto r = AutoConfigureToolForGateway("quarn");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success) << r->message;
    EXPECT_EQ(enabled, std::string(state) == "off" ? 1 : 0);
    Tick();
  }
  // The all-tools pass never takes that step.
  int enabled = 0;
  Hookup().claudeStatusLineState = []() -> Result<std::string> { return std::string("off"); };
  Hookup().enableClaudeStatusLine = [&] { ++enabled; };
  (void)AutoConfigureToolsForGateway();
  EXPECT_EQ(enabled, 0);
}

}  // namespace
}  // namespace deck::app
