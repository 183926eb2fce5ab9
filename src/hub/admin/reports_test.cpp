// The report, tenant, team-pack, mapping, governance and audit operations
// against the loopback fake hub: the request of each, one table per family,
// and how their answers are read and handed on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/testutil.h"
#include "hub/admin/admin.h"
#include "hub/admin/fake_hub_test_util.h"

namespace deck::hub::admin {
namespace {

using testing::drop;
using testing::RunTable;
using ReportsTest = testing::FakeHubSuite;

// 2025-01-01 00:00 and 2025-01-02 23:59:59 in UTC+8.
const Time kStart = Time::FromUnix(1735660800);
const Time kEnd = Time::FromUnix(1735833599);

Json encoded(const auto& v) { return bind::detail::Encode(v); }

TEST_F(ReportsTest, LogAndUsageRequests) {
  LogQuery mine;
  mine.OnlyMine = true;
  LogQuery negativeType;
  negativeType.Type = -1;
  LogQuery startOnly;
  startOnly.StartAt = kStart;
  LogQuery full{.Page = 2,
                .PageSize = 5,
                .Username = "ana",
                .TokenName = "k 1",
                .ModelName = "gpt-4o",
                .Type = 2,
                .StartAt = kStart,
                .EndAt = kEnd,
                .ChannelID = 7,
                .Group = "vip"};
  RunTable(*hub_, *client_,
           {
               {"own logs, nothing else", [&](auto& c, auto& x) { return drop(c.ListLogs(x, mine)); }, "GET",
                "/api/log/self/", "", ""},
               {"no options", [](auto& c, auto& x) { return drop(c.ListLogs(x, LogQuery{})); }, "GET", "/api/log/",
                "", ""},
               {"a negative type", [&](auto& c, auto& x) { return drop(c.ListLogs(x, negativeType)); }, "GET",
                "/api/log/", "type=-1", ""},
               {"only a start", [&](auto& c, auto& x) { return drop(c.ListLogs(x, startOnly)); }, "GET",
                "/api/log/", "start_timestamp=1735660800", ""},
               {"every option", [&](auto& c, auto& x) { return drop(c.ListLogs(x, full)); }, "GET", "/api/log/",
                "channel=7&end_timestamp=1735833599&group=vip&model_name=gpt-4o&p=2&page_size=5&"
                "start_timestamp=1735660800&token_name=k+1&type=2&username=ana",
                ""},
               {"own stats", [](auto& c, auto& x) { return drop(c.GetSelfLogStats(x)); }, "GET", "/api/log/self/stat",
                "", ""},
               {"daily usage", [](auto& c, auto& x) { return drop(c.GetQuotaDates(x, kStart, kEnd)); }, "GET",
                "/api/data/", "end_timestamp=1735833599&start_timestamp=1735660800", ""},
           });
}

TEST_F(ReportsTest, WalletAndSyncRequests) {
  RunTable(*hub_, *client_,
           {
               {"wallet", [](auto& c, auto& x) { return drop(c.GetWalletInfo(x)); }, "GET", "/api/wallet/info", "",
                ""},
               {"transactions", [](auto& c, auto& x) { return drop(c.ListWalletTransactions(x, {2, 10})); }, "GET",
                "/api/wallet/transactions", "p=2&page_size=10", ""},
               {"transactions unpaged", [](auto& c, auto& x) { return drop(c.ListWalletTransactions(x, {})); },
                "GET", "/api/wallet/transactions", "", ""},
               {"sync jobs", [](auto& c, auto& x) { return drop(c.ListOpenRouterSyncJobs(x)); }, "GET",
                "/api/openrouter-sync/last-status", "", ""},
               {"sync run", [](auto& c, auto& x) { return drop(c.RunOpenRouterSync(x)); }, "POST",
                "/api/openrouter-sync/run-all", "", ""},
           });
}

TEST_F(ReportsTest, TenantAndTeamPackRequests) {
  RunTable(*hub_, *client_,
           {
               {"list", [](auto& c, auto& x) { return drop(c.ListTenants(x)); }, "GET", "/api/v2/admin/tenants", "",
                ""},
               {"one", [](auto& c, auto& x) { return drop(c.GetTenant(x, "ten_1")); }, "GET",
                "/api/v2/admin/tenants/ten_1", "", ""},
               {"an id with a slash goes in as it is", [](auto& c, auto& x) { return drop(c.GetTenant(x, "a/b")); },
                "GET", "/api/v2/admin/tenants/a/b", "", "", false},
               {"create", [](auto& c, auto& x) { return drop(c.CreateTenant(x, {"new", "New Co"})); }, "POST",
                "/api/v2/admin/tenants", "", R"({"name":"New Co","slug":"new"})"},
               {"enable", [](auto& c, auto& x) { return c.EnableTenant(x, "ten_1"); }, "POST",
                "/api/v2/admin/tenants/ten_1/enable", "", ""},
               {"disable", [](auto& c, auto& x) { return c.DisableTenant(x, "ten_1"); }, "POST",
                "/api/v2/admin/tenants/ten_1/disable", "", ""},
               {"suspend", [](auto& c, auto& x) { return c.SuspendTenant(x, "ten_1"); }, "POST",
                "/api/v2/admin/tenants/ten_1/suspend", "", ""},
               {"stats", [](auto& c, auto& x) { return drop(c.GetTenantStats(x, "ten_1")); }, "GET",
                "/api/v2/admin/tenants/ten_1/stats", "", ""},
               {"presets", [](auto& c, auto& x) { return drop(c.ListDeckPresets(x)); }, "GET", "/api/v2/deck/presets",
                "", ""},
               {"publish, slug trimmed", [](auto& c, auto& x) { return drop(c.PutDeckTeamPack(x, " acme ", "2.0.0", "PK\x03\x04x", "beef")); },
                "PUT", "/api/v2/admin/tenants/acme/deck-teampack", "",
                R"({"blob_base64":"UEsDBHg=","sig_hex":"beef","version":"2.0.0"})"},
               {"publish, a slash in the slug escaped", [](auto& c, auto& x) { return drop(c.PutDeckTeamPack(x, "a/b", "1", "x", "")); },
                "PUT", "/api/v2/admin/tenants/a%2Fb/deck-teampack", "", R"({"blob_base64":"eA==","sig_hex":"","version":"1"})"},
               {"publish, dots cannot climb", [](auto& c, auto& x) { return drop(c.PutDeckTeamPack(x, "..", "1", "x", "")); },
                "PUT", "/api/v2/admin/tenants/%2E%2E/deck-teampack", "", R"({"blob_base64":"eA==","sig_hex":"","version":"1"})"},
               {"withdraw", [](auto& c, auto& x) { return c.DeleteDeckTeamPack(x, "acme"); }, "DELETE",
                "/api/v2/admin/tenants/acme/deck-teampack", "", ""},
               {"probe", [](auto& c, auto& x) { return drop(c.GetDeckTeamPackMeta(x, "acme ")); }, "GET",
                "/api/v2/acme/deck/teampack/meta", "", ""},
           });
}

TEST_F(ReportsTest, MappingAndGovernanceRequests) {
  const GovernanceWindow day{24, 0};
  const GovernanceWindow both{24, 5};
  RunTable(*hub_, *client_,
           {
               {"mappings", [](auto& c, auto& x) { return drop(c.ListMappings(x)); }, "GET", "/api/v2/admin/mappings",
                "", ""},
               {"mapping", [](auto& c, auto& x) { return drop(c.GetMapping(x, 1)); }, "GET",
                "/api/v2/admin/mappings/1", "", ""},
               {"delete mapping", [](auto& c, auto& x) { return c.DeleteMapping(x, 2); }, "DELETE",
                "/api/v2/admin/mappings/2", "", ""},
               {"channels", [&](auto& c, auto& x) { return drop(c.GetGovernanceChannels(x, day)); }, "GET",
                "/api/v2/admin/governance/channels", "hours=24", ""},
               {"latency", [&](auto& c, auto& x) { return drop(c.GetGovernanceLatency(x, both)); }, "GET",
                "/api/v2/admin/governance/latency", "hours=24&min_count=5", ""},
               {"efficiency", [](auto& c, auto& x) { return drop(c.GetGovernanceEfficiency(x, {})); }, "GET",
                "/api/v2/admin/governance/efficiency", "", ""},
               {"fingerprints", [&](auto& c, auto& x) { return drop(c.GetGovernanceFingerprints(x, day)); }, "GET",
                "/api/v2/admin/governance/fingerprints", "hours=24", ""},
           });
}

TEST_F(ReportsTest, AuditRequests) {
  AuditQuery list{.Page = 2, .PageSize = 50, .Action = "token.create", .Resource = "token", .ActorID = 3,
                  .StartAt = kStart, .EndAt = kEnd};
  AuditExportQuery exp{.Cursor = 1000, .Limit = 1000, .Action = "a b", .Resource = "", .ActorID = 0,
                       .StartAt = kStart, .EndAt = {}};
  ChainVerifyQuery chain{.TenantID = "ten_1", .AfterID = 10, .Limit = 100, .StartAt = {}, .EndAt = kEnd};
  RunTable(*hub_, *client_,
           {
               {"events", [&](auto& c, auto& x) { return drop(c.ListAuditEvents(x, list)); }, "GET",
                "/api/v2/admin/audit/events",
                "action=token.create&actor_id=3&end_time=1735833599&page=2&per_page=50&resource=token&"
                "start_time=1735660800",
                ""},
               {"events unfiltered", [](auto& c, auto& x) { return drop(c.ListAuditEvents(x, {})); }, "GET",
                "/api/v2/admin/audit/events", "", ""},
               {"export always asks for JSON", [](auto& c, auto& x) { return drop(c.ExportAuditEvents(x, {})); },
                "GET", "/api/v2/admin/audit/export", "format=json", ""},
               {"export from a cursor", [&](auto& c, auto& x) { return drop(c.ExportAuditEvents(x, exp)); }, "GET",
                "/api/v2/admin/audit/export", "action=a+b&cursor=1000&format=json&limit=1000&start_time=1735660800",
                ""},
               {"chain", [&](auto& c, auto& x) { return drop(c.VerifyAuditChain(x, chain)); }, "GET",
                "/api/v2/admin/audit/chain-verify", "after_id=10&end_time=1735833599&limit=100&tenant_id=ten_1", ""},
           });
}

TEST_F(ReportsTest, UsageIsGroupedByTheLocalCalendarDate) {
  // Rows at 10:00 (no model) and 23:30 on the first day and 00:30 on the
  // second, in UTC+8; a row on the third day lies outside the window.
  struct Case {
    const char* tz;
    std::string want;
  };
  const std::vector<Case> cases{
      {"Asia/Shanghai",
       R"([{"date":"2025-01-01","quota":350,"request_count":4,"token_count":1300,"model_usage":{"gpt-4o":3}},)"
       R"({"date":"2025-01-02","quota":200,"request_count":2,"token_count":800,"model_usage":{"claude-3":2}}])"},
      // In UTC all three fall on the first day.
      {"UTC",
       R"([{"date":"2025-01-01","quota":550,"request_count":6,"token_count":2100,)"
       R"("model_usage":{"claude-3":2,"gpt-4o":3}}])"},
  };
  for (const auto& c : cases) {
    testutil::ScopedTZ tz(c.tz);
    auto days = client_->GetQuotaDates(ctx_, kStart, kEnd);
    ASSERT_TRUE(days) << days.error().message();
    EXPECT_EQ(encoded(*days).dump(), c.want) << c.tz;
  }

  testutil::ScopedTZ tz("Asia/Shanghai");
  // A day whose rows name no model still has its (empty) model object.
  EXPECT_EQ(encoded(groupQuotaDates({{"", 1735696800, 5, 1, 9}})).dump(),
            R"([{"date":"2025-01-01","quota":9,"request_count":1,"token_count":5,"model_usage":{}}])");
  hub_->Mode(Json{{"quota_rows", Json::array()}});
  auto none = client_->GetQuotaDates(ctx_, kStart, kEnd);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ReportsTest, RecordsReachThePageUnderTheHubsKeys) {
  auto mappings = client_->ListMappings(ctx_);
  ASSERT_TRUE(mappings) << mappings.error().message();
  ASSERT_EQ(mappings->Items.size(), 2u);
  EXPECT_EQ(mappings->Total, 2);
  EXPECT_EQ(mappings->Items[0].HubUserID, 7);
  EXPECT_EQ(mappings->Items[0].IDPSubject, "zit-ana");
  EXPECT_FALSE(mappings->Items[1].Active);
  auto one = client_->GetMapping(ctx_, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(encoded(*one).dump(),
            R"({"id":1,"tenant_id":"ten_1","hub_user_id":7,"idp_subject":"zit-ana","email":"ana@example.test",)"
            R"("display_name":"Ana","preferred_username":"ana","is_active":true,"created_at":"2025-01-01T00:00:00Z",)"
            R"("updated_at":"2025-01-02T00:00:00Z"})");

  auto tenants = client_->ListTenants(ctx_);
  ASSERT_TRUE(tenants);
  ASSERT_TRUE(tenants->Items.has_value());
  EXPECT_EQ(tenants->Total, 1);
  EXPECT_EQ((*tenants->Items)[0].Slug, "acme");
  auto created = client_->CreateTenant(ctx_, {"beta", "Beta"});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->ID, "ten_2");

  // The wallet leaves out what is empty: an entry without metadata has none.
  auto wallet = client_->GetWalletInfo(ctx_);
  ASSERT_TRUE(wallet);
  EXPECT_EQ(Json(*wallet)["topup_url"], "https://pay.example.test/topup");
  EXPECT_FALSE(Json(WalletInfo{}).contains("topup_url"));
  auto tx = client_->ListWalletTransactions(ctx_, {1, 10});
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Items.has_value());
  ASSERT_EQ(tx->Items->size(), 3u);
  const Json page = encoded(*tx);
  EXPECT_FALSE(page["items"][0].contains("metadata"));
  EXPECT_EQ(page["items"][1]["metadata"], (Json{{"n", 2}}));
  EXPECT_EQ(page["items"][1]["amount"], -5.0);

  auto chain = client_->VerifyAuditChain(ctx_, {});
  ASSERT_TRUE(chain);
  EXPECT_TRUE(encoded(*chain)["first_break"].is_null());
  hub_->Mode(Json{{"chain_broken", true}});
  chain = client_->VerifyAuditChain(ctx_, {});
  ASSERT_TRUE(chain);
  ASSERT_TRUE(chain->FirstBreak.has_value());
  EXPECT_EQ(encoded(*chain)["first_break"], (Json{{"id", 3}, {"expected", "h3"}, {"actual", "tampered"}}));
  EXPECT_EQ(chain->FirstLinkBreak->ID, 4);

  auto events = client_->ListAuditEvents(ctx_, {.Page = 1, .PageSize = 2});
  ASSERT_TRUE(events);
  EXPECT_EQ(events->Total, 5);
  ASSERT_EQ(events->Items->size(), 2u);
  EXPECT_EQ((*events->Items)[1].RowHash, "h2");
}

TEST_F(ReportsTest, ListsTheHubLeavesOutAreEmptyWhereThePageExpectsLists) {
  hub_->Mode(Json{{"empty_lists", true}, {"sync_nulls", true}});
  auto channels = client_->GetGovernanceChannels(ctx_, {24, 0});
  ASSERT_TRUE(channels);
  EXPECT_EQ(encoded(*channels), Json::array());
  auto latency = client_->GetGovernanceLatency(ctx_, {24, 0});
  ASSERT_TRUE(latency);
  EXPECT_TRUE(latency->empty());
  auto jobs = client_->ListOpenRouterSyncJobs(ctx_);
  ASSERT_TRUE(jobs);
  EXPECT_EQ(encoded(*jobs), Json::array());
  auto exported = client_->ExportAuditEvents(ctx_, {});
  ASSERT_TRUE(exported);
  EXPECT_EQ(encoded(*exported)["events"], Json::array());
  auto run = client_->RunOpenRouterSync(ctx_);
  ASSERT_TRUE(run);
  const Json j = encoded(*run);
  EXPECT_EQ(j["added"], Json::array());
  EXPECT_EQ(j["removed"], Json::array());
  EXPECT_EQ(j["fetched_total"], 320);
}

TEST_F(ReportsTest, TheTeamPackProbeTellsNoPackFromAFailure) {
  auto found = client_->GetDeckTeamPackMeta(ctx_, "acme");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->Found);
  EXPECT_EQ(found->Meta.Version, "1.0.0");

  auto none = client_->GetDeckTeamPackMeta(ctx_, "nopack");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->Found);

  hub_->Mode(Json{{"fail", "401"}});
  auto denied = client_->GetDeckTeamPackMeta(ctx_, "acme");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().As<HubError>()->HTTPStatus, 401);
  hub_->Mode(Json{{"fail", ""}});

  auto put = client_->PutDeckTeamPack(ctx_, "beta", "3.1.0", "pack", "00ff");
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(put->Version, "3.1.0");
  auto after = client_->GetDeckTeamPackMeta(ctx_, "beta");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Found);
}

TEST_F(ReportsTest, SlugAndContentAreCheckedBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::function<Result<void>()> call;
    std::string text;
  };
  const Client& c = *client_;
  const std::vector<Case> cases{
      {"blank slug", [&] { return drop(c.PutDeckTeamPack(ctx_, "  ", "1", "x", "")); }, "hub admin: 租户标识不能为空"},
      {"empty pack", [&] { return drop(c.PutDeckTeamPack(ctx_, "acme", "1", "", "")); }, "hub admin: 资料包内容为空"},
      {"blank slug to delete", [&] { return c.DeleteDeckTeamPack(ctx_, "\t"); }, "hub admin: 租户标识不能为空"},
      {"blank slug to probe", [&] { return drop(c.GetDeckTeamPackMeta(ctx_, " ")); }, "hub admin: 租户 slug 不能为空"},
  };
  for (const auto& k : cases) {
    auto r = k.call();
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().message(), k.text) << k.name;
  }
  EXPECT_TRUE(hub_->Requests().empty());
}

TEST_F(ReportsTest, ExportPagesFollowTheHubsCursor) {
  hub_->Mode(Json{{"audit_rows", 2500}});
  auto first = client_->ExportAuditEvents(ctx_, {.Limit = 1000});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Events.size(), 1000u);
  EXPECT_EQ(first->NextCursor, 1000);
  auto last = client_->ExportAuditEvents(ctx_, {.Cursor = 2000, .Limit = 1000});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Events.size(), 500u);
  EXPECT_EQ(last->NextCursor, 0);
  EXPECT_EQ(last->Events.back().ID, 2500);
}

TEST_F(ReportsTest, PresetsNeedNoToken) {
  auto anonymous = New(hub_->url(), "");
  ASSERT_TRUE(anonymous);
  auto presets = (*anonymous)->ListDeckPresets(ctx_);
  ASSERT_TRUE(presets) << presets.error().message();
  ASSERT_TRUE(presets->has_value());
  EXPECT_EQ((*presets)->size(), 2u);
  EXPECT_TRUE((**presets)[1].Config.is_null());
  auto reqs = hub_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0]["authorization"].is_null());
}

}  // namespace
}  // namespace deck::hub::admin
