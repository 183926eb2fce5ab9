// Gateway settings saves in the audit journal: the tokens sealed, the undo.
#include "app/gateway/gateway_audit.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/gateway/register.h"
#include "app/services.h"
#include "audit/audit.h"
#include "base/testutil.h"
#include "gateway/server.h"

namespace deck::app {
namespace {

using Json = nlohmann::ordered_json;

TEST(GatewaySettingsAudit, ASaveIsJournalledWithSealedTokensAndUndone) {
  testutil::TempDir dir{"gateway-audit"};
  std::FILE* sink = std::fopen("/dev/null", "w");
  auto app = App::NewAppIn(dir.path(), "1.2.3", sink);
  std::fclose(sink);
  SetCore(&app->services());
  bind::BindingTable table;
  ASSERT_TRUE(RegisterGatewayBindings(table));
  audit::Journal* journal = app->services().auditJournal.get();
  gateway::Server* gw = app->services().gatewaySrv.get();
  ASSERT_TRUE(journal && gw);

  ASSERT_TRUE(table.Call("SaveGatewayConfig", Json::array({Json{{"port", 19111}, {"userToken", "sk-up-old"},
                                                                {"fallbacks", {{{"name", "f"}, {"url", "http://f"},
                                                                                {"token", "sk-fb-1"}, {"priority", 1}}}}}})));
  ASSERT_TRUE(table.Call("SaveGatewayConfig", Json::array({Json{{"port", 19222}, {"userToken", "sk-up-new"}}})));
  auto list = journal->List(0, audit::Filter{.operation = std::string(kGatewaySettingsOp)});
  ASSERT_EQ(list.size(), 2u);
  const audit::Entry& e = list.front();
  EXPECT_TRUE(e.reversible);
  const std::string text = audit::EntryToJSON(e).dump();
  for (const char* secret : {"sk-up-old", "sk-up-new", "sk-fb-1"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_EQ((*e.before)["port"], 19111);
  EXPECT_EQ((*e.after)["port"], 19222);

  ASSERT_TRUE(journal->Undo(e.id));
  EXPECT_EQ(gw->GetConfig().Port, 19111);
  EXPECT_EQ(gw->GetConfig().UserToken, "sk-up-old");
  ASSERT_EQ(gw->GetConfig().Fallbacks.size(), 1u);
  EXPECT_EQ(gw->GetConfig().Fallbacks[0].Token, "sk-fb-1");
  app.reset();
  SetCore(nullptr);
}

TEST(GatewaySettingsAudit, SealedFormRoundTrips) {
  Json cfg = {{"port", 1}, {"userToken", ""}, {"fallbacks", {{{"name", "a"}, {"token", "t"}}}}};
  Json sealed = GatewaySettingsAuditValue(cfg);
  EXPECT_FALSE(sealed.contains("userToken"));
  EXPECT_FALSE(sealed.contains("userTokenSealed"));  // nothing to seal
  EXPECT_FALSE(sealed["fallbacks"][0].contains("token"));
  auto back = GatewaySettingsFromAuditValue(sealed);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, (Json{{"port", 1}, {"fallbacks", {{{"name", "a"}, {"token", "t"}}}}, {"userToken", ""}}));
}

}  // namespace
}  // namespace deck::app
