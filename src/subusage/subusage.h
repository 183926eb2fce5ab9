// Five-hour subscription windows over the Claude Code agent's transcripts:
// the window in progress, the last seven days' windows, the burn rate, the
// projected end-of-window total and a P90 baseline of recent windows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"

namespace deck::subusage {

struct usageEntry {
  std::string dedupeKey;
  Time timestamp;
  std::string model;
  int64_t input = 0;
  int64_t output = 0;
  int64_t cacheCreate = 0;
  int64_t cacheRead = 0;

  int64_t total() const { return input + output + cacheCreate + cacheRead; }
};

struct WindowUsage {
  Time Start;
  Time End;
  int64_t TotalTokens = 0;
  double CostUSD = 0;
  std::map<std::string, int64_t> ByModel;
  int MessageCount = 0;
};

struct Report {
  std::optional<WindowUsage> Active;
  std::vector<WindowUsage> History;  // written as null when empty
  double BurnRateTokensPerMin = 0;
  int64_t ProjectedWindowTotal = 0;
  int64_t BaselineP90Tokens = 0;
  int64_t ManualLimitTokens = 0;
  int ScannedFiles = 0;
};
nlohmann::ordered_json ToJSON(const WindowUsage& w);
nlohmann::ordered_json ToJSON(const Report& r);

// The projects folder under the agent's configuration folder
// (CLAUDE_CONFIG_DIR, else ~/.claude); empty when neither is known.
std::string claudeProjectsDir();

Report Generate(int64_t manual_limit);
Report generateFrom(const std::string& folder, int64_t manual_limit, const Time& now);

std::vector<std::string> usageFiles(const std::string& folder);
std::vector<usageEntry> parseUsageFile(const std::string& path);
std::pair<std::vector<usageEntry>, int> scanEntries(const std::string& folder);
std::vector<WindowUsage> bucketIntoWindows(std::vector<usageEntry> entries);
double burnRate(const std::vector<usageEntry>& entries, const Time& now, const WindowUsage& active);
int64_t p90TotalTokens(const std::vector<WindowUsage>& windows);

}  // namespace deck::subusage
