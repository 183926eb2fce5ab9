// The OpenAI-dialect road: chat completions, completions, embeddings, model
// lists and every other /v1/ path passed through without translation. The
// walls come first (slot, body size, DLP, configuration, key, budget), then
// the walk over the upstream chain and the relay of the answer.
#pragma once

#include <string>

#include "platform/http/server.h"

namespace deck::gateway {

class Server;

void handleProxy(Server& s, platform::http::Request& req, platform::http::ResponseWriter& w);

inline constexpr std::string_view kNotConfiguredMessage =
    "Gateway upstream not configured. Open Kavra Deck settings to set your API endpoint.";
inline constexpr std::string_view kNoBalanceMessage =
    "No Kavra account connected. Open Kavra Deck to log in and add balance.";
// How much of a rejected (400) answer is inspected and relayed: all that the
// walk already buffered of it.
inline constexpr size_t kRejectedBodyBytes = 64 * 1024;

}  // namespace deck::gateway
