// The flow area: the live activity meter's front-end methods, its
// preference file "flow.json", the gateway hook that feeds it, the tray's
// spend text, and the context-overhead report of gateway requests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/bindings.h"
#include "base/error.h"
#include "contextdiet/contextdiet.h"
#include "flow/flow.h"
#include "gateway/server.h"
#include "gateway/signals.h"

namespace deck::bind {
template <>
struct TsRecord<flow::Frame> {
  static constexpr std::string_view kName = "FlowFrame";
  static std::string Declaration();
};
template <>
struct TsRecord<contextdiet::Report> {
  static constexpr std::string_view kName = "ContextDietReport";
  static std::string Declaration();
};
}  // namespace deck::bind

namespace deck::flow {
void to_json(nlohmann::ordered_json& j, const Frame& f);
void from_json(const nlohmann::ordered_json&, Frame&);
}  // namespace deck::flow

namespace deck::contextdiet {
void to_json(nlohmann::ordered_json& j, const Report& r);
void from_json(const nlohmann::ordered_json&, Report&);
}  // namespace deck::contextdiet

namespace deck::app {

inline constexpr std::string_view kFlowPrefsFile = "flow.json";

// The activity meter and the context-overhead collector of the program's
// service container. Shared, because the gateway's hooks hold them too.
struct FlowServices {
  std::shared_ptr<flow::Aggregator> flowAgg;
  std::shared_ptr<contextdiet::Collector> contextDiet;
};

// Made while the container is built: the meter with its ambient flag from
// flow.json in data_dir and, when the gateway exists, its request hook and
// the collector as its context observer. It becomes the current one.
FlowServices newFlowServices(std::string_view data_dir, gateway::Server* gw);
// What the front-end methods and start-up read; empty before the container is built.
FlowServices currentFlow();
void setCurrentFlow(FlowServices flow);

// The ambient flag of flow.json in the folder; on when the file is missing,
// unreadable or damaged.
bool loadFlowPrefs(std::string_view folder);
Result<void> saveFlowPrefs(std::string_view folder, bool on);

// The gateway's request hook that turns each signal into a meter event.
gateway::RequestHook flowGatewayHook(std::shared_ptr<flow::Aggregator> agg);

flow::Frame GetFlowSnapshot();
bool GetFlowAmbient();
Result<void> SetFlowAmbient(bool on);
// The tray's spend text: empty while the meter reads under 0.001 USD per minute.
std::string traySpendSummary();
// The tray text of a total rate in USD per minute.
std::string traySpendText(double cost_per_min);
contextdiet::Report ContextDietReport();

Result<void> RegisterFlowBindings(bind::BindingTable& table);

}  // namespace deck::app
