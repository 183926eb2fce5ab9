#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/siblings/register.h"
#include "appconfig/settings.h"
#include "base/files.h"
#include "base/json.h"
#include "secretbox/secretbox.h"
#include "wardle/fake_sentinel_test.h"

namespace deck::app {
namespace {

namespace fs = std::filesystem;
using wardle::fake::FakeSentinel;

void setMode(const std::string& mode) {
  auto path = appconfig::SettingsPath();
  ASSERT_TRUE(path.has_value());
  fs::create_directories(fs::path(*path).parent_path());
  std::ofstream(*path, std::ios::trunc) << R"({"schemaVersion": 1, "appMode": ")" << mode << R"("})";
}

const std::string kHealth =
    R"({"ok":true,"service":"kavra-wardle","accepted_terms":true,"policy":{"mode":"off"},"time":"2026-12-17T10:00:00Z"})";

TEST(WardleMethods, EndUserModeTouchesNothing) {
  FakeSentinel fake({{"/v1/health", {200, kHealth}}});
  ASSERT_TRUE(fake.ok());
  ASSERT_TRUE(wardle::SaveConfig(fake.url(), ""));
  const std::string before = ReadFile(wardle::ConfigPath()).value_or("");
  setMode("enduser");

  for (const auto& r : {WardleDetect(), WardleStatus(), WardleRefresh()}) {
    EXPECT_TRUE(r.Locked);
    EXPECT_EQ(r.Notes, std::vector<std::string>{"白标模式下不提供局域网哨兵功能"});
    EXPECT_EQ(r.BaseURL, "");
    EXPECT_FALSE(r.Reachable);
  }
  std::vector<std::string> errors = {
      WardleGetConfig().error().message(),         WardleSaveConfig("http://x", "t").error().message(),
      WardleAcceptTerms().error().message(),       WardleSetPolicyMode("monitor").error().message(),
      WardleRefreshInventory().error().message(),
  };
  for (const auto& e : errors) EXPECT_EQ(e, "白标模式下不提供局域网哨兵功能");
  EXPECT_TRUE(fake.seen().empty());
  EXPECT_EQ(ReadFile(wardle::ConfigPath()).value_or(""), before);

  setMode("personal");
  wardle::Report r = WardleDetect();
  EXPECT_TRUE(r.Reachable);
  EXPECT_EQ(fake.seen().size(), 1u);
}

TEST(WardleMethods, AcceptTermsKeepsTheIssuedTokenSealed) {
  setMode("personal");
  FakeSentinel fake({{"/v1/accept-terms", {200, R"({"ok":true,"enrollToken":"wt-issued-1"})"}},
                     {"/v1/policy", {200, R"({"mode":"monitor","capturePayload":false})"}}});
  ASSERT_TRUE(fake.ok());
  ASSERT_TRUE(wardle::SaveConfig(fake.url() + "//", "old-token"));
  auto cfg = WardleAcceptTerms();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Token, "wt-issued-1");
  EXPECT_EQ(cfg->BaseURL, fake.url() + "//");
  const std::string text = ReadFile(wardle::ConfigPath()).value_or("");
  EXPECT_EQ(text.find("wt-issued-1"), std::string::npos);
  EXPECT_NE(text.find("sbx1:"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(wardle::ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto p = WardleSetPolicyMode("monitor");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Mode, "monitor");
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].auth, "");  // the terms are asked for without the old token
  EXPECT_EQ(seen[1].auth, "Bearer wt-issued-1");
  EXPECT_EQ(*json::Unmarshal(seen[1].body), nlohmann::ordered_json::parse(R"({"mode":"monitor","capturePayload":false})"));

  auto got = WardleGetConfig();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Token, "wt-issued-1");
}

TEST(OrvekMethods, ReachTheOverrideInEveryMode) {
  setMode("enduser");
  auto restore = SetEnvLookupForTest([](std::string_view name) -> std::optional<std::string> {
    if (name == "KAVRA_ORVEK_URL") return "http://127.0.0.1:1/";
    if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
    return std::nullopt;
  });
  auto st = OrvekStatus();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Online);
  EXPECT_EQ(st->BaseURL, "http://127.0.0.1:1");
  EXPECT_EQ(st->Detail.rfind("unreachable: ", 0), 0u) << st->Detail;
  EXPECT_FALSE(OrvekSubmitRun("nightly", "", 0));
}

}  // namespace
}  // namespace deck::app
