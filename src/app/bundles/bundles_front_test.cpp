#include <gtest/gtest.h>

#include "app/bundles/register.h"

namespace deck::app {
namespace {

TEST(BundleFileName, CleansRunsAndFallsBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"my kit", "my kit.kavrabundle"},
      {"a/b:c??d", "a-b-c-d.kavrabundle"},
      {"<host> tools", "-host- tools.kavrabundle"},
      {"   ", "deck-bundle.kavrabundle"}, {"a\tb", "a-b.kavrabundle"},
      {"\x01\x02", "-.kavrabundle"},
      {"  x\\y  ", "x-y.kavrabundle"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(bundleFileName(name), want) << name;
}

TEST(BundleSaveFile, ExportErrorsComeBeforeAnyDialog) {
  auto r = BundleSaveFile(bind::Json{{"name", "x"}, {"items", bind::Json::array()}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "bundle: contains no items");
  auto noWindow = BundleSaveFile(bind::Json::parse(R"({"name":"x","items":[{"type":"prompt","name":"p","content":"c"}]})"));
  ASSERT_FALSE(noWindow.has_value());
  EXPECT_EQ(noWindow.error().message(), "no application window is available");
}

TEST(BundleSkillTarget, ToolTableAndFolderOverrides) {
  const EnvLookup none = EnvFromMap({});
  const EnvLookup claudeDir = EnvFromMap({{"CLAUDE_CONFIG_DIR", "/cfg/claude"}});
  struct Case {
    std::string tool;
    const EnvLookup* env;
    std::string want;  // the path, or the error
    bool fails;
  };
  const Case cases[] = {
      {"", &none, "/home/u/.quarn/skills/my-skill/SKILL.md", false},
      {"  ", &none, "/home/u/.quarn/skills/my-skill/SKILL.md", false},
      {"claude", &none, "/home/u/.claude/skills/my-skill/SKILL.md", false},
      {"claude", &claudeDir, "/cfg/claude/skills/my-skill/SKILL.md", false},
      {"codex", &claudeDir, "/home/u/.agents/skills/my-skill/SKILL.md", false},
      {" claude", &none, "tool \" claude\" has no known skills directory", true},
      {"nosuchtool", &none, "tool \"nosuchtool\" has no known skills directory", true},
  };
  for (const auto& c : cases) {
    auto got = bundleSkillTarget("/home/u", "my-skill", c.tool, *c.env);
    if (c.fails) {
      ASSERT_FALSE(got) << c.tool;
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got) << c.tool << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  auto noHome = bundleSkillTarget("", "my-skill", "claude", none);
  ASSERT_FALSE(noHome);
  EXPECT_EQ(noHome.error().message(), "cannot resolve skills directory for \"claude\"");
}

}  // namespace
}  // namespace deck::app
