// Front-end methods of the provider import: scanning other tools' files,
// importing the ticked candidates into channels or custom providers,
// previewing and importing provider share links, and listing a vendor's
// live models.
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/configs/original_config.h"
#include "app/providers/register.h"
#include "app/services.h"
#include "appconfig/settings.h"
#include "audit/audit.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "capability/capability.h"
#include "deeplink/deeplink.h"
#include "deeplink/provider_link.h"
#include "modelcatalog/livelist.h"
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

namespace deck::deeplink {

void to_json(nlohmann::ordered_json& j, const ProviderImport& p) {
  j = nlohmann::ordered_json::parse(ProviderImportJSON(p));
}

}  // namespace deck::deeplink

namespace deck::modelcatalog {

void to_json(nlohmann::ordered_json& j, const ListResult& r) { j = ToJSON(r); }
void from_json(const nlohmann::ordered_json& j, ListRequest& req) {
  auto r = ListRequestFromJSON(j);
  if (!r) throw std::invalid_argument(r.error().message());
  req = std::move(*r);
}

}  // namespace deck::modelcatalog

namespace deck::bind {

template <>
struct TsRecord<deeplink::ProviderImport> {
  static constexpr std::string_view kName = "ProviderLinkPreview";
  static std::string Declaration() {
    return "export interface ProviderLinkPreview {\n"
           "  id?: string\n"
           "  preset?: string\n"
           "  name: string\n"
           "  baseUrl: string\n"
           "  responsesUrl?: string\n"
           "  anthropicUrl?: string\n"
           "  apiKey?: string\n"
           "  models?: string\n"
           "  docsUrl?: string\n"
           "  description?: string\n"
           "  icon?: string\n"
           "  iconColor?: string\n"
           "  category?: string\n"
           "  keyFormat?: string\n"
           "  freeTier?: boolean\n"
           "  needsProxy?: boolean\n"
           "  primaryProtocol: 'chat' | 'responses' | 'messages'\n"
           "  hosts: string[]\n"
           "  hasKey: boolean\n"
           "  keyMasked?: string\n"
           "  keyNotice?: string\n"
           "  nameNotice?: string\n"
           "}\n";
  }
};

template <>
struct TsRecord<modelcatalog::ListRequest> {
  static constexpr std::string_view kName = "VendorModelsRequest";
  static std::string Declaration() {
    return "export interface VendorModelsRequest {\n"
           "  baseUrl: string\n"
           "  apiKey?: string\n"
           "  protocol?: '' | 'openai' | 'anthropic' | 'google'\n"
           "  authHeader?: '' | 'x-api-key' | 'bearer'\n"
           "  headers?: Record<string, string>\n"
           "}\n";
  }
};

template <>
struct TsRecord<modelcatalog::ListResult> {
  static constexpr std::string_view kName = "VendorModelsResult";
  static std::string Declaration() {
    return "export interface VendorModelsResult {\n"
           "  models: { id: string; name?: string; context?: number; output?: number }[]\n"
           "  listUrl: string\n"
           "  authUsed?: 'bearer' | 'x-api-key' | 'both'\n"
           "  pages: number\n"
           "}\n";
  }
};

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

constexpr std::string_view kImportOp = "provider.import";
constexpr std::string_view kLinkImportOp = "provider.import.link";
constexpr std::string_view kDefaultGatewayPort = "19090";

std::mutex gatewayMu;
std::function<std::string()> gatewaySource;

// The address tools are pointed at, as the connect and restore methods see it
// (the running gateway's own address, else its configured port); a test may
// set its own source.
std::string linkGuardBaseURL() {
  std::function<std::string()> fn;
  {
    std::lock_guard lock(gatewayMu);
    fn = gatewaySource;
  }
  return fn ? fn() : gatewayBaseURL();
}

// Built afresh for every call, so a changed gateway port is seen at once.
provimport::Env provimportEnv() {
  provimport::Env env;
  if (auto home = HomeDir()) env.Home = *home;
  env.Getenv = [](std::string_view name) { return Getenv(name).value_or(""); };
  env.GatewayPorts.emplace_back(kDefaultGatewayPort);
  if (auto u = ParseURL(linkGuardBaseURL())) {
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
  if (auto r = audit::RequireAndAudit(journal, capability::kOptionWrite, kImportOp, "scan", audit::Value(detail)); !r) {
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

// A pasted share link as the provider record it names; the parser has
// already checked and normalised the provider data. Its errors are shown
// without their "deeplink: " prefix.
Result<deeplink::ProviderImport> providerLinkOf(std::string_view link) {
  auto payload = deeplink::Parse(TrimSpace(link));
  if (!payload) {
    std::string why = payload.error().message();
    if (why.starts_with("deeplink: ")) why.erase(0, std::string_view("deeplink: ").size());
    return Fail(Error(why));
  }
  if (payload->Type != "provider") return Fail(Error("这不是供应商导入链接(类型是 " + payload->Type + ")"));
  return deeplink::ProviderImportFromJSON(payload->Data);
}

provimport::LinkProvider linkProviderOf(const deeplink::ProviderImport& p) {
  return {p.Name, p.BaseURL, p.ResponsesURL, p.AnthropicURL, p.PrimaryProtocol, p.APIKey, p.Models};
}

// Mode gate, then the link read and checked against the local gateway.
Result<deeplink::ProviderImport> checkedLink(std::string_view link) {
  if (auto r = ProviderImportModeGate(); !r) return Fail(r.error());
  auto p = providerLinkOf(link);
  if (!p) return Fail(p.error());
  if (auto r = provimport::CheckLinkNotLoopback(provimportEnv(), linkProviderOf(*p)); !r) return Fail(r.error());
  return p;
}

Result<deeplink::ProviderImport> PreviewProviderLink(std::string_view link) {
  auto p = checkedLink(link);
  if (!p) return Fail(p.error());
  p->APIKey.clear();  // the page sees hasKey and the masked form only
  return p;
}

Result<provimport::Result> ImportProviderLink(std::string_view link, std::string_view target, std::string_view name) {
  auto p = checkedLink(link);
  if (!p) return Fail(p.error());
  audit::Journal* journal = Core().auditJournal.get();
  const std::string hosts = Join(p->Hosts, ",");
  Json detail{{"name", p->Name}, {"hosts", p->Hosts}, {"hasKey", p->HasKey}, {"target", target}};
  if (auto r = audit::RequireAndAudit(journal, capability::kOptionWrite, kLinkImportOp, hosts, audit::Value(detail)); !r) {
    return Fail(r.error());
  }
  Sinks s = sinksOf(Core());
  auto res = provimport::ImportLink(s.relay, s.custom, target, name, linkProviderOf(*p));
  std::optional<Error> err;
  if (!res) err = res.error();
  audit::RecordOutcome(journal, kLinkImportOp, hosts, audit::Value(itemsDetail(res ? *res : provimport::Result{})),
                       err);
  if (!res) return Fail(res.error());
  return *res;
}

Result<modelcatalog::ListResult> FetchVendorModels(const modelcatalog::ListRequest& req) {
  if (auto r = ProviderImportModeGate(); !r) return Fail(r.error());
  return modelcatalog::FetchLiveModels(ActiveAppContext(), req);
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
  if (auto r = table.Register(
          "ImportProviders", [](std::vector<provimport::Pick> picks) { return ImportProviders(picks); }, {"picks"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "PreviewProviderLink", [](std::string link) { return PreviewProviderLink(link); }, {"link"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "ImportProviderLink",
          [](std::string link, std::string target, std::string name) { return ImportProviderLink(link, target, name); },
          {"link", "target", "name"});
      !r) {
    return r;
  }
  return table.Register(
      "FetchVendorModels", [](modelcatalog::ListRequest req) { return FetchVendorModels(req); }, {"request"});
}

}  // namespace deck::app
