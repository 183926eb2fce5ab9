// The Anthropic Messages road (/v1/messages): screens and budgets the
// request, converts it to OpenAI Chat for the upstream chain, offers the
// client's own body to Anthropic-protocol channels, and answers in the
// Messages dialect: converted back from Chat, or relayed untouched from a
// channel that was served natively.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/config.h"
#include "gateway/context.h"

#include "platform/http/client.h"
#include "platform/http/server.h"

namespace deck::budget {
class Guard;
}

namespace deck::gateway {

class Server;

// The route; never fails towards its caller: every outcome is an answer.
void handleAnthropicMessages(Server& s, platform::http::Request& req, platform::http::ResponseWriter& w);

// True when the last message is the user's and carries no tool result: the
// start of a new turn rather than the continuation of a tool loop.
bool anthropicNewTurn(std::string_view body);

// The ASCII letters and digits of a request id, at most the last 12.
std::string shortReqID(std::string_view id);

// The client's own request for the chain's Anthropic-protocol channels, or
// nullptr when the chain has none.
std::shared_ptr<const NativeAnthropic> nativeOffer(const std::vector<FallbackEntry>& entries, std::string_view body,
                                                   const platform::http::Header& clientHeader);

// An upstream answer of status 400 or more, in the Anthropic error shape.
void answerUpstreamError(Server& s, platform::http::ResponseWriter& w, RequestMeta* meta, const std::string& model,
                         platform::http::ClientResponse& resp);

// A buffered Chat answer converted to a Messages answer.
void bufferedAnthropic(Server& s, platform::http::ResponseWriter& w, platform::http::ClientResponse& resp,
                       RequestMeta* meta, const std::string& model, budget::Guard* guard);
// A Chat event stream converted to a Messages event stream.
void streamAnthropic(Server& s, platform::http::ResponseWriter& w, platform::http::ClientResponse& resp,
                     RequestMeta* meta, const std::string& model, budget::Guard* guard);

}  // namespace deck::gateway
