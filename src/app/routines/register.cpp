#include "app/routines/register.h"

#include <ctime>

#include "app/services.h"

namespace deck::app {

routine::Digest buildDigest(const metering::Store* store, int days, const Time& now) {
  if (days <= 0) days = 7;
  std::vector<metering::DailySummary> daily;
  std::vector<metering::ModelSummary> models;
  if (store) {
    daily = store->DaySummaries(days * 2);
    // The period starts at local midnight of its first day; today is its last.
    std::time_t guess = static_cast<std::time_t>(now.Unix());
    std::tm tm{};
    localtime_r(&guess, &tm);
    tm.tm_mday -= days - 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    Time from = Time::FromUnix(static_cast<int64_t>(std::mktime(&tm))).Local();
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
