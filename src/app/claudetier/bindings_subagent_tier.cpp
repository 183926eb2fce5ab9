// The cheaper subagent model: suggested among the tiers calibration wrote
// (the only models known to be served), priced by output tokens.
#include <cmath>

#include "app/claudetier/register.h"
#include "appfiles/claude_settings.h"
#include "base/fmt.h"
#include "pricing/pricing.h"

namespace deck::bind {

std::string TsRecord<app::calibration::SubagentTierSuggestion>::Declaration() {
  return "export interface SubagentTierSuggestion {\n  available: boolean\n  current: string\n  suggested?: string\n"
         "  savingPct: number\n  reason: string\n  message: string\n}\n";
}

}  // namespace deck::bind

namespace deck::app::calibration {

namespace {

using Json = bind::Json;

constexpr std::string_view kSubagentKey = "CLAUDE_CODE_SUBAGENT_MODEL";

double outputPrice(std::string_view model) { return pricing::Resolve(model, "").price.OutputPerMTok; }

SubagentTierSuggestion answer(std::string reason, std::string message) {
  SubagentTierSuggestion s;
  s.Reason = std::move(reason);
  s.Message = std::move(message);
  return s;
}

std::string valueOf(const TierMap& tiers, std::string_view key) {
  auto it = tiers.find(std::string(key));
  return it == tiers.end() ? "" : it->second;
}

}  // namespace

void to_json(Json& j, const SubagentTierSuggestion& s) {
  j = Json::object();
  j["available"] = s.Available;
  j["current"] = s.Current;
  if (!s.Suggested.empty()) j["suggested"] = s.Suggested;
  j["savingPct"] = s.SavingPct;
  j["reason"] = s.Reason;
  j["message"] = s.Message;
}

SubagentTierSuggestion cheaperSubagentModel(const TierMap& tiers) {
  std::string current = valueOf(tiers, kSubagentKey);
  if (current.empty()) current = valueOf(tiers, "model");
  if (current.empty())
    return answer("not_calibrated", "尚未校准 Quarn 线路,先运行「线路实测」再切换子 agent 模型");
  const double base = outputPrice(current);
  double best = base;
  std::string suggested;
  for (auto key : kSubagentCandidateKeys) {
    const std::string model = valueOf(tiers, key);
    if (model.empty() || model == current) continue;
    if (const double price = outputPrice(model); price < best) {
      best = price;
      suggested = model;
    }
  }
  if (suggested.empty()) {
    auto s = answer("already_cheapest", "子 agent 已在用实测可用档位中最便宜的模型");
    s.Current = current;
    return s;
  }
  SubagentTierSuggestion s;
  s.Available = true;
  s.Current = current;
  s.Suggested = suggested;
  s.SavingPct = base > 0 ? std::round((1 - best / base) * 1000) / 10 : 0;
  s.Reason = "ok";
  s.Message = Sprintf("子 agent 从 %s 切到 %s,输出单价约降 %.0f%%(估算)", current, suggested, s.SavingPct);
  return s;
}

SubagentTierSuggestion SuggestCheaperSubagentModel() {
  const appfiles::ClaudeSettings settings{claudeSettingsPath()};
  auto conn = settings.ReadGatewayEnv();
  if (!conn) return answer("config_error", conn.error().message());
  if (!throughGateway(*conn))
    return answer("no_gateway", "Quarn 未接入网关,子 agent 模型由官方账号决定");
  auto tiers = settings.ReadModelTiers();
  if (!tiers) return answer("config_error", tiers.error().message());
  return cheaperSubagentModel(*tiers);
}

Result<void> ApplySubagentModel(const std::string& model) {
  const std::string path = claudeSettingsPath();
  auto written = writeTiersAudited(path, [&](const appfiles::ClaudeSettings::TierState& now)
                                               -> Result<std::optional<TierMap>> {
    const TierMap& old = now.tiers;
    bool tested = false;
    for (auto key : kSubagentCandidateKeys) tested = tested || (!model.empty() && valueOf(old, key) == model);
    if (!tested) return Fail(Errorf("%q 不是已实测可用的档位模型,请先运行线路实测", model));
    if (valueOf(old, kSubagentKey) == model) return std::optional<TierMap>{};
    // The writer would leave a value of another kind in place: say so rather
    // than report a switch that did not happen.
    if (now.foreign.contains(std::string(kSubagentKey)))
      return Fail(Errorf("%s 的现有值不是文本,已保留未改", kSubagentKey));
    TierMap next = old;
    next[std::string(kSubagentKey)] = model;
    return std::optional<TierMap>(std::move(next));
  });
  if (!written) return Fail(written.error());
  return {};
}

}  // namespace deck::app::calibration
