#include "wardle/wardle.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/testutil.h"
#include "platform/http/server.h"
#include "wardle/fake_sentinel_test.h"
#include "secretbox/secretbox.h"

namespace deck::wardle {
namespace {

namespace http = platform::http;
using fake::FakeSentinel;
using Pair = std::pair<std::string, std::string>;

// Port 1 of loopback refuses at once: nothing listens there.
constexpr std::string_view kDeadURL = "http://127.0.0.1:1";

const std::string kHealthAccepted =
    R"({"ok":true,"service":"kavra-wardle","accepted_terms":true,"capture_enabled":false,)"
    R"("policy":{"mode":"monitor","capturePayload":false},"time":"2026-12-17T10:00:00.123Z"})";
const std::string kHealthNotAccepted =
    R"({"ok":true,"service":"kavra-wardle","accepted_terms":false,"policy":{"mode":"off"},"time":"2026-12-17T10:00:00Z"})";
const std::string kDevices =
    R"({"devices":[{"mac":"aa:bb:cc:00:00:01","ip":"192.168.1.20","hostname":"nas","label":"家里 NAS","isolated":false,)"
    R"("lastSeen":"2026-12-17T09:59:00Z","source":"arp"},{"mac":"aa:bb:cc:00:00:02","ip":"192.168.1.30","isolated":true}]})";
const std::string kHits =
    R"({"hits":[{"id":7,"mac":"aa:bb:cc:00:00:02","ip":"192.168.1.30","domain":"ads.example","action":"block","at":"2026-12-17T09:58:00Z"}]})";

TEST(NewClient, BaseAddress) {
  auto env = SetEnvLookupForTest(EnvFromMap({}));
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "http://127.0.0.1:19390"},
      {"  \t", "http://127.0.0.1:19390"},
      {"http://10.0.0.2:19390///", "http://10.0.0.2:19390"},
      {"http://gw.lan:19390", "http://gw.lan:19390"},
  };
  for (const auto& c : cases) EXPECT_EQ(NewClient(c.in, "").BaseURL, c.want) << c.in;
  auto over = SetEnvLookupForTest(EnvFromMap({{"KAVRA_WARDLE_URL", "http://127.0.0.1:4242/"}}));
  EXPECT_EQ(NewClient("", "").BaseURL, "http://127.0.0.1:4242");
}

TEST(ClientDo, AnswersAndFailures) {
  std::string padded = "  \n token rejected \t\n";
  std::string huge = "{\"devices\":[" + std::string(kMaxAnswer, ' ') + "]}";
  FakeSentinel fake({
      {"/v1/devices", {200, kDevices}},
      {"/v1/health", {200, "{not json"}},
      {"/v1/hits?limit=50", {401, padded}},
      {"/v1/hits", {200, huge}},
  });
  ASSERT_TRUE(fake.ok());
  const Client c = NewClient(fake.url() + "/", "tok-1");
  const Context ctx;

  auto devices = c.Devices(ctx);
  ASSERT_TRUE(devices) << devices.error().message();
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].Label, "家里 NAS");
  EXPECT_EQ((*devices)[0].LastSeen.Unix(), ParseRFC3339("2026-12-17T09:59:00Z")->Unix());
  EXPECT_TRUE((*devices)[1].Isolated);
  EXPECT_TRUE((*devices)[1].LastSeen.IsZero());

  auto health = c.Health(ctx);
  ASSERT_FALSE(health);
  EXPECT_NE(health.error().message().find("invalid character"), std::string::npos) << health.error().message();

  auto refused = c.Hits(ctx, 50);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "wardle 401 Unauthorized: token rejected");

  auto big = c.Hits(ctx, 0);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "wardle: answer larger than 1 MiB");

  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].auth, "Bearer tok-1");
  EXPECT_EQ(seen[0].contentType, "");
  EXPECT_EQ(seen[3].target, "/v1/hits");
}

TEST(ClientDo, BodiesAndTokens) {
  FakeSentinel fake({
      {"/v1/accept-terms", {200, R"({"ok":true,"enrollToken":"issued-9"})"}},
      {"/v1/policy", {200, R"({"mode":"monitor","capturePayload":false,"enrollToken":"e"})"}},
      {"/v1/inventory/refresh", {202, "not json at all"}},
  });
  ASSERT_TRUE(fake.ok());
  const Context ctx;
  auto token = NewClient(fake.url(), "").AcceptTerms(ctx);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, "issued-9");
  const Client c = NewClient(fake.url(), "issued-9");
  auto p = c.SetPolicy(ctx, "monitor", false, "");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->EnrollToken, "e");
  EXPECT_TRUE(c.RefreshInventory(ctx));

  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].auth, "");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(*json::Unmarshal(seen[0].body), Json::parse(R"({"confirmOwnNetwork":true})"));
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(*json::Unmarshal(seen[1].body), Json::parse(R"({"mode":"monitor","capturePayload":false})"));
  EXPECT_EQ(seen[2].body, "");
  EXPECT_EQ(seen[2].contentType, "");
}

TEST(Decode, WrongTypesFailTheAnswer) {
  struct Case {
    std::string doc;
    bool ok;
  } cases[] = {
      {R"({"devices":[{"mac":"m","isolated":"yes"}]})", false},
      {R"({"devices":[{"mac":"m","lastSeen":"yesterday"}]})", false},
      {R"({"devices":null})", true},
      {R"({"devices":{"mac":"m"}})", false},
      {R"({"devices":[{"mac":"m","extra":[1,2]}]})", true},
  };
  for (const auto& c : cases) {
    auto got = DecodeDevices(*json::Unmarshal(c.doc));
    EXPECT_EQ(got.has_value(), c.ok) << c.doc;
  }
  EXPECT_FALSE(DecodeHits(*json::Unmarshal(R"({"hits":[{"id":1.5}]})")));
  EXPECT_FALSE(DecodeHealth(*json::Unmarshal(R"({"policy":"monitor"})")));
  EXPECT_TRUE(DecodeHealth(*json::Unmarshal(R"({"policy":null,"ok":true})")));
}

TEST(Status, ReportCases) {
  FakeSentinel notAccepted({{"/v1/health", {200, kHealthNotAccepted}}});
  FakeSentinel refusesDevices({{"/v1/health", {200, kHealthAccepted}}, {"/v1/devices", {401, " bad token \n"}}});
  FakeSentinel refusesHits({{"/v1/health", {200, kHealthAccepted}},
                            {"/v1/devices", {200, kDevices}},
                            {"/v1/hits?limit=50", {500, "down"}}});
  FakeSentinel full({{"/v1/health", {200, kHealthAccepted}},
                     {"/v1/devices", {200, kDevices}},
                     {"/v1/hits?limit=50", {200, kHits}}});
  for (auto* f : {&notAccepted, &refusesDevices, &refusesHits, &full}) ASSERT_TRUE(f->ok());
  const Context ctx;

  Report r = Status(ctx, notAccepted.url(), "t");
  EXPECT_TRUE(r.Reachable);
  ASSERT_TRUE(r.Health);
  EXPECT_EQ(r.Health->Policy.Mode, "off");
  EXPECT_EQ(r.Notes, std::vector<std::string>{std::string(kTermsNote)});
  EXPECT_TRUE(r.Devices.empty());
  EXPECT_EQ(notAccepted.seen().size(), 1u);

  r = Status(ctx, refusesDevices.url(), "t");
  EXPECT_EQ(r.Error, "wardle 401 Unauthorized: bad token");
  EXPECT_TRUE(r.Devices.empty());
  EXPECT_TRUE(r.Hits.empty());
  EXPECT_EQ(refusesDevices.seen().size(), 2u);

  r = Status(ctx, refusesHits.url(), "t");
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Devices.size(), 2u);
  EXPECT_TRUE(r.Hits.empty());

  r = Status(ctx, full.url(), "tok");
  ASSERT_EQ(r.Hits.size(), 1u);
  EXPECT_EQ(r.Hits[0].ID, 7);
  EXPECT_EQ(r.Hits[0].Action, "block");
  for (const auto& s : full.seen()) {
    if (s.target != "/v1/health") {
      EXPECT_EQ(s.auth, "Bearer tok") << s.target;
    }
  }
  const Json out = r;
  EXPECT_EQ(out["health"]["accepted_terms"], true);
  EXPECT_EQ(out["health"]["time"], "2026-12-17T10:00:00.123Z");
  EXPECT_FALSE(out.contains("error"));
  EXPECT_FALSE(out.contains("notes"));
}

TEST(Detect, NoSentinel) {
  const std::string dead(kDeadURL);
  Report r = Detect(Context(), dead);
  EXPECT_FALSE(r.Reachable);
  EXPECT_EQ(r.BaseURL, dead);
  EXPECT_FALSE(r.Error.empty());
  EXPECT_EQ(r.Notes, std::vector<std::string>{std::string(kNoSentinelNote)});
  EXPECT_FALSE(r.CheckedAt.IsZero());
  const Json out = r;
  EXPECT_FALSE(out.contains("health"));
  EXPECT_FALSE(out.contains("devices"));
  EXPECT_EQ(out["reachable"], false);
  EXPECT_EQ(out["locked"], false);
}

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    Use("keys-a");
  }
  // The data folder stays; the sealing key is the one kept under `keys`.
  void Use(const std::string& keys) {
    env_.reset();
    env_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap({
        {"HOME", tmp_.path()},
        {"APPDATA", tmp_.path() + "/roaming"},
        {"XDG_DATA_HOME", tmp_.path() + "/" + keys},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
    })));
  }
  std::string Path() const { return tmp_.path() + "/roaming/kavra-deck/wardle.json"; }
  void Write(const std::string& text) {
    std::filesystem::create_directories(tmp_.path() + "/roaming/kavra-deck");
    std::ofstream(Path(), std::ios::trunc) << text;
  }
  std::string Read() const { return ReadFile(Path()).value_or(""); }

  testutil::TempDir tmp_{"wardle-config"};
  testutil::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
  std::unique_ptr<EnvLookupRestore> env_;
};

TEST_F(ConfigFile, MissingFileGivesDefaults) {
  EXPECT_EQ(LoadConfig(), Pair("http://127.0.0.1:19390", ""));
}

TEST_F(ConfigFile, SaveSealsAndWritesPrivately) {
  ASSERT_TRUE(SaveConfig("", "secret-token"));
  const std::string text = Read();
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  auto doc = json::Unmarshal(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["baseURL"], "http://127.0.0.1:19390");
  EXPECT_TRUE(secretbox::IsSealed((*doc)["token"].get<std::string>()));
  EXPECT_NE(text.find("\n  \"token\": \"sbx1:"), std::string::npos) << text;
  struct stat st{};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp_.path() + "/roaming/kavra-deck").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(LoadConfig().second, "secret-token");

  ASSERT_TRUE(SaveConfig("http://gw.lan:19390", ""));
  EXPECT_EQ(*json::Unmarshal(Read()), Json::parse(R"({"baseURL":"http://gw.lan:19390","token":""})"));
}

TEST_F(ConfigFile, ReadCases) {
  struct Case {
    std::string text, base, token;
  } cases[] = {
      {R"({"baseURL":"http://10.0.0.2:19390","token":"plain-old"})", "http://10.0.0.2:19390", "plain-old"},
      {R"({"baseURL":"","token":"plain-old"})", "http://127.0.0.1:19390", "plain-old"},
      {R"({"baseURL":5,"token":"plain-old"})", "http://127.0.0.1:19390", "plain-old"},
      {"{\"baseURL\": \"http://x\", ", "http://127.0.0.1:19390", ""},
      {"", "http://127.0.0.1:19390", ""},
  };
  for (const auto& c : cases) {
    Write(c.text);
    auto [base, token] = LoadConfig();
    EXPECT_EQ(base, c.base) << c.text;
    EXPECT_EQ(token, c.token) << c.text;
  }
}

TEST_F(ConfigFile, PlainTokenIsSealedAtTheNextSave) {
  Write(R"({"baseURL":"http://10.0.0.2:19390","token":"plain-old"})");
  auto [base, token] = LoadConfig();
  ASSERT_TRUE(SaveConfig(base, token));
  EXPECT_EQ(Read().find("plain-old"), std::string::npos);
  EXPECT_EQ(LoadConfig(), Pair("http://10.0.0.2:19390", "plain-old"));
}

TEST_F(ConfigFile, TokenSealedForAnotherKeyCountsAsNone) {
  ASSERT_TRUE(SaveConfig("http://10.0.0.2:19390", "theirs"));
  Use("keys-b");
  EXPECT_EQ(LoadConfig(), Pair("http://10.0.0.2:19390", ""));
}

TEST_F(ConfigFile, OverrideIsTheDefaultAddress) {
  env_.reset();
  env_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap({
      {"APPDATA", tmp_.path() + "/roaming"},
      {"XDG_DATA_HOME", tmp_.path() + "/keys-a"},
      {"KAVRA_WARDLE_URL", "http://127.0.0.1:4242"},
  })));
  EXPECT_EQ(LoadConfig().first, "http://127.0.0.1:4242");
  Write(R"({"baseURL":"http://10.0.0.2:19390","token":""})");
  EXPECT_EQ(LoadConfig().first, "http://10.0.0.2:19390");
}

}  // namespace
}  // namespace deck::wardle
