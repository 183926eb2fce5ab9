// The client of a New-API hub's admin REST interface: one request path that
// speaks the hub's reply envelope, its error, paging, and the channel, token
// and user operations. It keeps no state between calls, so the console, the
// undo handlers and the team engine host each build the client they need.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "hub/admin/reports.h"
#include "platform/http/client.h"

namespace deck::hub::admin {

using Json = nlohmann::ordered_json;

// Every failure that reached the HTTP layer; callers test HTTPStatus (401: the
// login expired, 404: nothing there) rather than the text.
struct HubError {
  int HTTPStatus = 0;  // 0 when no answer arrived
  std::string Code;    // left empty by this client
  std::string Message;

  std::string Error() const;
};
// A HubError as an error value, reachable again with As<HubError>().
deck::Error MakeHubError(int status, std::string message);

// A reply body longer than this is refused rather than held in memory.
inline constexpr size_t kMaxReplyBytes = size_t{64} << 20;

struct ListOpts {
  int Page = 0;
  int PageSize = 0;
  std::string Keyword{};
  std::map<std::string, std::string> Extra{};  // further query parameters
};

// Query parameters; the map keeps them in ascending byte order, as sent.
using Query = std::map<std::string, std::string>;
// "p", "page_size", "keyword" when set, then the Extra entries.
Query pageQuery(const ListOpts* opts);

// Channel and token inputs use the hub's own field names.
using CreateChannelInput = Json;
using CreateTokenInput = Json;

// One upstream channel; it never carries the channel's key. Absent optional
// fields are written back as null.
struct Channel {
  int64_t ID = 0;
  std::string Name;
  int64_t Type = 0;
  int64_t Status = 0;
  std::string Group;
  std::string Models;
  std::optional<uint64_t> Weight;
  std::optional<int64_t> Priority;
  std::optional<std::string> BaseURL;
  double Balance = 0;
  int64_t UsedQuota = 0;
  std::optional<std::string> Tag;
  std::optional<std::string> Remark;
  int64_t CreatedTime = 0;
  int64_t TestTime = 0;
  int64_t ResponseTime = 0;
};

struct Token {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Key;
  std::string Name;
  int64_t Status = 0;
  int64_t UsedQuota = 0;
  int64_t RemainQuota = 0;
  bool UnlimitedQuota = false;
  int64_t ExpiredTime = 0;  // -1: never
  int64_t CreatedTime = 0;
  int64_t AccessedTime = 0;
  std::string ModelLimits;
  std::string Group;
  bool ModelLimitsEnabled = false;
  std::optional<std::string> AllowIps;
};

struct User {
  int64_t ID = 0;
  std::string Username;
  std::string DisplayName;
  int64_t Role = 0;
  int64_t Status = 0;
  std::string Email;
  std::string Group;
  int64_t Quota = 0;
  int64_t UsedQuota = 0;
  int64_t RequestCount = 0;
  std::string AffCode;
  int64_t InviterID = 0;
  int64_t CreatedTime = 0;
  std::string Remark;  // left out when empty
};

template <class T>
struct Page {
  std::vector<T> Items;
  int64_t PageNo = 0;
  int64_t PageSize = 0;
  int64_t Total = 0;
};
using ChannelPage = Page<Channel>;
using TokenPage = Page<Token>;
using UserPage = Page<User>;

// JSON forms under the hub's keys. Reading fails on a value of the wrong
// kind (as a typed decoder would); null and absent keys leave the default.
void to_json(Json& j, const Channel& c);
void to_json(Json& j, const Token& t);
void to_json(Json& j, const User& u);
template <class T>
void to_json(Json& j, const Page<T>& p) {
  Json items = Json::array();
  for (const auto& it : p.Items) items.push_back(Json(it));
  j = Json{{"items", std::move(items)}, {"page", p.PageNo}, {"page_size", p.PageSize}, {"total", p.Total}};
}
Result<Channel> ChannelFromJSON(const Json& j);
Result<Token> TokenFromJSON(const Json& j);
Result<User> UserFromJSON(const Json& j);

// How requests are carried: the transport (null: the process-wide one as it
// is at each call, so the upstream proxy setting applies) and the limit of a
// whole request (zero: none).
struct HTTPClient {
  std::shared_ptr<platform::http::Transport> transport;
  std::chrono::milliseconds timeout{0};
};

inline constexpr std::chrono::seconds kDefaultTimeout{20};

class Client;

// Trims the base URL (blanks, then every trailing "/"). Without an HTTP
// client one is made over the process-wide transport, limited to `timeout`
// (20 s when zero); a given one is used unchanged.
Result<std::shared_ptr<const Client>> New(std::string_view baseURL, std::string_view token,
                                          std::chrono::milliseconds timeout = std::chrono::milliseconds{0},
                                          std::optional<HTTPClient> http = std::nullopt, int64_t rootUserID = 0);

class Client {
 public:
  Client(std::string baseURL, std::string token, int64_t userID, HTTPClient http)
      : baseURL_(std::move(baseURL)), token_(std::move(token)), userID_(userID), http_(std::move(http)) {}

  const std::string& baseURL() const { return baseURL_; }

  // The one request path. `data` receives the reply's "data" when the hub
  // says success and sends some; `whole` the whole reply.
  Result<void> requestFull(const Context& ctx, std::string_view method, std::string_view path,
                           const Query* query, const Json* body, Json* data, Json* whole = nullptr) const;

  // Channels.
  Result<ChannelPage> ListChannels(const Context& ctx, const ListOpts* opts) const;
  Result<std::vector<Channel>> SearchChannels(const Context& ctx, std::string_view keyword) const;
  Result<Channel> GetChannel(const Context& ctx, int64_t id) const;
  Result<void> AddChannel(const Context& ctx, const CreateChannelInput& input) const;
  Result<void> AddChannelSingle(const Context& ctx, const CreateChannelInput& input) const;
  Result<void> UpdateChannel(const Context& ctx, const Json& fields) const;
  Result<void> DeleteChannel(const Context& ctx, int64_t id) const;
  Result<void> DeleteChannelBatch(const Context& ctx, const std::vector<int64_t>& ids) const;
  Result<void> TestChannel(const Context& ctx, int64_t id, std::string_view model) const;
  Result<std::chrono::nanoseconds> TestChannelLatency(const Context& ctx, int64_t id, std::string_view model) const;
  Result<void> CopyChannel(const Context& ctx, int64_t id) const;
  Result<void> BatchSetChannelTag(const Context& ctx, const std::vector<int64_t>& ids, std::string_view tag) const;
  Result<void> EnableChannelsByTag(const Context& ctx, std::string_view tag) const;
  Result<void> DisableChannelsByTag(const Context& ctx, std::string_view tag) const;
  Result<void> EditChannelTag(const Context& ctx, std::string_view tag, std::string_view newTag) const;
  Result<std::vector<std::string>> FetchChannelModels(const Context& ctx, int64_t id) const;
  Result<void> FixChannelAbilities(const Context& ctx) const;

  // Tokens.
  Result<TokenPage> ListTokens(const Context& ctx, const ListOpts* opts) const;
  Result<std::vector<Token>> SearchTokens(const Context& ctx, std::string_view keyword) const;
  Result<Token> GetToken(const Context& ctx, int64_t id) const;
  Result<void> AddToken(const Context& ctx, const CreateTokenInput& input) const;
  Result<void> UpdateToken(const Context& ctx, const Json& fields) const;
  Result<void> DeleteToken(const Context& ctx, int64_t id) const;
  Result<void> DeleteTokenBatch(const Context& ctx, const std::vector<int64_t>& ids) const;
  Result<std::string> GetTokenKey(const Context& ctx, int64_t id) const;
  Result<void> SetTokenStatus(const Context& ctx, int64_t id, int64_t status) const;
  // Reads the token, drops its "key" so it is never written back, lays the
  // fields over it and writes it.
  Result<void> UpdateTokenMerged(const Context& ctx, int64_t id, const Json& fields) const;

  // Users.
  Result<UserPage> ListUsers(const Context& ctx, const ListOpts* opts) const;
  Result<std::vector<User>> SearchUsers(const Context& ctx, std::string_view keyword) const;
  Result<User> GetUser(const Context& ctx, int64_t id) const;
  // Writes the current record's eight fields the hub resets when missing,
  // with the changes laid over them.
  Result<void> UpdateUser(const Context& ctx, const Json& changes) const;
  Result<void> SetUserStatus(const Context& ctx, int64_t id, int64_t status) const;
  Result<void> SetUserQuota(const Context& ctx, int64_t id, int64_t quota) const;
  Result<User> GetSelf(const Context& ctx) const;
  // mode "add" or "subtract" (value above 0) or "override" (0 or more).
  Result<void> ManageUserQuota(const Context& ctx, int64_t id, std::string_view mode, int64_t value) const;

  // Request logs and daily usage (reports.cpp).
  Result<LogPage> ListLogs(const Context& ctx, const LogQuery& q) const;
  Result<std::optional<std::vector<LogStat>>> GetSelfLogStats(const Context& ctx) const;
  // The usage between two instants, one entry per local calendar date.
  Result<std::vector<QuotaDate>> GetQuotaDates(const Context& ctx, const Time& start, const Time& end) const;

  // Wallet and the hub's OpenRouter model sync.
  Result<WalletInfo> GetWalletInfo(const Context& ctx) const;
  Result<WalletTransactionPage> ListWalletTransactions(const Context& ctx, const WalletQuery& q) const;
  Result<std::vector<OpenRouterSyncJob>> ListOpenRouterSyncJobs(const Context& ctx) const;
  Result<OpenRouterSyncResult> RunOpenRouterSync(const Context& ctx) const;

  // Tenants; their ids go into the path as given.
  Result<TenantList> ListTenants(const Context& ctx) const;
  Result<Tenant> GetTenant(const Context& ctx, std::string_view id) const;
  Result<Tenant> CreateTenant(const Context& ctx, const CreateTenantInput& in) const;
  Result<void> EnableTenant(const Context& ctx, std::string_view id) const;
  Result<void> DisableTenant(const Context& ctx, std::string_view id) const;
  Result<void> SuspendTenant(const Context& ctx, std::string_view id) const;
  Result<TenantStats> GetTenantStats(const Context& ctx, std::string_view id) const;

  // Presets, and a tenant's team pack (the slug trimmed and escaped as one
  // path segment).
  Result<std::optional<std::vector<DeckPreset>>> ListDeckPresets(const Context& ctx) const;
  Result<TeamPackMeta> PutDeckTeamPack(const Context& ctx, std::string_view slug, std::string_view version,
                                       std::string_view pack, std::string_view sigHex) const;
  Result<void> DeleteDeckTeamPack(const Context& ctx, std::string_view slug) const;
  // A hub answering 404 has no pack: found false and no error.
  Result<TeamPackLookup> GetDeckTeamPackMeta(const Context& ctx, std::string_view slug) const;

  // Identity mappings.
  Result<MappingList> ListMappings(const Context& ctx) const;
  Result<Mapping> GetMapping(const Context& ctx, int64_t id) const;
  Result<void> DeleteMapping(const Context& ctx, int64_t id) const;

  // Governance analytics.
  Result<std::vector<GovernanceChannelStat>> GetGovernanceChannels(const Context& ctx, const GovernanceWindow& w) const;
  Result<std::vector<GovernanceLatencyStat>> GetGovernanceLatency(const Context& ctx, const GovernanceWindow& w) const;
  Result<std::vector<GovernanceEfficiencyStat>> GetGovernanceEfficiency(const Context& ctx,
                                                                        const GovernanceWindow& w) const;
  Result<std::vector<GovernanceFingerprintStat>> GetGovernanceFingerprints(const Context& ctx,
                                                                          const GovernanceWindow& w) const;

  // The audit trail.
  Result<AuditEventList> ListAuditEvents(const Context& ctx, const AuditQuery& q) const;
  Result<AuditExportPage> ExportAuditEvents(const Context& ctx, const AuditExportQuery& q) const;
  Result<ChainVerifyResult> VerifyAuditChain(const Context& ctx, const ChainVerifyQuery& q) const;

 private:
  const std::string baseURL_;
  const std::string token_;
  const int64_t userID_;
  const HTTPClient http_;
};

// The user id of an update's changes: a whole or floating-point number above
// 0 (a text is refused).
Result<int64_t> userIDFromChanges(const Json& changes);

}  // namespace deck::hub::admin
