#include "app/flow/register.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "topology/topology.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "datadir/datadir.h"

namespace deck::bind {

std::string TsRecord<flow::Frame>::Declaration() {
  return "export interface FlowSource {\n  kind: string\n  id: string\n  label: string\n  parentId?: string\n"
         "  tool?: string\n  transcriptPath?: string\n}\n"
         "export interface FlowEvent {\n  ts: string\n  phase: string\n  origin: string\n  source: FlowSource\n"
         "  model: string\n  provider?: string\n  tokensIn: number\n  tokensOut: number\n  cacheRead: number\n"
         "  cacheWrite: number\n  costUsd: number\n  savedUsd: number\n  dedupeKey?: string\n"
         "  messageUuid?: string\n}\n"
         "export interface FlowModelHeat {\n  model: string\n  provider?: string\n  intensity: number\n"
         "  costPerMin: number\n  tokensPerMin: number\n  sources: string[]\n}\n"
         "export interface FlowSourceHeat {\n  source: FlowSource\n  intensity: number\n  costPerMin: number\n"
         "  lastModel?: string\n  lastAt: string\n  spiking: boolean\n}\n"
         "export interface FlowTotals {\n  windowMinutes: number\n  costUsd: number\n  savedUsd: number\n"
         "  turns: number\n  tokensIn: number\n  tokensOut: number\n  cacheRead: number\n}\n"
         "export interface FlowFrame {\n  at: string\n  events: FlowEvent[]\n  models: FlowModelHeat[]\n"
         "  sources: FlowSourceHeat[]\n  totalCostPerMin: number\n  ambient: number\n  ambientEnabled: boolean\n"
         "  totals: FlowTotals\n}\n";
}

std::string TsRecord<contextdiet::Report>::Declaration() {
  return "export interface ContextDietServer {\n  name: string\n  avgTools: number\n  avgTokens: number\n"
         "  share: number\n}\n"
         "export interface ContextDietAdvice {\n  kind: string\n  server?: string\n  text: string\n  textEn: string\n}\n"
         "export interface ContextDietTool {\n  tool: string\n  samples: number\n  lastAt: string\n"
         "  avgTotalTokens: number\n  avgToolsTokens: number\n  avgSystemTokens: number\n"
         "  avgMessagesTokens: number\n  toolsShare: number\n  systemShare: number\n  messagesShare: number\n"
         "  avgToolCount: number\n  deferredShare: number\n  servers: ContextDietServer[]\n"
         "  advice: ContextDietAdvice[]\n}\n"
         "export interface ContextDietReport {\n  generatedAt: string\n  tools: ContextDietTool[]\n}\n";
}

}  // namespace deck::bind

namespace deck::flow {
void to_json(nlohmann::ordered_json& j, const Frame& f) { j = ToJSON(f); }
void from_json(const nlohmann::ordered_json&, Frame&) {}
}  // namespace deck::flow

namespace deck::contextdiet {
void to_json(nlohmann::ordered_json& j, const Report& r) { j = ToJSON(r); }
void from_json(const nlohmann::ordered_json&, Report&) {}
}  // namespace deck::contextdiet

namespace deck::app {

using Json = nlohmann::ordered_json;

namespace {

std::mutex g_flow_mu;
FlowServices g_flow;

}  // namespace

FlowServices newFlowServices(std::string_view data_dir, gateway::Server* gw) {
  FlowServices out;
  out.flowAgg = flow::New(flow::Options{.Provider = topology::ProviderForModel, .Now = [] { return deck::Now(); }});
  out.flowAgg->SetAmbient(loadFlowPrefs(data_dir));
  if (gw) {
    gw->SetRequestHook(flowGatewayHook(out.flowAgg));
    out.contextDiet = std::make_shared<contextdiet::Collector>(std::chrono::seconds(1), 200);
    gw->SetContextObserver([diet = out.contextDiet](std::string_view tool, std::string_view body) {
      diet->Observe(tool, body);
    });
  }
  setCurrentFlow(out);
  return out;
}

FlowServices currentFlow() {
  std::lock_guard lock(g_flow_mu);
  return g_flow;
}

void setCurrentFlow(FlowServices flow) {
  std::lock_guard lock(g_flow_mu);
  g_flow = std::move(flow);
}

flow::Frame GetFlowSnapshot() {
  std::shared_ptr<flow::Aggregator> agg = currentFlow().flowAgg;
  return agg ? agg->Snapshot() : flow::Frame{};
}

bool GetFlowAmbient() {
  std::shared_ptr<flow::Aggregator> agg = currentFlow().flowAgg;
  return agg ? agg->Ambient() : true;
}

Result<void> SetFlowAmbient(bool on) {
  std::shared_ptr<flow::Aggregator> agg = currentFlow().flowAgg;
  if (!agg) return Fail(Error("flow stream not initialized"));
  // Saved first: a flag that could not be kept is not shown as changed.
  if (auto r = saveFlowPrefs(datadir::AppDataBaseDir(), on); !r) {
    return Fail(Errorf("save flow preference: %w", r.error()));
  }
  agg->SetAmbient(on);
  return {};
}

std::string traySpendSummary() {
  std::shared_ptr<flow::Aggregator> agg = currentFlow().flowAgg;
  if (!agg) return "";
  return traySpendText(agg->Snapshot().TotalCostPerMin);
}

std::string traySpendText(double cost_per_min) {
  if (cost_per_min < flow::kTrayThreshold) return "";
  return Sprintf("≈$%.3f/min 估算", cost_per_min);
}

contextdiet::Report ContextDietReport() {
  if (auto c = currentFlow().contextDiet) return c->Report();
  return contextdiet::Report{.GeneratedAt = deck::Now()};
}

Result<void> RegisterFlowBindings(bind::BindingTable& table) {
  if (auto r = table.Register("GetFlowSnapshot", [] { return GetFlowSnapshot(); }); !r) return r;
  if (auto r = table.Register("GetFlowAmbient", [] { return GetFlowAmbient(); }); !r) return r;
  if (auto r = table.Register("SetFlowAmbient", [](bool on) { return SetFlowAmbient(on); }, {"on"}); !r) return r;
  return table.Register("ContextDietReport", [] { return ContextDietReport(); });
}

}  // namespace deck::app
