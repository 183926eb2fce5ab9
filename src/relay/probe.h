// Network helpers of the channel list: the on-demand health probe of every
// channel and the download of the platform's recommended channels. Neither
// stores anything; both hand channel records back to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/http/client.h"
#include "relay/store.h"

namespace deck::relay {

// A copy of the channels, in order, with LatencyMs (-1 when no answer came),
// Healthy (an answer below 500) and LastChecked set. Every probe runs at the
// same time, each bounded by ctx and by 5 s.
std::vector<RelayEndpoint> CheckHealth(const Context& ctx, const std::vector<RelayEndpoint>& channels,
                                       const platform::http::Client& client = platform::http::Client());

// GET <apiBase>/api/v2/relays/recommended, without credentials, within 10 s.
Result<std::vector<RelayEndpoint>> FetchCloudRelays(const Context& ctx, std::string_view api_base,
                                                    const platform::http::Client& client = platform::http::Client());

// Internal, exposed for tests.
std::pair<int64_t, bool> pingEndpoint(const Context& ctx, const RelayEndpoint& e,
                                      const platform::http::Client& client);
std::string anthropicModelsURL(std::string_view base_url);
std::pair<int64_t, bool> probeAnthropic(const Context& ctx, std::string_view url, const std::vector<std::string>& keys,
                                        const platform::http::Client& client);
std::pair<int64_t, bool> ping(const Context& ctx, std::string_view url, const platform::http::Client& client);

}  // namespace deck::relay
