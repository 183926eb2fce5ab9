// The program's own update: whether it can be applied here, and applying it.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/updates/register.h"
#include "datadir/datadir.h"
#include "updater/history.h"
#include "updater/scope.h"

#ifndef DECK_UPDATE_HEALTH_GATE
#define DECK_UPDATE_HEALTH_GATE 1
#endif

namespace deck::updater {

void to_json(nlohmann::ordered_json& j, const SelfUpdateReadiness& r) { j = ToJSON(r); }

}  // namespace deck::updater

namespace deck::bind {

template <>
struct TsRecord<updater::SelfUpdateReadiness> {
  static constexpr std::string_view kName = "SelfUpdateReadiness";
  static std::string Declaration() {
    return "export interface SelfUpdateReadiness {\n"
           "  scope: string\n"
           "  exePath: string\n"
           "  canApply: boolean\n"
           "  nextStepKey?: string\n"
           "}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

Result<void> ApplySelfUpdate() {
  updater::SelfUpdater* self = Core().selfUpdater.get();
  if (self == nullptr) return Fail(Error("self updater not configured"));
  if (DECK_UPDATE_HEALTH_GATE) self->SetStateDir(datadir::AppDataBaseDir());
  auto r = self->ApplyUpdate();
  if (r) return r;
  if (auto h = updater::StdHistory()) {
    updater::Entry e;
    e.at = Now();
    e.kind = "self";
    e.name = "deck";
    e.fromVersion = self->GetCurrentVersion();
    e.outcome = "failed";
    e.error = r.error().message();
    if (auto rec = h->Record(e); !rec) {
      std::printf("update history record failed for self-update: %s\n", rec.error().what());
      std::fflush(stdout);
    }
  }
  return r;
}

Result<updater::SelfUpdateReadiness> InspectSelfUpdate() { return updater::InspectSelfUpdate(); }

Result<void> RegisterSelfUpdateBindings(bind::BindingTable& table) {
  if (auto r = table.Register("ApplySelfUpdate", [] { return ApplySelfUpdate(); }); !r) return r;
  return table.Register("InspectSelfUpdate", [] { return InspectSelfUpdate(); });
}

}  // namespace deck::app
