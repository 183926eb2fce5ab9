#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "app/gateway/quick_setup.h"
#include "app/insights/register.h"
#include "app/profiles/register.h"
#include "app/services.h"
#include "applog/applog.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "datadir/datadir.h"

namespace deck::app {

namespace {

using Json = nlohmann::ordered_json;

struct cacheEntry {
  int64_t mod = 0;
  int64_t size = 0;
  std::string zone;
  std::vector<insight::DayBucket> days;
};

std::mutex cacheMu;
std::map<std::string, cacheEntry> sessionDaysCache;

Json StringList(const std::vector<std::string>& list) {
  Json j = Json::array();
  for (const auto& s : list) j.push_back(s);
  return j;
}

// The days the hook runtime counted, as buckets of prompts and corrections only.
std::vector<insight::DayBucket> HookBuckets(const std::vector<hookbridge::DayStats>& stats) {
  std::vector<insight::DayBucket> out;
  for (const auto& d : stats) {
    if (d.Prompts <= 0 && d.Corrections <= 0) continue;
    out.push_back({d.Date, {.Corrections = d.Corrections, .Prompts = d.Prompts}});
  }
  return out;
}

// Every day zero: what the hook runtime reports while it is not running.
std::vector<hookbridge::DayStats> ZeroHookDays(int days) {
  std::vector<hookbridge::DayStats> out;
  const Time now = Now();
  for (int k = std::max(days, 1) - 1; k >= 0; --k) out.push_back({.Date = insight::localDayBefore(now, k)});
  return out;
}

std::filesystem::path Absolute(const std::string& p, bool& ok) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  ok = !ec && !p.empty();
  return abs.lexically_normal();
}

}  // namespace

void to_json(Json& j, const WeekView& v) {
  Json days = Json::array();
  for (const auto& d : v.Days) days.push_back(insight::ToJSON(d));
  j = Json{{"enabled", v.Enabled},
           {"supported", v.Supported},
           {"supportedTools", StringList(v.SupportedTools)},
           {"unsupportedTools", StringList(v.UnsupportedTools)},
           {"hooksInstalled", v.HooksInstalled},
           {"days", std::move(days)},
           {"trend", insight::ToJSON(v.Trend)},
           {"lang", v.Lang}};
}
void from_json(const Json&, WeekView&) {}

InsightHooks DefaultInsightHooks() {
  InsightHooks h;
  h.dataDir = [] { return datadir::AppDataBaseDir(); };
  h.clock = [] { return Now(); };
  h.installedTools = [] { return InstalledToolIDs(); };
  // The hook runtime does not run inside the program yet: no entries of its
  // own are known, every day counts zero and no recent events are kept.
  h.hooksInstalled = [] { return false; };
  h.hookDayStats = ZeroHookDays;
  h.recentHookEvents = []() -> std::optional<std::vector<hookbridge::Event>> { return std::nullopt; };
  h.parse = [](const std::string& path) { return conversation::ParseFile(path); };
  h.transcriptRoots = [] { return std::vector<std::string>{conversation::claudeProjectsDir()}; };
  h.locked = [] { return teampackLocked(); };
  return h;
}

InsightHooks& InsightHooksForProcess() {
  static InsightHooks hooks = DefaultInsightHooks();
  return hooks;
}

const std::vector<std::string>& insightSupportedTools() {
  static const std::vector<std::string> tools{"claude"};
  return tools;
}

const Error& errInsightLocked() {
  static const Error& err = *new Error(
      "白标版本不能开启干预指标,请使用个人版,或联系你的经销商 / the intervention metrics cannot be enabled in a "
      "white-label build");
  return err;
}

std::string insightLang(const std::string& language) {
  const std::string l = ToLower(TrimSpace(language));
  if (l == "en" || l == "ja") return l;
  return "zh";
}

std::pair<std::vector<std::string>, std::vector<std::string>> splitInstalledTools(const std::vector<std::string>& ids) {
  std::set<std::string> supported, unsupported;
  const auto& known = insightSupportedTools();
  for (const auto& id : ids) {
    if (id.empty()) continue;
    (std::find(known.begin(), known.end(), id) != known.end() ? supported : unsupported).insert(id);
  }
  return {{supported.begin(), supported.end()}, {unsupported.begin(), unsupported.end()}};
}

std::string insightZoneName() {
  const char* tz = std::getenv("TZ");
  return tz != nullptr ? std::string("TZ=") + tz : std::string("localtime");
}

std::vector<insight::DayBucket> insightSessionDays(const conversation::ConversationMeta& row) {
  const std::string zone = insightZoneName();
  {
    std::lock_guard lock(cacheMu);
    auto it = sessionDaysCache.find(row.Path);
    if (it != sessionDaysCache.end() && it->second.mod == row.FileModTime && it->second.size == row.FileSize &&
        it->second.zone == zone) {
      return it->second.days;
    }
  }
  // Parsed outside the lock: two calls may read the same file, the later store wins.
  auto parsed = InsightHooksForProcess().parse(row.Path);
  if (parsed.error) return {};
  auto days = insight::ScanDays(parsed.events);
  std::lock_guard lock(cacheMu);
  if (sessionDaysCache.size() >= kInsightCacheEntries) sessionDaysCache.clear();
  sessionDaysCache[row.Path] = {row.FileModTime, row.FileSize, zone, days};
  return days;
}

size_t insightCacheSizeForTest() {
  std::lock_guard lock(cacheMu);
  return sessionDaysCache.size();
}

void ResetInsightCacheForTest() {
  std::lock_guard lock(cacheMu);
  sessionDaysCache.clear();
}

std::vector<insight::DayBucket> insightScanSessions(const Time& now, const std::vector<std::string>& tools) {
  conversation::Index* index = Core().conversationIndex.get();
  if (index == nullptr) return {};
  const Time windowStart = insight::localMidnightBefore(now, insight::kDailyDays - 1);
  std::vector<std::vector<insight::DayBucket>> perSession;
  int scanned = 0;
  for (const auto& tool : tools) {
    if (scanned >= kInsightMaxScanned) break;
    auto rows = index->List({.Tool = tool});
    if (!rows) continue;
    // Rows come newest activity first, so the ones left out are the older.
    for (const auto& row : *rows) {
      if (scanned >= kInsightMaxScanned) break;
      const Time ended = row.EndedAt.IsZero() ? Time::FromUnixNano(row.FileModTime) : row.EndedAt;
      if (ended.Before(windowStart)) continue;
      ++scanned;
      perSession.push_back(insightSessionDays(row));
    }
  }
  return insight::MergeBuckets(perSession);
}

WeekView InsightWeek(const std::string& language) {
  const InsightHooks& h = InsightHooksForProcess();
  WeekView v;
  v.Lang = insightLang(language);
  const std::string dir = h.dataDir();
  if (!insight::LoadConfig(dir)) return v;
  v.Enabled = true;
  const Time now = h.clock();
  std::tie(v.SupportedTools, v.UnsupportedTools) = splitInstalledTools(h.installedTools());
  v.HooksInstalled = h.hooksInstalled();
  auto transcriptDays = insightScanSessions(now, insightSupportedTools());
  v.Supported = !transcriptDays.empty() || !v.SupportedTools.empty();
  auto fresh = insight::MergeBuckets({transcriptDays, HookBuckets(h.hookDayStats(insight::kDailyDays))});
  std::vector<insight::DayBucket> stored;
  if (auto loaded = insight::LoadDaily(dir)) {
    stored = std::move(*loaded);
  } else {
    applog::Printf("insight: %v", loaded.error());
  }
  auto days = insight::MergeMax(stored, fresh);
  if (auto r = insight::SaveDaily(dir, days, now); !r) applog::Printf("insight: %v", r.error());
  v.Days = insight::FillDays(days, now, insight::kDailyDays);
  const auto half = v.Days.begin() + insight::kDailyDays / 2;
  v.Trend = insight::ComputeTrend({half, v.Days.end()}, {v.Days.begin(), half});
  return v;
}

InsightConfig InsightGetConfig() { return {insight::LoadConfig(InsightHooksForProcess().dataDir())}; }

Result<void> InsightSetConfig(bool enabled) {
  const InsightHooks& h = InsightHooksForProcess();
  if (enabled && h.locked()) return Fail(errInsightLocked());
  return insight::SaveConfig(h.dataDir(), enabled);
}

bool insightUnderRoots(const std::string& path) {
  bool ok = false;
  const auto abs = Absolute(path, ok);
  if (!ok) return false;
  for (const auto& root : InsightHooksForProcess().transcriptRoots()) {
    if (root.empty()) continue;
    bool rootOK = false;
    const auto base = Absolute(root, rootOK);
    if (!rootOK) continue;
    const auto rel = abs.lexically_relative(base);
    if (rel.empty() || rel.is_absolute()) continue;
    const std::string r = rel.generic_string();
    if (r == "." || r == ".." || r.starts_with("../")) continue;
    return true;
  }
  return false;
}

bool insightSmallFile(const std::string& path) {
  // Not followed through links: a link inside the projects folder may point anywhere.
  auto st = Lstat(path);
  return st && st->IsRegular() && st->size <= kInsightMaxTranscriptBytes;
}

std::optional<std::string> insightTranscriptPath(const hookbridge::Event& e) {
  if (!e.TranscriptPath.empty() && insightUnderRoots(e.TranscriptPath) && insightSmallFile(e.TranscriptPath)) {
    return e.TranscriptPath;
  }
  conversation::Index* index = Core().conversationIndex.get();
  if (index == nullptr || e.SessionID.empty()) return std::nullopt;
  auto row = index->Get(conversation::Tool::kClaude, e.SessionID);
  if (!row || !insightSmallFile(row->Path)) return std::nullopt;
  return row->Path;
}

std::optional<hookbridge::FrictionScore> insightFriction(const hookbridge::Event& e) {
  const InsightHooks& h = InsightHooksForProcess();
  if (!insight::LoadConfig(h.dataDir())) return std::nullopt;
  auto path = insightTranscriptPath(e);
  if (!path) return std::nullopt;
  auto parsed = h.parse(*path);
  if (parsed.error) return std::nullopt;
  insight::Counts counts = insight::ScanInterventions(parsed.events);
  if (!e.SessionID.empty()) {
    if (auto recent = h.recentHookEvents()) {
      for (const auto& r : *recent) {
        if (r.SessionID != e.SessionID || r.Name != "UserPromptSubmit") continue;
        counts.Prompts++;
        if (r.Correction) counts.Corrections++;
      }
    }
  }
  insight::FrictionScore s = insight::Friction(counts);
  return hookbridge::FrictionScore{static_cast<int>(s.Score), s.Triggered, s.Reasons};
}

}  // namespace deck::app
