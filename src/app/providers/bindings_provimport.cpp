// Front-end methods of the provider import: scanning other tools' files and
// importing the ticked candidates into channels or custom providers.
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/providers/register.h"
#include "app/services.h"
#include "appconfig/settings.h"
#include "audit/audit.h"
#include "base/files.h"
#include "base/url.h"
#include "provimport/provimport.h"

namespace deck::provimport {

// The bound methods' JSON forms.
void to_json(nlohmann::ordered_json& j, const Preview& p) { j = ToJSON(p); }
void to_json(nlohmann::ordered_json& j, const Result& r) { j = ToJSON(r); }
void from_json(const nlohmann::ordered_json& j, Pick& p) {
  auto r = PickFromJSON(j);
  if (!r) throw std::invalid_argument(r.error().message());
  p = std::move(*r);
}

}  // namespace deck::provimport

namespace deck::bind {

template <>
struct TsRecord<provimport::Preview> {
  static constexpr std::string_view kName = "ProviderImportPreview";
  static std::string Declaration() { return provimport::PreviewTsDeclaration(); }
};

template <>
struct TsRecord<provimport::Result> {
  static constexpr std::string_view kName = "ProviderImportResult";
  static std::string Declaration() { return provimport::ResultTsDeclaration(); }
};

template <>
struct TsRecord<provimport::Pick> {
  static constexpr std::string_view kName = "ProviderImportPick";
  static std::string Declaration() { return provimport::PickTsDeclaration(); }
};

}  // namespace deck::bind

namespace deck::app {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kWriteCap = "option.write";
constexpr std::string_view kImportOp = "provider.import";
constexpr std::string_view kDefaultGatewayPort = "19090";

std::mutex gatewayMu;
std::function<std::string()> gatewaySource;

std::string gatewayBaseURL() {
  std::function<std::string()> fn;
  {
    std::lock_guard lock(gatewayMu);
    fn = gatewaySource;
  }
  return fn ? fn() : "";
}

// Built afresh for every call, so a changed gateway port is seen at once.
provimport::Env provimportEnv() {
  provimport::Env env;
  if (auto home = HomeDir()) env.Home = *home;
  env.Getenv = [](std::string_view name) { return Getenv(name).value_or(""); };
  env.GatewayPorts.emplace_back(kDefaultGatewayPort);
  if (auto u = ParseURL(gatewayBaseURL())) {
    std::string port = u->Port();
    if (!port.empty() && port != kDefaultGatewayPort) env.GatewayPorts.push_back(port);
  }
  return env;
}

struct Sinks {
  provimport::RelaySink* relay = nullptr;
  std::unique_ptr<provimport::CustomStoreSink> customOwned;
  provimport::CustomSink* custom = nullptr;
};

Sinks sinksOf(Services& core) {
  Sinks s;
  s.relay = core.importRelaySink.get();
  if (core.customProviderStore) {
    s.customOwned = std::make_unique<provimport::CustomStoreSink>(core.customProviderStore.get());
    s.custom = s.customOwned.get();
  }
  return s;
}

Result<provimport::Preview> ScanProviderImport() {
  if (auto r = ProviderImportModeGate(); !r) return Fail(r.error());
  Sinks s = sinksOf(Core());
  return provimport::Scan(provimportEnv(), s.relay, s.custom);
}

Json itemsDetail(const provimport::Result& r) {
  Json items = Json::array();
  for (const auto& i : r.Items) {
    items.push_back(Json{{"id", i.ID}, {"action", i.Action}, {"targetId", i.TargetID}, {"addedKeys", i.AddedKeys}});
  }
  return Json{{"added", r.Added}, {"merged", r.Merged}, {"failed", r.Failed}, {"items", items}};
}

Result<provimport::Result> ImportProviders(const std::vector<provimport::Pick>& picks) {
  if (auto r = ProviderImportModeGate(); !r) return Fail(r.error());
  audit::Journal* journal = Core().auditJournal.get();
  Json detail{{"picks", Json::array()}};
  for (const auto& p : picks) detail["picks"].push_back(Json{{"id", p.ID}, {"target", p.Target}});
  if (auto r = audit::RequireAndAudit(journal, kWriteCap, kImportOp, "scan", audit::Value(detail)); !r) {
    return Fail(r.error());
  }
  Sinks s = sinksOf(Core());
  auto res = provimport::Import(provimportEnv(), picks, s.relay, s.custom);
  std::optional<Error> err;
  if (!res) err = res.error();
  audit::RecordOutcome(journal, kImportOp, "scan", audit::Value(itemsDetail(res ? *res : provimport::Result{})), err);
  if (!res) return Fail(res.error());
  return *res;
}

}  // namespace

Result<void> ProviderImportModeGate() {
  auto s = appconfig::LoadAppSettings();
  if (!s || s->appMode == "enduser") {
    return Fail(
        "当前是白标客户端模式,供应商由经销商统一配置,不能导入本机的其它供应商。如需调整请联系你的经销商");
  }
  return {};
}

void SetGatewayBaseURLSource(std::function<std::string()> source) {
  std::lock_guard lock(gatewayMu);
  gatewaySource = std::move(source);
}

Result<void> RegisterProviderImportBindings(bind::BindingTable& table) {
  if (auto r = table.Register("ScanProviderImport", [] { return ScanProviderImport(); }); !r) return r;
  return table.Register(
      "ImportProviders", [](std::vector<provimport::Pick> picks) { return ImportProviders(picks); }, {"picks"});
}

}  // namespace deck::app
