#include "toolconfig/toolconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::toolconfig {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;

// Each test runs on its own home folder with only the variables it names.
class ToolConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { Env({}); }
  void TearDown() override {
    SetOnConfigWritten(nullptr);
    lookup_.reset();
  }
  void Env(Vars vars) {
    vars.emplace("HOME", home());
    lookup_.reset();
    lookup_.emplace(SetEnvLookupForTest(EnvFromMap(std::move(vars))));
  }
  std::string home() const { return dir_.path() + "/home"; }
  std::string Put(const std::string& rel, const std::string& text) {
    std::string p = rel.starts_with("/") ? rel : home() + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  static uint32_t Mode(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  testutil::TempDir dir_;
  std::optional<EnvLookupRestore> lookup_;
};

TEST_F(ToolConfigTest, MissingFilesReadAsTheirTemplatesAndNothingIsCreated) {
  fs::create_directories(home());
  struct Case {
    std::string tool, rel, language;
  } cases[] = {
      {"quarn", ".quarn/settings.json", "json"},
      {"claude", ".claude/settings.json", "json"},
      {"codex", ".codex/config.toml", "toml"},
      {"gemini", ".gemini/settings.json", "json"},
      {"antigravity", ".local/share/Antigravity/config.json", "json"},
      {"opencode", ".config/opencode/opencode.json", "json"},
      {"aider", ".aider.conf.yml", "yaml"},
      {"picoclaw", ".picoclaw/config.json", "json"},
      {"nullclaw", ".nullclaw/config.json", "json"},
      {"zeroclaw", ".zeroclaw/config.toml", "toml"},
      {"openclaw", ".openclaw/openclaw.json", "json"},
  };
  for (const auto& c : cases) {
    auto info = ReadConfig(c.tool);
    ASSERT_TRUE(info) << c.tool << ": " << info.error().message();
    EXPECT_EQ(info->tool, c.tool);
    EXPECT_FALSE(info->exists) << c.tool;
    EXPECT_EQ(info->path, home() + "/" + c.rel) << c.tool;
    EXPECT_EQ(info->language, c.language) << c.tool;
    EXPECT_EQ(info->content, DefaultTemplate(c.tool)) << c.tool;
    // Quarn's template alone has no final line break.
    EXPECT_EQ(info->content.ends_with("\n"), c.tool != "quarn") << c.tool;
  }
  EXPECT_TRUE(fs::is_empty(home())) << "reading wrote something";

  EXPECT_EQ(DefaultTemplate("zeroclaw"), "# created by the tool's own setup command\n");
  EXPECT_EQ(DefaultTemplate("nullclaw"), "{}\n");
  EXPECT_EQ(DefaultTemplate("openclaw"), "{}\n");
  EXPECT_EQ(DefaultTemplate("quarn"),
            "{\n  \"env\": {\n    \"QUARN_BASE_URL\": \"\",\n    \"QUARN_API_KEY\": \"\",\n"
            "    \"ANTHROPIC_BASE_URL\": \"\",\n    \"ANTHROPIC_AUTH_TOKEN\": \"\"\n  }\n}");
  EXPECT_EQ(DefaultTemplate("opencode"),
            "{\n  \"model\": \"anthropic/claude-sonnet-4-5\",\n  \"provider\": {\n    \"anthropic\": {\n"
            "      \"api\": \"\"\n    }\n  },\n  \"autoupdate\": \"notify\"\n}\n");
  auto codex = std::string(DefaultTemplate("codex"));
  EXPECT_TRUE(codex.starts_with("#:schema https://")) << codex;
  EXPECT_TRUE(codex.ends_with("\n\nmodel = \"\"\napproval_policy = \"on-failure\"\nsandbox_mode = \"workspace-write\"\n"))
      << codex;
  auto aider = std::string(DefaultTemplate("aider"));
  EXPECT_TRUE(aider.starts_with("# Aider configuration (~/.aider.conf.yml)\n"
                                "# Deck can inject relay credentials via the \"Inject Credentials\" button.\n"
                                "# Manual reference: "))
      << aider;
  EXPECT_TRUE(aider.ends_with("\n\n# openai-api-base: \"\"\n# openai-api-key: \"\"\n# anthropic-api-key: \"\"\n"))
      << aider;
}

TEST_F(ToolConfigTest, WriteCreatesPrivateFileKeepsAnExistingModeAndTellsTheHook) {
  std::vector<std::pair<std::string, std::string>> written;
  SetOnConfigWritten([&](const std::string& tool, const std::string& path) { written.emplace_back(tool, path); });

  ASSERT_TRUE(WriteConfig("zeroclaw", DefaultTemplate("zeroclaw")));
  std::string zc = home() + "/.zeroclaw/config.toml";
  EXPECT_EQ(*ReadFile(zc), DefaultTemplate("zeroclaw"));
  EXPECT_EQ(Mode(zc), 0600u);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], std::make_pair(std::string("zeroclaw"), zc));

  std::string claude = Put(".claude/settings.json", "{}\n");
  ::chmod(claude.c_str(), 0644);
  ASSERT_TRUE(WriteConfig("claude", "{\"a\":1}\n"));
  EXPECT_EQ(Mode(claude), 0644u);
  EXPECT_EQ(*ReadFile(claude), "{\"a\":1}\n");

  // A file where the folder should be: nothing written, the hook not called.
  Put(".picoclaw", "not a folder");
  auto r = WriteConfig("picoclaw", "{}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to create config directory " + home() + "/.picoclaw: "))
      << r.error().message();
  EXPECT_EQ(written.size(), 2u);
}

TEST_F(ToolConfigTest, WriteThroughALinkRewritesItsTargetAndTheWriteTargetShowsBoth) {
  std::string real = Put("dotfiles/opencode.json", "{\"old\":true}\n");
  fs::create_directories(home() + "/.config/opencode");
  std::string link = home() + "/.config/opencode/opencode.json";
  fs::create_symlink(real, link);

  WriteTarget t = OpenCodeWriteTarget();
  EXPECT_EQ(t.path, link);
  EXPECT_EQ(t.target, real);
  EXPECT_TRUE(t.isLink);

  ASSERT_TRUE(WriteConfig("opencode", "{\"new\":true}\n"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(*ReadFile(real), "{\"new\":true}\n");
}

TEST_F(ToolConfigTest, OpenCodePrefersAnyJSONOverJSONCAndTheVariablesToo) {
  std::string jsonc = Put(".config/opencode/opencode.jsonc", "{}");
  EXPECT_EQ(*GetConfigPath("opencode"), jsonc);
  EXPECT_EQ(ReadConfig("opencode")->language, "json");

  std::string xdg = dir_.path() + "/xdg";
  Env({{"XDG_CONFIG_HOME", xdg}, {"LOCALAPPDATA", dir_.path() + "/local"}});
  std::string local = Put(dir_.path() + "/local/xdg.config/opencode/opencode.json", "{}");
  EXPECT_EQ(*GetConfigPath("opencode"), local) << "a .json in another folder wins over the .jsonc";

  // A folder named like the file does not count.
  fs::create_directories(xdg + "/opencode/opencode.json");
  EXPECT_EQ(*GetConfigPath("opencode"), local);

  std::string named = Put(dir_.path() + "/mine/oc.jsonc", "{}");
  Env({{"KAVRA_OPENCODE_CONFIG", dir_.path() + "/mine/oc.json"}});
  EXPECT_EQ(*GetConfigPath("opencode"), named);
  Env({{"KAVRA_OPENCODE_CONFIG_DIR", dir_.path() + "/d"}});
  EXPECT_EQ(*GetConfigPath("opencode"), dir_.path() + "/d/opencode.json");
}

TEST_F(ToolConfigTest, AntigravityProbesItsCandidatesAfterTheVariables) {
  std::string dflt = home() + "/.local/share/Antigravity/config.json";
  EXPECT_EQ(*GetConfigPath("antigravity"), dflt);
  auto probe = ProbeConfigPath({"", dflt, home() + "/.antigravity/config.json"});
  EXPECT_EQ(probe, std::make_pair(dflt, false));
  EXPECT_EQ(ProbeConfigPath({"", ""}), std::make_pair(std::string(), false));

  std::string dotted = Put(".antigravity/config.json", "{}");
  EXPECT_EQ(*GetConfigPath("antigravity"), dotted);
  EXPECT_EQ(ProbeConfigPath({dflt, dotted}), std::make_pair(dotted, true));

  Env({{"LOCALAPPDATA", dir_.path() + "/lad"}});
  std::string lad = Put(dir_.path() + "/lad/Antigravity/config.json", "{}");
  EXPECT_EQ(*GetConfigPath("antigravity"), lad);
  Env({{"KAVRA_ANTIGRAVITY_CONFIG_DIR", "/x"}});
  EXPECT_EQ(*GetConfigPath("antigravity"), "/x/config.json");
  Env({{"KAVRA_ANTIGRAVITY_CONFIG", "/y/z.json"}, {"KAVRA_ANTIGRAVITY_CONFIG_DIR", "/x"}});
  EXPECT_EQ(*GetConfigPath("antigravity"), "/y/z.json");
}

TEST_F(ToolConfigTest, FolderVariablesRelativeOnesIgnoredExceptQuarns) {
  Env({{"CLAUDE_CONFIG_DIR", "rel/claude"}, {"CODEX_HOME", "rel/codex"}, {"QUARN_CONFIG_DIR", "rel/quarn"}});
  EXPECT_EQ(*GetConfigPath("claude"), home() + "/.claude/settings.json");
  EXPECT_EQ(*GetConfigPath("codex"), home() + "/.codex/config.toml");
  EXPECT_EQ(*GetConfigPath("quarn"), "rel/quarn/settings.json");
  Env({{"CLAUDE_CONFIG_DIR", "/abs/claude"}, {"CODEX_HOME", "/abs/codex"}});
  EXPECT_EQ(*GetConfigPath("claude"), "/abs/claude/settings.json");
  EXPECT_EQ(*GetConfigPath("codex"), "/abs/codex/config.toml");
}

TEST_F(ToolConfigTest, UnknownToolsHomePathsAndReadFailures) {
  auto path = GetConfigPath("cursor");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(),
            "unknown tool: cursor, expected: quarn, claude, codex, gemini, antigravity, opencode, aider, picoclaw, "
            "nullclaw, zeroclaw, openclaw");
  for (auto r : {ReadConfig("cursor").error(), WriteConfig("cursor", "x").error(), OpenConfigDirectory("cursor").error()}) {
    EXPECT_EQ(r.message(), "unknown tool: cursor");
  }

  EXPECT_EQ(HomeConfigPath("/h", "gemini"), std::make_pair(std::string(), false));
  EXPECT_EQ(HomeConfigPath("/h", "openclaw"), std::make_pair(std::string("/h/.openclaw/openclaw.json"), true));

  EXPECT_EQ(GetAllConfigPaths().size(), kToolIDs.size());
  EXPECT_EQ(GetAllConfigPaths().at("aider"), home() + "/.aider.conf.yml");

  fs::create_directories(home() + "/.gemini/settings.json");
  auto read = ReadConfig("gemini");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message().starts_with("failed to read config " + home() + "/.gemini/settings.json: "))
      << read.error().message();
}

TEST_F(ToolConfigTest, OpenConfigDirectoryCreatesTheResolvedFolderAndStartsTheFileManager) {
  // xdg-open is looked up on the real PATH: a fake one records its argument.
  std::string bin = dir_.path() + "/bin";
  fs::create_directories(bin);
  std::string marker = dir_.path() + "/opened";
  Put(bin + "/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > " + marker + ".tmp && mv " + marker + ".tmp " + marker + "\n");
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);

  ASSERT_TRUE(OpenConfigDirectory("nullclaw"));
  EXPECT_TRUE(fs::is_directory(home() + "/.nullclaw"));
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = fs::exists(marker) && *ReadFile(marker) == home() + "/.nullclaw";
    if (!seen) ::usleep(10'000);
  }
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(seen) << "xdg-open was not started with the folder";
}

}  // namespace
}  // namespace deck::toolconfig
