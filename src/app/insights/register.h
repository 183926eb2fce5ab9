// The insights area: the 14-day view of interventions (interrupts,
// rejected and failed tool calls, corrections) over the Claude Code
// transcripts of the conversation index and the hook runtime's day counts,
// the on/off setting, and the friction score the hook runtime asks for when
// a session ends.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bindings.h"
#include "bind/bind.h"
#include "conversation/index.h"
#include "hookbridge/dispatcher.h"
#include "hookbridge/event.h"
#include "insight/files.h"
#include "insight/stats.h"

namespace deck::app {

Result<void> RegisterInsightsBindings(bind::BindingTable& table);

// The page's view of the last 14 local days, oldest first.
struct WeekView {
  bool Enabled = false;
  bool Supported = false;
  std::vector<std::string> SupportedTools;
  std::vector<std::string> UnsupportedTools;
  bool HooksInstalled = false;
  std::vector<insight::DayBucket> Days;
  insight::WeekTrend Trend;
  std::string Lang = "zh";
};
void to_json(nlohmann::ordered_json& j, const WeekView& v);
void from_json(const nlohmann::ordered_json& j, WeekView& v);

struct InsightConfig {
  bool enabled = false;
  static constexpr std::string_view kTsName = "InsightConfig";
  static constexpr auto Fields() { return std::tuple{bind::Field("enabled", &InsightConfig::enabled)}; }
};

// Whatever the view and the friction score read, replaceable for tests.
struct InsightHooks {
  std::function<std::string()> dataDir;
  std::function<Time()> clock;
  std::function<std::vector<std::string>()> installedTools;
  // Whether the agent's settings hold the hook bridge's own entries; false
  // while the bridge cannot tell.
  std::function<bool()> hooksInstalled;
  // The hook runtime's counts of the last n local days, oldest first.
  std::function<std::vector<hookbridge::DayStats>(int days)> hookDayStats;
  // The hook runtime's kept recent events, or none when it is not running.
  std::function<std::optional<std::vector<hookbridge::Event>>()> recentHookEvents;
  std::function<conversation::ParseResult(const std::string& path)> parse;
  std::function<std::vector<std::string>()> transcriptRoots;
  // The white-label lock.
  std::function<bool()> locked;
};
InsightHooks& InsightHooksForProcess();
InsightHooks DefaultInsightHooks();

// The tool ids whose transcripts are counted.
const std::vector<std::string>& insightSupportedTools();
inline constexpr int kInsightMaxScanned = 400;
inline constexpr size_t kInsightCacheEntries = 512;
inline constexpr int64_t kInsightMaxTranscriptBytes = 64 * 1024 * 1024;

WeekView InsightWeek(const std::string& language);
InsightConfig InsightGetConfig();
Result<void> InsightSetConfig(bool enabled);

// "白标版本不能开启干预指标,请使用个人版,或联系你的经销商 / the intervention metrics cannot be enabled in a white-label build".
const Error& errInsightLocked();

// The friction callback for the hook dispatcher's SetFrictionHook.
std::optional<hookbridge::FrictionScore> insightFriction(const hookbridge::Event& e);

// Steps of the view, exposed for tests.
std::string insightLang(const std::string& language);
std::pair<std::vector<std::string>, std::vector<std::string>> splitInstalledTools(const std::vector<std::string>& ids);
std::vector<insight::DayBucket> insightScanSessions(const Time& now, const std::vector<std::string>& tools);
std::vector<insight::DayBucket> insightSessionDays(const conversation::ConversationMeta& row);
std::optional<std::string> insightTranscriptPath(const hookbridge::Event& e);
bool insightUnderRoots(const std::string& path);
bool insightSmallFile(const std::string& path);
// The zone name the session-days cache is keyed by: the TZ in force.
std::string insightZoneName();
size_t insightCacheSizeForTest();
void ResetInsightCacheForTest();

}  // namespace deck::app
