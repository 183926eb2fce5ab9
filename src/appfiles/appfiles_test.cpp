#include "appfiles/appfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "cfgedit/jsonedit.h"

namespace deck::appfiles {
namespace {

namespace fs = std::filesystem;

class AppFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/appfiles-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override {
    SetOwnWriteHook(nullptr);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  std::string Path(std::string_view rel) const { return home_ + "/" + std::string(rel); }
  void Put(std::string_view rel, std::string_view content) const {
    const std::string p = Path(rel);
    ASSERT_TRUE(MkdirAll(p.substr(0, p.rfind('/'))));
    FILE* f = ::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::fwrite(content.data(), 1, content.size(), f), content.size());
    ::fclose(f);
  }
  std::string Get(std::string_view rel) const {
    auto r = ReadFile(Path(rel));
    return r ? *r : "<missing>";
  }

  std::string home_;
};

TEST_F(AppFilesTest, Sections) {
  const EnvLookup none = EnvFromMap({});
  auto claude = McpSectionEnv("/h", none, "claude");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->SettingsPath, "/h/.claude/settings.json");
  EXPECT_EQ(claude->ServersKey, "mcpServers");
  EXPECT_EQ(claude->URLField, "url");
  EXPECT_EQ(claude->TypeValue, "http");
  EXPECT_EQ(claude->ServersFile, "/h/.claude.json");
  EXPECT_TRUE(claude->RewritesOwnFile);

  auto over = McpSectionEnv("/h", EnvFromMap({{"CLAUDE_CONFIG_DIR", "/c"}}), "claude");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->SettingsPath, "/c/settings.json");
  EXPECT_EQ(over->ServersFile, "/c/.claude.json");

  auto quarn = McpSectionEnv("/h", EnvFromMap({{"QUARN_CONFIG_DIR", "/q"}}), "quarn");
  ASSERT_TRUE(quarn);
  EXPECT_EQ(quarn->SettingsPath, "/q/.quarn.json");
  EXPECT_EQ(quarn->ServersFile, "/q/.quarn.json");
  EXPECT_EQ(quarn->TypeValue, "http");
  EXPECT_TRUE(quarn->RewritesOwnFile);

  auto gemini = McpSectionEnv("/h", none, "gemini");
  ASSERT_TRUE(gemini);
  EXPECT_EQ(gemini->SettingsPath, "/h/.gemini/settings.json");
  EXPECT_EQ(gemini->URLField, "httpUrl");
  EXPECT_EQ(gemini->TypeValue, "");
  EXPECT_EQ(gemini->ServersFile, "");
  EXPECT_FALSE(gemini->RewritesOwnFile);

  for (const char* tool : {"Claude", "codex", ""}) {
    auto r = McpSectionEnv("/h", none, tool);
    ASSERT_FALSE(r) << tool;
    EXPECT_EQ(r.error().message(), std::string("MCP server application not supported for tool: ") + tool);
  }
}

TEST_F(AppFilesTest, SectionForUsesHomeAndEnvironment) {
  auto restore = SetEnvLookupForTest(EnvFromMap({{"HOME", home_}}));
  auto s = McpSectionFor("claude");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->SettingsPath, Path(".claude/settings.json"));
  EXPECT_FALSE(McpSectionFor("CLAUDE"));
}

// A commented settings file kept in a dotfiles folder and linked into place.
TEST_F(AppFilesTest, ApplyMCPToClaudeWritesItsServersFileKeepingCommentsAndFollowingLink) {
  const std::string original = R"({
  // my settings, kept in ~/dotfiles
  "model": "opus", /* pinned */
  "mcpServers": {
    // servers I added by hand
    "old": {"command": "old-server"}
  }
}
)";
  Put("dotfiles/claude.json", original);
  ASSERT_EQ(::symlink(Path("dotfiles/claude.json").c_str(), Path(".claude.json").c_str()), 0);
  const std::string settings = "{\n  \"model\": \"opus\"\n}\n";
  Put(".claude/settings.json", settings);
  auto restore = SetEnvLookupForTest(EnvFromMap({{"HOME", home_}}));

  std::vector<std::pair<std::string, std::string>> marks;
  SetOwnWriteHook([&](const std::string& path, std::string_view content) { marks.emplace_back(path, content); });

  ASSERT_TRUE(ApplyMCPToTool("claude", "files", "npx", {"-y", "files-server"}, {{"Z", "1"}, {"A", "2"}}, "", "stdio"));
  const std::string want = R"({
  // my settings, kept in ~/dotfiles
  "model": "opus", /* pinned */
  "mcpServers": {
    // servers I added by hand
    "old": {"command": "old-server"},
    "files": {
      "name": "files",
      "command": "npx",
      "args": [
        "-y",
        "files-server"
      ],
      "env": {
        "A": "2",
        "Z": "1"
      },
      "type": "stdio"
    }
  }
}
)";
  EXPECT_EQ(Get("dotfiles/claude.json"), want);
  // The CLI never mounts servers listed in its settings file: that file stays as it was.
  EXPECT_EQ(Get(".claude/settings.json"), settings);
  struct stat st {};
  ASSERT_EQ(::lstat(Path(".claude.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].first, Path(".claude.json"));
  EXPECT_EQ(marks[0].second, want);

  // The same name again replaces the entry; no URL and no type still writes "type".
  ASSERT_TRUE(ApplyMCPToTool("claude", "old", "", {}, {}, "", ""));
  const std::string got = Get("dotfiles/claude.json");
  EXPECT_NE(got.find("    \"old\": {\n      \"name\": \"old\",\n      \"type\": \"\"\n    },\n"), std::string::npos) << got;
  EXPECT_EQ(got.substr(0, 60), original.substr(0, 60));
}

TEST_F(AppFilesTest, ApplyMCPRefusesBlankName) {
  auto restore = SetEnvLookupForTest(EnvFromMap({{"HOME", home_}}));
  auto r = ApplyMCPToTool("claude", " \t", "npx", {}, {}, "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "MCP 服务器名称不能为空");
  EXPECT_FALSE(Exists(Path(".claude.json")));
  EXPECT_FALSE(Exists(Path(".claude/settings.json")));
  auto unknown = ApplyMCPToTool("Claude", "x", "npx", {}, {}, "", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "MCP server application not supported for tool: Claude");
}

TEST_F(AppFilesTest, ReadJSONSection) {
  Put("hooks.json", "\xEF\xBB\xBF{\n  // c\n  \"hooks\": {\"Stop\": [1, 2,], \"b\": null},\n}\n");
  auto hooks = ReadJSONSection(Path("hooks.json"), "hooks");
  ASSERT_TRUE(hooks) << hooks.error().message();
  EXPECT_EQ(hooks->dump(), R"({"Stop":[1,2],"b":null})");

  Put("array.json", R"({"hooks": [1]})");
  Put("null.json", R"({"hooks": null})");
  Put("empty.json", "");
  for (const char* f : {"array.json", "null.json", "empty.json", "missing.json"}) {
    auto r = ReadJSONSection(Path(f), "hooks");
    ASSERT_TRUE(r) << f;
    EXPECT_EQ(r->dump(), "{}") << f;
  }

  Put("bad.json", "{\n  \"hooks\": {\n}");
  auto bad = ReadJSONSection(Path("bad.json"), "hooks");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "无法解析配置文件 " + Path("bad.json") +
                ",请先修好其中的 JSON 语法: 不是合法的 JSON/JSONC(第 3 行附近有语法错误):已拒绝写入,"
                "请先修复该文件,或从快照还原后重试");

  auto dir = ReadJSONSection(home_, "hooks");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().message().starts_with("failed to read " + home_ + ": "));
}

TEST_F(AppFilesTest, WriteJSONSection) {
  ASSERT_TRUE(WriteJSONSection(Path("new/settings.json"), {"hooks"}, nlohmann::ordered_json{{"Stop", 1}}));
  EXPECT_EQ(Get("new/settings.json"), "{\n  \"hooks\": {\n    \"Stop\": 1\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(Path("new/settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Put("blank.json", "\n\n");
  ASSERT_TRUE(WriteJSONSection(Path("blank.json"), {"a", "b"}, "x"));
  EXPECT_EQ(Get("blank.json"), "{\n  \"a\": {\n    \"b\": \"x\"\n  }\n}\n");

  // The hook sees the bytes on disk, byte-order mark included.
  std::string marked;
  SetOwnWriteHook([&](const std::string&, std::string_view content) { marked = content; });
  Put("bom.json", "\xEF\xBB\xBF{\"a\": 1}");
  ASSERT_TRUE(WriteJSONSection(Path("bom.json"), {"a"}, 2));
  EXPECT_EQ(Get("bom.json"), "\xEF\xBB\xBF{\"a\": 2}");
  EXPECT_EQ(marked, Get("bom.json"));

  marked.clear();
  const std::string broken = "{\"a\": 1,,}";
  Put("broken.json", broken);
  auto r = WriteJSONSection(Path("broken.json"), {"a"}, 2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("拒绝改写无法解析的配置文件 " + Path("broken.json") +
                                              "(原文件未改动,请先修好其中的 JSON 语法再重试): 不是合法的 JSON/JSONC("))
      << r.error().message();
  EXPECT_EQ(Get("broken.json"), broken);
  EXPECT_EQ(marked, "");

  ASSERT_TRUE(MkdirAll(Path("file-not-dir")));
  auto w = WriteJSONSection(Path("file-not-dir"), {"a"}, 1);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().message().starts_with("failed to read " + Path("file-not-dir") + ": "));
}

// Writers of one file in parallel must not lose each other's keys.
TEST_F(AppFilesTest, ConcurrentWritersSerialise) {
  const std::string file = Path("settings.json");
  auto writer = [&](char who) {
    for (int i = 0; i < 15; ++i) {
      auto r = WriteJSONSection(file, {"k", std::string(1, who) + std::to_string(i)}, i);
      ASSERT_TRUE(r) << r.error().message();
    }
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  auto got = ReadJSONSection(file, "k");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 30u);
}

}  // namespace
}  // namespace deck::appfiles
