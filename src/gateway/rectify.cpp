#include "gateway/rectify.h"

#include <optional>

#include "base/rawjson.h"
#include "base/strings.h"

namespace deck::gateway {

namespace {

constexpr double kMaxTokensCap = 64000;
constexpr double kBudgetCap = 32000;
constexpr int64_t kMaxTokensFloor = 32001;

// A decoded object keeps one member per name, the last one given, as a
// decoder into a map would; the resend is written from that view.
void dedupe(json::Value& v) {
  if (v.is_array()) {
    for (auto& e : v.items()) dedupe(e);
    return;
  }
  if (!v.is_object()) return;
  std::vector<json::Member> kept;
  auto& ms = v.members();
  for (size_t i = 0; i < ms.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < ms.size() && !later; ++j) later = ms[j].key == ms[i].key;
    if (later) continue;
    dedupe(ms[i].value);
    kept.push_back(std::move(ms[i]));
  }
  ms = std::move(kept);
}

std::optional<double> number(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->Float64();
}

}  // namespace

bool ShouldRectifyThinkingBudget(std::string_view errorText) {
  const std::string t = ToLower(errorText);
  return Contains(t, "budget_tokens") && (Contains(t, "thinking") || Contains(t, "max_tokens"));
}

RectifiedBody RectifyThinkingBudget(std::string_view body) {
  RectifiedBody out{std::string(body), false};
  auto parsed = json::ParseValue(body);
  if (!parsed || !parsed->is_object()) return out;
  json::Value root = std::move(*parsed);
  dedupe(root);

  bool changed = false;
  const std::optional<double> maxTokens = number(root.Find("max_tokens"));
  if (maxTokens && *maxTokens > kMaxTokensCap) {
    root.Set("max_tokens", json::Value::Int(static_cast<int64_t>(kMaxTokensCap)));
    changed = true;
  }
  if (json::Value* thinking = root.Find("thinking"); thinking != nullptr && thinking->is_object()) {
    if (auto budget = number(thinking->Find("budget_tokens")); budget && *budget > kBudgetCap) {
      thinking->Set("budget_tokens", json::Value::Int(static_cast<int64_t>(kBudgetCap)));
      changed = true;
    }
    if (root.Find("max_tokens") == nullptr) {
      root.Set("max_tokens", json::Value::Int(kMaxTokensFloor));
      changed = true;
    } else if (maxTokens && *maxTokens <= kBudgetCap) {
      root.Set("max_tokens", json::Value::Int(kMaxTokensFloor));
      changed = true;
    }
  }
  if (!changed) return out;
  out.body = json::Encode(root, {.sort_keys = true, .escape_html = true, .float64_numbers = true});
  out.changed = true;
  return out;
}

}  // namespace deck::gateway
