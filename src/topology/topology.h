// The topology map: how each coding tool reaches the model providers through
// the local gateway, the upstream proxy, the sign-in session and the hub.
// Readings gathered elsewhere go in as a ComposeInput; Compose turns them into
// one read-only graph whose nodes carry a status, a short Chinese detail and
// hint, an optional fix action for the page's remedy button, and facts.
// Everything here is pure apart from reading configuration-home overrides
// through the lookup it is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/files.h"
#include "base/time.h"

namespace deck::topology {

// Node kinds: "tool", "gateway", "proxy", "auth", "hub", "relay", "mcp", "provider".
using NodeKind = std::string;
// Node and edge statuses: "ok", "degraded", "down", "notconfigured", "unknown".
using NodeStatus = std::string;
// What authenticates a hop: "config", "oidc", "apikey".
using CredType = std::string;

inline constexpr std::string_view kOK = "ok";
inline constexpr std::string_view kDegraded = "degraded";
inline constexpr std::string_view kDown = "down";
inline constexpr std::string_view kNotConfigured = "notconfigured";
inline constexpr std::string_view kUnknown = "unknown";

struct Fact {
  std::string Key{};
  std::string Label{};
  std::string Value{};
  std::string Tone{};  // "ok", "warn", "err", "info" or empty

  bool operator==(const Fact&) const = default;
};

struct Node {
  std::string ID{};
  NodeKind Kind{};
  std::string Label{};
  NodeStatus Status{};
  std::string Detail{};
  std::string Hint{};
  std::string NavPage{};
  std::string NavSubTab{};
  // "install-tool:<id>", "fix-tool:<id>", "update-tool:<id>", "start-gateway",
  // "reset-relay" or "login"; empty when there is nothing to offer.
  std::string FixAction{};
  int64_t LatencyMs = 0;
  std::string Badge{};
  bool Highlight = false;  // the provider serving the current model
  std::vector<Fact> Facts{};
};

struct Edge {
  std::string From{};
  std::string To{};
  CredType Credential{};
  NodeStatus Status{};
  std::string Label{};
};

struct Summary {
  int OK = 0;
  int Degraded = 0;
  int Down = 0;
  int NotConfigured = 0;
  int Unknown = 0;
  std::string Headline{};
};

struct Snapshot {
  std::string Mode{};
  Time GeneratedAt{};
  std::vector<Node> Nodes{};
  std::vector<Edge> Edges{};
  topology::Summary Summary{};
};

struct ToolInput {
  std::string Name{};  // tool id
  bool Installed = false;
  std::string Version{};
  std::string Path{};
  std::string Health{};  // "green", "yellow", "red" or empty
  bool Update = false;
  bool ComingSoon = false;
  int Sessions = 0;
  double SessionCostUSD = 0;
};

struct GatewayInput {
  bool Running = false;
  int Port = 0;
  std::string URL{};
  int64_t Uptime = 0;  // seconds
  int64_t TotalRequests = 0;
  std::string UpstreamURL{};
};

struct ProxyInput {
  bool Configured = false;
  bool Enabled = false;
  std::string URL{};
  std::optional<bool> Reachable{};  // absent: not tested
  int64_t LatencyMs = 0;
  std::string Error{};
};

struct HubInput {
  std::string URL{};  // empty: no hub configured
  bool Reachable = false;
  int64_t LatencyMs = 0;
  std::string Error{};
};

struct ProviderInput {
  std::string ID{};
  std::string Label{};
  bool DNSOK = false;
  bool DirectOK = false;
  int64_t DirectMs = 0;
  bool UpstreamOK = false;
  int64_t UpstreamMs = 0;
  bool UpstreamTried = false;
  std::string Error{};  // the direct attempt's error
};

struct AuthInput {
  bool LoggedIn = false;
  bool HasGatewayToken = false;
  std::string UserEmail{};
  std::string ExpiresAt{};  // RFC 3339
};

struct RelayInput {
  bool Active = false;
  int Endpoints = 0;
  int Open = 0;
  int HalfOpen = 0;
  std::string LastError{};
};

struct ComposeInput {
  std::string Mode{};
  std::vector<ToolInput> Tools{};
  GatewayInput Gateway;
  ProxyInput Proxy;
  HubInput Hub;
  std::vector<ProviderInput> Providers{};
  AuthInput Auth;
  std::string CurrentModel{};
  RelayInput Relay;
};

// The graph of the readings, nodes and edges in composition order and the
// summary taken over that order. `lookup` resolves the tools'
// configuration-home overrides; null reads this process's environment.
Snapshot Compose(const ComposeInput& in, const Time& now, const EnvLookup& lookup = nullptr);

// Render order: tools, gateway, proxy, sign-in, hub, relays, providers; equal
// kinds by id. Stable; edges are left alone.
void SortNodesForRender(std::vector<Node>& nodes);

// "59s", "1m", "1h1m", "1d1h"; a negative duration is "0s".
std::string HumanDuration(std::chrono::nanoseconds d);
// "999", "1.2k", "1000k", "2.5M".
std::string CompactCount(int64_t n);

// The provider of a model by the (case-sensitive) start of its name; empty
// when no known family matches.
std::string ProviderForModel(std::string_view model);

// The configuration file a tool's node names: the override folder joined with
// the file when the tool's configuration-home variable holds an absolute
// path, else the "~/" form; empty for a tool without one.
std::string configFileForEnv(std::string_view tool, const EnvLookup& lookup);

// Error texts longer than 80 bytes: the first 79 bytes (never inside a
// character) and "…".
std::string cutError(std::string_view err);

void to_json(nlohmann::ordered_json& j, const Fact& f);
void to_json(nlohmann::ordered_json& j, const Node& n);
void to_json(nlohmann::ordered_json& j, const Edge& e);
void to_json(nlohmann::ordered_json& j, const Summary& s);
void to_json(nlohmann::ordered_json& j, const Snapshot& s);

}  // namespace deck::topology
