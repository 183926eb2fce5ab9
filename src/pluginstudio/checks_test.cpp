#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testutil.h"
#include "pluginstudio/internal.h"

namespace deck::pluginstudio {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> codes(const issueBag& bag) {
  std::vector<std::string> out;
  for (const auto& i : bag.items) out.push_back(i.Code + "/" + i.Severity);
  return out;
}

void touch(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(Checks, NameRules) {
  struct Case {
    std::string name;
    std::vector<std::string> want;
    std::string message;
  };
  const std::string white = "插件名不能包含空格、@、:、/ 或 \\";
  const std::string control = "插件名不能包含控制字符";
  const std::vector<Case> cases = {
      {"my-plugin", {}, ""},
      {"", {"name-empty/error"}, "插件名不能为空"},
      {".", {"name-invalid/error"}, R"(插件名不能是 "." 或 "..")"},
      {"..", {"name-invalid/error"}, R"(插件名不能是 "." 或 "..")"},
      {"My Plugin", {"name-invalid/error"}, white},
      {"a\tb", {"name-invalid/error"}, white},
      {"a@b", {"name-invalid/error"}, white},
      {"a:b", {"name-invalid/error"}, white},
      {"a/b", {"name-invalid/error"}, white},
      {"a\\b", {"name-invalid/error"}, white},
      {"a\vb", {"name-invalid/error"}, control},
      {"a\x7f" "b", {"name-invalid/error"}, control},
      {"a\u0085b", {"name-invalid/error"}, control},
      {"ab\u202e", {"name-invalid/error"}, control},
      {"a\u2067b", {"name-invalid/error"}, control},
      {"MyPlugin", {"name-not-kebab/warn"}, "建议使用 kebab-case 命名(小写字母、数字、短横线),例如 my-plugin"},
      {"my--plugin", {"name-not-kebab/warn"}, ""},
      {"插件", {"name-not-kebab/warn"}, ""},
  };
  for (const auto& c : cases) {
    issueBag bag;
    validateName(c.name, bag);
    EXPECT_EQ(codes(bag), c.want) << c.name;
    if (!c.message.empty() && !bag.items.empty()) {
      EXPECT_EQ(bag.items[0].Message, c.message) << c.name;
    }
  }
}

TEST(Checks, MarketplaceNames) {
  struct Case {
    std::string name;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"team-market", {}}, {"A1._-x", {}}, {"", {"marketplace-name-empty/error"}},
      {"a..b", {"marketplace-name-invalid/error"}}, {"-a", {"marketplace-name-invalid/error"}},
      {"a b", {"marketplace-name-invalid/error"}},
  };
  for (const auto& c : cases) {
    issueBag bag;
    validateMarketplaceName(c.name, bag);
    EXPECT_EQ(codes(bag), c.want) << c.name;
  }
  issueBag bag;
  validateMarketplaceName("a..b", bag);
  EXPECT_EQ(bag.items[0].Message, R"(市场名只能用字母、数字、"."、"_"、"-",且必须以字母或数字开头)");

  issueBag names;
  validatePluginNameForMarketplace("", names);
  validatePluginNameForMarketplace("Ok.Name_1", names);
  EXPECT_TRUE(names.items.empty());
  validatePluginNameForMarketplace("插件", names);
  ASSERT_EQ(codes(names), std::vector<std::string>{"plugin-name-not-installable/error"});
  EXPECT_EQ(names.items[0].Message,
            R"(开启本地市场后,插件名只能用字母、数字、"."、"_"、"-",且必须以字母或数字开头,否则官方校验会拒绝安装: 插件)");
}

TEST(Checks, SkillFolders) {
  testutil::TempDir tmp;
  const fs::path root = tmp.path();
  touch(root / "a" / "review" / "SKILL.md");
  touch(root / "b" / "review" / "SKILL.md");
  touch(root / "c" / "bare" / "notes.md");
  touch(root / "file.md");
  const std::string r = root.string();
  issueBag bag;
  auto copies = validateAssetDirs({"  " + r + "/a//review/ ", "   ", ".", "..", "x/..", r + "/b/review", r + "/c/bare",
                                   r + "/file.md", r + "/gone"},
                                  "skill", "skills", bag);
  EXPECT_EQ(codes(bag), (std::vector<std::string>{"path-escape/error", "duplicate-name/error",
                                                  "skill-missing-manifest/error", "source-invalid/error",
                                                  "source-missing/error"}));
  EXPECT_EQ(bag.items[0].Message, "源路径不合法,已拒绝: ..");
  EXPECT_EQ(bag.items[1].Message, "重名,已有一个同名技能: review");
  EXPECT_EQ(bag.items[2].Message, "技能文件夹缺少 SKILL.md,无法打包: " + r + "/c/bare");
  EXPECT_EQ(bag.items[3].Message, "这应该是一个技能文件夹,但不是目录: " + r + "/file.md");
  EXPECT_EQ(bag.items[4].Message, "源路径不存在: " + r + "/gone");
  EXPECT_EQ(copies, (std::vector<copyItem>{{"skill", r + "/a/review", "skills/review"}}));
}

TEST(Checks, CommandAndAgentFiles) {
  testutil::TempDir tmp;
  const fs::path root = tmp.path();
  touch(root / "notes.MD");
  touch(root / "other" / "notes.MD");
  touch(root / "notes.txt");
  touch(root / "README");
  fs::create_directories(root / "folder.md");
  const std::string r = root.string();
  issueBag bag;
  auto commands = validateAssetFiles({r + "/notes.MD", r + "/other/notes.MD", r + "/notes.txt", r + "/folder.md"},
                                     "command", "commands", bag);
  auto agents = validateAssetFiles({r + "/notes.MD", r + "/README"}, "agent", "agents", bag);
  EXPECT_EQ(codes(bag), (std::vector<std::string>{"duplicate-name/error", "command-not-md/error",
                                                  "source-invalid/error", "agent-not-md/error"}));
  EXPECT_EQ(bag.items[0].Message, "重名,已有一个同名命令: notes.MD");
  EXPECT_EQ(bag.items[1].Message, "这个命令文件不是 .md,插件标准目录只认 Markdown: " + r + "/notes.txt");
  EXPECT_EQ(bag.items[2].Message, "这应该是一个文件,但是目录: " + r + "/folder.md");
  EXPECT_EQ(bag.items[3].Message, "这个子代理文件不是 .md,插件标准目录只认 Markdown: " + r + "/README");
  EXPECT_EQ(commands, (std::vector<copyItem>{{"command", r + "/notes.MD", "commands/notes.MD"}}));
  // Each list keeps its own names: the same file is fine as an agent.
  EXPECT_EQ(agents, (std::vector<copyItem>{{"agent", r + "/notes.MD", "agents/notes.MD"}}));
}

TEST(Checks, LiteralSecrets) {
  struct Case {
    std::string text;
    bool secret;
  };
  const std::vector<Case> cases = {
      // Written-out credentials.
      {"curl -H 'Authorization: Bearer abcdefgh1234' https://x", true},
      {"AUTHORIZATION=Basic dXNlcjpwYXNz", true},
      {"authorization:\"Bearer abc.def-123\"", true},
      {"api_key=abcdef", true},
      {"API-KEY: 'abc123xyz'", true},
      {"apikey = s3cr3t-value", true},
      {"mytoken=abcdefgh", true},
      {"password:hunter22", true},
      {"run --token abcdef123", true},
      {"run --api-key=\"abc.def.ghi\"", true},
      {"run --SECRET=abcdef", true},
      {"export OPENAI=sk-proj1234567890abc", true},
      {"ghp_abcdefghij0123456789", true},
      {"github_pat_11ABCDEFG_0123456789abcdef", true},
      {"xoxb-1234-5678-abcdefghij", true},
      {"AKIAABCDEFGHIJKLMNOP", true},
      // Near misses.
      {"curl -H 'Authorization: Bearer ${user_config.api_token}'", false},
      {"Authorization: Bearer short", false},
      {"Authorization Token abcdefghijkl", false},
      {"api_key=abc", false},
      {"token=${user_config.t}", false},
      {"tokenizer=abcdefgh", false},
      {"--token ${user_config.token}", false},
      {"--tokens=abcdefgh", false},
      {"--token=ab", false},
      {"sk-short", false},
      {"task-abcdefghijklmnop", false},
      {"ghp_short", false},
      {"xghp_abcdefghij0123456789", false},
      {"akiaabcdefghijklmnop", false},
      {"AKIAabcdefghijklmnop", false},
      {"xoxp-1234-5678-abcdefghij", false},
      {"${CLAUDE_PLUGIN_ROOT}/bin/run --verbose", false},
      {"npm test && npm run lint", false},
  };
  for (const auto& c : cases) EXPECT_EQ(commandLiteralSecret(c.text), c.secret) << c.text;
}

TEST(Checks, LocalPaths) {
  struct Case {
    std::string command;
    bool local;
  };
  const std::vector<Case> cases = {
      {"bash ${CLAUDE_PROJECT_DIR}/hooks/x.sh", true},
      {"/home/ann/bin/x.sh", true},
      {"python \"/Users/ann/x.py\"", true},
      {"sh '/root/x.sh'", true},
      {"C:\\tools\\x.exe", true},
      {"run d:/x", true},
      {"${CLAUDE_PLUGIN_ROOT}/scripts/x.sh", false},
      {"/usr/local/bin/x", false},
      {"/homework/x", false},
      {"echo /home", false},
      {"cat x/home/ann", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hookCommandLooksLocal(c.command), c.local) << c.command;
}

TEST(Checks, MCPServers) {
  struct Case {
    std::string name;
    MCPServerSpec server;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"placeholder header", {.Type = "http", .URL = "https://x/mcp", .Headers = {{"Authorization", "Bearer ${user_config.tok}"}}}, {}},
      {"plain header", {.URL = "https://x/mcp", .Headers = {{"Authorization", "Bearer plain"}}}, {"mcp-literal-secret/error"}},
      {"key inside a name", {.Command = "run", .Env = {{"MONKEY_MODE", "on"}, {"PATH_ROOT", "${CLAUDE_PLUGIN_ROOT}"}, {"EMPTY_TOKEN", ""}}},
       {"mcp-literal-secret/error"}},
      {"plugin root", {.Command = "run", .Env = {{"API_KEY", "${CLAUDE_PLUGIN_ROOT}/key.txt"}}}, {}},
      {"url placeholder", {.URL = "${user_config.api_endpoint}"}, {"userconfig-undeclared/error"}},
      {"twice undeclared", {.Command = "${user_config.nope}", .Args = {"${user_config.nope}", "${user_config.tok}"}},
       {"userconfig-undeclared/error", "userconfig-undeclared/error"}},
      {"relative url", {.URL = "localhost:8080/mcp"}, {"mcp-url-invalid/error"}},
      {"no scheme", {.URL = "/mcp"}, {"mcp-url-invalid/error"}},
      {"secret args", {.Command = "npx", .Args = {"tool", "--api-key", "abcdef123"}}, {"mcp-literal-secret-arg/warn"}},
      {"secret everywhere", {.Command = "run --token=abcdefgh", .URL = "https://x/mcp?api_key=abcdef12"},
       {"mcp-literal-secret-arg/warn", "mcp-literal-secret-arg/warn"}},
  };
  for (const auto& c : cases) {
    Spec s;
    s.MCPServers[c.name] = c.server;
    s.UserConfig["tok"] = UserConfigField{.Type = "string", .Title = "T", .Description = "D"};
    issueBag bag;
    validateMCPServers(bag, s);
    EXPECT_EQ(codes(bag), c.want) << c.name;
  }

  // Servers in byte order, each in the order url, references, env, headers,
  // command, url, args; messages as the user reads them.
  Spec s;
  s.MCPServers["b"] = {.Command = "run --token=abcdefgh", .Args = {"--secret", "abcdefgh"}, .Env = {{"TOKEN", "abc"}},
                       .URL = "https://x?password=abcdefgh", .Headers = {{"X-Key", "v"}}};
  s.MCPServers["a"] = {.URL = "nope", .Headers = {{"H", "${user_config.gone}"}}};
  issueBag bag;
  validateMCPServers(bag, s);
  std::vector<std::string> messages;
  for (const auto& i : bag.items) messages.push_back(i.Message);
  const std::string advice = "里似乎带着明文密钥,打包后会原样分发,建议改成 ${user_config.<字段>} 占位: ";
  const std::string plain =
      " 看起来是一个密钥,但写的是明文值——打包后会随插件原样分发出去,请改成 ${user_config.<字段>} 占位,启用时再由用户填写";
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "MCP 服务 a 的 url 不是合法的绝对地址: nope",
                          "MCP 服务 a 引用了未声明的 userConfig 字段: gone",
                          "MCP 服务 b 的 env.TOKEN" + plain,
                          "MCP 服务 b 的 headers.X-Key" + plain,
                          "MCP 服务 b 的 command " + advice + "run --token=abcdefgh",
                          "MCP 服务 b 的 url " + advice + "https://x?password=abcdefgh",
                          "MCP 服务 b 的 args " + advice + "--secret abcdefgh",
                      }));
}

TEST(Checks, UserConfigRefsInOrder) {
  auto refs = collectUserConfigRefs("${user_config.type}", "${user_config.c}", {"${user_config.a1}${user_config.a2}"},
                                    {{"E", "${user_config.e}"}}, "${user_config.u}/${user_config.9bad}",
                                    {{"H", "x ${user_config.h} y"}});
  EXPECT_EQ(refs, (std::vector<std::string>{"c", "u", "a1", "a2", "e", "h"}));
}

TEST(Checks, StudioError) {
  deck::Error cause("disk full");
  deck::Error withCause = newErr(kErrFailed, "写入失败", cause);
  EXPECT_EQ(withCause.message(), "failed: 写入失败: disk full");
  EXPECT_TRUE(withCause.Is(cause));
  ASSERT_NE(AsError(withCause), nullptr);
  EXPECT_EQ(AsError(withCause)->Kind, "failed");
  EXPECT_EQ(newErr(kErrInvalid, "计划被阻止").message(), "invalid: 计划被阻止");
  EXPECT_EQ(AsError(deck::Error("plain")), nullptr);
}

}  // namespace
}  // namespace deck::pluginstudio
