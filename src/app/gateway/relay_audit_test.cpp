// Channel, mapping and routing changes in the audit journal: what each entry
// holds (never a key in clear) and what its undo puts back.
#include "app/gateway/relay_audit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/gateway/register.h"
#include "app/services.h"
#include "audit/audit.h"
#include "base/files.h"
#include "base/testutil.h"
#include "relay/router.h"

namespace deck::app {
namespace {

using Json = nlohmann::ordered_json;

class RelayAuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::FILE* sink = std::fopen("/dev/null", "w");
    app_ = App::NewAppIn(dir_.path(), "1.2.3", sink);
    std::fclose(sink);
    SetCore(&app_->services());
    ASSERT_TRUE(RegisterGatewayBindings(table_));
    ASSERT_TRUE(journal());
    ASSERT_TRUE(app_->services().relayRouter);
    ASSERT_TRUE(journal()->IsReversible(kChannelSaveOp));
  }
  void TearDown() override {
    app_.reset();
    SetCore(nullptr);
  }
  Result<Json> Call(std::string_view method, Json args = Json::array()) { return table_.Call(method, args); }
  audit::Journal* journal() { return app_->services().auditJournal.get(); }
  relay::Store& store() { return *app_->services().relayStore; }
  relay::Router& router() { return *app_->services().relayRouter; }
  // The newest entry of the operation.
  audit::Entry Last(std::string_view op) {
    auto list = journal()->List(0, audit::Filter{.operation = std::string(op)});
    EXPECT_FALSE(list.empty()) << op;
    return list.empty() ? audit::Entry{} : list.front();
  }
  std::optional<Json> Channel(const std::string& id) {
    auto list = Call("GetRelayEndpoints");
    if (!list) return std::nullopt;
    for (const auto& c : *list) {
      if (c["id"] == id) return c;
    }
    return std::nullopt;
  }
  static Json Ch(std::string id, std::string url, std::string key) {
    return {{"id", id},         {"name", "Mine"},
            {"kind", "custom"}, {"url", url},
            {"apiKey", key},    {"extraKeys", {"sk-extra-9"}},
            {"extraBody", {{"metadata", {{"token", "body-secret-7"}}}}}};
  }

  testutil::TempDir dir_{"relay-audit"};
  std::unique_ptr<App> app_;
  bind::BindingTable table_;
};

TEST_F(RelayAuditTest, ChannelSaveIsJournalledWithSealedKeysAndItsUndoPutsTheOldChannelBack) {
  ASSERT_TRUE(Call("SaveRelayEndpoint", Json::array({Ch("mine", "https://a.example/v1", "sk-secret-1")})));
  ASSERT_TRUE(Call("SaveRelayEndpoint", Json::array({Ch("mine", "https://b.example/v1", "sk-secret-2")})));
  const audit::Entry edit = Last(kChannelSaveOp);
  EXPECT_EQ(edit.target, "Mine");
  EXPECT_TRUE(edit.reversible);
  // Neither key is anywhere in the entry, in memory or in the day file.
  const std::string text = audit::EntryToJSON(edit).dump();
  for (const char* secret : {"sk-secret-1", "sk-secret-2", "sk-extra-9", "body-secret-7"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  auto day = ReadFile(journal()->DayFilePath(edit.timestamp));
  ASSERT_TRUE(day);
  EXPECT_EQ(day->find("sk-secret"), std::string::npos);
  EXPECT_EQ(day->find("body-secret"), std::string::npos);
  ASSERT_TRUE(edit.before);
  EXPECT_TRUE((*edit.before)["apiKeySealed"].is_string());

  ASSERT_TRUE(journal()->Undo(edit.id)) << "undo";
  auto back = Channel("mine");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["url"], "https://a.example/v1");
  EXPECT_EQ((*back)["apiKey"], "sk-secret-1");
  EXPECT_EQ((*back)["extraKeys"], Json::array({"sk-extra-9"}));
  EXPECT_EQ((*back)["extraBody"], (Json{{"metadata", {{"token", "body-secret-7"}}}}));

  // The first save made the channel: its undo removes it.
  const auto saves = journal()->List(0, audit::Filter{.operation = std::string(kChannelSaveOp)});
  ASSERT_GE(saves.size(), 2u);
  const audit::Entry created = saves[saves.size() - 1];
  EXPECT_FALSE(created.before);
  ASSERT_TRUE(journal()->Undo(created.id));
  EXPECT_FALSE(Channel("mine"));
}

TEST_F(RelayAuditTest, ANewChannelsEntryNamesTheIdTheStoreGaveIt) {
  Json ch = Ch("", "https://n.example", "sk-n");
  ASSERT_TRUE(Call("SaveRelayEndpoint", Json::array({ch})));
  const audit::Entry e = Last(kChannelSaveOp);
  ASSERT_TRUE(e.after);
  const std::string id = (*e.after)["id"];
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(Channel(id));
  ASSERT_TRUE(journal()->Undo(e.id));
  EXPECT_FALSE(Channel(id));
}

TEST_F(RelayAuditTest, DeletingAChannelTakesItsMappingsAndRulesAndTheUndoBringsThemBack) {
  ASSERT_TRUE(Call("SaveRelayEndpoint", Json::array({Ch("gone", "https://g.example", "sk-g")})));
  ASSERT_TRUE(Call("SaveRelayEndpoint", Json::array({Ch("stay", "https://s.example", "sk-s")})));
  ASSERT_TRUE(Call("SaveToolRelayMapping", Json::array({Json{{"claude", "gone"}, {"codex", "stay"}}})));
  ASSERT_TRUE(Call("SaveRoutingRules", Json::array({Json::array({Json{{"name", "big to gone"}, {"minTokens", 1000},
                                                                      {"preferEndpointID", "gone"}}})})));

  auto r = Call("DeleteRelayEndpoint", Json::array({"gone"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["removedTools"], Json::array({"claude"}));
  EXPECT_EQ((*r)["removedRules"], Json::array({"big to gone"}));
  EXPECT_EQ(*Call("GetToolRelayMapping"), (Json{{"codex", "stay"}}));
  EXPECT_TRUE(router().Rules().empty());
  EXPECT_FALSE(Channel("gone"));

  const audit::Entry del = Last(kChannelDeleteOp);
  EXPECT_EQ(audit::EntryToJSON(del).dump().find("sk-g"), std::string::npos);
  ASSERT_TRUE(journal()->Undo(del.id));
  auto back = Channel("gone");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["apiKey"], "sk-g");
  EXPECT_EQ(*Call("GetToolRelayMapping"), (Json{{"claude", "gone"}, {"codex", "stay"}}));
  ASSERT_EQ(router().Rules().size(), 1u);
  EXPECT_EQ(router().Rules()[0].PreferEndpointID, "gone");
}

TEST_F(RelayAuditTest, MappingRoutingAndRulesSavesAreUndone) {
  ASSERT_TRUE(Call("SaveRelayEndpoint", Json::array({Ch("a", "https://a.example", "sk-a")})));
  struct Case {
    std::string_view op;
    std::function<void()> change;
    std::function<bool()> back;  // the state before the change holds again
  } cases[] = {
      {kMappingSaveOp, [&] { ASSERT_TRUE(Call("SaveToolRelayMapping", Json::array({Json{{"claude", "a"}}}))); },
       [&] { return *Call("GetToolRelayMapping") == Json::object(); }},
      {kRoutingSaveOp,
       [&] { ASSERT_TRUE(Call("SaveRoutingSettings", Json::array({Json{{"strategy", "order"}, {"order", {"a"}}}}))); },
       [&] { return router().Settings().Order.empty(); }},
      {kRulesSaveOp,
       [&] {
         ASSERT_TRUE(Call("SaveRoutingRules", Json::array({Json::array({Json{{"name", "r"}, {"matchTool", "claude"},
                                                                             {"preferEndpointID", "a"}}})})));
       },
       [&] { return router().Rules().empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op));
    c.change();
    ASSERT_FALSE(c.back());
    const audit::Entry e = Last(c.op);
    EXPECT_TRUE(e.reversible);
    ASSERT_TRUE(journal()->Undo(e.id));
    EXPECT_TRUE(c.back());
  }
}

}  // namespace
}  // namespace deck::app
