#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>

#include "app/app.h"
#include "app/configs/app_configapply.h"
#include "app/configs/original_config.h"
#include "app/gateway/quick_setup.h"
#include "app/profiles/register.h"
#include "app/services.h"
#include "app/tools/toolreg_front.h"
#include "appconfig/mode.h"
#include "appconfig/settings.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "cfgedit/jsonedit.h"
#include "cfgedit/toolfile.h"
#include "datadir/datadir.h"
#include "toolreg/confighome.h"
#include "whitelabel/profile.h"

#include <nlohmann/json.hpp>

namespace deck::bind {
std::string TsRecord<profiles::Profile>::Declaration() {
  return "export interface ModelProfile {\n  id: string\n  name: string\n  mapping: Record<string, string>\n"
         "  models: Record<string, string>\n  createdAt: string\n  updatedAt: string\n}\n";
}
std::string TsRecord<profiles::ActivateResult>::Declaration() {
  return "export interface ProfileKept {\n  path: string\n  key: string\n  reason: string\n}\n"
         "export interface ProfileToolOutcome {\n  tool: string\n  status: string\n  reason?: string\n"
         "  filePath?: string\n  keys?: string[]\n  kept?: ProfileKept[]\n}\n"
         "export interface ProfileActivateResult {\n  profileId: string\n  busy: boolean\n"
         "  outcomes: ProfileToolOutcome[]\n}\n";
}
std::string TsRecord<profiles::RestoreResult>::Declaration() {
  return "export interface ProfileRestoreResult {\n  outcomes: ProfileToolOutcome[]\n}\n";
}
std::string TsRecord<profiles::ToolStateView>::Declaration() {
  return "export interface ProfileStateView {\n  tool: string\n  profileId: string\n  profileName?: string\n"
         "  filePath: string\n  appliedAt: string\n  keys: string[]\n}\n";
}
}  // namespace deck::bind

namespace deck::app {

namespace {

constexpr std::string_view kNoRelay = "渠道存储还没就绪,稍后重试";

struct profilesState {
  std::shared_ptr<profiles::Manager> mgr;
};

// One state per App, for the life of the process.
std::mutex statesMu;
std::map<App*, std::shared_ptr<profilesState>> states;

std::shared_ptr<profilesState> loadState(App* app) {
  std::lock_guard lock(statesMu);
  auto it = states.find(app);
  return it == states.end() ? nullptr : it->second;
}

// The one stored first wins; a later builder uses it.
std::shared_ptr<profilesState> loadOrStoreState(App* app, std::shared_ptr<profilesState> fresh) {
  std::lock_guard lock(statesMu);
  auto [it, inserted] = states.emplace(app, std::move(fresh));
  return it->second;
}

Result<std::string> tokenFor(App* app, std::string_view tool_id) {
  auto tool = toolreg::Lookup(tool_id);
  if (!tool) return Fail(Errorf("工具目录里没有 %s", tool_id));
  return profilesToolToken(app, *tool);
}

}  // namespace

const Error& errProfilesLocked() {
  static const Error& err = *new Error("白标版本不能修改模型档案,请联系你的经销商 / model profiles cannot be changed in a white-label build");
  return err;
}

std::function<std::string()> profilesDataDir = [] { return datadir::AppDataBaseDir(); };
std::function<Result<std::string>()> profilesHomeDir = [] { return HomeDir(); };
std::function<Result<std::string>(App*, const toolreg::Tool&)> profilesToolToken =
    [](App*, const toolreg::Tool& tool) -> Result<std::string> {
  auto entry = toolregKeyApp(true, tool);
  if (!entry) return Fail(entry.error());
  if (*entry && !TrimSpace((*entry)->token).empty()) return (*entry)->token;
  return Fail(Errorf("%s 没有可用的网关令牌", tool.name));
};

std::function<bool(App*)> profilesGatewayRunning = [](App* app) {
  if (app == nullptr || !app->hasServices()) return false;
  gateway::Server* gw = app->services().gatewaySrv.get();
  return gw != nullptr && gw->Status().Running;
};

relay::Store* profilesRelay() { return Core().relayStore.get(); }

bool profilesRelayExists(std::string_view channel) {
  relay::Store* store = profilesRelay();
  if (store == nullptr) return true;
  auto list = store->ListEndpoints();
  if (!list) return true;
  for (const auto& e : *list) {
    if (e.ID == channel) return true;
  }
  return false;
}

std::string profilesConfigDir(std::string_view tool_id) {
  auto tool = toolreg::Lookup(tool_id);
  if (!tool) return "";
  auto target = toolreg::LookupProfileTarget(tool_id);
  // Dotenv targets (Gemini CLI, Qwen Code) live in the tool's own folder the
  // same way the JSON ones do.
  if (!target || (target->format != "json" && target->format != "env")) return "";
  std::string home = profilesHomeDir().value_or("");
  return toolreg::ProfileConfigDir(*tool, target->config_file, home, Getenv);
}

std::map<std::string, std::string> profilesCurrentModels(const relay::ToolRelayMapping& mapping) {
  std::map<std::string, std::string> out;
  for (const auto& [tool_id, channel] : mapping) {
    auto tool = toolreg::Lookup(tool_id);
    auto target = toolreg::LookupProfileTarget(tool_id);
    if (!tool || !target || target->format != "json") continue;
    std::string dir = profilesConfigDir(tool_id);
    if (dir.empty()) continue;
    auto file = cfgedit::ReadOptional(JoinPath(dir, target->config_file));
    if (!file || !file->exists) continue;
    std::vector<std::string> path;
    if (!target->model_path.empty()) {
      path = Split(target->model_path, ".");
    } else {
      if (tool->connect.model_env.empty()) continue;
      if (!target->env_path.empty()) path = Split(target->env_path, ".");
      path.push_back(tool->connect.model_env);
    }
    std::string text(TrimPrefix(file->text, "\xEF\xBB\xBF"));
    auto value = cfgedit::GetJSONString(text, path);
    if (!value) continue;
    std::string model(TrimSpace(*value));
    const std::string& prefix = tool->connect.model_prefix;
    if (!prefix.empty() && HasPrefix(model, prefix)) model = model.substr(prefix.size());
    if (!model.empty()) out[tool_id] = model;
  }
  return out;
}

Result<std::shared_ptr<profiles::Manager>> profilesManager() {
  App* app = ActiveApp();
  if (auto st = loadState(app)) return st->mgr;
  auto applier = teampackApplier();
  if (!applier) return Fail(Errorf("配置事务服务没有就绪,稍后重试:%w", applier.error()));
  auto cache = std::make_shared<installedCache>([] {
    std::vector<std::string> ids;
    for (const auto& id : teampackInstalled()) ids.push_back(toolreg::CanonicalToolID(id));
    return ids;
  });
  profiles::Deps deps;
  deps.GatewayBaseURL = [] { return gatewayBaseURL(); };
  deps.TokenFor = [app](std::string_view tool) { return tokenFor(app, tool); };
  deps.Installed = [cache](std::string_view tool) { return cache->has(toolreg::CanonicalToolID(tool)); };
  deps.ConfigHome = [](std::string_view tool) { return profilesConfigDir(tool); };
  deps.Applier = profiles::WrapApplier(*applier);
  deps.RelayExists = [](std::string_view channel) { return profilesRelayExists(channel); };
  auto fresh = std::make_shared<profilesState>();
  fresh->mgr = std::make_shared<profiles::Manager>(JoinPath(profilesDataDir(), "profiles"), std::move(deps));
  return loadOrStoreState(app, std::move(fresh))->mgr;
}

void ResetProfilesForTest() {
  std::lock_guard lock(statesMu);
  states.clear();
}

Result<std::vector<profiles::Profile>> ListProfiles() {
  auto mgr = profilesManager();
  if (!mgr) return Fail(mgr.error());
  return (*mgr)->List();
}

Result<profiles::Profile> SaveCurrentAsProfile(const std::string& name) {
  if (teampackLocked()) return Fail(errProfilesLocked());
  relay::Store* relay = profilesRelay();
  if (relay == nullptr) return Fail(Error(std::string(kNoRelay)));
  auto mapping = relay->GetToolMapping();
  if (!mapping) return Fail(Errorf("读取当前渠道映射失败:%w", mapping.error()));
  auto models = profilesCurrentModels(*mapping);
  auto mgr = profilesManager();
  if (!mgr) return Fail(mgr.error());
  return (*mgr)->SaveCurrent(name, *mapping, models);
}

Result<profiles::Profile> SaveProfile(const profiles::Profile& p) {
  if (teampackLocked()) return Fail(errProfilesLocked());
  auto mgr = profilesManager();
  if (!mgr) return Fail(mgr.error());
  return (*mgr)->Save(p);
}

Result<void> DeleteProfile(const std::string& id) {
  if (teampackLocked()) return Fail(errProfilesLocked());
  auto mgr = profilesManager();
  if (!mgr) return Fail(mgr.error());
  return (*mgr)->store().Delete(id);
}

Result<std::vector<profiles::ToolStateView>> GetProfileState() {
  auto mgr = profilesManager();
  if (!mgr) return Fail(mgr.error());
  return (*mgr)->StateViews();
}

Result<void> DiscardProfileState(const std::string& tool) {
  if (teampackLocked()) return Fail(errProfilesLocked());
  auto mgr = profilesManager();
  if (!mgr) return Fail(mgr.error());
  return (*mgr)->DiscardState(tool);
}

Result<profiles::ActivateResult> ActivateProfile(const std::string& id) {
  if (teampackLocked()) return Fail(errProfilesLocked());
  if (!profilesGatewayRunning(ActiveApp())) {
    return Fail(Error("网关未启动,先启动网关:工具配置会指向本机网关,网关没开时工具会全部连不上"));
  }
  relay::Store* relay = profilesRelay();
  if (relay == nullptr) return Fail(Error(std::string(kNoRelay)));
  auto mgr = profilesManager();
  if (!mgr) return Fail(mgr.error());
  return (*mgr)->ActivateWith(id, [relay](const profiles::Profile& p) -> Result<void> {
    if (auto r = relay->SaveToolMapping(p.Mapping); !r) {
      return Fail(Errorf("保存渠道映射失败,没有改动任何工具配置:%w", r.error()));
    }
    return {};
  });
}

Result<profiles::RestoreResult> RestoreProfile(const std::string& id) {
  if (teampackLocked()) return Fail(errProfilesLocked());
  auto mgr = profilesManager();
  if (!mgr) return Fail(mgr.error());
  return (*mgr)->Restore(id);
}

Result<void> RegisterProfilesBindings(bind::BindingTable& table) {
  if (auto r = table.Register("ListProfiles", [] { return ListProfiles(); }); !r) return r;
  if (auto r = table.Register("SaveCurrentAsProfile", [](std::string name) { return SaveCurrentAsProfile(name); },
                              {"name"});
      !r)
    return r;
  if (auto r = table.Register("SaveProfile", [](profiles::Profile p) { return SaveProfile(p); }, {"profile"}); !r)
    return r;
  if (auto r = table.Register("DeleteProfile", [](std::string id) { return DeleteProfile(id); }, {"id"}); !r) return r;
  if (auto r = table.Register("GetProfileState", [] { return GetProfileState(); }); !r) return r;
  if (auto r = table.Register("ActivateProfile", [](std::string id) { return ActivateProfile(id); }, {"id"}); !r)
    return r;
  if (auto r = table.Register("RestoreProfile", [](std::string id) { return RestoreProfile(id); }, {"id"}); !r)
    return r;
  return table.Register("DiscardProfileState", [](std::string tool) { return DiscardProfileState(tool); }, {"tool"});
}

}  // namespace deck::app
