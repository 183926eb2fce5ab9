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

// The refusals when a request has nowhere to go; each names the page where it is set right.
inline constexpr std::string_view kNotConfiguredMessage =
    "Gateway upstream not configured. Set the upstream address on the Gateway page of Kavra Deck, or add a channel "
    "on its Channels page.";
inline constexpr std::string_view kNoBalanceMessage =
    "No Kavra account connected. Sign in on the Account page of Kavra Deck and add balance, or enter an upstream key "
    "on its Gateway page.";
inline constexpr std::string_view kNoUpstreamKeyMessage =
    "No upstream API key configured. Enter it under Upstream on the Gateway page of Kavra Deck, or add a channel on "
    "its Channels page.";
// How much of a rejected (400) answer is inspected and relayed: all that the
// walk already buffered of it.
inline constexpr size_t kRejectedBodyBytes = 64 * 1024;

}  // namespace deck::gateway
