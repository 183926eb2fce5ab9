// The channel and routing front-end methods: the channel list, the tool
// mapping, the breaker, the rules file and route previews.
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/gateway/register.h"
#include "app/gateway/relay_audit.h"
#include "app/gateway/quick_setup.h"
#include "app/gateway/route_templates.h"
#include "app/services.h"
#include "appconfig/settings.h"
#include "audit/audit.h"
#include "base/context.h"
#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "base/time.h"
#include "pricing/pricing.h"
#include "platform/http/client.h"
#include "relay/probe.h"
#include "relay/router.h"
#include "relay/store.h"
#include "relay/teamchannels.h"

namespace deck::app {

namespace {

using Json = nlohmann::ordered_json;

// The two texts spell the word differently and the tests compare them letter for letter, so
// evening out the spelling would change what callers see.
constexpr std::string_view kNoStore = "relay store not initialized";
constexpr std::string_view kNoRouter = "relay router not initialised";

// Loads the settings at each call, so a change of mode takes effect on the next request without
// registering the methods again.
bool routingLocked() {
  auto s = appconfig::LoadAppSettings();
  return s && s->appMode == "enduser";
}

Error routingLockedErr() { return Error("当前是白标终端用户模式，路由规则已锁定：如需调整请联系你的服务商"); }

// Both getters return a borrowed pointer, null when the service is absent. Handlers call them on
// each request instead of capturing the pointer, which keeps them valid when SetCore puts other
// services in place after registration.
relay::Store* store() { return Core().relayStore.get(); }
relay::Router* router() { return Core().relayRouter.get(); }

// Keys never leave the program through a pick result.
relay::RelayEndpoint stripEndpointSecrets(relay::RelayEndpoint e) {
  // Works on a copy, so the caller's endpoint keeps its keys. The main key and the extra keys are
  // separate fields and both have to go.
  e.APIKey.clear();
  e.ExtraKeys.clear();
  return e;
}

// Keeps the order and the number of entries, so a ranked list still reads as ranked after the keys
// are gone.
std::vector<relay::RelayEndpoint> withoutSecrets(std::vector<relay::RelayEndpoint> list) {
  for (auto& e : list) e = stripEndpointSecrets(std::move(e));
  return list;
}

// A pick result holds endpoints in three places: the chosen one, the healthy list and the ordered
// list. A further field with endpoints in it would have to be cleared here as well.
relay::PickResult stripPickSecrets(relay::PickResult r) {
  r.Endpoint = stripEndpointSecrets(std::move(r.Endpoint));
  r.Healthy = withoutSecrets(std::move(r.Healthy));
  r.Ordered = withoutSecrets(std::move(r.Ordered));
  return r;
}

// The common path of PickRelayForTool, DryRunRouter and PreviewRelayRoute. Stripping happens here,
// between the router's answer and the JSON, so a new preview method should go through this
// function rather than call the router's Preview itself.
Result<Json> previewFor(std::string_view tool, const relay::PickHint& hint) {
  relay::Router* rt = router();
  if (!rt) return Fail(Error(std::string(kNoRouter)));
  auto r = rt->Preview(tool, hint);
  if (!r) return Fail(r.error());
  return relay::ToJSON(stripPickSecrets(std::move(*r)));
}

// Unlike the previews, this writes the endpoints with their keys, because the edit form needs the
// whole record. Do not use it for pick results.
Json endpointList(const std::vector<relay::RelayEndpoint>& list) {
  Json out = Json::array();
  for (const auto& e : list) out.push_back(relay::RelayEndpointToJSON(e));
  return out;
}

// Null counts as an empty list, while another value that is not an array is an error. The first
// rule that cannot be read fails the whole call, so callers get either the complete list or none
// of it.
Result<std::vector<relay::Rule>> rulesFromJSON(const Json& j) {
  std::vector<relay::Rule> rules;
  if (j.is_null()) return rules;
  if (!j.is_array()) return Fail(Error("rules must be a list"));
  for (const auto& item : j) {
    // RuleFromJSON takes the value that json::ParseValue makes, not an nlohmann one, so each item
    // passes through its text form.
    std::string text = item.dump();
    auto v = json::ParseValue(text);
    if (!v) return Fail(v.error());
    auto rule = relay::RuleFromJSON(*v);
    if (!rule) return Fail(rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

// Samples in the form the previews write them: {"tool", "model", "estTokens", "hasTools", "at"?}.
Json mappingJSON(const relay::ToolRelayMapping& m) {
  // Starting from an explicit object makes an empty mapping come out as {} instead of null.
  Json out = Json::object();
  for (const auto& [tool, id] : m) out[tool] = id;
  return out;
}

// A routing change in the journal; its undo handler puts the before value back.
void recordRelayChange(std::string_view op, std::string_view target, const Json& before, const Json& after,
                       const Result<void>& r) {
  // Called after the change was tried, whether or not it worked: success is journaled with no
  // error, failure with the error from r. The caller must have captured the before value ahead of
  // the change.
  audit::RecordOutcomeFull(Core().auditJournal.get(), op, target, audit::Value(before), audit::Value(after),
                           r ? std::nullopt : std::optional<Error>(r.error()));
}

// Follows the same rule as rulesFromJSON for null and for values that are not lists. Fields
// missing from a sample take the defaults given below, so {"tool": "codex"} is a valid sample with
// no model, zero tokens and no tools.
Result<std::vector<relay::RuleSample>> samplesFromJSON(const Json& j) {
  std::vector<relay::RuleSample> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail(Error("samples must be a list"));
  for (const auto& item : j) {
    if (!item.is_object()) return Fail(Error("sample must be an object"));
    relay::RuleSample s;
    s.Tool = item.value("tool", "");
    s.Model = item.value("model", "");
    // The type of the default decides the type that is read. A plain 0 would read the count as int
    // and could cut a large one.
    s.EstTokens = item.value("estTokens", int64_t{0});
    s.HasTools = item.value("hasTools", false);
    s.At = item.value("at", "");
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// Time to the first answer of a GET, redirects and error statuses included.
Result<int64_t> PingEndpoint(std::string_view raw) {
  std::string url(TrimSpace(raw));
  if (url.empty()) return Fail(Error("endpoint is empty"));
  auto colon = url.find("://");
  std::string scheme = colon == std::string::npos ? "" : ToLowerASCII(url.substr(0, colon));
  if ((scheme != "http" && scheme != "https") || url.size() <= colon + 3) return Fail(Error("invalid endpoint URL"));
  platform::http::ClientRequest req;
  req.url = url;
  req.timeout = std::chrono::seconds(10);
  // A redirect is itself the answer being timed. Following it would add the time of another
  // request, perhaps to another host.
  req.follow_redirects = false;
  App* app = ActiveApp();
  // Ties the request to the app's stop token, so that a shutdown need not wait out the ten
  // seconds. Without an active app just the timeout applies.
  if (app) req.cancel = app->StopToken();
  // The steady clock does not jump when the system time is set, so the difference cannot turn
  // negative.
  auto started = std::chrono::steady_clock::now();
  auto resp = platform::http::Client().Do(req);
  if (!resp) return Fail(resp.error());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  (*resp)->Close();
  return static_cast<int64_t>(ms);
}

// Writes each mapped channel straight into its tool's configuration; a tool
// written without trouble has no entry.
std::map<std::string, std::string> applyToolRelays() {
  // Problems that stop the whole run are returned under the key "error"; problems with one tool
  // are returned under that tool's id and do not stop the others.
  relay::Store* st = store();
  if (!st) return {{"error", std::string(kNoStore)}};
  auto mapping = st->GetToolMapping();
  if (!mapping) return {{"error", mapping.error().message()}};
  // Checked before the installer hooks, so with nothing mapped the answer is an empty map even
  // where no installer manager is set up.
  if (mapping->empty()) return {};
  auto channels = st->ListEndpoints();
  if (!channels) return {{"error", channels.error().message()}};
  // Either of the two detection hooks is enough to learn which tools are installed, but there is
  // no substitute for the hook that writes.
  if ((!Installers().installedToolIDs && !Installers().detectAll) || !Installers().configureTool) {
    return {{"error", "installer manager not initialized"}};
  }
  auto installedList = InstalledToolIDs();
  std::set<std::string> installed(installedList.begin(), installedList.end());
  std::map<std::string, const relay::RelayEndpoint*> byID;
  // The map points into *channels, so that list must stay alive and unchanged until the loop below
  // has finished.
  for (const auto& e : *channels) byID[e.ID] = &e;
  std::string fallbackKey;
  // A channel without a key of its own is written with the key from the proxy settings. Without a
  // proxy manager the fallback stays empty.
  if (proxy::ProxyManager* mgr = Core().proxyMgr.get()) fallbackKey = mgr->GetSettings().BuildToolAPIKey();
  std::map<std::string, std::string> out;
  for (const auto& [tool, id] : *mapping) {  // std::map: ascending byte order
    // An empty id means the tool has no channel. Such tools, and mapped tools that are not
    // installed, are passed over without an entry, so a missing entry does not prove that a tool
    // was written.
    if (id.empty() || !installed.contains(tool)) continue;
    auto it = byID.find(id);
    if (it == byID.end()) {
      // The mapping stores just an id, so it can name a channel that does not exist. That is
      // reported for this tool and its configuration is left alone.
      out[tool] = Sprintf("relay endpoint %q not found", id);
      continue;
    }
    const auto& ch = *it->second;
    std::string key = ch.APIKey.empty() ? fallbackKey : ch.APIKey;
    // The snapshot has to come before the write, since afterwards the old configuration would be
    // gone. If it fails, the tool is skipped with its configuration untouched and the loop goes on
    // with the next one.
    if (auto snap = snapshotBeforeOverwrite(tool); !snap) {
      out[tool] = Sprintf("已跳过:无法备份现有配置,未覆盖 / skipped: snapshot failed: %v", snap.error());
      continue;
    }
    if (auto r = Installers().configureTool(tool, ToolEndpoint(tool, ch.URL), key); !r) out[tool] = r.error().message();
  }
  return out;
}

// Turns the legacy endpoint settings into a channel once after an upgrade.
Result<bool> migrateProxyToRelay() {
  relay::Store* st = store();
  proxy::ProxyManager* mgr = Core().proxyMgr.get();
  // False means there was nothing to do, and a missing store or proxy manager counts as that.
  // Errors come from listing or saving channels.
  if (!st || !mgr) return false;
  // Where the gateway runs, the endpoint settings are its primary upstream (the last entry of
  // every chain), not a leftover. A channel copied from them would be routed ahead of the
  // primary, keep the old address and key after the user changes them on the Gateway page,
  // and come back at every start after being deleted.
  if (Core().gatewaySrv) return false;
  auto settings = mgr->GetSettings();
  if (settings.APIEndpoint.empty()) return false;
  auto list = st->ListEndpoints();
  if (!list) return Fail(list.error());
  // The fixed id is the one mark that the copy was made; no flag is kept elsewhere. Changing the
  // id would make existing installs copy their settings a second time.
  for (const auto& e : *list) {
    if (e.ID == "migrated-legacy") return false;
  }
  relay::RelayEndpoint e;
  e.ID = "migrated-legacy";
  e.Name = "已迁移的代理设置";
  e.Kind = "custom";
  e.Description = "从旧版代理配置自动迁移";
  e.URL = settings.APIEndpoint;
  // Uses the key that BuildToolAPIKey makes, the same one applyToolRelays falls back on, rather
  // than reading a single settings field.
  e.APIKey = settings.BuildToolAPIKey();
  if (auto r = st->SaveEndpoint(std::move(e)); !r) return Fail(r.error());
  return true;
}

// "UTC+08:00", followed by the zone's name when it has one of its own.
std::pair<std::string, int> localZoneLabel(const Time& t) {
  // The offset is worked out for the moment t, not for the zone in general, so the label can
  // differ between summer and winter.
  std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  // localtime_r fills the caller's own struct, so calls on different threads do not overwrite each
  // other's result as they could with localtime.
  localtime_r(&secs, &tm);
  long offset = tm.tm_gmtoff;
  std::string name = tm.tm_zone ? tm.tm_zone : "";
  // The sign is printed once and the parts come from the absolute value. For -12600 seconds that
  // gives 3 hours and 30 minutes, so "UTC-03:30"; dividing the negative number would put a minus
  // on both parts.
  long abs = offset < 0 ? -offset : offset;
  std::string label = Sprintf("UTC%s%02d:%02d", offset < 0 ? "-" : "+", static_cast<int64_t>(abs / 3600),
                              static_cast<int64_t>((abs % 3600) / 60));
  // Some zones have no letters of their own and report a name like "+03", which would just repeat
  // the offset, and "UTC" adds nothing either. CST at 28800 seconds becomes "UTC+08:00 CST".
  if (!name.empty() && !name.starts_with("UTC") && name[0] != '+' && name[0] != '-') label += " " + name;
  // The second value keeps its sign and is in minutes: -12600 seconds gives -210.
  return {label, static_cast<int>(offset / 60)};
}

// Combines the channels, their breaker state, recent usage and the pricing rules into template
// suggestions. Channels are required, while usage and breaker state are optional and simply stay
// empty when their service is absent.
Result<Json> GetRouteTemplates() {
  if (routingLocked()) return Fail(routingLockedErr());
  relay::Router* rt = router();
  if (!rt || !store()) return Fail(Error(std::string(relay::kRouterNotReady)));
  auto channels = store()->ListEndpoints();
  if (!channels) return Fail(channels.error());
  std::vector<metering::Record> records;
  if (metering::Store* meter = Core().meterStore.get()) {
    Time now = Now();
    // 168 hours is seven days, counted back from one reading of the clock so that both ends of the
    // range agree.
    records = meter->RecordsInRange(now - std::chrono::hours(168), now);
  }
  std::map<std::string, relay::CircuitState> snapshot;
  if (rt->Breaker()) snapshot = rt->Breaker()->Snapshot();
  // A channel the router rests (a key or model pause) counts as resting even
  // while its breaker entry is still closed.
  for (const auto& e : *channels) {
    // Uses find, not the index operator, so a channel unknown to the breaker does not gain a
    // default entry. The status is changed in the local snapshot and not in the breaker, and this
    // has to happen before the snapshot is handed to buildTemplateChannels.
    auto it = snapshot.find(e.ID);
    if (it != snapshot.end() && it->second.Status == relay::kCircuitClosed && rt->EndpointResting(e)) {
      it->second.Status = std::string(relay::kCircuitOpen);
    }
  }
  auto tc = buildTemplateChannels(*channels, snapshot, records, pricing::GetRules());
  Json out = Json::array();
  for (const auto& t : BuildRouteTemplates(tc)) out.push_back(ToJSON(t));
  return out;
}

// Registers the methods one by one and returns the first registration error at once. The name list
// after a handler follows the order of its parameters, so the two must be changed together.
// Handlers look up their services when called, so registration works before or without them; each
// one decides for itself whether a missing service is an error or an empty answer.
Result<void> RegisterRelayBindings(bind::BindingTable& table) {
  auto noStore = [] { return Error(std::string(kNoStore)); };
  auto noRouter = [] { return Error(std::string(kNoRouter)); };

  if (auto r = table.Register("GetRelayEndpoints",
                              [noStore]() -> Result<Json> {
                                if (!store()) return Fail(noStore());
                                auto list = store()->ListEndpoints();
                                if (!list) return Fail(list.error());
                                return endpointList(*list);
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register("SaveRelayEndpoint",
                              [noStore](Json rec) -> Result<void> {
                                // A null record is refused ahead of the store check, so the caller
                                // gets this text even when there is no store.
                                if (rec.is_null()) return Fail(Error("endpoint is nil"));
                                if (!store()) return Fail(noStore());
                                auto e = relay::RelayEndpointFromJSON(rec);
                                if (!e) return Fail(e.error());
                                // The form check runs before the audited save, so a refused
                                // address or protocol changes nothing in the store.
                                if (auto ok = relay::CheckEndpointForm(*e); !ok) return ok;
                                return SaveChannelAudited(std::move(*e));
                              },
                              {"endpoint"});
      !r) {
    return r;
  }
  // Has no store check of its own: DeleteChannelAudited answers with the store text when the store
  // is missing.
  if (auto r = table.Register("DeleteRelayEndpoint", [](std::string id) { return DeleteChannelAudited(id); }, {"id"});
      !r) {
    return r;
  }
  if (auto r = table.Register("GetToolRelayMapping",
                              [noStore]() -> Result<Json> {
                                if (!store()) return Fail(noStore());
                                auto m = store()->GetToolMapping();
                                if (!m) return Fail(m.error());
                                return mappingJSON(*m);
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register("SaveToolRelayMapping",
                              [noStore](std::map<std::string, std::string> mapping) -> Result<void> {
                                if (!store()) return Fail(noStore());
                                // Must be read before the save, or the journal would hold the new
                                // mapping on both sides. If this read fails, the before value is
                                // journaled as null and the save still goes ahead.
                                auto before = store()->GetToolMapping();
                                auto r = store()->SaveToolMapping(mapping);
                                recordRelayChange(kMappingSaveOp, "tools", before ? mappingJSON(*before) : Json(nullptr),
                                                  mappingJSON(mapping), r);
                                return r;
                              },
                              {"mapping"});
      !r) {
    return r;
  }
  if (auto r = table.Register("GetRelayCircuitState",
                              []() -> Json {
                                Json out = Json::array();
                                // No router or no breaker means no circuits to show, which is an
                                // empty list here and not an error.
                                if (!router() || !router()->Breaker()) return out;
                                for (const auto& [id, st] : router()->Breaker()->Snapshot()) out.push_back(relay::ToJSON(st));
                                return out;
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register("ResetRelayCircuit",
                              [noRouter](std::string id) -> Result<void> {
                                if (!router()) return Fail(noRouter());
                                // A router without a breaker has nothing to reset, so the call
                                // still succeeds; a missing router is an error.
                                if (router()->Breaker()) router()->Breaker()->Reset(id);
                                return {};
                              },
                              {"id"});
      !r) {
    return r;
  }
  // Has no lock check, so the rules stay readable in end-user mode. Without a router the text is
  // empty.
  if (auto r = table.Register("GetRelayRules", []() -> std::string { return router() ? router()->RulesYAML() : ""; });
      !r) {
    return r;
  }
  if (auto r = table.Register("SaveRelayRules",
                              [noRouter](std::string text) -> Result<void> {
                                // The lock is checked before the router, so an end user gets the
                                // locked text whatever state the router is in.
                                if (routingLocked()) return Fail(routingLockedErr());
                                if (!router()) return Fail(noRouter());
                                // Taken before LoadRulesYAML, because a successful load replaces
                                // the text that an undo has to put back.
                                Json before = {{"yaml", router()->RulesYAML()}};
                                auto r = router()->LoadRulesYAML(text);
                                // The after value is the text as submitted, so a refused file is
                                // journaled together with its error.
                                recordRelayChange(kRulesSaveOp, "rules", before, Json{{"yaml", text}}, r);
                                return r;
                              },
                              {"yaml"});
      !r) {
    return r;
  }
  // The empty hint asks for the route on the tool alone, with no model, size or tool use to match
  // on.
  if (auto r = table.Register("PickRelayForTool",
                              [](std::string tool) { return previewFor(tool, relay::PickHint{}); }, {"tool"});
      !r) {
    return r;
  }
  if (auto r = table.Register("DryRunRouter",
                              [](std::string tool, std::string model, int64_t tokens, bool has_tools) {
                                // Does the same work as PreviewRelayRoute below. The two differ in
                                // the text for a missing router, which here is the one previewFor
                                // gives.
                                relay::PickHint hint;
                                hint.Model = model;
                                hint.EstimatedInputTokens = tokens;
                                hint.HasTools = has_tools;
                                return previewFor(tool, hint);
                              },
                              {"tool", "model", "estimatedInputTokens", "hasTools"});
      !r) {
    return r;
  }

  if (auto r = table.Register("CheckRelayHealth",
                              [noStore]() -> Result<Json> {
                                if (!store()) return Fail(noStore());
                                auto list = store()->ListEndpoints();
                                if (!list) return Fail(list.error());
                                // The five seconds belong to one context made for the whole check,
                                // not to each channel. It derives from the app's context.
                                return endpointList(relay::CheckHealth(ActiveAppContext().WithTimeout(std::chrono::seconds(5)), *list));
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register("FetchCloudRelayEndpoints",
                              []() -> Result<Json> {
                                proxy::ProxyManager* mgr = Core().proxyMgr.get();
                                if (!mgr) return Fail(Error("proxy manager not initialized"));
                                // Asks the address in the proxy settings. The channels go back to
                                // the caller and this handler does not put them in the store.
                                auto list = relay::FetchCloudRelays(ActiveAppContext().WithTimeout(std::chrono::seconds(10)),
                                                                    mgr->GetSettings().APIEndpoint);
                                if (!list) return Fail(list.error());
                                return endpointList(*list);
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register("GetProxySettings",
                              []() -> Json {
                                proxy::ProxyManager* mgr = Core().proxyMgr.get();
                                // Without a proxy manager the caller gets default settings instead
                                // of an error.
                                return proxy::ProxySettingsToJSON(mgr ? mgr->GetSettings() : proxy::ProxySettings{});
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register("PingEndpoint",
                              [](std::string url) { return PingEndpoint(url); },
                              {"url"});
      !r) {
    return r;
  }
  // The handler has no error result: failures arrive as entries in the returned map, so callers
  // have to look at its contents.
  if (auto r = table.Register("ApplyAllToolRelays", [] { return applyToolRelays(); }); !r) return r;

  // Routing settings and rule lists. Without a router these answer the
  // router's own not-ready text.
  auto notReady = [] { return Error(std::string(relay::kRouterNotReady)); };
  if (auto r = table.Register("GetRoutingSettings",
                              [notReady]() -> Result<Json> {
                                if (!router()) return Fail(notReady());
                                return relay::ToJSON(router()->Settings(), false);
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register("SaveRoutingSettings",
                              [notReady](Json settings) -> Result<void> {
                                if (routingLocked()) {
                                  // Has its own text because it speaks of routing settings, where
                                  // routingLockedErr speaks of routing rules.
                                  return Fail(Error("当前是白标终端用户模式，路由设置已锁定：如需调整请联系你的服务商"));
                                }
                                if (!router()) return Fail(notReady());
                                auto s = relay::RoutingSettingsFromJSON(settings.dump());
                                if (!s) return Fail(s.error());
                                // Read before SetSettings so that the journal keeps the values
                                // being replaced.
                                Json before = relay::ToJSON(router()->Settings(), false);
                                auto r = router()->SetSettings(*s);
                                // After a success the settings are read back from the router, so
                                // the journal shows what is in force. After a failure the router
                                // does not hold the new values, so the attempted ones are recorded
                                // beside the error.
                                recordRelayChange(kRoutingSaveOp, "routing", before,
                                                  relay::ToJSON(r ? router()->Settings() : *s, false), r);
                                return r;
                              },
                              {"settings"});
      !r) {
    return r;
  }
  if (auto r = table.Register("PreviewRelayRoute",
                              [notReady](std::string tool, std::string model, int64_t tokens, bool has_tools) -> Result<Json> {
                                // Checked here to give the not-ready text. Left to previewFor, a
                                // missing router would be answered with kNoRouter.
                                if (!router()) return Fail(notReady());
                                relay::PickHint hint;
                                hint.Model = model;
                                hint.EstimatedInputTokens = tokens;
                                hint.HasTools = has_tools;
                                return previewFor(tool, hint);
                              },
                              {"tool", "model", "estimatedInputTokens", "hasTools"});
      !r) {
    return r;
  }
  if (auto r = table.Register("GetRoutingRules",
                              [notReady]() -> Result<Json> {
                                if (!router()) return Fail(notReady());
                                Json out;
                                // Set up front so that an empty rule set is written as [] instead
                                // of leaving the key out.
                                out["rules"] = Json::array();
                                for (const auto& rule : router()->Rules()) out["rules"].push_back(relay::ToJSON(rule));
                                // Worked out at each call, so the label and offset follow a change
                                // between summer and winter time.
                                auto [label, offset] = localZoneLabel(Now());
                                out["timezone"] = label;
                                out["utcOffsetMin"] = offset;
                                return out;
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register("SaveRoutingRules",
                              [notReady](Json rules) -> Result<void> {
                                if (routingLocked()) return Fail(routingLockedErr());
                                if (!router()) return Fail(notReady());
                                // The list is converted completely before the router is touched,
                                // so one bad rule leaves the current rules in force.
                                auto list = rulesFromJSON(rules);
                                if (!list) return Fail(list.error());
                                Json before = {{"yaml", router()->RulesYAML()}};
                                auto r = router()->SaveRules(*list);
                                // This method receives rules, not text, so the YAML for the
                                // journal is read from the router after the save. SaveRelayRules
                                // can record its argument directly.
                                recordRelayChange(kRulesSaveOp, "rules", before, Json{{"yaml", router()->RulesYAML()}}, r);
                                return r;
                              },
                              {"rules"});
      !r) {
    return r;
  }
  if (auto r = table.Register("ListJoinedTeams",
                              [notReady]() -> Result<Json> {
                                // Unlike the rules, which stay readable, even listing the teams is
                                // refused in end-user mode.
                                if (routingLocked()) return Fail(routingLockedErr());
                                if (!router()) return Fail(notReady());
                                auto teams = router()->ListJoinedTeams();
                                if (!teams) return Fail(teams.error());
                                Json out = Json::array();
                                for (const auto& t : *teams) out.push_back(relay::ToJSON(t));
                                return out;
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register("SetActiveJoinedTeam",
                              [notReady](std::string id) -> Result<void> {
                                if (routingLocked()) return Fail(routingLockedErr());
                                if (!router()) return Fail(notReady());
                                return router()->SetActiveJoinedTeam(id);
                              },
                              {"id"});
      !r) {
    return r;
  }
  // Endpoint settings and writing them into the tools.
  if (auto r = table.Register("PreviewQuickSetup", [](std::string model) { return ToJSON(PreviewQuickSetup(model)); },
                              {"model"});
      !r) {
    return r;
  }
  if (auto r = table.Register("QuickSetup", [](std::string model) { return QuickSetup(model); }, {"model"}); !r) {
    return r;
  }
  if (auto r = table.Register("ConfigureAllProxy", [] { return ConfigureAllProxy(); }); !r) return r;
  if (auto r = table.Register("ConfigureAllToolsRelay", [] { return ConfigureAllToolsRelay(); }); !r) return r;
  if (auto r = table.Register("GetRouteTemplates", []() { return GetRouteTemplates(); }); !r) return r;
  if (auto r = table.Register("PreviewRoutingDraft",
                              [notReady](Json rules, Json samples) -> Result<Json> {
                                if (routingLocked()) return Fail(routingLockedErr());
                                if (!router()) return Fail(notReady());
                                // The draft travels as an argument to the preview calls and is not
                                // saved by this handler, so the rules in force keep routing
                                // meanwhile.
                                auto draft = rulesFromJSON(rules);
                                if (!draft) return Fail(draft.error());
                                auto examples = router()->PreviewDraftExamples(*draft);
                                if (!examples) return Fail(examples.error());
                                Json out;
                                out["examples"] = Json::array();
                                for (const auto& e : *examples) out["examples"].push_back(relay::ToJSON(e));
                                // Both keys are present in each successful answer, so an empty
                                // "custom" list means that no samples were given.
                                out["custom"] = Json::array();
                                auto list = samplesFromJSON(samples);
                                // A bad sample fails the whole call, and the examples worked out
                                // above are dropped with it.
                                if (!list) return Fail(list.error());
                                if (!list->empty()) {
                                  auto custom = router()->PreviewDraft(*draft, *list);
                                  if (!custom) return Fail(custom.error());
                                  for (const auto& e : *custom) out["custom"].push_back(relay::ToJSON(e));
                                }
                                return out;
                              },
                              {"rules", "samples"});
      !r) {
    return r;
  }
  // The last registration's result is the result of the whole function. A method added after it
  // needs this return turned into the same check as the others.
  return table.Register("LeaveJoinedTeam",
                        [notReady](std::string id) -> Result<void> {
                          if (routingLocked()) return Fail(routingLockedErr());
                          if (!router()) return Fail(notReady());
                          return router()->LeaveJoinedTeam(id);
                        },
                        {"id"});
}

}  // namespace deck::app
