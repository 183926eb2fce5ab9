#include "agenttemplate/agenttemplate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace deck::agenttemplate {
namespace {

using OJ = nlohmann::ordered_json;

TEST(AgentTemplateTest, FiveTemplatesInGalleryOrderWithEveryKey) {
  auto all = AllTemplates();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.front().ID, "sales.openclaw");
  EXPECT_EQ(all.back().ID, "compliance.claude");
  for (const auto& t : all) {
    const OJ j = t;
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_THAT(keys, ::testing::ElementsAre("id", "displayName", "icon", "toolType", "modelId", "systemPrompt",
                                             "tags", "mcpServers", "capabilities", "budgetTokens", "budgetUsd",
                                             "budgetPeriod", "budgetPolicy", "guardrails", "useCases", "notes"));
    for (const char* list : {"tags", "mcpServers", "capabilities", "guardrails", "useCases"}) {
      EXPECT_TRUE(j[list].is_array() && !j[list].empty()) << t.ID << " " << list;
    }
    EXPECT_THAT(t.Tags, ::testing::Contains("builtin")) << t.ID;
    EXPECT_THAT(t.SystemPrompt, ::testing::HasSubstr("{{org.brand}}")) << t.ID;
    EXPECT_EQ(t.Notes.empty(), t.ID != "sales.openclaw") << t.ID;
  }
  EXPECT_TRUE(OJ(all[1])["budgetUsd"].is_number());
  EXPECT_EQ(OJ(all[1])["budgetUsd"].get<double>(), 10.0);
  EXPECT_EQ(OJ(all[0])["budgetTokens"], 5000000);
  // Callers may change what they get: the next list is fresh.
  all[0].ID = "changed";
  EXPECT_EQ(AllTemplates()[0].ID, "sales.openclaw");
}

TEST(AgentTemplateTest, LookupIsExact) {
  auto finance = GetTemplate("finance.gemini");
  ASSERT_TRUE(finance.has_value());
  EXPECT_EQ(finance->BudgetPeriod, "monthly");
  EXPECT_EQ(finance->UseCases.size(), 2u);
  for (const char* id : {"Finance.Gemini", "", " finance.gemini"}) {
    auto got = GetTemplate(id);
    ASSERT_FALSE(got.has_value()) << id;
    EXPECT_EQ(got.error().message(), "agent template \"" + std::string(id) + "\" not found");
  }
}

}  // namespace
}  // namespace deck::agenttemplate
