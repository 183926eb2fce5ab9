// Ready-made routing rule drafts ("thrifty", "steady", "balanced") built from
// what is known about each channel. They are suggestions only: nothing is
// saved until the user saves rules.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "metering/metering.h"
#include "pricing/pricing.h"
#include "relay/breaker.h"
#include "relay/rules.h"
#include "relay/store.h"

namespace deck::app {

struct TemplateChannel {
  std::string ID;
  std::string Name;
  bool Private = false;
  bool Unhealthy = false;
  bool Resting = false;
  int64_t LatencyMs = 0;
  int Requests = 0;
  double SuccessRate = 0;
  bool PriceKnown = false;
  double PriceIndex = 0;
  std::string PriceLabel;

  bool rateKnown() const { return Requests >= 20; }
  bool eligible() const { return !Private && !Unhealthy && !Resting && !ID.empty(); }
  const std::string& display() const { return Name.empty() ? ID : Name; }
};
nlohmann::ordered_json ToJSON(const TemplateChannel& c);

struct RouteTemplate {
  std::string ID;
  std::optional<std::vector<relay::Rule>> Rules;  // absent: written as null
  std::vector<std::string> Notes;
  std::string Unavailable;
  std::string UnavailableCode;
};
nlohmann::ordered_json ToJSON(const RouteTemplate& t);

// The facts of every channel, in the channels' order. snapshot is the
// breaker's view with resting channels already marked open.
std::vector<TemplateChannel> buildTemplateChannels(const std::vector<relay::RelayEndpoint>& channels,
                                                   const std::map<std::string, relay::CircuitState>& snapshot,
                                                   const std::vector<metering::Record>& records,
                                                   const pricing::Rules& rules);

// Always thrifty, steady, balanced, in that order.
std::vector<RouteTemplate> BuildRouteTemplates(const std::vector<TemplateChannel>& channels);

}  // namespace deck::app
