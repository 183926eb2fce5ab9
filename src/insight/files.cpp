/*
 * Loads and saves two small JSON files in the data folder: the on/off switch and the daily counts.
 * Both saves go through Write, which encodes first, then creates the folder, then writes, so a
 * document that cannot be encoded touches nothing on disk. The loads treat trouble differently:
 * the switch falls back to off in silence, while the counts report damage and accept a missing
 * file as an empty list.
 */
#include "insight/files.h"

#include <algorithm>
#include <set>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"

namespace deck::insight {

namespace {

using Json = nlohmann::ordered_json;

constexpr uint32_t kFileMode = 0600;

// dump throws when a string is not valid UTF-8; the exception becomes a Result here so that
// callers deal with one kind of failure.
Result<std::string> Encode(const Json& j) {
  try {
    return j.dump(2);
  } catch (const Json::exception& e) {
    return Fail(Error(e.what()));
  }
}

Result<void> Write(std::string_view dataDir, std::string_view name, const Json& doc, const char* encodeErr,
                   const char* writeErr) {
  auto data = Encode(doc);
  if (!data) return Fail(Errorf(encodeErr, data.error()));
  if (auto r = MkdirAll(dataDir, 0755); !r) return Fail(Errorf("无法创建数据目录,请检查磁盘权限后重试: %w", r.error()));
  if (auto r = atomicfile::WriteFile(JoinPath(dataDir, name), *data + "\n", kFileMode); !r) {
    return Fail(Errorf(writeErr, r.error()));
  }
  return {};
}

}  // namespace

bool LoadConfig(std::string_view dataDir) {
  auto data = ReadFile(JoinPath(dataDir, kConfigFileName));
  if (!data) return false;
  auto doc = Json::parse(*data, nullptr, false);
  // With exceptions turned off, parse hands back a discarded value for bad text.
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto it = doc.find("enabled");
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

Result<void> SaveConfig(std::string_view dataDir, bool enabled) {
  return Write(dataDir, kConfigFileName, Json{{"enabled", enabled}}, "干预指标设置序列化失败: %w",
               "保存干预指标设置失败,请检查磁盘空间与权限后重试: %w");
}

Result<std::vector<DayBucket>> LoadDaily(std::string_view dataDir) {
  auto data = ReadFile(JoinPath(dataDir, kDailyFileName));
  if (!data) {
    if (data.error().Is(ErrNotExist())) return std::vector<DayBucket>{};
    return Fail(Errorf("读取干预指标快照失败: %w", data.error()));
  }
  Json doc;
  try {
    doc = Json::parse(*data);
  } catch (const Json::exception& e) {
    return Fail(Errorf("干预指标快照已损坏,下次刷新会重新生成: %w", Error(e.what())));
  }
  std::vector<DayBucket> days;
  if (!doc.is_object()) return Fail(Errorf("干预指标快照已损坏,下次刷新会重新生成: %w", Error("not an object")));
  auto it = doc.find("days");
  // An absent or null list means no days, but a value of another type is reported as damage.
  if (it == doc.end() || it->is_null()) return days;
  if (!it->is_array()) return Fail(Errorf("干预指标快照已损坏,下次刷新会重新生成: %w", Error("days is not a list")));
  for (const auto& item : *it) {
    auto b = DayBucketFromJSON(item);
    if (!b) return Fail(Errorf("干预指标快照已损坏,下次刷新会重新生成: %w", Error("a day is not an object")));
    days.push_back(std::move(*b));
  }
  return days;
}

Result<void> SaveDaily(std::string_view dataDir, const std::vector<DayBucket>& buckets, const Time& now) {
  std::set<std::string> kept;
  for (int k = 0; k < kDailyDays; ++k) kept.insert(localDayBefore(now, k));
  std::vector<DayBucket> days;
  for (const auto& b : buckets) {
    if (kept.contains(b.Date)) days.push_back(b);
  }
  // Dates written YYYY-MM-DD sort as text in calendar order. Buckets with equal dates are not
  // merged; the stable sort keeps them in input order.
  std::stable_sort(days.begin(), days.end(), [](const DayBucket& a, const DayBucket& b) { return a.Date < b.Date; });
  Json list = Json::array();
  for (const auto& b : days) list.push_back(ToJSON(b));
  return Write(dataDir, kDailyFileName, Json{{"version", 1}, {"days", std::move(list)}}, "干预指标快照序列化失败: %w",
               "保存干预指标快照失败,请检查磁盘空间与权限后重试: %w");
}

}  // namespace deck::insight
