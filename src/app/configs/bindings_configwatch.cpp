// The drift watcher's events and switch, from the front-end.
#include <nlohmann/json.hpp>

#include "app/configs/register.h"
#include "configwatch/configwatch.h"

namespace deck::configwatch {

void to_json(nlohmann::ordered_json& j, const DriftEvent& e) { j = ToJSON(e); }
void from_json(const nlohmann::ordered_json& j, DriftEvent& e) { e = EventFromJSON(j); }
void to_json(nlohmann::ordered_json& j, const Status& s) { j = ToJSON(s); }
void from_json(const nlohmann::ordered_json& j, Status& s) {
  s.Enabled = j.value("enabled", false);
  s.IntervalSeconds = j.value("intervalSeconds", int64_t{0});
  s.WatchedCount = j.value("watchedCount", int64_t{0});
  s.LastScanAt = j.value("lastScanAt", std::string());
}

}  // namespace deck::configwatch

namespace deck::bind {

template <>
struct TsRecord<configwatch::DriftEvent> {
  static constexpr std::string_view kName = "DriftEvent";
  static std::string Declaration() {
    return "export interface DriftEvent {\n  id: string\n  tool: string\n  path: string\n  detectedAt: string\n"
           "  kind: string\n  prevHash: string\n  newHash: string\n  acknowledged: boolean\n}\n";
  }
};

template <>
struct TsRecord<configwatch::Status> {
  static constexpr std::string_view kName = "DriftWatchStatus";
  static std::string Declaration() {
    return "export interface DriftWatchStatus {\n  enabled: boolean\n  intervalSeconds: number\n"
           "  watchedCount: number\n  lastScanAt: string\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

Result<void> RegisterConfigWatchBindings(bind::BindingTable& table) {
  if (auto r = table.Register(
          "GetDriftEvents", [](int limit) { return configwatch::Events(limit); }, {"limit"});
      !r) {
    return r;
  }
  if (auto r = table.Register("GetDriftWatchStatus", [] { return configwatch::GetStatus(); }); !r) return r;
  if (auto r = table.Register(
          "SetDriftWatchEnabled", [](bool enabled) { return configwatch::SetEnabled(enabled); }, {"enabled"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "AcknowledgeDriftEvent", [](std::string id) { return configwatch::Acknowledge(id); }, {"id"});
      !r) {
    return r;
  }
  return table.Register("AcknowledgeAllDriftEvents", [] { return configwatch::AcknowledgeAll(); });
}

}  // namespace deck::app
