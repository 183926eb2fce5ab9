#include "routine/digest.h"

#include <cmath>
#include <ctime>

#include "base/fmt.h"
#include "base/strings.h"

namespace deck::routine {

void to_json(nlohmann::ordered_json& j, const Digest& d) {
  j = nlohmann::ordered_json{{"title", d.Title}, {"body", d.Body}, {"costUsd", d.CostUSD}, {"calls", d.Calls}};
}

std::string fmtTokens(int64_t n) {
  if (n < 1000) return Sprintf("%d", n);
  if (n < 1000000) return Sprintf("%.1fk", static_cast<double>(n) / 1000.0);
  return Sprintf("%.1fM", static_cast<double>(n) / 1000000.0);
}

std::string pctChange(double current, double previous) {
  if (previous == 0) return current == 0 ? "持平" : "上期为 0";
  double pct = (current - previous) / previous * 100;
  if (pct > 0.5) return Sprintf("↑ %.0f%%", pct);
  if (pct < -0.5) return Sprintf("↓ %.0f%%", std::fabs(pct));
  return "持平";
}

metering::DailySummary sumDays(const std::vector<metering::DailySummary>& days, std::size_t from, std::size_t to) {
  metering::DailySummary s;
  for (std::size_t i = from; i < to && i < days.size(); ++i) {
    s.TotalCalls += days[i].TotalCalls;
    s.TokensIn += days[i].TokensIn;
    s.TokensOut += days[i].TokensOut;
    s.CacheHits += days[i].CacheHits;
    s.CostUSD += days[i].CostUSD;
  }
  return s;
}

Digest BuildDigest(const std::vector<metering::DailySummary>& days, const std::vector<metering::ModelSummary>& models,
                   int n, const Time& now) {
  if (n < 1) n = 1;
  std::size_t un = static_cast<std::size_t>(n);
  std::size_t total = days.size();
  std::size_t curFrom = total > un ? total - un : 0;
  std::size_t prevFrom = curFrom > un ? curFrom - un : 0;
  metering::DailySummary cur = sumDays(days, curFrom, total);
  metering::DailySummary prev = sumDays(days, prevFrom, curFrom);

  std::string label = n == 1 ? "今天" : n == 7 ? "近一周" : n == 30 ? "近 30 天" : Sprintf("近 %d 天", n);
  std::time_t secs = static_cast<std::time_t>(now.Unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  Digest d;
  d.Title = Sprintf("%s用量摘要(%s)", label, Sprintf("%02d-%02d", tm.tm_mon + 1, tm.tm_mday));

  if (cur.TotalCalls == 0) {
    d.Body = label + "没有经过网关的请求。";
    if (prev.TotalCalls > 0) d.Body += Sprintf("上期有 %d 次,花费 $%.2f。", prev.TotalCalls, prev.CostUSD);
    return d;
  }
  std::string body = Sprintf("请求 %d 次(%s),花费 $%.2f(%s)。\n", cur.TotalCalls,
                             pctChange(static_cast<double>(cur.TotalCalls), static_cast<double>(prev.TotalCalls)),
                             cur.CostUSD, pctChange(cur.CostUSD, prev.CostUSD));
  body += Sprintf("输入 %s tokens,输出 %s tokens", fmtTokens(cur.TokensIn), fmtTokens(cur.TokensOut));
  if (cur.CacheHits > 0) body += Sprintf(",缓存命中 %d 次", cur.CacheHits);
  body += "。\n";
  if (!models.empty()) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < models.size() && i < 3; ++i) {
      parts.push_back(Sprintf("%s %d 次 $%.2f", models[i].Model, models[i].TotalCalls, models[i].CostUSD));
    }
    body += "用得最多:" + Join(parts, ";") + "。\n";
  }
  if (total - curFrom > 1) {
    std::size_t best = curFrom;
    for (std::size_t i = curFrom + 1; i < total; ++i) {
      if (days[i].CostUSD > days[best].CostUSD) best = i;
    }
    if (days[best].CostUSD > 0 && cur.CostUSD > 0) {
      body += Sprintf("最忙的一天是 %s:%d 次,$%.2f(占 %.0f%%)。", days[best].Date, days[best].TotalCalls,
                      days[best].CostUSD, days[best].CostUSD / cur.CostUSD * 100);
    }
  }
  d.Body = std::string(TrimSpace(body));
  d.CostUSD = cur.CostUSD;
  d.Calls = cur.TotalCalls;
  return d;
}

}  // namespace deck::routine
