// Install plans: which of the engine's install routes can be tried for one
// tool on this machine right now, with a reason for every route kept and
// every route left out. Building a plan is a pure computation over the tool's
// install spec and a probe of the machine: no file, no network, no failure.
#pragma once

#include <array>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "installplan/artifact.h"
#include "installplan/deps.h"

namespace deck::installplan {

// A sentence the engine shows a user, in both languages; the page picks one.
struct Text {
  std::string ZH;
  std::string EN;
  friend bool operator==(const Text&, const Text&) = default;
};

// Names one install route.
using StrategyID = std::string;

inline constexpr std::string_view StrategyNative = "native";
inline constexpr std::string_view StrategyMirror = "mirror";
inline constexpr std::string_view StrategyWinget = "winget";
inline constexpr std::string_view StrategyNpm = "npm";
inline constexpr std::string_view StrategyBun = "bun";
inline constexpr std::string_view StrategyManual = "manual";

// The routes the engine knows, in the order it always considers them.
inline constexpr std::array<std::string_view, 6> strategyOrder = {
    StrategyNative, StrategyMirror, StrategyWinget, StrategyNpm, StrategyBun, StrategyManual};

// One probe's answer: "yes", "no", or empty when that source was not probed.
// Only "no" rules a route out.
using Reach = std::string;
inline constexpr std::string_view ReachYes = "yes";
inline constexpr std::string_view ReachNo = "no";

// The machine probe a plan is built from.
struct Env {
  std::string GOOS;
  std::string GOARCH;
  Reach OfficialMeta;
  Reach OfficialBlob;
  Reach MirrorBlob;
  Reach Winget;
  Reach NpmRegistry;
  bool NodePresent = false;
  Reach NodeDist;
  bool BunPresent = false;
  Reach BunDist;
  friend bool operator==(const Env&, const Env&) = default;
};

// The vendor's own installer artifact as an install route.
struct NativeSpec {
  // "goos/goarch" entries the vendor ships for; empty means every platform.
  std::vector<std::string> Platforms;
  std::string ProbeURL;
  std::string BlobProbeURL;
  std::function<deck::Result<Artifact>(const Context&, const Deps&)> Resolve;
  std::function<ExecSpec(const Artifact&, const std::string& file, const Deps&)> Command;
  std::string MirrorProbeURL;
  // Unset when the tool has no mirror.
  std::function<std::vector<MirrorSource>(const Artifact&, const Deps&)> MirrorSources;
  // The vendor's installer adds its command folder to the user PATH.
  bool WritesUserPath = false;
  std::function<std::vector<std::string>()> Footprint;
};

// What Verify found after an install.
struct Verified {
  std::string Version;
  std::string Path;
};

// What the engine knows about installing one tool (in memory only).
struct ToolSpec {
  std::string Tool{};
  std::optional<NativeSpec> Native{};
  std::string WingetID{};
  std::string NpmPackage{};
  bool Bun = false;
  std::string ManualURL{};
  Text ManualHint{};
  bool SelfUpdates = false;
  // Finds and probes the installed program; unset means no check.
  std::function<deck::Result<Verified>(const Context&)> Verify{};
};

// A route that will be tried.
struct Step {
  StrategyID ID;
  installplan::Text Reason;
  friend bool operator==(const Step&, const Step&) = default;
};

// A route left out, with a machine code and the reason shown.
struct Skip {
  StrategyID ID;
  std::string Code;
  installplan::Text Reason;
  friend bool operator==(const Skip&, const Skip&) = default;
};

// Each of the six ids is in Steps or in Skipped exactly once, both in the
// fixed order.
struct Plan {
  std::string Tool;
  installplan::Env Env;
  std::vector<Step> Steps;
  std::vector<Skip> Skipped;

  // Whether Steps holds id; a skipped id is false.
  bool Has(std::string_view id) const;
  // The ids of Steps in order.
  std::vector<StrategyID> IDs() const;
};

Plan BuildPlan(const Env& env, const ToolSpec& spec);

// The decision for one id: a step or a skip.
std::variant<Step, Skip> evaluate(std::string_view id, const Env& env, const ToolSpec& spec);

// The id's position in the fixed order, or -1 for an id outside it.
int strategyRank(std::string_view id);

void to_json(nlohmann::ordered_json& j, const Text& t);
void to_json(nlohmann::ordered_json& j, const Env& e);
void to_json(nlohmann::ordered_json& j, const Step& s);
void to_json(nlohmann::ordered_json& j, const Skip& s);
void to_json(nlohmann::ordered_json& j, const Plan& p);

}  // namespace deck::installplan
