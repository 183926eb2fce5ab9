// The three API dialects the gateway answers in.
#pragma once

namespace deck::gateway {

enum class Dialect { kOpenAI, kAnthropic, kGemini };

}  // namespace deck::gateway
