// The engine operations against the loopback stand-in of the engine started
// by the real Manager: member tokens, the team budget, channels, channel
// tests, paging, the lost login and the model prices, each checked in the
// requests the engine received and in what it holds afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "teamengine/engine_test_util.h"
#include "teamengine/internal.h"
#include "teamengine/seal_test_util.h"

namespace deck::teamengine {


namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = teamapi::Json;
using namespace std::chrono_literals;

class EngineOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() + "/team-engine";
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(dir_.path() + "/home");
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "--- engine log ---\n" << ReadFile(data_ + "/logs/engine.log").value_or("") << "\n";
    m_.reset();
    if (pid_ > 0) {
      EXPECT_TRUE(testing::pollUntil([&] { return testutil::GoneOrZombie(pid_); }));
    }
  }
  Options options() {
    Options o;
    o.DataDir = data_;
    o.Port = port_;
    o.BinaryOverride = DECK_FAKE_ENGINE;
    o.HealthTimeout = 30s;
    o.Seal = testing::testSeal;
    o.Open = testing::testOpen;
    o.Now = [this] { return deck::Now() + clockAhead_; };
    o.Environ = [this] { return std::vector<std::string>{"HOME=" + dir_.path() + "/home", "PATH=/usr/bin:/bin"}; };
    return o;
  }
  Manager& ready() {
    if (!m_) m_ = std::make_unique<Manager>(options());
    auto r = m_->Start(Context());
    EXPECT_TRUE(r) << r.error().message() << "\n" << ReadFile(data_ + "/logs/engine.log").value_or("");
    pid_ = std::atoi(ReadFile(data_ + "/fake-engine.pid").value_or("0").c_str());
    clearRequests();
    return *m_;
  }
  void control(const Json& c) { std::ofstream(data_ + "/fake-engine-control.json", std::ios::trunc) << c.dump(); }
  void clearRequests() { std::ofstream(data_ + "/fake-engine-requests.log", std::ios::trunc); }
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(data_ + "/fake-engine-requests.log");
    for (std::string line; std::getline(in, line);) {
      if (auto j = json::Unmarshal(line); j && (*j)["path"] != "/api/status") out.push_back(*j);
    }
    return out;
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }
  Json bodyOf(const Json& r) const { return json::Unmarshal(r["body"].get<std::string>()).value_or(Json()); }
  // One call of the engine's admin API beside the Manager (as the captain in the engine's own console).
  Json admin(std::string_view method, std::string_view path, const Json* body = nullptr) {
    Json data;
    auto r = ManagerTestPeer::client(*m_)->requestFull(Context(), method, path, nullptr, body, &data);
    EXPECT_TRUE(r) << r.error().message();
    return data;
  }
  void fakeControl(std::string_view path, const Json& body) {
    auto r = m_->rawJSON(Context(), "POST", path, &body, "", "", 0, nullptr);
    EXPECT_TRUE(r) << r.error().message();
  }
  std::map<std::string, std::string> options(const Json& list) {
    std::map<std::string, std::string> out;
    for (const auto& o : list) out[o["key"].get<std::string>()] = o["value"].get<std::string>();
    return out;
  }
  Json optionTable(const std::string& key) {
    auto all = options(admin("GET", "/api/option/"));
    return json::Unmarshal(all[key]).value_or(Json());
  }

  testutil::TempDir dir_{"team-engine-ops"};
  std::string data_;
  int port_ = testing::freePort();
  std::chrono::seconds clockAhead_{0};
  std::unique_ptr<Manager> m_;
  int pid_ = 0;
};

TEST_F(EngineOpsTest, EveryOperationWaitsForAReadyEngine) {
  m_ = std::make_unique<Manager>(options());
  const Context ctx;
  std::vector<std::pair<std::string, std::optional<Error>>> results;
  auto note = [&](const char* what, auto r) { results.emplace_back(what, r ? std::nullopt : std::optional(r.error())); };
  note("CreateToken", m_->CreateToken(ctx, {"a", 1, Time(), {}}));
  note("TokenKey", m_->TokenKey(ctx, 1));
  note("ListTokens", m_->ListTokens(ctx));
  note("SetTokenEnabled", m_->SetTokenEnabled(ctx, 1, true));
  note("SetTokenQuotaUSD", m_->SetTokenQuotaUSD(ctx, 1, 1));
  note("DeleteToken", m_->DeleteToken(ctx, 1));
  note("SetBudgetUSD", m_->SetBudgetUSD(ctx, 1));
  note("BudgetRemainingUSD", m_->BudgetRemainingUSD(ctx));
  note("UpsertChannel", m_->UpsertChannel(ctx, {"c", 1, "https://x", "k-123456789", {"m"}}, 0));
  note("DeleteChannel", m_->DeleteChannel(ctx, 1));
  note("ListChannels", m_->ListChannels(ctx));
  note("TestChannel", m_->TestChannel(ctx, 1, ""));
  note("EnsureModelPrices", m_->EnsureModelPrices(ctx, {{"m", {1, 2}}}, {}));
  for (const auto& [what, err] : results) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(err);
    EXPECT_TRUE(*err == teamapi::ErrEngineNotReady()) << err->message();
  }
  // Invalid arguments are refused before the readiness test, without a request.
  auto quota = m_->CreateToken(ctx, {"a", 0, Time(), {}});
  ASSERT_FALSE(quota);
  EXPECT_EQ(quota.error().message(), "每人额度必须大于 0。下一步:把每人额度设成大于 0 的金额后重试");
  EXPECT_TRUE(m_->EnsureModelPrices(ctx, {}, {}));
  EXPECT_FALSE(Exists(data_ + "/fake-engine-requests.log"));
}

TEST_F(EngineOpsTest, MemberTokens) {
  auto& m = ready();
  const Context ctx;
  auto made = m.CreateToken(ctx, {"Alice", 1.5, Time(), {" a ", "a", "b,c", ""}});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_THAT(made->Key, StartsWith("sk-"));
  EXPECT_EQ(made->Key.find("sk-", 1), std::string::npos);
  EXPECT_TRUE(std::regex_match(made->Token.Name, std::regex("Alice-[a-z0-9]{6}"))) << made->Token.Name;
  EXPECT_EQ(made->Token.RemainQuota, 750000);
  EXPECT_EQ(made->Token.Models, (std::vector<std::string>{"a", "bc"}));
  auto reqs = requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(calls()[0], "POST /api/token/");
  const Json sent = bodyOf(reqs[0]);
  EXPECT_EQ(nlohmann::json::parse(sent.dump()), nlohmann::json({{"name", made->Token.Name},
                        {"remain_quota", 750000},
                        {"unlimited_quota", false},
                        {"expired_time", -1},
                        {"model_limits_enabled", true},
                        {"model_limits", "a,bc"}}));
  EXPECT_EQ(calls().back(), "POST /api/token/" + std::to_string(made->Token.ID) + "/key");

  // A key the engine answers with the prefix comes back with exactly one.
  control({{"key_prefix", "sk-"}});
  auto again = m.TokenKey(ctx, made->Token.ID);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, made->Key);
  control(Json::object());

  struct NameCase {
    std::string given;
    std::string base;
  };
  std::string wide;
  for (int i = 0; i < 20; ++i) wide += "队";  // 60 bytes
  const std::string sixty(60, 'n');
  for (const auto& c : std::vector<NameCase>{{"", "member"}, {"  ", "member"}, {wide, wide.substr(0, 42)}, {sixty, sixty.substr(0, 43)}}) {
    auto t = m.CreateToken(ctx, {c.given, 0.0000019, Time(), {}});
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->Token.Name.substr(0, c.base.size()), c.base);
    EXPECT_EQ(t->Token.Name.size(), c.base.size() + 7);
    EXPECT_TRUE(std::regex_match(t->Token.Name.substr(c.base.size()), std::regex("-[a-z0-9]{6}")));
    EXPECT_EQ(t->Token.RemainQuota, 0);  // 0.0000019 USD is no whole unit
    EXPECT_TRUE(t->Token.Models.empty());
  }

  // A used-up token given money again is enabled; given 0 it only gets the quota.
  fakeControl("/__control/token", {{"id", made->Token.ID}, {"status", 4}});
  clearRequests();
  ASSERT_TRUE(m.SetTokenQuotaUSD(ctx, made->Token.ID, 2));
  EXPECT_THAT(calls(), ElementsAre("GET /api/token/" + std::to_string(made->Token.ID), "GET /api/token/" + std::to_string(made->Token.ID),
                                   "PUT /api/token/", "PUT /api/token/"));
  auto listed = m.ListTokens(ctx);
  ASSERT_TRUE(listed);
  auto find = [&](int64_t id) {
    auto all = m.ListTokens(ctx).value_or(std::vector<teamapi::MemberToken>{});
    for (const auto& t : all) {
      if (t.ID == id) return t;
    }
    return teamapi::MemberToken{};
  };
  EXPECT_EQ(find(made->Token.ID).Status, 1);
  EXPECT_EQ(find(made->Token.ID).RemainQuota, 1000000);
  // The merged update never writes the key back.
  EXPECT_FALSE(bodyOf(requests()[2]).contains("key"));
  EXPECT_EQ(requests()[3]["query"], "status_only=true");
  fakeControl("/__control/token", {{"id", made->Token.ID}, {"status", 4}});
  ASSERT_TRUE(m.SetTokenQuotaUSD(ctx, made->Token.ID, 0));
  EXPECT_EQ(find(made->Token.ID).Status, 4);
  EXPECT_EQ(find(made->Token.ID).RemainQuota, 0);
  auto negative = m.SetTokenQuotaUSD(ctx, made->Token.ID, -1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "额度不能是负数。下一步:填一个不小于 0 的金额");

  ASSERT_TRUE(m.SetTokenEnabled(ctx, made->Token.ID, false));
  EXPECT_EQ(find(made->Token.ID).Status, 2);
  ASSERT_TRUE(m.DeleteToken(ctx, made->Token.ID));
  EXPECT_EQ(find(made->Token.ID).ID, 0);
}

TEST_F(EngineOpsTest, TeamBudget) {
  auto& m = ready();
  const Context ctx;
  ASSERT_TRUE(m.SetBudgetUSD(ctx, 2.5));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/api/user/manage");
  const Json manage = bodyOf(reqs[0]);
  EXPECT_EQ(manage["id"], 1);
  EXPECT_EQ(manage["action"], "add_quota");
  EXPECT_EQ(manage["mode"], "override");
  EXPECT_EQ(manage["value"], 1250000);
  auto left = m.BudgetRemainingUSD(ctx);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 2.5);
  fakeControl("/__control/quota", {{"quota", 35000000}});
  EXPECT_EQ(m.BudgetRemainingUSD(ctx).value_or(-1), 70);
  auto negative = m.SetBudgetUSD(ctx, -0.01);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "预算不能是负数。下一步:填一个不小于 0 的金额");
}

TEST_F(EngineOpsTest, ChannelsAndTheirTests) {
  auto& m = ready();
  const Context ctx;
  auto noKey = m.UpsertChannel(ctx, {"up", 1, "https://api.example", " ", {"m1"}}, 0);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().message(), "新渠道必须提供 key。下一步:填入该渠道的 API key 后重试");
  auto noName = m.UpsertChannel(ctx, {" ", 1, "https://api.example", "k", {"m1"}}, 0);
  ASSERT_FALSE(noName);
  EXPECT_EQ(noName.error().message(), "渠道名称不能为空。下一步:给渠道起个名字后重试");
  auto noModels = m.UpsertChannel(ctx, {"up", 1, "https://api.example", "k", {" ", ","}}, 0);
  ASSERT_FALSE(noModels);
  EXPECT_EQ(noModels.error().message(), "渠道至少要有一个模型。下一步:勾选或填写至少一个模型后重试");
  EXPECT_TRUE(requests().empty());

  auto first = m.UpsertChannel(ctx, {"other", 1, "https://o.example", "sk-other-key-1", {"x"}}, 0);
  ASSERT_TRUE(first) << first.error().message();
  auto id = m.UpsertChannel(ctx, {" up ", 14, "  https://api.example/v1// ", " sk-upstream-key-1 ", {"m1", "m2", "m1"}}, 0);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_NE(*id, *first);
  Json created;
  for (const auto& r : requests()) {
    if (r["method"] == "POST" && r["path"] == "/api/channel/") created = bodyOf(r);
  }
  ASSERT_EQ(created["mode"], "single");
  const Json& ch = created["channel"];
  EXPECT_EQ(ch["name"], "up");
  EXPECT_EQ(ch["type"], 14);
  EXPECT_EQ(ch["key"], "sk-upstream-key-1");
  EXPECT_EQ(ch["base_url"], "https://api.example/v1");
  EXPECT_EQ(ch["models"], "m1,m2");
  EXPECT_EQ(ch["group"], "default");
  EXPECT_TRUE(std::regex_match(ch["remark"].get<std::string>(), std::regex("kavra-deck-team:[a-z0-9]{12}")));
  for (const auto& r : requests()) {
    if (r["path"] == "/api/channel/" && r["method"] == "GET") {
      EXPECT_THAT(r["query"].get<std::string>(), HasSubstr("id_sort=true"));
    }
  }

  clearRequests();
  ASSERT_EQ(m.UpsertChannel(ctx, {"up2", 14, "https://api2.example/", "", {"m3"}}, *id).value_or(0), *id);
  EXPECT_THAT(calls(), ElementsAre("GET /api/channel/" + std::to_string(*id), "PUT /api/channel/"));
  const Json update = bodyOf(requests()[1]);
  EXPECT_FALSE(update.contains("key"));  // a blank key keeps the engine's
  EXPECT_EQ(update["base_url"], "https://api2.example");
  auto listed = m.ListChannels(ctx);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ID, *id);  // newest first with id_sort
  EXPECT_EQ((*listed)[0].Name, "up2");
  EXPECT_EQ((*listed)[0].Models, std::vector<std::string>{"m3"});

  control({{"channel_test", {{"time", 0.25}}}});
  EXPECT_EQ(m.TestChannel(ctx, *id, " m3 ").value_or(-1), 250);
  EXPECT_EQ(requests().back()["query"], "model=m3");
  control({{"channel_test", {{"fail", "quota exhausted"}}}});
  auto failed = m.TestChannel(ctx, *id, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "渠道测试没通过:quota exhausted。下一步:检查该渠道的 key、地址与账户余额后重试");
  EXPECT_EQ(requests().back()["query"], "");
  control(Json::object());

  ASSERT_TRUE(m.DeleteChannel(ctx, *first));
  EXPECT_EQ(m.ListChannels(ctx).value_or(std::vector<teamapi::ChannelInfo>{}).size(), 1u);
  // The upstream keys never reach the log.
  m.Stop();
  EXPECT_THAT(ReadFile(data_ + "/logs/engine.log").value_or(""), ::testing::Not(HasSubstr("sk-upstream-key-1")));
}

TEST_F(EngineOpsTest, ListingPagesFollowTheTotal) {
  auto& m = ready();
  const Context ctx;
  for (int i = 0; i < 100; ++i) {
    const Json t{{"name", "t" + std::to_string(i)}, {"remain_quota", 1}};
    admin("POST", "/api/token/", &t);
  }
  control({{"token_total_zero", true}});
  clearRequests();
  auto all = m.ListTokens(ctx);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 100u);
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["query"], "p=1&page_size=100");
  EXPECT_EQ(reqs[1]["query"], "p=2&page_size=100");
  // With the total given, the walk stops once it has seen that many.
  control(Json::object());
  clearRequests();
  ASSERT_TRUE(m.ListTokens(ctx));
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(EngineOpsTest, ALostLoginIsRenewedOnceAndAnExpiringOneFirst) {
  auto& m = ready();
  const Context ctx;
  fakeControl("/__control/revoke", Json::object());
  clearRequests();
  ASSERT_TRUE(m.BudgetRemainingUSD(ctx));
  EXPECT_THAT(calls(), ElementsAre("GET /api/user/self", "POST /api/user/login", "GET /api/user/self"));

  // A token that expires within a minute is renewed before the call.
  clockAhead_ = std::chrono::hours(48);
  clearRequests();
  ASSERT_TRUE(m.BudgetRemainingUSD(ctx));
  EXPECT_THAT(calls(), ElementsAre("POST /api/user/login", "GET /api/user/self"));
}

TEST_F(EngineOpsTest, ModelPrices) {
  auto& m = ready();
  const Context ctx;
  using MP = teamapi::ModelPrice;
  // gpt-4o is priced by the captain in the engine and not followed: left alone.
  auto first = m.EnsureModelPrices(ctx, {{"m-a", MP{3, 15}}, {"m-b", MP{0.15, 0.6}}, {"gpt-4o", MP{9, 9}}}, {});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Added, (std::vector<std::string>{"m-a", "m-b"}));
  EXPECT_TRUE(first->Updated.empty());
  EXPECT_TRUE(first->Released.empty());
  EXPECT_EQ(first->Written.size(), 2u);
  auto all = options(admin("GET", "/api/option/"));
  EXPECT_EQ(all["ModelRatio"], R"({"claude-3-haiku":0.125,"gpt-4o":1.25,"m-a":1.5,"m-b":0.075})");
  EXPECT_EQ(all["CompletionRatio"], R"({"claude-3-haiku":5,"gpt-4o":4,"m-a":5,"m-b":4})");

  // Followed and unchanged in the engine, with a new wanted input price: updated.
  std::map<std::string, MP> follow = first->Written;
  auto second = m.EnsureModelPrices(ctx, {{"m-a", MP{3, 15}}, {"m-b", MP{0.3, 1.2}}}, follow);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->Added.empty());
  EXPECT_EQ(second->Updated, std::vector<std::string>{"m-b"});
  EXPECT_EQ(optionTable("ModelRatio")["m-b"], 0.15);
  EXPECT_EQ(optionTable("CompletionRatio")["m-b"], 4);
  follow["m-b"] = MP{0.3, 1.2};

  // The captain changed m-a in the engine: released, not written.
  const Json put{{"key", "ModelRatio"}, {"value", R"({"claude-3-haiku":0.125,"gpt-4o":1.25,"m-a":9,"m-b":0.15})"}};
  admin("PUT", "/api/option/", &put);
  clearRequests();
  auto third = m.EnsureModelPrices(ctx, {{"m-a", MP{4, 20}}, {"m-b", MP{0.3, 1.2}}}, follow);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->Released, std::vector<std::string>{"m-a"});
  EXPECT_TRUE(third->Written.empty());
  EXPECT_THAT(calls(), ElementsAre("GET /api/option/"));
  EXPECT_EQ(optionTable("ModelRatio")["m-a"], 9);

  // A missing table stops the run before anything is written.
  control({{"drop_options", {"ModelRatio"}}});
  clearRequests();
  auto stopped = m.EnsureModelPrices(ctx, {{"m-new", MP{1, 2}}}, {});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(),
            "引擎没有返回价目表 ModelRatio,为避免抹掉已有价格已停止补价。下一步:确认队伍引擎是官方版本并在运行;重启引擎后重试");
  EXPECT_THAT(calls(), ElementsAre("GET /api/option/"));
  control(Json::object());
}

}  // namespace
}  // namespace deck::teamengine
