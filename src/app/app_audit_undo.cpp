#include "app/app_audit_undo.h"

#include "app/claudetier/register.h"
#include "app/downloads/app_audit_dl.h"
#include "app/gateway/endpoint_settings.h"
#include "app/gateway/gateway_audit.h"
#include "app/gateway/relay_audit.h"
#include "app/hub/register.h"
#include "app/proxyclients/register.h"
#include "app/statusline/register.h"

namespace deck::app {

std::optional<nlohmann::ordered_json> decodeMap(const audit::JsonPtr& value) {
  if (!value || !value->is_object()) return std::nullopt;
  return *value;
}

std::optional<std::vector<nlohmann::ordered_json>> decodeMapSlice(const audit::JsonPtr& value) {
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<nlohmann::ordered_json> out;
  for (const auto& item : *value) {
    if (!item.is_object()) return std::nullopt;
    out.push_back(item);
  }
  return out;
}

std::optional<audit::Entry> newerOKEntry(const audit::Journal* journal, std::string_view operation,
                                         std::string_view id) {
  if (journal == nullptr) return std::nullopt;
  audit::Filter filter;
  filter.operation = std::string(operation);
  filter.outcome = std::string(audit::kOutcomeOK);
  filter.only_not_undone = true;
  for (const audit::Entry& e : journal->List(0, filter)) {
    if (e.id == id) return std::nullopt;
    if (e.operation == operation) return e;
  }
  return std::nullopt;
}

namespace {

using Registrar = void (*)(audit::Journal*);

// The areas' own registrars, in the order they run; the download features'
// ("dl.nmh.apply", "dl.mcp.connect", "dl.mcp.disconnect", "dl.clipboard.watch")
// come before the upstream-proxy client.
const std::vector<Registrar>& areaRegistrars() {
  static const std::vector<Registrar> list{
      calibration::registerClaudeCalibrateUndo,
      statusline::registerClaudeStatusLineUndo,
      RegisterRelayUndo,
      RegisterGatewaySettingsUndo,
      registerDlAuditUndo,
      registerProxyCoreUndo,
  };
  return list;
}

}  // namespace

void registerAuditUndoHandlers(audit::Journal* journal) {
  if (journal == nullptr) return;
  for (auto& [operation, handler] : hubconsole::hubUndoHandlers()) journal->Register(operation, std::move(handler));
  RegisterModelSwitchUndo(journal);
  for (Registrar r : areaRegistrars()) r(journal);
}

}  // namespace deck::app
