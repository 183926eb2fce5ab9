#include "costadvisor/costadvisor.h"

#include <algorithm>
#include <map>

#include "base/fmt.h"
#include "pricing/pricing.h"

namespace deck::costadvisor {

namespace {

using Json = nlohmann::ordered_json;

constexpr double kPremiumInput = 3.0;
constexpr int64_t kSmallContext = 4000;
constexpr int64_t kSmallOutput = 1500;
constexpr int kSmallNeeded = 10;
constexpr double kMinSaving = 0.5;
constexpr size_t kLowCacheNeeded = 20;
constexpr int64_t kLowCacheAvg = 20000;
constexpr double kLowCacheRatio = 0.3;
constexpr double kTargetCacheRatio = 0.6;
constexpr int kErrorCount = 5;
constexpr int64_t kHugeContext = 150000;

int64_t context(const metering::Record& r) { return r.TokensIn + r.CacheCreateTokens + r.CacheReadTokens; }

double costOn(const metering::Record& r, std::string_view model) {
  return pricing::CostFor(model, r.ServedBy, r.TokensIn, r.TokensOut, r.CacheCreateTokens, r.CacheReadTokens).USD;
}

double pct(double part, double total) { return total > 0 ? part / total * 100 : 0; }

}  // namespace

Json ToJSON(const Finding& f) {
  Json j;
  j["kind"] = f.Kind;
  j["title"] = f.Title;
  j["detail"] = f.Detail;
  j["titleEn"] = f.TitleEn;
  j["detailEn"] = f.DetailEn;
  j["savingsUsd"] = f.SavingsUSD;
  j["count"] = f.Count;
  if (!f.Model.empty()) j["model"] = f.Model;
  if (!f.Alternative.empty()) j["alternative"] = f.Alternative;
  if (!f.Action.empty()) j["action"] = f.Action;
  return j;
}

Json ToJSON(const Report& r) {
  Json j;
  j["days"] = r.Days;
  j["requests"] = r.Requests;
  j["totalUsd"] = r.TotalUSD;
  j["savingsUsd"] = r.SavingsUSD;
  j["findings"] = Json::array();
  for (const auto& f : r.Findings) j["findings"].push_back(ToJSON(f));
  j["generatedAt"] = FormatRFC3339(r.GeneratedAt);
  return j;
}

Report Analyze(const std::vector<metering::Record>& records, int days, const Time& now) {
  Report rep;
  rep.Days = days < 1 ? 30 : days;
  rep.GeneratedAt = now;
  int rateLimits = 0;
  int upstream = 0;
  int huge = 0;
  double hugeCost = 0;
  std::map<std::string, std::vector<const metering::Record*>> groups;
  for (const auto& r : records) {
    if (r.StatusCode >= 500) ++upstream;
    if (r.StatusCode == 429) ++rateLimits;
    if (r.StatusCode >= 400) continue;
    ++rep.Requests;
    double cost = costOn(r, r.Model);
    rep.TotalUSD += cost;
    groups[r.Model].push_back(&r);
    if (context(r) >= kHugeContext) {
      ++huge;
      hugeCost += cost;
    }
  }

  for (const auto& [model, group] : groups) {
    if (pricing::PriceFor(model).InputPerMTok < kPremiumInput) continue;
    auto alt = pricing::CheaperAlternative(model);
    if (!alt.Found) continue;
    int n = 0;
    double mine = 0, theirs = 0;
    for (const auto* r : group) {
      if (context(*r) > kSmallContext || r->TokensOut > kSmallOutput) continue;
      ++n;
      mine += costOn(*r, model);
      theirs += costOn(*r, alt.Prefix);
    }
    double diff = mine - theirs;
    if (n < kSmallNeeded || diff < kMinSaving) continue;
    Finding f;
    f.Kind = "small_on_premium";
    f.Title = Sprintf("%d 次小任务用了 %s", n, model);
    f.Detail = Sprintf(
        "这些请求上下文不到 %dk、输出不到 %dk tokens,花了 $%.2f;交给同家族低一档的 %s 约 $%.2f,可省约 $%.2f(占总花费 %.0f%%)。"
        "在工具设置里给简单任务选个小模型,或建一个轻量预设。",
        kSmallContext / 1000, kSmallOutput / 1000, mine, alt.Prefix, theirs, diff, pct(diff, rep.TotalUSD));
    f.TitleEn = Sprintf("%d small tasks ran on %s", n, model);
    f.DetailEn = Sprintf(
        "These requests had under %dk tokens of context and under %dk of output and cost $%.2f; the next tier down of the "
        "same family, %s, would cost about $%.2f, saving about $%.2f (%.0f%% of all spending). Pick a small model for "
        "simple tasks in the tool's settings, or make a light preset.",
        kSmallContext / 1000, kSmallOutput / 1000, mine, alt.Prefix, theirs, diff, pct(diff, rep.TotalUSD));
    f.SavingsUSD = diff;
    f.Count = n;
    f.Model = model;
    f.Alternative = alt.Prefix;
    f.Action = "tools";
    rep.Findings.push_back(std::move(f));
  }

  for (const auto& [model, group] : groups) {
    if (group.size() < kLowCacheNeeded) continue;
    int64_t ctx = 0, read = 0, input = 0;
    bool cacheActive = false;
    for (const auto* r : group) {
      ctx += context(*r);
      read += r->CacheReadTokens;
      input += r->TokensIn;
      cacheActive = cacheActive || r->CacheReadTokens > 0 || r->CacheCreateTokens > 0;
    }
    // A model or channel without caching is not blamed for missing it.
    if (!cacheActive || ctx == 0) continue;
    int64_t avg = ctx / static_cast<int64_t>(group.size());
    double ratio = static_cast<double>(read) / static_cast<double>(ctx);
    if (avg < kLowCacheAvg || ratio >= kLowCacheRatio) continue;
    double gap = (kTargetCacheRatio - ratio) * static_cast<double>(input);
    if (gap <= 0) continue;
    auto price = pricing::PriceFor(model);
    double saving = gap / 1'000'000 * (price.InputPerMTok - price.CacheReadPerMTok);
    if (saving < kMinSaving) continue;
    Finding f;
    f.Kind = "low_cache";
    f.Title = Sprintf("%s 的缓存命中只有 %.0f%%", model, ratio * 100);
    f.Detail = Sprintf(
        "%d 次请求平均上下文 %dk tokens,却只有 %.0f%% 走了缓存读取(按 1/10 价计费)。系统提示词和工具定义每次都变会让缓存失效;"
        "稳定它们、少开会话中途改配置,命中到 %.0f%% 可省约 $%.2f。",
        group.size(), avg / 1000, ratio * 100, kTargetCacheRatio * 100, saving);
    f.TitleEn = Sprintf("Only %.0f%% of %s's context came from the cache", ratio * 100, model);
    f.DetailEn = Sprintf(
        "%d requests averaged %dk tokens of context, yet only %.0f%% were cache reads (billed at 1/10). A system prompt "
        "or tool list that changes every time defeats the cache; keep them stable and avoid changing settings mid-session. "
        "At %.0f%% the saving would be about $%.2f.",
        group.size(), avg / 1000, ratio * 100, kTargetCacheRatio * 100, saving);
    f.SavingsUSD = saving;
    f.Count = static_cast<int>(group.size());
    f.Model = model;
    f.Action = "context";
    rep.Findings.push_back(std::move(f));
  }

  if (rateLimits >= kErrorCount || upstream >= kErrorCount) {
    Finding f;
    f.Kind = "rate_limits";
    f.Title = Sprintf("%d 次被限流或上游出错", rateLimits + upstream);
    f.Detail = Sprintf("429 × %d,5xx × %d。每次失败都在等待和重试上浪费时间;在中转站配一个备用上游,网关会自动切换。",
                       rateLimits, upstream);
    f.TitleEn = Sprintf("%d requests were rate-limited or hit upstream errors", rateLimits + upstream);
    f.DetailEn = Sprintf("429 × %d, 5xx × %d. Every failure wastes time waiting and retrying; add a fallback upstream "
                         "channel and the gateway switches by itself.",
                         rateLimits, upstream);
    f.Count = rateLimits + upstream;
    f.Action = "relay";
    rep.Findings.push_back(std::move(f));
  }
  if (huge > 0) {
    Finding f;
    f.Kind = "huge_context";
    f.Title = Sprintf("%d 次请求带着超过 %dk tokens 的上下文", huge, kHugeContext / 1000);
    f.Detail = Sprintf(
        "这些请求花了 $%.2f(占 %.0f%%)。会话拖得越长每一轮越贵:阶段性压缩或开新会话,把结论沉淀进项目记忆再继续。", hugeCost,
        pct(hugeCost, rep.TotalUSD));
    f.TitleEn = Sprintf("%d requests carried more than %dk tokens of context", huge, kHugeContext / 1000);
    f.DetailEn = Sprintf(
        "They cost $%.2f (%.0f%%). The longer a session runs, the dearer every turn: compact it now and then or start a "
        "new one, keeping the conclusions in project memory.",
        hugeCost, pct(hugeCost, rep.TotalUSD));
    f.Count = huge;
    f.Action = "live";
    rep.Findings.push_back(std::move(f));
  }

  std::stable_sort(rep.Findings.begin(), rep.Findings.end(),
                   [](const Finding& a, const Finding& b) { return a.SavingsUSD > b.SavingsUSD; });
  for (const auto& f : rep.Findings) rep.SavingsUSD += f.SavingsUSD;
  if (rep.Findings.empty()) {
    Finding f;
    f.Kind = "fine";
    f.Title = "花得挺合理";
    f.Detail = rep.Requests > 0 ? "这段时间的花费结构没有明显浪费。" : "这段时间没有经过网关的请求,接入网关后这里才有数据。";
    f.TitleEn = "Spending looks reasonable";
    f.DetailEn = rep.Requests > 0 ? "Nothing in this period's spending is clearly wasted."
                                  : "No requests went through the gateway in this period; the advice starts once they do.";
    rep.Findings.push_back(std::move(f));
  }
  return rep;
}

}  // namespace deck::costadvisor
