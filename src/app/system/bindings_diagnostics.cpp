#include <nlohmann/json.hpp>

#include "analytics/analytics.h"
#include "app/app.h"
#include "app/system/register.h"
#include "app/system/diagnostics.h"
#include "datadir/datadir.h"
#include "startuptrace/startuptrace.h"
#include "app/services.h"
#include "runtimelog/runtimelog.h"

namespace deck::app {

using Json = nlohmann::ordered_json;

Result<void> RegisterDiagnosticsBindings(bind::BindingTable& table) {
  if (auto r = table.Register(
          "GetRuntimeEvents",
          [](int n) -> Json {
            Json list = Json::array();
            // Without the journal the page sees an empty list, never an error.
            if (auto events = runtimelog::Events(n)) {
              for (const auto& e : *events) list.push_back(runtimelog::ToJSON(e));
            }
            return list;
          },
          {"n"});
      !r) {
    return r;
  }
  if (auto r = table.Register("GetRuntimeHealthSummary",
                              []() -> Result<Json> {
                                auto summary = runtimelog::HealthSummary();
                                if (!summary) return Fail(summary.error());
                                return runtimelog::ToJSON(*summary);
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register("RunDiagnostics", [] { return RunDiagnostics(); }); !r) return r;
  if (auto r = table.Register("DetectCompetingInstalls", [] { return DetectCompetingInstalls(); }); !r) return r;
  if (auto r = table.Register("WriteDebugDump", [] { return WriteDebugDump(); }); !r) return r;
  if (auto r = table.Register("OpenDebugDumpDir", [] { return OpenDebugDumpDir(); }); !r) return r;
  if (auto r = table.Register("PingKavraAPI", [] { return PingKavraAPI(); }); !r) return r;
  if (auto r = table.Register("GetStartupTrace", [] { return startuptrace::ToJSON(startuptrace::Global().Snapshot()); });
      !r) {
    return r;
  }
  if (auto r = table.Register("GetStartupHistory",
                              [] {
                                App* app = ActiveApp();
                                std::string dir = app ? app->DataDir() : datadir::AppDataBaseDir();
                                Json list = Json::array();
                                for (const auto& t : startuptrace::History(dir)) list.push_back(startuptrace::ToJSON(t));
                                return list;
                              });
      !r) {
    return r;
  }
  return table.Register(
      "GetUsageReport",
      [](int days) -> Result<Json> {
        analytics::Tracker* tracker = Core().tracker.get();
        if (tracker == nullptr) return analytics::ReportToJSON(analytics::UsageReport{});
        auto report = tracker->GetReport(days);
        if (!report) return Fail(report.error());
        return analytics::ReportToJSON(*report);
      },
      {"days"});
}

}  // namespace deck::app
