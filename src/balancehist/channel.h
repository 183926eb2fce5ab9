// Per-channel balance settings (custom endpoint, watch toggle, thresholds, plan-reset alert) in
// `balance-channels.json`, and the channel id rule every balance store shares. No API key is
// ever stored here.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace deck::balancehist {

inline constexpr size_t kMaxChannelConfigs = 256;

// Not empty, at most 128 bytes, no "|" (the separator of the history's keys).
Result<void> ValidChannelID(std::string_view id);

struct ChannelConfig {
  std::string ChannelID;
  std::string URL;
  std::string Path;
  bool Watch = false;
  double LowBelow = 0;
  double RunwayDays = 0;
  bool PlanAlert = false;
  Time UpdatedAt;

  bool operator==(const ChannelConfig&) const = default;
};

nlohmann::ordered_json ToJSON(const ChannelConfig& c);

Result<void> Validate(const ChannelConfig& c);

class ConfigStore {
 public:
  explicit ConfigStore(std::string path) : path_(std::move(path)) {}

  std::string LoadErr() const;
  std::pair<ChannelConfig, bool> Get(std::string_view id) const;
  // Every stored record, sorted by channel id.
  std::vector<ChannelConfig> All() const;
  // Stores the record but keeps the stored plan-alert toggle (off for a new record).
  Result<void> PutKeepPlanAlert(ChannelConfig c, Time now);
  Result<void> SetPlanAlert(std::string_view id, bool on, Time now);
  Result<void> Delete(std::string_view id);
  // Removes the records of channels not in `keep`; the number removed.
  Result<int> Prune(const std::set<std::string, std::less<>>& keep);

 private:
  friend std::shared_ptr<ConfigStore> OpenConfig(const std::string& path);
  Result<void> flushLocked();

  mutable std::mutex mu_;
  std::string path_;
  std::map<std::string, ChannelConfig, std::less<>> records_;
  std::string load_err_;
  bool unreadable_ = false;  // the file exists but could not be read: nothing may replace it
};

// Reads the file once; problems are kept as the load error. Never null.
std::shared_ptr<ConfigStore> OpenConfig(const std::string& path);

}  // namespace deck::balancehist
