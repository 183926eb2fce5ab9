// Why can the AI tools not reach their providers? For each provider: does
// its name resolve, does it answer directly (no proxy at all), does it
// answer through the upstream proxy; plus the local proxy clients listening
// on well-known ports and the proxy environment. Ends in a short list of
// suggestions for the page.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/time.h"
#include "netproxy/netproxy.h"

namespace deck::connectivity {

struct Provider {
  std::string ID, Label, URL;
  std::string Tier;  // "ai", "kavra" (the maker's hub) or "infra"
};

struct ProviderResult {
  Provider provider;
  bool DNSOK = false;
  std::string DNSError;
  bool DirectOK = false;
  int64_t DirectMS = 0;
  std::string DirectError;
  bool UpstreamOK = false;
  int64_t UpstreamMS = 0;
  std::string UpstreamError;
  bool UpstreamTried = false;
};

struct LocalProxy {
  std::string Host = "127.0.0.1";
  int Port = 0;
  std::string URL;
  std::string GuessedName;
};

struct SystemProxy {
  std::string HTTPProxy, HTTPSProxy, AllProxy, NoProxy;
};

struct Suggestion {
  std::string Kind, Title, Detail, TitleKey, DetailKey;
  std::map<std::string, std::string> Params;
  std::string Payload;
};

struct Report {
  Time GeneratedAt;
  std::vector<ProviderResult> Providers;
  std::vector<LocalProxy> LocalProxies;
  SystemProxy System;
  std::vector<Suggestion> Suggestions;
};

void to_json(nlohmann::ordered_json& j, const Provider& p);
void to_json(nlohmann::ordered_json& j, const ProviderResult& r);
void to_json(nlohmann::ordered_json& j, const LocalProxy& p);
void to_json(nlohmann::ordered_json& j, const SystemProxy& p);
void to_json(nlohmann::ordered_json& j, const Suggestion& s);
void to_json(nlohmann::ordered_json& j, const Report& r);

// The six providers probed when the caller names none. The hub's address
// comes from KAVRA_HUB_URL when set.
std::vector<Provider> DefaultProviders();

struct Probes {
  // The address a local-proxy probe dials for a well-known port; empty:
  // 127.0.0.1. Tests point the ports at listeners of their own.
  std::function<std::string(int port)> dialAddress;
};

// nullopt providers: the defaults; an empty list probes none. Never fails.
Report Run(const Context& ctx, const std::optional<std::vector<Provider>>& providers,
           const std::optional<netproxy::Settings>& upstream, const Probes& probes = {});

// Internal, exposed for tests.
std::vector<Suggestion> buildSuggestions(const std::optional<netproxy::Settings>& upstream, const Report& report);

}  // namespace deck::connectivity
