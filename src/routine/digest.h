// The usage digest: a short report of the requests through the gateway over
// the last few days, compared with the period before. A pure function of the
// metering store's summaries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

// lang "en" writes the digest in English, anything else in Chinese.
Digest BuildDigest(const std::vector<metering::DailySummary>& days, const std::vector<metering::ModelSummary>& models,
                   int n, const Time& now, std::string_view lang = "zh");
std::string fmtTokens(int64_t n);
std::string pctChange(double current, double previous, bool en = false);
metering::DailySummary sumDays(const std::vector<metering::DailySummary>& days, std::size_t from, std::size_t to);

}  // namespace deck::routine
