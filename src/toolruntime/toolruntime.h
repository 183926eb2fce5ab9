// Where each of the eight core tools is pointed, whether a key is set,
// whether it runs, and whether its endpoint answers. Every call reads the
// tools' files and the environment afresh and sends one light request per
// endpoint (HEAD, then GET on a transport failure, the body never read); it
// writes nothing and keeps no state. The process monitor hands it the running
// tools' process ids and the gateway's port.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "bind/bind.h"
#include "platform/http/client.h"

namespace deck::toolruntime {

using ConnState = std::string;  // "unknown", "reachable", "degraded", "down"

inline constexpr std::array<std::string_view, 8> kTools = {"quarn",    "claude",   "codex",    "gemini",
                                                           "picoclaw", "nullclaw", "zeroclaw", "openclaw"};
inline constexpr std::string_view kUserAgent = "kavra-deck-runtime-probe/1.0";

struct ToolRuntime {
  std::string Tool{};
  bool Installed = false;
  std::string ConfigPath{};
  std::string Model{};
  std::string Endpoint{};
  std::string EndpointKind = "unknown";
  bool HasAPIKey = false;
  bool ProcessRunning = false;
  int ProcessPID = 0;  // left out when 0
  ConnState State = "unknown";
  int64_t LatencyMs = 0;   // left out when 0
  std::string ProbeError{};  // left out when empty
  std::string CheckedAt{};
};
void to_json(bind::Json& j, const ToolRuntime& r);

// The client the endpoint requests go through.
struct HTTPClient {
  std::shared_ptr<platform::http::Transport> transport;  // null: the process-wide one
  std::chrono::milliseconds timeout{3000};               // per request
};

struct ProbeOptions {
  std::optional<HTTPClient> HTTP{};              // unset: a client with a 3 s limit
  std::map<std::string, int> RunningPIDs{};      // tool id -> process id
  int GatewayPort = 0;
  // Measures request latency; unset: the steady clock. Tests step it.
  std::function<std::chrono::steady_clock::time_point()> Clock{};
};

// The eight tools at once, always in the order of kTools.
std::vector<ToolRuntime> ProbeAll(const Context& ctx, ProbeOptions opts);
// One tool; an id outside the eight gives an empty "unknown" record.
ToolRuntime Probe(const Context& ctx, std::string_view tool, const ProbeOptions& opts);

// Exposed for tests.
struct ToolConfigRead {
  std::string path{}, model{}, endpoint{};
  bool hasKey = false, installed = false;
};
ToolConfigRead readToolConfig(std::string_view tool);
std::string classifyEndpoint(std::string_view endpoint, int gatewayPort);
struct EndpointProbe {
  ConnState state{};
  int64_t latencyMs = 0;
  std::string error{};
};
EndpointProbe probeEndpoint(const Context& ctx, const ProbeOptions& opts, std::string_view endpoint);
std::string tomlScalar(std::string_view text, std::string_view key);
std::string firstNonEmptyStr(std::initializer_list<std::string_view> texts);

}  // namespace deck::toolruntime

namespace deck::bind {
template <>
struct TsRecord<toolruntime::ToolRuntime> {
  static constexpr std::string_view kName = "ToolRuntime";
  static std::string Declaration();
};
}  // namespace deck::bind
