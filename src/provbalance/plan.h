// Coding-plan quota readers: for a subscription key limited by usage windows rather than money,
// ask the vendor's quota route and turn its answer into windows (how much is used, when each
// resets). The routes are the vendors' own undocumented ones, so every reading is unofficial.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/time.h"
#include "base/url.h"
#include "provbalance/balance.h"

namespace deck::provbalance {

struct PlanWindow {
  std::string ID;
  std::string Name;
  double Used = 0;
  std::optional<Time> ResetsAt;
  int64_t SpanSecs = 0;
  bool Aside = false;
  double Amount = 0;
  double Limit = 0;
  std::string Unit;
};

struct PlanResult {
  bool Supported = false;
  std::string Vendor;
  bool Sure = false;
  bool Unofficial = true;
  bool OK = false;
  std::string Plan;
  std::vector<PlanWindow> Windows;
  std::string Err;
  Time CheckedAt;

  bool Visible() const;
};

nlohmann::ordered_json ToJSON(const PlanWindow& w);
nlohmann::ordered_json ToJSON(const PlanResult& r);

// A reader's failure: the vendor's own refusal text, or an answer of an unexpected shape.
struct planReadErr {
  bool vendor = false;  // false: the shape error ("plan reply shape")
  std::string msg;      // the vendor's text, tidied by clip
};

struct planRead {
  std::string plan;
  std::vector<PlanWindow> windows;
};

using planReader = std::function<std::expected<planRead, planReadErr>(std::string_view body, Time now)>;

struct planSource {
  std::string vendor;
  std::vector<std::string> hosts;
  // The quota path for a parsed base URL, or nullopt: no source.
  std::function<std::optional<std::string>(const URL&)> path;
  bool bearer = true;
  std::function<bool(const URL&)> sure;  // absent: never sure
  planReader read;
};

// The source for a base URL, the full quota URL, and whether there is one.
std::optional<std::pair<planSource, std::string>> planSourceFor(std::string_view base_url);
bool PlanSupported(std::string_view base_url);

// Never fails: every outcome is in the result.
PlanResult CheckPlan(const Context& ctx, const HTTPClient* client, std::string_view base_url, std::string_view key);

std::expected<planRead, planReadErr> readZhipuPlan(std::string_view body, Time now);
std::expected<planRead, planReadErr> readKimiPlan(std::string_view body, Time now);
std::expected<planRead, planReadErr> readMiniMaxPlan(std::string_view body, Time now);
std::expected<planRead, planReadErr> readOllamaPlan(std::string_view body, Time now);

// The used count of a MiniMax bucket, judged against its remaining percent.
std::optional<double> miniMaxCount(std::optional<double> count, std::optional<double> total,
                                   std::optional<double> remaining);

std::pair<std::string, std::string> spanName(std::chrono::seconds span);
Time epochTime(int64_t v);
std::vector<PlanWindow> sanitizeWindows(std::vector<PlanWindow> windows);
std::vector<PlanWindow> uniqueIDs(std::vector<PlanWindow> windows);
std::string scrub(std::string text, std::string_view key);
std::string clip(std::string_view text);
double clampPct(double v);

}  // namespace deck::provbalance
