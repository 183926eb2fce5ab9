// Where recent gateway spending is wasted: small tasks on premium models,
// long contexts that miss the prompt cache, rate limits and upstream errors,
// very large contexts. A pure function over usage records and prices.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "metering/metering.h"

namespace deck::costadvisor {

struct Finding {
  std::string Kind;
  std::string Title;
  std::string Detail;
  // The same two in English, for the English page.
  std::string TitleEn;
  std::string DetailEn;
  double SavingsUSD = 0;
  int Count = 0;
  std::string Model;
  std::string Alternative;
  std::string Action;
};

struct Report {
  int Days = 0;
  int Requests = 0;
  double TotalUSD = 0;
  double SavingsUSD = 0;
  std::vector<Finding> Findings;
  Time GeneratedAt;
};
nlohmann::ordered_json ToJSON(const Finding& f);
nlohmann::ordered_json ToJSON(const Report& r);

Report Analyze(const std::vector<metering::Record>& records, int days, const Time& now);

}  // namespace deck::costadvisor
