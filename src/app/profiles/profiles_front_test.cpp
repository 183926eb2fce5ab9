#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "app/profiles/register.h"
#include "app/services.h"
#include "appconfig/settings.h"
#include "atomicfile/atomicfile.h"
#include "relay/store.h"
#include "base/files.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

template <class T>
Result<void> Void(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

class ProfilesFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ResetProfilesForTest();
    savedDir_ = profilesDataDir;
    savedApplier_ = teampackApplier;
    savedHome_ = profilesHomeDir;
    profilesDataDir = [this] { return tmp_.path() + "/data"; };
    profilesHomeDir = [this]() -> Result<std::string> { return tmp_.path() + "/home"; };
    teampackApplier = []() -> Result<std::shared_ptr<const configapply::Applier>> {
      return std::shared_ptr<const configapply::Applier>();
    };
  }
  void TearDown() override {
    profilesDataDir = savedDir_;
    teampackApplier = savedApplier_;
    profilesHomeDir = savedHome_;
    ResetProfilesForTest();
    SetLock(false);
  }

  static void SetLock(bool on) {
    auto s = appconfig::LoadAppSettings();
    ASSERT_TRUE(s);
    s->appMode = on ? "enduser" : "personal";
    s->lockedHubUrl = on ? "https://hub.example.invalid" : "";
    if (!on) {
      // Leaving the lock is refused by the settings themselves; start over.
      auto path = appconfig::SettingsPath();
      ASSERT_TRUE(path);
      std::remove(path->c_str());
      return;
    }
    ASSERT_TRUE(appconfig::SaveAppSettings(&*s));
  }

  testutil::TempDir tmp_{"profiles-front"};
  decltype(profilesDataDir) savedDir_;
  decltype(teampackApplier) savedApplier_;
  decltype(profilesHomeDir) savedHome_;
};

TEST_F(ProfilesFrontTest, WhiteLabelLockRefusesEditingButNotReading) {
  auto saved = SaveProfile({.Name = "a"});
  ASSERT_TRUE(saved) << saved.error().message();
  SetLock(true);
  ASSERT_TRUE(teampackLocked());
  const std::vector<std::pair<std::string, Result<void>>> calls = {
      {"SaveCurrentAsProfile", Void(SaveCurrentAsProfile("x"))},
      {"SaveProfile", Void(SaveProfile({.Name = "b"}))},
      {"DeleteProfile", DeleteProfile(saved->ID)},
      {"DiscardProfileState", DiscardProfileState("claude")},
      {"ActivateProfile", Void(ActivateProfile(saved->ID))},
      {"RestoreProfile", Void(RestoreProfile("all"))},
  };
  for (const auto& [name, r] : calls) {
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().Is(errProfilesLocked())) << name << ": " << r.error().message();
  }
  auto list = ListProfiles();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u) << "nothing was deleted";
  EXPECT_TRUE(GetProfileState());
}

// The lock is read from the settings file's own text: only a readable,
// well-formed file with an open mode and no locked hub leaves editing open.
TEST_F(ProfilesFrontTest, WhiteLabelLockReadsTheSettingsFileItself) {
  auto path = appconfig::SettingsPath();
  ASSERT_TRUE(path);
  std::remove(path->c_str());
  EXPECT_FALSE(teampackLocked()) << "no settings file";
  struct Case {
    const char* text;
    bool locked;
  };
  const Case cases[] = {
      {R"({})", false},
      {R"({"appMode":" Personal "})", false},
      {R"({"appMode":"reseller","lockedHubUrl":"  "})", false},
      {R"({"appMode":"enterprise","lockedHubUrl":null})", false},
      {R"({"appMode":"promoter"})", false},
      {R"({"appMode":"user"})", false},
      {R"({"appMode":"enduser"})", true},
      {R"({"appMode":"kiosk"})", true},
      {R"({"appMode":"personal","lockedHubUrl":"https://hub.example.invalid"})", true},
      {R"({"appMode":1})", true},
      {R"({"lockedHubUrl":false})", true},
      {R"({"appMode":)", true},
      {R"([])", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(atomicfile::WriteFile(*path, c.text, 0600));
    EXPECT_EQ(teampackLocked(), c.locked) << c.text;
  }
  std::remove(path->c_str());
  ASSERT_TRUE(MkdirAll(*path));  // a folder where the file should be cannot be read
  EXPECT_TRUE(teampackLocked());
  ASSERT_EQ(::rmdir(path->c_str()), 0);
}

TEST_F(ProfilesFrontTest, FailedApplierSetUpAnswersEveryCallTheSame) {
  teampackApplier = []() -> Result<std::shared_ptr<const configapply::Applier>> { return Fail("journal gone"); };
  for (int i = 0; i < 2; ++i) {
    auto r = ListProfiles();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "配置事务服务没有就绪,稍后重试:journal gone");
  }
}

TEST_F(ProfilesFrontTest, CurrentModelsComeFromTheToolsOwnFile) {
  const std::string dir = tmp_.path() + "/home/.claude";
  ASSERT_TRUE(MkdirAll(dir));
  std::ofstream(dir + "/settings.json") << "{\n  // mine\n  \"env\": {\"ANTHROPIC_MODEL\": \" m1 \"}\n}\n";
  auto models = profilesCurrentModels({{"claude", "ch"}, {"codex", "ch"}, {"quarn", "ch"}, {"nope", "ch"}});
  EXPECT_EQ(models, (std::map<std::string, std::string>{{"claude", "m1"}}));
  EXPECT_EQ(profilesConfigDir("claude"), dir);
  EXPECT_EQ(profilesConfigDir("codex"), "") << "not a JSON profile target";
}

TEST_F(ProfilesFrontTest, ActivationNeedsTheGatewayAndTheChannelStore) {
  auto saved = SaveProfile({.Name = "a", .Mapping = {{"claude", "ch"}}});
  ASSERT_TRUE(saved) << saved.error().message();
  auto saved_running = profilesGatewayRunning;
  EXPECT_FALSE(profilesGatewayRunning(nullptr));
  auto stopped = ActivateProfile(saved->ID);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(),
            "网关未启动,先启动网关:工具配置会指向本机网关,网关没开时工具会全部连不上");
  profilesGatewayRunning = [](App*) { return true; };
  auto no_store = ActivateProfile(saved->ID);
  profilesGatewayRunning = saved_running;
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().message(), "渠道存储还没就绪,稍后重试");
  EXPECT_FALSE(Exists(tmp_.path() + "/home/.claude")) << "no tool file touched";
}

// With a channel store and a gateway that runs: what activation saves as the
// live mapping, and a save that fails stopping it before any tool file.
TEST_F(ProfilesFrontTest, ActivationSavesTheLiveMappingFirst) {
  Services services;
  auto relay = relay::NewStore(tmp_.path() + "/relay");
  ASSERT_TRUE(relay) << relay.error().message();
  services.relayStore = std::move(*relay);
  SetCore(&services);
  auto saved_running = profilesGatewayRunning;
  profilesGatewayRunning = [](App*) { return true; };
  auto saved_installed = teampackInstalled;
  teampackInstalled = [] { return std::vector<std::string>{"claude"}; };
  struct Undo {
    decltype(profilesGatewayRunning) running;
    decltype(teampackInstalled) installed;
    ~Undo() {
      profilesGatewayRunning = running;
      teampackInstalled = installed;
      atomicfile::SetWriteHookForTest({});
      SetCore(nullptr);
    }
  } undo{saved_running, saved_installed};

  relay::RelayEndpoint ch;
  ch.ID = "ch-a";
  ch.Name = "a";
  ch.Kind = "custom";
  ch.URL = "http://127.0.0.1:1/v1";
  ch.APIKey = "sk-a";
  ASSERT_TRUE(services.relayStore->SaveEndpoint(ch));
  ASSERT_TRUE(services.relayStore->SaveToolMapping({{"codex", "ch-a"}}));
  auto p = SaveProfile({.Name = "a", .Mapping = {{"claude", "ch-a"}}});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(services.relayStore->DeleteEndpoint("ch-a"));

  // The vanished channel is left out of the saved mapping and skips its tool.
  auto r = ActivateProfile(p->ID);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Outcomes.size(), 1u);
  EXPECT_EQ(r->Outcomes[0].Reason, "档案里为这个工具选的渠道已不存在,已跳过;编辑档案重新选择渠道后再切换");
  EXPECT_EQ(services.relayStore->GetToolMapping().value_or(relay::ToolRelayMapping{{"x", "y"}}),
            relay::ToolRelayMapping{});

  ASSERT_TRUE(services.relayStore->SaveToolMapping({{"codex", "ch-b"}}));
  const std::string relay_dir = tmp_.path() + "/relay/";
  atomicfile::SetWriteHookForTest([relay_dir](std::string_view tmp) -> Result<void> {
    if (tmp.starts_with(relay_dir)) return Fail("disk full");
    return {};
  });
  auto refused = ActivateProfile(p->ID);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("保存渠道映射失败,没有改动任何工具配置:"))
      << refused.error().message();
  EXPECT_EQ(services.relayStore->GetToolMapping().value_or(relay::ToolRelayMapping{}),
            (relay::ToolRelayMapping{{"codex", "ch-b"}}));
  EXPECT_FALSE(Exists(tmp_.path() + "/home/.claude"));
}

TEST_F(ProfilesFrontTest, DotEnvTargetsResolveToTheToolsOwnFolder) {
  EXPECT_EQ(profilesConfigDir("gemini"), tmp_.path() + "/home/.gemini");
  EXPECT_EQ(profilesConfigDir("qwen-code"), tmp_.path() + "/home/.qwen");
  EXPECT_EQ(profilesConfigDir("aider"), "") << "not managed by profiles";
}

TEST(ProfilesInstalledCache, RefreshesOnlyAfterMoreThanFourSeconds) {
  Time now = Time::FromUnix(1000);
  int calls = 0;
  std::vector<std::string> ids = {"claude"};
  installedCache cache([&] {
    ++calls;
    return ids;
  }, [&] { return now; });
  EXPECT_TRUE(cache.has("claude"));
  ids = {"codex"};
  now = now + std::chrono::seconds(4);
  EXPECT_TRUE(cache.has("claude")) << "exactly 4 s old is still fresh";
  EXPECT_EQ(calls, 1);
  now = now + std::chrono::milliseconds(1);
  EXPECT_FALSE(cache.has("claude"));
  EXPECT_TRUE(cache.has("codex"));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace deck::app
