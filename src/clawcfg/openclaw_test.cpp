#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/testutil.h"
#include "clawcfg/clawcfg.h"

namespace deck::clawcfg {
namespace {

class OpenClawPlan : public ::testing::Test {
 protected:
  std::string file() const { return dir_.path() + "/.openclaw/openclaw.json"; }
  void Put(const std::string& text) {
    std::filesystem::create_directories(dir_.path() + "/.openclaw");
    std::ofstream(file(), std::ios::binary) << text;
  }
  json::Value Run(const planArgs& args) {
    auto plan = planOpenClaw(dir_.path(), args);
    EXPECT_TRUE(plan) << plan.error().message();
    if (!plan) return {};
    EXPECT_EQ(plan->Tool, "openclaw");
    EXPECT_TRUE(applyClawPlan(*plan));
    auto tree = parseJSONObject("f", ReadFile(plan->Writes.at(0).Path).value_or(""));
    EXPECT_TRUE(tree);
    return tree ? *tree : json::Value();
  }
  static std::string At(const json::Value& v, std::initializer_list<std::string_view> path) {
    const json::Value* cur = &v;
    for (auto k : path) {
      cur = cur->FindLast(k);
      if (!cur) return "<none>";
    }
    return cur->is_string() ? cur->text() : json::Encode(*cur);
  }
  testutil::TempDir dir_;
  testutil::ScopedEnv noOverride_{"OPENCLAW_CONFIG_PATH", std::nullopt};
};

TEST_F(OpenClawPlan, ConnectWritesProviderAndPrimaryKeepingOtherMembers) {
  Put(R"({"gateway": {"port": 18789}, "models": {"providers": {"other": {"baseUrl": "https://x"}}}})");
  auto tree = Run({true, "http://127.0.0.1:19090//", "sk-deck-k1", ""});
  EXPECT_EQ(At(tree, {"gateway", "port"}), "18789");
  EXPECT_EQ(At(tree, {"models", "providers", "other", "baseUrl"}), "https://x");
  EXPECT_EQ(At(tree, {"models", "providers", "kavra-deck", "baseUrl"}), "http://127.0.0.1:19090");
  EXPECT_EQ(At(tree, {"models", "providers", "kavra-deck", "api"}), "anthropic-messages");
  EXPECT_EQ(At(tree, {"models", "providers", "kavra-deck", "apiKey"}), "sk-deck-k1");
  EXPECT_EQ(At(tree, {"models", "providers", "kavra-deck", "models"}),
            R"([{"id":"claude-sonnet-4-20250514","name":"claude-sonnet-4-20250514"}])");
  EXPECT_EQ(At(tree, {"agents", "defaults", "model", "primary"}), "kavra-deck/claude-sonnet-4-20250514");

  // A model change reuses the endpoint, keeps the key and adds the model once.
  tree = Run({false, "", "", "claude-opus-4"});
  tree = Run({false, "", "", "claude-opus-4"});
  EXPECT_EQ(At(tree, {"models", "providers", "kavra-deck", "baseUrl"}), "http://127.0.0.1:19090");
  EXPECT_EQ(At(tree, {"models", "providers", "kavra-deck", "apiKey"}), "sk-deck-k1");
  EXPECT_EQ(At(tree, {"models", "providers", "kavra-deck", "models"}),
            R"([{"id":"claude-sonnet-4-20250514","name":"claude-sonnet-4-20250514"},)"
            R"({"id":"claude-opus-4","name":"claude-opus-4"}])");
  EXPECT_EQ(At(tree, {"agents", "defaults", "model", "primary"}), "kavra-deck/claude-opus-4");
}

// The user's own layout: keys out of byte order, tab indentation. A connect
// adds its provider and default model and leaves every other member's bytes.
TEST_F(OpenClawPlan, ConnectKeepsEveryOtherLineOfTheUsersFile) {
  Put("{\n"
      "\t\"gateway\": {\"port\": 18789, \"bind\": \"loopback\"},\n"
      "\t\"agents\": {\"defaults\": {\"workspace\": \"~/w\"}},\n"
      "\t\"channels\": {\"telegram\": {\"enabled\": false}}\n"
      "}\n");
  Run({true, "http://127.0.0.1:19090", "sk-deck-k1", ""});
  EXPECT_EQ(*ReadFile(file()),
            "{\n"
            "\t\"gateway\": {\"port\": 18789, \"bind\": \"loopback\"},\n"
            "\t\"agents\": {\"defaults\": {\"workspace\": \"~/w\", \"model\": "
            "{\"primary\":\"kavra-deck/claude-sonnet-4-20250514\"}}},\n"
            "\t\"channels\": {\"telegram\": {\"enabled\": false}},\n"
            "\t\"models\": {\n"
            "\t\t\"providers\": {\n"
            "\t\t\t\"kavra-deck\": {\n"
            "\t\t\t\t\"baseUrl\": \"http://127.0.0.1:19090\",\n"
            "\t\t\t\t\"api\": \"anthropic-messages\",\n"
            "\t\t\t\t\"apiKey\": \"sk-deck-k1\",\n"
            "\t\t\t\t\"models\": [\n"
            "\t\t\t\t\t{\n"
            "\t\t\t\t\t\t\"id\": \"claude-sonnet-4-20250514\",\n"
            "\t\t\t\t\t\t\"name\": \"claude-sonnet-4-20250514\"\n"
            "\t\t\t\t\t}\n"
            "\t\t\t\t]\n"
            "\t\t\t}\n"
            "\t\t}\n"
            "\t}\n"
            "}\n");
}

TEST_F(OpenClawPlan, LegacyProviderIsRemovedOnlyWhenWeWroteIt) {
  struct Case {
    const char* name;
    const char* provider;
    bool removed;
    const char* key;  // apiKey afterwards
  };
  const Case cases[] = {
      {"loopback base, any port", R"({"type":"anthropic","api_key":"mine-1","base_url":"http://localhost:4000/","model":"m"})",
       true, "mine-1"},
      {"own key prefix", R"({"api_key":"sk-deck-old","base_url":"https://api.example.com"})", true, "sk-deck-old"},
      {"one more member", R"({"type":"anthropic","api_key":"sk-deck-old","base_url":"http://localhost:4000","extra":1})",
       false, "<none>"},
      {"foreign base", R"({"api_key":"sk-real","base_url":"https://api.example.com"})", false, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path() + "/.openclaw");
    Put(std::string(R"({"provider": )") + c.provider + "}");
    auto tree = Run({true, "http://127.0.0.1:19090", "", ""});
    EXPECT_EQ(At(tree, {"provider"}) == "<none>", c.removed);
    EXPECT_EQ(At(tree, {"models", "providers", "kavra-deck", "apiKey"}), c.key);
  }
}

TEST_F(OpenClawPlan, ModelModeCases) {
  // A text primary naming our provider becomes an object with the new model.
  Put(R"({"models":{"providers":{"kavra-deck":{"baseUrl":"http://127.0.0.1:19090"}}},
          "agents":{"defaults":{"model":"kavra-deck/old-model"}}})");
  auto tree = Run({false, "", "", "new-model"});
  EXPECT_EQ(At(tree, {"agents", "defaults", "model"}), R"({"primary":"kavra-deck/new-model"})");

  // Without a connect first, a model change is refused and nothing is written.
  std::filesystem::remove_all(dir_.path() + "/.openclaw");
  Put(R"({"agents":{}})");
  auto plan = planOpenClaw(dir_.path(), {false, "", "", "m"});
  ASSERT_FALSE(plan);
  EXPECT_NE(plan.error().message().find("还没有接入网关"), std::string::npos);

  // Our entry present but not an object is never touched.
  Put(R"({"models":{"providers":{"kavra-deck":null}}})");
  plan = planOpenClaw(dir_.path(), {true, "http://127.0.0.1:19090", "k", ""});
  ASSERT_FALSE(plan);
  EXPECT_NE(plan.error().message().find("models.providers.kavra-deck 不是对象"), std::string::npos);
}

TEST_F(OpenClawPlan, CommentedFileIsNotStrictJSONAndTheOverridePathIsTrimmed) {
  const std::string other = dir_.path() + "/elsewhere/oc.json";
  testutil::ScopedEnv env("OPENCLAW_CONFIG_PATH", "  " + other + "  ");
  std::filesystem::create_directories(dir_.path() + "/elsewhere");
  std::ofstream(other, std::ios::binary) << "{\n  // mine\n  \"a\": 1\n}\n";
  auto plan = planOpenClaw(dir_.path(), {true, "http://127.0.0.1:19090", "k", ""});
  ASSERT_FALSE(plan);
  const auto* ns = plan.error().As<notStrictJSONError>();
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(ns->path, other);

  std::ofstream(other, std::ios::binary | std::ios::trunc) << "{}";
  auto tree = Run({true, "http://127.0.0.1:19090", "k", ""});
  EXPECT_EQ(At(tree, {"models", "providers", "kavra-deck", "apiKey"}), "k");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST(OpenClawBatch, ContentIsOneLineInFixedOrder) {
  EXPECT_EQ(openClawBatchFileJSON("http://h:1", "", "M"),
            R"([{"path":"models.providers.kavra-deck.baseUrl","value":"http://h:1"},)"
            R"({"path":"models.providers.kavra-deck.api","value":"anthropic-messages"},)"
            R"({"path":"models.providers.kavra-deck.models","value":[{"id":"M","name":"M"}]},)"
            R"({"path":"agents.defaults.model.primary","value":"kavra-deck/M"}])"
            "\n");
  const std::string withKey = openClawBatchFileJSON("http://h:1", "k<&>", "M");
  EXPECT_NE(withKey.find(R"({"path":"models.providers.kavra-deck.apiKey","value":"k<&>"},{"path":"agents)"),
            std::string::npos);
}

}  // namespace
}  // namespace deck::clawcfg
