#include "hookbridge/settings_path.h"

#include <gtest/gtest.h>

#include <optional>

#include "appfiles/appfiles.h"
#include "base/testutil.h"

namespace deck::hookbridge {
namespace {

TEST(ClaudeSettingsPath, OverrideElseQuarn) {
  struct Case {
    std::optional<std::string> claude, quarn;
    std::string want;
  };
  const Case cases[] = {
      {"/cc", std::nullopt, "/cc/settings.json"},
      {"/cc", "/q", "/cc/settings.json"},
      {std::nullopt, std::nullopt, "/h/.quarn/settings.json"},
      {"relative/cc", std::nullopt, "/h/.quarn/settings.json"},
      {"  ", "/q", "/q/settings.json"},
      {std::nullopt, "rel/q", "rel/q/settings.json"},
  };
  testutil::ScopedEnv home("HOME", "/h");
  for (const auto& c : cases) {
    testutil::ScopedEnv cc("CLAUDE_CONFIG_DIR", c.claude);
    testutil::ScopedEnv q("QUARN_CONFIG_DIR", c.quarn);
    EXPECT_EQ(claudeSettingsPath(), c.want) << c.claude.value_or("-") << " " << c.quarn.value_or("-");
  }
}

TEST(ClaudeSettingsMu, IsTheSharedWriterLock) { EXPECT_EQ(&claudeSettingsMu(), &appfiles::ClaudeSettingsMu()); }

}  // namespace
}  // namespace deck::hookbridge
