#include "app/gateway/route_templates.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/strings.h"
#include "relay/router.h"

namespace deck::app {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kNeedChannels =
    "可用的渠道不足两个：模板需要至少两个健康、没在休息的渠道才有可比较的对象。请先到渠道页添加渠道并做一次健康检查。";
constexpr std::string_view kNeedPrices =
    "至少要有两个渠道知道价格才能比较谁更便宜。请到价格设置里为渠道填写价格倍率（例如中转加价 1.2、折扣 0.8），"
    "或先用一阵子积累真实用量。";
constexpr std::string_view kFallbackNote = "它出问题时，请求仍会按路由模式换到其他渠道。";
constexpr std::string_view kFallbackNotePlural = "它们出问题时，请求仍会按路由模式换到其他渠道。";
constexpr std::string_view kCatchAllNote =
    "这份草稿里最后一条规则不带条件，会接管所有请求，「工具→渠道映射」不再生效；想只管一部分请求，请在编辑器里给它加条件。"
    "保存前不会生效。";
constexpr int64_t kNoLatency = int64_t{1} << 40;
constexpr int kEvidence = 20;
constexpr int64_t kLightTokens = 8000;

bool okStatus(int code) { return code >= 200 && code <= 399; }

RouteTemplate unavailable(std::string id, bool channels) {
  RouteTemplate t;
  t.ID = std::move(id);
  t.Unavailable = channels ? kNeedChannels : kNeedPrices;
  t.UnavailableCode = channels ? "need_channels" : "need_prices";
  return t;
}

bool steadier(const TemplateChannel& a, const TemplateChannel& b) {
  if (a.rateKnown() != b.rateKnown()) return a.rateKnown();
  if (a.rateKnown() && a.SuccessRate != b.SuccessRate) return a.SuccessRate > b.SuccessRate;
  int64_t la = a.LatencyMs > 0 ? a.LatencyMs : kNoLatency;
  int64_t lb = b.LatencyMs > 0 ? b.LatencyMs : kNoLatency;
  if (la != lb) return la < lb;
  return a.ID < b.ID;
}

TemplateChannel pickSteadiest(std::vector<TemplateChannel> list) {
  std::stable_sort(list.begin(), list.end(), steadier);
  return list.front();
}

TemplateChannel pickCheapest(const std::vector<TemplateChannel>& list) {
  double low = list.front().PriceIndex;
  for (const auto& c : list) low = std::min(low, c.PriceIndex);
  std::vector<TemplateChannel> band;
  for (const auto& c : list) {
    if (c.PriceIndex <= low * 1.02) band.push_back(c);
  }
  return pickSteadiest(std::move(band));
}

std::string steadyReason(const TemplateChannel& c) {
  if (c.Requests < kEvidence) {
    if (c.LatencyMs <= 0) return Sprintf("「%s」目前没有足够的历史数据，只是暂时没有发现问题", c.display());
    return Sprintf("「%s」目前没有足够的历史请求可算成功率，按健康检查的延迟 %d ms 暂列最稳", c.display(), c.LatencyMs);
  }
  return Sprintf("「%s」近期 %d 次请求成功率 %.1f%%", c.display(), c.Requests, c.SuccessRate * 100);
}

std::string priceText(const TemplateChannel& c) {
  if (c.PriceLabel.empty()) return Sprintf("「%s」价格指数 %.2f", c.display(), c.PriceIndex);
  return Sprintf("「%s」%s", c.display(), c.PriceLabel);
}

relay::Rule preferRule(std::string name, const std::string& id) {
  relay::Rule r;
  r.Name = std::move(name);
  r.PreferEndpointID = id;
  return r;
}

}  // namespace

Json ToJSON(const TemplateChannel& c) {
  Json j;
  j["id"] = c.ID;
  j["name"] = c.Name;
  if (c.Private) j["private"] = true;
  if (c.Unhealthy) j["unhealthy"] = true;
  if (c.Resting) j["resting"] = true;
  if (c.LatencyMs != 0) j["latencyMs"] = c.LatencyMs;
  if (c.Requests != 0) j["requests"] = c.Requests;
  if (c.SuccessRate != 0) j["successRate"] = c.SuccessRate;
  if (c.PriceKnown) j["priceKnown"] = true;
  if (c.PriceIndex != 0) j["priceIndex"] = c.PriceIndex;
  if (!c.PriceLabel.empty()) j["priceLabel"] = c.PriceLabel;
  return j;
}

Json ToJSON(const RouteTemplate& t) {
  Json j;
  j["id"] = t.ID;
  if (t.Rules) {
    j["rules"] = Json::array();
    for (const auto& r : *t.Rules) j["rules"].push_back(relay::ToJSON(r));
  } else {
    j["rules"] = nullptr;
  }
  if (!t.Notes.empty()) j["notes"] = t.Notes;
  if (!t.Unavailable.empty()) j["unavailable"] = t.Unavailable;
  if (!t.UnavailableCode.empty()) j["unavailableCode"] = t.UnavailableCode;
  return j;
}

std::vector<TemplateChannel> buildTemplateChannels(const std::vector<relay::RelayEndpoint>& channels,
                                                   const std::map<std::string, relay::CircuitState>& snapshot,
                                                   const std::vector<metering::Record>& records,
                                                   const pricing::Rules& rules) {
  struct stat {
    int n = 0;
    int ok = 0;
  };
  std::map<std::string, stat> counts;
  for (const auto& r : records) {
    std::string name(TrimSpace(r.ServedBy));
    if (name.empty()) continue;
    auto& s = counts[name];
    ++s.n;
    if (okStatus(r.StatusCode)) ++s.ok;
  }
  std::vector<const metering::Record*> priced;
  for (const auto& r : records) {
    int64_t tokens = r.TokensIn + r.TokensOut + r.CacheCreateTokens + r.CacheReadTokens;
    if (okStatus(r.StatusCode) && tokens > 0 && pricing::ModelPriced(r.Model)) priced.push_back(&r);
  }

  std::vector<TemplateChannel> out;
  for (const auto& e : channels) {
    TemplateChannel c;
    std::string label = e.Name.empty() ? e.ID : e.Name;
    std::string key = ToLower(TrimSpace(label));
    c.ID = e.ID;
    c.Name = label;
    c.Private = !e.ServesOnlyModelPrefix.empty() || e.ID.starts_with(relay::kLocalStackPrefix);
    c.Unhealthy = !e.Healthy && !e.LastChecked.empty();
    c.LatencyMs = e.LatencyMs;
    if (auto it = snapshot.find(e.ID); it != snapshot.end()) {
      c.Resting = it->second.Status == relay::kCircuitOpen || it->second.Status == relay::kCircuitHalfOpen;
    }
    if (auto it = counts.find(label); it != counts.end() && it->second.n > 0) {
      c.Requests = it->second.n;
      c.SuccessRate = static_cast<double>(it->second.ok) / it->second.n;
    }
    auto mult = rules.ChannelMultipliers.find(key);
    bool hasMult = mult != rules.ChannelMultipliers.end();
    bool hasCustom = std::any_of(rules.Custom.begin(), rules.Custom.end(), [&](const pricing::CustomPrice& p) {
      return ToLower(TrimSpace(p.Channel)) == key;
    });
    if (priced.size() >= static_cast<size_t>(kEvidence) && (hasMult || hasCustom)) {
      double cost = 0;
      double tokens = 0;
      for (const auto* r : priced) {
        auto [usd, ok] = pricing::CostPriced(r->Model, label, r->TokensIn, r->TokensOut, r->CacheCreateTokens,
                                             r->CacheReadTokens);
        if (ok) cost += usd;
        tokens += static_cast<double>(r->TokensIn + r->TokensOut + r->CacheCreateTokens + r->CacheReadTokens);
      }
      if (cost > 0 && tokens > 0) {
        c.PriceKnown = true;
        c.PriceIndex = cost / (tokens / 1'000'000);
        c.PriceLabel = Sprintf("按你近期的用量估算约 $%.2f / 百万 token", c.PriceIndex);
      }
    } else if (hasMult && mult->second > 0) {
      c.PriceKnown = true;
      c.PriceIndex = mult->second;
      c.PriceLabel = Sprintf("价格倍率 ×%.2f", mult->second);
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<RouteTemplate> BuildRouteTemplates(const std::vector<TemplateChannel>& channels) {
  std::vector<TemplateChannel> eligible;
  std::vector<TemplateChannel> priced;
  for (const auto& c : channels) {
    if (!c.eligible()) continue;
    eligible.push_back(c);
    if (c.PriceKnown && c.PriceIndex > 0) priced.push_back(c);
  }
  if (eligible.size() < 2) {
    return {unavailable("thrifty", true), unavailable("steady", true), unavailable("balanced", true)};
  }
  TemplateChannel best = pickSteadiest(eligible);
  RouteTemplate steady;
  steady.ID = "steady";
  steady.Rules = std::vector<relay::Rule>{preferRule("稳定：优先走最稳的渠道", best.ID)};
  steady.Notes = {"挑选依据：" + steadyReason(best) + "。", std::string(kFallbackNote), std::string(kCatchAllNote)};
  if (priced.size() < 2) return {unavailable("thrifty", false), steady, unavailable("balanced", false)};

  TemplateChannel cheap = pickCheapest(priced);
  std::string cheapText = priceText(cheap);
  RouteTemplate thrifty;
  thrifty.ID = "thrifty";
  thrifty.Rules = std::vector<relay::Rule>{preferRule("省钱：优先走最便宜的渠道", cheap.ID)};
  thrifty.Notes = {"挑选依据：" + cheapText + "，在已知价格的渠道里最低（价格相差 2% 以内的按稳定性挑）。",
                   "价格来自你在价格设置里填的渠道倍率或你近期的真实用量；渠道之间模型结构不同时仅供参考。",
                   std::string(kFallbackNote), std::string(kCatchAllNote)};

  RouteTemplate balanced;
  balanced.ID = "balanced";
  if (cheap.ID == best.ID) {
    balanced.Rules = std::vector<relay::Rule>{preferRule("均衡：最便宜的渠道同时也最稳", cheap.ID)};
    balanced.Notes = {Sprintf("「%s」既是已知价格里最便宜的，也是目前最稳的，所以不需要拆分：全部请求优先走它。", cheap.display()),
                      std::string(kFallbackNote), std::string(kCatchAllNote)};
  } else {
    relay::Rule light = preferRule("均衡：轻量对话走便宜渠道", cheap.ID);
    light.HasTools = false;
    light.MaxTokens = kLightTokens;
    balanced.Rules = std::vector<relay::Rule>{light, preferRule("均衡：工具调用与长上下文走稳定渠道", best.ID)};
    balanced.Notes = {Sprintf("上下文不到 %d token 且不带工具调用的轻量对话 → %s。", kLightTokens, cheapText),
                      Sprintf("其余请求（带工具调用或上下文较长）→ %s。", steadyReason(best)),
                      std::string(kFallbackNotePlural), std::string(kCatchAllNote)};
  }
  return {thrifty, steady, balanced};
}

}  // namespace deck::app
