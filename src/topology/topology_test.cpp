#include "topology/topology.h"

#include <gtest/gtest.h>

namespace deck::topology {
namespace {

TEST(ProviderForModel, PrefixTable) {
  struct Case {
    const char* model;
    const char* want;
  };
  const Case cases[] = {
      {"claude-sonnet-4-5", "anthropic"}, {"gpt-4o", "openai"},       {"o1-mini", "openai"},
      {"o3", "openai"},                   {"gemini-2.5-pro", "gemini"}, {"deepseek-chat", "deepseek"},
      {"Claude-3", ""},                   {"o4-mini", ""},            {"", ""},
      {"my-claude", ""},                  {"qwen-max", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProviderForModel(c.model), c.want) << c.model;
}

}  // namespace
}  // namespace deck::topology
