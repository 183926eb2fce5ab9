#include "localstack/connect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"
#include "localstack/errors.h"
#include "relay/router.h"

namespace deck::localstack {
namespace {

using Json = nlohmann::ordered_json;

LocalRuntimeSpec engine() {
  LocalRuntimeSpec rt;
  rt.ID = "ollama";
  rt.DisplayName = "Ollama";
  rt.APIBase = "http://127.0.0.1:11434";
  return rt;
}

LocalModelSpec modelTagged(const std::string& tag) {
  LocalModelSpec m;
  m.ID = tag + "-id";
  m.Tag = tag;
  return m;
}

std::string textOf(const deck::Error& e) { return e.message(); }

// ---- planning ----

struct PlanCase {
  std::string name;
  std::vector<relay::RelayEndpoint> endpoints;
  std::string rules;
  std::string tag;
  std::string endpointAction, ruleAction;
  bool idle, comments, custom, nothing;
  std::string after;  // empty: the rules text unchanged
};

relay::RelayEndpoint builtin() {
  relay::RelayEndpoint e;
  e.ID = "kavra-api";
  e.Kind = "kavra";
  return e;
}

TEST(PlanConnect, GoldenCases) {
  const std::string ours = "  - name: localstack-qwen3\n    match_model_prefix: qwen3\n    prefer_endpoint_id: localstack-ollama\n";
  const std::string mine = "  - name: mine\n    match_tool: claude\n    prefer_endpoint_id: relay-user\n";
  relay::RelayEndpoint same_but_description = plannedEndpoint(engine(), "qwen3");
  same_but_description.Description = "edited by hand";
  relay::RelayEndpoint other_url = plannedEndpoint(engine(), "qwen3");
  other_url.URL = "http://127.0.0.1:9";
  relay::RelayEndpoint user;
  user.ID = "relay-user";
  user.Kind = "custom";
  const std::vector<PlanCase> cases = {
      {"fresh install", {builtin()}, "", "qwen3", "add", "add", true, false, false, false, "rules:\n" + ours},
      {"blank lines only", {builtin()}, "\n  \n", "qwen3", "add", "add", true, false, false, false, "rules:\n" + ours},
      {"comment line and a user rule", {builtin(), user}, "# keep me\nrules:\n" + mine, "qwen3", "add", "add", false,
       true, false, false, "rules:\n" + ours + mine},
      {"comment after a value", {builtin()}, "rules:\n  - name: mine # inline\n    match_tool: claude\n    prefer_endpoint_id: relay-user\n",
       "qwen3", "add", "add", false, false, false, false, "rules:\n" + ours + mine},
      {"unknown key", {builtin()}, "rules:\n" + mine + "    colour: blue\n", "qwen3", "add", "add", false, false, true,
       false, "rules:\n" + ours + mine},
      {"same rule, another prefix, moves first", {builtin()},
       "rules:\n" + mine + "  - name: localstack-qwen3\n    match_model_prefix: qwen\n    prefer_endpoint_id: localstack-ollama\n",
       "qwen3", "add", "update", false, false, false, false, "rules:\n" + ours + mine},
      {"channel differing only in its description", {builtin(), same_but_description}, "", "qwen3", "none", "add",
       false, false, false, false, "rules:\n" + ours},
      {"channel at another address", {builtin(), other_url}, "", "qwen3", "update", "add", false, false, false, false,
       "rules:\n" + ours},
      {"all in place, comment kept", {builtin(), plannedEndpoint(engine(), "qwen3")}, "# note\nrules:\n" + ours, "qwen3",
       "none", "none", false, false, false, true, ""},
      {"deck- tag", {builtin()}, "", "deck-qwen3-1.7b", "add", "add", true, false, false, false,
       "rules:\n  - name: localstack-deck-qwen3-1.7b\n    match_model_prefix: deck-qwen3-1.7b\n"
       "    prefer_endpoint_id: localstack-ollama\n"},
  };
  for (const auto& c : cases) {
    auto p = PlanConnect(c.endpoints, relay::ToolRelayMapping{}, c.rules, engine(), modelTagged(c.tag));
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    EXPECT_EQ(p->EndpointAction, c.endpointAction) << c.name;
    EXPECT_EQ(p->RuleAction, c.ruleAction) << c.name;
    EXPECT_EQ(p->RouterWasIdle, c.idle) << c.name;
    EXPECT_EQ(p->CommentsLost, c.comments) << c.name;
    EXPECT_EQ(p->CustomFieldsLost, c.custom) << c.name;
    EXPECT_EQ(p->Nothing, c.nothing) << c.name;
    EXPECT_EQ(p->RulesBefore, c.rules) << c.name;
    EXPECT_EQ(p->RulesAfter, c.after.empty() ? c.rules : c.after) << c.name;
  }
}

TEST(PlanConnect, PlannedChannelAndRule) {
  auto p = PlanConnect({}, std::nullopt, "", engine(), modelTagged("deck-qwen3-1.7b"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Endpoint.ID, "localstack-ollama");
  EXPECT_EQ(p->Endpoint.Name, "本机模型 · Ollama");
  EXPECT_EQ(p->Endpoint.Kind, "custom");
  EXPECT_EQ(p->Endpoint.URL, "http://127.0.0.1:11434");
  EXPECT_EQ(p->Endpoint.APIKey, "local");
  EXPECT_EQ(p->Endpoint.ServesOnlyModelPrefix, "deck-");
  EXPECT_EQ(p->Endpoint.Description, "Deck 添加:本机运行的模型,只处理模型名以 deck-qwen3-1.7b 开头的请求");
  EXPECT_EQ(p->Rule.Name, "localstack-deck-qwen3-1.7b");
  EXPECT_EQ(p->Rule.MatchModelPrefix, "deck-qwen3-1.7b");
  EXPECT_EQ(p->Rule.PreferEndpointID, "localstack-ollama");
  EXPECT_EQ(p->Describe(), "channel localstack-ollama (add), rule localstack-deck-qwen3-1.7b (add)");
  EXPECT_EQ(plannedEndpoint(engine(), "qwen3").ServesOnlyModelPrefix, "qwen3");

  // A pinned tool or a user channel means the router was busy already.
  relay::RelayEndpoint user;
  user.ID = "u";
  user.Kind = "custom";
  EXPECT_FALSE(PlanConnect({user}, std::nullopt, "", engine(), modelTagged("q"))->RouterWasIdle);
  EXPECT_FALSE(PlanConnect({}, relay::ToolRelayMapping{{"claude", "u"}}, "", engine(), modelTagged("q"))->RouterWasIdle);

  // The plan's record form: fields at the top level in order.
  Json j = *p;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"modelTag", "runtime", "endpoint", "endpointAction", "rule", "ruleAction",
                                            "rulesBefore", "rulesAfter", "nothing", "routerWasIdle", "commentsLost",
                                            "customFieldsLost"}));
  EXPECT_EQ(j["endpoint"]["servesOnlyModelPrefix"], "deck-");
  EXPECT_EQ(j["rule"]["matchModelPrefix"], "deck-qwen3-1.7b");
}

TEST(PlanConnect, Refusals) {
  LocalRuntimeSpec no_base = engine();
  no_base.APIBase.clear();
  LocalRuntimeSpec no_id = engine();
  no_id.ID.clear();
  // Refused before the (unreadable) rules are looked at.
  const std::string bad_rules = "rules: [";
  EXPECT_EQ(textOf(PlanConnect({}, std::nullopt, bad_rules, engine(), modelTagged("Bad Tag")).error()),
            "ls-input: runtime or model data is incomplete");
  EXPECT_EQ(textOf(PlanConnect({}, std::nullopt, bad_rules, no_base, modelTagged("q")).error()),
            "ls-input: runtime or model data is incomplete");
  EXPECT_EQ(textOf(PlanConnect({}, std::nullopt, bad_rules, no_id, modelTagged("q")).error()),
            "ls-input: runtime or model data is incomplete");
  auto e = PlanConnect({}, std::nullopt, bad_rules, engine(), modelTagged("q"));
  EXPECT_EQ(textOf(e.error()), "ls-connect: the routing rules file cannot be read, so nothing was changed");
  EXPECT_FALSE(e.error().Unwrap().empty());
}

// ---- rules text ----

TEST(MarshalRules, EveryFieldReadsBackStrictly) {
  relay::Rule full;
  full.Name = "yes";
  full.MatchTool = "codex";
  full.MatchModelPrefix = "gpt-5";
  full.MinTokens = 100;
  full.MaxTokens = 200000;
  full.HasTools = false;
  full.Time = relay::TimeWindow{"09:00", "18:30", {"mon", "fri"}};
  full.PreferEndpointID = "relay-a";
  relay::Rule pause;
  pause.Name = "night: #1";
  pause.MatchTool = "claude";
  pause.PauseEndpointID = "relay-b";
  const std::vector<relay::Rule> rules = {full, pause};
  const std::string text = marshalRules(rules);
  EXPECT_EQ(text,
            "rules:\n"
            "  - name: \"yes\"\n"
            "    match_tool: codex\n"
            "    match_model_prefix: gpt-5\n"
            "    min_tokens: 100\n"
            "    max_tokens: 200000\n"
            "    has_tools: false\n"
            "    time:\n"
            "      from: \"09:00\"\n"
            "      to: \"18:30\"\n"
            "      days:\n"
            "        - mon\n"
            "        - fri\n"
            "    prefer_endpoint_id: relay-a\n"
            "  - name: \"night: #1\"\n"
            "    match_tool: claude\n"
            "    pause_endpoint_id: relay-b\n");
  auto back = relay::DecodeRulesYAML(text, true);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, rules);
  EXPECT_EQ(marshalRules({}), "rules: []\n");
  EXPECT_TRUE(relay::DecodeRulesYAML(marshalRules({}), true));
  EXPECT_EQ(withoutRule(rules, "yes"), marshalRules({pause}));
  EXPECT_EQ(withRule(rules, pause), marshalRules({pause, full}));
}

TEST(RulesText, CommentsAndUnknownKeys) {
  EXPECT_TRUE(hasYAMLComment("rules: []\n   # indented\n"));
  EXPECT_FALSE(hasYAMLComment("rules:\n  - name: a # after a value\n"));
  EXPECT_TRUE(hasUnknownRulesKeys("rules: []\nextra: 1\n"));
  EXPECT_FALSE(hasUnknownRulesKeys("rules: []\n"));
  EXPECT_FALSE(hasUnknownRulesKeys("# only a comment\n"));
  EXPECT_FALSE(hasUnknownRulesKeys(""));
  EXPECT_TRUE(endpointStillReferenced("rules:\n  - name: a\n    prefer_endpoint_id: x\n", "x"));
  EXPECT_FALSE(endpointStillReferenced("rules: []\n", "x"));
  EXPECT_TRUE(endpointStillReferenced("rules: [", "x"));
}

TEST(UpstreamDiffers, Table) {
  const struct {
    std::string url;
    bool want;
  } cases[] = {
      {"", false},
      {"   ", false},
      {"https://api.kavra.example/v1", false},
      {"HTTPS://API.Kavra.Example:8443/v1", false},
      {"https://other.example/v1", true},
      {"localhost:7890", true},
      {"http://", true},
      {"http://[::1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(upstreamDiffers(c.url, "api.kavra.example"), c.want) << c.url;
}

TEST(BackupID, FormAndPattern) {
  const Time at = Time::FromUnix(1800000000).WithOffset(8 * 3600);
  EXPECT_EQ(backupID(at, "0a1b2c3d"), "lsb-20270115T080000-0a1b2c3d");
  EXPECT_TRUE(validBackupID("lsb-20270115T080000-0a1b2c3d"));
  for (std::string bad : {"../x", "lsb-20270115T080000-0A1B2C3D", "lsb-20270115T080000", "lsb-2027011T080000-0a1b2c3d",
                          "lsb-20270115T080000-0a1b2c3d/../../x", "lsb-20270115t080000-0a1b2c3d", ""}) {
    EXPECT_FALSE(validBackupID(bad)) << bad;
  }
  ConnectDeps d;
  const std::string id = d.newID();
  EXPECT_TRUE(validBackupID("lsb-20270115T080000-" + id)) << id;
}

// ---- applying and restoring, over the real channel store and router ----

class viewRelay final : public RelayAPI {
 public:
  explicit viewRelay(relay::Store* s) : s_(s) {}
  Result<void> DeleteEndpoint(const std::string& id) override {
    if (failDelete) return Fail(deck::Error("delete refused"));
    return s_->DeleteEndpoint(id);
  }
  Result<relay::ToolRelayMapping> GetToolMapping() override { return s_->GetToolMapping(); }
  Result<std::vector<relay::RelayEndpoint>> ListEndpoints() override { return s_->ListEndpoints(); }
  Result<void> SaveEndpoint(const relay::RelayEndpoint& e) override {
    if (failSave) return Fail(deck::Error("disk full"));
    return s_->SaveEndpoint(e);
  }
  bool failSave = false;
  bool failDelete = false;

 private:
  relay::Store* s_;
};

class viewRules final : public RulesAPI {
 public:
  explicit viewRules(relay::Router* r) : r_(r) {}
  Result<void> LoadRulesYAML(std::string_view text) override {
    ++loads;
    if (loads == failLoadAt) return Fail(deck::Error("rules refused"));
    return r_->LoadRulesYAML(text);
  }
  std::string RulesYAML() override { return r_->RulesYAML(); }
  int loads = 0;
  int failLoadAt = 0;

 private:
  relay::Router* r_;
};

class ConnectFixture : public ::testing::Test {
 public:
  void SetUp() override { Build(); }

  // Everything afresh in empty folders.
  void Reset() {
    deps_ = ConnectDeps{};
    rules_.reset();
    relay_.reset();
    router_.reset();
    relayStore_.reset();
    env_.reset();
    for (const char* d : {"/data", "/ls", "/home"}) std::filesystem::remove_all(tmp_.path() + d);
    tick_ = 0;
    Build();
  }

  void Build() {
    ASSERT_FALSE(tmp_.path().empty());
    env_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap({
        {"HOME", tmp_.path() + "/home"},
        {"XDG_DATA_HOME", tmp_.path() + "/home/share"},
    })));
    data_ = tmp_.path() + "/data";
    relay::StoreOptions o;
    o.seal = [](std::string_view s) -> Result<std::string> { return "plain:" + std::string(s); };
    o.open = [](std::string_view s) -> Result<std::string> { return std::string(s.substr(6)); };
    auto s = relay::NewStore(data_, std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    relayStore_ = std::move(*s);
    auto built = relay::NewRouter(data_, relayStore_.get(), nullptr);
    router_ = std::move(built.router);
    relay_ = std::make_shared<viewRelay>(relayStore_.get());
    rules_ = std::make_shared<viewRules>(router_.get());
    store_ = NewStore(tmp_.path() + "/ls");
    deps_.Relay = relay_;
    deps_.Rules = rules_;
    deps_.Clock = [this] { return Time::FromUnix(1800000000 + tick_++); };
  }

  void WriteRules(const std::string& text) { ASSERT_TRUE(atomicfile::WriteFile(data_ + "/relay-rules.yaml", text, 0600)); }
  std::string Rules() { return ReadFile(data_ + "/relay-rules.yaml").value_or("<none>"); }
  bool HasChannel(const std::string& id) {
    const auto list = relayStore_->ListEndpoints();
    for (const auto& e : *list) {
      if (e.ID == id) return true;
    }
    return false;
  }
  std::string BackupPath(const std::string& id) { return tmp_.path() + "/ls/backups/" + id + ".json"; }
  std::vector<std::string> BackupFiles() {
    std::vector<std::string> out;
    auto list = ListDir(tmp_.path() + "/ls/backups");
    if (list) {
      for (const auto& e : *list) out.push_back(e.name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  Result<ConnectResult> Apply(const std::string& tag = "deck-qwen3-1.7b") {
    return ApplyConnect(store_.get(), deps_, engine(), modelTagged(tag));
  }
  Result<void> Restore(const std::string& id) { return RestoreConnect(id, store_.get(), relay_.get(), rules_.get()); }

  testutil::TempDir tmp_;
  std::unique_ptr<EnvLookupRestore> env_;
  std::string data_;
  std::unique_ptr<relay::Store> relayStore_;
  std::unique_ptr<relay::Router> router_;
  std::shared_ptr<viewRelay> relay_;
  std::shared_ptr<viewRules> rules_;
  std::shared_ptr<Store> store_;
  ConnectDeps deps_;
  int64_t tick_ = 0;
};

const std::string kUserRules = "# my routing\nrules:\n  - name: mine\n    match_tool: claude\n    prefer_endpoint_id: kavra-api\n";

TEST_F(ConnectFixture, ApplyWritesChannelRuleBackupAndState) {
  WriteRules(kUserRules);
  auto r = Apply();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Changed);
  EXPECT_TRUE(validBackupID(r->BackupID)) << r->BackupID;
  EXPECT_TRUE(r->BackupID.starts_with("lsb-20270115T080000-"));
  EXPECT_TRUE(HasChannel("localstack-ollama"));
  EXPECT_EQ(Rules(),
            "rules:\n  - name: localstack-deck-qwen3-1.7b\n    match_model_prefix: deck-qwen3-1.7b\n"
            "    prefer_endpoint_id: localstack-ollama\n  - name: mine\n    match_tool: claude\n"
            "    prefer_endpoint_id: kavra-api\n");
  struct stat st {};
  ASSERT_EQ(::stat(BackupPath(r->BackupID).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Json j = Json::parse(*ReadFile(BackupPath(r->BackupID)));
  EXPECT_EQ(j["applied"], true);
  EXPECT_FALSE(j.contains("restored"));
  EXPECT_FALSE(j.contains("endpointBefore"));
  EXPECT_EQ(j["rulesBefore"], kUserRules);
  EXPECT_EQ(j["rulesExisted"], true);
  EXPECT_EQ(j["createdAt"], "2027-01-15T08:00:01Z");
  EXPECT_EQ(store_->Snapshot().Backups, std::vector<std::string>{r->BackupID});
  EXPECT_TRUE(ConnectState(*relayStore_->ListEndpoints(), Rules(), "deck-qwen3-1.7b", engine()));
  auto latest = LatestBackup(store_.get(), "deck-qwen3-1.7b");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->ID, r->BackupID);
  EXPECT_FALSE(LatestBackup(store_.get(), "other"));

  // Nothing left to do: no change and no new backup.
  auto again = Apply();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Changed);
  EXPECT_EQ(again->BackupID, "");
  EXPECT_EQ(BackupFiles().size(), 1u);
}

TEST_F(ConnectFixture, AnEarlierChannelIsKeptSealedInTheBackupAndPutBack) {
  relay::RelayEndpoint old = plannedEndpoint(engine(), "deck-qwen3-1.7b");
  old.URL = "http://127.0.0.1:9";
  old.APIKey = "sk-secret-one";
  old.ExtraKeys = {"sk-secret-two"};
  ASSERT_TRUE(relayStore_->SaveEndpoint(old));
  auto r = Apply();
  ASSERT_TRUE(r) << r.error().message();
  const std::string text = *ReadFile(BackupPath(r->BackupID));
  EXPECT_EQ(text.find("sk-secret"), std::string::npos) << text;
  Json j = Json::parse(text);
  EXPECT_TRUE(j["endpointBefore"]["apiKey"].get<std::string>().starts_with("sbx1:"));
  auto b = ReadBackup(tmp_.path() + "/ls/backups", r->BackupID);
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE(b->EndpointBefore);
  EXPECT_EQ(b->EndpointBefore->APIKey, "sk-secret-one");
  EXPECT_EQ(b->EndpointBefore->ExtraKeys, std::vector<std::string>{"sk-secret-two"});

  ASSERT_TRUE(Restore(r->BackupID));
  auto list = *relayStore_->ListEndpoints();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].URL, "http://127.0.0.1:9");
  EXPECT_EQ(list[1].APIKey, "sk-secret-one");
}

TEST_F(ConnectFixture, ApplyFailuresAtEachStep) {
  struct Case {
    std::string name;
    std::function<void(ConnectFixture&)> inject;
    std::string want;
    bool channel_left, backup_file_left;
    std::string rules_left;  // "before" or "after"
  };
  int writes = 0;
  auto failWrite = [&writes](int n) {
    return [&writes, n](ConnectFixture& f) {
      f.deps_.BackupWriter = [&writes, n](const std::string& dir, const Backup& b) -> Result<void> {
        if (++writes == n) return Fail(Errf(CodeBackup, "cannot write the backup"));
        return writeBackup(dir, b);
      };
    };
  };
  const std::vector<Case> cases = {
      {"first backup write", failWrite(1), "ls-backup: cannot write the backup", false, false, "before"},
      {"channel save", [](ConnectFixture& f) { f.relay_->failSave = true; }, "ls-connect: cannot add the channel", false,
       true, "before"},
      {"rules load", [](ConnectFixture& f) { f.rules_->failLoadAt = 1; },
       "ls-connect: cannot add the routing rule; the channel was taken back", false, true, "before"},
      {"rules load, and the channel cannot be taken back",
       [](ConnectFixture& f) {
         f.rules_->failLoadAt = 1;
         f.relay_->failDelete = true;
       },
       "ls-connect: the change could not be recorded, and taking it back was only partly possible (still in place: "
       "channel); remove the channel localstack-ollama and the rule localstack-deck-qwen3-1.7b by hand",
       true, true, "before"},
      {"second backup write", failWrite(2), "ls-connect: the change could not be recorded, so it was taken back", false,
       true, "before"},
      {"state write",
       [](ConnectFixture& f) { ASSERT_TRUE(MkdirAll(f.tmp_.path() + "/ls/localstack-state.json", 0755)); },
       "ls-connect: the change could not be recorded, so it was taken back", false, false, "before"},
      {"state write, and the rules cannot be put back",
       [](ConnectFixture& f) {
         ASSERT_TRUE(MkdirAll(f.tmp_.path() + "/ls/localstack-state.json", 0755));
         f.rules_->failLoadAt = 2;
       },
       "ls-connect: the change could not be recorded, and taking it back was only partly possible (still in place: "
       "routing rule); remove the channel localstack-ollama and the rule localstack-deck-qwen3-1.7b by hand",
       false, false, "after"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    writes = 0;
    WriteRules(kUserRules);
    const std::string after = withRule(*relay::DecodeRulesYAML(kUserRules, false),
                                       plannedRule(engine(), "deck-qwen3-1.7b"));
    c.inject(*this);
    auto r = Apply();
    ASSERT_FALSE(r);
    EXPECT_EQ(textOf(r.error()), c.want);
    EXPECT_EQ(HasChannel("localstack-ollama"), c.channel_left);
    EXPECT_EQ(Rules(), c.rules_left == "before" ? kUserRules : after);
    EXPECT_EQ(BackupFiles().size(), c.backup_file_left ? 1u : 0u);
    EXPECT_EQ(store_->Snapshot().Backups.size(), 0u);
    // A backup left behind by a failed apply is never offered and never restored.
    for (const auto& name : BackupFiles()) {
      const std::string id = name.substr(0, name.size() - 5);
      EXPECT_EQ(Json::parse(*ReadFile(BackupPath(id)))["applied"], false);
      if (!c.channel_left) {
        EXPECT_EQ(textOf(Restore(id).error()), "ls-backup: this backup belongs to a change that was never completed");
      }
    }
  }
}

TEST_F(ConnectFixture, TheEleventhChangeDropsTheOldestBackup) {
  std::vector<std::string> ids;
  for (int i = 0; i < 11; ++i) {
    auto r = Apply("m" + std::to_string(i));
    ASSERT_TRUE(r) << r.error().message();
    ids.push_back(r->BackupID);
  }
  const auto listed = store_->Snapshot().Backups;
  ASSERT_EQ(listed.size(), 10u);
  EXPECT_EQ(listed.front(), ids[1]);
  EXPECT_EQ(listed.back(), ids[10]);
  EXPECT_FALSE(Exists(BackupPath(ids[0])));
  EXPECT_TRUE(Exists(BackupPath(ids[1])));

  // A save of the shorter list that fails (after the list was trimmed in
  // memory) leaves every listed id with its file.
  const std::string state = tmp_.path() + "/ls/localstack-state.json";
  auto previous = atomicfile::SetWriteHookForTest([](std::string_view tmp_path) -> Result<void> {
    if (tmp_path.find("localstack-state.json") != std::string_view::npos ||
        ParentDir(tmp_path).ends_with("/ls")) {
      return Fail(deck::Error("disk full"));
    }
    return {};
  });
  auto r = Apply("m11");
  atomicfile::SetWriteHookForTest(previous);
  ASSERT_FALSE(r);
  EXPECT_EQ(textOf(r.error()), "ls-connect: the change could not be recorded, so it was taken back");
  EXPECT_EQ(store_->Snapshot().Backups, listed);
  for (const auto& id : listed) EXPECT_TRUE(Exists(BackupPath(id))) << id;
  EXPECT_TRUE(Exists(state));
}

TEST_F(ConnectFixture, RestoreUntouchedPutsTheFileBackByteForByte) {
  WriteRules(kUserRules);
  auto r = Apply();
  ASSERT_TRUE(r);
  ASSERT_TRUE(Restore(r->BackupID));
  EXPECT_EQ(Rules(), kUserRules);
  EXPECT_FALSE(HasChannel("localstack-ollama"));
  EXPECT_EQ(Json::parse(*ReadFile(BackupPath(r->BackupID)))["restored"], true);
  EXPECT_FALSE(LatestBackup(store_.get(), "deck-qwen3-1.7b"));
  EXPECT_EQ(textOf(Restore(r->BackupID).error()), "ls-backup: this backup was already restored");
}

TEST_F(ConnectFixture, RestoreWithoutRulesBeforeWritesTheEmptyDocument) {
  WriteRules("\n\n");
  auto r = Apply();
  ASSERT_TRUE(r);
  EXPECT_EQ(Json::parse(*ReadFile(BackupPath(r->BackupID)))["rulesExisted"], false);
  ASSERT_TRUE(Restore(r->BackupID));
  EXPECT_EQ(Rules(), "rules: []\n");
}

TEST_F(ConnectFixture, RestoreAfterTheUserEditedRemovesOnlyThisRule) {
  WriteRules(kUserRules);
  auto r = Apply();
  ASSERT_TRUE(r);
  auto edited = Rules() + "  - name: later\n    match_tool: codex\n    prefer_endpoint_id: kavra-api\n";
  WriteRules(edited);
  ASSERT_TRUE(Restore(r->BackupID));
  EXPECT_EQ(Rules(),
            "rules:\n  - name: mine\n    match_tool: claude\n    prefer_endpoint_id: kavra-api\n"
            "  - name: later\n    match_tool: codex\n    prefer_endpoint_id: kavra-api\n");
  EXPECT_FALSE(HasChannel("localstack-ollama"));
}

TEST_F(ConnectFixture, RestoreWhenTheRulesAreAlreadyAsBefore) {
  WriteRules(kUserRules);
  auto r = Apply();
  ASSERT_TRUE(r);
  WriteRules(kUserRules);
  const int loads = rules_->loads;
  ASSERT_TRUE(Restore(r->BackupID));
  EXPECT_EQ(rules_->loads, loads);  // nothing to load
  EXPECT_EQ(Rules(), kUserRules);
  EXPECT_FALSE(HasChannel("localstack-ollama"));
}

TEST_F(ConnectFixture, AChannelAnotherModelStillUsesStays) {
  auto a = Apply("deck-qwen3-1.7b");
  auto b = Apply("deck-qwen3-4b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Restore(b->BackupID));
  EXPECT_TRUE(HasChannel("localstack-ollama"));
  EXPECT_TRUE(ConnectState(*relayStore_->ListEndpoints(), Rules(), "deck-qwen3-1.7b", engine()));
  EXPECT_FALSE(ConnectState(*relayStore_->ListEndpoints(), Rules(), "deck-qwen3-4b", engine()));
  ASSERT_TRUE(Restore(a->BackupID));
  EXPECT_FALSE(HasChannel("localstack-ollama"));
  EXPECT_EQ(Rules(), "rules: []\n");
}

TEST_F(ConnectFixture, RestoreRefusals) {
  for (std::string bad : {"../x", "lsb-20270115T080000-0A1B2C3D", "lsb-20270115T080000"}) {
    EXPECT_EQ(textOf(Restore(bad).error()), "ls-input: bad backup id") << bad;
  }
  EXPECT_EQ(textOf(Restore("lsb-20270115T080000-0a1b2c3d").error()), "ls-backup: the backup was not found");
  ASSERT_TRUE(MkdirAll(tmp_.path() + "/ls/backups", 0755));
  ASSERT_TRUE(atomicfile::WriteFile(BackupPath("lsb-20270115T080000-0a1b2c3d"), "{\"id\":\"lsb-20270115T080000-00000000\"}", 0600));
  EXPECT_EQ(textOf(Restore("lsb-20270115T080000-0a1b2c3d").error()), "ls-backup: the backup is damaged");
  EXPECT_EQ(textOf(RestoreConnect("lsb-20270115T080000-0a1b2c3d", store_.get(), nullptr, rules_.get()).error()),
            "ls-connect: the gateway channel list is not available");

  // Keys the strict reader refuses: putting the earlier text back fails and nothing is undone.
  WriteRules("rules: []\ncolour: blue\n");
  auto r = Apply();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(textOf(Restore(r->BackupID).error()), "ls-connect: cannot restore the routing rules; nothing was undone");
  EXPECT_TRUE(HasChannel("localstack-ollama"));

  // A current text that does not parse names the rule to remove by hand.
  WriteRules("rules: [");
  EXPECT_EQ(textOf(Restore(r->BackupID).error()),
            "ls-connect: the routing rules file cannot be read; remove the rule named localstack-deck-qwen3-1.7b by hand");
}

TEST_F(ConnectFixture, RestoreThatCannotPutTheChannelBackCanBeTriedAgain) {
  auto r = Apply();
  ASSERT_TRUE(r);
  relay_->failDelete = true;
  EXPECT_EQ(textOf(Restore(r->BackupID).error()),
            "ls-connect: partly undone: the routing rule is back to how it was, but the channel could not be restored; "
            "try again");
  relay_->failDelete = false;
  ASSERT_TRUE(Restore(r->BackupID));
  EXPECT_FALSE(HasChannel("localstack-ollama"));
}

TEST_F(ConnectFixture, ConnectionRemovedByHandIsNotConnected) {
  auto r = Apply();
  ASSERT_TRUE(r);
  ASSERT_TRUE(relayStore_->DeleteEndpoint("localstack-ollama"));
  EXPECT_FALSE(ConnectState(*relayStore_->ListEndpoints(), Rules(), "deck-qwen3-1.7b", engine()));
  EXPECT_FALSE(ConnectState({plannedEndpoint(engine(), "deck-qwen3-1.7b")}, "rules: [", "deck-qwen3-1.7b", engine()));
}

}  // namespace
}  // namespace deck::localstack
