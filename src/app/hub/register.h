// The hub console: the reseller runs the hub of their customers from here
// (channels, tokens, users, and the hub's reports and audit trail). Every call reads the reseller settings afresh and
// builds its own admin client; channel and token writes are guarded by a
// permission and journalled with the state before them, so they can be undone
// against the same hub.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bindings.h"
#include "audit/audit.h"
#include "hub/admin/admin.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {

Result<void> RegisterHubBindings(bind::BindingTable& table);

}  // namespace deck::app

namespace deck::app::hubconsole {

namespace admin = deck::hub::admin;
using Json = nlohmann::ordered_json;
using ClientPtr = std::shared_ptr<const admin::Client>;

// Where every console method and hub undo gets its client; replaceable so one
// substitution redirects all of them.
using HubClientFactory = std::function<Result<ClientPtr>()>;
extern HubClientFactory hubClientFactory;
// The reseller section of app-settings.json, read on every call.
Result<ClientPtr> defaultHubClient();
// A factory failure in the console's words: a missing address points at the
// reseller settings, anything else is a failed connection.
Error wrapHubClientErr(const Error& err);

// The member of a journalled write's after value naming the hub it went to.
inline constexpr std::string_view kHubURLMember = "hubUrl";

// The handlers of "channel.update", "channel.delete", "channel.delete_batch",
// "token.update", "token.delete" and "token.delete_batch", in that order.
std::vector<std::pair<std::string, audit::UndoFunc>> hubUndoHandlers();

// Front-end methods, callable directly by tests.
Result<admin::ChannelPage> HubListChannels(int page, int pageSize, const std::string& status);
Result<admin::Channel> HubGetChannel(int64_t id);
Result<std::vector<admin::Channel>> HubSearchChannels(const std::string& keyword);
Result<void> HubCopyChannel(int64_t id);
// The test's measured latency in milliseconds (0 when the hub gave none).
Result<double> HubTestChannel(int64_t id, const std::string& model);
Result<void> HubBatchSetChannelTag(const std::vector<int64_t>& ids, const std::string& tag);
Result<void> HubEnableChannelsByTag(const std::string& tag);
Result<void> HubDisableChannelsByTag(const std::string& tag);
Result<void> HubEditChannelTag(const std::string& tag, const std::string& newTag);
Result<std::vector<std::string>> HubFetchChannelModels(int64_t id);
Result<void> HubFixChannelAbilities();
Result<admin::TokenPage> HubListTokens(int page, int pageSize);
Result<std::string> HubGetTokenKey(int64_t id);
Result<admin::UserPage> HubListUsers(int page, int pageSize, const std::string& status);
Result<std::vector<admin::User>> HubSearchUsers(const std::string& keyword);
Result<admin::User> HubGetUser(int64_t id);
Result<void> HubUpdateUser(const Json& fields);
Result<void> HubSetUserStatus(int64_t id, int64_t status);
Result<void> HubSetUserQuota(int64_t id, int64_t quota);

Result<void> HubAddChannel(const Json& fields);
Result<void> HubUpdateChannel(const Json& fields);
Result<void> HubDeleteChannel(int64_t id);
Result<void> HubDeleteChannelBatch(const std::vector<int64_t>& ids);
Result<void> HubAddToken(const Json& fields);
Result<void> HubUpdateToken(const Json& fields);
Result<void> HubDeleteToken(int64_t id);
Result<void> HubDeleteTokenBatch(const std::vector<int64_t>& ids);

// The context hub calls run on: the application's, so they end at shutdown.
Context hubContext();

// One client call on a fresh client; a factory failure in the console's words.
template <class F>
auto withClient(F&& call) -> decltype(call(std::declval<const admin::Client&>(), std::declval<const Context&>())) {
  auto client = hubClientFactory();
  if (!client) return Fail(wrapHubClientErr(client.error()));
  return call(**client, hubContext());
}

// Reports, tenants and governance (bindings_hub_reports.cpp).
Result<admin::DashboardSummary> HubGetDashboardSummary();
// Dates as YYYY-MM-DD in the local zone; the end day is included whole.
Result<std::vector<admin::QuotaDate>> HubGetQuotaDates(const std::string& startDate, const std::string& endDate);
Result<admin::LogPage> HubListLogs(const admin::LogQuery& q);
Result<admin::TenantList> HubListTenants();
Result<admin::Tenant> HubCreateTenant(const std::string& slug, const std::string& name);
Result<admin::WalletInfo> HubGetWalletInfo();
Result<admin::WalletTransactionPage> HubListWalletTransactions(const admin::WalletQuery& q);
// Without the factory and without a token: the reseller hub, else the
// white-label build's locked one.
Result<std::optional<std::vector<admin::DeckPreset>>> HubListDeckPresets();
Result<admin::MappingList> HubListMappings();
Result<admin::Mapping> HubGetMapping(int64_t id);
Result<void> HubDeleteMapping(int64_t id);
Result<admin::GovernanceAnalytics> HubGetGovernanceAnalytics(int64_t hours);
Result<admin::OpenRouterSyncResult> HubRunOpenRouterSync();
Result<std::vector<admin::OpenRouterSyncJob>> HubListOpenRouterSyncJobs();

// The audit trail (bindings_hub_audit.cpp).
Result<admin::AuditEventList> HubListAuditEvents(const admin::AuditQuery& q);
Result<admin::ChainVerifyResult> HubVerifyAuditChain(const admin::ChainVerifyQuery& q);

struct AuditExportResult {
  std::string Path;  // empty when the user cancelled
  int64_t Rows = 0;
  bool Truncated = false;
  int64_t NextCursor = 0;  // where a truncated export continues; 0 otherwise

  static constexpr std::string_view kTsName = "HubAuditExportResult";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("path", &AuditExportResult::Path), bind::Field("rows", &AuditExportResult::Rows),
                      bind::Field("truncated", &AuditExportResult::Truncated),
                      bind::Field("nextCursor", &AuditExportResult::NextCursor)};
  }
};

// Pages of the hub's export gathered from the query's cursor, then written
// where the save dialog points.
Result<AuditExportResult> HubExportAuditEvents(const admin::AuditExportQuery& q);
// The events as CSV; the file is removed again when any step fails.
Result<void> writeAuditCSV(const std::string& path, const std::vector<admin::AuditEvent>& events);

// Where the export asks for its file; replaceable for tests. An empty path is
// a cancelled dialog.
using SaveDialogFunc = std::function<Result<std::string>(const uiruntime::SaveDialogOptions&)>;
extern SaveDialogFunc auditSaveDialog;
Result<std::string> defaultAuditSaveDialog(const uiruntime::SaveDialogOptions& options);

// The front-end methods of the reports and the audit trail.
Result<void> registerHubReportBindings(bind::BindingTable& table);
Result<void> registerHubAuditBindings(bind::BindingTable& table);

}  // namespace deck::app::hubconsole
