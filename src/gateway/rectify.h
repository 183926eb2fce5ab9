// Repairs a request an upstream refused over its thinking budget: the
// budget and max_tokens are brought within fixed limits so that the request
// can be sent once more.
#pragma once

#include <string>
#include <string_view>

namespace deck::gateway {

// Whether an upstream's error text complains about the thinking budget.
bool ShouldRectifyThinkingBudget(std::string_view errorText);

struct RectifiedBody {
  std::string body;  // the given body when nothing changed
  bool changed = false;
};
// max_tokens at most 64000; with a "thinking" object, budget_tokens at most
// 32000 and max_tokens at least 32001.
RectifiedBody RectifyThinkingBudget(std::string_view body);

}  // namespace deck::gateway
