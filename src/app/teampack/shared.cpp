#include "app/teampack/shared.h"

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "app/configs/app_configapply.h"
#include "app/gateway/quick_setup.h"
#include "appconfig/settings.h"
#include "base/files.h"
#include "base/strings.h"
#include "datadir/datadir.h"
#include "whitelabel/profile.h"

namespace deck::app {

bool teampackLocked() {
  // Anything unclear locks.
  if (const std::string sidecar = whitelabel::FindSidecarPath(); !sidecar.empty()) {
    auto st = Lstat(sidecar);
    if (st || !st.error().Is(ErrNotExist())) return true;
  }
  auto path = appconfig::SettingsPath();
  if (!path) return true;
  auto data = ReadFile(*path);
  if (!data) return !data.error().Is(ErrNotExist());
  auto doc = nlohmann::json::parse(*data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return true;
  std::string mode, hub;
  for (auto [key, out] : {std::pair{"appMode", &mode}, std::pair{"lockedHubUrl", &hub}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return true;
    *out = it->get<std::string>();
  }
  if (!TrimSpace(hub).empty()) return true;
  static constexpr std::string_view kOpenModes[] = {"", "user", "personal", "promoter", "reseller", "enterprise"};
  const std::string m = ToLower(TrimSpace(mode));
  return std::find(std::begin(kOpenModes), std::end(kOpenModes), m) == std::end(kOpenModes);
}

std::function<Result<std::shared_ptr<const configapply::Applier>>()> teampackApplier = [] { return SharedApplier(); };

std::vector<std::string> relayInstalledTools() { return InstalledToolIDs(); }

std::function<std::vector<std::string>()> teampackInstalled = [] { return relayInstalledTools(); };

std::function<std::string()> teampackDir = [] { return JoinPath(datadir::AppDataBaseDir(), "teampack"); };

bool installedCache::has(std::string_view id) {
  std::lock_guard lock(mu_);
  const Time t = now_ ? now_() : Now();
  if (!ids_ || t.Sub(at_) > kMaxAge) {
    std::set<std::string, std::less<>> fresh;
    for (const auto& tool : getter_()) fresh.insert(tool);
    ids_ = std::move(fresh);
    at_ = t;
  }
  return ids_->contains(id);
}

}  // namespace deck::app
