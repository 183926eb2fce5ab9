// Read-side summaries of the metering store. Costs are computed from the
// tokens with the current prices on every call.
#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "metering/metering.h"
#include "pricing/pricing.h"

namespace deck::metering {

using Json = nlohmann::ordered_json;

bool IsBlocked(const Record& r) {
  // The walls answer before the walk over the channels: no channel served these and no
  // token was spent; an upstream's own 429 carries the channel that relayed it.
  if (r.TokensIn + r.TokensOut + r.CacheCreateTokens + r.CacheReadTokens > 0) return false;
  return r.StatusCode == 451 || (r.StatusCode == 429 && r.ServedBy.empty());
}

double RecordCost(const Record& r) {
  return pricing::CostFor(r.Model, r.ServedBy, r.TokensIn, r.TokensOut, r.CacheCreateTokens, r.CacheReadTokens).USD;
}

namespace {

template <class T>
void sortByTokens(std::vector<T>& v) {
  std::stable_sort(v.begin(), v.end(),
                   [](const T& a, const T& b) { return a.TokensIn + a.TokensOut > b.TokensIn + b.TokensOut; });
}

// Groups in order of first appearance, so equal sums come out in range order.
template <class T, class KeyFn, class AddFn>
std::vector<T> groupBy(const std::vector<Record>& records, KeyFn key, AddFn add) {
  std::vector<T> out;
  std::unordered_map<std::string, size_t> index;
  for (const auto& r : records) {
    const std::string& k = key(r);
    auto [it, fresh] = index.emplace(k, out.size());
    if (fresh) out.emplace_back();
    add(out[it->second], r, fresh);
  }
  sortByTokens(out);
  return out;
}

double roundTenth(double v) { return std::round(v * 10) / 10; }

}  // namespace

DailySummary Store::DayTotals::Summary(const std::string& date) const {
  DailySummary s;
  s.Date = date;
  s.TotalCalls = calls;
  s.Blocked = blocked;
  s.TokensIn = tokens_in;
  s.TokensOut = tokens_out;
  s.CacheHits = cache_hits;
  for (const auto& [key, t] : priced) {
    s.CostUSD += pricing::CostFor(t.model, t.channel, t.in, t.out, t.cache_create, t.cache_read).USD;
  }
  return s;
}

DailySummary Store::daySummary(const std::string& date) const {
  {
    std::lock_guard lock(mu_);
    if (auto it = days_.find(date); it != days_.end()) return it->second.Summary(date);
  }
  return firstTotals(date).Summary(date);
}

DailySummary Store::TodaySummary() const { return daySummary(DateKey(clock().Local())); }

std::vector<DailySummary> Store::DaySummaries(int n) const {
  std::vector<DailySummary> out;
  if (n <= 0) return out;
  const CivilTime today = clock().Local().Civil();
  for (int i = n - 1; i >= 0; --i) {
    const Time day = Time::FromCivil(CivilTime{today.year, today.month, today.day - i, 12, 0, 0, 0}, 0);
    out.push_back(daySummary(DateKey(day)));
  }
  return out;
}

std::vector<AppSummary> Store::AppSummaries(const Time& from, const Time& to) const {
  return groupBy<AppSummary>(
      RecordsInRange(from, to), [](const metering::Record& r) -> const std::string& { return r.AppID; },
      [](AppSummary& s, const metering::Record& r, bool fresh) {
        if (fresh) s.AppID = r.AppID;
        s.TotalCalls++;
        s.TokensIn += r.TokensIn;
        s.TokensOut += r.TokensOut;
        if (r.CachedHit) s.CacheHits++;
        s.CostUSD += RecordCost(r);
      });
}

std::vector<CostCenterSummary> Store::CostCenterSummaries(const Time& from, const Time& to) const {
  std::unordered_map<std::string, std::set<std::string>> emps;
  auto out = groupBy<CostCenterSummary>(
      RecordsInRange(from, to), [](const metering::Record& r) -> const std::string& { return r.CostCenter; },
      [&](CostCenterSummary& s, const metering::Record& r, bool fresh) {
        if (fresh) s.CostCenter = r.CostCenter;
        s.TotalCalls++;
        s.TokensIn += r.TokensIn;
        s.TokensOut += r.TokensOut;
        if (!r.EmployeeID.empty()) emps[r.CostCenter].insert(r.EmployeeID);
      });
  for (auto& s : out) s.UniqueEmps = static_cast<int>(emps[s.CostCenter].size());
  return out;
}

std::vector<EmployeeSummary> Store::EmployeeSummaries(const Time& from, const Time& to) const {
  return groupBy<EmployeeSummary>(
      RecordsInRange(from, to), [](const metering::Record& r) -> const std::string& { return r.EmployeeID; },
      [](EmployeeSummary& s, const metering::Record& r, bool fresh) {
        if (fresh) {
          s.EmployeeID = r.EmployeeID;
          s.CostCenter = r.CostCenter;
        } else if (!r.CostCenter.empty()) {
          s.CostCenter = r.CostCenter;
        }
        s.TotalCalls++;
        s.TokensIn += r.TokensIn;
        s.TokensOut += r.TokensOut;
      });
}

std::vector<ModelSummary> Store::ModelSummaries(const Time& from, const Time& to) const {
  std::vector<metering::Record> records = RecordsInRange(from, to);
  std::erase_if(records, [](const metering::Record& r) { return r.Model.empty() || IsBlocked(r); });
  return groupBy<ModelSummary>(
      records, [](const metering::Record& r) -> const std::string& { return r.Model; },
      [](ModelSummary& s, const metering::Record& r, bool fresh) {
        if (fresh) s.Model = r.Model;
        s.TotalCalls++;
        s.TokensIn += r.TokensIn;
        s.TokensOut += r.TokensOut;
        s.CostUSD += RecordCost(r);
      });
}

std::vector<ModelSpeed> Store::ModelSpeedSummaries(const Time& from, const Time& to) const {
  struct acc {
    std::vector<int64_t> ttfts;
    int64_t ttftSum = 0;
    double tpsSum = 0;
    int tpsN = 0;
    int64_t bufMsSum = 0;
    int bufN = 0;
    double bufTpsSum = 0;
    int bufTpsN = 0;
  };
  std::map<std::string, acc> per;
  for (const auto& r : RecordsInRange(from, to)) {
    if (r.StatusCode < 200 || r.StatusCode > 299) continue;
    if (!(r.TTFTMs > 0 || r.OutputTPS > 0)) continue;
    acc& a = per[r.Model];
    if (r.Streaming) {
      if (r.TTFTMs > 0) {
        a.ttfts.push_back(r.TTFTMs);
        a.ttftSum += r.TTFTMs;
      }
      if (r.OutputTPS > 0) {
        a.tpsSum += r.OutputTPS;
        a.tpsN++;
      }
    } else {
      if (r.TTFTMs > 0) {
        a.bufMsSum += r.TTFTMs;
        a.bufN++;
      }
      if (r.OutputTPS > 0) {
        a.bufTpsSum += r.OutputTPS;
        a.bufTpsN++;
      }
    }
  }
  std::vector<ModelSpeed> out;
  for (auto& [model, a] : per) {
    ModelSpeed s;
    s.Model = model;
    s.StreamSamples = static_cast<int>(a.ttfts.size());
    s.BufferedSamples = a.bufN;
    if (!a.ttfts.empty()) {
      s.AvgTTFTMs = a.ttftSum / static_cast<int64_t>(a.ttfts.size());
      std::sort(a.ttfts.begin(), a.ttfts.end());
      s.P50TTFTMs = a.ttfts[a.ttfts.size() / 2];
    }
    if (a.tpsN > 0) s.AvgTPS = roundTenth(a.tpsSum / a.tpsN);
    if (a.bufN > 0) s.AvgBufferedMs = a.bufMsSum / a.bufN;
    if (a.bufTpsN > 0) s.AvgBufferedTPS = roundTenth(a.bufTpsSum / a.bufTpsN);
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const ModelSpeed& a, const ModelSpeed& b) {
    const int sa = a.StreamSamples + a.BufferedSamples, sb = b.StreamSamples + b.BufferedSamples;
    if (sa != sb) return sa > sb;
    return a.Model < b.Model;
  });
  return out;
}

std::vector<ActivityEntry> Store::RecentActivity(int n) const {
  std::vector<ActivityEntry> out;
  if (n <= 0) return out;
  std::lock_guard lock(mu_);
  const size_t take = std::min(static_cast<size_t>(n), recent_.size());
  for (size_t i = 0; i < take; ++i) {
    const auto& r = recent_[recent_.size() - 1 - i];
    const CivilTime c = r.Timestamp.Civil();
    out.push_back(ActivityEntry{Sprintf("%02d:%02d", c.hour, c.minute), r.AppID, r.Model, r.TokensIn + r.TokensOut});
  }
  return out;
}

std::vector<metering::Record> Store::RecentRecords(int n) const {
  std::lock_guard lock(mu_);
  size_t take = recent_.size();
  if (n > 0 && static_cast<size_t>(n) < take) take = static_cast<size_t>(n);
  return std::vector<metering::Record>(recent_.end() - static_cast<std::ptrdiff_t>(take), recent_.end());
}

InsightsRaw Store::Insights(const Time& from, const Time& to) const {
  InsightsRaw s;
  for (const auto& r : RecordsInRange(from, to)) {
    s.TotalCalls++;
    s.TotalTokensIn += r.TokensIn;
    s.TotalTokensOut += r.TokensOut;
    s.TotalLatencyMs += r.LatencyMs;
    if (r.CachedHit) s.CacheHits++;
    if (r.StatusCode == 429) s.RateLimitEvents++;
    if (r.StatusCode >= 500) s.ErrorEvents++;
    s.ModelTokensIn[r.Model] += r.TokensIn;
    s.ModelTokensOut[r.Model] += r.TokensOut;
    s.TotalCostUSD += RecordCost(r);
  }
  if (s.TotalCalls > 0) s.AvgLatencyMs = s.TotalLatencyMs / s.TotalCalls;
  return s;
}

Json ToJSON(const DailySummary& s) {
  return Json{{"date", s.Date},           {"totalCalls", s.TotalCalls}, {"blocked", s.Blocked},
              {"tokensIn", s.TokensIn},   {"tokensOut", s.TokensOut},   {"cacheHits", s.CacheHits},
              {"costUSD", s.CostUSD}};
}

Json ToJSON(const AppSummary& s) {
  return Json{{"appId", s.AppID},         {"totalCalls", s.TotalCalls}, {"tokensIn", s.TokensIn},
              {"tokensOut", s.TokensOut}, {"cacheHits", s.CacheHits},   {"costUSD", s.CostUSD}};
}

Json ToJSON(const CostCenterSummary& s) {
  return Json{{"costCenter", s.CostCenter}, {"totalCalls", s.TotalCalls}, {"tokensIn", s.TokensIn},
              {"tokensOut", s.TokensOut},   {"uniqueEmployees", s.UniqueEmps}};
}

Json ToJSON(const EmployeeSummary& s) {
  return Json{{"employeeId", s.EmployeeID}, {"costCenter", s.CostCenter}, {"totalCalls", s.TotalCalls},
              {"tokensIn", s.TokensIn},     {"tokensOut", s.TokensOut}};
}

Json ToJSON(const ModelSummary& s) {
  return Json{{"model", s.Model},
              {"totalCalls", s.TotalCalls},
              {"tokensIn", s.TokensIn},
              {"tokensOut", s.TokensOut},
              {"costUSD", s.CostUSD}};
}

Json ToJSON(const ModelSpeed& s) {
  return Json{{"model", s.Model},
              {"streamSamples", s.StreamSamples},
              {"avgTtftMs", s.AvgTTFTMs},
              {"p50TtftMs", s.P50TTFTMs},
              {"avgTps", s.AvgTPS},
              {"bufferedSamples", s.BufferedSamples},
              {"avgBufferedMs", s.AvgBufferedMs},
              {"avgBufferedTps", s.AvgBufferedTPS}};
}

Json ToJSON(const ActivityEntry& s) {
  return Json{{"timestamp", s.Timestamp}, {"appId", s.AppID}, {"model", s.Model}, {"tokens", s.Tokens}};
}

Json ToJSON(const InsightsRaw& s) {
  Json in = Json::object(), out = Json::object();
  for (const auto& [k, v] : s.ModelTokensIn) in[k] = v;
  for (const auto& [k, v] : s.ModelTokensOut) out[k] = v;
  return Json{{"totalCalls", s.TotalCalls},
              {"totalTokensIn", s.TotalTokensIn},
              {"totalTokensOut", s.TotalTokensOut},
              {"cacheHits", s.CacheHits},
              {"rateLimitEvents", s.RateLimitEvents},
              {"errorEvents", s.ErrorEvents},
              {"avgLatencyMs", s.AvgLatencyMs},
              {"modelTokensIn", std::move(in)},
              {"modelTokensOut", std::move(out)},
              {"totalCostUSD", s.TotalCostUSD}};
}

}  // namespace deck::metering
