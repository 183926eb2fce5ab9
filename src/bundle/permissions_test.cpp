#include "bundle/permissions.h"

#include <gtest/gtest.h>

namespace deck::bundle {
namespace {

using Rules = std::vector<std::string>;

TEST(MergePermissions, Table) {
  const std::string kept = "{ \"model\" : \"x\",\n   \"permissions\": {\"allow\": [\"Bash\"]} }";
  const std::string longRule(70, 'r');
  struct Case {
    const char* name;
    std::string in;
    Rules allow, deny;
    std::string want;  // the whole text, or the error
    int added;
    bool fails;
  };
  const Case cases[] = {
      {"blank settings", "  \n", {"Bash"}, {}, "{\n  \"permissions\": {\n    \"allow\": [\"Bash\"]\n  }\n}\n", 1, false},
      {"nothing new comes back byte for byte", kept, {" Bash ", "", "  "}, {}, kept, 0, false},
      {"key order kept, deny after allow, a rule may sit in both lists",
       "{\"z\":1,\"permissions\":{\"deny\":[\"A\"],\"ask\":[]},\"a\":{}}",
       {"A", "A"},
       {"B", "A"},
       "{\n  \"z\": 1,\n  \"permissions\": {\n    \"deny\": [\"A\", \"B\"],\n    \"ask\": [],\n"
       "    \"allow\": [\"A\"]\n  },\n  \"a\": {}\n}\n",
       2, false},
      {"an existing rule with spaces stays and its trimmed twin is added", "{\"permissions\":{\"allow\":[\" R \"]}}",
       {" R "}, {}, "{\n  \"permissions\": {\n    \"allow\": [\" R \", \"R\"]\n  }\n}\n", 1, false},
      {"an array too long for one line goes one element a line", "{}", {longRule, "Read(<a>&b)"}, {},
       "{\n  \"permissions\": {\n    \"allow\": [\n      \"" + longRule + "\",\n      \"Read(<a>&b)\"\n    ]\n  }\n}\n", 2,
       false},
      {"allow not a list", "{\"permissions\":{\"allow\":\"Bash\",\"deny\":\"x\"}}", {"Bash"}, {"y"},
       "bundle: permissions.allow in settings.json is not a list", 0, true},
      {"a string left alone when no allow rule comes", "{\"permissions\":{\"allow\":\"Bash\"}}", {}, {"y"},
       "{\n  \"permissions\": {\n    \"allow\": \"Bash\",\n    \"deny\": [\"y\"]\n  }\n}\n", 1, false},
      {"an array document", "[1]", {"Bash"}, {},
       "bundle: settings.json is not a valid JSON object — fix it on the config page first", 0, true},
      {"not JSON", "{oops", {}, {},
       "bundle: settings.json is not a valid JSON object — fix it on the config page first", 0, true},
      {"permissions not an object", "{\"permissions\":3}", {"Bash"}, {},
       "bundle: update permissions.allow: permissions is not an object", 0, true},
  };
  for (const auto& c : cases) {
    auto got = MergePermissions(c.in, c.allow, c.deny);
    if (c.fails) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Text, c.want) << c.name;
    EXPECT_EQ(got->Added, c.added) << c.name;
  }
}

}  // namespace
}  // namespace deck::bundle
