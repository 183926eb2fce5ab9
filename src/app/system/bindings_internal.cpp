#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/system/register.h"
#include "app/neighbours.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "datadir/datadir.h"
#include "internalcap/internalcap.h"

namespace deck::app {

namespace {

using namespace std::chrono_literals;

struct InternalFeatures {
  bool internalBuild = false, meshUp = false, proxyCoreBundle = false, remoteShell = false, wardleCapture = false;

  static constexpr std::string_view kTsName = "InternalFeatures";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("internalBuild", &InternalFeatures::internalBuild),
                      bind::Field("meshUp", &InternalFeatures::meshUp),
                      bind::Field("proxyCoreBundle", &InternalFeatures::proxyCoreBundle),
                      bind::Field("remoteShell", &InternalFeatures::remoteShell),
                      bind::Field("wardleCapture", &InternalFeatures::wardleCapture)};
  }
};

struct RelayHintRecord {
  std::string name, baseUrl;
  bool exclusive = false;
  std::string reason;

  static constexpr std::string_view kTsName = "RelayHint";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("name", &RelayHintRecord::name), bind::Field("baseUrl", &RelayHintRecord::baseUrl),
                      bind::Field("exclusive", &RelayHintRecord::exclusive),
                      bind::Field("reason", &RelayHintRecord::reason)};
  }
};

struct RoutingHookConfig {
  bool routing_hook_enabled = false;
  int routing_hook_max_retries = 2;
  int routing_hook_semantic_cache_size = 0;
  int routing_hook_request_timeout_sec = 300;

  static constexpr std::string_view kTsName = "RoutingHookConfig";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("routing_hook_enabled", &RoutingHookConfig::routing_hook_enabled),
                      bind::Field("routing_hook_max_retries", &RoutingHookConfig::routing_hook_max_retries),
                      bind::Field("routing_hook_semantic_cache_size",
                                  &RoutingHookConfig::routing_hook_semantic_cache_size),
                      bind::Field("routing_hook_request_timeout_sec",
                                  &RoutingHookConfig::routing_hook_request_timeout_sec)};
  }
};

struct GatewayHook {
  RoutingHookConfig Cfg;

  static constexpr std::string_view kTsName = "GatewayHook";
  static constexpr auto Fields() { return std::tuple{bind::Field("Cfg", &GatewayHook::Cfg)}; }
};

std::string DataDir() {
  if (App* app = ActiveApp()) return app->DataDir();
  return datadir::AppDataBaseDir();
}

// The enabled flag of routing-hook-pref.json; false when the file is
// missing, unreadable or not such JSON.
bool readRoutingHookPrefEnabled() {
  auto text = ReadFile(JoinPath(DataDir(), "routing-hook-pref.json"));
  if (!text) return false;
  auto doc = json::Unmarshal(*text);
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find("enabled");
  return it != doc->end() && it->is_boolean() && it->get<bool>();
}

RoutingHookConfig RoutingHookConfigView() {
  RoutingHookConfig c;
  c.routing_hook_enabled = readRoutingHookPrefEnabled();
  return c;
}

std::vector<RelayHintRecord> LocalModelAutoMountHints() {
  Neighbours n = GetNeighbours();
  if (n.savedPrefersLocalModels) {
    auto saved = n.savedPrefersLocalModels();
    if (saved && saved->has_value() && !**saved) return {};
  }
  std::vector<RelayHintRecord> out;
  if (!n.localModelHints) return out;
  for (const auto& h : n.localModelHints(AppContext(10s))) {
    out.push_back({h.name, h.baseUrl, h.exclusive, h.reason});
  }
  return out;
}

}  // namespace

Result<void> RegisterInternalBindings(bind::BindingTable& table) {
  if (auto r = table.Register("InternalCapabilities",
                              [] {
                                auto f = internalcap::Current();
                                return InternalFeatures{f.internalBuild, f.meshUp, f.proxyCoreBundle, f.remoteShell,
                                                        f.wardleCapture};
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "RequireInternal",
          [](std::string name) -> Result<void> {
            if (internalcap::Enabled()) return {};
            return Fail(Errorf("internal capability %q requires KAVRA_INTERNAL=1 or an internal build", name));
          },
          {"name"});
      !r) {
    return r;
  }
  if (auto r = table.Register("LocalModelAutoMountHints",
                              []() -> Result<std::vector<RelayHintRecord>> { return LocalModelAutoMountHints(); });
      !r) {
    return r;
  }
  if (auto r = table.Register("RoutingHookConfigView", [] { return RoutingHookConfigView(); }); !r) return r;
  return table.Register("RoutingHookGatewayHook", [] { return GatewayHook{RoutingHookConfigView()}; });
}

}  // namespace deck::app
