// The property the fuzzer checks over the Chat-stream to Anthropic-stream
// translator, shared with the test that replays the kept inputs.
//
// The input is the upstream body, any bytes. The checks: the translator
// never crashes; every event it writes is "event: NAME\ndata: JSON\n\n" with
// an object whose type is NAME; the stream opens with message_start and ends
// with message_stop (Run succeeded) or error (Run failed), with nothing
// after; blocks are started with consecutive indexes, receive only deltas of
// their kind while open, are stopped once, and are all stopped before
// message_delta; text starts carry "text":"" and tool_use starts an id and an
// empty input; and the output does not depend on how the body was cut into
// pieces.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace deck::translator::fuzz {

// nullopt when the property holds, else what broke.
std::optional<std::string> CheckStreamTranslation(std::string_view input);

}  // namespace deck::translator::fuzz
