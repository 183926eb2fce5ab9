// The hub console's reports and audit trail against the loopback fake hub,
// called the way the page calls them (JSON arguments through the binding
// table): the requests each method makes, dates in the local zone, presets
// without a token, and the CSV export with its pages, dialog and file.
#include <signal.h>
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/hub/hub_test_util.h"
#include "app/hub/register.h"
#include "appconfig/settings.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "hub/admin/fake_hub_test_util.h"

namespace deck::app::hubconsole {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using hub::admin::testing::FakeHub;

const std::string kNoHub = "Hub 地址未配置，请先在经销商设置中填写 Hub 地址: Hub URL 未配置 — 请先在 Reseller 设置中填写";

class HubReportsTest : public ::testing::Test {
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
    ASSERT_TRUE(RegisterHubBindings(table_));
    testing::useHub(hub_->url(), "admin-tok");
    setLockedHub("");
    auditSaveDialog = [this](const uiruntime::SaveDialogOptions& o) -> Result<std::string> {
      asked_.push_back(o);
      if (dialogError_) return Fail(Error(*dialogError_));
      return dialogAnswer_;
    };
  }
  void TearDown() override { auditSaveDialog = defaultAuditSaveDialog; }

  static void setLockedHub(const std::string& url) {
    auto s = appconfig::LoadAppSettings();
    ASSERT_TRUE(s);
    s->lockedHubUrl = url;
    ASSERT_TRUE(appconfig::SaveAppSettings(&*s));
  }

  Result<Json> call(std::string_view method, Json args) { return table_.Call(method, args); }
  static std::vector<std::string> seen() { return testing::requestLines(*hub_); }
  std::string csvPath() const { return dir_.path() + "/audit.csv"; }

  static FakeHub* hub_;
  bind::BindingTable table_;
  testutil::TempDir dir_{"hub-reports"};
  std::vector<uiruntime::SaveDialogOptions> asked_;
  std::string dialogAnswer_;
  std::optional<std::string> dialogError_;
};
FakeHub* HubReportsTest::hub_ = nullptr;

TEST_F(HubReportsTest, EachMethodMakesItsRequests) {
  testutil::ScopedTZ tz("Asia/Shanghai");
  struct Case {
    std::string name, method;
    Json args;
    std::vector<std::string> requests;
  };
  const std::string gov = "GET /api/v2/admin/governance/";
  const std::vector<Case> cases{
      {"two days", "HubGetQuotaDates", {"2025-01-01", "2025-01-02"},
       {"GET /api/data/?end_timestamp=1735833599&start_timestamp=1735660800"}},
      {"one whole day", "HubGetQuotaDates", {"2025-01-01", "2025-01-01"},
       {"GET /api/data/?end_timestamp=1735747199&start_timestamp=1735660800"}},
      {"own logs only", "HubListLogs", {Json{{"OnlyMine", true}}}, {"GET /api/log/self/"}},
      {"names in any case, times as RFC 3339", "HubListLogs",
       {Json{{"onlymine", true}, {"TYPE", -1}, {"startAt", "2025-01-01T00:00:00+08:00"}, {"PageSize", 20}}},
       {"GET /api/log/self/?page_size=20&start_timestamp=1735660800&type=-1"}},
      {"the zero time is not sent", "HubListLogs",
       {Json{{"StartAt", "0001-01-01T00:00:00Z"}, {"EndAt", nullptr}, {"ModelName", "gpt-4o"}}},
       {"GET /api/log/?model_name=gpt-4o"}},
      {"tenants", "HubListTenants", Json::array(), {"GET /api/v2/admin/tenants"}},
      {"new tenant", "HubCreateTenant", {"beta", "Beta Co"},
       {R"(POST /api/v2/admin/tenants {"name":"Beta Co","slug":"beta"})"}},
      {"wallet", "HubGetWalletInfo", Json::array(), {"GET /api/wallet/info"}},
      {"transactions", "HubListWalletTransactions", {Json{{"page", 2}, {"page_size", 1}}},
       {"GET /api/wallet/transactions?p=2&page_size=1"}},
      {"mappings", "HubListMappings", Json::array(), {"GET /api/v2/admin/mappings"}},
      {"mapping", "HubGetMapping", {1}, {"GET /api/v2/admin/mappings/1"}},
      {"delete mapping", "HubDeleteMapping", {2}, {"DELETE /api/v2/admin/mappings/2"}},
      {"governance in four requests", "HubGetGovernanceAnalytics", {24},
       {gov + "channels?hours=24", gov + "latency?hours=24", gov + "efficiency?hours=24",
        gov + "fingerprints?hours=24"}},
      {"sync run", "HubRunOpenRouterSync", Json::array(), {"POST /api/openrouter-sync/run-all"}},
      {"sync jobs", "HubListOpenRouterSyncJobs", Json::array(), {"GET /api/openrouter-sync/last-status"}},
      {"audit events", "HubListAuditEvents", {Json{{"Page", 1}, {"PageSize", 50}, {"Action", "user.login"}}},
       {"GET /api/v2/admin/audit/events?action=user.login&page=1&per_page=50"}},
      {"chain check", "HubVerifyAuditChain",
       {Json{{"TenantID", "ten_1"}, {"Limit", 10}, {"EndAt", "2025-01-02T23:59:59+08:00"}}},
       {"GET /api/v2/admin/audit/chain-verify?end_time=1735833599&limit=10&tenant_id=ten_1"}},
  };
  for (const auto& c : cases) {
    hub_->ClearLog();
    auto r = call(c.method, c.args);
    EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message());
    EXPECT_EQ(seen(), c.requests) << c.name;
  }
}

TEST_F(HubReportsTest, DailyUsageComesPerLocalDate) {
  testutil::ScopedTZ tz("Asia/Shanghai");
  auto days = call("HubGetQuotaDates", {"2025-01-01", "2025-01-02"});
  ASSERT_TRUE(days) << days.error().message();
  EXPECT_EQ(days->dump(),
            R"([{"date":"2025-01-01","quota":350,"request_count":4,"token_count":1300,"model_usage":{"gpt-4o":3}},)"
            R"({"date":"2025-01-02","quota":200,"request_count":2,"token_count":800,"model_usage":{"claude-3":2}}])");
}

TEST_F(HubReportsTest, ADateThatIsNoDateIsRefusedAfterTheHubCheck) {
  struct Case {
    std::string start, end, text;
  };
  const std::vector<Case> cases{
      {"2025-13-01", "2025-01-02", "起始日期格式应为 YYYY-MM-DD：\"2025-13-01\""},
      {"2025-02-29", "2025-03-01", "起始日期格式应为 YYYY-MM-DD：\"2025-02-29\""},
      {"2025-1-01", "2025-01-02", "起始日期格式应为 YYYY-MM-DD：\"2025-1-01\""},
      {"2025-01-01", "tomorrow", "结束日期格式应为 YYYY-MM-DD：\"tomorrow\""},
      {"2025-01-01", "2025-01-32", "结束日期格式应为 YYYY-MM-DD：\"2025-01-32\""},
  };
  for (const auto& c : cases) {
    auto r = call("HubGetQuotaDates", {c.start, c.end});
    ASSERT_FALSE(r) << c.start << " " << c.end;
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_TRUE(call("HubGetQuotaDates", {"2024-02-29", "2024-02-29"}));  // a leap day
  testing::useHub("", "admin-tok");
  auto missing = call("HubGetQuotaDates", {"2025-13-01", "2025-01-02"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kNoHub);
}

TEST_F(HubReportsTest, TheDashboardCountsTodayFromLocalMidnight) {
  testutil::ScopedTZ tz("Asia/Shanghai");
  // A row at the end of the asked window (now), one a day before it (yesterday).
  hub_->Mode(Json{{"quota_rows",
                   {{{"model_name", "gpt-4o"}, {"days_before_end", 0}, {"token_used", 1600}, {"count", 4}, {"quota", 400}},
                    {{"model_name", "gpt-4o"}, {"days_before_end", 1}, {"token_used", 9}, {"count", 9}, {"quota", 9}}}}});
  const int64_t before = Now().Unix();
  auto sum = call("HubGetDashboardSummary", Json::array());
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(sum->dump(),
            R"({"user_count":3,"channel_count":3,"token_count":3,"today_request":4,"today_quota":400,"today_tokens":1600})");
  auto lines = seen();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              ElementsAre("GET /api/user/?p=1&page_size=1", "GET /api/channel/?p=1&page_size=1",
                          "GET /api/token/?p=1&page_size=1"));
  const Json data = hub_->Requests()[3];
  EXPECT_EQ(data["path"], "/api/data/");
  int64_t start = 0, end = 0;
  ASSERT_EQ(std::sscanf(data["query"].get<std::string>().c_str(), "end_timestamp=%ld&start_timestamp=%ld", &end,
                        &start),
            2);
  EXPECT_EQ((start + 8 * 3600) % 86400, 0) << "midnight in UTC+8";
  EXPECT_GE(end, before);
  EXPECT_LE(end - start, 86400);

  hub_->Mode(Json{{"fail", "502"}});
  auto failed = call("HubGetDashboardSummary", Json::array());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "hub admin: non-JSON response (81 bytes) (HTTP 502)");
}

TEST_F(HubReportsTest, TheReportsNeedTheHubFromTheSettings) {
  testing::useHub("", "admin-tok");
  const std::vector<std::pair<std::string, Json>> calls{
      {"HubGetDashboardSummary", Json::array()}, {"HubListLogs", Json::array({Json::object()})},
      {"HubListTenants", Json::array()},         {"HubGetWalletInfo", Json::array()},
      {"HubListMappings", Json::array()},        {"HubGetGovernanceAnalytics", {24}},
      {"HubListAuditEvents", Json::array({Json::object()})},
      {"HubExportAuditEvents", Json::array({Json::object()})},
      {"HubRunOpenRouterSync", Json::array()},
  };
  for (const auto& [method, args] : calls) {
    auto r = call(method, args);
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().message(), kNoHub) << method;
  }
  testing::useHub(hub_->url(), "");
  auto noToken = call("HubListTenants", Json::array());
  ASSERT_FALSE(noToken);
  EXPECT_EQ(noToken.error().message(), "连接 Hub 失败: Hub 管理员 Token 未配置");
  EXPECT_TRUE(hub_->Requests().empty());
  EXPECT_TRUE(asked_.empty());
}

TEST_F(HubReportsTest, PresetsComeWithoutATokenFromTheResellerOrTheLockedHub) {
  struct Case {
    std::string name, reseller, token, locked;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases{
      {"the reseller's hub", hub_->url(), "admin-tok", "http://127.0.0.1:1", true, ""},
      {"a hub without admin token", hub_->url(), "", "", true, ""},
      {"only a white-label build's locked hub", "", "", hub_->url(), true, ""},
      {"no hub at all", "", "", "", false, "Hub URL 未配置"},
      {"a hub address of blanks", "   ", "", "", false, "初始化 Hub 客户端失败: hub admin: BaseURL is required"},
  };
  for (const auto& c : cases) {
    testing::useHub(c.reseller, c.token);
    setLockedHub(c.locked);
    hub_->ClearLog();
    auto r = call("HubListDeckPresets", Json::array());
    ASSERT_EQ(bool(r), c.ok) << c.name << ": " << (r ? "" : r.error().message());
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), c.text) << c.name;
      EXPECT_TRUE(hub_->Requests().empty()) << c.name;
      continue;
    }
    ASSERT_EQ(r->size(), 2u) << c.name;
    EXPECT_EQ((*r)[0]["id"], "p-claude");
    auto reqs = hub_->Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0]["path"], "/api/v2/deck/presets");
    EXPECT_TRUE(reqs[0]["authorization"].is_null()) << c.name;
  }
}

// The export's requests, as "cursor=..." or "" for the first.
std::vector<std::string> exportCursors(const FakeHub& hub) {
  std::vector<std::string> out;
  for (const auto& r : hub.Requests()) {
    EXPECT_EQ(r["path"], "/api/v2/admin/audit/export");
    std::string q = r["query"].get<std::string>();
    auto at = q.find("cursor=");
    out.push_back(at == std::string::npos ? "" : q.substr(at, q.find('&', at) - at));
    EXPECT_THAT(q, HasSubstr("format=json"));
    EXPECT_THAT(q, HasSubstr("limit=1000"));
  }
  return out;
}

std::vector<std::string> fileLines(const std::string& path) {
  auto text = ReadFile(path);
  EXPECT_TRUE(text) << path;
  return text ? Split(TrimSuffix(*text, "\n"), "\n") : std::vector<std::string>{};
}

const std::string kHeaderLine =
    "id,tenant_id,timestamp,actor_type,actor_id,action,resource,resource_id,ip,request_id,retention_until,details,"
    "prev_hash,row_hash";

TEST_F(HubReportsTest, TheExportGathersPagesFromTheCursorAndWritesThemAll) {
  hub_->Mode(Json{{"audit_rows", 2500}, {"audit_details", {{"7", "=cmd|' /C calc'!A0"}}}});
  dialogAnswer_ = csvPath();
  // The page's limit is not used: every page asks for 1000.
  auto r = call("HubExportAuditEvents", {Json{{"Limit", 5}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->dump(), Json({{"path", csvPath()}, {"rows", 2500}, {"truncated", false}, {"nextCursor", 0}}).dump());
  EXPECT_THAT(exportCursors(*hub_), ElementsAre("", "cursor=1000", "cursor=2000"));

  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].title, "Export Audit Log");
  EXPECT_EQ(asked_[0].default_filename, "audit-events.csv");
  ASSERT_EQ(asked_[0].filters.size(), 1u);
  EXPECT_EQ(asked_[0].filters[0].display_name, "CSV");
  EXPECT_EQ(asked_[0].filters[0].pattern, "*.csv");

  auto lines = fileLines(csvPath());
  ASSERT_EQ(lines.size(), 2501u);
  EXPECT_EQ(lines[0], kHeaderLine);
  EXPECT_EQ(lines[1], "1,ten_1,1735689601,user,2,token.create,token,1,10.0.0.1,req-1,1767225600,change 1,h0,h1");
  // A formula from the hub is written as text.
  EXPECT_EQ(lines[7], "7,ten_1,1735689607,user,2,token.create,token,7,10.0.0.1,req-7,1767225600,'=cmd|' /C calc'!A0,h6,h7");
  EXPECT_THAT(lines[2500], ::testing::StartsWith("2500,"));
}

TEST_F(HubReportsTest, AnExportAtTheRowLimitIsTruncatedAndContinuesFromItsCursor) {
  hub_->Mode(Json{{"audit_rows", 250'000}});
  dialogAnswer_ = csvPath();
  auto first = call("HubExportAuditEvents", {Json::object()});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)["rows"], 200'000);
  EXPECT_EQ((*first)["truncated"], true);
  EXPECT_EQ((*first)["nextCursor"], 200'000);
  EXPECT_EQ(hub_->Requests().size(), 200u);
  EXPECT_EQ(fileLines(csvPath()).size(), 200'001u);

  hub_->ClearLog();
  auto rest = call("HubExportAuditEvents", {Json{{"Cursor", 200'000}}});
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ((*rest)["rows"], 50'000);
  EXPECT_EQ((*rest)["truncated"], false);
  EXPECT_EQ((*rest)["nextCursor"], 0);
  auto cursors = exportCursors(*hub_);
  ASSERT_EQ(cursors.size(), 50u);
  EXPECT_EQ(cursors[0], "cursor=200000");
  auto lines = fileLines(csvPath());
  ASSERT_EQ(lines.size(), 50'001u);
  EXPECT_THAT(lines[1], ::testing::StartsWith("200001,"));
}

TEST_F(HubReportsTest, ACancelledOrFailedExportWritesNothing) {
  struct Case {
    std::string name;
    Json mode;
    std::string answer;
    std::optional<std::string> dialogError;
    std::string text;  // "" for a cancel
    size_t dialogs;
  };
  const std::vector<Case> cases{
      {"cancelled dialog", Json::object(), "", std::nullopt, "", 1},
      {"dialog failure", Json::object(), "", "no window to ask", "no window to ask", 1},
      {"a failed page", Json{{"fail", "502"}}, "", std::nullopt, "hub admin: non-JSON response (81 bytes) (HTTP 502)",
       0},
      {"a cursor handed out twice", Json{{"audit_rows", 2500}, {"audit_repeat_cursor", 5}}, "", std::nullopt,
       "hub admin: the hub's export gave cursor 5 again after 2 pages", 0},
      {"a folder that is not there", Json::object(), "/nonexistent-dir/audit.csv", std::nullopt,
       "failed to create export file: open /nonexistent-dir/audit.csv: no such file or directory", 1},
  };
  for (const auto& c : cases) {
    hub_->Reset();
    if (!c.mode.empty()) hub_->Mode(c.mode);
    asked_.clear();
    dialogAnswer_ = c.answer;
    dialogError_ = c.dialogError;
    auto r = call("HubExportAuditEvents", {Json::object()});
    EXPECT_EQ(asked_.size(), c.dialogs) << c.name;
    if (c.text.empty()) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->dump(), R"({"path":"","rows":0,"truncated":false,"nextCursor":0})") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.text) << c.name;
    }
  }
  EXPECT_TRUE(ListDir(dir_.path())->empty());
}

TEST_F(HubReportsTest, AnExportMatchingNothingWritesTheHeaderAlone) {
  dialogAnswer_ = csvPath();
  auto r = call("HubExportAuditEvents", {Json{{"Action", "nothing.matches"}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["rows"], 0);
  EXPECT_EQ(asked_.size(), 1u);
  EXPECT_EQ(ReadFile(csvPath()).value_or(""), kHeaderLine + "\n");
}

admin::AuditEvent event(int64_t id, std::string details, int64_t actor = 1) {
  admin::AuditEvent e;
  e.ID = id;
  e.TenantID = "ten_1";
  e.Timestamp = 1735689600;
  e.ActorType = "user";
  e.ActorID = actor;
  e.Action = "user.login";
  e.Resource = "user";
  e.ResourceID = 9;
  e.Details = std::move(details);
  e.IP = "10.0.0.1";
  e.RequestID = "r";
  e.RetentionUntil = 1767225600;
  e.PrevHash = "a";
  e.RowHash = "b";
  return e;
}

TEST_F(HubReportsTest, TheCSVQuotesWhatNeedsItAndDefusesFormulas) {
  const std::vector<admin::AuditEvent> events{
      event(1, "plain"),
      event(2, "a,b"),
      event(3, "say \"hi\""),
      event(4, "two\nlines"),
      event(5, " leading blank"),
      event(6, "\xc2\xa0no-break space"),
      event(7, "=1+1"),
      event(8, "+SUM(A1)"),
      event(9, "-2"),
      event(10, "@A1"),
      event(11, "\tindented"),
      event(12, "\rreturn"),
      event(13, "=a,b"),
      event(14, "", -1),  // numbers stay numbers, a minus and all
  };
  ASSERT_TRUE(writeAuditCSV(csvPath(), events));
  const std::string tail = ",10.0.0.1,r,1767225600,";
  const std::string golden =
      kHeaderLine + "\n" +
      "1,ten_1,1735689600,user,1,user.login,user,9" + tail + "plain,a,b\n" +
      "2,ten_1,1735689600,user,1,user.login,user,9" + tail + "\"a,b\",a,b\n" +
      "3,ten_1,1735689600,user,1,user.login,user,9" + tail + "\"say \"\"hi\"\"\",a,b\n" +
      "4,ten_1,1735689600,user,1,user.login,user,9" + tail + "\"two\nlines\",a,b\n" +
      "5,ten_1,1735689600,user,1,user.login,user,9" + tail + "\" leading blank\",a,b\n" +
      "6,ten_1,1735689600,user,1,user.login,user,9" + tail + "\"\xc2\xa0no-break space\",a,b\n" +
      "7,ten_1,1735689600,user,1,user.login,user,9" + tail + "'=1+1,a,b\n" +
      "8,ten_1,1735689600,user,1,user.login,user,9" + tail + "'+SUM(A1),a,b\n" +
      "9,ten_1,1735689600,user,1,user.login,user,9" + tail + "'-2,a,b\n" +
      "10,ten_1,1735689600,user,1,user.login,user,9" + tail + "'@A1,a,b\n" +
      "11,ten_1,1735689600,user,1,user.login,user,9" + tail + "'\tindented,a,b\n" +
      "12,ten_1,1735689600,user,1,user.login,user,9" + tail + "\"'\rreturn\",a,b\n" +
      "13,ten_1,1735689600,user,1,user.login,user,9" + tail + "\"'=a,b\",a,b\n" +
      "14,ten_1,1735689600,user,-1,user.login,user,9" + tail + ",a,b\n";
  EXPECT_EQ(ReadFile(csvPath()).value_or(""), golden);

  // An existing file is replaced, not appended to.
  ASSERT_TRUE(writeAuditCSV(csvPath(), {}));
  EXPECT_EQ(ReadFile(csvPath()).value_or(""), kHeaderLine + "\n");
}

// A file-size limit makes the disk "full" part-way through.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lim{bytes, old_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

TEST_F(HubReportsTest, AFullDiskLeavesNoPartialFile) {
  std::vector<admin::AuditEvent> events;
  for (int i = 1; i <= 500; ++i) events.push_back(event(i, "some details of the change"));
  Result<void> r;
  {
    FileSizeLimit limit(10'000);
    r = writeAuditCSV(csvPath(), events);
  }
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("failed to write export file: write " + csvPath() + ": "));
  EXPECT_FALSE(Exists(csvPath()));
}

}  // namespace
}  // namespace deck::app::hubconsole
