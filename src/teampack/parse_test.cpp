#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "teampack/pack.h"

namespace deck::teampack {
namespace {

const std::string kManifest = "name: demo\nversion: 1.0.0\n";

FileMap withManifest(std::map<std::string, std::string> files) {
  files.emplace("teampack.yaml", kManifest);
  return MakeFiles(files);
}

TEST(SumFiles, DigestOfPathLengthAndContent) {
  EXPECT_EQ(sumFiles(MakeFiles({{"a", "abc"}})), "a544e72b79791505076411da3d3e0e8024114ffb252ec10fb110f5f56c6f94f6");
  EXPECT_EQ(sumFiles({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sumBytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The length ends the path: moving a byte from path to content changes the sum.
  EXPECT_NE(sumFiles(MakeFiles({{"ab", "c"}})), sumFiles(MakeFiles({{"a", "bc"}})));
}

TEST(ContentHash, EveryFileCountsIgnoredOnesToo) {
  const std::map<std::string, std::string> base = {
      {"teampack.yaml", kManifest}, {"README.md", "read me"}, {"extras/x", "1"}, {"rules/a.md", "a"}};
  auto hashOf = [](const std::map<std::string, std::string>& files) {
    auto got = Parse(MakeFiles(files), 0, 0, 0);
    EXPECT_TRUE(got) << got.error().message();
    return got ? got->pack.ContentHash : std::string();
  };
  const std::string h = hashOf(base);
  EXPECT_EQ(h, sumFiles(MakeFiles(base)));
  for (const auto& [path, content] : base) {
    auto changed = base;
    changed[path] = content + " ";
    EXPECT_NE(hashOf(changed), h) << path;
  }
  // The same files inserted in another order give the same sum.
  FileMap reversed;
  for (auto it = base.rbegin(); it != base.rend(); ++it) reversed.emplace(it->first, std::make_shared<const std::string>(it->second));
  EXPECT_EQ(sumFiles(reversed), h);
}

TEST(ParseLimits, BrokenOnlyWhenExceeded) {
  struct Case {
    std::string name;
    int files;          // files of one byte besides the manifest
    int64_t big;        // size of one more file, 0 for none
    int max_files;
    int64_t max_file, max_total;
    std::string want;   // error text; empty when it parses
    const Error* kind;
  };
  const int64_t mib = 1 << 20;
  const std::vector<Case> cases = {
      {"2000 files pass", 1999, 0, 0, 0, 0, "", nullptr},
      {"2001 files fail", 2000, 0, 0, 0, 0, "teampack: 资料包文件数超过上限(2001 > 2000)", &ErrTooManyFiles()},
      {"a file of exactly 1 MiB passes", 0, mib, 0, 0, 0, "", nullptr},
      {"one byte more fails", 0, mib + 1, 0, 0, 0,
       "teampack: 资料包内有文件超过单文件上限: \"docs/big.md\"(1048577 > 1048576 字节)", &ErrFileTooLarge()},
      {"own limits: 3 files pass at 3", 2, 0, 3, 0, 0, "", nullptr},
      {"own limits: 4 files fail at 3", 3, 0, 3, 0, 0, "teampack: 资料包文件数超过上限(4 > 3)", &ErrTooManyFiles()},
      {"total at the limit passes", 0, 100, 0, 0, 100 + static_cast<int64_t>(kManifest.size()), "", nullptr},
      {"total over the limit fails", 0, 101, 0, 0, 100 + static_cast<int64_t>(kManifest.size()),
       Sprintf("teampack: 资料包总大小超过上限(> %d 字节)", 100 + kManifest.size()), &ErrPackTooLarge()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> files;
    for (int i = 0; i < c.files; ++i) files.emplace(Sprintf("docs/f%04d.md", i), "x");
    if (c.big) files.emplace("docs/big.md", std::string(static_cast<size_t>(c.big), 'x'));
    auto got = Parse(withManifest(files), c.max_files, c.max_file, c.max_total);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_TRUE(got.error().Is(*c.kind));
    }
  }
}

TEST(ParsePaths, UnsafePathsThatNoFolderCanHold) {
  for (const std::string& path : std::vector<std::string>{"rules\\a.md", "rules//a.md", "rules/a.md/", "/rules/a.md", "rules/../a.md",
                           "rules/./a.md", "rules/a:b.md", "skills/x/.git/config", "rules/nul", std::string(),
                           std::string("rules/a\x01.md")}) {
    SCOPED_TRACE(path);
    auto got = Parse(withManifest({{path, "x"}}), 0, 0, 0);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrUnsafePath()));
    EXPECT_EQ(got.error().message(), "teampack: 资料包内有不安全的路径: " + Quote(path));
  }
}

TEST(ParsePaths, CaseCollisionBeyondLatinNeedsUnicodeLowerCase) {
  // Fullwidth letters fold to each other on every file system a member may use.
  auto got = Parse(withManifest({{"docs/\uFF21.md", "a"}, {"docs/\uFF41.md", "b"}}), 0, 0, 0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrUnsafePath()));
  EXPECT_EQ(lowerUnicode("Ա\uFF21\xff"), "ա\uFF41\xff");
}

TEST(ParseTree, TopLevelFilesNamedLikeFolders) {
  auto got = Parse(withManifest({{"skills", "a"}, {"rules", "b"}, {"agents", "c"}, {"docs", "d"}, {"hooks", "e"},
                                 {"mcp", "f"}, {"env", "g"}}),
                   0, 0, 0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->warnings, (std::vector<std::string>{
                               "忽略 agents 下过深的项 \"agents\"",
                               "忽略 docs 下不是 *.md 的项 \"docs\"",
                               "忽略 env 下的未知项 \"env\"",
                               "忽略 mcp 下的未知项 \"mcp\"",
                               "忽略 rules 下过深的项 \"rules\"",
                               "忽略 skills 下的散落文件 \"skills\"",
                           }));
  EXPECT_TRUE(got->pack.HookScripts.empty());
}

TEST(ParseTree, SkillsShareTheInputBuffersAndScriptsAreKeyedBelowHooks) {
  FileMap files = withManifest({{"skills/x/SKILL.md", "x"},
                                {"skills/x/y/SKILL.md", "y"},
                                {"skills/tools/a/SKILL.md", "a"},
                                {"hooks/ops/run.sh", std::string("\xff\x00", 2)},
                                {"hooks/ops/deeper/hooks.yaml", "not a declaration"}});
  auto got = Parse(files, 0, 0, 0);
  ASSERT_TRUE(got) << got.error().message();
  const Pack& p = got->pack;
  ASSERT_EQ(p.Skills.size(), 2u);
  EXPECT_EQ(p.Skills[0].Name, "x");
  EXPECT_EQ(p.Skills[0].Namespace, "");
  EXPECT_EQ(p.Skills[0].Files.size(), 2u);
  EXPECT_EQ(p.Skills[0].Files.at("SKILL.md").get(), files.at("skills/x/SKILL.md").get());
  EXPECT_EQ(p.Skills[0].Hash, sumFiles(p.Skills[0].Files));
  EXPECT_EQ(p.Skills[1].Namespace, "tools");
  EXPECT_EQ(p.Skills[1].Name, "a");
  ASSERT_EQ(p.HookScripts.size(), 2u);
  EXPECT_EQ(p.HookScripts.at("ops/run.sh").get(), files.at("hooks/ops/run.sh").get());
  EXPECT_TRUE(p.HookScripts.contains("ops/deeper/hooks.yaml"));
  EXPECT_EQ(p.ContentHash, sumFiles(files));
}

TEST(ParseRules, FrontMatterBodiesAndPaths) {
  struct Case {
    std::string text, body;
    std::vector<std::string> paths;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"plain\n", "plain\n", {}, ""},
      {"\xEF\xBB\xBFno front\n", "\xEF\xBB\xBFno front\n", {}, ""},
      {"---\n---\nrest\n", "rest\n", {}, ""},
      {"---\n---", "", {}, ""},
      {"\xEF\xBB\xBF---\npaths: \" src/** \"\n---\nB", "B", {"src/**"}, ""},
      {"---\r\npaths:\r\n  - a\r\n  - ''\r\n  - [x]\r\n  - b \r\nother: 1\r\n---\r\nD\r\n", "D\r\n", {"a", "b"}, ""},
      {"---\npaths: {a: 1}\n---\nE", "---\npaths: {a: 1}\n---\nE", {}, "规则 r: 前置字段 paths 类型不对,已按正文原样处理"},
      {"---\nx: &a 1\npaths: *a\n---\nF", "---\nx: &a 1\npaths: *a\n---\nF", {},
       "规则 r: 前置字段 paths 类型不对,已按正文原样处理"},
      {"---\npaths: [\n---\nG", "---\npaths: [\n---\nG", {}, "规则 r: 前置字段不是合法 YAML,已按正文原样处理"},
      {"---\nopen\n", "---\nopen\n", {}, "规则 r: 前置字段没有结束行 ---,已按正文原样处理"},
      {"--- \nnot front\n", "--- \nnot front\n", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Parse(withManifest({{"rules/r.md", c.text}}), 0, 0, 0);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->pack.Rules.size(), 1u);
    const RuleFile& r = got->pack.Rules[0];
    EXPECT_EQ(r.Body, c.body);
    EXPECT_EQ(r.Paths, c.paths);
    EXPECT_EQ(r.Hash, sumBytes(c.text));
    EXPECT_EQ(got->warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
}

TEST(ParseYAML, DeclarationsTheirNamespacesAndFormatErrors) {
  struct Case {
    std::string path, text, want;  // want: the error, or "" to parse
    bool prefix = false;           // the reader's own message follows
  };
  const std::string bf = "teampack: 资料包文件格式不合法: ";
  const std::vector<Case> cases = {
      {"hooks/hooks.yaml", "", ""},
      {"hooks/hooks.yaml", "# only a comment\n", ""},
      {"hooks/hooks.yaml", "hooks:\n", ""},
      {"hooks/hooks.yaml", "just text\n", bf + "hooks/hooks.yaml 顶层必须是列表"},
      {"hooks/hooks.yaml", "- id: a\n  args: &x [p]\n- id: b\n  args: *x\n",
       bf + "hooks/hooks.yaml: yaml: unmarshal errors:\n  line 4: cannot unmarshal alias *x into []string"},
      {"hooks/hooks.yaml", "- id: a\n  id: b\n", bf + "hooks/hooks.yaml: yaml: ", true},
      {"mcp/mcp.yaml", "servers:\n  - name: a\n    env: [x]\n",
       bf + "mcp/mcp.yaml: yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into map[string]string"},
      {"mcp/mcp.yaml", "servers: [{name: a, namespace: b}]\n",
       bf + "mcp/mcp.yaml: yaml: unmarshal errors:\n  line 1: field namespace not found in type teampack.MCPDecl"},
      {"env/secrets.yaml", "- plain\n",
       bf + "env/secrets.yaml: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `\u2026` into map[string]yaml.Node"},
      {"env/secrets.yaml", "- key: [a]\n", bf + "env/secrets.yaml 第 1 项的 key 必须是文本"},
      {"env/env.yaml", "[a]: 1\n", bf + "env/env.yaml 的键必须是文本"},
      {"env/env.yaml", "A: [1]\n", bf + "env/env.yaml 里 \"A\" 的值必须是标量"},
      {"env/env.yaml", "~\n", bf + "env/env.yaml 必须是 NAME: 值 的映射"},
      {"rules/bad.md", std::string("a\0b", 3), bf + "rules/bad.md 不是合法的 UTF-8 文本"},
      {"teampack.yaml", "name: [a\n", bf + "teampack.yaml: yaml: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + ": " + c.text);
    std::map<std::string, std::string> files{{"teampack.yaml", kManifest}};
    files[c.path] = c.text;
    auto got = Parse(MakeFiles(files), 0, 0, 0);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      if (c.prefix) {
        EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
      } else {
        EXPECT_EQ(got.error().message(), c.want);
      }
      EXPECT_TRUE(got.error().Is(ErrBadFormat()));
    }
  }
}

TEST(ParseYAML, RecordsAsWritten) {
  auto got = Parse(withManifest({{"hooks/hooks.yaml", "- id: a\n  event: Pre Tool Use\n  timeout: 0x1e\n  args: [x, 2]\n"
                                                       "- id: b\n  event: On Save\n"},
                                 {"hooks/ops/hooks.yaml", "hooks:\n  - id: c\n    event: stop\n"},
                                 {"env/env.yaml", "N: 3\nB: yes\nE:\nQ: !!null x\n"},
                                 {"env/secrets.yaml", "secrets:\n  - key: K\n    url: ~\n"}}),
                   0, 0, 0);
  ASSERT_TRUE(got) << got.error().message();
  const Pack& p = got->pack;
  ASSERT_EQ(p.Hooks.size(), 3u);
  EXPECT_EQ(p.Hooks[0].Event, "pre-tool-use");
  EXPECT_EQ(p.Hooks[0].Timeout, 30);
  EXPECT_EQ(p.Hooks[0].Args, (std::vector<std::string>{"x", "2"}));
  EXPECT_EQ(p.Hooks[1].Event, "On Save");
  EXPECT_EQ(p.Hooks[2].Namespace, "ops");
  EXPECT_EQ(p.Env.Vars, (std::map<std::string, std::string>{{"N", "3"}, {"B", "yes"}, {"E", ""}, {"Q", ""}}));
  ASSERT_EQ(p.Env.Secrets.size(), 1u);
  EXPECT_EQ(p.Env.Secrets[0].URL, "~");
}

TEST(HookEvents, NormalisedBySquashedName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PreToolUse", "pre-tool-use"}, {"pre_tool_use", "pre-tool-use"}, {"Pre Tool Use", "pre-tool-use"},
      {"STOP", "stop"},               {"SubagentStop", "subagent-stop"}, {"pre-compact", "pre-compact"},
      {"", ""},                       {" - _", ""},                      {"on-save", ""}};
  for (const auto& [in, want] : cases) {
    auto got = NormalizeHookEvent(in);
    EXPECT_EQ(got.value_or(""), want) << in;
  }
  EXPECT_EQ(squashEvent("Pre-Tool_Use X"), "pretoolusex");
}

TEST(PackJSON, KeysAndOmissions) {
  Pack p;
  p.Manifest.Name = "n";
  p.Manifest.Roles.push_back(Role{"r", "", RoleResources{{"fe"}, {}, {}, {}, {}}});
  p.Hooks.push_back(HookDecl{"h", "", "stop", "", "hooks/x.sh", {}, 0});
  p.MCP.push_back(MCPDecl{"m", "ns", "", {}, {}, "https://x", {}});
  p.Env.Secrets.push_back(SecretDecl{"K", "", ""});
  p.Culture = "not serialised";
  p.ContentHash = "h";
  nlohmann::ordered_json j = p;
  EXPECT_EQ(j.dump(),
            R"({"manifest":{"name":"n","version":"","roles":[{"id":"r","resources":{"skills":["fe"]}}]},)"
            R"("hooks":[{"id":"h","event":"stop","command":"hooks/x.sh"}],"mcp":[{"name":"m","namespace":"ns","url":"https://x"}],)"
            R"("env":{"secrets":[{"key":"K"}]},"contentHash":"h"})");
  EnvDecl back = j["env"].get<EnvDecl>();
  ASSERT_EQ(back.Secrets.size(), 1u);
  EXPECT_EQ(back.Secrets[0].Key, "K");
}

}  // namespace
}  // namespace deck::teampack
