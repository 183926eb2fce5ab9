// Request-side operations every request road shares: which client headers
// go upstream and which answer headers come back, the calling tool named
// from the User-Agent, and the body checks and rewrites before forwarding.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/client.h"
#include "platform/http/header.h"
#include "platform/http/server.h"

namespace deck::gateway {

// Copies the first value of each carried client header into dst (a fresh
// map); nothing else of the client's request reaches the upstream.
void copyRequestHeaders2(platform::http::Header& dst, const platform::http::Request& req);
// Copies the first value of each carried answer header onto the writer,
// replacing what it holds. Call before the status is written.
void copyResponseHeaders(platform::http::ResponseWriter& w, const platform::http::ClientResponse& resp);
// The coding tool named by the User-Agent, or "".
std::string toolFromRequest(const platform::http::Request& req);
std::string toolFromUserAgent(std::string_view userAgent);
// True when the body is an object whose "tools" is a non-empty array.
bool bodyHasTools(std::string_view body);
// A streaming request without "stream_options.include_usage" true gets it;
// every other body comes back unchanged.
std::string ensureStreamUsage(std::string body);
// The body's top-level "model" text, or "".
std::string bodyModel(std::string_view body);

}  // namespace deck::gateway
