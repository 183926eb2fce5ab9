#include "topology/mcp_mounted.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testutil.h"

namespace deck::topology {
namespace {

void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

EnvLookup noEnv() {
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

TEST(CommandKey, BaseNameLowerCaseWithoutLauncherEnding) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {{"recallo-server", "recallo-server"},
                        {"/usr/local/bin/Recallo-Server", "recallo-server"},
                        {"C:\\Tools\\recallo-server.EXE", "recallo-server"},
                        {"npx.cmd", "npx"},
                        {"run.bat", "run"},
                        {".exe", ".exe"},
                        {"  node  ", "node"},
                        {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(commandKey(c.in), c.want) << c.in;
}

TEST(ClaudeMCPMountedEnv, AnyOfTheFourFilesMounts) {
  const char* files[] = {".quarn.json", ".quarn/settings.json", ".claude.json", ".claude/settings.json"};
  for (const char* rel : files) {
    testutil::TempDir home;
    writeFile(home.path() + "/" + rel,
              R"({"mcpServers":{"mem":{"command":"/opt/bin/Recallo-Server.exe","args":[]},"x":{"url":"http://h"}}})");
    auto mounted = ClaudeMCPMountedEnv(home.path(), noEnv());
    EXPECT_TRUE(mounted("recallo-server")) << rel;
    EXPECT_FALSE(mounted("recallo")) << rel;
    EXPECT_FALSE(mounted("")) << rel;
  }
}

TEST(ClaudeMCPMountedEnv, MissingDamagedAndOtherKeysMountNothing) {
  testutil::TempDir home;
  writeFile(home.path() + "/.claude.json", "{not json");
  writeFile(home.path() + "/.claude/settings.json", R"({"servers":{"a":{"command":"recallo-server"}}})");
  writeFile(home.path() + "/.quarn.json", R"({"mcpServers":{"a":{"command":7}}})");
  EXPECT_FALSE(ClaudeMCPMountedEnv(home.path(), noEnv())("recallo-server"));
}

TEST(ClaudeMCPMountedEnv, ConfigDirOverrideAndRewrittenFile) {
  testutil::TempDir home;
  const std::string dir = home.path() + "/elsewhere";
  writeFile(dir + "/settings.json", R"({"mcpServers":{"a":{"command":"one"}}})");
  EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "CLAUDE_CONFIG_DIR") return dir;
    return std::nullopt;
  };
  EXPECT_TRUE(ClaudeMCPMountedEnv(home.path(), env)("one"));
  // A longer file is read again, not answered from the cache.
  writeFile(dir + "/settings.json", R"({"mcpServers":{"a":{"command":"another-one"}}})");
  auto now = ClaudeMCPMountedEnv(home.path(), env);
  EXPECT_FALSE(now("one"));
  EXPECT_TRUE(now("another-one"));
}

}  // namespace
}  // namespace deck::topology
