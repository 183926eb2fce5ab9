// Front-end methods of the provider presets and the user's custom providers.
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/providers/register.h"
#include "app/services.h"
#include "audit/audit.h"
#include "base/strings.h"
#include "capability/capability.h"
#include "provider/custom.h"
#include "provider/preset.h"
#include "provider/url.h"

namespace deck::provider {

// The bound methods' JSON forms.
void to_json(nlohmann::ordered_json& j, const Preset& p) { j = PresetToJSON(p); }
void to_json(nlohmann::ordered_json& j, const CustomProvider& p) { j = CustomProviderToJSON(p); }
void from_json(const nlohmann::ordered_json& j, CustomProvider& p) {
  auto r = CustomProviderFromJSON(j);
  if (!r) throw std::invalid_argument(r.error().message());
  p = std::move(*r);
}

}  // namespace deck::provider

namespace deck::bind {

template <>
struct TsRecord<provider::Preset> {
  static constexpr std::string_view kName = "ProviderPreset";
  static std::string Declaration() { return provider::PresetTsDeclaration(); }
};

template <>
struct TsRecord<provider::CustomProvider> {
  static constexpr std::string_view kName = "CustomProvider";
  static std::string Declaration() { return provider::CustomProviderTsDeclaration(); }
};

}  // namespace deck::bind

namespace deck::app {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kSaveOp = "provider.custom.save";
constexpr std::string_view kDeleteOp = "provider.custom.delete";

Error NoStore() { return Error("custom provider store not initialized"); }

// A key is sent only where the address rules allow it: never in clear text
// to a host outside this machine and its local network.
Result<std::vector<std::string>> ListModels(std::string_view base_url, std::string_view api_key) {
  if (!TrimSpace(api_key).empty()) {
    if (auto r = provider::ValidateEndpointURL(TrimSpace(base_url)); !r) return Fail(r.error());
  }
  return provider::FetchModels({}, base_url, api_key);
}

struct CustomProviderTestResult {
  bool ok = false;
  std::vector<std::string> models;
  int64_t latency_ms = 0;
  std::string error;
};

Result<provider::CustomProvider> SaveCustomProvider(provider::CustomStore* store, audit::Journal* journal,
                                                    provider::CustomProvider p) {
  if (store == nullptr) return Fail(NoStore());
  const std::string target = p.ID.empty() ? p.Name : p.ID;
  if (auto r = audit::RequireAndAudit(journal, capability::kOptionWrite, kSaveOp, target,
                                      audit::Value(provider::CustomProviderSummary(p)));
      !r) {
    return Fail(r.error());
  }
  audit::JsonPtr before;
  if (!p.ID.empty()) {
    if (auto old = store->Get(p.ID)) before = audit::Value(provider::CustomProviderSummary(*old));
  }
  auto saved = store->Save(std::move(p));
  std::optional<Error> err;
  if (!saved) err = saved.error();
  const provider::CustomProvider stored = saved ? *saved : provider::CustomProvider{};
  audit::RecordOutcomeFull(journal, kSaveOp, stored.ID, before, audit::Value(provider::CustomProviderSummary(stored)),
                           err);
  return saved;
}

Result<void> DeleteCustomProvider(provider::CustomStore* store, audit::Journal* journal, const std::string& id) {
  if (store == nullptr) return Fail(NoStore());
  if (auto r = audit::RequireAndAudit(journal, capability::kOptionWrite, kDeleteOp, id, nullptr); !r) return r;
  audit::JsonPtr before;
  if (auto old = store->Get(id)) before = audit::Value(provider::CustomProviderSummary(*old));
  auto r = store->Delete(id);
  std::optional<Error> err;
  if (!r) err = r.error();
  audit::RecordOutcomeFull(journal, kDeleteOp, id, before, nullptr, err);
  return r;
}

CustomProviderTestResult TestCustomProvider(const provider::CustomProvider& p) {
  const auto start = std::chrono::steady_clock::now();
  auto models = ListModels(p.BaseURL, p.APIKey);
  CustomProviderTestResult out;
  out.latency_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!models) {
    out.error = models.error().message();
    return out;
  }
  out.ok = true;
  out.models = std::move(*models);
  return out;
}

void to_json(Json& j, const CustomProviderTestResult& r) {
  j = Json{{"ok", r.ok}, {"models", r.models}, {"latencyMs", r.latency_ms}};
  if (!r.error.empty()) j["error"] = r.error;
}

}  // namespace
}  // namespace deck::app

namespace deck::bind {

template <>
struct TsRecord<app::CustomProviderTestResult> {
  static constexpr std::string_view kName = "CustomProviderTestResult";
  static std::string Declaration() {
    return "export interface CustomProviderTestResult {\n"
           "  ok: boolean\n"
           "  models: string[]\n"
           "  latencyMs: number\n"
           "  error?: string\n"
           "}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

Result<void> RegisterProviderBindings(bind::BindingTable& table) {
  auto store = [] { return Core().customProviderStore.get(); };
  auto journal = [] { return Core().auditJournal.get(); };
  if (auto r = table.Register("GetProviderPresets", [] { return provider::Presets(); }); !r) return r;
  if (auto r = table.Register(
          "GetProviderPresetsByCategory",
          [](std::string category) { return provider::PresetsByCategory(category); }, {"category"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "GetProviderPreset", [](std::string id) { return provider::PresetByID(id); }, {"id"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "FetchProviderModels",
          [](std::string base_url, std::string api_key) { return ListModels(base_url, api_key); },
          {"baseUrl", "apiKey"});
      !r) {
    return r;
  }
  if (auto r = table.Register("ListCustomProviders",
                              [store] {
                                auto* s = store();
                                return s ? s->List() : std::vector<provider::CustomProvider>{};
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "SaveCustomProvider",
          [store, journal](provider::CustomProvider p) { return SaveCustomProvider(store(), journal(), std::move(p)); },
          {"provider"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "DeleteCustomProvider",
          [store, journal](std::string id) { return DeleteCustomProvider(store(), journal(), id); }, {"id"});
      !r) {
    return r;
  }
  return table.Register(
      "TestCustomProvider", [](provider::CustomProvider p) { return TestCustomProvider(p); }, {"provider"});
}

}  // namespace deck::app
