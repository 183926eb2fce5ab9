// Whether a request starts a new user turn (the user typed something) or
// continues one (it carries tool results). The channel router keeps one
// routing decision for a whole turn.
#pragma once

#include <string_view>

namespace deck::gateway {

// OpenAI Chat body: the last message has role "user" exactly.
bool chatNewTurn(std::string_view body);

}  // namespace deck::gateway
