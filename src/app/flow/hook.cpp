// The parts of the flow area the container and the benchmarks need without
// the front-end methods: the preference file and the gateway's request hook.
#include "app/flow/register.h"

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"

namespace deck::app {

using Json = nlohmann::ordered_json;

bool loadFlowPrefs(std::string_view folder) {
  bool ambient = true;
  auto text = ReadFile(JoinPath(folder, kFlowPrefsFile));
  if (!text) return ambient;
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_object()) {
    if (auto it = j.find("ambient"); it != j.end() && it->is_boolean()) ambient = it->get<bool>();
  }
  return ambient;
}

Result<void> saveFlowPrefs(std::string_view folder, bool on) {
  return atomicfile::WriteFile(JoinPath(folder, kFlowPrefsFile), Json{{"ambient", on}}.dump(), 0644);
}

gateway::RequestHook flowGatewayHook(std::shared_ptr<flow::Aggregator> agg) {
  return [agg](const gateway::RequestSignal& s) {
    flow::Event e;
    e.TS = s.At;
    e.Phase = s.Phase;
    e.Origin = std::string(flow::origin::kGateway);
    e.source.Kind = std::string(flow::kind::kGatewayApp);
    e.source.ID = "gw:" + s.AppID;
    e.source.Label = s.Tool.empty() ? s.AppID : s.Tool;
    e.source.Tool = s.Tool;
    e.Model = s.Model;
    e.TokensIn = s.TokensIn;
    e.TokensOut = s.TokensOut;
    e.CacheRead = s.CacheRead;
    e.DedupeKey = s.ResponseID;
    e.ServedBy = s.ServedBy;
    agg->Ingest(std::move(e));
  };
}

}  // namespace deck::app
