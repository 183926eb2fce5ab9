// The constellation: one picture of the maker's local programs on this
// machine, which capabilities each provides, which combined features those
// make possible, and for a missing capability what the user can do (mount an
// MCP preset, launch a program, install it). Built from the presence records,
// the local probes and a catalogue compiled into the program.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "presence/presence.h"
#include "presence/probes.h"

namespace deck::presence {

// A text in Chinese and English.
struct Text {
  std::string Zh{};
  std::string En{};
  // "zh…"/"ZH…" picks Chinese, anything else English (Chinese when English is empty).
  const std::string& Pick(std::string_view lang) const;
};

struct ProductInfo {
  std::string NameEn{};
  Text Tagline{};
  std::string Category{};
  std::string Surface{};
  std::string Stage{};
  std::vector<std::string> Tags{};
  std::vector<Text> UseCases{};
  std::vector<Text> WhenToUse{};
  std::vector<Text> WhenNotToUse{};
  std::vector<Text> Prerequisites{};
  Text HowToGet{};
  std::string Connection{};
  Text WorksWithDeck{};
  std::string License{};
  std::vector<std::string> Platforms{};
  std::string Homepage{};
};

struct CatalogProduct {
  std::string ID{};
  std::string Name{};
  std::string Description{};
  std::vector<std::string> Provides{};
  std::vector<Requirement> Requires{};
  std::optional<presence::MCPEndpoint> MCPEndpoint{};  // the default when a node has none
  std::string MCPPresetID{};
  std::string InstallURL{};
  bool Launchable = false;
  presence::ProductInfo ProductInfo{};
};

struct FeatureDef {
  std::string ID{};
  std::vector<std::string> Required{};
  std::vector<std::string> Optional{};
  Text Name{};
  Text Explain{};
};

struct Category {
  std::string ID{};
  Text Label{};
};

struct TagDef {
  std::string ID{};
  Text Label{};
  Text Hint{};
};

struct Intent {
  std::string ID{};
  Text Label{};
  std::vector<std::string> Products{};
  std::string Feature{};
  Text Next{};
};

struct Device {
  std::string ID{};
  std::string Name{};
  std::string OS{};
  bool Local = true;
};

struct ProductNode {
  std::string Product{};
  std::string Name{};
  std::string Description{};
  std::string Status{};  // "online" or "offline"
  std::string Source{};  // "self-reported", "probed" or "catalog"
  std::string Version{};
  int64_t PID = 0;
  std::string DeviceID{};
  std::optional<Time> StartedAt{};
  std::optional<Time> HeartbeatAt{};
  presence::Endpoints Endpoints{};
  std::vector<std::string> Provides{};
  std::vector<Requirement> Requires{};
  presence::Resources Resources{};
  std::string Deeplink{};
  std::string DataDir{};
  std::string InstallURL{};
  std::string MCPPresetID{};
  std::string Detail{};
  std::optional<ProductInfo> Info{};
};

struct Capability {
  std::string ID{};
  std::string Label{};
  Text Name{};
  Text Explain{};
  std::vector<std::string> Providers{};
};

struct Fix {
  std::string Kind{};  // "configure-mcp", "launch" or "install"
  std::string Product{};
  std::string Target{};
  friend bool operator==(const Fix&, const Fix&) = default;
};

struct CapStatus {
  std::string Cap{};
  bool Optional = false;
  bool Satisfied = false;
  std::vector<std::string> Providers{};
  std::vector<Fix> Fixes{};
};

struct FeatureStatus {
  std::string ID{};
  std::string State{};  // "complete", "degraded" or "unavailable"
  std::vector<CapStatus> Caps{};
  std::vector<std::string> Products{};
  Text Name{};
  Text Explain{};
};

struct Constellation {
  Time GeneratedAt{};
  std::vector<Device> Devices{};
  std::vector<ProductNode> Products{};
  std::vector<Capability> Capabilities{};
  std::vector<FeatureStatus> Features{};
  std::string PresenceDir{};
  std::vector<Category> Categories{};
  std::vector<TagDef> Tags{};
  std::vector<Intent> Intents{};
};

// The catalogue, in display order.
const std::vector<CatalogProduct>& productCatalog();
const std::vector<FeatureDef>& featureCatalog();
const std::vector<Category>& categoryCatalog();
const std::vector<TagDef>& tagCatalog();
const std::vector<Intent>& intentCatalog();
// Capability id -> short Chinese label; -> {name, explanation}.
const std::map<std::string, std::string, std::less<>>& capabilityLabels();
const std::map<std::string, std::pair<Text, Text>, std::less<>>& capabilityInfo();
// Capabilities that count for a feature only when their provider is mounted into an agent.
bool mcpGated(std::string_view feature, std::string_view cap);
const CatalogProduct* catalogFor(std::string_view product);
// The position in the catalogue; every other product shares the rank after the last.
int productRank(std::string_view product);

// Whether a command is configured as an MCP server in an agent's files.
using MountTest = std::function<bool(std::string_view command)>;

// A zero now means the current time; an empty test means PIDAlive.
Constellation Build(std::string_view dir, std::string_view deviceID, Time now, const PIDTest& test,
                    const std::vector<Probe>& probes, const MountTest& mounted);

// Exposed for tests.
std::vector<Fix> fixesFor(std::string_view feature, std::string_view cap, const std::vector<ProductNode>& products);

void to_json(nlohmann::ordered_json& j, const Text& t);
void to_json(nlohmann::ordered_json& j, const ProductInfo& p);
void to_json(nlohmann::ordered_json& j, const ProductNode& n);
void to_json(nlohmann::ordered_json& j, const Fix& f);
void to_json(nlohmann::ordered_json& j, const CapStatus& c);
void to_json(nlohmann::ordered_json& j, const FeatureStatus& f);
void to_json(nlohmann::ordered_json& j, const Capability& c);
void to_json(nlohmann::ordered_json& j, const Category& c);
void to_json(nlohmann::ordered_json& j, const TagDef& t);
void to_json(nlohmann::ordered_json& j, const Intent& i);
void to_json(nlohmann::ordered_json& j, const Device& d);
void to_json(nlohmann::ordered_json& j, const Constellation& c);

}  // namespace deck::presence
