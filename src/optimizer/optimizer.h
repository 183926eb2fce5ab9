// The setup optimizer: turns a snapshot of what the program already knows of
// the machine (tools, their configuration health, missing runtimes, the local
// gateway and how many tools point at it, Git on the PATH) into a short list
// of one-click suggestions, most urgent first. It only analyses: gathering the
// snapshot and carrying a suggestion out belong to the front-end methods.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "installer/installer.h"
#include "installer/runtime.h"
#include "toolhealth/toolhealth.h"

namespace deck::optimizer {

// "pending", "success", "failed" or "skipped".
using FixStatus = std::string;
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kSkipped = "skipped";

struct Optimization {
  std::string ID;
  std::string Category;  // "runtime", "tool", "gateway", "config" or "system"
  int Priority = 3;      // 1 most urgent, 2, 3
  std::string Title;     // translation keys
  std::string Description;
  std::string Action;
  std::string Target;  // runtime id, tool id or "git"; empty for the gateway
  bool AutoFixable = false;
  FixStatus Status = std::string(kPending);
  std::string Error;  // left out of the JSON when empty
};
void to_json(nlohmann::ordered_json& j, const Optimization& o);

struct AnalysisResult {
  std::vector<Optimization> Optimizations;  // [] when nothing, never null
  int FixableCount = 0;
  int TotalCount = 0;
};
void to_json(nlohmann::ordered_json& j, const AnalysisResult& r);

struct FixResult {
  std::string ID;
  FixStatus Status;
  std::string Message;  // on success; left out when empty
  std::string Error;    // on failure and skip; left out when empty
};
void to_json(nlohmann::ordered_json& j, const FixResult& r);

struct AnalysisInput {
  std::map<std::string, installer::ToolStatus> ToolStatuses;
  std::map<std::string, toolhealth::HealthResult> HealthResults;
  std::optional<installer::DepCheckResult> DepCheck;
  bool GatewayRunning = false;
  std::string GatewayBaseURL;  // carried for the caller, not read here
  int InstalledGatewayTools = 0;
  int BoundGatewayTools = 0;
};

// Where `git` resolves on the PATH; an error when it is not there.
using LookPathFn = std::function<Result<std::string>(std::string_view name)>;

// The tools whose configuration health the snapshot carries, in order.
const std::vector<std::string>& HealthCheckedTools();
// The tools that can be pointed at the local gateway, in order.
const std::vector<std::string>& GatewayTools();

// A null input gives an empty result. `look_path` unset means no Git lookup
// can be made, so Git counts as present.
AnalysisResult Analyze(const AnalysisInput* in, const LookPathFn& look_path);

}  // namespace deck::optimizer
