#include "app/memory/memory_mcp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"
#include "memory/mcpconfig.h"

namespace deck::app {
namespace {

using testutil::TempDir;

memoryMCPEnv Env(const std::string& home, const std::string& data = "") {
  return memoryMCPEnv{home, "/opt/kavra/kavra-deck", data};
}

// Before and after texts of the Gemini splice: every byte but the entry stays.
TEST(MemoryMcpGemini, AttachKeepsEveryOtherByte) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"byte-order mark and CR LF",
       "\xEF\xBB\xBF{\r\n  \"theme\": \"dark\",\r\n  \"mcpServers\": {\r\n    \"other\": {\"command\": \"x\"}\r\n  }\r\n}\r\n",
       "\xEF\xBB\xBF{\r\n  \"theme\": \"dark\",\r\n  \"mcpServers\": {\r\n    \"other\": {\"command\": \"x\"},\r\n"
       "    \"kavra-recallo\": {\r\n      \"command\": \"/opt/kavra/kavra-deck\",\r\n      \"args\": [\r\n"
       "        \"--memory-mcp\"\r\n      ]\r\n    }\r\n  }\r\n}\r\n"},
      {"tabs and no servers yet", "{\n\t\"theme\": \"dark\"\n}\n",
       "{\n\t\"theme\": \"dark\",\n\t\"mcpServers\": {\n\t\t\"kavra-recallo\": {\n"
       "\t\t\t\"command\": \"/opt/kavra/kavra-deck\",\n\t\t\t\"args\": [\n\t\t\t\t\"--memory-mcp\"\n\t\t\t]\n\t\t}\n\t}\n}\n"},
      {"our entry with env and trust keeps them in place",
       "{\n  \"mcpServers\": {\n    \"kavra-recallo\": {\"env\": {\"A\": \"1\"}, \"command\": \"/old/kavra-deck\", "
       "\"trust\": true, \"args\": [\"--memory-mcp\"]}\n  }\n}\n",
       "{\n  \"mcpServers\": {\n    \"kavra-recallo\": {\n      \"env\": {\n        \"A\": \"1\"\n      },\n"
       "      \"command\": \"/opt/kavra/kavra-deck\",\n      \"trust\": true,\n      \"args\": [\n"
       "        \"--memory-mcp\"\n      ]\n    }\n  }\n}\n"},
  };
  for (const auto& c : cases) {
    auto got = withMemoryBridge("gemini", Env(""), c.before);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.after) << c.name;
    EXPECT_FALSE(inspectGeminiEntry(c.before).Unreadable) << c.name;
    auto st = inspectGeminiEntry(*got);
    EXPECT_TRUE(st.Present && st.Ours) << c.name;
    EXPECT_EQ(st.Command, "/opt/kavra/kavra-deck") << c.name;
    // Detaching gives the servers object back without the entry.
    auto back = withoutMemoryBridge("gemini", *got);
    ASSERT_TRUE(back) << c.name;
    EXPECT_FALSE(inspectGeminiEntry(*back).Present) << c.name;
  }
}

TEST(MemoryMcpGemini, WhatTheEntryIs) {
  struct Case {
    const char* name;
    std::string text;
    bool present, ours, unreadable;
  } cases[] = {
      {"blank", "  \n", false, false, false},
      {"a comment", "{\n  // mine\n  \"mcpServers\": {}\n}\n", false, false, true},
      {"a trailing comma", "{\"mcpServers\": {},}", false, false, true},
      {"a repeated key", "{\"a\": 1, \"a\": 2}", false, false, true},
      {"servers null", "{\"mcpServers\": null}", false, false, false},
      {"servers not an object", "{\"mcpServers\": []}", false, false, true},
      {"ours", R"({"mcpServers":{"kavra-recallo":{"command":"/x/kavra-deck","args":["--memory-mcp"],"type":"stdio"}}})",
       true, true, false},
      {"a url", R"({"mcpServers":{"kavra-recallo":{"url":"http://h/mcp","args":["--memory-mcp"]}}})", true, false, false},
      {"an httpUrl", R"({"mcpServers":{"kavra-recallo":{"httpUrl":"http://h","args":["--memory-mcp"]}}})", true, false,
       false},
      {"another type", R"({"mcpServers":{"kavra-recallo":{"type":"sse","args":["--memory-mcp"]}}})", true, false, false},
      {"other arguments", R"({"mcpServers":{"kavra-recallo":{"command":"x","args":["--memory-mcp","-v"]}}})", true,
       false, false},
      {"not decodable", R"({"mcpServers":{"kavra-recallo":{"command":7}}})", true, false, false},
  };
  for (const auto& c : cases) {
    const auto st = inspectGeminiEntry(c.text);
    EXPECT_EQ(st.Present, c.present) << c.name;
    EXPECT_EQ(st.Ours, c.ours) << c.name;
    EXPECT_EQ(st.Unreadable, c.unreadable) << c.name;
  }
}

TEST(MemoryMcpCodex, TheTableKeepsTheComments) {
  const std::string before = "# my settings\nmodel = \"o3\" # pinned\n\n[mcp_servers.other]\ncommand = \"x\"\n";
  auto got = withMemoryBridge("codex", Env(""), before);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, before + "\n[mcp_servers.kavra-recallo]\ncommand = \"/opt/kavra/kavra-deck\"\nargs = [\"--memory-mcp\"]\n");
  auto st = inspectMcpEntry("codex", *got);
  EXPECT_TRUE(st.Present && st.Ours);
  EXPECT_EQ(st.Command, "/opt/kavra/kavra-deck");
  auto again = withMemoryBridge("codex", Env(""), *got);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *got);
  auto back = withoutMemoryBridge("codex", *got);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, before);
}

class MemoryMcpEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MkdirAll(home_.path() + "/.gemini", 0700));
    ASSERT_TRUE(MkdirAll(home_.path() + "/.codex", 0700));
  }
  std::string Gemini() const { return home_.path() + "/.gemini/settings.json"; }
  std::string Codex() const { return home_.path() + "/.codex/config.toml"; }
  memoryMCPEnv E() const { return Env(home_.path(), data_.path()); }
  TempDir home_{"mcp-home"};
  TempDir data_{"mcp-data"};
  EnvLookupRestore env_ = SetEnvLookupForTest([this](std::string_view n) -> std::optional<std::string> {
    if (n == "HOME") return home_.path();
    return std::nullopt;
  });
};


TEST_F(MemoryMcpEdit, RefusalsComeBeforeAnyWrite) {
  struct Case {
    const char* name;
    std::string tool;
    std::optional<std::string> text;  // the Gemini file; none: no file
    bool attach;
    std::string prefix;
  } cases[] = {
      {"a comment", "gemini", "{\n// x\n}\n", true, "mcp_unreadable: "},
      {"a comment on detach", "gemini", "{\n// x\n}\n", false, "mcp_unreadable: "},
      {"a foreign entry", "gemini", R"({"mcpServers":{"kavra-recallo":{"url":"http://x"}}})", true, "mcp_foreign: "},
      {"a foreign entry on detach", "gemini", R"({"mcpServers":{"kavra-recallo":{"url":"http://x"}}})", false,
       "mcp_foreign: "},
      {"another tool", "claude", std::nullopt, true, "不支持的工具 \"claude\":只能是 gemini 或 codex"},
  };
  for (const auto& c : cases) {
    if (c.text) {
      ASSERT_TRUE(atomicfile::WriteFile(Gemini(), *c.text, 0644));
    }
    auto r = memoryMcpEdit(E(), c.tool, c.attach);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << c.name << ": " << r.error().message();
    if (c.text) {
      EXPECT_EQ(ReadFile(Gemini()).value_or(""), *c.text) << c.name;
    }
    EXPECT_FALSE(Exists(data_.path() + "/deck-migration-backups")) << c.name;
  }
}

TEST_F(MemoryMcpEdit, AMissingToolFolderIsRefusedAndAMissingFileIsCreatedWithoutBackup) {
  ASSERT_EQ(::rmdir((home_.path() + "/.gemini").c_str()), 0);
  auto r = memoryMcpEdit(E(), "gemini", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("mcp_tool_missing: 没有找到这个工具的配置目录(")) << r.error().message();
  EXPECT_FALSE(Exists(Gemini()));
  ASSERT_TRUE(MkdirAll(home_.path() + "/.gemini", 0700));
  r = memoryMcpEdit(E(), "gemini", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Changed);
  EXPECT_EQ(r->BackupPath, "");
  auto st = Stat(Gemini());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0600u);
  EXPECT_TRUE(inspectGeminiEntry(ReadFile(Gemini()).value_or("")).Ours);
}

TEST_F(MemoryMcpEdit, AttachBacksUpOnceAndKeepsTheMode) {
  const std::string before = "{\n  \"theme\": \"dark\"\n}\n";
  ASSERT_TRUE(atomicfile::WriteFile(Gemini(), before, 0640));
  auto r = memoryMcpEdit(E(), "gemini", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Changed);
  EXPECT_NE(r->BackupPath.find("/deck-migration-backups/"), std::string::npos);
  EXPECT_TRUE(r->BackupPath.ends_with("-memory-mcp-attach-gemini/gemini-settings.json")) << r->BackupPath;
  EXPECT_EQ(ReadFile(r->BackupPath).value_or(""), before);
  EXPECT_EQ(Stat(Gemini())->mode & 0777, 0640u);
  auto again = memoryMcpEdit(E(), "gemini", true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Changed);
  EXPECT_EQ(again->BackupPath, "");
  auto status = memoryMcpStatus(E());
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].ID, "gemini");
  EXPECT_TRUE(status[0].ToolFound && status[0].Attached && !status[0].Stale);
  auto off = memoryMcpEdit(E(), "gemini", false);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->Changed);
  EXPECT_TRUE(off->BackupPath.ends_with("-memory-mcp-detach-gemini/gemini-settings.json")) << off->BackupPath;
  auto none = memoryMcpEdit(E(), "gemini", false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Changed);
}

// Which Codex entries the start-up healing re-points.
TEST_F(MemoryMcpEdit, CodexHealingRules) {
  if (deck::memory::DevBuild()) GTEST_SKIP() << "a development build rewrites nothing";
  struct Case {
    const char* name;
    std::string command;
    std::string args;
    bool changed;
  } cases[] = {
      {"this program in another folder", "/old/place/kavra-deck", "[\"--memory-mcp\"]", true},
      {"this program where it is", "/opt/kavra/kavra-deck", "[\"--memory-mcp\"]", false},
      {"another file name", "/old/place/other-tool", "[\"--memory-mcp\"]", false},
      {"other arguments", "/old/place/kavra-deck", "[\"--memory-mcp\", \"-v\"]", false},
  };
  for (const auto& c : cases) {
    const std::string text =
        "# keep\n[mcp_servers.kavra-recallo]\ncommand = \"" + c.command + "\"\nargs = " + c.args + "\n";
    ASSERT_TRUE(atomicfile::WriteFile(Codex(), text, 0600));
    auto r = healMemoryMcpCodex(E());
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.changed) << c.name;
    const auto st = inspectMcpEntry("codex", ReadFile(Codex()).value_or(""));
    EXPECT_EQ(st.Command, c.changed ? "/opt/kavra/kavra-deck" : c.command) << c.name;
    EXPECT_TRUE(ReadFile(Codex()).value_or("").starts_with("# keep\n")) << c.name;
  }
}

}  // namespace
}  // namespace deck::app
