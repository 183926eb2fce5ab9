#include "cfgedit/yaml_edit.h"
#include "cfgedit/yaml_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>

#include <nlohmann/json.hpp>

namespace deck::cfgedit {
namespace {

using ::testing::HasSubstr;

// An independent reader's view of the result.
YAML::Node MustLoad(const std::string& text) {
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    ADD_FAILURE() << "yaml-cpp cannot read the result: " << e.what() << "\n" << text;
    return YAML::Node();
  }
}

std::string Top(std::string_view in, const std::vector<YAMLTopKV>& sets, const std::vector<std::string>& dels = {}) {
  auto out = PatchYAMLTop(in, sets, dels);
  if (!out) {
    ADD_FAILURE() << out.error().message();
    return "";
  }
  return *out;
}

std::string Tree(std::string_view in, const std::vector<YAMLKV>& sets,
                 const std::vector<std::vector<std::string>>& dels = {}) {
  auto out = PatchYAML(in, sets, dels);
  if (!out) {
    ADD_FAILURE() << out.error().message();
    return "";
  }
  return *out;
}

// An aider file as people keep it.
const char* kAider = R"(# Aider settings
model: gpt-4o  # main model

# Keys
openai-api-key: sk-old
read:
  - CONVENTIONS.md   # always
  - docs/guide.md
prompt: |
  Be brief.
  # not a comment

  Use tests.
weak-model: 'gpt-4o-mini'
# trailing note
)";

TEST(PatchYAMLTop, EmptyFileGetsOneLine) {
  EXPECT_EQ(Top("", {{"openai-api-key", "sk-abc-123"}}), "openai-api-key: sk-abc-123\n");
  EXPECT_EQ(Top("\xEF\xBB\xBF", {{"k", "v"}}), "\xEF\xBB\xBFk: v\n");
  EXPECT_EQ(Top("# only a comment\n", {{"k", "v"}}), "# only a comment\nk: v\n");
}

TEST(PatchYAMLTop, ReplacesAndInsertsOnlyTheirLines) {
  const std::string out = Top(kAider, {{"openai-api-key", "sk-new"}, {"read", "x.md"}, {"prompt", "short"},
                                       {"openai-api-base", "http://127.0.0.1:19090/v1"}});
  EXPECT_EQ(out, R"(# Aider settings
model: gpt-4o  # main model

# Keys
openai-api-key: sk-new
read: x.md
prompt: short
weak-model: 'gpt-4o-mini'
openai-api-base: "http://127.0.0.1:19090/v1"
# trailing note
)");
  const auto y = MustLoad(out);
  EXPECT_EQ(y["openai-api-key"].as<std::string>(), "sk-new");
  EXPECT_EQ(y["openai-api-base"].as<std::string>(), "http://127.0.0.1:19090/v1");
  EXPECT_EQ(y["weak-model"].as<std::string>(), "gpt-4o-mini");
}

TEST(PatchYAMLTop, ReplacedLineLosesOnlyItsOwnComment) {
  EXPECT_EQ(Top("# about model\nmodel: a # old\nx: 1\n", {{"model", "b"}}), "# about model\nmodel: b\nx: 1\n");
}

TEST(PatchYAMLTop, BlankAndCommentLinesBeforeNextKeyStay) {
  const std::string in = "a:\n  b: 1\n  c: 2\n\n# about d\nd: 1\n";
  EXPECT_EQ(Top(in, {{"a", "v"}}), "a: v\n\n# about d\nd: 1\n");
  // Blank lines a keep-chomped block scalar holds are part of its value.
  const std::string keep = "s: |+\n  text\n\n\nt: 1\n";
  EXPECT_EQ(Top(keep, {{"s", "v"}}), "s: v\nt: 1\n");
  const std::string clip = "s: |\n  text\n\n# c\nt: 1\n";
  EXPECT_EQ(Top(clip, {{"s", "v"}}), "s: v\n\n# c\nt: 1\n");
  // A comment-looking line inside a quoted scalar, and one inside a nested
  // literal block, belong to the value.
  EXPECT_EQ(Top("q: \"a\n# b\"\nt: 1\n", {{"q", "v"}}), "q: v\nt: 1\n");
  EXPECT_EQ(Top("m:\n  s: |\n    x\n    # y\n# c\nt: 1\n", {{"m", "v"}}), "m: v\n# c\nt: 1\n");
}

TEST(PatchYAMLTop, NewKeyGoesAboveTrailersAndEndMarkers) {
  struct {
    std::string in, want;
  } cases[] = {
      {"a: 1\n\n# end\n\n", "a: 1\nk: v\n\n# end\n\n"},
      {"a: 1\n...\n", "a: 1\nk: v\n...\n"},
      {"a: 1\n---\n", "a: 1\nk: v\n---\n"},
      {"---\na: 1\n--- \n# c\n", "---\na: 1\nk: v\n--- \n# c\n"},
      {"a: 1", "a: 1\nk: v\n"},
      {"  a: 1\n  b: 2\n", "  a: 1\n  b: 2\n  k: v\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Top(c.in, {{"k", "v"}}), c.want) << c.in;
}

TEST(PatchYAMLTop, LineBreaks) {
  EXPECT_EQ(Top("a: 1\r\nb: 2\r\n", {{"c", "3x"}}), "a: 1\r\nb: 2\r\nc: 3x\r\n");
  EXPECT_EQ(Top("a: 1\r\nb: 2\r\n", {{"a", "z"}}), "a: z\r\nb: 2\r\n");
  EXPECT_EQ(Top("a: 1\r\nb: 2\n", {{"c", "v"}}), "a: 1\r\nb: 2\nc: v\n");
}

TEST(PatchYAMLTop, QuotesWhatWouldReadBackDifferently) {
  struct {
    Encodable value;
    std::string want;
  } cases[] = {
      {"gpt-4o", "gpt-4o"},
      {"path/to/file_1.2", "path/to/file_1.2"},
      {"yes", "\"yes\""},
      {"No", "\"No\""},
      {"null", "\"null\""},
      {"123", "\"123\""},
      {"1.5", "\"1.5\""},
      {"0x10", "\"0x10\""},
      {".inf", "\".inf\""},
      {"2024-01-02", "\"2024-01-02\""},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a:b", "\"a:b\""},
      {"tab\there \"q\" é\x01", "\"tab\\there \\\"q\\\" é\\x01\""},
      {42, "42"},
      {true, "true"},
  };
  for (const auto& c : cases) {
    const std::string out = Top("", {{"k", c.value}});
    EXPECT_EQ(out, "k: " + c.want + "\n");
    const auto y = MustLoad(out);
    auto text = nlohmann::json::parse(c.value.JSON());
    if (text.is_string()) {
      EXPECT_EQ(y["k"].as<std::string>(), text.get<std::string>()) << out;
    }
  }
  EXPECT_EQ(Top("", {{"my key", "v"}}), "\"my key\": v\n");
}

TEST(PatchYAMLTop, Deletes) {
  EXPECT_EQ(Top(kAider, {}, {"read", "prompt", "absent"}),
            "# Aider settings\nmodel: gpt-4o  # main model\n\n# Keys\nopenai-api-key: sk-old\n"
            "weak-model: 'gpt-4o-mini'\n# trailing note\n");
  EXPECT_EQ(Top("a: 1\nb: 2", {}, {}), "a: 1\nb: 2") << "no edits: text unchanged";
}

TEST(PatchYAMLTop, Refusals) {
  struct {
    std::string in, message;
  } cases[] = {
      {"{a: 1}\n", "第 1 行: 顶层必须是块风格的 YAML 映射"},
      {"a: 1\nb: [1, 2\n", "yaml: line"},
      {"- a\n- b\n", "第 1 行: 顶层不是 YAML 映射"},
      {"\n\njust text\n", "第 3 行: 顶层不是 YAML 映射"},
      {"a: 1\n---\nb: 2\n", "文件含有多个 YAML 文档,只支持单个文档"},
      {"a: 1\nb: 2\na: 3\n", "already defined at line 1"},
      {"a: *nope\n", "unknown anchor"},
      {"? [x, y]\n: 1\n", "第 1 行: 需要独占一行的标量键"},
      {"a: \"open\n", "yaml: line"},
  };
  for (const auto& c : cases) {
    auto out = PatchYAMLTop(c.in, {{"k", "v"}}, {});
    ASSERT_FALSE(out) << c.in;
    EXPECT_TRUE(Is(out.error(), ErrInvalidYAML())) << c.in;
    EXPECT_THAT(out.error().message(), HasSubstr(c.message)) << c.in;
    EXPECT_THAT(out.error().message(), HasSubstr("不是合法的 YAML(")) << c.in;
    EXPECT_THAT(out.error().message(), HasSubstr("):已拒绝写入,请先修复该文件,或从快照还原后重试")) << c.in;
  }
  // An empty further document is no second document.
  EXPECT_EQ(Top("---\na: 1\n---\n", {{"a", "2"}}), "---\na: \"2\"\n---\n");
}

TEST(PatchYAML, CommentsAndStylesSurvive) {
  const std::string out = Tree(kAider, {{{"model"}, "gpt-5"}, {{"extra", "nested"}, 3}});
  EXPECT_EQ(out, R"(# Aider settings
model: gpt-5 # main model
# Keys
openai-api-key: sk-old
read:
  - CONVENTIONS.md # always
  - docs/guide.md
prompt: |
  Be brief.
  # not a comment

  Use tests.
weak-model: 'gpt-4o-mini'
extra:
  nested: 3
# trailing note
)");
  const auto y = MustLoad(out);
  EXPECT_EQ(y["model"].as<std::string>(), "gpt-5");
  EXPECT_EQ(y["extra"]["nested"].as<int>(), 3);
  EXPECT_EQ(y["prompt"].as<std::string>(), "Be brief.\n# not a comment\n\nUse tests.\n");
  EXPECT_EQ(y["read"][0].as<std::string>(), "CONVENTIONS.md");
}

TEST(PatchYAML, NestedEditsKeepCommentsOfTheirNeighbours) {
  const std::string in = R"(# top
server:
  # the port
  port: 8080 # http
  hosts: [a, b]
  tls:
    cert: "/etc/c.pem"
anchors:
  base: &base
    retries: 3
  use: *base
notes: >
  folded text
  on two lines
)";
  const std::string out = Tree(in, {{{"server", "port"}, 9090}, {{"server", "tls", "key"}, "k.pem"}},
                               {{"server", "hosts"}, {"missing", "x"}});
  EXPECT_EQ(out, R"(# top
server:
  # the port
  port: 9090 # http
  tls:
    cert: "/etc/c.pem"
    key: k.pem
anchors:
  base: &base
    retries: 3
  use: *base
notes: >
  folded text on two lines
)");
  const auto y = MustLoad(out);
  EXPECT_EQ(y["server"]["port"].as<int>(), 9090);
  EXPECT_EQ(y["anchors"]["use"]["retries"].as<int>(), 3);
  EXPECT_EQ(y["notes"].as<std::string>(), "folded text on two lines\n");
}

TEST(PatchYAML, TreeEditCases) {
  struct {
    const char* name;
    std::string in;
    std::vector<YAMLKV> sets;
    std::string want;
  } cases[] = {
      {"flow top stays flow", "{a: 1}\n", {{{"b"}, 2}}, "{a: 1, b: 2}\n"},
      {"text becomes mapping", "a: text # c\n", {{{"a", "b"}, "v"}}, "a: # c\n  b: v\n"},
      {"empty flow becomes block", "x: {}\n", {{{"x", "k"}, "v"}}, "x:\n  k: v\n"},
      {"non-empty flow stays flow", "x: {k: v}\n", {{{"x", "k2"}, "v2"}}, "x: {k: v, k2: v2}\n"},
      {"empty file", "", {{{"a", "b"}, true}}, "a:\n  b: true\n"},
      {"typed values",
       "a: 1\n",
       {{{"s"}, "yes"}, {{"n"}, "12"}, {{"m"}, "two\nlines\n"}, {{"l"}, nlohmann::ordered_json::array({1, "x"})},
        {{"o"}, nlohmann::ordered_json{{"z", 1}, {"b", nullptr}}}},
       "a: 1\ns: \"yes\"\nn: \"12\"\nm: |\n  two\n  lines\nl:\n  - 1\n  - x\no:\n  b: null\n  z: 1\n"},
      {"document markers go", "---\na: 1\n---\n", {{{"a"}, 2}}, "a: 2\n"},
      {"folded paragraphs", "f: >-\n  one\n  two\n\n\n  three\n", {{{"a"}, 1}},
       "f: >-\n  one two\n\n\n  three\na: 1\n"},
      {"alias key", "k: &k name\n*k : 1\n", {{{"a"}, 1}}, "k: &k name\n*k : 1\na: 1\n"},
      {"kept trailing lines", "l: |+\n  x\n\n\n", {{{"a"}, 1}}, "l: |+\n  x\n\n\na: 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Tree(c.in, c.sets);
    EXPECT_EQ(out, c.want);
    const auto in = MustLoad(c.in), got = MustLoad(out);
    if (in.IsMap()) {
      for (const auto& kv : in) {
        // Values the case does not replace read back the same.
        const std::string key = kv.first.as<std::string>();
        bool set = false;
        for (const auto& kvset : c.sets) set = set || kvset.Path.front() == key;
        if (set || !kv.second.IsScalar()) continue;
        EXPECT_EQ(got[key].as<std::string>(), kv.second.as<std::string>());
      }
    }
  }
}

TEST(PatchYAML, UnchangedInputComesBackAsItWas) {
  const std::string in = "\xEF\xBB\xBF# c\r\na:   1\r\n";
  EXPECT_EQ(Tree(in, {}, {{"b"}, {"a", "x"}}), in);
  // An edit keeps the mark and the CR LF breaks.
  EXPECT_EQ(Tree(in, {{{"b"}, "x"}}), "\xEF\xBB\xBF# c\r\na: 1\r\nb: x\r\n");
}

TEST(PatchYAML, Refusals) {
  for (const std::string in : {"a: 1\n---\nb: 2\n", "a: 1\na: 2\n", "- x\n", "a: [\n", "a: *x\n"}) {
    auto out = PatchYAML(in, {{{"k"}, "v"}});
    ASSERT_FALSE(out) << in;
    EXPECT_TRUE(Is(out.error(), ErrInvalidYAML())) << in;
  }
  // Nesting deep enough to exhaust a thread's stack in the writer is refused.
  const std::string deep = "a: " + std::string(2000, '[') + std::string(2000, ']') + "\n";
  for (const auto& got : {PatchYAML(deep, {{{"k"}, "v"}}), PatchYAMLTop(deep, {{"k", "v"}})}) {
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrInvalidYAML()));
    EXPECT_THAT(got.error().message(), HasSubstr("exceeded max depth"));
  }
  // Deleting the anchor an alias needs leaves no valid file: refused.
  auto out = PatchYAML("a: &x 1\nb: *x\n", {}, {{"a"}});
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrInvalidYAML()));
}

TEST(ReadDocumentsOptions, FirstDocumentOnlyAndKeptDuplicates) {
  const std::string text = "a: 1\na: 2\n---\nb: [\n";
  EXPECT_FALSE(yaml::ReadDocuments(text, false));
  yaml::ReadOptions opts;
  opts.with_comments = false;
  opts.first_document_only = true;
  EXPECT_FALSE(yaml::ReadDocuments(text, opts)) << "a repeated key still fails by default";
  opts.keep_duplicate_keys = true;
  auto docs = yaml::ReadDocuments(text, opts);
  ASSERT_TRUE(docs) << docs.error().message();
  ASSERT_TRUE(docs->top);
  ASSERT_EQ(docs->top->children.size(), 4u);
  EXPECT_EQ(docs->top->children[2]->value, "a");
  EXPECT_EQ(docs->top->children[3]->value, "2");
}

}  // namespace
}  // namespace deck::cfgedit
