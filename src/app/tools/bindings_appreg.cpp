#include <optional>
#include <vector>

#include "app/tools/register.h"
#include "app/services.h"
#include "appreg/appreg.h"

namespace deck::app {

namespace {

const Error& ErrNoRegistry() {
  static const Error err("app registry not initialized");
  return err;
}

}  // namespace

Result<void> RegisterAppRegistryBindings(bind::BindingTable& table) {
  auto reg = [] { return Core().appRegistry.get(); };
  if (auto r = table.Register("GetRegisteredApps",
                              [reg]() -> std::optional<std::vector<appreg::App>> {
                                if (!reg()) return std::nullopt;
                                return reg()->List();
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register("GetRegisteredApp",
                              [reg](std::string id) -> std::optional<appreg::App> {
                                if (!reg()) return std::nullopt;
                                return reg()->Get(id);
                              },
                              {"appId"});
      !r) {
    return r;
  }
  if (auto r =
          table.Register("RegisterApp",
                         [reg](std::string name, std::string icon, std::string description) -> Result<appreg::App> {
                           if (!reg()) return Fail(ErrNoRegistry());
                           return reg()->Register(name, icon, description);
                         },
                         {"name", "icon", "description"});
      !r) {
    return r;
  }
  if (auto r = table.Register("DeleteApp",
                              [reg](std::string id) -> Result<void> {
                                if (!reg()) return Fail(ErrNoRegistry());
                                return reg()->Delete(id);
                              },
                              {"appId"});
      !r) {
    return r;
  }
  if (auto r = table.Register("ResetAppToken",
                              [reg](std::string id) -> Result<std::string> {
                                if (!reg()) return Fail(ErrNoRegistry());
                                return reg()->ResetToken(id);
                              },
                              {"appId"});
      !r) {
    return r;
  }
  if (auto r = table.Register("SetAppConnected",
                              [reg](std::string id, bool connected) -> Result<void> {
                                if (!reg()) return Fail(ErrNoRegistry());
                                return reg()->SetConnected(id, connected);
                              },
                              {"appId", "connected"});
      !r) {
    return r;
  }
  return table.Register("GetConnectedAppCount", [reg]() -> int { return reg() ? reg()->ConnectedCount() : 0; });
}

}  // namespace deck::app
