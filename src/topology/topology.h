// Which provider family a model name belongs to, for the views that group
// activity by provider.
#pragma once

#include <string>
#include <string_view>

namespace deck::topology {

// The provider of a model by the (case-sensitive) start of its name; empty
// when no known family matches.
std::string ProviderForModel(std::string_view model);

}  // namespace deck::topology
