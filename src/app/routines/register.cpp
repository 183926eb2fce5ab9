#include "app/routines/register.h"

#include "app/services.h"

namespace deck::app {

routine::Digest buildDigest(const metering::Store* store, int days, const Time& now) {
  if (days <= 0) days = 7;
  std::vector<metering::DailySummary> daily;
  std::vector<metering::ModelSummary> models;
  if (store) {
    daily = store->DaySummaries(days * 2);
    // The period starts at local midnight of its first day; today is its last.
    Time from = routine::localAt(now, -(days - 1), 0, 0);
    models = store->ModelSummaries(from, now);
  }
  return routine::BuildDigest(daily, models, days, now);
}

Result<void> RegisterRoutinesBindings(bind::BindingTable& table) {
  if (auto r = table.Register("RoutineTemplates", [] { return routine::Templates(); }); !r) return r;
  return table.Register("RoutinePreviewDigest", [](int days) {
    return buildDigest(Core().meterStore.get(), days, deck::Now());
  }, {"days"});
}

}  // namespace deck::app
