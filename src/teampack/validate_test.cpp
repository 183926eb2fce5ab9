#include "teampack/validate.h"

#include <gtest/gtest.h>

#include "base/fmt.h"
#include "base/strings.h"
#include "teampack/hookpolicy.h"

namespace deck::teampack {
namespace {

const std::string kP = "teampack: 资料包校验未通过: ";
const std::string kS = kP + "teampack: 发现疑似明文密钥,整包拒绝: ";

Pack okPack() {
  Pack p;
  p.Manifest.Name = "demo";
  p.Manifest.Version = "1.0.0";
  return p;
}

std::vector<std::string> problems(const Pack& p) {
  auto err = Validate(&p);
  if (!err) return {};
  return Split(err->message(), "\n");
}

TEST(Validate, MissingAndCleanPacks) {
  auto none = Validate(nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->message(), kP + "资料包为空");
  EXPECT_TRUE(none->Is(ErrPackInvalid()));
  EXPECT_TRUE(none->Unwrap().size() == 1 && none->Unwrap()[0] == ErrPackInvalid()) << "a single problem, not joined";
  Pack ok = okPack();
  EXPECT_FALSE(Validate(&ok));
}

TEST(Validate, EveryProblemOnItsOwnLineInTheOrderFound) {
  Pack p = okPack();
  p.Manifest.Name = "bad/name";
  p.Manifest.Namespaces = {"fe", "fe"};
  auto err = Validate(&p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), kP + "包名 \"bad/name\" 不是安全的单路径段\n" + kP + "命名空间 \"fe\" 重复");
  EXPECT_TRUE(err->Is(ErrPackInvalid()));
  EXPECT_FALSE(err->Is(ErrPlaintextSecret()));
}

TEST(Validate, CredentialValuesAreRefusedAndNeverEchoed) {
  const std::string value = "Zq8Xw2Lm5Np7Rt1Vy4Bc";
  Pack p = okPack();
  p.Env.Vars = {{"API_TOKEN", value}};
  auto err = Validate(&p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), kS + "env.yaml 的 API_TOKEN(密钥请改用 secrets.yaml 声明槽)");
  EXPECT_TRUE(err->Is(ErrPackInvalid()));
  EXPECT_TRUE(err->Is(ErrPlaintextSecret()));
  EXPECT_EQ(err->message().find(value), std::string::npos);
}

TEST(Validate, ManifestVersionLengths) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(64, 'v'), true}, {std::string(65, 'v'), false}, {"   ", false}, {"1.0\t2", false},
      {"", false},                 {std::string(64, 'v') + "", true}, {"版本" + std::string(62, '1'), true}};
  for (const auto& [v, ok] : cases) {
    Pack p = okPack();
    p.Manifest.Version = v;
    EXPECT_EQ(problems(p).empty(), ok) << v;
  }
}

TEST(Validate, ItemsNamesNamespacesAndRepeats) {
  Pack p = okPack();
  p.Manifest.Namespaces = {"fe"};
  p.Manifest.Roles = {Role{"dev", "", RoleResources{{}, {"be"}, {}, {}, {}}}};
  p.Skills = {SkillDir{"bad:name", "nowhere", {}, ""},          // only the name problem
              SkillDir{"lint", "fe", {{"SKILL.md", nullptr}}, ""}, SkillDir{"lint", "", {{"SKILL.md", nullptr}}, ""},
              SkillDir{"lint", "fe", {{"SKILL.md", nullptr}, {"a/../b", nullptr}}, ""},
              SkillDir{"empty", "", {}, ""}};
  p.Rules = {RuleFile{"r", "zz", "", {}, ""}, RuleFile{"r", "zz", "", {}, ""}};
  p.Agents = {AgentFile{"a", "bad ns.", "", ""}};
  p.Docs = {DocFile{"con", ""}};
  EXPECT_EQ(problems(p), (std::vector<std::string>{
                             kP + "角色 \"dev\" 的 rules 引用了未声明的命名空间 \"be\"",
                             kP + "skill 名称 \"bad:name\" 不是安全的单路径段",
                             kP + "技能 \"lint\"(命名空间 \"fe\")重复",
                             kP + "技能 \"lint\" 内的路径 \"a/../b\" 不安全",
                             kP + "技能 \"empty\" 缺少 SKILL.md",
                             kP + "rule \"r\" 的命名空间 \"zz\" 不在 teampack.yaml 的 namespaces 里",
                             kP + "rule \"r\" 的命名空间 \"zz\" 不在 teampack.yaml 的 namespaces 里",
                             kP + "规则 \"r\"(命名空间 \"zz\")重复",
                             kP + "agent \"a\" 的命名空间 \"bad ns.\" 不是安全的单路径段",
                             kP + "doc 名称 \"con\" 不是安全的单路径段",
                         }));
}

TEST(SecretShapes, PrefixesFieldsAndValues) {
  struct Case {
    std::string text;
    bool prefix;  // hasSecretPrefix
    bool value;   // looksLikePlaintextSecret
  };
  const std::vector<Case> cases = {
      {"ghp_1234567", false, false},
      {"ghp_12345678", true, true},
      {"--token=ghp_12345678", true, true},
      {"--token=", false, false},
      {"ghp_1234567!", false, false},
      {"sk-ant-api03-abcdefgh", true, true},
      {"Bearer ${TOKEN}", false, false},
      {"${A}${B}", false, false},
      {"prefix${TOKEN}Abcdefghij1234567890", false, true},
      {"Abcdefghij1234567890", false, true},
      {"Abcdefghij123456789", false, false},
      {"/Abcdefghij1234567890", false, false},
      {"~Abcdefghij1234567890", false, false},
      {"./Abcdefghij1234567890", false, false},
      {"dir/Abcdefghij.1234567890", false, false},
      {"0123456789abcdef-0123456789abcdef-0123", false, false},
      {"abcdefghijABCDEFGHIJ", false, false},
      {"https://x/?key=Abcdefghij1234567890", false, true},
      {"AKIAABCDEFGH", true, true},
      {"akiaabcdefgh", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasSecretPrefix(c.text), c.prefix) << c.text;
    EXPECT_EQ(looksLikePlaintextSecret(c.text), c.value) << c.text;
  }
  EXPECT_EQ(secretFields("a=b  c= ${X}d=e"), (std::vector<std::string>{"a=b", "b", "c=", "d=e", "e"}));
}

TEST(SecretShapes, TheIssuerPrefixTable) {
  EXPECT_EQ(secretPrefixes(), (std::vector<std::string>{
                                  "sk-", "sk_live_", "sk_test_", "pk_live_", "rk_live_", "ghp_", "gho_", "ghu_", "ghs_",
                                  "ghr_", "github_pat_", "glpat-", "xoxb-", "xoxp-", "xoxa-", "xoxs-", "xapp-", "AKIA",
                                  "ASIA", "AIza", "ya29.", "npm_", "pypi-", "shpat_", "hf_", "SG.", "dop_v1_", "eyJ"}));
  for (const auto& prefix : secretPrefixes()) {
    EXPECT_TRUE(hasSecretPrefix(prefix + "abcdEFGH")) << prefix;
    EXPECT_FALSE(hasSecretPrefix(prefix + "abcdEFG")) << prefix;
  }
}

TEST(SecretShapes, EnvNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"API_KEY", true}, {"名字", true},    {"", false},          {"A=B", false}, {"A B", false},
      {"A\u3000B", false}, {"A\x01", false}, {std::string(128, 'A'), true}, {std::string(129, 'A'), false},
      {"\xff", false}};
  for (const auto& [name, want] : cases) EXPECT_EQ(validEnvName(name), want) << name;
}

TEST(Validate, SecretSlotsAndMCPAddresses) {
  Pack p = okPack();
  p.Env.Secrets = {SecretDecl{"A", std::string(490, 'd') + "\n\t\r" + std::string(7, 'd'), "https://example.com/get"},
                   SecretDecl{"B", std::string(501, 'd'), ""}, SecretDecl{"C", "form\ffeed", ""},
                   SecretDecl{"D", "", "https://${HOST}/x"}};
  p.MCP = {MCPDecl{"host", "", "", {}, {}, "https://${HOST}/mcp", {}},
           MCPDecl{"ftp", "", "", {}, {}, "ftp://example.com/", {}},
           MCPDecl{"pw", "", "", {}, {}, "https://:secret@example.com/", {}},
           MCPDecl{"args", "", "srv", {"--key", "xoxb-12345678", "a\x1b"}, {}, "", {}}};
  EXPECT_EQ(problems(p), (std::vector<std::string>{
                             kP + "MCP 服务 \"ftp\" 的 url 必须是 http(s) 地址",
                             kS + "MCP 服务 \"pw\" 的 url 含用户信息",
                             kS + "MCP 服务 \"args\" 的第 2 个参数",
                             kP + "MCP 服务 \"args\" 的第 3 个参数含控制字符",
                             kP + "secrets.yaml 的 \"B\" 说明过长或含控制字符",
                             kP + "secrets.yaml 的 \"C\" 说明过长或含控制字符",
                             kP + "secrets.yaml 的 \"D\" 获取地址必须是不含用户信息的 http(s) 地址",
                         }));
}

TEST(Risks, LevelsPerKind) {
  Pack p = okPack();
  p.Hooks = {HookDecl{"h", "ops", "stop", "", "bash", {"-c", "anything"}, 0}};
  p.MCP = {MCPDecl{"runner", "", "C:\\tools\\NPX.EXE", {"pkg"}, {}, "", {}},
           MCPDecl{"shell", "", "/usr/bin/zsh", {}, {}, "", {}},
           MCPDecl{"cmd", "", "cmd", {"/c", "x"}, {}, "", {}},
           MCPDecl{"bin", "", "my-server", {"--port", "1"}, {}, "", {}},
           MCPDecl{"plain", "", "", {}, {}, "HTTP://EXAMPLE.COM", {}},
           MCPDecl{"tls", "", "", {}, {}, "https://example.com", {}}};
  const std::vector<Risk> risks = Risks(&p);
  ASSERT_EQ(risks.size(), 6u);
  EXPECT_EQ(risks[0].Level, "info");
  EXPECT_EQ(risks[0].Kind, "hook");
  EXPECT_EQ(risks[0].Namespace, "ops");
  EXPECT_EQ(risks[0].Message, "事件触发时在本机执行:bash -c anything");
  EXPECT_EQ(risks[1].Level, "high");
  EXPECT_EQ(risks[1].Message, "按名字从网络拉取程序并执行,内容不在资料包内、不受哈希账本约束:C:\\tools\\NPX.EXE pkg");
  EXPECT_EQ(risks[2].Level, "high");
  EXPECT_EQ(risks[3].Level, "high");
  EXPECT_EQ(risks[4].Level, "warn");
  EXPECT_EQ(risks[4].Message, "启动本机外部程序,内容不在资料包内:my-server --port 1");
  EXPECT_EQ(risks[5].Message, "使用明文 http 地址:HTTP://EXAMPLE.COM");
  EXPECT_TRUE(Risks(nullptr).empty());
}

// The hook and MCP command rules, one row per edge: a declaration and the
// problem it gives ("" when the pack passes).
struct PolicyCase {
  std::string what;  // "hook" or "mcp"
  std::string command;
  std::vector<std::string> args;
  std::string want;
  std::string event = "stop";
  std::string matcher;
  int64_t timeout = 0;
};

PolicyCase H(std::string command, std::vector<std::string> args, std::string want) {
  return PolicyCase{"hook", std::move(command), std::move(args), std::move(want), "stop", "", 0};
}
PolicyCase E(std::string event, std::string matcher, int64_t timeout, std::string want) {
  PolicyCase c{"hook", "hooks/run.sh", {}, std::move(want), "stop", "", 0};
  c.event = std::move(event);
  c.matcher = std::move(matcher);
  c.timeout = timeout;
  return c;
}
// An MCP server refused for inline code names the argument; "" passes.
PolicyCase M(std::string command, std::vector<std::string> args, std::string arg) {
  std::string want = arg.empty() ? "" : Sprintf("MCP 服务 \"m\" 用解释器 %q 带内联执行选项 %q,不允许", command, arg);
  return PolicyCase{"mcp", std::move(command), std::move(args), std::move(want), "stop", "", 0};
}

TEST(HookPolicy, EveryEdgeInOneTable) {
  const std::string cmd = "钩子 \"h\" 的 command ";
  const std::string interp = "钩子 \"h\" 的解释器参数不允许:";
  const std::string events = Join(HookEvents(), ", ");
  const std::vector<PolicyCase> cases = {
      H("bash", {"-eu", "hooks/run.sh"}, ""),
      H("BASH.EXE", {"hooks/run.sh"}, ""),
      H("bash", {"-c", "hooks/run.sh"}, interp + "不允许内联执行或加载外部代码的选项 \"-c\""),
      H("bash", {"-ec", "hooks/run.sh"}, interp + "不允许内联执行或加载外部代码的选项 \"-ec\""),
      H("bash", {"-o", "pipefail", "hooks/run.sh"}, interp + "选项 \"-o\" 不在该解释器的允许表里"),
      H("bash", {"--norc", "--posix", "hooks/run.sh", "-c", "anything"}, ""),
      H("bash", {"-", "hooks/run.sh"}, interp + "选项 \"-\" 不在该解释器的允许表里"),
      H("bash", {}, interp + "解释器形态必须带 hooks/ 下的包内脚本作为参数"),
      H("/bin/bash", {"hooks/run.sh"}, cmd + "\"/bin/bash\" 不允许:既不是允许的解释器,也不是 hooks/ 下的脚本相对路径"),
      H("./hooks/run.sh", {}, cmd + "\"./hooks/run.sh\" 不允许:既不是允许的解释器,也不是 hooks/ 下的脚本相对路径"),
      H("sh", {"run.sh"}, interp + "脚本参数:脚本必须是 hooks/ 下的包内脚本相对路径"),
      H("py", {"-3.12", "hooks/run.py"}, ""),
      H("python", {"-m", "http.server"}, interp + "选项 \"-m\" 不在该解释器的允许表里"),
      H("python3", {"-c", "x"}, interp + "不允许内联执行或加载外部代码的选项 \"-c\""),
      H("node", {"--no-warnings", "hooks/run.js"}, ""),
      H("node", {"--no-warnings=1", "hooks/run.js"}, interp + "选项 \"--no-warnings=1\" 不在该解释器的允许表里"),
      H("node", {"--require=x", "hooks/run.js"}, interp + "不允许内联执行或加载外部代码的选项 \"--require=x\""),
      H("node", {"-pe", "hooks/run.js"}, interp + "不允许内联执行或加载外部代码的选项 \"-pe\""),
      H("bun", {"run", "hooks/run.js"}, ""),
      H("bun", {"hooks/run.js"}, ""),
      H("bun", {"run", "run", "hooks/run.js"}, interp + "脚本参数:脚本必须是 hooks/ 下的包内脚本相对路径"),
      H("bun", {"--preload", "x", "hooks/run.js"}, interp + "不允许内联执行或加载外部代码的选项 \"--preload\""),
      H("deno", {"run", "-A", "--no-check", "hooks/run.ts"}, ""),
      H("ruby", {"-w", "hooks/run.rb"}, ""),
      H("perl", {"-E", "say 1"}, interp + "不允许内联执行或加载外部代码的选项 \"-E\""),
      H("pwsh", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", "hooks/run.ps1"}, ""),
      H("powershell", {"/nologo", "--noninteractive", "-f", "hooks/run.ps1"}, ""),
      H("pwsh", {"hooks/run.ps1"}, interp + "必须用 -File 指定 hooks/ 下的包内脚本"),
      H("pwsh", {"-Com", "x"}, interp + "不允许内联执行或加载外部代码的选项 \"-Com\""),
      H("pwsh", {"-e", "x"}, interp + "不允许内联执行或加载外部代码的选项 \"-e\""),
      H("pwsh", {"-EncodedCommand", "x"}, interp + "不允许内联执行或加载外部代码的选项 \"-EncodedCommand\""),
      H("pwsh", {"-File:hooks/run.ps1"}, interp + "选项 \"-File:hooks/run.ps1\" 不允许用冒号传值"),
      H("pwsh", {"-ExecutionPolicy", "Unrestricted", "-File", "hooks/run.ps1"},
       interp + "选项 \"-ExecutionPolicy\" 的取值不在允许范围内"),
      H("pwsh", {"-ExecutionPolicy"}, interp + "选项 \"-ExecutionPolicy\" 的取值不在允许范围内"),
      H("pwsh", {"-NoProfile", "-File"}, interp + "选项 \"-File\" 后缺少脚本"),
      H("pwsh", {"-File", "hooks/missing.ps1"}, interp + "脚本参数:包内不存在这个脚本"),
      H("hooks/hooks.yaml", {}, cmd + "\"hooks/hooks.yaml\" 不允许:不能指向钩子声明文件本身"),
      H("hooks/ops/hooks.yaml", {}, cmd + "\"hooks/ops/hooks.yaml\" 不允许:不能指向钩子声明文件本身"),
      H("hooks/../run.sh", {}, cmd + "\"hooks/../run.sh\" 不允许:脚本路径不安全"),
      H("hooks/nothere.sh", {}, cmd + "\"hooks/nothere.sh\" 不允许:包内不存在这个脚本"),
      H("hooks/run.sh", {}, ""),
      H("", {}, cmd + "\"\" 不允许:不能为空"),
      H("bash hooks/run.sh", {}, cmd + "\"bash hooks/run.sh\" 不允许:不能含空白(参数请放进 args)"),
      H("hooks/run.sh;x", {}, cmd + "\"hooks/run.sh;x\" 不允许:含 shell 元字符 \";\""),
      H("a|b&c", {}, cmd + "\"a|b&c\" 不允许:含 shell 元字符 \"|\""),
      H("hooks/run.sh", {"$(id)"}, "钩子 \"h\" 的第 1 个参数含 shell 元字符 \"$(\""),
      H("hooks/run.sh", {"ok", "a\nb"}, "钩子 \"h\" 的第 2 个参数含 shell 元字符 \"\\n\""),
      E("pre-tool-use", std::string(256, 'm'), 600, ""),
      E("pre-tool-use", std::string(257, 'm'), 0, "钩子 \"h\" 的 matcher 过长或含控制字符"),
      E("stop", "a\tb", 0, "钩子 \"h\" 的 matcher 过长或含控制字符"),
      E("stop", "", 601, "钩子 \"h\" 的 timeout 601 超出 0-600 秒"),
      E("stop", "", -1, "钩子 \"h\" 的 timeout -1 超出 0-600 秒"),
      E("PreToolUse", "", 0, "钩子 \"h\" 的事件 \"PreToolUse\" 不在允许的通用事件集合里(" + events + ")"),
      E("", "", 0, "钩子 \"h\" 的事件 \"\" 不在允许的通用事件集合里(" + events + ")"),
      M("cmd", {"/c", "dir"}, "/c"),
      M("CMD.exe", {"/K", "dir"}, "/K"),
      M("python", {"-c", "x"}, "-c"),
      M("python", {"-W", "-c", "server.py"}, ""),  // -c is the value of -W
      M("deno", {"eval", "x"}, "eval"),
      M("deno", {"run", "eval"}, ""),
      M("pwsh", {"-NoProfile", "server.ps1", "-c", "x"}, "-c"),
      M("pwsh", {"-wd", "-c", "server.ps1"}, ""),
      M("bash", {"server.sh", "-c", "x"}, ""),
      M("bash", {"-o", "pipefail", "-c", "x"}, "-c"),
      M("npx", {"-c", "x"}, ""),
      M("node", {"--eval=1"}, "--eval=1"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.command + " " + Join(c.args, " ") + " [" + c.event + "]");
    Pack p = okPack();
    p.HookScripts = {{"run.sh", nullptr}, {"run.py", nullptr}, {"run.js", nullptr}, {"run.ts", nullptr},
                     {"run.rb", nullptr}, {"run.ps1", nullptr}, {"ops/hooks.yaml", nullptr}};
    if (c.what == "hook") {
      p.Hooks = {HookDecl{"h", "", c.event, c.matcher, c.command, c.args, c.timeout}};
    } else {
      p.MCP = {MCPDecl{"m", "", c.command, c.args, {}, "", {}}};
    }
    EXPECT_EQ(problems(p), c.want.empty() ? std::vector<std::string>{} : std::vector<std::string>{kP + c.want});
  }
}

TEST(HookPolicy, UnsafeScriptPathsAndTheTables) {
  Pack p = okPack();
  p.HookScripts = {{"run.sh", nullptr}, {"../bad", nullptr}};
  EXPECT_EQ(problems(p), (std::vector<std::string>{kP + "钩子脚本路径 \"../bad\" 不安全"}));
  EXPECT_EQ(hookInterpSpecs().size(), 13u);
  for (const auto& name : hookInterpreters()) EXPECT_TRUE(hookInterpSpecs().contains(name)) << name;
  EXPECT_EQ(mcpShellSpecs().size(), 1u);
  EXPECT_FALSE(IsHookInterpreter("cmd"));
}

TEST(HookPolicy, OptionParsing) {
  const interpSpec& pwsh = hookInterpSpecs().at("pwsh");
  const interpSpec& bash = hookInterpSpecs().at("bash");
  EXPECT_EQ(interpOpt("--File:x", pwsh).name, "file");
  EXPECT_EQ(interpOpt("/EP", pwsh).name, "ep");
  EXPECT_FALSE(interpOpt("-", pwsh).option);
  EXPECT_TRUE(interpOpt("-", bash).option);
  EXPECT_EQ(interpOpt("-", bash).name, "-");
  EXPECT_FALSE(interpOpt("x", bash).option);
  EXPECT_FALSE(isInlineOpt("--", pwsh));
  EXPECT_TRUE(isInlineOpt("-configuration", pwsh));
  EXPECT_FALSE(optAllowed("-", "-", bash));
  EXPECT_EQ(shellMeta("a>b<c"), "\">\"");
  EXPECT_EQ(shellMeta(std::string("a\0", 2)), "\"\\x00\"");
  EXPECT_EQ(shellMeta("plain"), "");
  EXPECT_EQ(cmdBaseName("C:\\Tools\\Python.EXE"), "python");
}

}  // namespace
}  // namespace deck::teampack
