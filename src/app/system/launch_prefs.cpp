#include "app/system/launch_prefs.h"

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/json.h"
#include "datadir/datadir.h"

namespace deck::app {

std::function<Result<std::string>()> LaunchPrefsPath = []() -> Result<std::string> {
  return JoinPath(datadir::AppDataBaseDir(), "launch-prefs.json");
};

LaunchPrefs LoadLaunchPrefs() {
  LaunchPrefs prefs;
  auto path = LaunchPrefsPath();
  if (!path) return prefs;
  auto text = ReadFile(*path);
  if (!text) return prefs;
  auto doc = json::Unmarshal(*text);
  if (!doc || !doc->is_object()) return prefs;
  auto it = doc->find("skipPermissionPrompts");
  if (it != doc->end()) {
    if (!it->is_boolean()) return LaunchPrefs{};
    prefs.skip_permission_prompts = it->get<bool>();
  }
  return prefs;
}

Result<void> SaveLaunchPrefs(const LaunchPrefs& prefs) {
  auto path = LaunchPrefsPath();
  if (!path) return Fail(path.error());
  nlohmann::ordered_json j;
  j["skipPermissionPrompts"] = prefs.skip_permission_prompts;
  return atomicfile::WriteFile(*path, json::Marshal(j), 0600);
}

}  // namespace deck::app
