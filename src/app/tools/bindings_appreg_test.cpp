// The connected apps' methods: the name checks and the journal entries of
// registering, resetting a token and deleting, none holding a token.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/services.h"
#include "app/tools/register.h"
#include "appreg/appreg.h"
#include "audit/audit.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

using Json = bind::Json;

TEST(AppRegistryBindings, NamesAreCheckedAndEveryChangeIsJournalledWithoutItsToken) {
  testutil::TempDir dir{"appreg-bindings"};
  Services core;
  core.appRegistry = std::move(appreg::NewRegistry(dir.path()).registry);
  auto journal = audit::NewJournal(dir.path());
  ASSERT_TRUE(journal);
  core.auditJournal = std::move(*journal);
  SetCore(&core);
  bind::BindingTable table;
  ASSERT_TRUE(RegisterAppRegistryBindings(table));

  for (const char* bad : {"", "   ", "Claude Code"}) {
    auto r = table.Call("RegisterApp", Json::array({bad, "", ""}));
    EXPECT_FALSE(r) << bad;
  }
  auto app = table.Call("RegisterApp", Json::array({"  Build bot ", "", ""}));
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ((*app)["name"], "Build bot");
  const std::string id = (*app)["id"];
  const std::string first = (*app)["token"];
  auto fresh = table.Call("ResetAppToken", Json::array({id}));
  ASSERT_TRUE(fresh);
  const std::string second = *fresh;
  ASSERT_TRUE(table.Call("DeleteApp", Json::array({id})));

  auto entries = core.auditJournal->List(0, {});
  std::vector<std::string> ops;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->outcome == audit::kOutcomeOK) ops.push_back(it->operation);
    const std::string text = audit::EntryToJSON(*it).dump();
    EXPECT_EQ(text.find(first), std::string::npos) << text;
    EXPECT_EQ(text.find(second), std::string::npos) << text;
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"app.register", "app.token.reset", "app.delete"}));
  EXPECT_EQ(entries.front().target, "Build bot");
  SetCore(nullptr);
}

}  // namespace
}  // namespace deck::app
