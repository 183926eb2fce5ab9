// The admin client against the loopback fake hub of the end-to-end tests:
// what each operation sends, and how every kind of answer comes back.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fmt.h"
#include "base/json.h"
#include "base/testutil.h"
#include "hub/admin/admin.h"
#include "hub/admin/fake_hub_test_util.h"

namespace deck::hub::admin {
namespace {

using ::testing::HasSubstr;

using testing::drop;
using testing::FakeHub;
using testing::RunTable;

using AdminTest = testing::FakeHubSuite;

TEST_F(AdminTest, ChannelRequests) {
  ListOpts opts{.Page = 0, .PageSize = 20, .Extra = {{"status", "1"}}};
  ListOpts full{.Page = 2, .PageSize = 5, .Keyword = "a b"};
  RunTable(*hub_, *client_,
           {
               {"list without options", [](auto& c, auto& x) { return drop(c.ListChannels(x, nullptr)); }, "GET",
                "/api/channel/", "", ""},
               {"list page size and status", [&](auto& c, auto& x) { return drop(c.ListChannels(x, &opts)); }, "GET",
                "/api/channel/", "page_size=20&status=1", ""},
               {"list with keyword", [&](auto& c, auto& x) { return drop(c.ListChannels(x, &full)); }, "GET",
                "/api/channel/", "keyword=a+b&p=2&page_size=5", ""},
               {"search", [](auto& c, auto& x) { return drop(c.SearchChannels(x, "pool")); }, "GET",
                "/api/channel/search", "keyword=pool", ""},
               {"get", [](auto& c, auto& x) { return drop(c.GetChannel(x, 7)); }, "GET", "/api/channel/7", "", ""},
               {"add", [](auto& c, auto& x) { return c.AddChannel(x, Json{{"name", "n"}, {"key", "k"}}); }, "POST",
                "/api/channel/", "", R"({"channel":{"key":"k","name":"n"}})"},
               {"add single", [](auto& c, auto& x) { return c.AddChannelSingle(x, Json{{"name", "s"}}); }, "POST",
                "/api/channel/", "", R"({"channel":{"name":"s"},"mode":"single"})"},
               {"update", [](auto& c, auto& x) { return c.UpdateChannel(x, Json{{"name", "r"}, {"id", 7}}); }, "PUT",
                "/api/channel/", "", R"({"id":7,"name":"r"})"},
               {"delete", [](auto& c, auto& x) { return c.DeleteChannel(x, 3); }, "DELETE", "/api/channel/3", "", ""},
               {"delete batch", [](auto& c, auto& x) { return c.DeleteChannelBatch(x, {98, 99}); }, "POST",
                "/api/channel/batch", "", R"({"ids":[98,99]})"},
               {"test", [](auto& c, auto& x) { return c.TestChannel(x, 7, ""); }, "GET", "/api/channel/test/7", "",
                ""},
               {"test latency with model", [](auto& c, auto& x) { return drop(c.TestChannelLatency(x, 7, "gpt 4")); },
                "GET", "/api/channel/test/7", "model=gpt+4", ""},
               {"copy", [](auto& c, auto& x) { return c.CopyChannel(x, 1); }, "POST", "/api/channel/copy/1", "", ""},
               {"batch tag", [](auto& c, auto& x) { return c.BatchSetChannelTag(x, {1, 7}, "hot"); }, "POST",
                "/api/channel/batch/tag", "", R"({"ids":[1,7],"tag":"hot"})"},
               {"enable by tag", [](auto& c, auto& x) { return c.EnableChannelsByTag(x, "hot"); }, "POST",
                "/api/channel/tag/enabled", "", R"({"tag":"hot"})"},
               {"disable by tag", [](auto& c, auto& x) { return c.DisableChannelsByTag(x, "hot"); }, "POST",
                "/api/channel/tag/disabled", "", R"({"tag":"hot"})"},
               {"edit tag", [](auto& c, auto& x) { return c.EditChannelTag(x, "hot", "warm"); }, "PUT",
                "/api/channel/tag", "", R"({"new_tag":"warm","tag":"hot"})"},
               {"fetch models", [](auto& c, auto& x) { return drop(c.FetchChannelModels(x, 7)); }, "GET",
                "/api/channel/fetch_models/7", "", ""},
               {"fix abilities", [](auto& c, auto& x) { return c.FixChannelAbilities(x); }, "POST",
                "/api/channel/fix", "", ""},
           });
}

TEST_F(AdminTest, TokenRequests) {
  ListOpts opts{.Page = 1, .PageSize = 10};
  RunTable(*hub_, *client_,
           {
               {"list", [&](auto& c, auto& x) { return drop(c.ListTokens(x, &opts)); }, "GET", "/api/token/",
                "p=1&page_size=10", ""},
               {"search", [](auto& c, auto& x) { return drop(c.SearchTokens(x, "bob")); }, "GET",
                "/api/token/search", "keyword=bob", ""},
               {"get", [](auto& c, auto& x) { return drop(c.GetToken(x, 1)); }, "GET", "/api/token/1", "", ""},
               {"add", [](auto& c, auto& x) { return c.AddToken(x, Json{{"name", "t"}, {"remain_quota", 5}}); },
                "POST", "/api/token/", "", R"({"name":"t","remain_quota":5})"},
               {"update", [](auto& c, auto& x) { return c.UpdateToken(x, Json{{"id", 1}, {"name", "x"}}); }, "PUT",
                "/api/token/", "", R"({"id":1,"name":"x"})"},
               {"key", [](auto& c, auto& x) { return drop(c.GetTokenKey(x, 1)); }, "POST", "/api/token/1/key", "",
                ""},
               {"status", [](auto& c, auto& x) { return c.SetTokenStatus(x, 1, 2); }, "PUT", "/api/token/",
                "status_only=true", R"({"id":1,"status":2})"},
               {"delete", [](auto& c, auto& x) { return c.DeleteToken(x, 3); }, "DELETE", "/api/token/3", "", ""},
               {"delete batch", [](auto& c, auto& x) { return c.DeleteTokenBatch(x, {97, 98}); }, "POST",
                "/api/token/batch", "", R"({"ids":[97,98]})"},
           });
}

TEST_F(AdminTest, UserRequests) {
  ListOpts opts{.Page = 1, .PageSize = 20, .Extra = {{"status", "1"}}};
  RunTable(*hub_, *client_,
           {
               {"list", [&](auto& c, auto& x) { return drop(c.ListUsers(x, &opts)); }, "GET", "/api/user/",
                "p=1&page_size=20&status=1", ""},
               {"search", [](auto& c, auto& x) { return drop(c.SearchUsers(x, "an")); }, "GET", "/api/user/search",
                "keyword=an", ""},
               {"get", [](auto& c, auto& x) { return drop(c.GetUser(x, 7)); }, "GET", "/api/user/7", "", ""},
               {"self", [](auto& c, auto& x) { return drop(c.GetSelf(x)); }, "GET", "/api/user/self", "", ""},
               {"quota merged", [](auto& c, auto& x) { return c.SetUserQuota(x, 8, 500); }, "PUT", "/api/user/", "",
                R"({"display_name":"Ben","group":"default","id":8,"quota":500,"remark":"","role":1,"status":1,)"
                R"("username":"ben"})"},
               {"status merged", [](auto& c, auto& x) { return c.SetUserStatus(x, 8, 2); }, "PUT", "/api/user/", "",
                R"({"display_name":"Ben","group":"default","id":8,"quota":500,"remark":"","role":1,"status":2,)"
                R"("username":"ben"})"},
               {"update keeps extra keys", [](auto& c, auto& x) { return c.UpdateUser(x, Json{{"id", 8.0}, {"email", "e"}}); },
                "PUT", "/api/user/", "",
                R"({"display_name":"Ben","email":"e","group":"default","id":8,"quota":500,"remark":"","role":1,)"
                R"("status":2,"username":"ben"})"},
               {"manage override zero", [](auto& c, auto& x) { return c.ManageUserQuota(x, 8, "override", 0); },
                "POST", "/api/user/manage", "", R"({"action":"add_quota","id":8,"mode":"override","value":0})"},
           });
}

TEST_F(AdminTest, ReadsRecordsAndPages) {
  ListOpts opts{.Page = 1, .PageSize = 2};
  auto page = client_->ListChannels(ctx_, &opts);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->Total, 3);
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(page->Items[0].Name, "openai-main");
  EXPECT_FALSE(page->Items[0].Tag.has_value());  // null on the hub
  // Absent optional fields go back as null, under the hub's keys.
  Json j = page->Items[0];
  EXPECT_TRUE(j["tag"].is_null());
  EXPECT_TRUE(j["remark"].is_null());
  EXPECT_EQ(j["base_url"], "https://up.example.test");
  EXPECT_FALSE(j.contains("key"));

  auto latency = client_->TestChannelLatency(ctx_, 7, "");
  ASSERT_TRUE(latency);
  EXPECT_EQ(latency->count(), 1'500'000'000);

  auto key = client_->GetTokenKey(ctx_, 2);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "sk-bob00000000000000002");
}

TEST_F(AdminTest, FailuresBecomeHubErrors) {
  struct Case {
    std::string fail;
    int status;
    std::string text;
  };
  const std::vector<Case> cases{
      {"401", 401, "hub admin: access token invalid (HTTP 401)"},
      {"401-html", 401, "hub admin: unauthorized (HTTP 401)"},
      {"502", 502, "hub admin: non-JSON response (81 bytes) (HTTP 502)"},
      {"false", 200, "hub admin: hub is read-only (HTTP 200)"},
      {"false-bare", 502, "hub admin: HTTP 502 (HTTP 502)"},
      {"big", 200, "hub admin: response exceeds 67108864 bytes (HTTP 200)"},
  };
  for (const auto& c : cases) {
    hub_->Mode(Json{{"fail", c.fail}});
    auto r = client_->ListChannels(ctx_, nullptr);
    ASSERT_FALSE(r) << c.fail;
    EXPECT_EQ(r.error().message(), c.text) << c.fail;
    const HubError* he = r.error().As<HubError>();
    ASSERT_NE(he, nullptr) << c.fail;
    EXPECT_EQ(he->HTTPStatus, c.status) << c.fail;
  }
}

TEST_F(AdminTest, RefusedConnectionIsStatusZero) {
  auto c = New("http://127.0.0.1:1", "t");
  ASSERT_TRUE(c);
  auto r = (*c)->GetSelf(ctx_);
  ASSERT_FALSE(r);
  const HubError* he = r.error().As<HubError>();
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->HTTPStatus, 0);
  EXPECT_THAT(r.error().message(), HasSubstr("(HTTP 0)"));
  EXPECT_EQ(r.error().message(), Sprintf("hub admin: %s (HTTP 0)", he->Message));
}

TEST_F(AdminTest, ConstructionAndHeaders) {
  auto trimmed = New("  " + hub_->url() + "///  ", "");
  ASSERT_TRUE(trimmed);
  EXPECT_EQ((*trimmed)->baseURL(), hub_->url());
  // A path without its slash gets one; no token, no Authorization.
  ASSERT_TRUE((*trimmed)->requestFull(ctx_, "GET", "api/user/self", nullptr, nullptr, nullptr));
  auto root = New(hub_->url(), "raw-token-no-scheme", std::chrono::seconds(8), std::nullopt, 1);
  ASSERT_TRUE(root);
  ASSERT_TRUE((*root)->GetSelf(ctx_));
  auto reqs = hub_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/api/user/self");
  EXPECT_TRUE(reqs[0]["authorization"].is_null());
  EXPECT_TRUE(reqs[0]["new_api_user"].is_null());
  EXPECT_EQ(reqs[1]["authorization"], "raw-token-no-scheme");
  EXPECT_EQ(reqs[1]["new_api_user"], "1");

  auto blank = New("   ", "t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "hub admin: BaseURL is required");
  auto bad = New("http://[::1", "t");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("hub admin: invalid BaseURL \"http://[::1\": "));
}

TEST_F(AdminTest, CheckedBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::function<Result<void>()> call;
    std::string text;
  };
  const Context ctx;
  const Client& c = *client_;
  const std::vector<Case> cases{
      {"text id", [&] { return c.UpdateUser(ctx, Json{{"id", "7"}}); },
       "hub admin: update has an unusable \"id\": 7"},
      {"zero id", [&] { return c.UpdateUser(ctx, Json{{"id", 0}}); }, "hub admin: update has an unusable \"id\": 0"},
      {"negative fraction", [&] { return c.UpdateUser(ctx, Json{{"id", -1.5}}); },
       "hub admin: update has an unusable \"id\": -1.5"},
      {"no id", [&] { return c.UpdateUser(ctx, Json{{"quota", 1}}); },
       "hub admin: update requires an \"id\" field"},
      {"quota id", [&] { return c.ManageUserQuota(ctx, 0, "add", 1); },
       "hub admin: manage quota requires a positive user id"},
      {"add zero", [&] { return c.ManageUserQuota(ctx, 7, "add", 0); }, "hub admin: quota delta must be positive"},
      {"override negative", [&] { return c.ManageUserQuota(ctx, 7, "override", -1); },
       "hub admin: override quota must not be negative"},
      {"mode case", [&] { return c.ManageUserQuota(ctx, 7, "Add", 5); }, "hub admin: unknown quota mode \"Add\""},
  };
  for (const auto& k : cases) {
    auto r = k.call();
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().message(), k.text) << k.name;
  }
  EXPECT_TRUE(hub_->Requests().empty());
}

TEST_F(AdminTest, UpdateTokenMergedNeverWritesTheKeyBack) {
  ASSERT_TRUE(client_->UpdateTokenMerged(ctx_, 1, Json{{"remain_quota", 9}, {"unlimited_quota", true}}));
  auto reqs = hub_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/api/token/1");
  EXPECT_EQ(reqs[1]["method"], "PUT");
  auto sent = *json::Unmarshal(reqs[1]["body"].get<std::string>());
  EXPECT_FALSE(sent.contains("key"));
  EXPECT_EQ(sent["remain_quota"], 9);
  EXPECT_EQ(sent["unlimited_quota"], true);
  EXPECT_EQ(sent["user_id"], 1);  // the rest of the record kept

  hub_->ClearLog();
  auto missing = client_->UpdateTokenMerged(ctx_, 555, Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "hub admin: token 555 not found (HTTP 0)");
  EXPECT_EQ(hub_->Requests().size(), 1u);  // the read, no PUT
}

TEST_F(AdminTest, PageQueryOrderAndReplacement) {
  ListOpts o{.Page = 3, .PageSize = 0, .Keyword = "k", .Extra = {{"p", "9"}, {"a", "x y"}}};
  Query q = pageQuery(&o);
  EXPECT_EQ(q, (Query{{"a", "x y"}, {"keyword", "k"}, {"p", "9"}}));
  EXPECT_TRUE(pageQuery(nullptr).empty());
}

}  // namespace
}  // namespace deck::hub::admin
