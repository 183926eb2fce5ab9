#include "topology/mcp_mounted.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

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
  writeFile(home.path() + "/.quarn/settings.json", R"({"mcpServers":{"blank":{"command":""}}})");
  auto mounted = ClaudeMCPMountedEnv(home.path(), noEnv());
  EXPECT_FALSE(mounted("recallo-server"));
  EXPECT_FALSE(mounted(""));  // not even against a server without a command
  EXPECT_FALSE(mounted("  "));
  EXPECT_FALSE(mounted("."));
}

TEST(ClaudeMCPMountedEnv, MemoryBridgeArgumentAndWindowsSuffixes) {
  testutil::TempDir home;
  writeFile(home.path() + "/.claude.json",
            R"({"mcpServers":{"deck":{"command":"/opt/kavra-deck/kavra-deck","args":["--memory-mcp"]},)"
            R"("kb":{"command":"C:\\Tools\\brenn.cmd","args":["mcp-server"]}}})");
  auto mounted = ClaudeMCPMountedEnv(home.path(), noEnv());
  EXPECT_TRUE(mounted("recallo-server"));
  EXPECT_TRUE(mounted("kavra-deck"));
  EXPECT_TRUE(mounted("D:\\bin\\BRENN.EXE"));
  EXPECT_FALSE(mounted("mcp-server"));
}

TEST(ClaudeMCPMountedEnv, ManyHomesStillAnswerFromTheirOwnFiles) {
  // More files than the cache keeps: each answer still comes from its own file.
  std::vector<std::unique_ptr<testutil::TempDir>> homes;
  for (int i = 0; i < 12; ++i) {
    homes.push_back(std::make_unique<testutil::TempDir>());
    writeFile(homes.back()->path() + "/.claude.json",
              R"({"mcpServers":{"a":{"command":"server-)" + std::to_string(i) + R"("}}})");
  }
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 12; ++i) {
      auto mounted = ClaudeMCPMountedEnv(homes[i]->path(), noEnv());
      EXPECT_TRUE(mounted("server-" + std::to_string(i)));
      EXPECT_FALSE(mounted("server-" + std::to_string((i + 1) % 12)));
    }
  }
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
