// Chat Completions requests sent to a channel that speaks the Anthropic
// Messages protocol: the request body going up, and the buffered answer and
// error bodies coming back in the Chat shape the caller asked in. The event
// stream of such a channel is turned back by AnthropicToChatStream.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace deck::translator {

// The Messages body for one Chat request body. Fails when the body does not
// read as a Chat request, names no model, has no messages, or nothing of the
// conversation is left to send.
Result<std::string> ChatToAnthropicRequest(std::string_view body);

// The Chat completion for one buffered Messages answer; `model` names the
// answer only when the upstream named none.
Result<std::string> AnthropicResponseToChat(std::string_view body, std::string_view model,
                                            const Clock& clock = SystemClock());

// An Anthropic error body in the OpenAI error shape; any other body as it came.
std::string AnthropicErrorToChat(std::string_view body);

// The Chat finish_reason for an Anthropic stop reason.
std::string MapAnthropicStopReason(std::string_view stopReason, bool hasToolCalls);

// "chatcmpl-" and the message id without "msg_", or the clock's Unix
// nanoseconds in hexadecimal when nothing is left of the id.
std::string chatCompletionID(std::string_view messageID, const Clock& clock = SystemClock());

// Whether a Chat request body asks for a usage chunk at the end of its stream.
bool ChatIncludesUsage(std::string_view body);

}  // namespace deck::translator
