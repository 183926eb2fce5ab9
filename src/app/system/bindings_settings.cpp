#include "app/system/register.h"
#include "appconfig/settings.h"

namespace deck::app {

Result<void> RegisterSettingsBindings(bind::BindingTable& table) {
  if (auto r = table.Register("GetAppMode", [] { return appconfig::StoredAppMode(); }); !r) return r;
  if (auto r = table.Register(
          "SetAppMode", [](std::string mode) { return appconfig::ChangeAppMode(mode); }, {"mode"});
      !r) {
    return r;
  }
  return table.Register("IsModeLocked", [] { return appconfig::StoredModeLocked(); });
}

}  // namespace deck::app
