#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "memory/mcpconfig.h"

namespace deck::memory {
namespace {

using J = nlohmann::ordered_json;

void Put(const std::string& path, std::string_view data) { std::ofstream(path, std::ios::binary) << data; }

const std::string kExe = "/opt/kavra-deck/kavra-deck";

TEST(MigrateLegacyTest, RewritesOnlyTheLegacyEntryAndKeepsACopy) {
  testutil::TempDir dir;
  const std::string home = dir.path();
  auto targets = Targets(home);
  ASSERT_EQ(targets.size(), 5u);
  EXPECT_EQ(targets[2].Label, "claude-settings");
  EXPECT_EQ(targets[2].Path, home + "/.claude/settings.json");
  EXPECT_EQ(targets[3].Path, home + "/.claude.json");
  EXPECT_EQ(targets[4].Path, home + "/.gemini/settings.json");

  ASSERT_TRUE(MkdirAll(home + "/.claude"));
  const std::string original = R"({"zeta":1,"mcpServers":{
    "memory":{"command":"C:\\tools\\Recallo-Server.EXE","args":["mcp"],"env":{}},
    "keyed":{"command":"recallo-server","args":["mcp"],"env":{"KEY":"x"}},
    "remote":{"command":"recallo-server","args":["mcp"],"url":"https://m.test"},
    "other":{"command":"node","args":["mcp"]}},"theme":"dark"})";
  Put(targets[2].Path, original);
  ::chmod(targets[2].Path.c_str(), 0640);
  Put(targets[3].Path, R"({"mcpServers":{"x":{"command":"node"}}})");
  Put(targets[4].Path, "{ // mine\n \"mcpServers\": {\"m\": {\"command\": \"recallo-server\", \"args\": [\"mcp\"]}}}");
  const std::string backup = JoinPath(home, "backup");

  auto r = MigrateLegacy(targets, kExe, backup);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Changed, 1);
  EXPECT_EQ(r->Written, std::vector<std::string>{targets[2].Path});
  const std::string after = *ReadFile(targets[2].Path);
  auto j = J::parse(after);
  EXPECT_EQ(j["mcpServers"]["memory"].dump(),
            R"({"command":"/opt/kavra-deck/kavra-deck","args":["--memory-mcp"],"env":{},"type":"stdio"})");
  EXPECT_EQ(j["mcpServers"]["keyed"]["command"], "recallo-server");
  EXPECT_EQ(j["mcpServers"]["remote"]["command"], "recallo-server");
  // The user's order and the other entries' bytes stay; the file ends with a line feed.
  EXPECT_EQ(after.substr(0, 22), R"({"zeta":1,"mcpServers")");
  for (const char* kept : {"\n    \"keyed\":{\"command\":\"recallo-server\",\"args\":[\"mcp\"],\"env\":{\"KEY\":\"x\"}},\n",
                           "\n    \"other\":{\"command\":\"node\",\"args\":[\"mcp\"]}},\"theme\":\"dark\"}\n"}) {
    EXPECT_NE(after.find(kept), std::string::npos) << kept << "\n" << after;
  }
  EXPECT_TRUE(after.ends_with("}\n"));
  EXPECT_EQ(Stat(targets[2].Path)->mode & 0777, 0640u) << "the file keeps its permission bits";
  EXPECT_EQ(*ReadFile(JoinPath(backup, "claude-settings.json")), original);
  EXPECT_EQ(Stat(JoinPath(backup, "claude-settings.json"))->mode & 0777, 0600u);
  EXPECT_EQ(Stat(backup)->mode & 0777, 0700u);
  EXPECT_NE(ReadFile(targets[4].Path)->find("recallo-server"), std::string::npos) << "a file with a comment is skipped";

  auto again = MigrateLegacy(targets, kExe, JoinPath(home, "backup2"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Changed, 0);
  EXPECT_FALSE(Exists(JoinPath(home, "backup2")));
}

TEST(MigrateLegacyTest, WhichEntriesAreLegacy) {
  struct Case {
    const char* entry;
    bool legacy;
  };
  const Case cases[] = {
      {R"({"command":"recallo-server","args":["mcp"]})", true},
      {R"({"command":"/usr/bin/RECALLO-SERVER.cmd","args":["mcp"],"env":null})", true},
      {R"({"command":"C:\\x\\recallo-server.bat","args":["mcp"],"type":"stdio","url":""})", true},
      {R"({"command":"recallo-server","args":["mcp"],"type":7,"url":3})", true},
      {R"({"command":"recallo-server2","args":["mcp"]})", false},
      {R"({"command":"recallo-server","args":["mcp","x"]})", false},
      {R"({"command":"recallo-server","args":["mcp"],"env":{"K":"v"}})", false},
      {R"({"command":"recallo-server","args":["mcp"],"url":"http://x"})", false},
      {R"({"command":"recallo-server","args":["mcp"],"type":"http"})", false},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    const std::string file = dir.path() + "/.claude.json";
    Put(file, std::string(R"({"mcpServers":{"m":)") + c.entry + "}}");
    auto r = MigrateLegacy({{"claude-json", file}}, kExe, "");
    ASSERT_TRUE(r) << c.entry;
    EXPECT_EQ(r->Changed, c.legacy ? 1 : 0) << c.entry;
  }
  EXPECT_EQ(normCmd(" C:\\Tools\\Recallo-Server.EXE "), "recallo-server");
  EXPECT_EQ(normCmd("recallo-server.exe.cmd"), "recallo-server.exe") << "one pass, in order";
  EXPECT_EQ(normCmd(""), ".");
  EXPECT_EQ(normCmd("//"), "/");
}

TEST(HealBridgeTest, RePointsOnlyThisProgramInAnotherFolder) {
  struct Case {
    const char* what;
    const char* entry;
    bool healed;
  };
  const Case cases[] = {
      {"another folder", R"({"command":"/old/place/kavra-deck","args":["--memory-mcp"],"env":{"A":"1"}})", true},
      {"a Windows path", R"({"command":"C:\\Deck\\kavra-deck","args":["--memory-mcp"]})", true},
      {"already here", R"({"command":"/opt/kavra-deck/kavra-deck","args":["--memory-mcp"]})", false},
      {"here, written loosely", R"({"command":"/opt/kavra-deck/./kavra-deck","args":["--memory-mcp"]})", false},
      {"another file name", R"({"command":"/old/place/other-deck","args":["--memory-mcp"]})", false},
      {"letter case differs", R"({"command":"/old/place/Kavra-Deck","args":["--memory-mcp"]})", false},
      {"other arguments", R"({"command":"/old/place/kavra-deck","args":["--memory-mcp","x"]})", false},
      {"no command", R"({"command":"","args":["--memory-mcp"]})", false},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    const std::string file = dir.path() + "/.claude.json";
    const std::string before = std::string("{\n  \"b\": 1,\n  \"mcpServers\": {\n    \"any-name\": ") + c.entry +
                               "\n  },\n  \"a\": 2\n}";
    Put(file, before);
    const std::string backup = dir.path() + "/bk";
    auto r = HealBridge({{"claude-json", file}}, kExe, backup);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->Changed, c.healed ? 1 : 0) << c.what;
    const std::string after = *ReadFile(file);
    if (!c.healed) {
      EXPECT_EQ(after, before) << c.what;
      EXPECT_FALSE(Exists(backup)) << c.what;
      continue;
    }
    auto j = J::parse(after);
    EXPECT_EQ(j["mcpServers"]["any-name"]["command"], kExe) << c.what;
    EXPECT_EQ(j["mcpServers"]["any-name"]["args"], J::array({"--memory-mcp"})) << c.what;
    EXPECT_FALSE(j["mcpServers"]["any-name"].contains("type")) << "healing changes only the command";
    EXPECT_EQ(after.substr(0, 11), "{\n  \"b\": 1,") << "key order kept";
    EXPECT_TRUE(after.ends_with("\n}\n")) << c.what;
    EXPECT_EQ(*ReadFile(backup + "/claude-json.json"), before);
  }
}

TEST(HealBridgeTest, AFailedWriteDoesNotStopTheOthers) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  testutil::TempDir dir;
  const std::string first = dir.path() + "/one.json";
  const std::string locked = dir.path() + "/locked";
  ASSERT_TRUE(MkdirAll(locked));
  const std::string second = locked + "/two.json";
  const std::string entry = R"({"mcpServers":{"m":{"command":"/x/kavra-deck","args":["--memory-mcp"]}}})";
  Put(first, entry);
  Put(second, entry);
  ::chmod(locked.c_str(), 0500);
  auto r = HealBridge({{"one", first}, {"two", second}}, kExe, "");
  ::chmod(locked.c_str(), 0700);
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(), "mcpconfig: write " + second + ": ")) << r.error().message();
  EXPECT_NE(ReadFile(first)->find(kExe), std::string::npos) << "the first file is written";
}

TEST(HealBridgeTest, ADevelopmentBuildRewritesNothing) {
  testutil::TempDir dir;
  const std::string file = dir.path() + "/.claude.json";
  const std::string entry = R"({"mcpServers":{"m":{"command":"/x/kavra-deck","args":["--memory-mcp"]}}})";
  Put(file, entry);
  // The test program counts as a development build once the temporary folder holds it.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string parent = self.substr(0, self.rfind('/'));
  testutil::ScopedEnv tmpdir("TMPDIR", parent.substr(0, parent.rfind('/')));
  ASSERT_TRUE(DevBuild());
  for (auto run : {HealBridge, MigrateLegacy}) {
    auto r = run({{"claude-json", file}}, kExe, dir.path() + "/bk");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "mcpconfig: 开发构建的可执行文件路径是临时的,不改写用户的 CLI 配置——打包正式构建后再迁移 / 自愈");
  }
  EXPECT_EQ(*ReadFile(file), entry);
}

TEST(MigrateLegacyTest, BackupFolderNames) {
  EXPECT_EQ(mcpBackupDirIn("", "memory-mcp-to-bridge"), "");
  std::string d = mcpBackupDirIn("/data", "memory-mcp-heal");
  ASSERT_EQ(d.rfind("/data/deck-migration-backups/", 0), 0u);
  std::string name = d.substr(std::string("/data/deck-migration-backups/").size());
  // "20261215T104000.123-memory-mcp-heal"
  EXPECT_EQ(name.size(), 19u + 1 + 15);
  EXPECT_EQ(name[8], 'T');
  EXPECT_EQ(name[15], '.');
  EXPECT_EQ(name.substr(19), "-memory-mcp-heal");
}

}  // namespace
}  // namespace deck::memory
