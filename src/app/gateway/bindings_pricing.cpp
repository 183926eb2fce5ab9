// The pricing page's front-end methods (price table, rules, price lookup,
// feed refresh, channels and models of recent requests) and the cost advisor.
#include <algorithm>
#include <ctime>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/gateway/register.h"
#include "app/services.h"
#include "appconfig/settings.h"
#include "base/strings.h"
#include "base/time.h"
#include "costadvisor/costadvisor.h"
#include "metering/metering.h"
#include "pricing/pricing.h"

namespace deck::app {

namespace {

using Json = nlohmann::ordered_json;

constexpr double kFallbackIn = 3;
constexpr double kFallbackOut = 15;

Error pricingLockedErr() { return Error("当前模式下不能修改计价设置:价格由经销商统一管理,如需调整请联系经销商"); }

// Prices of a white-label client are the reseller's to set.
bool pricingLocked() {
  auto s = appconfig::LoadAppSettings();
  return s && s->appMode == "enduser";
}

void pricingEnsure() {
  if (!pricing::FeedCachePath().empty()) return;
  App* app = ActiveApp();
  if (app) (void)pricing::InitFromDir(app->DataDir());  // the warning stays in InitWarning
}

// Local midnight at the start of today, moved back by days-1 days.
Time windowStart(const Time& now, int days) {
  std::time_t secs = static_cast<std::time_t>(now.Unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_mday -= days - 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return Time::FromUnix(static_cast<int64_t>(std::mktime(&tm)));
}

std::vector<metering::Record> windowRecords(int days) {
  metering::Store* meter = Core().meterStore.get();
  if (!meter) return {};
  Time now = Now();
  return meter->RecordsInRange(windowStart(now, days), now);
}

}  // namespace

int clampPricingDays(int days) {
  if (days <= 0) return 30;
  return std::min(days, 366);
}

Json unknownPricedModels(const std::vector<metering::Record>& records, int days) {
  struct entry {
    int64_t requests = 0;
    double cost = 0;
  };
  std::map<std::string, entry> byModel;
  double total = 0;
  for (const auto& r : records) {
    if (r.StatusCode >= 400 || r.Model.empty()) continue;
    auto c = pricing::CostFor(r.Model, r.ServedBy, r.TokensIn, r.TokensOut, r.CacheCreateTokens, r.CacheReadTokens);
    if (c.resolution.Priced) continue;
    auto& e = byModel[r.Model];
    ++e.requests;
    e.cost += c.USD;
    total += c.USD;
  }
  std::vector<std::pair<std::string, entry>> list(byModel.begin(), byModel.end());
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second.requests > b.second.requests; });
  Json out;
  out["days"] = days;
  out["models"] = Json::array();
  for (const auto& [model, e] : list) {
    out["models"].push_back({{"model", model}, {"requests", e.requests}, {"costUsd", e.cost}});
  }
  out["costUsd"] = total;
  return out;
}

std::vector<std::string> knownChannels(const std::vector<metering::Record>& records) {
  std::map<std::string, int> counts;
  for (const auto& r : records) {
    std::string name(TrimSpace(r.ServedBy));
    if (!name.empty()) ++counts[name];
  }
  std::vector<std::pair<std::string, int>> list(counts.begin(), counts.end());
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (const auto& [name, n] : list) out.push_back(name);
  return out;
}

Result<void> RegisterPricingBindings(bind::BindingTable& table) {
  if (auto r = table.Register("PricingMeta",
                              []() -> Json {
                                auto m = pricing::Meta();
                                return Json{{"tableVersion", m.Version},
                                            {"entries", m.Entries},
                                            {"currency", m.Currency},
                                            {"fallbackInputPerMTok", kFallbackIn},
                                            {"fallbackOutputPerMTok", kFallbackOut}};
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register("PricingUnknownModels",
                              [](int days) -> Json {
                                days = clampPricingDays(days);
                                return unknownPricedModels(windowRecords(days), days);
                              },
                              {"days"});
      !r) {
    return r;
  }
  if (auto r = table.Register("PricingGetRules",
                              []() -> Result<Json> {
                                if (pricingLocked()) return Fail(pricingLockedErr());
                                pricingEnsure();
                                Json v;
                                v["rules"] = pricing::ToJSON(pricing::GetRules());
                                v["fx"] = pricing::ToJSON(pricing::CurrentFX());
                                v["defaultCnyPerUsd"] = 7.2;
                                v["defaultFxAsOf"] = "2026-10-13";
                                v["defaultFxSource"] = "内置近似值(量级参照中国外汇交易中心中间价,取整),非实时";
                                v["feed"] = pricing::ToJSON(pricing::CurrentFeed());
                                v["feedUrl"] = pricing::FeedURL();
                                v["feedReady"] = static_cast<bool>(pricing::GetFetchFunc());
                                v["tableVersion"] = pricing::Meta().Version;
                                v["fallbackInputPerMTok"] = kFallbackIn;
                                v["fallbackOutputPerMTok"] = kFallbackOut;
                                if (auto w = pricing::InitWarning(); !w.empty()) v["loadWarning"] = w;
                                return v;
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register("PricingSaveRules",
                              [](Json rules) -> Result<void> {
                                if (pricingLocked()) return Fail(pricingLockedErr());
                                pricingEnsure();
                                auto parsed = pricing::RulesFromJSON(rules.dump());
                                if (!parsed) return Fail(parsed.error());
                                return pricing::SaveRules(*parsed);
                              },
                              {"rules"});
      !r) {
    return r;
  }
  if (auto r = table.Register("PricingResolve",
                              [](std::string model, std::string channel) -> Result<Json> {
                                if (pricingLocked()) return Fail(pricingLockedErr());
                                pricingEnsure();
                                return pricing::ToJSON(pricing::Resolve(model, channel));
                              },
                              {"model", "channel"});
      !r) {
    return r;
  }
  if (auto r = table.Register("PricingRefreshFeed",
                              []() -> Result<Json> {
                                if (pricingLocked()) return Fail(pricingLockedErr());
                                pricingEnsure();
                                App* app = ActiveApp();
                                auto res = pricing::RefreshFeed(app ? app->StopToken() : std::stop_token{},
                                                                pricing::GetFetchFunc(), pricing::FeedCachePath());
                                // A feed older than the active one: already up to date.
                                if (res.error && Is(*res.error, pricing::ErrStaleFeed())) {
                                  return pricing::ToJSON(pricing::CurrentFeed());
                                }
                                if (res.error) return Fail(*res.error);
                                return pricing::ToJSON(res.info.value_or(pricing::CurrentFeed()));
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register("PricingKnownChannels",
                              [](int days) -> Result<std::vector<std::string>> {
                                if (pricingLocked()) return Fail(pricingLockedErr());
                                return knownChannels(windowRecords(clampPricingDays(days)));
                              },
                              {"days"});
      !r) {
    return r;
  }
  return table.Register("CostAdvice",
                        [](int days) -> Json {
                          if (days <= 0) days = 30;
                          Time now = Now();
                          std::vector<metering::Record> records;
                          if (metering::Store* meter = Core().meterStore.get()) {
                            records = meter->RecordsInRange(windowStart(now, days), now);
                          }
                          return costadvisor::ToJSON(costadvisor::Analyze(records, days, now));
                        },
                        {"days"});
}

}  // namespace deck::app
