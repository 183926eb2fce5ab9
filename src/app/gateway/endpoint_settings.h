// The endpoint settings page's methods beyond the quick setup: saving the
// settings (which applies the network proxy and renews the billing client),
// local proxy detection, the application settings, the model catalogue and
// switching the default model in every tool.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/audit.h"
#include "base/error.h"
#include "netproxy/netproxy.h"
#include "proxy/proxy.h"
#include "proxydetect/proxydetect.h"

namespace deck::app {

// The download engine host's notice of a changed network proxy; unset while
// there is no download engine host. Not called in the end-user app mode.
struct DownloadHostHooks {
  std::function<void(const netproxy::Settings&)> onProxyChanged;
};
DownloadHostHooks& DownloadHost();

Result<void> SaveProxySettings(const proxy::ProxySettings& s);
std::vector<proxydetect::DetectedProxy> DetectSystemProxy();

// The settings in the file's JSON form; the reseller admin token is shown
// masked and a masked token sent back keeps the stored one.
Result<nlohmann::ordered_json> GetAppSettings();
Result<void> SaveAppSettings(const nlohmann::ordered_json& settings);

Result<nlohmann::ordered_json> FetchModelCatalog();
std::map<std::string, std::string> SwitchModel(const std::string& model);

// Lets the audit journal undo a "model.switch" entry by switching back.
void RegisterModelSwitchUndo(audit::Journal* journal);

}  // namespace deck::app
