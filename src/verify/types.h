// The records of one route verification: its four steps, the suggested next
// steps, the advisories about the route, the budget and the outcome. They
// travel to the page and into the results file as JSON, with empty fields
// left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time.h"

namespace deck::verify {

// Kept as text: the page and the results file use the same words.
using Level = std::string;     // launch, credential, model, content
using Status = std::string;    // pending, ok, fail, skipped
using Category = std::string;  // network, tool, credential, model, budget; empty when cancelled

namespace level {
inline constexpr const char* kLaunch = "launch";
inline constexpr const char* kCredential = "credential";
inline constexpr const char* kModel = "model";
inline constexpr const char* kContent = "content";
}  // namespace level

namespace status {
inline constexpr const char* kPending = "pending";
inline constexpr const char* kOK = "ok";
inline constexpr const char* kFail = "fail";
inline constexpr const char* kSkipped = "skipped";
}  // namespace status

// What the page offers to do next: an id it acts on and the label it shows.
struct Action {
  std::string id{};
  std::string label{};
  friend bool operator==(const Action&, const Action&) = default;
};
Action reconnectAction();
Action retryAction();
Action checkNetworkAction();

struct Step {
  Level level{};
  Status status{};
  std::string code{};
  Category category{};
  std::string title{};
  std::string reason{};
  std::string detail{};
  std::optional<Action> action{};
  std::string model{};
  int http = 0;
  int64_t latencyMs = 0;
};

// A warning about the route that does not stop the run.
struct Advisory {
  std::string id{};
  std::string title{};
  std::string detail{};
  std::optional<Action> action{};
};

struct Budget {
  double maxUsd = 0;
  int maxRequests = 0;
  int maxOutputTokens = 0;
  // Zero or less: 0.01 USD, 3 requests, 24 output tokens.
  Budget normalized() const;
};

struct Result {
  bool success = false;
  std::string toolId{};
  std::string toolName{};
  bool supported = true;
  std::vector<Step> steps{};
  Level failedLevel{};
  std::string code{};
  Category category{};
  std::string title{};
  std::string reason{};
  std::optional<Action> action{};
  std::optional<Action> secondaryAction{};
  std::string model{};
  std::string endpoint{};
  double spentUsd = 0;
  double budgetUsd = 0;
  int requests = 0;
  std::vector<Advisory> advisories{};
  Time startedAt{};
  int64_t durationMs = 0;
};

// The payload of the event "verify:progress".
struct Progress {
  std::string toolId{};
  Step step{};
};

// The four steps in order, pending, with their default titles.
std::vector<Step> newSteps();

void to_json(nlohmann::ordered_json& j, const Action& a);
void from_json(const nlohmann::ordered_json& j, Action& a);
void to_json(nlohmann::ordered_json& j, const Step& s);
void from_json(const nlohmann::ordered_json& j, Step& s);
void to_json(nlohmann::ordered_json& j, const Advisory& a);
void from_json(const nlohmann::ordered_json& j, Advisory& a);
void to_json(nlohmann::ordered_json& j, const Result& r);
void from_json(const nlohmann::ordered_json& j, Result& r);
void to_json(nlohmann::ordered_json& j, const Progress& p);
void from_json(const nlohmann::ordered_json& j, Progress& p);

}  // namespace deck::verify
