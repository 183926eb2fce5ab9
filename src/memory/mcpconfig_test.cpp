#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/testutil.h"
#include "memory/mcpconfig.h"

namespace deck::memory {
namespace {

void Put(const std::string& path, std::string_view data) { std::ofstream(path, std::ios::binary) << data; }

TEST(MigrateLegacyTest, RewritesOnlyTheLegacyEntryAndKeepsACopy) {
  testutil::TempDir dir;
  const std::string home = dir.path();
  auto targets = Targets(home);
  ASSERT_EQ(targets.size(), 5u);
  EXPECT_EQ(targets[2].name, "claude-settings");
  EXPECT_EQ(targets[2].path, home + "/.claude/settings.json");
  EXPECT_EQ(targets[4].path, home + "/.gemini/settings.json");

  ASSERT_TRUE(MkdirAll(home + "/.claude"));
  const std::string original = R"({"mcpServers":{
    "memory":{"command":"C:\\tools\\Recallo-Server.EXE","args":["mcp"],"env":{}},
    "keyed":{"command":"recallo-server","args":["mcp"],"env":{"KEY":"x"}},
    "remote":{"command":"recallo-server","args":["mcp"],"url":"https://m.test"},
    "other":{"command":"node","args":["mcp"]}},"theme":"dark"})";
  Put(targets[2].path, original);
  ::chmod(targets[2].path.c_str(), 0640);
  Put(targets[3].path, R"({"mcpServers":{"x":{"command":"node"}}})");
  Put(targets[4].path, "{ not json \"mcpServers\"");
  const std::string backup = JoinPath(home, "backup");

  auto r = MigrateLegacy(targets, "/opt/kavra-deck/kavra-deck", backup);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->rewritten, 1);
  EXPECT_EQ(r->written, std::vector<std::string>{targets[2].path});
  auto j = nlohmann::ordered_json::parse(*ReadFile(targets[2].path));
  EXPECT_EQ(j["mcpServers"]["memory"].dump(), R"({"command":"/opt/kavra-deck/kavra-deck","args":["--memory-mcp"],"env":{},"type":"stdio"})");
  EXPECT_EQ(j["mcpServers"]["keyed"]["command"], "recallo-server");
  EXPECT_EQ(j["mcpServers"]["remote"]["command"], "recallo-server");
  EXPECT_EQ(j["theme"], "dark");
  EXPECT_NE(ReadFile(targets[2].path)->find("\n  \"mcpServers\""), std::string::npos) << "indented";
  EXPECT_EQ(Stat(targets[2].path)->mode & 0777, 0640u) << "the file keeps its permission bits";
  EXPECT_EQ(*ReadFile(JoinPath(backup, "claude-settings.json")), original);
  EXPECT_EQ(Stat(JoinPath(backup, "claude-settings.json"))->mode & 0777, 0600u);
  EXPECT_EQ(Stat(backup)->mode & 0777, 0700u);

  auto again = MigrateLegacy(targets, "/opt/kavra-deck/kavra-deck", JoinPath(home, "backup2"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rewritten, 0);
  EXPECT_FALSE(Exists(JoinPath(home, "backup2")));
}

TEST(MigrateLegacyTest, BackupFolderNames) {
  EXPECT_EQ(mcpBackupDirIn("", "memory-mcp-to-bridge"), "");
  std::string d = mcpBackupDirIn("/data", "memory-mcp-to-bridge");
  ASSERT_EQ(d.rfind("/data/deck-migration-backups/", 0), 0u);
  std::string name = d.substr(std::string("/data/deck-migration-backups/").size());
  // "20261215T104000.123-memory-mcp-to-bridge"
  EXPECT_EQ(name.size(), 19u + 1 + 20);
  EXPECT_EQ(name[8], 'T');
  EXPECT_EQ(name[15], '.');
  EXPECT_EQ(name.substr(19), "-memory-mcp-to-bridge");
}

}  // namespace
}  // namespace deck::memory
