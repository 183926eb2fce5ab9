// The records of the hub's reports, tenants and governance: request logs,
// daily usage, wallet, model-sync jobs, tenants, presets, team packs,
// identity mappings, governance analytics and the hash-chained audit trail.
// They reach the front-end unchanged, under the hub's own keys; the query
// options have no JSON form of their own (a zero time means "not set").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "bind/bind.h"

namespace deck::hub::admin {

using bind::Field;

// Request logs.

struct LogQuery {
  int64_t Page = 0;
  int64_t PageSize = 0;
  std::string Username{};
  std::string TokenName{};
  std::string ModelName{};
  int64_t Type = 0;  // sent whenever not 0 (the hub has negative types)
  Time StartAt{};
  Time EndAt{};
  int64_t ChannelID = 0;
  std::string Group{};
  bool OnlyMine = false;  // the administrator's own requests
};

struct LogEntry {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Username;
  int64_t CreatedAt = 0;
  int64_t Type = 0;
  std::string Content;
  std::string ModelName;
  std::string TokenName;
  int64_t Quota = 0;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t UseTime = 0;
  bool IsStream = false;
  int64_t ChannelID = 0;
  std::string IP;
  std::string Group;

  static constexpr std::string_view kTsName = "HubLogEntry";
  static constexpr auto Fields() {
    using T = LogEntry;
    return std::tuple{Field("id", &T::ID), Field("user_id", &T::UserID), Field("username", &T::Username),
                      Field("created_at", &T::CreatedAt), Field("type", &T::Type), Field("content", &T::Content),
                      Field("model_name", &T::ModelName), Field("token_name", &T::TokenName),
                      Field("quota", &T::Quota), Field("prompt_tokens", &T::PromptTokens),
                      Field("completion_tokens", &T::CompletionTokens), Field("use_time", &T::UseTime),
                      Field("is_stream", &T::IsStream), Field("channel", &T::ChannelID), Field("ip", &T::IP),
                      Field("group", &T::Group)};
  }
};

// Lists the hub leaves out stay null, as the hub sent them.
struct LogPage {
  std::optional<std::vector<LogEntry>> Items;
  int64_t Page = 0;
  int64_t PageSize = 0;
  int64_t Total = 0;

  static constexpr std::string_view kTsName = "HubLogPage";
  static constexpr auto Fields() {
    return std::tuple{Field("items", &LogPage::Items), Field("page", &LogPage::Page),
                      Field("page_size", &LogPage::PageSize), Field("total", &LogPage::Total)};
  }
};

struct LogStat {
  std::string Day;
  int64_t Quota = 0;
  int64_t Count = 0;
  double RPM = 0;

  static constexpr std::string_view kTsName = "HubLogStat";
  static constexpr auto Fields() {
    return std::tuple{Field("day", &LogStat::Day), Field("quota", &LogStat::Quota), Field("count", &LogStat::Count),
                      Field("rpm", &LogStat::RPM)};
  }
};

// Daily usage.

// One row of the hub's usage data.
struct quotaRow {
  std::string ModelName;
  int64_t CreatedAt = 0;  // Unix seconds
  int64_t TokenUsed = 0;
  int64_t Count = 0;
  int64_t Quota = 0;

  static constexpr std::string_view kTsName = "HubQuotaRow";
  static constexpr auto Fields() {
    return std::tuple{Field("model_name", &quotaRow::ModelName), Field("created_at", &quotaRow::CreatedAt),
                      Field("token_used", &quotaRow::TokenUsed), Field("count", &quotaRow::Count),
                      Field("quota", &quotaRow::Quota)};
  }
};

// One calendar day of the machine's time zone.
struct QuotaDate {
  std::string Date;  // YYYY-MM-DD
  int64_t Quota = 0;
  int64_t RequestCount = 0;
  int64_t TokenCount = 0;
  std::map<std::string, int64_t> ModelUsage;  // model name -> requests

  static constexpr std::string_view kTsName = "HubQuotaDate";
  static constexpr auto Fields() {
    return std::tuple{Field("date", &QuotaDate::Date), Field("quota", &QuotaDate::Quota),
                      Field("request_count", &QuotaDate::RequestCount), Field("token_count", &QuotaDate::TokenCount),
                      Field("model_usage", &QuotaDate::ModelUsage)};
  }
};

// Groups usage rows by the local calendar date of their time, ascending.
std::vector<QuotaDate> groupQuotaDates(const std::vector<quotaRow>& rows);

// Wallet.

struct WalletInfo {
  std::string Source;
  double Balance = 0;
  double Frozen = 0;
  double Available = 0;
  double LifetimeTopup = 0;
  double LifetimeSpend = 0;
  int64_t ActivePreAuths = 0;
  int64_t PendingOrders = 0;
  std::string TopupURL;  // left out when empty
};

struct WalletQuery {
  int64_t Page = 0;
  int64_t PageSize = 0;

  static constexpr std::string_view kTsName = "HubWalletQuery";
  static constexpr auto Fields() {
    return std::tuple{Field("page", &WalletQuery::Page), Field("page_size", &WalletQuery::PageSize)};
  }
};

struct WalletTransaction {
  int64_t ID = 0;
  int64_t AccountID = 0;
  std::string Type;
  double Amount = 0;
  double BalanceAfter = 0;
  std::string ProductID;
  std::string ReferenceType;
  std::string ReferenceID;
  std::string Description;
  nlohmann::ordered_json Metadata;  // raw; left out when empty
  std::string CreatedAt;
};

struct WalletTransactionPage {
  std::optional<std::vector<WalletTransaction>> Items;
  int64_t Total = 0;
  int64_t Page = 0;
  int64_t PageSize = 0;

  static constexpr std::string_view kTsName = "HubWalletTransactionPage";
  static constexpr auto Fields() {
    using T = WalletTransactionPage;
    return std::tuple{Field("items", &T::Items), Field("total", &T::Total), Field("page", &T::Page),
                      Field("page_size", &T::PageSize)};
  }
};

// The hub's OpenRouter model sync.

struct OpenRouterSyncJob {
  int64_t ID = 0;
  std::string Name;
  int64_t TargetChannelID = 0;
  std::string LastRunAt;
  std::string LastError;
  bool Enabled = false;

  static constexpr std::string_view kTsName = "HubOpenRouterSyncJob";
  static constexpr auto Fields() {
    using T = OpenRouterSyncJob;
    return std::tuple{Field("id", &T::ID), Field("name", &T::Name), Field("target_channel_id", &T::TargetChannelID),
                      Field("last_run_at", &T::LastRunAt), Field("last_error", &T::LastError),
                      Field("enabled", &T::Enabled)};
  }
};

struct OpenRouterSyncResult {
  int64_t FetchedTotal = 0;
  int64_t FreeTotal = 0;
  int64_t ManagedNewCount = 0;
  std::vector<std::string> Added;
  std::vector<std::string> Removed;
  bool CircuitBreakerOn = false;
  bool Skipped = false;
  std::string SkipReason;

  static constexpr std::string_view kTsName = "HubOpenRouterSyncResult";
  static constexpr auto Fields() {
    using T = OpenRouterSyncResult;
    return std::tuple{Field("fetched_total", &T::FetchedTotal),
                      Field("free_total", &T::FreeTotal),
                      Field("managed_new_count", &T::ManagedNewCount),
                      Field("added", &T::Added),
                      Field("removed", &T::Removed),
                      Field("circuit_breaker_on", &T::CircuitBreakerOn),
                      Field("skipped", &T::Skipped),
                      Field("skip_reason", &T::SkipReason)};
  }
};

// Tenants.

struct Tenant {
  std::string ID;
  std::string Slug;
  std::string Name;
  int64_t Status = 0;
  std::string PlanType;
  int64_t MaxUsers = 0;
  std::string CreatedAt;

  static constexpr std::string_view kTsName = "HubTenant";
  static constexpr auto Fields() {
    return std::tuple{Field("id", &Tenant::ID),          Field("slug", &Tenant::Slug),
                      Field("name", &Tenant::Name),      Field("status", &Tenant::Status),
                      Field("plan_type", &Tenant::PlanType), Field("max_users", &Tenant::MaxUsers),
                      Field("created_at", &Tenant::CreatedAt)};
  }
};

struct TenantList {
  std::optional<std::vector<Tenant>> Items;
  int64_t Total = 0;

  static constexpr std::string_view kTsName = "HubTenantList";
  static constexpr auto Fields() {
    return std::tuple{Field("items", &TenantList::Items), Field("total", &TenantList::Total)};
  }
};

struct CreateTenantInput {
  std::string Slug{};
  std::string Name{};
};

// As the hub sends it: a free-form object.
using TenantStats = nlohmann::ordered_json;

// Presets the hub offers this program.

struct DeckPreset {
  std::string ID;
  std::string Name;
  std::string Provider;
  std::string Description;
  std::string Logo;
  nlohmann::ordered_json Config;  // free-form object
  bool IsOfficial = false;

  static constexpr std::string_view kTsName = "HubDeckPreset";
  static constexpr auto Fields() {
    return std::tuple{Field("id", &DeckPreset::ID),
                      Field("name", &DeckPreset::Name),
                      Field("provider", &DeckPreset::Provider),
                      Field("description", &DeckPreset::Description),
                      Field("logo", &DeckPreset::Logo),
                      Field("config", &DeckPreset::Config),
                      Field("is_official", &DeckPreset::IsOfficial)};
  }
};

// The team pack a reseller publishes for a tenant.

struct TeamPackMeta {
  std::string Version;
  std::string SHA256;
  int64_t Size = 0;
  int64_t UpdatedAt = 0;

  static constexpr std::string_view kTsName = "HubTeamPackMeta";
  static constexpr auto Fields() {
    return std::tuple{Field("version", &TeamPackMeta::Version), Field("sha256", &TeamPackMeta::SHA256),
                      Field("size", &TeamPackMeta::Size), Field("updated_at", &TeamPackMeta::UpdatedAt)};
  }
};

// The published pack's metadata, or found false when the tenant has none.
struct TeamPackLookup {
  TeamPackMeta Meta;
  bool Found = false;
};

// Identity mappings: hub users tied to identity-provider subjects of a tenant.

struct Mapping {
  int64_t ID = 0;
  std::string TenantID;
  int64_t HubUserID = 0;
  std::string IDPSubject;
  std::string Email;
  std::string DisplayName;
  std::string Username;
  bool Active = false;
  std::string CreatedAt;
  std::string UpdatedAt;

  static constexpr std::string_view kTsName = "HubMapping";
  static constexpr auto Fields() {
    using T = Mapping;
    return std::tuple{Field("id", &T::ID),
                      Field("tenant_id", &T::TenantID),
                      Field("hub_user_id", &T::HubUserID),
                      Field("idp_subject", &T::IDPSubject),
                      Field("email", &T::Email),
                      Field("display_name", &T::DisplayName),
                      Field("preferred_username", &T::Username),
                      Field("is_active", &T::Active),
                      Field("created_at", &T::CreatedAt),
                      Field("updated_at", &T::UpdatedAt)};
  }
};

struct MappingList {
  std::vector<Mapping> Items;
  int64_t Total = 0;

  static constexpr std::string_view kTsName = "HubMappingList";
  static constexpr auto Fields() {
    return std::tuple{Field("items", &MappingList::Items), Field("total", &MappingList::Total)};
  }
};

// Governance analytics over a window of hours.

struct GovernanceWindow {
  int64_t Hours = 0;
  int64_t MinCount = 0;
};

struct GovernanceChannelStat {
  int64_t ChannelType = 0;
  std::string ChannelName;
  int64_t Count = 0;
  int64_t TotalQuota = 0;

  static constexpr std::string_view kTsName = "HubGovernanceChannelStat";
  static constexpr auto Fields() {
    using T = GovernanceChannelStat;
    return std::tuple{Field("channel_type", &T::ChannelType), Field("channel_name", &T::ChannelName),
                      Field("count", &T::Count), Field("total_quota", &T::TotalQuota)};
  }
};

struct GovernanceLatencyStat {
  std::string ModelName;
  double AvgMs = 0;
  double MaxMs = 0;
  int64_t Count = 0;

  static constexpr std::string_view kTsName = "HubGovernanceLatencyStat";
  static constexpr auto Fields() {
    using T = GovernanceLatencyStat;
    return std::tuple{Field("model_name", &T::ModelName), Field("avg_ms", &T::AvgMs), Field("max_ms", &T::MaxMs),
                      Field("count", &T::Count)};
  }
};

struct GovernanceEfficiencyStat {
  std::string ModelName;
  int64_t TotalRequests = 0;
  int64_t TotalQuota = 0;
  int64_t TotalTokens = 0;
  double AvgQuotaPerReq = 0;
  double AvgTokensPerReq = 0;
  double QuotaPerToken = 0;

  static constexpr std::string_view kTsName = "HubGovernanceEfficiencyStat";
  static constexpr auto Fields() {
    using T = GovernanceEfficiencyStat;
    return std::tuple{Field("model_name", &T::ModelName),
                      Field("total_requests", &T::TotalRequests),
                      Field("total_quota", &T::TotalQuota),
                      Field("total_tokens", &T::TotalTokens),
                      Field("avg_quota_per_request", &T::AvgQuotaPerReq),
                      Field("avg_tokens_per_request", &T::AvgTokensPerReq),
                      Field("quota_per_token", &T::QuotaPerToken)};
  }
};

struct GovernanceFingerprintStat {
  int64_t TokenID = 0;
  int64_t Total = 0;
  int64_t UniqueCount = 0;
  double DuplicateRate = 0;

  static constexpr std::string_view kTsName = "HubGovernanceFingerprintStat";
  static constexpr auto Fields() {
    using T = GovernanceFingerprintStat;
    return std::tuple{Field("token_id", &T::TokenID), Field("total", &T::Total),
                      Field("unique_count", &T::UniqueCount), Field("duplicate_rate", &T::DuplicateRate)};
  }
};

// The four governance lists of one window, put together by the console.
struct GovernanceAnalytics {
  int64_t Hours = 0;
  std::vector<GovernanceChannelStat> Channels;
  std::vector<GovernanceLatencyStat> Latency;
  std::vector<GovernanceEfficiencyStat> Efficiency;
  std::vector<GovernanceFingerprintStat> Fingerprints;

  static constexpr std::string_view kTsName = "HubGovernanceAnalytics";
  static constexpr auto Fields() {
    using T = GovernanceAnalytics;
    return std::tuple{Field("hours", &T::Hours), Field("channels", &T::Channels), Field("latency", &T::Latency),
                      Field("efficiency", &T::Efficiency), Field("fingerprints", &T::Fingerprints)};
  }
};

// The console's overview, put together from three lists and today's usage.
struct DashboardSummary {
  int64_t UserCount = 0;
  int64_t ChannelCount = 0;
  int64_t TokenCount = 0;
  int64_t TodayRequest = 0;
  int64_t TodayQuota = 0;
  int64_t TodayTokens = 0;

  static constexpr std::string_view kTsName = "HubDashboardSummary";
  static constexpr auto Fields() {
    using T = DashboardSummary;
    return std::tuple{Field("user_count", &T::UserCount),       Field("channel_count", &T::ChannelCount),
                      Field("token_count", &T::TokenCount),     Field("today_request", &T::TodayRequest),
                      Field("today_quota", &T::TodayQuota),     Field("today_tokens", &T::TodayTokens)};
  }
};

// The hub's hash-chained audit trail.

struct AuditEvent {
  int64_t ID = 0;
  std::string TenantID;
  int64_t Timestamp = 0;
  std::string ActorType;
  int64_t ActorID = 0;
  std::string Action;
  std::string Resource;
  int64_t ResourceID = 0;
  std::string Details;
  std::string IP;
  std::string RequestID;
  int64_t RetentionUntil = 0;
  std::string PrevHash;
  std::string RowHash;

  static constexpr std::string_view kTsName = "HubAuditEvent";
  static constexpr auto Fields() {
    using T = AuditEvent;
    return std::tuple{Field("id", &T::ID),
                      Field("tenant_id", &T::TenantID),
                      Field("timestamp", &T::Timestamp),
                      Field("actor_type", &T::ActorType),
                      Field("actor_id", &T::ActorID),
                      Field("action", &T::Action),
                      Field("resource", &T::Resource),
                      Field("resource_id", &T::ResourceID),
                      Field("details", &T::Details),
                      Field("ip", &T::IP),
                      Field("request_id", &T::RequestID),
                      Field("retention_until", &T::RetentionUntil),
                      Field("prev_hash", &T::PrevHash),
                      Field("row_hash", &T::RowHash)};
  }
};

struct AuditEventList {
  std::optional<std::vector<AuditEvent>> Items;
  int64_t Total = 0;

  static constexpr std::string_view kTsName = "HubAuditEventList";
  static constexpr auto Fields() {
    return std::tuple{Field("items", &AuditEventList::Items), Field("total", &AuditEventList::Total)};
  }
};

struct AuditExportPage {
  std::vector<AuditEvent> Events;
  int64_t NextCursor = 0;  // 0: no further page

  static constexpr std::string_view kTsName = "HubAuditExportPage";
  static constexpr auto Fields() {
    return std::tuple{Field("events", &AuditExportPage::Events), Field("next_cursor", &AuditExportPage::NextCursor)};
  }
};

struct ChainBreak {
  int64_t ID = 0;
  std::string Expected;
  std::string Actual;

  static constexpr std::string_view kTsName = "HubChainBreak";
  static constexpr auto Fields() {
    return std::tuple{Field("id", &ChainBreak::ID), Field("expected", &ChainBreak::Expected),
                      Field("actual", &ChainBreak::Actual)};
  }
};

struct ChainVerifyResult {
  int64_t Checked = 0;
  int64_t LegacyRows = 0;
  int64_t HashBreaks = 0;
  std::optional<ChainBreak> FirstBreak;
  int64_t LinkBreaks = 0;
  std::optional<ChainBreak> FirstLinkBreak;
  bool LinkChecksSkipped = false;
  int64_t NextCursor = 0;

  static constexpr std::string_view kTsName = "HubChainVerifyResult";
  static constexpr auto Fields() {
    using T = ChainVerifyResult;
    return std::tuple{Field("checked", &T::Checked),
                      Field("legacy_rows", &T::LegacyRows),
                      Field("hash_breaks", &T::HashBreaks),
                      Field("first_break", &T::FirstBreak),
                      Field("link_breaks", &T::LinkBreaks),
                      Field("first_link_break", &T::FirstLinkBreak),
                      Field("link_checks_skipped", &T::LinkChecksSkipped),
                      Field("next_cursor", &T::NextCursor)};
  }
};

struct AuditQuery {
  int64_t Page = 0;
  int64_t PageSize = 0;
  std::string Action{};
  std::string Resource{};
  int64_t ActorID = 0;
  Time StartAt{};
  Time EndAt{};
};

struct AuditExportQuery {
  int64_t Cursor = 0;
  int64_t Limit = 0;
  std::string Action{};
  std::string Resource{};
  int64_t ActorID = 0;
  Time StartAt{};
  Time EndAt{};
};

struct ChainVerifyQuery {
  std::string TenantID{};
  int64_t AfterID = 0;
  int64_t Limit = 0;
  Time StartAt{};
  Time EndAt{};
};

// WalletInfo and WalletTransaction leave their empty members out, so they
// bring their own JSON forms.
void to_json(nlohmann::ordered_json& j, const WalletInfo& w);
void from_json(const nlohmann::ordered_json& j, WalletInfo& w);
void to_json(nlohmann::ordered_json& j, const WalletTransaction& t);
void from_json(const nlohmann::ordered_json& j, WalletTransaction& t);

}  // namespace deck::hub::admin

namespace deck::bind {

template <>
struct TsRecord<hub::admin::WalletInfo> {
  static constexpr std::string_view kName = "HubWalletInfo";
  static std::string Declaration() {
    return "export interface HubWalletInfo {\n"
           "  source: string\n  balance: number\n  frozen: number\n  available: number\n"
           "  lifetime_topup: number\n  lifetime_spend: number\n  active_preauths: number\n"
           "  pending_orders: number\n  topup_url?: string\n}\n";
  }
};
template <>
struct TsRecord<hub::admin::WalletTransaction> {
  static constexpr std::string_view kName = "HubWalletTransaction";
  static std::string Declaration() {
    return "export interface HubWalletTransaction {\n"
           "  id: number\n  account_id: number\n  type: string\n  amount: number\n  balance_after: number\n"
           "  product_id: string\n  reference_type: string\n  reference_id: string\n  description: string\n"
           "  metadata?: unknown\n  created_at: string\n}\n";
  }
};

}  // namespace deck::bind
