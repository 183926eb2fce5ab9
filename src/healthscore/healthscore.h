// One score out of 100 for the machine's tool set-up, in five categories
// (runtimes, tools, config, gateway, system) with their issues, and the
// suggested actions in a fixed order. All arithmetic is on integers; apart
// from looking for git on the PATH, Compute is a pure function of its input.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bind/bind.h"
#include "installer/installer.h"
#include "installer/runtime.h"
#include "toolhealth/toolhealth.h"

namespace deck::healthscore {

// Point settings; any field below 1 takes its default.
struct Config {
  int RuntimesMax = 0, ToolsMax = 0, ConfigMax = 0, GatewayMax = 0, SystemMax = 0, TotalMax = 0;
  int ToolsBase = 0, GatewayRunningPoints = 0, GatewayBoundPoints = 0, GitPoints = 0, SystemBasePoints = 0;
};
Config withDefaults(Config c);

struct ScoreInput {
  std::map<std::string, installer::ToolStatus> Tools{};
  std::map<std::string, toolhealth::HealthResult> Health{};
  std::optional<installer::DepCheckResult> Deps{};  // absent: the dependency check failed
  bool GatewayRunning = false;
  int InstalledCount = 0;  // installed core tools
  int BoundCount = 0;      // of those, pointed at the gateway
  Config Cfg;
  // Whether git is on the PATH; unset: the PATH is searched.
  std::function<bool()> GitOnPath{};
};

struct CategoryScore {
  std::string Category{};
  int Score = 0;
  int Max = 0;
  std::string Label{};
  std::vector<std::string> Issues{};  // null in JSON when empty
};

struct Suggestion {
  std::string ID{};
  int Priority = 0;
  std::string Title{};
  std::string Action{};
  std::string Target{};
};

struct ScoreReport {
  int TotalScore = 0;
  int MaxScore = 0;
  std::vector<CategoryScore> Categories{};
  std::vector<Suggestion> Suggestions{};  // null in JSON when empty
};

void to_json(bind::Json& j, const CategoryScore& c);
void to_json(bind::Json& j, const Suggestion& s);
void to_json(bind::Json& j, const ScoreReport& r);

ScoreReport Compute(const ScoreInput& in);

CategoryScore scoreTools(const ScoreInput& in, const Config& c);
CategoryScore scoreConfig(const ScoreInput& in, const Config& c);
CategoryScore scoreGateway(const ScoreInput& in, const Config& c);
CategoryScore scoreSystem(const ScoreInput& in, const Config& c);
std::vector<Suggestion> buildSuggestions(const ScoreInput& in);

}  // namespace deck::healthscore

namespace deck::bind {
template <>
struct TsRecord<healthscore::ScoreReport> {
  static constexpr std::string_view kName = "ScoreReport";
  static std::string Declaration();
};
}  // namespace deck::bind
