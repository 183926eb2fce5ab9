#include "toolreg/confighome.h"

#include <gtest/gtest.h>

namespace deck::toolreg {
namespace {

TEST(ConfigHome, PathsAndOverrides) {
  struct Case {
    const char* name;
    EnvLookup env;
    std::string settings;
    std::string claude_global;
    std::string quarn_global;
  };
  const Case cases[] = {
      {"defaults", EnvFromMap({}), "/home/u/.claude/settings.json", "/home/u/.claude.json", "/home/u/.quarn.json"},
      {"no lookup", nullptr, "/home/u/.claude/settings.json", "/home/u/.claude.json", "/home/u/.quarn.json"},
      {"overrides, trimmed and cleaned",
       EnvFromMap({{"CLAUDE_CONFIG_DIR", " /cfg/claude/ "}, {"QUARN_CONFIG_DIR", "/q//x/.."}}),
       "/cfg/claude/settings.json", "/cfg/claude/.claude.json", "/q/.quarn.json"},
      {"relative or blank overrides ignored",
       EnvFromMap({{"CLAUDE_CONFIG_DIR", "rel/dir"}, {"QUARN_CONFIG_DIR", "  "}}),
       "/home/u/.claude/settings.json", "/home/u/.claude.json", "/home/u/.quarn.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClaudeSettingsPathIn("/home/u", c.env), c.settings) << c.name;
    EXPECT_EQ(ClaudeGlobalFileIn("/home/u", c.env), c.claude_global) << c.name;
    EXPECT_EQ(QuarnGlobalFileIn("/home/u", c.env), c.quarn_global) << c.name;
  }
}

}  // namespace
}  // namespace deck::toolreg
