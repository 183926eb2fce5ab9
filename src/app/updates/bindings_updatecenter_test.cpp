#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/updates/register.h"
#include "audit/audit.h"
#include "base/files.h"
#include "base/testutil.h"
#include "capability/capability.h"
#include "platform/http/client.h"

namespace deck::app {
namespace {

namespace http = platform::http;
using Json = nlohmann::ordered_json;

// Answers GitHub's latest-release path; a status of 0 refuses the connection.
class FakeGitHub final : public http::Transport {
 public:
  int status = 200;
  std::string body;
  Result<std::unique_ptr<http::ClientResponse>> RoundTrip(const http::ClientRequest&) override {
    if (status == 0) return Fail(Error("connection refused", http::ErrConnRefused));
    auto resp = std::make_unique<http::ClientResponse>(http::NewStringBody(body));
    resp->status = status;
    return resp;
  }
};

class UpdateCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    updater::ResetStd();
    auto journal = audit::NewJournal(dir_.path());
    ASSERT_TRUE(journal) << journal.error().message();
    services_.auditJournal = std::move(*journal);
    SetCore(&services_);
    capability::SetCurrent(capability::WildcardToken("desktop-user"));
    ASSERT_TRUE(RegisterUpdatesBindings(table_));
  }
  void TearDown() override {
    updater::ResetStd();
    SetCore(nullptr);
  }
  Result<Json> Call(std::string_view method, Json args = Json::array()) { return table_.Call(method, args); }
  std::vector<audit::Entry> PolicyAudits() {
    audit::Filter f;
    f.operation = "update.check_policy";
    return services_.auditJournal->List(0, f);
  }

  testutil::TempDir dir_;
  Services services_;
  bind::BindingTable table_;
};

TEST_F(UpdateCenterTest, WithoutASchedulerEverythingSaysSo) {
  auto state = Call("GetUpdateCenterState");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->dump(), R"({"policy":{"enabled":false,"intervalHours":0}})");
  auto run = Call("RunUpdateCheckNow");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "updater: scheduler not initialized");
  auto set = Call("SetUpdateCheckPolicy", Json::array({true, 6}));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "updater: scheduler not initialized");
  auto audits = PolicyAudits();
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].outcome, "error");
  auto history = Call("GetUpdateHistory", Json::array({0}));
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->is_null());
}

TEST_F(UpdateCenterTest, PolicyChangesAreValidatedAndAudited) {
  updater::InitStd(dir_.path());
  auto bad = Call("SetUpdateCheckPolicy", Json::array({true, 0}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "updater: intervalHours must be >= 1, got 0");
  ASSERT_TRUE(Call("SetUpdateCheckPolicy", Json::array({false, 6})));
  auto audits = PolicyAudits();  // newest first
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[1].outcome, "error");
  EXPECT_EQ(audits[1].error, "updater: intervalHours must be >= 1, got 0");
  EXPECT_EQ(audits[0].outcome, "ok");
  ASSERT_TRUE(audits[0].after);
  EXPECT_EQ(audits[0].after->dump(), R"({"enabled":false,"intervalHours":6})");
  EXPECT_EQ(audits[0].target, "");
  EXPECT_EQ(*ReadFile(JoinPath(dir_.path(), "update-policy.json")), R"({"policy":{"enabled":false,"intervalHours":6}})");
  EXPECT_EQ(Call("GetUpdateCenterState")->dump(), R"({"policy":{"enabled":false,"intervalHours":6}})");
}

TEST_F(UpdateCenterTest, RefusedWithoutTheCapability) {
  updater::InitStd(dir_.path());
  capability::SetCurrent(capability::Token{});
  ASSERT_FALSE(Call("SetUpdateCheckPolicy", Json::array({false, 6})));
  EXPECT_FALSE(Exists(JoinPath(dir_.path(), "update-policy.json")));
  auto audits = PolicyAudits();
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].outcome, "denied");
}

TEST_F(UpdateCenterTest, HistoryNewestFirst) {
  updater::InitStd(dir_.path());
  for (const char* to : {"1.1", "1.2", "1.3"}) {
    updater::Entry e;
    e.at = Time::FromUnix(1700000000);
    e.kind = "tool";
    e.name = "codex";
    e.toVersion = to;
    e.outcome = "success";
    ASSERT_TRUE(updater::StdHistory()->Record(e));
  }
  auto two = Call("GetUpdateHistory", Json::array({2}));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0]["toVersion"], "1.3");
  EXPECT_FALSE((*two)[0].contains("error"));
  EXPECT_EQ(Call("GetUpdateHistory", Json::array({0}))->size(), 3u);
}

TEST_F(UpdateCenterTest, SelfCheckAndTheBackgroundCheck) {
  EXPECT_EQ(Call("CheckSelfUpdate").error().message(), "self updater not configured");
  auto gh = std::make_shared<FakeGitHub>();
  gh->body = R"({"tag_name":"v9.9.9","html_url":"https://gh.test/r","body":"n","assets":[]})";
  services_.selfUpdater = std::make_unique<updater::SelfUpdater>(
      std::make_unique<updater::GitHubChecker>("acme", "deck", "https://gh.test", gh), "0.1.0");
  auto info = Call("CheckSelfUpdate");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ((*info)["name"], "kavra-deck");
  EXPECT_EQ((*info)["latestVersion"], "9.9.9");
  EXPECT_EQ((*info)["updateAvailable"], true);

  auto check = SystemUpdateCheck(services_);
  auto sum = check(Context());
  ASSERT_TRUE(sum && *sum);
  ASSERT_TRUE((*sum)->selfUpdate);
  EXPECT_EQ((*sum)->selfUpdate->name, "deck");
  EXPECT_EQ((*sum)->selfUpdate->currentVersion, "0.1.0");
  EXPECT_TRUE((*sum)->HasAvailable());
  EXPECT_EQ((*sum)->errorCount, 0);

  // With nothing else to report, the program's own check failing fails the check, so the
  // scheduler keeps its last good summary.
  gh->status = 500;
  sum = check(Context());
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().message(), "update check failed via GitHub: GitHub API returned HTTP 500 for acme/deck");

  // Offline is an answer, not a failure.
  gh->status = 0;
  sum = check(Context());
  ASSERT_TRUE(sum && *sum);
  EXPECT_EQ((*sum)->selfUpdate->latestVersion, "unknown (offline)");
  EXPECT_FALSE((*sum)->HasAvailable());
  EXPECT_FALSE(updater::ToJSON(**sum).contains("toolUpdates"));

  services_.selfUpdater.reset();
  sum = check(Context());
  ASSERT_TRUE(sum && *sum);
  EXPECT_EQ((*sum)->errorCount, 0);
}

}  // namespace
}  // namespace deck::app
