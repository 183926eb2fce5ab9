#include "mcphub/mcphub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace deck::mcphub {
namespace {

using ::testing::ElementsAre;

ServerSpec Spec(std::string name, std::string transport, std::string command, std::vector<std::string> args,
                std::string url = "") {
  ServerSpec s;
  s.Name = std::move(name);
  s.Transport = std::move(transport);
  s.Command = std::move(command);
  s.Args = std::move(args);
  s.URL = std::move(url);
  return s;
}

TEST(RuntimeTest, RegisterKeepsTheLastSpecOfANameAndRefusesAnEmptyOne) {
  Runtime hub;
  auto empty = hub.Register({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "mcp hub: empty server name");
  ASSERT_TRUE(hub.Register(Spec("gh", "stdio", "npx", {"-y", "one"})).has_value());
  ASSERT_TRUE(hub.Register(Spec("gh", "stdio", "npx", {"-y", "two"})).has_value());
  auto listed = hub.List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_THAT(listed[0].Args, ElementsAre("-y", "two"));
  EXPECT_THAT(hub.Audit(), ElementsAre("register:gh", "register:gh"));
  EXPECT_EQ(nlohmann::ordered_json(listed[0]).dump(),
            R"({"name":"gh","transport":"stdio","command":"npx","args":["-y","two"]})");
}

TEST(RuntimeTest, ProbeChecksRegistrationThenTheAllowlist) {
  Runtime hub;
  ASSERT_TRUE(hub.Register(Spec("web", "http", "", {}, "http://127.0.0.1:1/mcp")).has_value());
  struct Case {
    std::string name;
    std::optional<std::set<std::string>> allow;
    std::string err;  // "" for allowed
    std::string audit;
  };
  for (const Case& c : {Case{"nope", std::set<std::string>{"nope"}, "unknown server \"nope\"", ""},
                        Case{"web", std::set<std::string>{}, "server \"web\" not on allowlist", "deny:web"},
                        Case{"web", std::set<std::string>{"other"}, "server \"web\" not on allowlist", "deny:web"},
                        Case{"web", std::set<std::string>{"web"}, "", "probe:web"},
                        Case{"web", std::nullopt, "", "probe:web"}}) {
    const size_t before = hub.Audit().size();
    auto got = hub.ProbeHealth(Context(), c.name, c.allow);
    EXPECT_EQ(got ? "" : got.error().message(), c.err) << c.name;
    auto audit = hub.Audit();
    if (c.audit.empty()) {
      EXPECT_EQ(audit.size(), before);
    } else {
      ASSERT_EQ(audit.size(), before + 1);
      EXPECT_EQ(audit.back(), c.audit);
    }
  }
}

}  // namespace
}  // namespace deck::mcphub
