#include "app/bindings.h"
#include "app/system/register.h"

#include <gtest/gtest.h>

#include "app/services.h"
#include "base/strings.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

TEST(Bindings, SystemInfoThroughTheTable) {
  bind::BindingTable table;
  ASSERT_TRUE(RegisterAllBindings(table));
  auto got = table.Call("GetSystemInfo", bind::Json::array());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->dump(), R"({"appVersion":")" DECK_TEST_VERSION R"(","os":"linux","arch":"amd64"})");

  auto ts = table.TypeScript();
  ASSERT_TRUE(ts);
  EXPECT_NE(ts->find("export interface SystemInfo {\n  appVersion: string\n  os: string\n  arch: string\n}\n"),
            std::string::npos)
      << *ts;
  EXPECT_NE(ts->find("  GetSystemInfo(): SystemInfo\n"), std::string::npos) << *ts;
}

TEST(Bindings, AppRegistryMethods) {
  bind::BindingTable table;
  ASSERT_TRUE(RegisterAllBindings(table));
  auto call = [&](std::string_view method, const char* args) { return table.Call(method, bind::Json::parse(args)); };

  // Without a registry: null, zero, and the four changes refused.
  EXPECT_EQ(call("GetRegisteredApps", "[]")->dump(), "null");
  EXPECT_EQ(call("GetRegisteredApp", R"(["codex"])")->dump(), "null");
  EXPECT_EQ(call("GetConnectedAppCount", "[]")->dump(), "0");
  for (auto [method, args] : {std::pair{"RegisterApp", R"(["a","",""])"},
                              {"DeleteApp", R"(["a"])"},
                              {"ResetAppToken", R"(["a"])"},
                              {"SetAppConnected", R"(["a",true])"}}) {
    auto r = call(method, args);
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().message(), "app registry not initialized") << method;
  }

  testutil::TempDir dir;
  Services services;
  services.appRegistry = appreg::NewRegistry(dir.path()).registry;
  SetCore(&services);
  auto apps = call("GetRegisteredApps", "[]");
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->size(), 15u);
  // Tokens travel in clear; the keys are those of the file.
  const bind::Json& first = (*apps)[0];
  EXPECT_TRUE(HasPrefix(first["token"].get<std::string>(), "sk-deck-"));
  EXPECT_FALSE(first.contains("ownerEmployeeId"));
  EXPECT_EQ(first["lastSeenAt"], "0001-01-01T00:00:00Z");

  const std::string old = (*call("GetRegisteredApp", R"(["codex"])"))["token"];
  auto fresh = call("ResetAppToken", R"(["codex"])");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get<std::string>(), old);
  EXPECT_EQ(services.appRegistry->LookupByToken(old), "");
  EXPECT_EQ(services.appRegistry->LookupByToken(fresh->get<std::string>()), "codex");

  auto app = call("RegisterApp", R"(["Mine","i","d"])");
  ASSERT_TRUE(app);
  EXPECT_EQ((*app)["tier"], 4);
  EXPECT_EQ(call("GetConnectedAppCount", "[]")->dump(), "1");
  ASSERT_TRUE(
      call("SetAppConnected", (std::string(R"([")") + (*app)["id"].get<std::string>() + R"(",false])").c_str()));
  EXPECT_EQ(call("GetConnectedAppCount", "[]")->dump(), "0");
  EXPECT_EQ(call("DeleteApp", R"(["codex"])").error().message(), "cannot delete builtin app \"codex\"");
  SetCore(nullptr);

  auto ts = table.TypeScript();
  ASSERT_TRUE(ts);
  EXPECT_NE(ts->find("GetRegisteredApps(): RegisteredApp[] | null"), std::string::npos) << *ts;
}

}  // namespace
}  // namespace deck::app
