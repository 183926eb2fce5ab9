#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/balance/balance.h"
#include "app/services.h"
#include "appconfig/settings.h"
#include "base/testutil.h"
#include "platform/http/client.h"
#include "platform/http/client_test_util.h"
#include "provider/custom.h"
#include "relay/store.h"

namespace deck::app {
namespace {

namespace ct = platform::http::clienttest;
using namespace std::chrono_literals;

const std::string kKey = "sk-live+key123";

// Polls until `ok` holds or about five seconds pass.
template <class F>
bool eventually(F ok) {
  for (int i = 0; i < 500; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ok();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A relay's token-usage route: 2,500,000 quota units are 5 US dollars.
class UsageServer {
 public:
  UsageServer()
      : srv_([this](int fd, const ct::Request& req) {
          hits_++;
          std::string body;
          {
            std::lock_guard lock(mu_);
            paths_.push_back(req.path);
            body = body_;
          }
          return ct::WriteAll(fd, ct::Response(200, "OK", {{"Content-Type", "application/json"}}, body));
        }) {}
  std::string Url(std::string_view path) const { return srv_.Url(path); }
  int hits() const { return hits_.load(); }
  void setBody(std::string b) {
    std::lock_guard lock(mu_);
    body_ = std::move(b);
  }

 private:
  std::atomic<int> hits_{0};
  std::mutex mu_;
  std::vector<std::string> paths_;
  std::string body_ = R"({"data":{"total_available":2500000}})";
  ct::TestServer srv_;
};

// Answers every request itself, so vendor hosts are never reached.
class CannedTransport : public platform::http::Transport {
 public:
  Result<std::unique_ptr<platform::http::ClientResponse>> RoundTrip(const platform::http::ClientRequest& req) override {
    std::lock_guard lock(mu_);
    calls++;
    lastURL = req.url;
    auto resp = std::make_unique<platform::http::ClientResponse>(platform::http::NewStringBody(body));
    resp->status = status;
    resp->url = req.url;
    return resp;
  }
  std::mutex mu_;
  int status = 200;
  std::string body;
  int calls = 0;
  std::string lastURL;
};

// Installs a bus that records what it is given; the state outlives the test, as a delivery
// may still be running on its own thread when the test ends.
struct BusRecord {
  std::mutex mu;
  std::vector<notify::Event> events;
  bool deadlineSet = true;
  std::vector<notify::Event> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
};
std::shared_ptr<BusRecord> recordBus() {
  auto rec = std::make_shared<BusRecord>();
  SetNotificationBus(std::make_shared<NotificationBus>([rec](const Context& ctx, const notify::Event& e) {
    std::lock_guard lock(rec->mu);
    rec->deadlineSet = rec->deadlineSet && ctx.deadline().has_value();
    rec->events.push_back(e);
    return 1;
  }));
  return rec;
}

class BalanceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    resetBalanceForTest();
    auto& h = balanceHooks();
    std::string d = dir_.path();
    h.dataDir = [d] { return d; };
    h.now = [this] {
      std::lock_guard lock(clockMu_);
      return now_;
    };
    h.endUser = [this] { return endUser_.load(); };
    auto rs = relay::NewStore(dir_.path());
    ASSERT_TRUE(rs);
    Core().relayStore = std::move(*rs);
    auto cs = provider::NewCustomStore(dir_.path());
    ASSERT_TRUE(cs);
    Core().customProviderStore = std::move(*cs);
  }
  void TearDown() override {
    SetNotificationBus(nullptr);
    resetBalanceForTest();
    Core().relayStore.reset();
    Core().customProviderStore.reset();
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(clockMu_);
    now_ = now_ + d;
  }
  // Saves a relay channel and answers its balance id.
  std::string addRelay(const std::string& id, const std::string& url, const std::string& key = kKey,
                       const std::string& prefix = "") {
    relay::RelayEndpoint e;
    e.ID = id;
    e.Name = "Relay " + id;
    e.Kind = "openai";
    e.URL = url;
    e.APIKey = key;
    e.ServesOnlyModelPrefix = prefix;
    auto r = Core().relayStore->SaveEndpoint(e);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return "relay:" + id;
  }

  testutil::TempDir dir_;
  std::mutex clockMu_;
  Time now_ = Time::FromUnix(1767225600);  // 2026-01-01T00:00:00Z
  std::atomic<bool> endUser_{false};
};

TEST_F(BalanceFixture, SavedUsageRouteRefreshesRecordsAndAnswersRepeatsFromTheCache) {
  UsageServer fake;
  std::string id = addRelay("r1", fake.Url("/v1"));
  auto saved = BalanceSaveConfig(id, fake.Url("/api/usage/token"), "", false, 0, 0);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->Method, "custom");
  EXPECT_FALSE(saved->Checked);
  EXPECT_EQ(fake.hits(), 0) << "saving queries nothing";

  auto card = BalanceRefresh(id);
  ASSERT_TRUE(card) << card.error().message();
  EXPECT_TRUE(card->OK) << card->Err;
  EXPECT_DOUBLE_EQ(card->Balance, 5);
  EXPECT_EQ(card->Currency, "USD");
  ASSERT_EQ(card->Parts.size(), 1u);
  EXPECT_EQ(card->Parts[0].Text, "$5.00");
  EXPECT_EQ(card->CheckedAt.back(), 'Z');
  EXPECT_FALSE(card->Stale);
  ASSERT_TRUE(card->Trend);
  ASSERT_TRUE(card->Trend->Latest);
  EXPECT_DOUBLE_EQ(card->Trend->Latest->Amount, 5);
  EXPECT_EQ(fake.hits(), 1);

  std::string hist = dir_.path() + "/balance-history.json";
  std::string text = readFile(hist);
  EXPECT_NE(text.find(id), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos) << "compact JSON";
  struct stat st{};
  ASSERT_EQ(::stat(hist.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A user refresh 10 s later answers from the cache; a watcher refresh always queries.
  advance(10s);
  auto again = BalanceRefresh(id);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->OK);
  EXPECT_DOUBLE_EQ(again->Balance, 5);
  EXPECT_EQ(fake.hits(), 1);
  auto ch = balanceChannelByID(id);
  ASSERT_TRUE(ch);
  (void)refreshChannel(Context(), true, *ch);
  EXPECT_EQ(fake.hits(), 2);
  advance(16s);
  ASSERT_TRUE(BalanceRefresh(id));
  EXPECT_EQ(fake.hits(), 3);

  // Saving again drops the cache entry and the guard: the next refresh queries at once.
  ASSERT_TRUE(BalanceSaveConfig(id, fake.Url("/api/usage/token"), "", true, 0, 0));
  EXPECT_FALSE(cachedBalanceOf(id));
  ASSERT_TRUE(BalanceRefresh(id));
  EXPECT_EQ(fake.hits(), 4);
}

TEST_F(BalanceFixture, SaveConfigRefusesUnsafeOrIncompleteSettings) {
  UsageServer fake;
  UsageServer other;
  std::string id = addRelay("r1", fake.Url("/v1"));
  const std::string keyText =
      "查询地址里含有这个渠道的 API Key:地址会被保存到本地文件,请把 Key 部分改写成 {key} 占位符(如 ?key={key}),Deck "
      "查询时会自动代入";
  struct C {
    std::string name, url, expr, want;
  };
  std::string otherPort = other.Url("/api/usage/token");
  std::string ourPort = std::to_string(std::stoi(fake.Url("/").substr(17)));
  const std::vector<C> cases = {
      {"plain key", fake.Url("/api/usage/token?key=" + kKey), "", keyText},
      {"query-escaped key", fake.Url("/api/usage/token?key=sk-live%2Bkey123"), "", keyText},
      {"key in the path", fake.Url("/u/" + kKey + "/usage"), "", keyText},
      {"expression without URL", "  ", "$.balance", "填了取值表达式但没有填查询地址:请先填写余额查询地址,或点「套用模板」"},
  };
  for (const auto& c : cases) {
    auto r = BalanceSaveConfig(id, c.url, c.expr, false, 0, 0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  auto port = BalanceSaveConfig(id, otherPort, "", false, 0, 0);
  ASSERT_FALSE(port);
  EXPECT_NE(port.error().message().find("端口"), std::string::npos) << port.error().message();
  EXPECT_FALSE(balanceDeps().settings->Get(id).second) << "nothing stored";
  EXPECT_EQ(fake.hits() + other.hits(), 0);

  // A placeholder in place of the key is what the refusal asks for.
  EXPECT_TRUE(BalanceSaveConfig(id, fake.Url("/api/usage/token?key={key}"), "", false, 0, 0));
  (void)ourPort;
}

TEST_F(BalanceFixture, ChannelWithoutAnyWayToQueryRefusesWatchAndThresholds) {
  std::string id = addRelay("r1", "https://relay.example.invalid/v1");
  const std::string noWay = "这个渠道还没有可用的余额查询方式,无法开启后台查询或提醒:请先填写查询地址与取值表达式";
  struct C {
    bool watch;
    double low, runway;
    bool ok;
  };
  for (const C& c : std::vector<C>{{true, 0, 0, false}, {false, 3, 0, false}, {false, 0, 2, false}, {false, 0, 0, true}}) {
    auto r = BalanceSaveConfig(id, "", "", c.watch, c.low, c.runway);
    EXPECT_EQ(bool(r), c.ok) << c.watch << " " << c.low << " " << c.runway;
    if (!r) {
      EXPECT_EQ(r.error().message(), noWay);
    }
  }
  // The same channel refreshed answers the not-supported text and caches nothing.
  auto card = BalanceRefresh(id);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->Method, "none");
  EXPECT_TRUE(card->Checked);
  EXPECT_FALSE(card->OK);
  EXPECT_EQ(card->Err, "这个渠道暂不支持自动查询余额:点「配置」填写余额查询地址与取值表达式(或套用模板)");
  EXPECT_FALSE(cachedBalanceOf(id));
  auto plan = BalanceSetPlanAlert(id, true);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "这个渠道的站点不在支持查询套餐额度窗口的名单里,无法开启「额度即将重置」提醒");
}

TEST_F(BalanceFixture, LowBalanceThresholdDecidesARecordedWarningAndPublishesIt) {
  auto bus = recordBus();

  UsageServer fake;
  std::string id = addRelay("r1", fake.Url("/v1"));
  // The watch toggle stays off: a user refresh alone evaluates the threshold.
  ASSERT_TRUE(BalanceSaveConfig(id, fake.Url("/api/usage/token"), "", false, 10, 0));
  auto card = BalanceRefresh(id);
  ASSERT_TRUE(card);
  ASSERT_TRUE(card->OK) << card->Err;
  EXPECT_FALSE(balanceDeps().history->alertSentAt(id, "low").IsZero()) << "the low warning is recorded";
  ASSERT_TRUE(eventually([&] { return !bus->snapshot().empty(); }));
  auto events = bus->snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, "quota_low");
  EXPECT_EQ(events[0].Severity, "warning");
  EXPECT_TRUE(events[0].ID.starts_with("balance-"));
  EXPECT_FALSE(events[0].Title.empty());
  EXPECT_TRUE(events[0].Project.empty());
  EXPECT_TRUE(bus->deadlineSet);
}

TEST(BalanceNotify, EventIDsAreBase36NanosecondsAndWarningsWithoutABusAreDropped) {
  EXPECT_EQ(balanceEventID(Time::FromUnixNano(0)), "balance-0");
  EXPECT_EQ(balanceEventID(Time::FromUnixNano(36)), "balance-10");
  EXPECT_EQ(balanceEventID(Time::FromUnixNano(1767225600000000000)), "balance-dfct6ww35s00");
  SetNotificationBus(nullptr);
  balanceNotify("low", "t", "b");  // nothing to reach, nothing thrown
}

TEST_F(BalanceFixture, EndUserModeListsNothingAndRefusesChanges) {
  UsageServer fake;
  std::string id = addRelay("r1", fake.Url("/v1"));
  endUser_ = true;
  auto list = BalanceListChannels();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto all = BalanceRefreshAll();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_TRUE(BalanceTemplates().empty());
  std::vector<std::function<std::optional<Error>()>> refused = {
      [&] { auto r = BalanceRefresh(id); return r ? std::nullopt : std::optional(r.error()); },
      [&] { auto r = BalanceTest(id, "", ""); return r ? std::nullopt : std::optional(r.error()); },
      [&] { auto r = BalanceSaveConfig(id, "", "", false, 0, 0); return r ? std::nullopt : std::optional(r.error()); },
      [&] { auto r = BalanceClearConfig(id); return r ? std::nullopt : std::optional(r.error()); },
      [&] { auto r = BalanceForgetHistory(id); return r ? std::nullopt : std::optional(r.error()); },
      [&] { auto r = BalanceSetPlanAlert(id, false); return r ? std::nullopt : std::optional(r.error()); },
  };
  for (size_t i = 0; i < refused.size(); ++i) {
    auto err = refused[i]();
    ASSERT_TRUE(err) << i;
    EXPECT_EQ(err->message(), kBalanceEndUser) << i;
  }
  EXPECT_EQ(fake.hits(), 0);
  endUser_ = false;
  EXPECT_FALSE(BalanceTemplates().empty());
}

TEST_F(BalanceFixture, EndUserModeIsReadFromTheSettingsByDefault) {
  auto dir = balanceHooks().dataDir;
  resetBalanceForTest();  // the default mode check reads app-settings.json
  balanceHooks().dataDir = dir;
  auto s = appconfig::LoadAppSettings();
  ASSERT_TRUE(s);
  s->appMode = "enduser";
  ASSERT_TRUE(appconfig::SaveAppSettings(&*s));
  auto r = BalanceRefresh("relay:x");
  s->appMode = "personal";
  ASSERT_TRUE(appconfig::SaveAppSettings(&*s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kBalanceEndUser);
  auto after = BalanceRefresh("relay:x");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), kBalanceUnknownChannel);
}

TEST_F(BalanceFixture, ListingSkipsPrefixChannelsShowsHistoryAsStaleAndPrunesGoneChannels) {
  std::string kept = addRelay("r1", "https://relay.example.invalid/v1");
  std::string prefixed = addRelay("r2", "https://relay.example.invalid/v1", kKey, "claude-");
  auto deps = balanceDeps();
  ASSERT_TRUE(deps.history->Record(kept, "USD", 7.5, now_));
  ASSERT_TRUE(deps.history->Record("relay:gone", "USD", 1, now_));
  balancehist::ChannelConfig gone;
  gone.ChannelID = "relay:gone";
  gone.URL = "https://gone.example.invalid/x";
  ASSERT_TRUE(deps.settings->PutKeepPlanAlert(gone, now_));

  auto cards = BalanceListChannels();
  ASSERT_TRUE(cards);
  std::vector<std::string> ids;
  for (const auto& c : *cards) ids.push_back(c.ChannelID);
  EXPECT_EQ(std::find(ids.begin(), ids.end(), prefixed), ids.end());
  auto it = std::find_if(cards->begin(), cards->end(), [&](const BalanceCard& c) { return c.ChannelID == kept; });
  ASSERT_NE(it, cards->end());
  EXPECT_TRUE(it->Checked && it->OK && it->Stale);
  EXPECT_DOUBLE_EQ(it->Balance, 7.5);
  EXPECT_EQ(it->Currency, "USD");
  EXPECT_EQ(it->Host, "relay.example.invalid");
  EXPECT_TRUE(it->HasKey);
  EXPECT_FALSE(deps.history->Trend("relay:gone"));
  EXPECT_FALSE(deps.settings->Get("relay:gone").second);

  // Without the custom-provider store the list is incomplete: it still shows, prunes nothing.
  ASSERT_TRUE(deps.history->Record("relay:gone", "USD", 1, now_));
  Core().customProviderStore.reset();
  auto partial = BalanceListChannels();
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->empty());
  EXPECT_TRUE(deps.history->Trend("relay:gone"));
}

TEST_F(BalanceFixture, RefreshAllSkipsChannelsWithoutAKeyAndKeepsListOrder) {
  UsageServer fake;
  std::string a = addRelay("a", fake.Url("/v1"));
  std::string b = addRelay("b", fake.Url("/v1"), "");
  std::string c = addRelay("c", fake.Url("/v1"));
  for (const auto& id : {a, b, c}) {
    balancehist::ChannelConfig cfg;
    cfg.ChannelID = id;
    cfg.URL = fake.Url("/api/usage/token");
    ASSERT_TRUE(balanceDeps().settings->PutKeepPlanAlert(cfg, now_));
  }
  auto cards = BalanceRefreshAll();
  ASSERT_TRUE(cards);
  std::vector<std::string> order;
  for (const auto& card : *cards) {
    if (card.ChannelID == a || card.ChannelID == b || card.ChannelID == c) order.push_back(card.ChannelID);
  }
  EXPECT_EQ(order, (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(fake.hits(), 2);
  for (const auto& card : *cards) {
    if (card.ChannelID == b) {
      EXPECT_FALSE(card.Checked);
    } else if (card.ChannelID == a || card.ChannelID == c) {
      EXPECT_DOUBLE_EQ(card.Balance, 5);
    }
  }
}

TEST_F(BalanceFixture, TestQueriesWithoutSavingOrCaching) {
  UsageServer fake;
  std::string id = addRelay("r1", fake.Url("/v1"));
  auto card = BalanceTest(id, " " + fake.Url("/api/usage/token") + " ", "");
  ASSERT_TRUE(card) << card.error().message();
  EXPECT_TRUE(card->OK) << card->Err;
  EXPECT_EQ(card->Method, "custom");
  EXPECT_EQ(card->URL, fake.Url("/api/usage/token"));
  EXPECT_EQ(fake.hits(), 1);
  EXPECT_FALSE(cachedBalanceOf(id));
  EXPECT_FALSE(balanceDeps().settings->Get(id).second);
  EXPECT_FALSE(balanceDeps().history->Trend(id));

  std::string keyless = addRelay("r2", fake.Url("/v1"), "");
  auto noKey = BalanceTest(keyless, fake.Url("/api/usage/token"), "");
  ASSERT_TRUE(noKey);
  EXPECT_EQ(noKey->Err, "未填写 API Key,无法查询余额:请先在渠道里填好 Key 再试");
  EXPECT_EQ(noKey->Method, "none");
  EXPECT_EQ(fake.hits(), 1);

  auto unknown = BalanceTest("relay:nope", "", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), kBalanceUnknownChannel);
}

TEST_F(BalanceFixture, KeyInAVendorsErrorIsMaskedOnlyFromSixCharacters) {
  auto transport = std::make_shared<CannedTransport>();
  balanceHooks().transport = transport;
  transport->status = 401;
  struct C {
    std::string key;
    bool masked;
  };
  for (const C& c : std::vector<C>{{"abcde", false}, {"abcdef", true}}) {
    transport->body = R"({"message":"token )" + c.key + R"( is not valid"})";
    std::string id = addRelay("k" + c.key, "https://api.kimi.com/coding/v1", c.key);
    auto card = BalanceRefresh(id);
    ASSERT_TRUE(card);
    auto cached = cachedPlanOf(id);
    ASSERT_TRUE(cached) << c.key;
    const std::string& err = cached->last.Err;
    ASSERT_NE(err.find("is not valid"), std::string::npos) << err;
    EXPECT_EQ(err.find(c.key) == std::string::npos, c.masked) << err;
    EXPECT_EQ(err.find("***") != std::string::npos, c.masked) << err;
    if (card->Plan) {
      EXPECT_EQ(card->Plan->Err, err);
    }
  }
  EXPECT_EQ(scrubKey("x abcdef y abcdef", "abcdef"), "x *** y ***");
}

TEST_F(BalanceFixture, TestWithoutURLRunsTheBuiltInQueryOfAKnownHostAndSavesNothing) {
  auto transport = std::make_shared<CannedTransport>();
  balanceHooks().transport = transport;
  transport->body = R"({"is_available":true,"balance_infos":[{"currency":"CNY","total_balance":"12.50"}]})";
  provider::CustomProvider p;
  p.Name = "DeepSeek";
  p.BaseURL = "https://api.deepseek.com/v1";
  p.APIKey = "  sk-deepseek-key  ";
  auto saved = Core().customProviderStore->Save(p);
  ASSERT_TRUE(saved) << saved.error().message();
  std::string id = "custom:" + saved->ID;
  balancehist::ChannelConfig before;
  before.ChannelID = id;
  before.Watch = true;
  ASSERT_TRUE(balanceDeps().settings->PutKeepPlanAlert(before, now_));

  auto card = BalanceTest(id, "", "");
  ASSERT_TRUE(card) << card.error().message();
  EXPECT_EQ(card->Source, "custom");
  EXPECT_EQ(card->Method, "builtin");
  EXPECT_TRUE(card->OK) << card->Err;
  EXPECT_DOUBLE_EQ(card->Balance, 12.5);
  EXPECT_EQ(card->Currency, "CNY");
  EXPECT_EQ(transport->lastURL, "https://api.deepseek.com/user/balance");
  auto after = balanceDeps().settings->Get(id);
  ASSERT_TRUE(after.second);
  EXPECT_TRUE(after.first.Watch);
  EXPECT_TRUE(after.first.URL.empty());
  EXPECT_FALSE(cachedBalanceOf(id));
}

TEST_F(BalanceFixture, ClearAndForgetTakeAnyValidIDEvenOfAGoneChannel) {
  UsageServer fake;
  std::string id = addRelay("r1", fake.Url("/v1"));
  ASSERT_TRUE(BalanceSaveConfig(id, fake.Url("/api/usage/token"), "", true, 0, 0));
  ASSERT_TRUE(BalanceRefresh(id));
  ASSERT_TRUE(cachedBalanceOf(id));
  ASSERT_TRUE(balanceDeps().history->Trend(id));

  ASSERT_TRUE(BalanceClearConfig(id));
  EXPECT_FALSE(balanceDeps().settings->Get(id).second);
  EXPECT_FALSE(cachedBalanceOf(id));
  EXPECT_TRUE(balanceDeps().history->Trend(id)) << "clearing the settings keeps the history";
  ASSERT_TRUE(BalanceForgetHistory(id));
  EXPECT_FALSE(balanceDeps().history->Trend(id));

  EXPECT_TRUE(BalanceClearConfig("relay:long-gone"));
  EXPECT_TRUE(BalanceForgetHistory("relay:long-gone"));
  for (const std::string& bad : std::vector<std::string>{"", "relay:a|b", std::string(129, 'x')}) {
    EXPECT_FALSE(BalanceClearConfig(bad)) << bad;
    EXPECT_FALSE(BalanceForgetHistory(bad)) << bad;
  }
}

TEST(BalanceHelpers, ContainsKeyAndHostForDisplay) {
  struct C {
    std::string url, key;
    bool want;
  };
  const std::vector<C> cases = {
      {"https://h/x?key=abcdef", "abcdef", true},
      {"https://h/x?key=abcde", "abcde", false},
      {"https://h/x?key=ab%2Bcd%2Fef", "ab+cd/ef", true},
      {"https://h/x?key=ab+cd", "ab cd", false},
      {"https://h/ab%20cd%2Fef/x", "ab cd/ef", true},
      {"https://h/x?key={key}", "abcdef", false},
  };
  for (const auto& c : cases) EXPECT_EQ(containsKey(c.url, c.key), c.want) << c.url;
  EXPECT_EQ(hostForDisplay(" https://Relay.test:8443/v1 "), "Relay.test:8443");
  EXPECT_EQ(hostForDisplay("https://relay.test/v1"), "relay.test");
  EXPECT_EQ(hostForDisplay("::bad"), "");
  balanceChannel ch{"relay:a", "", "relay", "https://x", "k"};
  EXPECT_EQ(planSig(ch).size(), 16u);
  balanceChannel other = ch;
  other.Key = "k2";
  EXPECT_NE(planSig(ch), planSig(other));
}

TEST_F(BalanceFixture, BalanceCacheKeepsAtMost128EntriesDroppingTheOldest) {
  UsageServer fake;
  auto deps = balanceDeps();
  std::vector<balanceChannel> chans;
  for (int i = 0; i < 129; ++i) {
    balanceChannel ch{"relay:c" + std::to_string(i), "c", "relay", fake.Url("/v1"), kKey};
    balancehist::ChannelConfig cfg;
    cfg.ChannelID = ch.ID;
    cfg.URL = fake.Url("/api/usage/token");
    ASSERT_TRUE(deps.settings->PutKeepPlanAlert(cfg, now_));
    chans.push_back(ch);
  }
  for (const auto& ch : chans) {
    (void)refreshChannel(Context(), true, ch);
    advance(1s);
  }
  EXPECT_EQ(balanceCacheSize(), 128u);
  EXPECT_FALSE(cachedBalanceOf("relay:c0"));
  EXPECT_TRUE(cachedBalanceOf("relay:c1"));
  EXPECT_TRUE(cachedBalanceOf("relay:c128"));
}

TEST_F(BalanceFixture, QueryGivesTheCancelTextWhenNoSlotFreesBeforeTheContextEnds) {
  UsageServer fake;
  auto slots = balanceQuerySlots();
  for (int i = 0; i < kBalanceQuerySlots; ++i) ASSERT_TRUE(slots->Acquire(Context()));
  balanceChannel ch{"relay:a", "a", "relay", fake.Url("/v1"), kKey};
  balancehist::ChannelConfig cfg;
  cfg.URL = fake.Url("/api/usage/token");
  auto r = queryBalance(Context().WithTimeout(50ms), ch, cfg);
  EXPECT_EQ(r.Err, "余额查询已取消:如需结果请重新发起查询");
  auto p = queryPlan(Context().WithTimeout(50ms), ch);
  EXPECT_EQ(p.Err, "额度窗口查询已取消:如需结果请重新刷新");
  EXPECT_EQ(fake.hits(), 0);
  slots->Release();
  r = queryBalance(Context(), ch, cfg);
  EXPECT_TRUE(r.OK) << r.Err;
  for (int i = 1; i < kBalanceQuerySlots; ++i) slots->Release();
}

TEST_F(BalanceFixture, PlanCardFollowsGoodLastAndSignature) {
  auto transport = std::make_shared<CannedTransport>();
  balanceHooks().transport = transport;
  std::string id = addRelay("o1", "https://ollama.com");
  const std::string good =
      R"({"included":{"allowance_usd":20,"balance_usd":5},"session":{"remaining_percent":90,"resets_at":"2026-01-01T05:00:00Z"}})";
  transport->body = good;
  auto card = BalanceRefresh(id);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->Method, "none");
  EXPECT_TRUE(card->PlanSupported);
  ASSERT_TRUE(card->Plan);
  EXPECT_TRUE(card->Plan->OK);
  EXPECT_FALSE(card->Plan->Stale);
  EXPECT_TRUE(card->Plan->Unofficial);
  size_t windows = card->Plan->Windows.size();
  EXPECT_GE(windows, 1u);
  EXPECT_EQ(transport->calls, 1);
  EXPECT_EQ(transport->lastURL, "https://ollama.com/api/balance");

  // A failed reading shows the last good windows as stale with the new error.
  transport->status = 500;
  transport->body = R"({"error":"down"})";
  advance(20s);
  card = BalanceRefresh(id);
  ASSERT_TRUE(card && card->Plan);
  EXPECT_FALSE(card->Plan->OK);
  EXPECT_TRUE(card->Plan->Stale);
  EXPECT_FALSE(card->Plan->Err.empty());
  EXPECT_EQ(card->Plan->Windows.size(), windows);

  // Another key: the cached reading no longer counts, even its good copy.
  addRelay("o1", "https://ollama.com", "sk-other-key");
  auto listed = BalanceListChannels();
  ASSERT_TRUE(listed);
  for (const auto& c : *listed) {
    if (c.ChannelID == id) {
      EXPECT_FALSE(c.Plan);
    }
  }
  advance(20s);
  card = BalanceRefresh(id);
  ASSERT_TRUE(card);
  auto cached = cachedPlanOf(id);
  ASSERT_TRUE(cached);
  EXPECT_FALSE(cached->good) << "a changed key drops the good reading";

  // A successful reading without windows shows no card.
  transport->status = 200;
  transport->body = R"({"session":{"remaining_percent":1}})";
  advance(20s);
  card = BalanceRefresh(id);
  ASSERT_TRUE(card);
  EXPECT_FALSE(card->Plan);
  stopBalanceWatcher();
}

TEST_F(BalanceFixture, PlanAlertWarnsOfUnusedQuotaBeforeItsResetAsAQuotaResetEvent) {
  auto bus = recordBus();

  auto transport = std::make_shared<CannedTransport>();
  balanceHooks().transport = transport;
  // A week's quota three quarters unused, reset in 20 hours.
  transport->body = R"({"usage":{"limit":"200","remaining":"150","resetTime":"2026-01-01T20:00:00Z"},"limits":[]})";
  std::string id = addRelay("k1", "https://api.kimi.com/coding/v1");
  auto on = BalanceSetPlanAlert(id, true);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_TRUE(balanceDeps().settings->Get(id).first.PlanAlert);
  auto card = BalanceRefresh(id);
  ASSERT_TRUE(card);
  ASSERT_TRUE(card->Plan);
  EXPECT_TRUE(card->Plan->Alert);
  ASSERT_TRUE(eventually([&] { return !bus->snapshot().empty(); }));
  auto events = bus->snapshot();
  EXPECT_EQ(events[0].Kind, "quota_reset");
  EXPECT_EQ(events[0].Severity, "warning");
}

// The watcher driven by a fake timer: each wait is recorded and released by the test.
class FakeTimer {
 public:
  bool wait(const std::stop_token& token, std::chrono::nanoseconds d) {
    std::unique_lock lock(mu_);
    waits_.push_back(d);
    size_t mine = waits_.size();
    cv_.wait(lock, token, [&] { return fired_ >= mine; });
    return !token.stop_requested();
  }
  void fire() {
    {
      std::lock_guard lock(mu_);
      ++fired_;
    }
    cv_.notify_all();
  }
  std::vector<std::chrono::nanoseconds> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::chrono::nanoseconds> waits_;
  size_t fired_ = 0;
};

class WatcherFixture : public BalanceFixture {
 protected:
  void SetUp() override {
    BalanceFixture::SetUp();
    std::FILE* sink = std::fopen("/dev/null", "w");
    app_ = App::NewAppIn(dir_.path() + "/app", "1.0.0", sink);
    std::fclose(sink);
    SetActiveApp(app_.get());
    balanceHooks().wait = [this](const std::stop_token& t, std::chrono::nanoseconds d) { return timer_.wait(t, d); };
  }
  void TearDown() override {
    stopBalanceWatcher();
    app_.reset();  // waits for the watcher task
    SetActiveApp(nullptr);
    BalanceFixture::TearDown();
  }
  FakeTimer timer_;
  std::unique_ptr<App> app_;
};

TEST_F(WatcherFixture, FirstRoundAfter45SecondsThenEvery30MinutesOneWatcherAtATime) {
  std::atomic<int> rounds{0};
  balanceHooks().round = [&](const Context&) { rounds++; };
  startBalanceWatcher();
  startBalanceWatcher();
  ASSERT_TRUE(eventually([&] { return timer_.waits().size() == 1; }));
  EXPECT_EQ(timer_.waits()[0], std::chrono::nanoseconds(45s));
  EXPECT_EQ(rounds.load(), 0);
  timer_.fire();
  ASSERT_TRUE(eventually([&] { return timer_.waits().size() == 2; }));
  EXPECT_EQ(rounds.load(), 1);
  EXPECT_EQ(timer_.waits()[1], std::chrono::nanoseconds(30min));
  timer_.fire();
  ASSERT_TRUE(eventually([&] { return timer_.waits().size() == 3; }));
  EXPECT_EQ(rounds.load(), 2);
  EXPECT_TRUE(balanceWatcherRunning());
  stopBalanceWatcher();
  EXPECT_FALSE(balanceWatcherRunning());
  EXPECT_EQ(timer_.waits().size(), 3u) << "the second start request started nothing";
  EXPECT_EQ(rounds.load(), 2);
}

TEST_F(WatcherFixture, APanickingRoundEndsTheWatcherAndTheNextListingStartsItAgain) {
  balanceHooks().round = [](const Context&) { throw std::runtime_error("boom"); };
  startBalanceWatcher();
  ASSERT_TRUE(eventually([&] { return timer_.waits().size() == 1; }));
  timer_.fire();
  ASSERT_TRUE(eventually([] { return !balanceWatcherRunning(); }));
  balanceHooks().round = [](const Context&) {};
  ASSERT_TRUE(BalanceListChannels());
  EXPECT_TRUE(balanceWatcherRunning());
  ASSERT_TRUE(eventually([&] { return timer_.waits().size() == 2; }));
  EXPECT_EQ(timer_.waits()[1], std::chrono::nanoseconds(45s));
}

TEST_F(WatcherFixture, RoundRefreshesOnlyWatchedReadableChannelsAndNothingForEndUsers) {
  UsageServer fake;
  std::string watched = addRelay("w", fake.Url("/v1"));
  std::string idle = addRelay("i", fake.Url("/v1"));
  std::string keyless = addRelay("k", fake.Url("/v1"), "");
  for (const auto& [id, watch] : std::vector<std::pair<std::string, bool>>{{watched, true}, {idle, false}, {keyless, true}}) {
    balancehist::ChannelConfig cfg;
    cfg.ChannelID = id;
    cfg.URL = fake.Url("/api/usage/token");
    cfg.Watch = watch;
    ASSERT_TRUE(balanceDeps().settings->PutKeepPlanAlert(cfg, now_));
  }
  endUser_ = true;
  balanceWatchOnce(Context());
  EXPECT_EQ(fake.hits(), 0);
  endUser_ = false;
  balanceWatchOnce(Context());
  EXPECT_EQ(fake.hits(), 1);
  EXPECT_TRUE(cachedBalanceOf(watched));
  EXPECT_FALSE(cachedBalanceOf(idle));
  // Watcher refreshes ignore the 15 s guard.
  balanceWatchOnce(Context());
  EXPECT_EQ(fake.hits(), 2);
  std::stop_source stopped;
  stopped.request_stop();
  balanceWatchOnce(Context(stopped.get_token()));
  EXPECT_EQ(fake.hits(), 2);
}

}  // namespace
}  // namespace deck::app
