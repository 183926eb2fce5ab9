// The HTTP exchange the remote notification channels share. Their addresses
// carry credentials (a bot token, a webhook's access token), so a failed
// request is told by its reason alone, never by the HTTP layer's own text.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "platform/http/client.h"

namespace deck::notify::wire {

// "connection refused", "timeout", "canceled", ...: a fixed text for the
// failure's kind, still reachable with Is() for that kind.
Error safeReason(const Error& err);

struct Answer {
  int status = 0;
  std::string body;
};

// One request with the caller's cancellation and deadline and a time-out of
// its own; the answer is read whole (at most 1 MiB).
Result<Answer> exchange(const Context& ctx, std::shared_ptr<platform::http::Transport> http,
                        platform::http::ClientRequest req, std::chrono::milliseconds timeout);

// A JSON POST ("application/json; charset=utf-8") through exchange.
Result<Answer> postJSON(const Context& ctx, std::shared_ptr<platform::http::Transport> http, const std::string& url,
                        const nlohmann::ordered_json& body, std::chrono::milliseconds timeout);

// `d` when at least a millisecond, else 10 s.
std::chrono::milliseconds timeoutOr10s(std::chrono::milliseconds d);

}  // namespace deck::notify::wire
