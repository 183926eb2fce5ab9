// The preflight of an assistant task: gathered facts judged into an ordered
// checklist and the plain sentences of what the agent will not be able to do,
// and the files a read-only plan says it is going to touch.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assist/estimate.h"
#include "assist/event.h"
#include "base/error.h"

namespace deck::assist {

using CheckStatus = std::string;
inline constexpr std::string_view kCheckOK = "ok";
inline constexpr std::string_view kCheckInfo = "info";
inline constexpr std::string_view kCheckWarn = "warn";
inline constexpr std::string_view kCheckBlock = "block";

struct Check {
  std::string ID;
  CheckStatus Status;
  std::string Title;
  std::string Detail;  // may be empty
  std::string Fix;     // a front-end action name, may be empty
  bool operator==(const Check&) const = default;
};

struct Report {
  std::vector<Check> Checks;
  std::vector<std::string> CannotDo;
  assist::Estimate Estimate;
  bool Blocked = false;
  std::string Plan;
  std::vector<std::string> WillTouch;
  double PlanCostUSD = 0;
  std::string PlanError;
};

struct Facts {
  std::string Cwd;
  bool CwdExists = false;
  bool CwdWritable = false;
  bool GitRepo = false;
  int DirtyFiles = 0;
  std::string Binary;
  std::string Version;
  std::string Route;  // gateway, official or unknown
  bool RouteTested = false;
  std::string MainModel;
  std::string Model;
  bool EnvKeySet = false;
  bool EnvKeyIgnored = false;
  bool HasBalance = false;
  std::string Balance;
  bool BalanceLow = false;
  std::vector<std::string> MCPMounted;
  std::vector<std::string> MCPMissing;
  bool MemoryMounted = false;
  std::vector<std::string> Disallowed;
  int LiveSameCwd = 0;
  bool SessionLive = false;
};

// The stored and front-end JSON of a report (keys checks, cannotDo,
// estimate, blocked, plan, willTouch, planCostUsd, planError).
std::string ReportJSON(const Report& r);
Result<Report> ParseReport(std::string_view text);

// The checks in their fixed order and the cannot-do sentences. Pure.
std::pair<std::vector<Check>, std::vector<std::string>> Checks(const Facts& f);

// Paths relative to cwd (forward slashes, byte order) that the plan run's
// edit-tool calls and the plan text name, the agent's own plan files left out.
std::vector<std::string> WillTouch(const std::string& cwd, std::string_view plan, const std::vector<Event>& events);

// The first non-empty string value among keys of a JSON object text, else "".
std::string jsonField(std::string_view object, const std::vector<std::string>& keys);

// Helpers of WillTouch, exposed for their tests.
bool isPlanFile(std::string_view path);
bool looksLikeNonFile(std::string_view text);
std::string relTo(std::string_view cwd, std::string_view path);
std::vector<std::string> fileMentions(std::string_view text);

}  // namespace deck::assist
