// The speed samples of usage records: which stream events carry content, and
// the time to first token and output rate derived for a record.
#pragma once

#include <string_view>

#include "base/time.h"
#include "gateway/appauth.h"
#include "metering/metering.h"

namespace deck::gateway {

// Whether the payload of one "data:" line of an OpenAI Chat stream carries
// content: text, reasoning text, or at least one tool call in its delta.
bool deltaHasContent(std::string_view payload);

// Fills TTFTMs, Streaming and (when the span allows) OutputTPS of rec from
// the request's content times; nothing without them.
void applySpeed(metering::Record& rec, const RequestMeta* meta, const Time& now);

}  // namespace deck::gateway
