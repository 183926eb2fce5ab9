#include "topology/topology.h"

#include <array>
#include <utility>

namespace deck::topology {

std::string ProviderForModel(std::string_view model) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kPrefixes{{
      {"claude", "anthropic"},
      {"gpt", "openai"},
      {"o1", "openai"},
      {"o3", "openai"},
      {"gemini", "gemini"},
      {"deepseek", "deepseek"},
  }};
  for (const auto& [prefix, provider] : kPrefixes) {
    if (model.starts_with(prefix)) return std::string(provider);
  }
  return "";
}

}  // namespace deck::topology
