// The usage digest: a short report of the requests through the gateway over
// the last few days, compared with the period before. A pure function of the
// metering store's summaries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "metering/metering.h"

namespace deck::routine {

struct Digest {
  std::string Title;
  std::string Body;
  double CostUSD = 0;
  int64_t Calls = 0;
};

void to_json(nlohmann::ordered_json& j, const Digest& d);

Digest BuildDigest(const std::vector<metering::DailySummary>& days, const std::vector<metering::ModelSummary>& models,
                   int n, const Time& now);
std::string fmtTokens(int64_t n);
std::string pctChange(double current, double previous);
metering::DailySummary sumDays(const std::vector<metering::DailySummary>& days, std::size_t from, std::size_t to);

}  // namespace deck::routine
