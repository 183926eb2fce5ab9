// Journal entries for the download features that change things outside the
// program (the browser host, the MCP hook-up of AI tools, the clipboard
// watcher), with secrets and link queries scrubbed from their details, and
// the undo handlers that reverse them. The features call the record
// operations after they act; an undo in progress records nothing itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "audit/audit.h"
#include "base/error.h"
#include "configapply/plan.h"

namespace deck::app {

class App;

struct dlOpOutcome {
  bool Success = false;
  std::string Message;
};

// What the undo handlers need; the two plan operations default to the
// application's own BuildChangePlan and ApplyChangePlan.
struct dlAuditHooks {
  std::function<Result<dlOpOutcome>()> NmhRestore;
  std::function<Result<void>(bool)> SetClipboardWatch;
  std::function<Result<configapply::ChangePlan>(const std::string&, const configapply::Params&)> BuildPlan;
  std::function<configapply::ApplyResult(const configapply::ChangePlan&)> ApplyPlan;
};
void setDlAuditHooks(App* app, dlAuditHooks hooks);
dlAuditHooks dlHooks(App* app);
// Until the features that record are built, their hooks stay empty.
void wireDlAuditHooks(App* app);

// Scrubbing of details.
bool secretKey(std::string_view key);
bool urlWithQuery(std::string_view text);
std::optional<nlohmann::ordered_json> scrubDetailValue(const nlohmann::ordered_json& v);
nlohmann::ordered_json cloneDetail(const nlohmann::ordered_json& detail);
// The endpoint without user information, query or fragment; "" when it is not an absolute URL.
std::string sanitizeDlEndpoint(std::string_view raw);
std::optional<Error> dlOutcomeError(bool success, std::string_view message, const std::optional<Error>& err);
std::optional<Error> applyResultError(const configapply::ApplyResult& r);

// Raises the undo counter; the answer lowers it again.
std::function<void()> beginDlUndo(App* app);

void recordDlNmhApply(App* app, const std::string& planId, const nlohmann::ordered_json& detail, bool success,
                      const std::string& message, const std::optional<Error>& err);
void recordDlNmhRestore(App* app, const std::string& source, const nlohmann::ordered_json& detail, bool success,
                        const std::string& message, const std::optional<Error>& err);
void noteDlMcpPlan(const std::string& planId, const std::string& tool, bool remove, const std::string& endpoint);
struct dlMcpPlanNote {
  std::string Tool;
  bool Remove = false;
  std::string Endpoint;
};
std::pair<dlMcpPlanNote, bool> takeDlMcpNote(const std::string& planId);
bool recordDlMcpApplied(App* app, const configapply::ChangePlan& plan, const configapply::ApplyResult& result);
void recordDlMcpRotateToken(App* app, const std::optional<Error>& err);
void recordDlClipboardWatch(App* app, bool oldValue, bool newValue, const std::optional<Error>& err);

// The four undo handlers, with the journal.
void registerDlAuditUndo(audit::Journal* journal);

}  // namespace deck::app
