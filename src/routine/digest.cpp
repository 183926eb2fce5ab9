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

std::string pctChange(double current, double previous, bool en) {
  if (previous == 0) return current == 0 ? (en ? "flat" : "持平") : (en ? "none before" : "上期为 0");
  double pct = (current - previous) / previous * 100;
  if (pct > 0.5) return Sprintf("↑ %.0f%%", pct);
  if (pct < -0.5) return Sprintf("↓ %.0f%%", std::fabs(pct));
  return en ? "flat" : "持平";
}

metering::DailySummary sumDays(const std::vector<metering::DailySummary>& days, std::size_t from, std::size_t to) {
  metering::DailySummary s;
  for (std::size_t i = from; i < to && i < days.size(); ++i) {
    s.TotalCalls += days[i].TotalCalls;
    s.Blocked += days[i].Blocked;
    s.TokensIn += days[i].TokensIn;
    s.TokensOut += days[i].TokensOut;
    s.CacheHits += days[i].CacheHits;
    s.CostUSD += days[i].CostUSD;
  }
  return s;
}

namespace {

// The sentences of the digest in one language.
struct DigestWords {
  bool en;
  // "1 request", "3 requests".
  static std::string requests(int64_t n) { return Sprintf("%d %s", n, n == 1 ? "request" : "requests"); }
  std::string label(int n) const {
    if (en) return n == 1 ? "Today" : n == 7 ? "Past week" : n == 30 ? "Past 30 days" : Sprintf("Past %d days", n);
    return n == 1 ? "今天" : n == 7 ? "近一周" : n == 30 ? "近 30 天" : Sprintf("近 %d 天", n);
  }
  std::string title(const std::string& label, const std::string& date) const {
    return en ? Sprintf("%s usage digest (%s)", label, date) : Sprintf("%s用量摘要(%s)", label, date);
  }
};

}  // namespace

Digest BuildDigest(const std::vector<metering::DailySummary>& days, const std::vector<metering::ModelSummary>& models,
                   int n, const Time& now, std::string_view lang) {
  const DigestWords w{lang == "en"};
  const bool en = w.en;
  if (n < 1) n = 1;
  std::size_t un = static_cast<std::size_t>(n);
  std::size_t total = days.size();
  std::size_t curFrom = total > un ? total - un : 0;
  std::size_t prevFrom = curFrom > un ? curFrom - un : 0;
  metering::DailySummary cur = sumDays(days, curFrom, total);
  metering::DailySummary prev = sumDays(days, prevFrom, curFrom);

  std::string label = w.label(n);
  std::time_t secs = static_cast<std::time_t>(now.Unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  Digest d;
  d.Title = w.title(label, Sprintf("%02d-%02d", tm.tm_mon + 1, tm.tm_mday));

  if (cur.TotalCalls == 0) {
    d.Body = en ? label + ": no requests went through the gateway." : label + "没有经过网关的请求。";
    if (cur.Blocked > 0) {
      d.Body = en ? Sprintf("%s: no request went upstream; %d were blocked by a budget or DLP rule.", label, cur.Blocked)
                  : Sprintf("%s没有发往上游的请求,%d 次被预算或 DLP 拦截。", label, cur.Blocked);
    }
    if (prev.TotalCalls > 0) {
      d.Body += en ? Sprintf(" The period before had %d, costing $%.2f.", prev.TotalCalls, prev.CostUSD)
                   : Sprintf("上期有 %d 次,花费 $%.2f。", prev.TotalCalls, prev.CostUSD);
    }
    return d;
  }
  const std::string calls = pctChange(static_cast<double>(cur.TotalCalls), static_cast<double>(prev.TotalCalls), en);
  const std::string cost = pctChange(cur.CostUSD, prev.CostUSD, en);
  std::string body = en ? Sprintf("%s (%s), $%.2f spent (%s).\n", DigestWords::requests(cur.TotalCalls), calls, cur.CostUSD, cost)
                        : Sprintf("请求 %d 次(%s),花费 $%.2f(%s)。\n", cur.TotalCalls, calls, cur.CostUSD, cost);
  body += en ? Sprintf("%s tokens in, %s tokens out", fmtTokens(cur.TokensIn), fmtTokens(cur.TokensOut))
             : Sprintf("输入 %s tokens,输出 %s tokens", fmtTokens(cur.TokensIn), fmtTokens(cur.TokensOut));
  if (cur.CacheHits > 0) body += en ? Sprintf(", %d cache hits", cur.CacheHits) : Sprintf(",缓存命中 %d 次", cur.CacheHits);
  body += en ? ".\n" : "。\n";
  if (cur.Blocked > 0) {
    body += en ? Sprintf("%d more were blocked by a budget or DLP rule and not sent upstream.\n", cur.Blocked)
               : Sprintf("另有 %d 次被预算或 DLP 拦截,未发往上游。\n", cur.Blocked);
  }
  std::vector<std::string> parts;
  for (const auto& m : models) {
    if (parts.size() == 3) break;
    if (m.Model.empty()) continue;  // a row without a model names nothing
    parts.push_back(en ? Sprintf("%s %d× $%.2f", m.Model, m.TotalCalls, m.CostUSD)
                       : Sprintf("%s %d 次 $%.2f", m.Model, m.TotalCalls, m.CostUSD));
  }
  if (!parts.empty()) body += en ? "Most used: " + Join(parts, "; ") + ".\n" : "用得最多:" + Join(parts, ";") + "。\n";
  if (total - curFrom > 1) {
    std::size_t best = curFrom;
    for (std::size_t i = curFrom + 1; i < total; ++i) {
      if (days[i].CostUSD > days[best].CostUSD) best = i;
    }
    if (days[best].CostUSD > 0 && cur.CostUSD > 0) {
      const double share = days[best].CostUSD / cur.CostUSD * 100;
      body += en ? Sprintf("Busiest day: %s, %s, $%.2f (%.0f%%).", days[best].Date, DigestWords::requests(days[best].TotalCalls),
                           days[best].CostUSD, share)
                 : Sprintf("最忙的一天是 %s:%d 次,$%.2f(占 %.0f%%)。", days[best].Date, days[best].TotalCalls,
                           days[best].CostUSD, share);
    }
  }
  d.Body = std::string(TrimSpace(body));
  d.CostUSD = cur.CostUSD;
  d.Calls = cur.TotalCalls;
  return d;
}

}  // namespace deck::routine
