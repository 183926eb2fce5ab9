// The report, tenant, team-pack, mapping, governance and audit operations:
// each one request over the request path, with the query rules of the hub's
// admin interface (numbers only above 0, texts only when not empty, times as
// Unix seconds only when set) and its paging names per family.
#include <ctime>
#include <stdexcept>

#include "base/encoding.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "hub/admin/admin.h"

namespace deck::hub::admin {

namespace {

void number(Query& q, const char* name, int64_t v) {
  if (v > 0) q[name] = std::to_string(v);
}
void text(Query& q, const char* name, const std::string& v) {
  if (!v.empty()) q[name] = v;
}
void instant(Query& q, const char* name, const Time& t) {
  if (!t.IsZero()) q[name] = std::to_string(t.Unix());
}

std::string decodeMessage(const bind::detail::DecodeError& err) {
  return bind::detail::AtPath(err.path, err.message);
}

// The reply's data in a record, read as the page reads records: null keeps
// the zero value (an absent list stays absent), unknown keys are ignored.
template <class T>
Result<T> decodeData(const Json& data) {
  T out{};
  if (auto err = bind::detail::DecodeInto(data, out)) {
    return Fail(Errorf("hub admin: decode data: %s", decodeMessage(*err)));
  }
  return out;
}

// GET a path and read its data as T.
template <class T>
Result<T> get(const Client& c, const Context& ctx, const std::string& path, const Query* q = nullptr) {
  Json data;
  if (auto r = c.requestFull(ctx, "GET", path, q, nullptr, &data); !r) return Fail(r.error());
  return decodeData<T>(data);
}

Result<void> send(const Client& c, const Context& ctx, std::string_view method, const std::string& path) {
  return c.requestFull(ctx, method, path, nullptr, nullptr, nullptr);
}

Query windowQuery(const GovernanceWindow& w) {
  Query q;
  number(q, "hours", w.Hours);
  number(q, "min_count", w.MinCount);
  return q;
}

// Every byte outside the unreserved set percent-encoded, so a slug stays one
// path segment; a slug of dots only is encoded too, as ".." would climb.
std::string pathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool dots = !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (unsigned char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '~' || (c == '.' && !dots);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The lists the hub wraps in an object of its own.
struct tenantsWire {
  std::optional<std::vector<Tenant>> tenants;
  int64_t total = 0;
  static constexpr std::string_view kTsName = "HubTenantsWire";
  static constexpr auto Fields() {
    return std::tuple{Field("tenants", &tenantsWire::tenants), Field("total", &tenantsWire::total)};
  }
};

// A mapping as the hub names its members: the hub user and the subject under
// the names of the hub's own identity services.
struct mappingWire : Mapping {
  static constexpr std::string_view kTsName = "HubMappingWire";
  static constexpr auto Fields() {
    using T = Mapping;
    return std::tuple{Field("id", &T::ID),
                      Field("tenant_id", &T::TenantID),
                      Field("kavra_user_id", &T::HubUserID),
                      Field("zitadel_user_id", &T::IDPSubject),
                      Field("email", &T::Email),
                      Field("display_name", &T::DisplayName),
                      Field("preferred_username", &T::Username),
                      Field("is_active", &T::Active),
                      Field("created_at", &T::CreatedAt),
                      Field("updated_at", &T::UpdatedAt)};
  }
};
struct mappingsWire {
  std::vector<mappingWire> mappings;
  int64_t total = 0;
  static constexpr std::string_view kTsName = "HubMappingsWire";
  static constexpr auto Fields() {
    return std::tuple{Field("mappings", &mappingsWire::mappings), Field("total", &mappingsWire::total)};
  }
};
struct oneMappingWire {
  mappingWire mapping;
  static constexpr std::string_view kTsName = "HubOneMappingWire";
  static constexpr auto Fields() { return std::tuple{Field("mapping", &oneMappingWire::mapping)}; }
};

struct auditEventsWire {
  std::optional<std::vector<AuditEvent>> events;
  int64_t total = 0;
  static constexpr std::string_view kTsName = "HubAuditEventsWire";
  static constexpr auto Fields() {
    return std::tuple{Field("events", &auditEventsWire::events), Field("total", &auditEventsWire::total)};
  }
};

// The two wallet records read member by member like the others; only their
// JSON towards the page leaves empty members out.
struct walletInfoWire : WalletInfo {
  static constexpr std::string_view kTsName = "HubWalletInfoWire";
  static constexpr auto Fields() {
    using T = WalletInfo;
    return std::tuple{Field("source", &T::Source),
                      Field("balance", &T::Balance),
                      Field("frozen", &T::Frozen),
                      Field("available", &T::Available),
                      Field("lifetime_topup", &T::LifetimeTopup),
                      Field("lifetime_spend", &T::LifetimeSpend),
                      Field("active_preauths", &T::ActivePreAuths),
                      Field("pending_orders", &T::PendingOrders),
                      Field("topup_url", &T::TopupURL)};
  }
};
struct walletTransactionWire : WalletTransaction {
  static constexpr std::string_view kTsName = "HubWalletTransactionWire";
  static constexpr auto Fields() {
    using T = WalletTransaction;
    return std::tuple{Field("id", &T::ID),
                      Field("account_id", &T::AccountID),
                      Field("type", &T::Type),
                      Field("amount", &T::Amount),
                      Field("balance_after", &T::BalanceAfter),
                      Field("product_id", &T::ProductID),
                      Field("reference_type", &T::ReferenceType),
                      Field("reference_id", &T::ReferenceID),
                      Field("description", &T::Description),
                      Field("metadata", &T::Metadata),
                      Field("created_at", &T::CreatedAt)};
  }
};

template <class Wire, class T>
void readWire(const Json& j, T& out) {
  Wire w;
  if (auto err = bind::detail::DecodeInto(j, w)) throw std::runtime_error(decodeMessage(*err));
  out = static_cast<const T&>(w);
}

std::string localDate(int64_t unix) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  return Sprintf("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

void to_json(Json& j, const WalletInfo& w) {
  walletInfoWire wire;
  static_cast<WalletInfo&>(wire) = w;
  j = bind::detail::Encode(wire);
  if (w.TopupURL.empty()) j.erase("topup_url");
}
void from_json(const Json& j, WalletInfo& w) { readWire<walletInfoWire>(j, w); }

void to_json(Json& j, const WalletTransaction& t) {
  walletTransactionWire wire;
  static_cast<WalletTransaction&>(wire) = t;
  j = bind::detail::Encode(wire);
  if (t.Metadata.is_null()) j.erase("metadata");
}
void from_json(const Json& j, WalletTransaction& t) { readWire<walletTransactionWire>(j, t); }

std::vector<QuotaDate> groupQuotaDates(const std::vector<quotaRow>& rows) {
  std::map<std::string, QuotaDate> days;
  for (const auto& r : rows) {
    const std::string date = localDate(r.CreatedAt);
    QuotaDate& d = days[date];
    d.Date = date;
    d.Quota += r.Quota;
    d.RequestCount += r.Count;
    d.TokenCount += r.TokenUsed;
    if (!r.ModelName.empty()) d.ModelUsage[r.ModelName] += r.Count;
  }
  std::vector<QuotaDate> out;
  out.reserve(days.size());
  for (auto& [date, d] : days) out.push_back(std::move(d));
  return out;
}

// Request logs and daily usage.

Result<LogPage> Client::ListLogs(const Context& ctx, const LogQuery& lq) const {
  Query q;
  number(q, "p", lq.Page);
  number(q, "page_size", lq.PageSize);
  text(q, "username", lq.Username);
  text(q, "token_name", lq.TokenName);
  text(q, "model_name", lq.ModelName);
  if (lq.Type != 0) q["type"] = std::to_string(lq.Type);
  instant(q, "start_timestamp", lq.StartAt);
  instant(q, "end_timestamp", lq.EndAt);
  number(q, "channel", lq.ChannelID);
  text(q, "group", lq.Group);
  return get<LogPage>(*this, ctx, lq.OnlyMine ? "/api/log/self/" : "/api/log/", &q);
}

Result<std::optional<std::vector<LogStat>>> Client::GetSelfLogStats(const Context& ctx) const {
  return get<std::optional<std::vector<LogStat>>>(*this, ctx, "/api/log/self/stat");
}

Result<std::vector<QuotaDate>> Client::GetQuotaDates(const Context& ctx, const Time& start, const Time& end) const {
  const Query q{{"start_timestamp", std::to_string(start.Unix())}, {"end_timestamp", std::to_string(end.Unix())}};
  auto rows = get<std::vector<quotaRow>>(*this, ctx, "/api/data/", &q);
  if (!rows) return Fail(rows.error());
  return groupQuotaDates(*rows);
}

// Wallet and model sync.

Result<WalletInfo> Client::GetWalletInfo(const Context& ctx) const {
  return get<WalletInfo>(*this, ctx, "/api/wallet/info");
}

Result<WalletTransactionPage> Client::ListWalletTransactions(const Context& ctx, const WalletQuery& wq) const {
  Query q;
  number(q, "p", wq.Page);
  number(q, "page_size", wq.PageSize);
  return get<WalletTransactionPage>(*this, ctx, "/api/wallet/transactions", &q);
}

Result<std::vector<OpenRouterSyncJob>> Client::ListOpenRouterSyncJobs(const Context& ctx) const {
  return get<std::vector<OpenRouterSyncJob>>(*this, ctx, "/api/openrouter-sync/last-status");
}

Result<OpenRouterSyncResult> Client::RunOpenRouterSync(const Context& ctx) const {
  Json data;
  if (auto r = requestFull(ctx, "POST", "/api/openrouter-sync/run-all", nullptr, nullptr, &data); !r) {
    return Fail(r.error());
  }
  return decodeData<OpenRouterSyncResult>(data);
}

// Tenants.

Result<TenantList> Client::ListTenants(const Context& ctx) const {
  auto wire = get<tenantsWire>(*this, ctx, "/api/v2/admin/tenants");
  if (!wire) return Fail(wire.error());
  return TenantList{std::move(wire->tenants), wire->total};
}

Result<Tenant> Client::GetTenant(const Context& ctx, std::string_view id) const {
  return get<Tenant>(*this, ctx, Sprintf("/api/v2/admin/tenants/%s", id));
}

Result<Tenant> Client::CreateTenant(const Context& ctx, const CreateTenantInput& in) const {
  const Json body{{"slug", in.Slug}, {"name", in.Name}};
  Json data;
  if (auto r = requestFull(ctx, "POST", "/api/v2/admin/tenants", nullptr, &body, &data); !r) return Fail(r.error());
  return decodeData<Tenant>(data);
}

Result<void> Client::EnableTenant(const Context& ctx, std::string_view id) const {
  return send(*this, ctx, "POST", Sprintf("/api/v2/admin/tenants/%s/enable", id));
}
Result<void> Client::DisableTenant(const Context& ctx, std::string_view id) const {
  return send(*this, ctx, "POST", Sprintf("/api/v2/admin/tenants/%s/disable", id));
}
Result<void> Client::SuspendTenant(const Context& ctx, std::string_view id) const {
  return send(*this, ctx, "POST", Sprintf("/api/v2/admin/tenants/%s/suspend", id));
}

Result<TenantStats> Client::GetTenantStats(const Context& ctx, std::string_view id) const {
  auto stats = get<Json>(*this, ctx, Sprintf("/api/v2/admin/tenants/%s/stats", id));
  if (!stats) return Fail(stats.error());
  if (!stats->is_null() && !stats->is_object()) {
    return Fail(Errorf("hub admin: decode data: want object, got %s", std::string(stats->type_name())));
  }
  return stats;
}

// Presets and team packs.

Result<std::optional<std::vector<DeckPreset>>> Client::ListDeckPresets(const Context& ctx) const {
  return get<std::optional<std::vector<DeckPreset>>>(*this, ctx, "/api/v2/deck/presets");
}

Result<TeamPackMeta> Client::PutDeckTeamPack(const Context& ctx, std::string_view slug, std::string_view version,
                                             std::string_view pack, std::string_view sigHex) const {
  const std::string_view trimmed = TrimSpace(slug);
  if (trimmed.empty()) return Fail(Error("hub admin: 租户标识不能为空"));
  if (pack.empty()) return Fail(Error("hub admin: 资料包内容为空"));
  const Json body{{"version", std::string(version)},
                  {"blob_base64", StdEncoding.Encode(pack)},
                  {"sig_hex", std::string(sigHex)}};
  Json data;
  const std::string path = "/api/v2/admin/tenants/" + pathSegment(trimmed) + "/deck-teampack";
  if (auto r = requestFull(ctx, "PUT", path, nullptr, &body, &data); !r) return Fail(r.error());
  return decodeData<TeamPackMeta>(data);
}

Result<void> Client::DeleteDeckTeamPack(const Context& ctx, std::string_view slug) const {
  const std::string_view trimmed = TrimSpace(slug);
  if (trimmed.empty()) return Fail(Error("hub admin: 租户标识不能为空"));
  return send(*this, ctx, "DELETE", "/api/v2/admin/tenants/" + pathSegment(trimmed) + "/deck-teampack");
}

Result<TeamPackLookup> Client::GetDeckTeamPackMeta(const Context& ctx, std::string_view slug) const {
  const std::string_view trimmed = TrimSpace(slug);
  if (trimmed.empty()) return Fail(Error("hub admin: 租户 slug 不能为空"));
  auto meta = get<TeamPackMeta>(*this, ctx, "/api/v2/" + pathSegment(trimmed) + "/deck/teampack/meta");
  if (!meta) {
    if (const HubError* he = meta.error().As<HubError>(); he && he->HTTPStatus == 404) return TeamPackLookup{};
    return Fail(meta.error());
  }
  return TeamPackLookup{std::move(*meta), true};
}

// Identity mappings.

Result<MappingList> Client::ListMappings(const Context& ctx) const {
  auto wire = get<mappingsWire>(*this, ctx, "/api/v2/admin/mappings");
  if (!wire) return Fail(wire.error());
  MappingList out;
  out.Total = wire->total;
  out.Items.assign(wire->mappings.begin(), wire->mappings.end());
  return out;
}

Result<Mapping> Client::GetMapping(const Context& ctx, int64_t id) const {
  auto wire = get<oneMappingWire>(*this, ctx, Sprintf("/api/v2/admin/mappings/%d", id));
  if (!wire) return Fail(wire.error());
  return static_cast<Mapping>(wire->mapping);
}

Result<void> Client::DeleteMapping(const Context& ctx, int64_t id) const {
  return send(*this, ctx, "DELETE", Sprintf("/api/v2/admin/mappings/%d", id));
}

// Governance.

Result<std::vector<GovernanceChannelStat>> Client::GetGovernanceChannels(const Context& ctx,
                                                                         const GovernanceWindow& w) const {
  const Query q = windowQuery(w);
  return get<std::vector<GovernanceChannelStat>>(*this, ctx, "/api/v2/admin/governance/channels", &q);
}
Result<std::vector<GovernanceLatencyStat>> Client::GetGovernanceLatency(const Context& ctx,
                                                                        const GovernanceWindow& w) const {
  const Query q = windowQuery(w);
  return get<std::vector<GovernanceLatencyStat>>(*this, ctx, "/api/v2/admin/governance/latency", &q);
}
Result<std::vector<GovernanceEfficiencyStat>> Client::GetGovernanceEfficiency(const Context& ctx,
                                                                              const GovernanceWindow& w) const {
  const Query q = windowQuery(w);
  return get<std::vector<GovernanceEfficiencyStat>>(*this, ctx, "/api/v2/admin/governance/efficiency", &q);
}
Result<std::vector<GovernanceFingerprintStat>> Client::GetGovernanceFingerprints(const Context& ctx,
                                                                                const GovernanceWindow& w) const {
  const Query q = windowQuery(w);
  return get<std::vector<GovernanceFingerprintStat>>(*this, ctx, "/api/v2/admin/governance/fingerprints", &q);
}

// The audit trail.

Result<AuditEventList> Client::ListAuditEvents(const Context& ctx, const AuditQuery& aq) const {
  Query q;
  number(q, "page", aq.Page);
  number(q, "per_page", aq.PageSize);
  text(q, "action", aq.Action);
  text(q, "resource", aq.Resource);
  number(q, "actor_id", aq.ActorID);
  instant(q, "start_time", aq.StartAt);
  instant(q, "end_time", aq.EndAt);
  auto wire = get<auditEventsWire>(*this, ctx, "/api/v2/admin/audit/events", &q);
  if (!wire) return Fail(wire.error());
  return AuditEventList{std::move(wire->events), wire->total};
}

Result<AuditExportPage> Client::ExportAuditEvents(const Context& ctx, const AuditExportQuery& eq) const {
  Query q{{"format", "json"}};
  number(q, "cursor", eq.Cursor);
  number(q, "limit", eq.Limit);
  text(q, "action", eq.Action);
  text(q, "resource", eq.Resource);
  number(q, "actor_id", eq.ActorID);
  instant(q, "start_time", eq.StartAt);
  instant(q, "end_time", eq.EndAt);
  return get<AuditExportPage>(*this, ctx, "/api/v2/admin/audit/export", &q);
}

Result<ChainVerifyResult> Client::VerifyAuditChain(const Context& ctx, const ChainVerifyQuery& cq) const {
  Query q;
  text(q, "tenant_id", cq.TenantID);
  number(q, "after_id", cq.AfterID);
  number(q, "limit", cq.Limit);
  instant(q, "start_time", cq.StartAt);
  instant(q, "end_time", cq.EndAt);
  return get<ChainVerifyResult>(*this, ctx, "/api/v2/admin/audit/chain-verify", &q);
}

}  // namespace deck::hub::admin
