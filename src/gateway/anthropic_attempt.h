// Chat requests sent to a channel that speaks Anthropic Messages: the header
// set of such an attempt, the local answer when a request cannot be
// converted, and the channel's answer turned back into OpenAI Chat form
// (buffered or streamed) so the chat relay sees an ordinary answer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "gateway/context.h"
#include "gateway/upstream.h"
#include "platform/http/client.h"
#include "platform/http/header.h"

namespace deck::gateway {

inline constexpr std::string_view kDefaultAnthropicVersion = "2023-06-01";
// A buffered Anthropic answer larger than this is not read.
inline constexpr size_t kAnthropicAnswerLimit = size_t{128} << 20;

// The forwarded headers with the Anthropic ones on top. The attempt adds
// "Authorization: Bearer" later unless an auth mode says otherwise.
http::Header anthropicHeaders(const http::Header* forwarded, const std::string& key, const NativeAnthropic* native);

// An OpenAI-shaped invalid-request answer that never reached an upstream.
std::unique_ptr<http::ClientResponse> localErrorResponse(int status, const std::string& message);

// Turns a converted attempt's answer or refusal into OpenAI Chat form under
// the client's model name; a failure to read or parse the answer becomes
// the outcome's error.
void convertAnthropicOutcome(attemptOutcome& o, const std::string& model, bool includeUsage);

}  // namespace deck::gateway
