#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "app/claudetier/register.h"
#include "app/services.h"
#include "appfiles/claude_settings.h"
#include "base/files.h"
#include "base/testutil.h"
#include "capability/capability.h"
#include "cfgedit/jsonedit.h"
#include "cfgedit/toolfile.h"

namespace deck::app::calibration {
namespace {

namespace http = platform::http;
using Json = bind::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Answer {
  int status = 200;
  std::string body = "{}";
  bool unreachable = false;
};

// A gateway listing some models; each model answers 200 unless told
// otherwise; the beta probe is refused when betaRefused is set.
class FakeGateway final : public http::Transport {
 public:
  std::vector<std::string> models{"claude-sonnet-4-5", "claude-haiku-4-5", "deepseek-chat"};
  std::map<std::string, Answer> perModel;
  bool betaRefused = false;
  bool unreachable = false;

  Result<std::unique_ptr<http::ClientResponse>> RoundTrip(const http::ClientRequest& req) override {
    std::lock_guard lock(mu_);
    seen.push_back(req);
    if (unreachable) return Fail(Error("http: POST: connect: connection refused", http::ErrConnRefused));
    Answer a;
    if (req.url.ends_with("/v1/models")) {
      Json data = Json::array();
      for (const auto& m : models) data.push_back({{"id", m}});
      a.body = Json{{"data", data}}.dump();
    } else if (req.header.Has("anthropic-beta") && betaRefused) {
      a = {400, R"({"error":{"message":"Unexpected value(s) for the anthropic-beta header"}})"};
    } else if (auto it = perModel.find(Json::parse(req.body)["model"].get<std::string>()); it != perModel.end()) {
      a = it->second;
    }
    auto resp = std::make_unique<http::ClientResponse>(http::NewStringBody(a.body));
    resp->status = a.status;
    return resp;
  }
  size_t Requests() {
    std::lock_guard lock(mu_);
    return seen.size();
  }
  std::vector<http::ClientRequest> seen;

 private:
  std::mutex mu_;
};

class CalibrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RegisterClaudeTierBindings(table_));
    claudeDir_ = JoinPath(tmp_.path(), "claude");
    ASSERT_TRUE(MkdirAll(claudeDir_));
    pointAt(claudeDir_);
    auto journal = audit::NewJournal(JoinPath(tmp_.path(), "data"));
    ASSERT_TRUE(journal);
    services_.auditJournal = std::move(*journal);
    registerClaudeCalibrateUndo(services_.auditJournal.get());
    SetCore(&services_);
    savedCap_ = capability::Current();
    capability::SetCurrent(capability::WildcardToken("tester"));
    savedClient_ = probeClient;
    savedGitBash_ = detectGitBash;
    probeClient = [this] { return claudetier::Client{http::Client(fake_), {}}; };
    detectGitBash = [] { return installer::GitBash{}; };
  }
  void TearDown() override {
    probeClient = savedClient_;
    detectGitBash = savedGitBash_;
    capability::SetCurrent(savedCap_);
    SetCore(nullptr);
  }
  void pointAt(const std::string& dir) {
    env_.reset();
    env_.emplace(SetEnvLookupForTest(EnvFromMap({{"HOME", tmp_.path()}, {"CLAUDE_CONFIG_DIR", dir}})));
  }
  std::string path() const { return JoinPath(claudeDir_, "settings.json"); }
  void put(const std::string& text) { ASSERT_TRUE(cfgedit::WriteAtomic(path(), text, 0600)); }
  std::string read() const { return ReadFile(path()).value_or("<missing>"); }
  std::string env(std::string_view key) const {
    return cfgedit::GetJSONString(read(), {"env", std::string(key)}).value_or("<absent>");
  }
  Json call(std::string_view method, Json args = Json::array()) {
    auto r = table_.Call(method, args);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Json();
  }
  std::vector<audit::Entry> entries() { return services_.auditJournal->List(0, audit::Filter{}); }
  void relay(const std::string& extra_env = "") {
    put(R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:9/v1","ANTHROPIC_AUTH_TOKEN":"tok")" + extra_env + "}}");
  }

  testutil::TempDir tmp_{"claude-calibration"};
  std::string claudeDir_;
  std::optional<EnvLookupRestore> env_;
  Services services_;
  bind::BindingTable table_;
  std::shared_ptr<FakeGateway> fake_ = std::make_shared<FakeGateway>();
  capability::Token savedCap_;
  std::function<claudetier::Client()> savedClient_;
  std::function<installer::GitBash()> savedGitBash_;
};

TEST_F(CalibrationTest, WritesTheTiersAuditsAndUndoesExactly) {
  const std::string original =
      "{\n  // the user's own\n  \"model\": \"opus\",\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": "
      "\"http://127.0.0.1:9/v1\",\n    \"ANTHROPIC_AUTH_TOKEN\": \"tok\",\n    \"ANTHROPIC_SMALL_FAST_MODEL\": \"\",\n"
      "    \"CLAUDE_CODE_GIT_BASH_PATH\": \"/nowhere/bash.exe\",\n    \"OTHER\": \"1\"\n  }\n}\n";
  put(original);
  Json c = call("CalibrateClaudeCode");
  EXPECT_EQ(c["reason"], "ok");
  EXPECT_EQ(c["success"], true);
  EXPECT_EQ(c["changed"], true);
  EXPECT_EQ(c["claudeAvailable"], true);
  EXPECT_EQ(c["message"], "已实测可用:Quarn 主模型 claude-sonnet-4-5");
  EXPECT_EQ(c["baseUrl"], "http://127.0.0.1:9/v1");
  EXPECT_EQ(c["tiers"], (Json{{"main", "claude-sonnet-4-5"}, {"sonnet", "claude-sonnet-4-5"},
                              {"opus", "claude-sonnet-4-5"}, {"haiku", "claude-haiku-4-5"},
                              {"subagent", "claude-sonnet-4-5"}, {"fable", "claude-sonnet-4-5"}}));
  ASSERT_EQ(c["probes"].size(), 2u);
  EXPECT_EQ(c["probes"][0]["model"], "claude-sonnet-4-5");
  EXPECT_EQ(c["compat"], Json::array());
  EXPECT_EQ(c["shell"], "powershell");

  EXPECT_EQ(cfgedit::GetJSONString(read(), {"model"}), "claude-sonnet-4-5");
  EXPECT_EQ(env("ANTHROPIC_DEFAULT_SONNET_MODEL"), "claude-sonnet-4-5");
  EXPECT_EQ(env("ANTHROPIC_DEFAULT_OPUS_MODEL"), "claude-sonnet-4-5");
  EXPECT_EQ(env("ANTHROPIC_DEFAULT_HAIKU_MODEL"), "claude-haiku-4-5");
  EXPECT_EQ(env("ANTHROPIC_DEFAULT_FABLE_MODEL"), "claude-sonnet-4-5");
  EXPECT_EQ(env("CLAUDE_CODE_SUBAGENT_MODEL"), "claude-sonnet-4-5");
  // Present before (even empty): overwritten with the haiku tier.
  EXPECT_EQ(env("ANTHROPIC_SMALL_FAST_MODEL"), "claude-haiku-4-5");
  // A configured Git Bash that no longer exists, and none found: removed.
  EXPECT_EQ(env("CLAUDE_CODE_GIT_BASH_PATH"), "<absent>");
  EXPECT_EQ(env("CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS"), "<absent>");
  EXPECT_EQ(env("OTHER"), "1");
  EXPECT_NE(read().find("// the user's own"), std::string::npos);

  auto list = entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].operation, "claude.calibrate");
  EXPECT_EQ(list[0].target, "quarn");
  EXPECT_EQ(list[0].outcome, "ok");
  ASSERT_TRUE(list[0].before);
  EXPECT_EQ((*list[0].before)["model"], "opus");
  EXPECT_EQ((*list[0].before)["settingsPath"], path());
  EXPECT_EQ((*list[0].after)["ANTHROPIC_DEFAULT_HAIKU_MODEL"], "claude-haiku-4-5");

  // Unchanged gateway: nothing written, nothing recorded.
  const std::string calibrated = read();
  Json again = call("CalibrateClaudeCode");
  EXPECT_EQ(again["reason"], "ok");
  EXPECT_EQ(again["changed"], false);
  EXPECT_EQ(read(), calibrated);
  EXPECT_EQ(entries().size(), 1u);

  ASSERT_TRUE(audit::UndoAuditEntry(services_.auditJournal.get(), list[0].id));
  auto restored = appfiles::ClaudeSettings{path()}.ReadModelTiers();
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, (TierMap{{"model", "opus"},
                                {"ANTHROPIC_SMALL_FAST_MODEL", ""},
                                {"CLAUDE_CODE_GIT_BASH_PATH", "/nowhere/bash.exe"}}));
  EXPECT_EQ(env("OTHER"), "1");
}

TEST_F(CalibrationTest, BetaRefusalSetsTheToggleAndItStays) {
  relay();
  fake_->betaRefused = true;
  Json c = call("CalibrateClaudeCode");
  EXPECT_EQ(c["compat"], Json::array({"CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS=1"}));
  EXPECT_EQ(env("CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS"), "1");
  // The beta probe went to the main model.
  EXPECT_EQ(Json::parse(fake_->seen.back().body)["model"], "claude-sonnet-4-5");

  fake_->betaRefused = false;
  Json later = call("CalibrateClaudeCode");
  EXPECT_EQ(later["compat"], Json::array({"CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS=1"}));
  EXPECT_EQ(later["changed"], false);
  EXPECT_EQ(env("CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS"), "1");
}

TEST_F(CalibrationTest, NoGatewayAsksNothing) {
  for (const std::string text :
       {R"({})", R"({"env":{"ANTHROPIC_BASE_URL":"https://api.anthropic.com","ANTHROPIC_API_KEY":"sk"}})",
        R"({"env":{"ANTHROPIC_BASE_URL":"http://relay.test","ANTHROPIC_API_KEY":"  "}})"}) {
    put(text);
    Json c = call("CalibrateClaudeCode");
    EXPECT_EQ(c["reason"], "no_gateway") << text;
    EXPECT_EQ(c["message"], "Quarn 未接入网关(使用官方账号或尚未配置),无需校准");
    EXPECT_EQ(read(), text);
    Json s = call("SuggestCheaperSubagentModel");
    EXPECT_EQ(s["reason"], "no_gateway");
    EXPECT_EQ(s["message"], "Quarn 未接入网关,子 agent 模型由官方账号决定");
  }
  EXPECT_EQ(fake_->Requests(), 0u);
}

TEST_F(CalibrationTest, FailuresLeaveTheFileAlone) {
  struct Case {
    std::string name;
    std::function<void(FakeGateway&)> setup;
    std::string reason;
    std::string message;
    size_t probes;
  };
  const Case cases[] = {
      {"401",
       [](FakeGateway& g) { g.perModel["claude-sonnet-4-5"] = {401, R"({"error":{"message":"bad token"}})"}; },
       "auth", "网关拒绝了当前密钥(401),请重新登录或重新填写密钥", 1},
      {"unreachable", [](FakeGateway& g) { g.unreachable = true; }, "no_routable",
       "网关无法连接:http: POST: connect: connection refused", 5},
      {"quota everywhere",
       [](FakeGateway& g) {
         for (auto m : {"claude-sonnet-4-5", "claude-haiku-4-5", "deepseek-chat"}) g.perModel[m] = {429, "slow down"};
       },
       "quota", "额度不足或被限流,请充值/开通套餐后重试", 3},
      {"no channel anywhere",
       [](FakeGateway& g) {
         for (auto m : {"claude-sonnet-4-5", "claude-haiku-4-5", "deepseek-chat"}) g.perModel[m] = {404, ""};
       },
       "no_routable", "网关当前没有任何可用模型线路,请联系服务方或稍后重试", 3},
  };
  for (const auto& c : cases) {
    fake_ = std::make_shared<FakeGateway>();
    c.setup(*fake_);
    relay();
    const std::string before = read();
    Json r = call("CalibrateClaudeCode");
    EXPECT_EQ(r["success"], false) << c.name;
    EXPECT_EQ(r["reason"], c.reason) << c.name;
    EXPECT_EQ(r["message"], c.message) << c.name;
    EXPECT_EQ(r["probes"].size(), c.probes) << c.name;
    EXPECT_FALSE(r.contains("shell")) << c.name;
    EXPECT_EQ(read(), before) << c.name;
  }
  EXPECT_TRUE(entries().empty());

  put("{\"env\": {");
  Json broken = call("CalibrateClaudeCode");
  EXPECT_EQ(broken["reason"], "config_error");
  EXPECT_THAT(broken["message"].get<std::string>(), HasSubstr("拒绝覆盖无法解析的配置文件"));
}

TEST_F(CalibrationTest, OnlyOtherModelsAnswering) {
  fake_->perModel["claude-sonnet-4-5"] = {404, ""};
  fake_->perModel["claude-haiku-4-5"] = {403, ""};
  relay();
  Json c = call("CalibrateClaudeCode");
  EXPECT_EQ(c["reason"], "ok");
  EXPECT_EQ(c["claudeAvailable"], false);
  EXPECT_EQ(c["message"], "首选模型线路暂不可用,已切到实测可用的 deepseek-chat;开通后重新校准即可切回");
  auto tiers = appfiles::ClaudeSettings{path()}.ReadModelTiers();
  ASSERT_TRUE(tiers);
  for (auto key : {"model", "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
                   "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_FABLE_MODEL", "CLAUDE_CODE_SUBAGENT_MODEL"}) {
    EXPECT_EQ((*tiers)[key], "deepseek-chat") << key;
  }
  EXPECT_FALSE(tiers->contains("ANTHROPIC_SMALL_FAST_MODEL"));
}

TEST_F(CalibrationTest, RefusedWithoutThePricingCapability) {
  relay();
  const std::string before = read();
  capability::SetCurrent(capability::Token{"guest", {}});
  Json c = call("CalibrateClaudeCode");
  EXPECT_EQ(c["reason"], "config_error");
  EXPECT_THAT(c["message"].get<std::string>(), HasSubstr("pricing.write"));
  EXPECT_EQ(c["changed"], true);
  EXPECT_EQ(read(), before);
  auto list = entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].outcome, "denied");
  EXPECT_FALSE(list[0].before);
}

TEST_F(CalibrationTest, UndoGoesToTheFileItWasWrittenTo) {
  relay();
  ASSERT_EQ(call("CalibrateClaudeCode")["changed"], true);
  const std::string id = entries()[0].id;
  // Another folder is in force by the time the user undoes.
  const std::string other = JoinPath(tmp_.path(), "other-claude");
  ASSERT_TRUE(MkdirAll(other));
  ASSERT_TRUE(cfgedit::WriteAtomic(JoinPath(other, "settings.json"), R"({"model":"keep"})", 0600));
  pointAt(other);
  ASSERT_TRUE(audit::UndoAuditEntry(services_.auditJournal.get(), id));
  EXPECT_EQ(ReadFile(JoinPath(other, "settings.json")).value_or(""), R"({"model":"keep"})");
  auto tiers = appfiles::ClaudeSettings{path()}.ReadModelTiers();
  ASSERT_TRUE(tiers);
  EXPECT_TRUE(tiers->empty());
}

TEST_F(CalibrationTest, ValuesOfAnotherKindSurviveCalibrationAndUndo) {
  relay(R"(,"ANTHROPIC_DEFAULT_OPUS_MODEL":{"pinned":true},"CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS":1)");
  fake_->betaRefused = true;
  Json c = call("CalibrateClaudeCode");
  ASSERT_EQ(c["reason"], "ok");
  // The toggle is not written over the user's number, so it is not reported either.
  EXPECT_EQ(c["compat"], Json::array());
  EXPECT_EQ(cfgedit::GetJSON(read(), {"env", "ANTHROPIC_DEFAULT_OPUS_MODEL"}), R"({"pinned":true})");
  EXPECT_EQ(cfgedit::GetJSON(read(), {"env", "CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS"}), "1");
  EXPECT_FALSE(entries()[0].after->contains("ANTHROPIC_DEFAULT_OPUS_MODEL"));
  // Nothing the writer would leave alone counts as a change.
  EXPECT_EQ(call("CalibrateClaudeCode")["changed"], false);
  ASSERT_TRUE(audit::UndoAuditEntry(services_.auditJournal.get(), entries()[0].id));
  EXPECT_EQ(cfgedit::GetJSON(read(), {"env", "ANTHROPIC_DEFAULT_OPUS_MODEL"}), R"({"pinned":true})");
  EXPECT_EQ(cfgedit::GetJSON(read(), {"model"}), std::nullopt);
}

TEST_F(CalibrationTest, SubagentSuggestionAndApply) {
  relay();
  EXPECT_EQ(call("SuggestCheaperSubagentModel")["reason"], "not_calibrated");
  ASSERT_EQ(call("CalibrateClaudeCode")["reason"], "ok");
  Json s = call("SuggestCheaperSubagentModel");
  EXPECT_EQ(s, (Json{{"available", true},
                     {"current", "claude-sonnet-4-5"},
                     {"suggested", "claude-haiku-4-5"},
                     {"savingPct", 66.7},
                     {"reason", "ok"},
                     {"message", "子 agent 从 claude-sonnet-4-5 切到 claude-haiku-4-5,输出单价约降 67%(估算)"}}));

  auto refused = table_.Call("ApplySubagentModel", Json::array({"gpt-4o"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "\"gpt-4o\" 不是已实测可用的档位模型,请先运行线路实测");
  EXPECT_FALSE(table_.Call("ApplySubagentModel", Json::array({""})));

  const size_t recorded = entries().size();
  call("ApplySubagentModel", Json::array({"claude-haiku-4-5"}));
  EXPECT_EQ(env("CLAUDE_CODE_SUBAGENT_MODEL"), "claude-haiku-4-5");
  ASSERT_EQ(entries().size(), recorded + 1);
  EXPECT_EQ((*entries()[0].before)["CLAUDE_CODE_SUBAGENT_MODEL"], "claude-sonnet-4-5");
  // Again: already set, nothing written or recorded.
  call("ApplySubagentModel", Json::array({"claude-haiku-4-5"}));
  EXPECT_EQ(entries().size(), recorded + 1);
  EXPECT_EQ(call("SuggestCheaperSubagentModel")["reason"], "already_cheapest");

  // The same undo serves the switch.
  ASSERT_TRUE(audit::UndoAuditEntry(services_.auditJournal.get(), entries()[0].id));
  EXPECT_EQ(env("CLAUDE_CODE_SUBAGENT_MODEL"), "claude-sonnet-4-5");
}

TEST(CalibrationRules, CompatToggles) {
  const std::string key = "CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS";
  struct Case {
    TierMap old;
    bool rejected;
    std::optional<std::string> value;
    std::vector<std::string> compat;
  };
  const Case cases[] = {
      {{}, true, "1", {key + "=1"}},
      {{{key, "1"}}, false, "1", {key + "=1"}},
      {{{key, "0"}}, false, "0", {key + "=0"}},
      {{{key, "0"}}, true, "1", {key + "=1"}},
      {{}, false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    TierMap next{{"model", "m"}};
    EXPECT_EQ(applyCompatToggles(c.old, next, true, c.rejected), c.compat);
    auto it = next.find(key);
    EXPECT_EQ(it == next.end() ? std::nullopt : std::optional<std::string>(it->second), c.value);
    EXPECT_EQ(next["model"], "m");
  }
}

TEST(CalibrationRules, GitBash) {
  const std::string key = "CLAUDE_CODE_GIT_BASH_PATH";
  auto exists = [](std::string_view p) { return p == "/c/Git/bin/bash.exe" || p == "/d/Git/bin/bash.exe"; };
  struct Case {
    std::string configured;
    std::string detected;
    bool onPath;
    std::optional<std::string> value;
    std::string shell;
  };
  const Case cases[] = {
      {"/d/Git/bin/bash.exe", "/c/Git/bin/bash.exe", false, "/d/Git/bin/bash.exe", "git-bash"},
      {"/gone/bash.exe", "/c/Git/bin/bash.exe", false, "/c/Git/bin/bash.exe", "git-bash"},
      {"/gone/bash.exe", "/c/Git/bin/bash.exe", true, std::nullopt, "git-bash"},
      {"/gone/bash.exe", "", false, std::nullopt, "powershell"},
      {"/d/Git/bin/bash.exe", "", false, "/d/Git/bin/bash.exe", "powershell"},
      {"", "", false, std::nullopt, "powershell"},
  };
  for (const auto& c : cases) {
    TierMap old;
    if (!c.configured.empty()) old[key] = c.configured;
    TierMap next = old;
    EXPECT_EQ(applyGitBash(old, next, c.detected, c.onPath, exists), c.shell) << c.configured << c.detected;
    auto it = next.find(key);
    EXPECT_EQ(it == next.end() ? std::nullopt : std::optional<std::string>(it->second), c.value)
        << c.configured << " " << c.detected;
  }
}

TEST(CalibrationRules, ExplainUnroutable) {
  auto p = [](std::string status, std::string detail = "") { return claudetier::Probe{"m", status, 0, detail, 0}; };
  struct Case {
    std::vector<claudetier::Probe> probes;
    std::string reason;
    std::string message;
  };
  const Case cases[] = {
      {{}, "no_routable", "网关没有可探测的模型"},
      {{p("quota"), p("auth")}, "auth", "网关拒绝了当前密钥(401),请重新登录或重新填写密钥"},
      {{p("error"), p("quota")}, "quota", "额度不足或被限流,请充值/开通套餐后重试"},
      {{p("error", "first"), p("error", "last")}, "no_routable", "网关无法连接:last"},
      {{p("error"), p("no_channel")}, "no_routable", "网关当前没有任何可用模型线路,请联系服务方或稍后重试"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(explainUnroutable(c.probes), std::make_pair(c.reason, c.message)) << c.message;
  }
}

TEST(CalibrationRules, SameStringMap) {
  EXPECT_TRUE(sameStringMap({}, {}));
  EXPECT_TRUE(sameStringMap({{"a", "1"}}, {{"a", "1"}}));
  EXPECT_FALSE(sameStringMap({{"a", "1"}}, {{"a", "2"}}));
  EXPECT_FALSE(sameStringMap({{"a", "1"}}, {{"b", "1"}}));
  EXPECT_FALSE(sameStringMap({{"a", ""}}, {}));
}

TEST(CalibrationRules, CheaperSubagentModel) {
  struct Case {
    TierMap tiers;
    std::string reason;
    std::string current;
    std::string suggested;
    double saving;
  };
  const Case cases[] = {
      {{{"CLAUDE_CODE_SUBAGENT_MODEL", "claude-opus-4-5"}, {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "claude-haiku-4-5"}},
       "ok", "claude-opus-4-5", "claude-haiku-4-5", 80},
      // 1 - 1.1/15 = 92.67 %: one decimal.
      {{{"model", "claude-sonnet-4-5"}, {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "deepseek-chat"}},
       "ok", "claude-sonnet-4-5", "deepseek-chat", 92.7},
      // Equal prices: the earlier key wins.
      {{{"CLAUDE_CODE_SUBAGENT_MODEL", "claude-opus-4-5"},
        {"model", "claude-sonnet-4-6"},
        {"ANTHROPIC_DEFAULT_SONNET_MODEL", "claude-sonnet-4-5"}},
       "ok", "claude-opus-4-5", "claude-sonnet-4-6", 40},
      // A model the table does not know costs the fallback price.
      {{{"CLAUDE_CODE_SUBAGENT_MODEL", "house-model"}, {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "claude-haiku-4-5"}},
       "ok", "house-model", "claude-haiku-4-5", 66.7},
      {{{"CLAUDE_CODE_SUBAGENT_MODEL", "claude-haiku-4-5"}, {"model", "claude-sonnet-4-5"}},
       "already_cheapest", "claude-haiku-4-5", "", 0},
      // Only the candidate keys count as tested models.
      {{{"CLAUDE_CODE_SUBAGENT_MODEL", "claude-sonnet-4-5"}, {"ANTHROPIC_SMALL_FAST_MODEL", "claude-haiku-4-5"}},
       "already_cheapest", "claude-sonnet-4-5", "", 0},
      {{{"CLAUDE_CODE_SUBAGENT_MODEL", ""}}, "not_calibrated", "", "", 0},
  };
  for (const auto& c : cases) {
    auto s = cheaperSubagentModel(c.tiers);
    EXPECT_EQ(s.Reason, c.reason) << c.current;
    EXPECT_EQ(s.Current, c.current);
    EXPECT_EQ(s.Suggested, c.suggested) << c.current;
    EXPECT_EQ(s.Available, c.reason == "ok");
    EXPECT_DOUBLE_EQ(s.SavingPct, c.saving) << c.current;
  }
  EXPECT_EQ(cheaperSubagentModel({{"CLAUDE_CODE_SUBAGENT_MODEL", "claude-opus-4-5"},
                                  {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "claude-haiku-4-5"}})
                .Message,
            "子 agent 从 claude-opus-4-5 切到 claude-haiku-4-5,输出单价约降 80%(估算)");
  EXPECT_EQ(Json(cheaperSubagentModel({})).dump(),
            R"({"available":false,"current":"","savingPct":0.0,"reason":"not_calibrated","message":"尚未校准 Quarn 线路,先运行「线路实测」再切换子 agent 模型"})");
}

}  // namespace
}  // namespace deck::app::calibration
