#include "app/configs/toolconfig_v2.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/configs/register.h"
#include "app/services.h"
#include "base/files.h"
#include "base/testutil.h"
#include "relay/store.h"
#include "snapshot/snapshot.h"

namespace deck::app {
namespace {

namespace fs = std::filesystem;
using Json = bind::Json;

TEST(MaskAPIKey, ShowsFourCharactersOfLongKeysOnly) {
  EXPECT_EQ(maskAPIKey("AIzaSyExample1234"), "AIza****");
  EXPECT_EQ(maskAPIKey("密钥密钥abcdefg"), "密钥密钥****");
  EXPECT_EQ(maskAPIKey("12345678"), "****");
  EXPECT_EQ(maskAPIKey("abc"), "****");
  EXPECT_EQ(maskAPIKey(""), "");
}

// The methods through the binding table over a container holding a snapshot
// store and a channel store in private folders, on a private home.
class ToolConfigV2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RegisterConfigsBindings(table_));
    fs::create_directories(home());
    lookup_.emplace(SetEnvLookupForTest(EnvFromMap({{"HOME", home()}, {"PATH", dir_.path() + "/bin"}})));
    services_.snapshotStr = std::make_unique<snapshot::Store>(dir_.path() + "/snapshots");
    relay::StoreOptions opts;
    opts.seal = [](std::string_view s) -> Result<std::string> { return std::string(s); };
    opts.open = [](std::string_view s) -> Result<std::string> { return std::string(s); };
    auto relays = relay::NewStore(dir_.path() + "/data", opts);
    ASSERT_TRUE(relays) << relays.error().message();
    services_.relayStore = std::move(*relays);
    SetCore(&services_);
    saved_hooks_ = GuardHooks();
    GuardHooks().gatewayBaseURL = [] { return std::string("http://localhost:4567"); };
  }
  void TearDown() override {
    GuardHooks() = saved_hooks_;
    SetCore(nullptr);
    lookup_.reset();
  }
  Json Call(std::string_view method) {
    auto r = table_.Call(method, Json::array());
    EXPECT_TRUE(r) << method << ": " << r.error().message();
    return r ? *r : Json();
  }
  std::string home() const { return dir_.path() + "/home"; }
  std::string gemini() const { return home() + "/.gemini/settings.json"; }
  std::string antigravity() const { return home() + "/.local/share/Antigravity/config.json"; }
  std::string aider() const { return home() + "/.aider.conf.yml"; }
  void Put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Slurp(const std::string& p) { return ReadFile(p).value_or("<missing>"); }
  std::vector<snapshot::SnapshotMeta> Snapshots(const std::string& tool) {
    return services_.snapshotStr->List(tool).value_or(std::vector<snapshot::SnapshotMeta>{});
  }
  void AddChannel(std::string id, std::string url, std::string key) {
    relay::RelayEndpoint e;
    e.ID = id;
    e.Name = id;
    e.Kind = "custom";
    e.URL = std::move(url);
    e.APIKey = std::move(key);
    ASSERT_TRUE(services_.relayStore->SaveEndpoint(e));
  }

  testutil::TempDir dir_;
  bind::BindingTable table_;
  Services services_;
  GatewayGuardHooks saved_hooks_;
  std::optional<EnvLookupRestore> lookup_;
};

TEST_F(ToolConfigV2Test, StatusOfToday) {
  Json s = Call("GetGeminiDeprecationStatus");
  EXPECT_EQ(s["isDeprecated"], true);
  EXPECT_EQ(s["eolDate"], "2026-06-18");
  EXPECT_EQ(s["successorTool"], "antigravity");
  EXPECT_EQ(s["daysRemaining"], toolconfig::GeminiDeprecationStatusAt(Now()).daysRemaining);
  FakeClock clock(Time::FromCivil(CivilTime{.year = 2026, .month = 6, .day = 20, .hour = 23}));
  EXPECT_EQ(GetGeminiDeprecationStatus(clock).daysRemaining, -2);
}

TEST_F(ToolConfigV2Test, ThePlanShowsTheKeyMaskedAndApplyWritesItInClear) {
  Put(gemini(), R"({"apiKey": "AIzaSyExample1234", "model": {"name": "gemini-2.5-pro"}})");
  Json plan = Call("BuildGeminiMigrationPlan");
  EXPECT_EQ(plan["fields"][0]["value"], "AIza****");
  EXPECT_EQ(plan["fields"][1]["value"], "gemini-2.5-pro");
  EXPECT_EQ(plan["proposed"]["apiKey"], "AIza****");
  EXPECT_EQ(plan["targetPath"], antigravity());
  EXPECT_FALSE(fs::exists(antigravity())) << "the preview wrote the file";

  Json applied = Call("ApplyGeminiMigration");
  EXPECT_EQ(applied, (Json{{"tool", "gemini"},
                           {"success", true},
                           {"message", "Migration applied — antigravity config written to " + antigravity()}}));
  EXPECT_EQ(Json::parse(Slurp(antigravity()))["apiKey"], "AIzaSyExample1234");
  EXPECT_TRUE(Snapshots("antigravity").empty()) << "there was nothing to keep";

  // A second run keeps the file it replaces.
  std::string first = Slurp(antigravity());
  Put(gemini(), R"({"apiKey": "AIzaSyOther56789"})");
  EXPECT_EQ(Call("ApplyGeminiMigration")["success"], true);
  auto snaps = Snapshots("antigravity");
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Label, "pre-migrate");
  EXPECT_EQ(services_.snapshotStr->Restore("antigravity", snaps[0].ID).value_or(""), first);
}

TEST_F(ToolConfigV2Test, ApplyRefusals) {
  struct Case {
    const char* name;
    std::optional<std::string> geminiText;
    std::string message;
  } cases[] = {
      {"no Gemini file", std::nullopt, "nothing to migrate"},
      {"nothing carried", R"({"tools": {"sandbox": true}})", "nothing to migrate"},
      {"comments", "// mine\n{\"apiKey\": \"k\"}",
       "migration plan failed: failed to parse Gemini config " + gemini() + ": "},
  };
  for (const auto& c : cases) {
    fs::remove(gemini());
    if (c.geminiText) Put(gemini(), *c.geminiText);
    Json r = Call("ApplyGeminiMigration");
    EXPECT_EQ(r["tool"], "gemini") << c.name;
    EXPECT_EQ(r["success"], false) << c.name;
    EXPECT_TRUE(r["message"].get<std::string>().starts_with(c.message)) << c.name << ": " << r["message"];
    EXPECT_FALSE(fs::exists(antigravity())) << c.name;
  }
  auto plan = table_.Call("BuildGeminiMigrationPlan", Json::array());
  ASSERT_FALSE(plan);
  EXPECT_TRUE(plan.error().message().starts_with("failed to parse Gemini config " + gemini() + ": "));

  // Without a place to keep the existing file it stays as it is.
  Put(gemini(), R"({"apiKey": "AIzaSyExample1234"})");
  Put(antigravity(), "{\"mine\": 1}\n");
  services_.snapshotStr.reset();
  Json r = Call("ApplyGeminiMigration");
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["message"], "snapshot of existing antigravity config failed: snapshot store not initialized");
  EXPECT_EQ(Slurp(antigravity()), "{\"mine\": 1}\n");
}

TEST_F(ToolConfigV2Test, InjectTakesTheFirstKeyedChannel) {
  // The built-in channel has no key here; a user channel without one is skipped too.
  AddChannel("no-key", "https://a.example/v1", "");
  Json none = Call("InjectAiderCredentials");
  EXPECT_EQ(none["success"], false);
  EXPECT_EQ(none["message"],
            "no relay credentials available — add an endpoint with an API key in Gateway → Relay first");
  EXPECT_FALSE(fs::exists(aider()));

  AddChannel("keyed", "https://b.example/v1", "sk-b");
  EXPECT_EQ(Call("InjectAiderCredentials"),
            (Json{{"tool", "aider"}, {"success", true}, {"message", "Aider credentials injected successfully"}}));
  EXPECT_EQ(Slurp(aider()), "anthropic-api-key: sk-b\nopenai-api-key: sk-b\nopenai-api-base: \"https://b.example/v1\"\n");
  struct stat st{};
  ASSERT_EQ(::stat(aider().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(home() + "/.aider.env"));

  // A keyed channel without an address points aider at the gateway; the
  // file it replaces is kept.
  std::string before = Slurp(aider());
  ASSERT_TRUE(services_.relayStore->DeleteEndpoint("keyed"));
  AddChannel("no-url", "", "sk-c");
  EXPECT_EQ(Call("InjectAiderCredentials")["success"], true);
  EXPECT_EQ(Slurp(aider()),
            "anthropic-api-key: sk-c\nopenai-api-key: sk-c\nopenai-api-base: \"http://localhost:4567/v1\"\n");
  auto snaps = Snapshots("aider");
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Label, "auto-save");
  EXPECT_EQ(services_.snapshotStr->Restore("aider", snaps[0].ID).value_or(""), before);

  Put(aider(), "model: [unclosed\n");
  Json refused = Call("InjectAiderCredentials");
  EXPECT_EQ(refused["success"], false);
  EXPECT_TRUE(refused["message"].get<std::string>().starts_with("credential injection failed: 拒绝覆盖无法解析的 aider 配置 "))
      << refused["message"];
  EXPECT_EQ(Slurp(aider()), "model: [unclosed\n");

  services_.relayStore.reset();
  EXPECT_EQ(Call("InjectAiderCredentials")["message"], "relay store not initialized");
}

TEST_F(ToolConfigV2Test, DetectFindsAFakeAiderOnPath) {
  EXPECT_EQ(Call("DetectAider"), (Json{{"installed", false}, {"path", ""}, {"version", ""}}));
  std::string bin = dir_.path() + "/bin/aider";
  Put(bin, "#!/bin/sh\necho 'aider 0.86.1'\n");
  fs::permissions(bin, fs::perms(0755));
  EXPECT_EQ(Call("DetectAider"), (Json{{"installed", true}, {"path", bin}, {"version", "0.86.1"}}));
}

}  // namespace
}  // namespace deck::app
