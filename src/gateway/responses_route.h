// The OpenAI Responses road (/v1/responses) for tools such as Codex that
// speak only that dialect. The gateway keeps no conversation state: each
// request becomes one Chat Completions request over the same upstream chain
// as the chat road, and the Chat answer, buffered or streamed, is turned
// back into a Responses object or event stream.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/server.h"

namespace deck::gateway {

class Server;

// Serves POST /v1/responses; every path below it is answered 404.
void handleResponses(Server& s, platform::http::Request& req, platform::http::ResponseWriter& w);

// The calling tool, Codex first: its "Originator" header or a User-Agent
// beginning with "codex", else the chat road's User-Agent rules.
std::string responsesToolFromRequest(const platform::http::Request& req);

}  // namespace deck::gateway
