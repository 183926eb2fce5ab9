// A traffic light over one coding tool's main configuration file: green when
// nothing is wrong, yellow when the tool starts but lacks a key, an endpoint
// or a model, red when the file is missing, unreadable, does not parse, or
// holds a setting that stops the tool or sends it to a forbidden endpoint.
// The issue texts are fixed: other features match on them.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bind/bind.h"

namespace deck::toolhealth {

// "green", "yellow" or "red", in rising severity.
using HealthStatus = std::string;
inline constexpr std::string_view kGreen = "green";
inline constexpr std::string_view kYellow = "yellow";
inline constexpr std::string_view kRed = "red";

struct HealthResult {
  std::string tool{};
  HealthStatus status{};
  std::vector<std::string> issues{};  // in the order found; [] when none, never null

  static constexpr std::string_view kTsName = "HealthResult";
  static constexpr auto Fields() {
    using P = HealthResult;
    return std::tuple{bind::Field("tool", &P::tool), bind::Field("status", &P::status),
                      bind::Field("issues", &P::issues)};
  }
};

inline constexpr std::array<std::string_view, 11> SupportedTools = {
    "quarn", "claude", "codex", "gemini", "antigravity", "opencode",
    "aider", "picoclaw", "nullclaw", "zeroclaw", "openclaw"};

// Never fails: an unknown id, an unreadable, missing or unparsable file all
// end as a red result with one issue. One read and one parse per call.
HealthResult CheckTool(std::string_view tool);

}  // namespace deck::toolhealth
