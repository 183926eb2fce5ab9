// The hub console's methods and undo handlers against the loopback fake hub:
// the requests each method makes, the journal entries of the checked writes
// (secrets masked, the hub named), and what an undo sends, in memory and after
// the journal reloads its day file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app_audit_undo.h"
#include "app/hub/register.h"
#include "app/services.h"
#include "appconfig/settings.h"
#include "base/files.h"
#include "base/json.h"
#include "base/testutil.h"
#include "base/time.h"
#include "capability/capability.h"
#include "app/hub/hub_test_util.h"
#include "hub/admin/fake_hub_test_util.h"

namespace deck::app::hubconsole {
namespace {

using ::testing::HasSubstr;
using hub::admin::testing::FakeHub;
using Plain = nlohmann::json;

// Key order does not matter when records are compared.
Plain plain(const Json& j) { return Plain::parse(j.dump()); }

// The text the client sends for a body: compact, keys sorted.
std::string wire(const Json& j) {
  json::MarshalOptions mo;
  mo.indent = "";
  mo.sort_keys = true;
  return json::Marshal(j, mo);
}

Json without(Json j, std::initializer_list<const char*> keys) {
  for (const char* k : keys) j.erase(k);
  return j;
}

class HubConsoleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hub_ = new FakeHub(); }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(hub_->url().empty()) << "the fake hub did not start";
    hub_->Reset();
    hub_->ClearLog();
    openJournal();
    SetCore(&services_);
    savedCap_ = capability::Current();
    capability::SetCurrent(capability::WildcardToken("tester"));
    ASSERT_TRUE(RegisterHubBindings(table_));
    useHub(hub_->url(), "admin-tok");
  }
  void TearDown() override {
    hubClientFactory = defaultHubClient;
    capability::SetCurrent(savedCap_);
    SetCore(nullptr);
  }

  // A journal over the test's data folder, as the program builds it at start:
  // opening it again reads back today's day file, as after a restart.
  void openJournal() {
    auto j = audit::NewJournal(data_.path());
    ASSERT_TRUE(j) << j.error().message();
    services_.auditJournal = std::move(*j);
    registerAuditUndoHandlers(services_.auditJournal.get());
  }
  audit::Journal& journal() { return *services_.auditJournal; }
  std::vector<audit::Entry> entries() { return journal().List(0, {}); }

  static void useHub(const std::string& url, const std::string& token) { testing::useHub(url, token); }

  Result<Json> call(std::string_view method, Json args) { return table_.Call(method, args); }

  // Each request since the log was cleared, as "METHOD path[?query][ body]".
  static std::vector<std::string> seen() { return testing::requestLines(*hub_); }

  // The fake's stored record of one kind ("channels", "tokens", "users") by id.
  static Json stored(const char* kind, int64_t id) {
    const Json state = hub_->State();
    for (const Json& r : state[kind]) {
      if (r["id"] == id) return r;
    }
    return nullptr;
  }
  static std::vector<std::string> namesOf(const char* kind) {
    std::vector<std::string> out;
    const Json state = hub_->State();
    for (const Json& r : state[kind]) out.push_back(r["name"].get<std::string>());
    return out;
  }

  static FakeHub* hub_;
  testutil::TempDir data_{"hub-console"};
  Services services_;
  bind::BindingTable table_;
  capability::Token savedCap_;
};
FakeHub* HubConsoleTest::hub_ = nullptr;

TEST_F(HubConsoleTest, ReadsAndPlainWritesSendOneRequestEachAndJournalNothing) {
  struct Case {
    std::string method;
    Json args;
    std::vector<std::string> requests;
    Json result;  // null: not checked
  };
  const std::string ana =
      R"({"display_name":"Ana","group":"default","id":7,"quota":500,"remark":"","role":1,"status":1,"username":"ana"})";
  const std::vector<Case> cases{
      {"HubListChannels", {1, 20, "1"}, {"GET /api/channel/?p=1&page_size=20&status=1"}, nullptr},
      {"HubListChannels", {0, 0, ""}, {"GET /api/channel/"}, nullptr},
      {"HubGetChannel", {7}, {"GET /api/channel/7"}, nullptr},
      {"HubSearchChannels", {"claude pool"}, {"GET /api/channel/search?keyword=claude+pool"}, Json::array()},
      {"HubCopyChannel", {1}, {"POST /api/channel/copy/1"}, nullptr},
      {"HubTestChannel", {7, "gpt-4o"}, {"GET /api/channel/test/7?model=gpt-4o"}, 1500.0},
      {"HubTestChannel", {7, ""}, {"GET /api/channel/test/7"}, 1500.0},
      {"HubBatchSetChannelTag", {{1, 7}, "hot"}, {R"(POST /api/channel/batch/tag {"ids":[1,7],"tag":"hot"})"}, nullptr},
      {"HubEnableChannelsByTag", {"hot"}, {R"(POST /api/channel/tag/enabled {"tag":"hot"})"}, nullptr},
      {"HubDisableChannelsByTag", {"hot"}, {R"(POST /api/channel/tag/disabled {"tag":"hot"})"}, nullptr},
      {"HubEditChannelTag", {"hot", "warm"}, {R"(PUT /api/channel/tag {"new_tag":"warm","tag":"hot"})"}, nullptr},
      {"HubFetchChannelModels", {7}, {"GET /api/channel/fetch_models/7"}, Json::array({"gpt-4o", "gpt-4o-mini"})},
      {"HubFixChannelAbilities", Json::array(), {"POST /api/channel/fix"}, nullptr},
      {"HubListTokens", {2, 5}, {"GET /api/token/?p=2&page_size=5"}, nullptr},
      {"HubGetTokenKey", {2}, {"POST /api/token/2/key"}, "sk-bob00000000000000002"},
      {"HubListUsers", {1, 20, "1"}, {"GET /api/user/?p=1&page_size=20&status=1"}, nullptr},
      {"HubSearchUsers", {"an"}, {"GET /api/user/search?keyword=an"}, nullptr},
      {"HubGetUser", {7}, {"GET /api/user/7"}, nullptr},
      {"HubSetUserQuota", {7, 500}, {"GET /api/user/7", "PUT /api/user/ " + ana}, nullptr},
      {"HubSetUserStatus", {8, 2}, {"GET /api/user/8",
        R"(PUT /api/user/ {"display_name":"Ben","group":"default","id":8,"quota":300,"remark":"","role":1,"status":2,"username":"ben"})"},
       nullptr},
      // The number 7 from JSON is user 7; fields outside the eight go along.
      {"HubUpdateUser", {Json{{"id", 7.0}, {"email", "a@x.test"}}}, {"GET /api/user/7",
        R"(PUT /api/user/ {"display_name":"Ana","email":"a@x.test","group":"default","id":7,"quota":500,"remark":"","role":1,"status":1,"username":"ana"})"},
       nullptr},
  };
  for (const auto& c : cases) {
    hub_->ClearLog();
    auto r = call(c.method, c.args);
    ASSERT_TRUE(r) << c.method << ": " << r.error().message();
    EXPECT_EQ(seen(), c.requests) << c.method;
    if (!c.result.is_null()) {
      EXPECT_EQ(*r, c.result) << c.method;
    }
    for (const Json& req : hub_->Requests()) {
      EXPECT_EQ(req["authorization"], "admin-tok") << c.method;
      EXPECT_TRUE(req["new_api_user"].is_null()) << c.method;
    }
  }
  EXPECT_TRUE(entries().empty());
}

TEST_F(HubConsoleTest, PagesAndRecordsReachThePageUnderTheHubsKeys) {
  auto page = call("HubListChannels", {1, 20, "1"});
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["total"], 2);
  EXPECT_EQ((*page)["page"], 1);
  EXPECT_EQ((*page)["page_size"], 20);
  ASSERT_EQ((*page)["items"].size(), 2u);
  EXPECT_EQ(plain((*page)["items"][1]), plain(stored("channels", 7)));

  auto users = call("HubSearchUsers", {"an"});
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0]["username"], "ana");
  EXPECT_FALSE((*users)[0].contains("remark"));  // empty: left out

  auto tokens = call("HubListTokens", {1, 2});
  ASSERT_TRUE(tokens);
  EXPECT_EQ((*tokens)["total"], 3);
  EXPECT_EQ((*tokens)["items"].size(), 2u);
}

TEST_F(HubConsoleTest, HubFailuresComeBackInTheClientsWords) {
  struct Case {
    std::string fail, text;
  };
  const std::vector<Case> cases{
      {"401", "hub admin: access token invalid (HTTP 401)"},
      {"502", "hub admin: non-JSON response (81 bytes) (HTTP 502)"},
      {"false", "hub admin: hub is read-only (HTTP 200)"},
  };
  for (const auto& c : cases) {
    hub_->Mode(Json{{"fail", c.fail}});
    auto r = call("HubListChannels", {1, 20, "1"});
    ASSERT_FALSE(r) << c.fail;
    EXPECT_EQ(r.error().message(), c.text) << c.fail;
  }
}

TEST_F(HubConsoleTest, AMissingOrBrokenHubSettingIsWordedAndSendsNothing) {
  struct Case {
    std::string url, token, text;
  };
  const std::string noHub = "Hub 地址未配置，请先在经销商设置中填写 Hub 地址: ";
  const std::vector<Case> cases{
      {"", "admin-tok", noHub + "Hub URL 未配置 — 请先在 Reseller 设置中填写"},
      {"   ", "admin-tok", noHub + "hub admin: BaseURL is required"},
      {hub_->url(), "", "连接 Hub 失败: Hub 管理员 Token 未配置"},
  };
  for (const auto& c : cases) {
    useHub(c.url, c.token);
    for (const char* method : {"HubListChannels", "HubListUsers"}) {
      auto r = call(method, {1, 20, ""});
      ASSERT_FALSE(r) << method;
      EXPECT_EQ(r.error().message(), c.text) << method;
    }
  }
  // A create records the worded failure; an update or delete the factory's own, with no state before.
  useHub("", "admin-tok");
  auto add = call("HubAddToken", {Json{{"name", "t"}}});
  ASSERT_FALSE(add);
  auto del = call("HubDeleteChannel", {3});
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), noHub + "Hub URL 未配置 — 请先在 Reseller 设置中填写");
  auto es = entries();
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0].operation, "channel.delete");
  EXPECT_EQ(es[0].outcome, "error");
  EXPECT_EQ(es[0].error, "Hub URL 未配置 — 请先在 Reseller 设置中填写");
  EXPECT_FALSE(es[0].before);
  EXPECT_EQ(es[1].operation, "token.create");
  EXPECT_EQ(es[1].error, noHub + "Hub URL 未配置 — 请先在 Reseller 设置中填写");
  EXPECT_TRUE(hub_->Requests().empty());
}

TEST_F(HubConsoleTest, CheckedWritesRecordTargetStateBeforeAndPayloadWithTheHub) {
  hub_->Mode(Json{{"unreadable_tokens", Json::array({2})}});
  const std::string url = hub_->url();
  // A token as the console reads it (every field of the record), its key masked.
  const auto masked = [](const Json& t) {
    auto rec = hub::admin::TokenFromJSON(t);
    EXPECT_TRUE(rec);
    Json j = rec ? Json(*rec) : Json();
    j["key"] = "***";
    return j;
  };
  struct Case {
    std::string method;
    Json args;
    std::vector<std::string> requests;
    std::string operation, target;
    std::function<Json()> before;  // read just before the call; null: none recorded
    Json after;
  };
  const auto none = [] { return Json(); };
  const auto channel = [](int64_t id) { return [id] { return stored("channels", id); }; };
  const std::vector<Case> cases{
      {"HubAddChannel",
       {Json{{"name", "fresh"}, {"key", "sk-upstream"}, {"models", "m1"}}},
       {R"(POST /api/channel/ {"channel":{"key":"sk-upstream","models":"m1","name":"fresh"}})"},
       "channel.create", "", none,
       Json{{"name", "fresh"}, {"key", "***"}, {"models", "m1"}, {"hubUrl", url}}},
      {"HubUpdateChannel",
       {Json{{"id", 7}, {"name", "renamed"}}},
       {"GET /api/channel/7", R"(PUT /api/channel/ {"id":7,"name":"renamed"})"},
       "channel.update", "7", channel(7),
       Json{{"id", 7}, {"name", "renamed"}, {"hubUrl", url}}},
      {"HubDeleteChannel", {3}, {"GET /api/channel/3", "DELETE /api/channel/3"}, "channel.delete", "3",
       channel(3), Json{{"id", 3}, {"hubUrl", url}}},
      {"HubDeleteChannelBatch", {{1, 7}},
       {"GET /api/channel/1", "GET /api/channel/7", R"(POST /api/channel/batch {"ids":[1,7]})"},
       "channel.delete_batch", "", [] { return Json::array({stored("channels", 1), stored("channels", 7)}); },
       Json{{"ids", {1, 7}}, {"hubUrl", url}}},
      {"HubAddToken", {Json{{"name", "dave"}, {"remain_quota", 100}}},
       {R"(POST /api/token/ {"name":"dave","remain_quota":100})"}, "token.create", "", none,
       Json{{"name", "dave"}, {"remain_quota", 100}, {"hubUrl", url}}},
      // The key typed into the payload and the key read before are both kept out of the journal.
      {"HubUpdateToken", {Json{{"id", 1}, {"name", "alice2"}, {"key", "sk-typed"}}},
       {"GET /api/token/1", R"(PUT /api/token/ {"id":1,"key":"sk-typed","name":"alice2"})"}, "token.update", "1",
       [&] { return masked(stored("tokens", 1)); }, Json{{"id", 1}, {"name", "alice2"}, {"key", "***"}, {"hubUrl", url}}},
      // The token added above.
      {"HubDeleteToken", {100}, {"GET /api/token/100", "DELETE /api/token/100"}, "token.delete", "100",
       [&] { return masked(stored("tokens", 100)); }, Json{{"id", 100}, {"hubUrl", url}}},
      // Token 2 cannot be read: two states before, three deleted.
      {"HubDeleteTokenBatch", {{1, 2, 3}},
       {"GET /api/token/1", "GET /api/token/2", "GET /api/token/3", R"(POST /api/token/batch {"ids":[1,2,3]})"},
       "token.delete_batch", "", [&] { return Json::array({masked(stored("tokens", 1)), masked(stored("tokens", 3))}); },
       Json{{"ids", {1, 2, 3}}, {"hubUrl", url}}},
  };
  for (const auto& c : cases) {
    const Json before = c.before();
    hub_->ClearLog();
    auto r = call(c.method, c.args);
    ASSERT_TRUE(r) << c.method << ": " << r.error().message();
    EXPECT_EQ(seen(), c.requests) << c.method;
    auto es = entries();
    ASSERT_FALSE(es.empty());
    const audit::Entry& e = es[0];
    EXPECT_EQ(e.operation, c.operation) << c.method;
    EXPECT_EQ(e.target, c.target) << c.method;
    EXPECT_EQ(e.outcome, "ok") << c.method;
    if (before.is_null()) {
      EXPECT_FALSE(e.before) << c.method;
    } else {
      ASSERT_TRUE(e.before) << c.method;
      EXPECT_EQ(plain(*e.before), plain(before)) << c.method;
    }
    ASSERT_TRUE(e.after) << c.method;
    EXPECT_EQ(plain(*e.after), plain(c.after)) << c.method;
    EXPECT_EQ(e.reversible, c.operation != "channel.create" && c.operation != "token.create") << c.method;
  }
  EXPECT_TRUE(stored("tokens", 2).is_null());
  // Nothing secret reached the day file.
  auto day = ReadFile(journal().DayFilePath(Now()));
  ASSERT_TRUE(day);
  EXPECT_EQ(day->find("sk-"), std::string::npos) << *day;
}

TEST_F(HubConsoleTest, ATextIdNamesTheTargetButReadsNothingBefore) {
  auto r = call("HubUpdateChannel", {Json{{"id", "3"}, {"tag", "x"}}});
  ASSERT_FALSE(r);  // the fake, like a hub, wants a number
  EXPECT_EQ(seen(), std::vector<std::string>{R"(PUT /api/channel/ {"id":"3","tag":"x"})"});
  auto es = entries();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].target, "3");
  EXPECT_FALSE(es[0].before);
  EXPECT_EQ(es[0].outcome, "error");
  EXPECT_EQ(es[0].error, r.error().message());
}

TEST_F(HubConsoleTest, AFailedWriteIsRecordedWithTheHubsError) {
  hub_->Mode(Json{{"fail", "false"}});
  auto r = call("HubUpdateChannel", {Json{{"id", 7}, {"name", "x"}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "hub admin: hub is read-only (HTTP 200)");
  auto es = entries();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].outcome, "error");
  EXPECT_EQ(es[0].error, "hub admin: hub is read-only (HTTP 200)");
  EXPECT_FALSE(es[0].before);  // the read failed too: not an error of its own
  EXPECT_EQ(seen().size(), 2u);
}

TEST_F(HubConsoleTest, APrincipalWithoutThePermissionIsRefusedAndRecordedAsDenied) {
  capability::SetCurrent(capability::Token{"user:viewer", {"audit.read"}});
  struct Case {
    std::string method;
    Json args;
    std::string text, operation;
    Json after;
  };
  const std::vector<Case> cases{
      {"HubAddChannel", {Json{{"name", "n"}, {"key", "sk-x"}}},
       "创建渠道权限校验失败: permission denied: user:viewer lacks channel.write", "channel.create",
       Json{{"name", "n"}, {"key", "***"}}},
      {"HubUpdateChannel", {Json{{"id", 7}}}, "更新渠道权限校验失败: permission denied: user:viewer lacks channel.write",
       "channel.update", Json{{"id", 7}}},
      {"HubDeleteChannel", {3}, "删除渠道权限校验失败: permission denied: user:viewer lacks channel.write",
       "channel.delete", Json{{"id", 3}}},
      {"HubDeleteChannelBatch", {Json::array({1})}, "批量删除渠道权限校验失败: permission denied: user:viewer lacks channel.write",
       "channel.delete_batch", Json{{"ids", Json::array({1})}}},
      {"HubAddToken", {Json{{"name", "t"}}}, "创建令牌权限校验失败: permission denied: user:viewer lacks token.create",
       "token.create", Json{{"name", "t"}}},
      {"HubUpdateToken", {Json{{"id", 1}}}, "更新令牌权限校验失败: permission denied: user:viewer lacks token.create",
       "token.update", Json{{"id", 1}}},
      {"HubDeleteToken", {1}, "删除令牌权限校验失败: permission denied: user:viewer lacks token.revoke",
       "token.delete", Json{{"id", 1}}},
      {"HubDeleteTokenBatch", {{1, 2}}, "批量删除令牌权限校验失败: permission denied: user:viewer lacks token.revoke",
       "token.delete_batch", Json{{"ids", {1, 2}}}},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.args);
    ASSERT_FALSE(r) << c.method;
    EXPECT_EQ(r.error().message(), c.text) << c.method;
    auto es = entries();
    ASSERT_FALSE(es.empty());
    EXPECT_EQ(es[0].operation, c.operation);
    EXPECT_EQ(es[0].outcome, "denied");
    EXPECT_FALSE(es[0].before);
    ASSERT_TRUE(es[0].after);
    EXPECT_EQ(plain(*es[0].after), plain(c.after)) << c.method;
  }
  EXPECT_TRUE(hub_->Requests().empty());
}

TEST_F(HubConsoleTest, TheUserUpdateChecksItsIdBeforeAnyRequest) {
  auto r = call("HubUpdateUser", {Json{{"id", "7"}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "hub admin: update has an unusable \"id\": 7");
  EXPECT_TRUE(hub_->Requests().empty());
}

TEST_F(HubConsoleTest, OneFactorySubstitutionRedirectsMethodsAndUndo) {
  auto r = call("HubDeleteChannel", {3});
  ASSERT_TRUE(r);
  const std::string id = entries()[0].id;
  hubClientFactory = [] { return hub::admin::New(hub_->url(), "substitute"); };
  hub_->ClearLog();
  ASSERT_TRUE(call("HubGetUser", {7}));
  ASSERT_TRUE(audit::UndoAuditEntry(&journal(), id));
  auto reqs = hub_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const Json& q : reqs) EXPECT_EQ(q["authorization"], "substitute");
}

// Each journalled write, undone from the entry as recorded and from the day
// file read back, makes the same requests; whole numbers go without fraction.
TEST_F(HubConsoleTest, UndoSendsTheRecordedStateInMemoryAndAfterARestart) {
  struct Case {
    std::string method;
    Json args;
    std::function<std::vector<std::string>()> undo;  // from the state before the write
  };
  const auto recreatedChannel = [](int64_t id) {
    return R"(POST /api/channel/ )" + wire(Json{{"channel", without(stored("channels", id), {"id", "created_time"})}});
  };
  const auto recreatedToken = [](int64_t id) {
    return R"(POST /api/token/ )" + wire(without(stored("tokens", id), {"id", "created_time", "accessed_time", "key"}));
  };
  const std::vector<Case> cases{
      {"HubUpdateChannel", {Json{{"id", 7}, {"name", "renamed"}}},
       [] { return std::vector<std::string>{"PUT /api/channel/ " + wire(stored("channels", 7))}; }},
      {"HubDeleteChannel", {3}, [&] { return std::vector<std::string>{recreatedChannel(3)}; }},
      {"HubDeleteChannelBatch", {{7, 1}}, [&] { return std::vector<std::string>{recreatedChannel(7), recreatedChannel(1)}; }},
      {"HubUpdateToken", {Json{{"id", 1}, {"name", "alice2"}, {"remain_quota", 1}}},
       [] { return std::vector<std::string>{"PUT /api/token/ " + wire(without(stored("tokens", 1), {"key"}))}; }},
      {"HubDeleteToken", {3}, [&] { return std::vector<std::string>{recreatedToken(3)}; }},
      {"HubDeleteTokenBatch", {{1, 2, 3}}, [&] { return std::vector<std::string>{recreatedToken(1), recreatedToken(3)}; }},
  };
  for (bool restart : {false, true}) {
    for (const auto& c : cases) {
      const std::string name = c.method + (restart ? " after a restart" : "");
      hub_->Reset();
      hub_->Mode(Json{{"unreadable_tokens", Json::array({2})}});
      const std::vector<std::string> want = c.undo();
      ASSERT_TRUE(call(c.method, c.args)) << name;
      const std::string id = entries()[0].id;
      if (restart) openJournal();
      hub_->ClearLog();
      auto r = audit::UndoAuditEntry(&journal(), id);
      ASSERT_TRUE(r) << name << ": " << r.error().message();
      EXPECT_EQ(seen(), want) << name;
      auto e = journal().EntryByID(id);
      ASSERT_TRUE(e);
      EXPECT_TRUE(e->undone_at.has_value()) << name;
    }
  }
  // The renamed channel has its old name again.
  hub_->Reset();
  ASSERT_TRUE(call("HubUpdateChannel", {Json{{"id", 7}, {"name", "renamed"}}}));
  EXPECT_EQ(stored("channels", 7)["name"], "renamed");
  ASSERT_TRUE(audit::UndoAuditEntry(&journal(), entries()[0].id));
  EXPECT_EQ(stored("channels", 7)["name"], "claude-pool");
}

TEST_F(HubConsoleTest, UndoRefusesWithoutAStateOrOnAnotherHubAndSendsNothing) {
  const std::string url = hub_->url();
  hub_->Mode(Json{{"unreadable_channels", {7, 1}}});
  ASSERT_TRUE(call("HubUpdateChannel", {Json{{"id", 7}, {"name", "x"}}}));
  const std::string noState = entries()[0].id;
  ASSERT_TRUE(call("HubDeleteChannelBatch", {Json::array({1})}));
  const std::string emptyList = entries()[0].id;
  hub_->Mode(Json{{"unreadable_channels", Json::array()}});
  ASSERT_TRUE(call("HubDeleteChannel", {3}));
  const std::string deleted = entries()[0].id;

  struct Case {
    std::string name, id, hubUrl, text;
  };
  const std::vector<Case> cases{
      {"no state before", noState, url, "undo channel.update: missing Before snapshot"},
      {"empty list", emptyList, url, "undo channel.delete_batch: missing Before snapshots"},
      {"another hub", deleted, "http://127.0.0.1:9/",
       "undo channel.delete: recorded on hub " + url + ", the configured hub is http://127.0.0.1:9"},
      {"no hub", deleted, "",
       "Hub 地址未配置，请先在经销商设置中填写 Hub 地址: Hub URL 未配置 — 请先在 Reseller 设置中填写"},
  };
  for (const auto& c : cases) {
    useHub(c.hubUrl, "admin-tok");
    hub_->ClearLog();
    auto r = audit::UndoAuditEntry(&journal(), c.id);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().message(), HasSubstr(c.text)) << c.name;
    EXPECT_TRUE(hub_->Requests().empty()) << c.name;
    EXPECT_FALSE(journal().EntryByID(c.id)->undone_at.has_value()) << c.name;
  }
}

TEST_F(HubConsoleTest, ABatchUndoStopsAtTheFirstFailedRecreationAndCanBeTriedAgain) {
  ASSERT_TRUE(call("HubDeleteTokenBatch", {{1, 2, 3}}));
  const std::string id = entries()[0].id;
  hub_->Mode(Json{{"refused_names", Json::array({"bob"})}});
  for (int attempt = 1; attempt <= 2; ++attempt) {
    hub_->ClearLog();
    auto r = audit::UndoAuditEntry(&journal(), id);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("re-create token \"bob\": hub admin: token name taken (HTTP 200)"));
    EXPECT_EQ(seen().size(), 2u);  // alice, then bob; carol is not tried
    EXPECT_FALSE(journal().EntryByID(id)->undone_at.has_value());
    EXPECT_EQ(namesOf("tokens"), std::vector<std::string>(attempt, "alice")) << attempt;
  }
}

TEST_F(HubConsoleTest, EveryUndoHandlerIsInstalledByTheOneRegistrar) {
  for (const char* op : {"channel.update", "channel.delete", "channel.delete_batch", "token.update", "token.delete",
                         "token.delete_batch", "model.switch", "claude.calibrate", "claude.statusline"}) {
    EXPECT_TRUE(journal().IsReversible(op)) << op;
  }
  for (const char* op : {"channel.create", "token.create"}) EXPECT_FALSE(journal().IsReversible(op)) << op;
  registerAuditUndoHandlers(nullptr);  // nothing to register with: nothing happens
}

TEST(DecodeMap, CopiesObjectsAndListsOfObjectsAndRefusesTheRest) {
  const auto value = audit::Value(Json{{"id", 7}, {"name", "n"}});
  auto m = decodeMap(value);
  ASSERT_TRUE(m);
  m->erase("id");
  EXPECT_TRUE(value->contains("id"));  // the journal's value is untouched

  EXPECT_FALSE(decodeMap(nullptr));
  EXPECT_FALSE(decodeMap(audit::Value(Json::array({1}))));
  EXPECT_FALSE(decodeMap(audit::Value(Json("text"))));

  auto list = decodeMapSlice(audit::Value(Json::array({Json{{"id", 1}}, Json{{"id", 2}}})));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1]["id"], 2);
  auto empty = decodeMapSlice(audit::Value(Json::array()));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(decodeMapSlice(audit::Value(Json::array({Json{{"id", 1}}, 2}))));
  EXPECT_FALSE(decodeMapSlice(audit::Value(Json::object())));
  EXPECT_FALSE(decodeMapSlice(nullptr));
}

}  // namespace
}  // namespace deck::app::hubconsole
