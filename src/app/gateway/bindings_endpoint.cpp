// Saving the endpoint settings and acting on them: the process-wide network
// proxy, the billing client, local proxy detection, the application
// settings, the model catalogue and the default model of every tool.
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/gateway/register.h"
#include "app/gateway/endpoint_settings.h"
#include "app/neighbours.h"
#include "app/gateway/quick_setup.h"
#include "app/services.h"
#include "app/tools/mirror.h"
#include "appconfig/settings.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "modelcatalog/modelcatalog.h"

namespace deck::bind {

// Gives the binding layer the TypeScript interface for a detected proxy. The text is written by
// hand, so a field added to the record's JSON has to be added here too.
template <>
struct TsRecord<proxydetect::DetectedProxy> {
  static constexpr std::string_view kName = "DetectedProxy";
  static std::string Declaration() {
    return "export interface DetectedProxy {\n  source: string\n  host: string\n  port: number\n  type: string\n"
           "  url: string\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kNoProxyMgr = "proxy manager not initialized";
// Ties the journal entries written by SwitchModel to the undo handler registered below; both must
// use the same operation name.
constexpr std::string_view kSwitchOp = "model.switch";
// What the page sees in place of a stored reseller admin token.
constexpr std::string_view kMaskedToken = "********";

// Empty, or an http/https URL (scheme in any case) with a host.
bool validAPIEndpoint(std::string_view raw) {
  std::string_view url = TrimSpace(raw);
  if (url.empty()) return true;
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme = ToLowerASCII(url.substr(0, colon));
  return (scheme == "http" || scheme == "https") && url.size() > colon + 3;
}

// Settings that cannot be loaded count as not being in end-user mode.
bool endUserMode() {
  auto s = appconfig::LoadAppSettings();
  return s && s->appMode == "enduser";
}

}  // namespace

// The hooks are created on first use and handed out by reference, so callers install or reset them
// by assignment.
DownloadHostHooks& DownloadHost() {
  static DownloadHostHooks hooks;
  return hooks;
}

// Every check comes before the write, so refused settings leave both the stored record and the
// running proxy as they were. After the write the new values are pushed to the gateway, the
// process-wide proxy, the download host and the billing client.
Result<void> SaveProxySettings(const proxy::ProxySettings& s) {
  proxy::ProxyManager* mgr = Core().proxyMgr.get();
  if (!mgr) return Fail(Error(std::string(kNoProxyMgr)));
  if (!validAPIEndpoint(s.APIEndpoint)) {
    return Fail(Error("invalid API endpoint URL: must start with http:// or https://"));
  }
  if (s.UpstreamProxy && s.UpstreamProxy->enabled) {
    // A trial build whose transport is thrown away; it only shows whether the proxy settings are
    // usable. A disabled block skips it.
    if (auto t = netproxy::BuildTransport(*s.UpstreamProxy); !t) {
      return Fail(Wrap(t.error(), "upstream proxy config invalid"));
    }
  }
  if (auto r = mgr->SaveSettings(s); !r) return r;
  // A running gateway takes the new address and key for its next request.
  syncGatewayUpstream();
  // An absent block becomes default settings, which switch the proxy off instead of leaving the
  // former one active.
  const netproxy::Settings net = s.UpstreamProxy.value_or(netproxy::Settings{});
  (void)netproxy::Apply(net);  // a proxy that cannot be applied now stays saved for the next start
  if (DownloadHost().onProxyChanged && !endUserMode()) DownloadHost().onProxyChanged(net);
  // The billing client needs both the token and the endpoint. If either is empty the old client is
  // dropped, so it cannot go on using replaced credentials.
  if (!s.UserToken.empty() && !s.APIEndpoint.empty()) {
    Core().billing.Set(billing::NewClient(s.APIEndpoint, s.TenantSlug, s.UserToken));
  } else {
    Core().billing.Set(nullptr);
  }
  return {};
}

std::vector<proxydetect::DetectedProxy> DetectSystemProxy() {
  proxydetect::Sources sources;
  // Without a neighbour hook the default dial address of Sources stays in place.
  if (auto dial = GetNeighbours().proxyPortAddress) sources.dialAddress = dial;
  return proxydetect::DetectAll(sources);
}

Result<Json> GetAppSettings() {
  auto s = appconfig::LoadAppSettings();
  if (!s) return Fail(s.error());
  // Masks the loaded record, which is not written back here. An empty token stays empty, so the
  // page can tell "not set" from "hidden".
  if (!s->reseller.adminToken.empty()) s->reseller.adminToken = std::string(kMaskedToken);
  // With exceptions turned off, a parse failure yields a discarded value, tested on the next line.
  auto j = Json::parse(appconfig::AppSettingsToJSON(*s), nullptr, false);
  if (j.is_discarded()) return Fail(Error("encode app settings"));
  return j;
}

Result<void> SaveAppSettings(const Json& given) {
  // Held from the load to the write, so no other holder of this mutex can change the stored record
  // in between.
  std::lock_guard lock(appconfig::AppSettingsMu());
  if (given.is_null()) {
    // The settings writer refuses an absent record with its own message.
    return appconfig::SaveAppSettings(nullptr);
  }
  auto next = appconfig::AppSettingsFromJSON(given.dump());
  if (!next) return Fail(next.error());
  if (auto stored = appconfig::LoadAppSettings()) {
    // The mirror bookkeeping belongs to the mirror switches, never the page.
    next->mirrorAuto = stored->mirrorAuto;
    next->mirrorAutoOptOut = stored->mirrorAutoOptOut;
    // The mask coming back means "unchanged". Any other value, an empty one included, replaces the
    // stored token.
    if (next->reseller.adminToken == kMaskedToken) next->reseller.adminToken = stored->reseller.adminToken;
  }
  if (auto r = appconfig::SaveAppSettings(&*next); !r) return r;
  // Runs only after a successful write, so the mirrors and installers never take up settings that
  // were refused.
  propagateMirrors(*next);
  const InstallerHooks& inst = Installers();
  if (inst.setManifestOnly) inst.setManifestOnly(next->manifestOnlyInstalls);
  return {};
}

// A missing manager or a failed fetch answers with the built-in catalogue instead of an error.
Result<Json> FetchModelCatalog() {
  modelcatalog::Manager* cat = Core().catalogMgr.get();
  if (!cat) return modelcatalog::ToJSON(modelcatalog::DefaultCatalog());
  App* app = ActiveApp();
  // Activity is reported only when an app is active; otherwise the fetch runs silently with a stop
  // token that never fires.
  std::optional<activity::Op> op;
  if (app) op.emplace(app->activityBus().Op("fetch-models", "拉取模型目录", "Fetching model catalog"));
  std::string endpoint, key;
  if (proxy::ProxyManager* mgr = Core().proxyMgr.get()) {
    auto s = mgr->GetSettings();
    endpoint = s.APIEndpoint;
    key = s.BuildToolAPIKey();
  }
  auto got = cat->Fetch(app ? app->StopToken() : std::stop_token{}, endpoint, key);
  if (op) {
    if (got) {
      op->Done(Sprintf("收到 %d 个模型", got->Models.size()), Sprintf("Received %d models", got->Models.size()));
    } else {
      op->Done("", "");
    }
  }
  if (!got) return modelcatalog::ToJSON(modelcatalog::DefaultCatalog());
  return modelcatalog::ToJSON(*got);
}

// Checks the permission, saves the model, configures the tools and then records the outcome.
// General failures share the returned map with the per-tool ones, under the key "error".
std::map<std::string, std::string> SwitchModel(const std::string& model) {
  audit::Journal* journal = Core().auditJournal.get();
  if (auto r = audit::RequireAndAudit(journal, "pricing.write", kSwitchOp, model, audit::Value(Json{{"model", model}}));
      !r) {
    return {{"error", r.error().message()}};
  }
  proxy::ProxyManager* mgr = Core().proxyMgr.get();
  // Read before the save, because this is the value an undo goes back to.
  std::string previous = mgr ? mgr->GetSettings().Model : "";
  std::map<std::string, std::string> out;
  std::optional<Error> err;
  if (!mgr) {
    err = Error(std::string(kNoProxyMgr));
    out["error"] = std::string(kNoProxyMgr);
  } else {
    auto s = mgr->GetSettings();
    s.Model = model;
    if (auto r = mgr->SaveSettings(s); !r) {
      err = r.error();
      // An empty model is saved as well, but no tool is configured and the map stays empty.
      out["error"] = Sprintf("failed to save settings: %v", r.error());
    } else if (!model.empty()) {
      if (Installers().configureAllModels) {
        // Tool failures go into the map but not into err, so they do not turn the recorded outcome
        // into an error.
        for (auto& [tool, e] : Installers().configureAllModels(model, s.ToolModels)) out[tool] = e;
      } else {
        out["error"] = "installer manager not initialized";
      }
    }
  }
  Json result = Json::object();
  for (const auto& [k, v] : out) result[k] = v;
  audit::RecordOutcomeFull(journal, kSwitchOp, model, audit::Value(Json{{"model", previous}}),
                           audit::Value(Json{{"model", model}, {"result", result}}), err);
  return out;
}

// Undo replays SwitchModel with the recorded earlier model, so it needs the same permission and
// writes a journal record of its own. Only an "error" key makes it fail; failures of single tools
// do not.
void RegisterModelSwitchUndo(audit::Journal* journal) {
  if (!journal) return;
  journal->Register(std::string(kSwitchOp), [](const audit::Entry& e) -> Result<void> {
    if (!e.before || !e.before->is_object()) return Fail(Error("undo model.switch: missing Before snapshot"));
    auto it = e.before->find("model");
    std::string prior = it != e.before->end() && it->is_string() ? it->get<std::string>() : "";
    if (prior.empty()) return Fail(Error("undo model.switch: prior model name is empty"));
    auto res = SwitchModel(prior);
    if (auto f = res.find("error"); f != res.end()) return Fail(Errorf("undo model.switch: %s", f->second));
    return {};
  });
}

Result<void> RegisterEndpointSettingsBindings(bind::BindingTable& table) {
  if (auto r = table.Register("SaveProxySettings",
                              [](Json settings) -> Result<void> {
                                // Checked before parsing, so a missing manager gives the same
                                // message even for malformed settings.
                                if (!Core().proxyMgr) return Fail(Error(std::string(kNoProxyMgr)));
                                auto s = proxy::ProxySettingsFromJSON(settings);
                                if (!s) return Fail(s.error());
                                return SaveProxySettings(*s);
                              },
                              {"settings"});
      !r) {
    return r;
  }
  if (auto r = table.Register("DetectSystemProxy", [] { return DetectSystemProxy(); }); !r) return r;
  if (auto r = table.Register("GetAppSettings", [] { return GetAppSettings(); }); !r) return r;
  if (auto r = table.Register("SaveAppSettings", [](Json s) { return SaveAppSettings(s); }, {"settings"}); !r) {
    return r;
  }
  if (auto r = table.Register("FetchModelCatalog", [] { return FetchModelCatalog(); }); !r) return r;
  return table.Register("SwitchModel", [](std::string model) { return SwitchModel(model); }, {"model"});
}

}  // namespace deck::app
