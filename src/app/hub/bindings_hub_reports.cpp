// The hub console's reports: the dashboard, daily usage by local date,
// request logs, wallet, tenants, presets, identity mappings, governance and
// the OpenRouter model sync. Each is a client call or a few on a fresh client.
#include <cctype>
#include <ctime>
#include <stdexcept>

#include "app/hub/options.h"
#include "app/hub/register.h"
#include "appconfig/settings.h"
#include "base/fmt.h"
#include "base/time.h"

namespace deck::app::hubconsole {

void from_json(const nlohmann::ordered_json& j, WireTime& t) {
  if (j.is_null() || (j.is_string() && j.get_ref<const std::string&>().empty())) {
    t.at = Time();
    return;
  }
  if (!j.is_string()) throw std::runtime_error(std::string("want RFC 3339 text, got ") + j.type_name());
  auto parsed = ParseRFC3339(j.get_ref<const std::string&>());
  if (!parsed) throw std::runtime_error(parsed.error().message());
  t.at = *parsed;
}

void to_json(nlohmann::ordered_json& j, const WireTime& t) {
  j = t.at.IsZero() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(FormatRFC3339(t.at));
}

namespace {

// Local midnight of a calendar date (mktime settles a date without it).
Time localMidnight(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_isdst = -1;
  return Time::FromUnix(static_cast<int64_t>(std::mktime(&tm)));
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Midnight of a YYYY-MM-DD date in the local zone; nothing for text that is
// not such a date (month 13, February 30th, other forms).
std::optional<Time> parseLocalDate(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  }
  const int year = std::stoi(s.substr(0, 4));
  const int month = std::stoi(s.substr(5, 2));
  const int day = std::stoi(s.substr(8, 2));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return std::nullopt;
  const int inMonth = kDays[month - 1] + (month == 2 && leapYear(year) ? 1 : 0);
  if (day < 1 || day > inMonth) return std::nullopt;
  return localMidnight(year, month, day);
}

Time todayMidnight(const Time& now) {
  const std::time_t t = static_cast<std::time_t>(now.Unix());
  std::tm tm{};
  localtime_r(&t, &tm);
  return localMidnight(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

admin::ListOpts firstOfOne() {
  admin::ListOpts o;
  o.Page = 1;
  o.PageSize = 1;
  return o;
}

}  // namespace

Result<admin::DashboardSummary> HubGetDashboardSummary() {
  return withClient([](const admin::Client& c, const Context& ctx) -> Result<admin::DashboardSummary> {
    const admin::ListOpts one = firstOfOne();
    admin::DashboardSummary out;
    auto users = c.ListUsers(ctx, &one);
    if (!users) return Fail(users.error());
    out.UserCount = users->Total;
    auto channels = c.ListChannels(ctx, &one);
    if (!channels) return Fail(channels.error());
    out.ChannelCount = channels->Total;
    auto tokens = c.ListTokens(ctx, &one);
    if (!tokens) return Fail(tokens.error());
    out.TokenCount = tokens->Total;
    const Time now = Now();
    auto days = c.GetQuotaDates(ctx, todayMidnight(now), now);
    if (!days) return Fail(days.error());
    for (const auto& d : *days) {
      out.TodayRequest += d.RequestCount;
      out.TodayQuota += d.Quota;
      out.TodayTokens += d.TokenCount;
    }
    return out;
  });
}

Result<std::vector<admin::QuotaDate>> HubGetQuotaDates(const std::string& startDate, const std::string& endDate) {
  // The hub is checked before the dates: a missing hub is the first thing to fix.
  return withClient([&](const admin::Client& c, const Context& ctx) -> Result<std::vector<admin::QuotaDate>> {
    auto start = parseLocalDate(startDate);
    if (!start) return Fail(Errorf("起始日期格式应为 YYYY-MM-DD：%q", startDate));
    auto end = parseLocalDate(endDate);
    if (!end) return Fail(Errorf("结束日期格式应为 YYYY-MM-DD：%q", endDate));
    return c.GetQuotaDates(ctx, *start, *end + std::chrono::seconds(86399));
  });
}

Result<admin::LogPage> HubListLogs(const admin::LogQuery& q) {
  return withClient([&](const admin::Client& c, const Context& ctx) { return c.ListLogs(ctx, q); });
}

Result<admin::TenantList> HubListTenants() {
  return withClient([](const admin::Client& c, const Context& ctx) { return c.ListTenants(ctx); });
}

Result<admin::Tenant> HubCreateTenant(const std::string& slug, const std::string& name) {
  return withClient([&](const admin::Client& c, const Context& ctx) { return c.CreateTenant(ctx, {slug, name}); });
}

Result<admin::WalletInfo> HubGetWalletInfo() {
  return withClient([](const admin::Client& c, const Context& ctx) { return c.GetWalletInfo(ctx); });
}

Result<admin::WalletTransactionPage> HubListWalletTransactions(const admin::WalletQuery& q) {
  return withClient([&](const admin::Client& c, const Context& ctx) { return c.ListWalletTransactions(ctx, q); });
}

Result<std::optional<std::vector<admin::DeckPreset>>> HubListDeckPresets() {
  auto s = appconfig::LoadAppSettings();
  if (!s) return Fail(Errorf("load app settings: %w", s.error()));
  const std::string& url = s->reseller.hubUrl.empty() ? s->lockedHubUrl : s->reseller.hubUrl;
  if (url.empty()) return Fail(Error("Hub URL 未配置"));
  // The presets are public: no admin token goes with them.
  auto client = admin::New(url, "");
  if (!client) return Fail(Errorf("初始化 Hub 客户端失败: %w", client.error()));
  return (*client)->ListDeckPresets(hubContext());
}

Result<admin::MappingList> HubListMappings() {
  return withClient([](const admin::Client& c, const Context& ctx) { return c.ListMappings(ctx); });
}

Result<admin::Mapping> HubGetMapping(int64_t id) {
  return withClient([&](const admin::Client& c, const Context& ctx) { return c.GetMapping(ctx, id); });
}

Result<void> HubDeleteMapping(int64_t id) {
  return withClient([&](const admin::Client& c, const Context& ctx) { return c.DeleteMapping(ctx, id); });
}

Result<admin::GovernanceAnalytics> HubGetGovernanceAnalytics(int64_t hours) {
  return withClient([&](const admin::Client& c, const Context& ctx) -> Result<admin::GovernanceAnalytics> {
    const admin::GovernanceWindow w{hours, 0};
    admin::GovernanceAnalytics out;
    out.Hours = hours;
    auto channels = c.GetGovernanceChannels(ctx, w);
    if (!channels) return Fail(channels.error());
    out.Channels = std::move(*channels);
    auto latency = c.GetGovernanceLatency(ctx, w);
    if (!latency) return Fail(latency.error());
    out.Latency = std::move(*latency);
    auto efficiency = c.GetGovernanceEfficiency(ctx, w);
    if (!efficiency) return Fail(efficiency.error());
    out.Efficiency = std::move(*efficiency);
    auto fingerprints = c.GetGovernanceFingerprints(ctx, w);
    if (!fingerprints) return Fail(fingerprints.error());
    out.Fingerprints = std::move(*fingerprints);
    return out;
  });
}

Result<admin::OpenRouterSyncResult> HubRunOpenRouterSync() {
  return withClient([](const admin::Client& c, const Context& ctx) { return c.RunOpenRouterSync(ctx); });
}

Result<std::vector<admin::OpenRouterSyncJob>> HubListOpenRouterSyncJobs() {
  return withClient([](const admin::Client& c, const Context& ctx) { return c.ListOpenRouterSyncJobs(ctx); });
}

Result<void> registerHubReportBindings(bind::BindingTable& table) {
  if (auto r = table.Register("HubGetDashboardSummary", HubGetDashboardSummary); !r) return r;
  if (auto r = table.Register("HubGetQuotaDates", HubGetQuotaDates, {"startDate", "endDate"}); !r) return r;
  if (auto r = table.Register("HubListLogs", [](LogQueryArg q) { return HubListLogs(q.query()); }, {"query"}); !r) {
    return r;
  }
  if (auto r = table.Register("HubListTenants", HubListTenants); !r) return r;
  if (auto r = table.Register("HubCreateTenant", HubCreateTenant, {"slug", "name"}); !r) return r;
  if (auto r = table.Register("HubGetWalletInfo", HubGetWalletInfo); !r) return r;
  if (auto r = table.Register("HubListWalletTransactions", HubListWalletTransactions, {"query"}); !r) return r;
  if (auto r = table.Register("HubListDeckPresets", HubListDeckPresets); !r) return r;
  if (auto r = table.Register("HubListMappings", HubListMappings); !r) return r;
  if (auto r = table.Register("HubGetMapping", HubGetMapping, {"id"}); !r) return r;
  if (auto r = table.Register("HubDeleteMapping", HubDeleteMapping, {"id"}); !r) return r;
  if (auto r = table.Register("HubGetGovernanceAnalytics", HubGetGovernanceAnalytics, {"hours"}); !r) return r;
  if (auto r = table.Register("HubRunOpenRouterSync", HubRunOpenRouterSync); !r) return r;
  return table.Register("HubListOpenRouterSyncJobs", HubListOpenRouterSyncJobs);
}

}  // namespace deck::app::hubconsole
