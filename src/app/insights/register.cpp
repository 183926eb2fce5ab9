#include "app/insights/register.h"

namespace deck::bind {

template <>
struct TsRecord<app::WeekView> {
  static constexpr std::string_view kName = "InsightWeekView";
  static std::string Declaration() {
    return "export interface InsightCounts {\n"
           "  interrupts: number\n"
           "  toolRejects: number\n"
           "  toolErrors: number\n"
           "  corrections: number\n"
           "  prompts: number\n"
           "  turns: number\n"
           "  toolCalls: number\n"
           "  sessions: number\n"
           "}\n"
           "export interface InsightDay extends InsightCounts {\n"
           "  date: string\n"
           "}\n"
           "export interface InsightMetric {\n"
           "  key: string\n"
           "  current: number | null\n"
           "  previous: number | null\n"
           "  lower: boolean\n"
           "}\n"
           "export interface InsightWeekView {\n"
           "  enabled: boolean\n"
           "  supported: boolean\n"
           "  supportedTools: string[]\n"
           "  unsupportedTools: string[]\n"
           "  hooksInstalled: boolean\n"
           "  days: InsightDay[]\n"
           "  trend: { current: InsightCounts; previous: InsightCounts; metrics: InsightMetric[] }\n"
           "  lang: string\n"
           "}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

Result<void> RegisterInsightsBindings(bind::BindingTable& table) {
  if (auto r = table.Register("InsightWeek", [](std::string lang) { return InsightWeek(lang); }, {"lang"}); !r) {
    return r;
  }
  if (auto r = table.Register("InsightGetConfig", [] { return InsightGetConfig(); }); !r) return r;
  return table.Register("InsightSetConfig", [](bool enabled) { return InsightSetConfig(enabled); }, {"enabled"});
}

}  // namespace deck::app
