#include <nlohmann/json.hpp>

#include "activity/activity.h"
#include "app/system/register.h"
#include "app/services.h"
#include "audit/audit.h"
#include "capability/capability.h"
#include "keyringref/keyringref.h"

namespace deck::app {

using Json = nlohmann::ordered_json;

Result<void> RegisterAuditBindings(bind::BindingTable& table) {
  auto journal = [] { return Core().auditJournal.get(); };
  if (auto r = table.Register(
          "ListAuditEntries",
          [journal](int limit, Json filter) -> Result<Json> {
            auto entries = audit::ListAuditEntries(journal(), limit, audit::FilterFromJSON(filter));
            if (!entries) return Fail(entries.error());
            return audit::EntriesToJSON(*entries);
          },
          {"limit", "filter"});
      !r) {
    return r;
  }
  if (auto r = table.Register("GetAuditStats",
                              [journal]() -> Result<Json> {
                                auto stats = audit::GetAuditStats(journal());
                                if (!stats) return Fail(stats.error());
                                return audit::StatsToJSON(*stats);
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "GetAuditStatsWindow",
          [journal](int64_t window_ms) -> Result<Json> {
            auto stats = audit::GetAuditStatsWindow(journal(), window_ms);
            if (!stats) return Fail(stats.error());
            return audit::StatsToJSON(*stats);
          },
          {"windowMs"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "UndoAuditEntry", [journal](std::string id) { return audit::UndoAuditEntry(journal(), id); }, {"id"});
      !r) {
    return r;
  }
  if (auto r = table.Register("ListAuditCapabilities", [] { return capability::Descriptions(); }); !r) return r;
  if (auto r = table.Register("GetCurrentPrincipal", [] { return capability::Current().principal; }); !r) return r;
  if (auto r = table.Register(
          "LogFrontendError",
          [journal](std::string boundary, std::string message, std::string stack, std::string page) {
            return activity::LogFrontendError(journal(), boundary, message, stack, page);
          },
          {"boundary", "message", "stack", "page"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "KeyringSet",
          [](std::string name, std::string value) { return keyringref::AppKeyring().Set(name, value); },
          {"name", "value"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "KeyringGet", [](std::string name) { return keyringref::AppKeyring().Get(name); }, {"name"});
      !r) {
    return r;
  }
  return table.Register(
      "KeyringDelete", [](std::string name) { return keyringref::AppKeyring().Delete(name); }, {"name"});
}

}  // namespace deck::app
