// Anthropic Messages requests into Chat requests, and buffered Chat answers
// back into Messages answers. What Chat cannot carry is dropped or turned
// into a short note in the text rather than refused.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "translator/wire.h"

namespace deck::translator {

// Fails only when the request cannot be converted at all (absent, no model,
// no messages, a message content that is no list of blocks).
Result<OpenAIRequest> RequestToOpenAI(const AnthropicRequest* req);

// The answer under `model`, the name the caller asked for. Never fails.
AnthropicResponse ResponseToAnthropic(const OpenAIResponse& resp, std::string_view model);

// The id part of an Anthropic message id for a Chat completion id: the
// completion id without its "chatcmpl-" prefix when that leaves more than 15
// characters, else 24 random hexadecimal digits.
std::string idFromOpenAI(std::string_view id);

// Tool-call arguments as a JSON object: empty gives {}, an object is kept,
// anything else (other JSON, broken text) becomes {"arguments": text}.
RawJSON argsObject(std::string_view arguments);

// A fresh tool-use id ("toolu_" and 24 hexadecimal digits), for calls an
// upstream sent without one.
std::string newToolUseID();

}  // namespace deck::translator
