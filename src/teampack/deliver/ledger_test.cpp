#include "teampack/deliver/ledger.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"

namespace deck::teampack::deliver {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The damaged-file cases read files of the ledger's 16 MiB limit several times.
std::string Read(const std::string& path) { return ReadFile(path).value_or(""); }

uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

Time Fixed() { return Time::FromUnix(1'767'225'600); }  // 2026-01-01T00:00:00Z

TEST(LedgerTest, GetFindsASlotByItsCleanedPath) {
  testutil::TempDir tmp("ledger-test");
  const std::string file = LedgerPath(tmp.path());
  EXPECT_EQ(file, tmp.path() + "/teampack/ledger.json");
  Write(file, R"({"version": 7, "entries": [
    {"path": "/h/.cursor/mcp.json", "kind": "mcp", "name": "gh", "mode": "json-key", "locator": "mcpServers/gh",
     "hash": "h1", "sourceId": "src-a", "packName": "Old", "deliveredAt": "2026-01-01T00:00:00Z"},
    {"path": "/h//.cursor/./mcp.json", "kind": "mcp", "locator": "mcpServers/gh", "sourceId": "src-b", "packName": "Team"},
    {"path": "/H/.Cursor/mcp.json", "kind": "mcp", "locator": "mcpServers/gh", "sourceId": "src-c", "packName": "Upper"},
    {"path": "", "kind": "skill", "packName": "dropped"},
    {"path": "/h/.claude/skills/pdf", "kind": "skill", "mode": "file", "sourceId": "src-a", "packName": "Docs",
     "seen": ["a", "b"]}
  ]})");
  Ledger ledger(file);
  struct Case {
    std::string path, locator;
    std::string want;  // pack name, or "" for no entry
  };
  for (const Case& c : {Case{"/h/.cursor/mcp.json", "mcpServers/gh", "Team"},
                        Case{"/h/./.cursor/../.cursor//mcp.json", "mcpServers/gh", "Team"},
                        Case{"/H/.Cursor/mcp.json", "mcpServers/gh", "Upper"},  // another file on this system
                        Case{"/h/.cursor/MCP.json", "mcpServers/gh", ""},
                        Case{"/h/.cursor/mcp.json", "mcpServers/GH", ""},
                        Case{"/h/.cursor/mcp.json", "mcpServers/other", ""},
                        Case{"/h/.claude/skills/pdf", "", "Docs"}}) {
    auto got = ledger.Get(c.path, c.locator);
    EXPECT_EQ(got ? got->PackName : "", c.want) << c.path << " " << c.locator;
  }
  auto all = ledger.All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Path, "/H/.Cursor/mcp.json");
  EXPECT_EQ(all[1].Kind, "skill");
  EXPECT_EQ(all[1].Seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(all[2].Path, "/h//.cursor/./mcp.json");
  EXPECT_FALSE(ledger.Recovered());
}

TEST(LedgerTest, DamagedFilesAreCopiedAsideOnceAndReadAsEmpty) {
  const std::string entry = R"({"entries":[{"path":"/x","packName":"P"}]})";
  std::string big = entry + std::string(kMaxLedgerBytes - entry.size() + 1, ' ');
  struct Case {
    std::string name, content;
    bool recovered;
  };
  for (const Case& c : {Case{"blank", " \n\t", false}, Case{"syntax", R"({"entries":[)", true},
                        Case{"wrong type", R"({"entries":[{"path":7}]})", true},
                        Case{"one byte over the limit", big, true},
                        Case{"at the limit", big.substr(0, big.size() - 1), false}}) {
    testutil::TempDir tmp("ledger-test");
    const std::string file = LedgerPath(tmp.path());
    Write(file, c.content);
    for (int round = 0; round < 2; ++round) {
      Ledger ledger(file, Fixed);
      ASSERT_TRUE(ledger.Load().has_value()) << c.name;
      EXPECT_EQ(ledger.Recovered(), c.recovered) << c.name;
      EXPECT_EQ(ledger.Get("/x", "").has_value(), c.name == "at the limit") << c.name;
      EXPECT_EQ(Read(file), c.content) << c.name << ": the damaged file stays until a save replaces it";
      auto copies = atomicfile::CorruptBackups(file);
      ASSERT_TRUE(copies) << c.name;
      ASSERT_EQ(copies->size(), c.recovered ? 1u : 0u) << c.name << " round " << round;
      if (c.recovered) {
        EXPECT_EQ((*copies)[0], file + ".corrupt-20260101T000000Z") << c.name;
        EXPECT_EQ(Read((*copies)[0]), c.content) << c.name;
      }
    }
  }
}

TEST(LedgerTest, MissingFileIsEmptyAndSaveCreatesItPrivately) {
  testutil::TempDir tmp("ledger-test");
  const std::string file = LedgerPath(tmp.path());
  Ledger ledger(file, Fixed);
  ASSERT_TRUE(ledger.Load());
  EXPECT_FALSE(ledger.Recovered());
  EXPECT_TRUE(ledger.All().empty());
  ASSERT_TRUE(ledger.Save());
  EXPECT_EQ(Read(file), "{\n  \"version\": 1,\n  \"entries\": []\n}");
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(tmp.path() + "/teampack"), 0700u);
}

TEST(LedgerTest, SaveWritesEntriesSortedWithEmptyFieldsLeftOut) {
  testutil::TempDir tmp("ledger-test");
  const std::string file = LedgerPath(tmp.path());
  Ledger ledger(file, Fixed);
  Entry hook{"/h/.claude/settings.json", "hook", "lint", "ops", "claude", "json-key", "hooks/lint", "h2", "s1", "Kit",
             "1.0", "r1", "", {}, "", "PreToolUse", "Bash", "/c/hooks/lint.sh", {"-x"}};
  Entry file_entry{"/h/.claude/agents/a.md", "agent", "a", "", "claude", "file", "", "h1", "s1", "Kit",
                   "", "", "2025-05-05T05:05:05Z", {}, "/h/.claude/agents", "", "", "", {}};
  ledger.Put(hook);
  ledger.Put(file_entry);
  ledger.Put(Entry{"/h/.claude/agents/a.md", "agent", "b", "", "", "file", "z", "h3", "s2", "Other"});
  ASSERT_TRUE(ledger.Save());
  EXPECT_EQ(Read(file), R"({
  "version": 1,
  "entries": [
    {
      "path": "/h/.claude/agents/a.md",
      "kind": "agent",
      "name": "a",
      "tool": "claude",
      "mode": "file",
      "hash": "h1",
      "sourceId": "s1",
      "packName": "Kit",
      "deliveredAt": "2025-05-05T05:05:05Z",
      "seen": [
        "h1"
      ],
      "root": "/h/.claude/agents"
    },
    {
      "path": "/h/.claude/agents/a.md",
      "kind": "agent",
      "name": "b",
      "mode": "file",
      "locator": "z",
      "hash": "h3",
      "sourceId": "s2",
      "packName": "Other",
      "deliveredAt": "2026-01-01T00:00:00Z",
      "seen": [
        "h3"
      ]
    },
    {
      "path": "/h/.claude/settings.json",
      "kind": "hook",
      "name": "lint",
      "namespace": "ops",
      "tool": "claude",
      "mode": "json-key",
      "locator": "hooks/lint",
      "hash": "h2",
      "sourceId": "s1",
      "packName": "Kit",
      "packVersion": "1.0",
      "packRev": "r1",
      "deliveredAt": "2026-01-01T00:00:00Z",
      "seen": [
        "h2"
      ],
      "event": "PreToolUse",
      "matcher": "Bash",
      "command": "/c/hooks/lint.sh",
      "args": [
        "-x"
      ]
    }
  ]
})");
  // A second ledger on the same file reads back what was saved.
  Ledger again(file);
  auto got = again.Get("/h/.claude/settings.json", "hooks/lint");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Args, (std::vector<std::string>{"-x"}));
  EXPECT_EQ(got->PackRev, "r1");
  EXPECT_EQ(again.ByPack("s1").size(), 2u);
  EXPECT_TRUE(again.ByPack("S1").empty());
  again.Remove("/h//.claude/settings.json", "hooks/lint");
  again.Remove("/h/none", "");
  EXPECT_EQ(again.ByPack("s1").size(), 1u);
}

TEST(LedgerTest, PutKeepsTheLastSixteenDistinctHashes) {
  testutil::TempDir tmp("ledger-test");
  Ledger ledger(LedgerPath(tmp.path()), Fixed);
  Entry e{"/f", "skill", "s", "", "", "file", "", "", "src", "P"};
  for (int i = 0; i < 3; ++i) {
    e.Hash = "same";
    ledger.Put(e);
  }
  EXPECT_EQ(ledger.Get("/f", "")->Seen, (std::vector<std::string>{"same"}));
  for (int i = 1; i <= 20; ++i) {
    e.Hash = "h" + std::to_string(i);
    ledger.Put(e);
  }
  std::vector<std::string> want;
  for (int i = 5; i <= 20; ++i) want.push_back("h" + std::to_string(i));
  EXPECT_EQ(ledger.Get("/f", "")->Seen, want);
  EXPECT_EQ(ledger.Get("/f", "")->Hash, "h20");

  // An entry's own history joins the stored one; empties and repeats go.
  EXPECT_EQ(trimSeen({"a", "", "b", "a", "c", "b"}), (std::vector<std::string>{"a", "c", "b"}));
  e.Hash = "h5";
  e.Seen = {"x", ""};
  ledger.Put(e);
  want = {};
  for (int i = 7; i <= 20; ++i) want.push_back("h" + std::to_string(i));
  want.push_back("x");
  want.push_back("h5");  // delivered again: now the newest
  EXPECT_EQ(ledger.Get("/f", "")->Seen, want);
}

TEST(LedgerTest, AFailedReadBlocksSaveAndLeavesTheFileAlone) {
  testutil::TempDir tmp("ledger-test");
  const std::string file = LedgerPath(tmp.path());
  Write(file, R"({"version":1,"entries":[{"path":"/x","hash":"h","sourceId":"s"}]})");
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  if (::access(file.c_str(), R_OK) == 0) GTEST_SKIP() << "running as a user who reads any file";
  Ledger ledger(file);
  auto loaded = ledger.Load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().message().starts_with("读取交付账本失败: ")) << loaded.error().message();
  EXPECT_FALSE(ledger.Get("/x", "").has_value());
  EXPECT_TRUE(ledger.All().empty());
  ledger.Put(Entry{"/y", "skill", "y", "", "", "file", "", "h", "s", "P"});
  auto saved = ledger.Save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().message().starts_with("读取交付账本失败: "));
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(Read(file), R"({"version":1,"entries":[{"path":"/x","hash":"h","sourceId":"s"}]})");
}

// Files that cannot be read whoever runs the test: a folder, and a link
// that leads to itself.
TEST(LedgerTest, WhatCannotBeReadIsNeverReplacedBySave) {
  for (const bool loop : {false, true}) {
    SCOPED_TRACE(loop ? "link loop" : "folder");
    testutil::TempDir tmp("ledger-test");
    const std::string file = LedgerPath(tmp.path());
    if (loop) {
      fs::create_directories(fs::path(file).parent_path());
      fs::create_symlink(file, file);
    } else {
      fs::create_directories(file);
    }
    Ledger ledger(file);
    auto loaded = ledger.Load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().message().starts_with("读取交付账本失败: ")) << loaded.error().message();
    ledger.Put(Entry{"/y", "skill", "y", "", "", "file", "", "h", "s", "P"});
    EXPECT_TRUE(ledger.All().empty());
    auto saved = ledger.Save();
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().message().starts_with("读取交付账本失败: ")) << saved.error().message();
    EXPECT_EQ(fs::is_symlink(file), loop);
    EXPECT_EQ(fs::is_directory(fs::symlink_status(file)), !loop);
  }
}

}  // namespace
}  // namespace deck::teampack::deliver
