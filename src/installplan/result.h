// What a run reports when it ends: one attempt record per route, the outcome,
// and when nothing worked the failure told to the user with its next steps.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "installplan/errors.h"
#include "installplan/plan.h"

namespace deck::installplan {

// What happened to one route in a run.
struct Attempt {
  StrategyID Strategy;
  int Tries = 0;  // 0 for a route that was skipped
  ErrClass Class;
  installplan::Text Reason;
  bool Skipped = false;

  // "native x2 network".
  std::string String() const;
  friend bool operator==(const Attempt&, const Attempt&) = default;
};

using NextAction = std::string;
inline constexpr std::string_view ActionFreeSpace = "free-space";
inline constexpr std::string_view ActionRetry = "retry";
inline constexpr std::string_view ActionAllowFile = "allow-file";
inline constexpr std::string_view ActionEnableMirror = "enable-mirror";
inline constexpr std::string_view ActionRetryFrom = "retry-from";
inline constexpr std::string_view ActionOpenURL = "open-url";

// A button offered with a failure.
struct NextStep {
  NextAction Action;
  installplan::Text Label;
  std::string URL;
  StrategyID Strategy;
  friend bool operator==(const NextStep&, const NextStep&) = default;
};

// What the user is told when nothing worked.
struct Failure {
  ErrClass Class;
  installplan::Text Title;
  installplan::Text Reason;
  std::string Detail;
  StrategyID Strategy;
  std::vector<NextStep> Next;
  std::vector<Attempt> Tried;
};

// The outcome of a run: success, cancelled, or failed with Failure set.
struct Result {
  bool Success = false;
  bool Cancelled = false;
  StrategyID Strategy;
  std::string Version;
  std::string Path;
  bool SelfUpdates = false;
  std::optional<installplan::Failure> Failure;
  std::vector<Attempt> Tried;
};

void to_json(nlohmann::ordered_json& j, const Attempt& a);
void to_json(nlohmann::ordered_json& j, const NextStep& s);
void to_json(nlohmann::ordered_json& j, const Failure& f);
void to_json(nlohmann::ordered_json& j, const Result& r);

}  // namespace deck::installplan
