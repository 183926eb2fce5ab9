/*
 * Keeps the balance query settings of each channel in a map by channel id and mirrors them to a
 * JSON file. OpenConfig fills the map from the file. Each change then runs under mu_: it alters
 * the map, rewrites the whole file through flushLocked and puts the old entries back if the write
 * fails, so memory does not run ahead of the disk. With an empty path the store lives in memory
 * only.
 */
#include "balancehist/channel.h"

#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "balancehist/statefile.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace deck::balancehist {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kLimitMsg = "最多为 %d 个渠道配置余额查询:请先清除不再使用的渠道配置";

// Drops the fraction, so update times are kept in whole seconds.
Time stamp(Time now) { return Time::FromUnix(now.Unix()); }

// One record of the file; a field of the wrong type makes the whole file undecodable.
std::optional<ChannelConfig> decodeRecord(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  ChannelConfig c;
  // This and the two helpers below return false only for a wrong type. A missing or null field
  // passes and leaves the default in place.
  auto str = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto boolean = [&](const char* key, bool& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  auto number = [&](const char* key, double& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number()) return false;
    out = it->get<double>();
    return true;
  };
  std::string updated;
  if (!str("channelId", c.ChannelID) || !str("url", c.URL) || !str("path", c.Path) || !boolean("watch", c.Watch) ||
      !number("lowBelow", c.LowBelow) || !number("runwayDays", c.RunwayDays) || !boolean("planAlert", c.PlanAlert) ||
      !str("updatedAt", updated)) {
    return std::nullopt;
  }
  // A string that is not a valid time rejects the record, while a missing or null one keeps the
  // default.
  if (auto it = j.find("updatedAt"); it != j.end() && it->is_string()) {
    auto t = ParseRFC3339(updated);
    if (!t) return std::nullopt;
    c.UpdatedAt = *t;
  }
  return c;
}

}  // namespace

// Lengths here count bytes, so an id of three-byte characters reaches the limit after 42 of them.
Result<void> ValidChannelID(std::string_view id) {
  if (id.empty()) return Fail("渠道 ID 为空:请重新选择渠道后重试");
  if (id.size() > 128) return Fail("渠道 ID 过长:请重新选择渠道后重试");
  if (Contains(id, "|")) return Fail("渠道 ID 含有非法字符:请重新选择渠道后重试");
  return {};
}

Result<void> Validate(const ChannelConfig& c) {
  if (auto ok = ValidChannelID(c.ChannelID); !ok) return ok;
  if (c.URL.size() > 2048) return Fail("余额查询地址过长:请检查是否粘贴错了");
  // Counted in code points, unlike the address above, which is counted in bytes.
  if (RuneCount(c.Path) > 512) return Fail(Sprintf("取值表达式过长(超过 %d 个字符):请精简后重试", 512));
  // Written as a negated range so that NaN is refused too: it fails every comparison, and a plain
  // check for below 0 or above the maximum would let it through.
  if (!(c.LowBelow >= 0 && c.LowBelow <= 1e9)) return Fail("余额下限必须是 0 或正数:填 0 表示不提醒");
  if (!(c.RunwayDays >= 0 && c.RunwayDays <= 365)) {
    return Fail(Sprintf("预计剩余天数必须在 0 到 %d 之间:填 0 表示不提醒", 365));
  }
  return {};
}

// Empty texts, zero thresholds and a plan alert that is off are left out; decodeRecord accepts
// their absence. The watch flag is written even when false.
Json ToJSON(const ChannelConfig& c) {
  Json j = Json::object();
  j["channelId"] = c.ChannelID;
  if (!c.URL.empty()) j["url"] = c.URL;
  if (!c.Path.empty()) j["path"] = c.Path;
  j["watch"] = c.Watch;
  if (c.LowBelow != 0) j["lowBelow"] = c.LowBelow;
  if (c.RunwayDays != 0) j["runwayDays"] = c.RunwayDays;
  if (c.PlanAlert) j["planAlert"] = true;
  j["updatedAt"] = FormatRFC3339Nano(c.UpdatedAt);
  return j;
}

std::shared_ptr<ConfigStore> OpenConfig(const std::string& path) {
  auto store = std::make_shared<ConfigStore>(path);
  if (path.empty()) return store;
  std::vector<ChannelConfig> records;
  auto decode = [&](const Json& doc) {
    auto ch = doc.find("channels");
    // A document without channels is a valid empty configuration, not a decoding failure.
    if (ch == doc.end() || ch->is_null()) return true;
    if (!ch->is_array()) return false;
    for (const auto& item : *ch) {
      auto c = decodeRecord(item);
      if (!c) return false;
      records.push_back(std::move(*c));
    }
    return true;
  };
  stateLoad loaded = loadState(
      path, "读取余额配置失败:", "。检查数据目录权限后重启可恢复",
      "余额配置文件无法解析,已改名为 balance-channels.json.corrupt 保留,请重新填写各渠道的查询设置", decode);
  // Set without the lock, as no other thread can hold the new store yet.
  store->load_err_ = loaded.err;
  store->unreadable_ = loaded.unreadable;
  // After a load error the store starts empty, even if decode had collected some records before it
  // failed.
  if (!loaded.err.empty()) return store;
  for (auto& c : records) {
    // A record of the right types but with values out of range is skipped alone, and the next
    // write leaves it out of the file.
    if (!Validate(c)) continue;
    // At the cap new ids are skipped, but a repeated id still replaces its earlier record, so the
    // last one wins.
    if (store->records_.size() >= kMaxChannelConfigs && !store->records_.contains(c.ChannelID)) continue;
    store->records_[c.ChannelID] = std::move(c);
  }
  return store;
}

std::string ConfigStore::LoadErr() const {
  std::lock_guard lock(mu_);
  return load_err_;
}

// Returns a copy, so the caller holds nothing that a later change to the map could invalidate. The
// flag tells an unknown id from a record of defaults.
std::pair<ChannelConfig, bool> ConfigStore::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return {ChannelConfig{}, false};
  return {it->second, true};
}

std::vector<ChannelConfig> ConfigStore::All() const {
  std::lock_guard lock(mu_);
  std::vector<ChannelConfig> out;
  for (const auto& [id, c] : records_) out.push_back(c);
  return out;
}

// The caller must hold mu_ and must undo its change to the map when this fails.
Result<void> ConfigStore::flushLocked() {
  if (path_.empty()) return {};
  // Replacing a file that could not be read would lose what a restart is promised to recover.
  if (unreadable_) return Fail(load_err_);
  Json channels = Json::array();
  for (const auto& [id, c] : records_) channels.push_back(ToJSON(c));
  Json doc = Json::object();
  doc["version"] = 1;
  doc["channels"] = channels;
  return writeCompact(path_, doc, "保存余额配置失败:%w。请检查数据目录是否可写、磁盘是否已满");
}

// The incoming PlanAlert value is ignored: an existing record keeps its own and a new one starts
// with it off, so saving the form cannot flip what SetPlanAlert set.
Result<void> ConfigStore::PutKeepPlanAlert(ChannelConfig c, Time now) {
  // Trimmed before validation, so the length limits apply to what is stored.
  c.URL = std::string(TrimSpace(c.URL));
  c.Path = std::string(TrimSpace(c.Path));
  if (auto ok = Validate(c); !ok) return ok;
  std::lock_guard lock(mu_);
  auto it = records_.find(c.ChannelID);
  std::optional<ChannelConfig> previous;
  if (it != records_.end()) previous = it->second;
  // The cap stops new ids only; a full store can still update its records.
  if (!previous && records_.size() >= kMaxChannelConfigs) {
    return Fail(Sprintf(kLimitMsg, static_cast<int>(kMaxChannelConfigs)));
  }
  c.PlanAlert = previous ? previous->PlanAlert : false;
  c.UpdatedAt = stamp(now);
  // Copied because c is moved into the map next, and the rollback still needs the id.
  std::string id = c.ChannelID;
  records_[id] = std::move(c);
  if (auto written = flushLocked(); !written) {
    if (previous) {
      records_[id] = *previous;
    } else {
      records_.erase(id);
    }
    return written;
  }
  return {};
}

Result<void> ConfigStore::SetPlanAlert(std::string_view id, bool on, Time now) {
  if (auto ok = ValidChannelID(id); !ok) return ok;
  std::lock_guard lock(mu_);
  auto it = records_.find(id);
  std::optional<ChannelConfig> previous;
  if (it != records_.end()) previous = it->second;
  // Turning it off for an unknown channel, or setting the value it already has, succeeds without a
  // write, a new record or a changed update time.
  if ((!previous && !on) || (previous && previous->PlanAlert == on)) return {};
  if (!previous && records_.size() >= kMaxChannelConfigs) {
    return Fail(Sprintf(kLimitMsg, static_cast<int>(kMaxChannelConfigs)));
  }
  // Turning it on for an unknown channel creates a record with default settings, which counts
  // towards the cap.
  ChannelConfig c = previous.value_or(ChannelConfig{});
  c.ChannelID = std::string(id);
  c.PlanAlert = on;
  c.UpdatedAt = stamp(now);
  records_[c.ChannelID] = c;
  if (auto written = flushLocked(); !written) {
    if (previous) {
      records_[c.ChannelID] = *previous;
    } else {
      records_.erase(c.ChannelID);
    }
    return written;
  }
  return {};
}

Result<void> ConfigStore::Delete(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return {};
  // Copied before the erase, which invalidates the iterator, so that a failed write can restore
  // it.
  ChannelConfig previous = it->second;
  records_.erase(it);
  if (auto written = flushLocked(); !written) {
    records_[previous.ChannelID] = previous;
    return written;
  }
  return {};
}

// Removes each record whose id is not in keep, so an empty set clears the store. One write covers
// all removals, which makes them succeed or fail together.
Result<int> ConfigStore::Prune(const std::set<std::string, std::less<>>& keep) {
  std::lock_guard lock(mu_);
  std::vector<ChannelConfig> removed;
  for (auto it = records_.begin(); it != records_.end();) {
    if (keep.contains(it->first)) {
      ++it;
      continue;
    }
    removed.push_back(it->second);
    it = records_.erase(it);
  }
  // Nothing changed, so the file is left alone.
  if (removed.empty()) return 0;
  if (auto written = flushLocked(); !written) {
    // Puts back all removed records, since the file still lists them.
    for (auto& c : removed) records_[c.ChannelID] = std::move(c);
    return Fail(written.error());
  }
  return static_cast<int>(removed.size());
}

}  // namespace deck::balancehist
