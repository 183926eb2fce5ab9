// The connected apps' front-end methods; registering, resetting a token and
// deleting are journalled (without any token).
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/tools/register.h"
#include "app/services.h"
#include "appreg/appreg.h"
#include "audit/audit.h"

namespace deck::app {

namespace {

const Error& ErrNoRegistry() {
  static const Error& err = *new Error("app registry not initialized");
  return err;
}

constexpr std::string_view kRegisterOp = "app.register";
constexpr std::string_view kResetOp = "app.token.reset";
constexpr std::string_view kDeleteOp = "app.delete";

// What the journal keeps of an app: never its token.
audit::JsonPtr appValue(const appreg::App& a) {
  return audit::Value(nlohmann::ordered_json{{"id", a.id}, {"name", a.name}, {"kind", a.kind}});
}

template <class T>
std::optional<Error> errOf(const Result<T>& r) {
  return r ? std::nullopt : std::optional<Error>(r.error());
}

void record(std::string_view op, std::string_view target, audit::JsonPtr before, audit::JsonPtr after,
            const std::optional<Error>& err) {
  audit::RecordOutcomeFull(Core().auditJournal.get(), op, target, std::move(before), std::move(after), err);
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
                           auto app = reg()->Register(name, icon, description);
                           record(kRegisterOp, app ? app->name : name, nullptr, app ? appValue(*app) : nullptr,
                                  errOf(app));
                           return app;
                         },
                         {"name", "icon", "description"});
      !r) {
    return r;
  }
  if (auto r = table.Register("DeleteApp",
                              [reg](std::string id) -> Result<void> {
                                if (!reg()) return Fail(ErrNoRegistry());
                                auto before = reg()->Get(id);
                                auto r = reg()->Delete(id);
                                record(kDeleteOp, before ? before->name : id, before ? appValue(*before) : nullptr,
                                       nullptr, errOf(r));
                                return r;
                              },
                              {"appId"});
      !r) {
    return r;
  }
  if (auto r = table.Register("ResetAppToken",
                              [reg](std::string id) -> Result<std::string> {
                                if (!reg()) return Fail(ErrNoRegistry());
                                auto app = reg()->Get(id);
                                auto r = reg()->ResetToken(id);
                                // Neither token goes into the entry.
                                record(kResetOp, app ? app->name : id, app ? appValue(*app) : nullptr,
                                       app ? appValue(*app) : nullptr, errOf(r));
                                return r;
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
