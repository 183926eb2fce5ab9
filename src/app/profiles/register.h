// The model-profiles area: listing, saving and deleting profiles, and the
// per-tool ledgers of what activations wrote. The manager of an App is built
// on the first call and kept for the life of the process.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/bindings.h"
#include "app/teampack/shared.h"
#include "base/error.h"
#include "base/time.h"
#include "configapply/applier.h"
#include "profiles/manager.h"
#include "profiles/store.h"
#include "relay/store.h"
#include "toolreg/catalog.h"

namespace deck::bind {
template <>
struct TsRecord<profiles::Profile> {
  static constexpr std::string_view kName = "ModelProfile";
  static std::string Declaration();
};
template <>
struct TsRecord<profiles::ActivateResult> {
  static constexpr std::string_view kName = "ProfileActivateResult";
  static std::string Declaration();
};
template <>
struct TsRecord<profiles::RestoreResult> {
  static constexpr std::string_view kName = "ProfileRestoreResult";
  static std::string Declaration();
};
template <>
struct TsRecord<profiles::ToolStateView> {
  static constexpr std::string_view kName = "ProfileStateView";
  static std::string Declaration();
};
}  // namespace deck::bind

namespace deck::app {

class App;

Result<void> RegisterProfilesBindings(bind::BindingTable& table);

// "白标版本不能修改模型档案,请联系你的经销商 / model profiles cannot be changed in a white-label build".
const Error& errProfilesLocked();

// Replaceable for tests.
extern std::function<std::string()> profilesDataDir;
extern std::function<Result<std::string>()> profilesHomeDir;
extern std::function<Result<std::string>(App*, const toolreg::Tool&)> profilesToolToken;
// Whether the App's gateway server runs; false without an App, a container
// or a gateway.
extern std::function<bool(App*)> profilesGatewayRunning;

Result<std::shared_ptr<profiles::Manager>> profilesManager();
relay::Store* profilesRelay();
bool profilesRelayExists(std::string_view channel);
std::string profilesConfigDir(std::string_view tool);
std::map<std::string, std::string> profilesCurrentModels(const relay::ToolRelayMapping& mapping);

// The front-end methods.
Result<std::vector<profiles::Profile>> ListProfiles();
Result<profiles::Profile> SaveCurrentAsProfile(const std::string& name);
Result<profiles::Profile> SaveProfile(const profiles::Profile& p);
Result<void> DeleteProfile(const std::string& id);
Result<std::vector<profiles::ToolStateView>> GetProfileState();
Result<void> DiscardProfileState(const std::string& tool);
Result<profiles::ActivateResult> ActivateProfile(const std::string& id);
Result<profiles::RestoreResult> RestoreProfile(const std::string& id);

// Tests only: forget every App's manager.
void ResetProfilesForTest();

}  // namespace deck::app
