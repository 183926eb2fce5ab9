#include "cfgedit/jsonedit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cfgedit/jsontree.h"

namespace deck::cfgedit {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// The edited text, or the error's message prefixed with "error: ".
std::string Patch(std::string_view in, const std::vector<KV>& sets, const std::vector<KeyPath>& dels = {}) {
  auto r = PatchJSON(in, sets, dels);
  return r ? *r : "error: " + r.error().message();
}

std::string CRLF(std::string_view s) { return ReplaceAll(s, "\n", "\r\n"); }

struct Golden {
  const char* name;
  std::string in;
  std::vector<KV> sets;
  std::vector<KeyPath> dels;
  std::string want;
};

void RunGolden(const std::vector<Golden>& cases) {
  for (const auto& c : cases) EXPECT_EQ(Patch(c.in, c.sets, c.dels), c.want) << c.name;
}

TEST(PatchJSON, Sets) {
  ordered_json replacement = {{"k", {1, 2}}, {"j", ordered_json::object()}};
  RunGolden({
      {"empty file", "", {{{"a"}, 1}}, {}, "{\n  \"a\": 1\n}\n"},
      {"blank file", " \n\t\n", {{{"a"}, 1}}, {}, "{\n  \"a\": 1\n}\n"},
      {"one line, missing parents", "{}", {{{"a", "b"}, 1}}, {}, R"({"a":{"b":1}})"},
      {"after a line comment",
       "{\n  \"a\": 1,\n  \"b\": 2  // second\n}\n",
       {{{"c"}, 3}},
       {},
       "{\n  \"a\": 1,\n  \"b\": 2,  // second\n  \"c\": 3\n}\n"},
      {"trailing comma carries over",
       "{\n  \"a\": 1,\n  \"b\": 2,\n}\n",
       {{{"c"}, 3}},
       {},
       "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3,\n}\n"},
      {"one line with spaces", R"({"a": 1, "b": 2})", {{{"c"}, 3}}, {}, R"({"a": 1, "b": 2, "c": 3})"},
      {"one line tight", R"({"a":1,"b":2})", {{{"c"}, 3}}, {}, R"({"a":1,"b":2,"c":3})"},
      {"spaced colon", R"({"a" : 1})", {{{"b"}, 2}}, {}, R"({"a" : 1, "b": 2})"},
      {"one line trailing comma", R"({"a": 1,})", {{{"b"}, 2}}, {}, R"({"a": 1, "b": 2,})"},
      {"four-space unit, sorted keys",
       "{\n    \"a\": 1\n}\n",
       {{{"a"}, replacement}},
       {},
       "{\n    \"a\": {\n        \"j\": {},\n        \"k\": [\n            1,\n            2\n        ]\n    }\n}\n"},
      {"tab unit",
       "{\n\t\"a\": 1\n}\n",
       {{{"b"}, ordered_json{{"x", 1}}}},
       {},
       "{\n\t\"a\": 1,\n\t\"b\": {\n\t\t\"x\": 1\n\t}\n}\n"},
      {"same value keeps spacing", R"({ "a" : 1 })", {{{"a"}, 1}}, {}, R"({ "a" : 1 })"},
      {"1.0 becomes 1", R"({"a": 1.0})", {{{"a"}, 1}}, {}, R"({"a": 1})"},
      {"string in the way",
       "{\n  \"a\": \"text\"\n}",
       {{{"a", "b", "c"}, 1}},
       {},
       "{\n  \"a\": {\n    \"b\": {\n      \"c\": 1\n    }\n  }\n}"},
      {"empty object holding a comment line",
       "{\n  \"o\": {\n    // nothing yet\n  }\n}",
       {{{"o", "k"}, 1}},
       {},
       "{\n  \"o\": {\n    // nothing yet\n    \"k\": 1\n  }\n}"},
      {"empty object holding an inline comment", "{ /* none */ }", {{{"k"}, 1}}, {}, R"({ /* none */  "k": 1 })"},
      {"empty nested object on a multi-line file",
       "{\n  \"o\": {}\n}",
       {{{"o", "k"}, "v"}},
       {},
       "{\n  \"o\": {\n    \"k\": \"v\"\n  }\n}"},
      {"last duplicate is replaced", R"({"a":1,"a":2})", {{{"a"}, 3}}, {}, R"({"a":1,"a":3})"},
      {"descends into the last duplicate",
       R"({"a":{"x":1},"a":{"y":2}})",
       {{{"a", "z"}, 3}},
       {},
       R"({"a":{"x":1},"a":{"y":2,"z":3}})"},
      {"value after a block comment on its line",
       "{\n  \"a\": 1 /* one */\n}",
       {{{"b"}, 2}},
       {},
       "{\n  \"a\": 1, /* one */\n  \"b\": 2\n}"},
      {"comment holding a lone CR stays whole",
       "{\n  \"b\": 2  // one\rtwo\n}\n",
       {{{"c"}, 3}},
       {},
       "{\n  \"b\": 2,  // one\rtwo\n  \"c\": 3\n}\n"},
      {"sets apply in order", "{}", {{{"a"}, 1}, {{"a"}, 2}, {{"b"}, true}}, {}, R"({"a":2,"b":true})"},
  });
}

TEST(PatchJSON, Deletes) {
  RunGolden({
      {"first of two, with its comment",
       "{\n  \"a\": 1, // first\n  \"b\": 2\n}\n",
       {},
       {{"a"}},
       "{\n  \"b\": 2\n}\n"},
      {"last one takes the comma before",
       "{\n  \"a\": 1, // first\n  \"b\": 2  // second\n}\n",
       {},
       {{"b"}},
       "{\n  \"a\": 1 // first\n}\n"},
      {"last one in trailing-comma style",
       "{\n  \"a\": 1,\n  \"b\": 2, // t\n}\n",
       {},
       {{"b"}},
       "{\n  \"a\": 1,\n}\n"},
      {"only member leaves {}",
       "{\n  \"o\": {\n    \"k\": 1\n  }\n}\n",
       {},
       {{"o", "k"}},
       "{\n  \"o\": {}\n}\n"},
      {"only top-level member", "{\n  \"a\": 1\n}\n", {}, {{"a"}}, "{}\n"},
      {"inline first", R"({"a": 1, "b": 2})", {}, {{"a"}}, R"({ "b": 2})"},
      {"inline last", R"({"a": 1, "b": 2})", {}, {{"b"}}, R"({"a": 1 })"},
      {"every duplicate", R"({"a":1,"b":2,"a":3})", {}, {{"a"}}, R"({"b":2})"},
      {"missing parent", R"({"a": 1})", {}, {{"x", "y"}}, R"({"a": 1})"},
      {"parent is a string", R"({"a": "s"})", {}, {{"a", "y"}}, R"({"a": "s"})"},
      {"missing key", R"({"a": 1})", {}, {{"b"}}, R"({"a": 1})"},
      {"empty path", R"({"a": 1})", {}, {{}}, R"({"a": 1})"},
      {"comment between braces stays",
       "{\n  \"o\": {\n    // keep me\n    \"k\": 1\n  }\n}",
       {},
       {{"o", "k"}},
       "{\n  \"o\": {\n    // keep me\n  }\n}"},
      {"sets before deletes", R"({"a": 1})", {{{"b"}, 2}}, {{"a"}, {"b"}}, "{}"},
  });
}

TEST(PatchJSONTo, OnlyWhatDiffersIsWritten) {
  struct Case {
    const char* name;
    std::string in, want_json, out;
  } cases[] = {
      {"nothing differs", "{\n\t\"b\": 1,\n\t\"a\": {\"y\": 2, \"x\": [1]}\n}\n", R"({"a":{"x":[1],"y":2},"b":1})",
       "{\n\t\"b\": 1,\n\t\"a\": {\"y\": 2, \"x\": [1]}\n}\n"},
      {"one nested member", "{\n\t\"b\": 1,\n\t\"a\": {\n\t\t\"y\": 2,\n\t\t\"x\": 3\n\t}\n}\n",
       R"({"b":1,"a":{"y":2,"x":4}})", "{\n\t\"b\": 1,\n\t\"a\": {\n\t\t\"y\": 2,\n\t\t\"x\": 4\n\t}\n}\n"},
      {"added and removed", "{\n  // mine\n  \"z\": 1,\n  \"gone\": true\n}\n", R"({"z":1,"new":"v"})",
       "{\n  // mine\n  \"z\": 1,\n  \"new\": \"v\"\n}\n"},
      {"a value that changes kind is replaced", R"({"a": [1], "b": 2})", R"({"a":{"k":1},"b":2})",
       R"({"a": {"k":1}, "b": 2})"},
      {"numbers compare by their literal", R"({"n": 1.50, "m": 12345678901234567890})",
       R"({"n":1.50,"m":12345678901234567890})", R"({"n": 1.50, "m": 12345678901234567890})"},
      {"blank text", "", R"({"a":1})", "{\n  \"a\": 1\n}\n"},
  };
  for (const auto& c : cases) {
    auto want = json::ParseValue(c.want_json);
    ASSERT_TRUE(want) << c.name;
    auto r = PatchJSONTo(c.in, *want);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.out) << c.name;
  }
  auto obj = json::ParseValue("{}");
  EXPECT_FALSE(PatchJSONTo("[1]", *obj));
  EXPECT_FALSE(PatchJSONTo("{\"a\":", *obj));
  EXPECT_FALSE(PatchJSONTo("{}", *json::ParseValue("[]")));
}

TEST(PatchJSON, DeepReplacement) {
  RunGolden({
      {"keeps unchanged lines, appends, removes",
       "{\n  \"hooks\": {\n    \"A\": [1], // keep\n    \"B\": 2\n  }\n}\n",
       {{{"hooks"}, ordered_json{{"A", {1}}, {"C", 3}}, true}},
       {},
       "{\n  \"hooks\": {\n    \"A\": [1], // keep\n    \"C\": 3\n  }\n}\n"},
      {"nested objects edited in place",
       "{\n  \"o\": {\n    \"in\": {\"x\": 1, /* c */ \"y\": 2}\n  }\n}",
       {{{"o"}, ordered_json{{"in", {{"x", 1}, {"y", 5}}}}, true}},
       {},
       "{\n  \"o\": {\n    \"in\": {\"x\": 1, /* c */ \"y\": 5}\n  }\n}"},
      {"without deep the object is rewritten",
       "{\n  \"hooks\": {\n    \"A\": [1], // keep\n    \"B\": 2\n  }\n}\n",
       {{{"hooks"}, ordered_json{{"A", {1}}, {"C", 3}}, false}},
       {},
       "{\n  \"hooks\": {\n    \"A\": [\n      1\n    ],\n    \"C\": 3\n  }\n}\n"},
      {"deep over a non-object replaces it", R"({"a": 1})", {{{"a"}, ordered_json{{"b", 2}}, true}}, {},
       R"({"a": {"b":2}})"},
  });
}

TEST(PatchJSON, LineEndingsAndBOM) {
  RunGolden({
      {"CRLF kept for new lines", CRLF("{\n  \"a\": 1\n}\n"), {{{"b"}, ordered_json{{"x", 1}}}}, {},
       CRLF("{\n  \"a\": 1,\n  \"b\": {\n    \"x\": 1\n  }\n}\n")},
      {"mixed endings get bare LF", "{\r\n  \"a\": 1\n}\n", {{{"b"}, 2}}, {}, "{\r\n  \"a\": 1,\n  \"b\": 2\n}\n"},
      {"CRLF delete with comment", CRLF("{\n  \"a\": 1, // x\n  \"b\": 2\n}\n"), {}, {{"a"}},
       CRLF("{\n  \"b\": 2\n}\n")},
      {"BOM kept", std::string(kBOM) + "{\"a\":1}", {{{"a"}, 2}}, {}, std::string(kBOM) + "{\"a\":2}"},
      {"BOM on blank file", std::string(kBOM) + "\n", {{{"a"}, 1}}, {}, std::string(kBOM) + "{\n  \"a\": 1\n}\n"},
      {"no BOM added", "{\"a\":1}", {{{"a"}, 2}}, {}, "{\"a\":2}"},
      {"validate only normalises", "", {}, {}, "{}\n"},
  });
}

TEST(PatchJSON, Refusals) {
  const std::string not_object = "error: 不是合法的 JSON/JSONC:顶层不是对象,已拒绝写入";
  EXPECT_EQ(Patch("[1, 2]", {{{"a"}, 1}}), not_object);
  EXPECT_EQ(Patch("[1, 2]", {}, {{"a"}}), not_object);
  EXPECT_EQ(Patch("[1, 2]", {}), "[1, 2]");
  EXPECT_EQ(Patch("{}", {{{}, 1}}), "error: 内部错误:空的键路径");
  EXPECT_EQ(Patch("// only a comment\n", {{{"a"}, 1}}),
            "error: 不是合法的 JSON/JSONC(第 2 行附近有语法错误):已拒绝写入,请先修复该文件,或从快照还原后重试");

  // The strict check allows deeper nesting than the offset tree does.
  const std::string deep = "{\"a\": " + std::string(600, '[') + std::string(600, ']') + "}";
  auto r = PatchJSON(deep, {{{"b"}, 1}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrInvalidJSONC()));
  EXPECT_EQ(r.error().message(), "不是合法的 JSON/JSONC:嵌套超过 512 层");

  auto bad = PatchJSON("{\"a\": 1,,}", {{{"b"}, 1}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrInvalidJSONC()));
}

TEST(Encodable, Encoding) {
  EXPECT_EQ(Encodable().JSON(), "null");
  EXPECT_EQ(Encodable(nullptr).JSON(), "null");
  EXPECT_EQ(Encodable(true).JSON(), "true");
  EXPECT_EQ(Encodable(-42).JSON(), "-42");
  EXPECT_EQ(Encodable(uint64_t{18446744073709551615u}).JSON(), "18446744073709551615");
  EXPECT_EQ(Encodable(1.0).JSON(), "1");
  EXPECT_EQ(Encodable(0.1).JSON(), "0.1");
  EXPECT_EQ(Encodable(std::nan("")).JSON(), "null");
  EXPECT_EQ(Encodable("<a&b>\n").JSON(), R"("<a&b>\n")");
  EXPECT_EQ(Encodable(ordered_json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}).JSON(), R"({"a":{"b":3,"y":2},"z":1})");
  json::Value record = json::Value::Object();
  record.Append("name", json::Value::String("n"));
  record.Append("args", json::Value::Array());
  EXPECT_EQ(Encodable(record).JSON(), R"({"name":"n","args":[]})");
  EXPECT_EQ(Encodable::Raw(" { \"a\" : [1 , \"x y\"] }\n").JSON(), R"({"a":[1,"x y"]})");
  EXPECT_EQ(Encodable::Raw("{oops").JSON(), "null");
  EXPECT_EQ(Encodable::Raw("1.50").JSON(), "1.50");
}

TEST(JSONEditInternals, JSONEqual) {
  using internal::JSONEqual;
  EXPECT_TRUE(JSONEqual(R"({"a": 1, "b": [true]})", R"({"b":[true],"a":1})"));
  EXPECT_TRUE(JSONEqual(R"("\u0041")", R"("A")"));
  EXPECT_FALSE(JSONEqual("1", "1.0"));
  EXPECT_FALSE(JSONEqual("[1,2]", "[2,1]"));
  EXPECT_FALSE(JSONEqual("{oops", "{oops"));
  EXPECT_FALSE(JSONEqual("1", ""));
}

TEST(JSONEditInternals, IndentUnit) {
  using internal::IndentUnit;
  EXPECT_EQ(IndentUnit("{\n    \"a\": 1\n}"), "    ");
  EXPECT_EQ(IndentUnit("{\n\t\"a\": 1\n}"), "\t");
  EXPECT_EQ(IndentUnit("{\n \t \"a\": 1\n}"), "\t");
  EXPECT_EQ(IndentUnit("{\n   \r\n   // c\n  \"a\": 1\n}"), "   ");  // blank lines skipped, comments count
  EXPECT_EQ(IndentUnit("{\"a\": 1}"), "  ");
  EXPECT_EQ(IndentUnit("{\n\"a\": 1\n}"), "  ");
}

TEST(JSONEditInternals, MarshalValue) {
  const Encodable v(ordered_json{{"a", {1, ordered_json::object()}}, {"b", ordered_json::array()}});
  EXPECT_EQ(internal::MarshalValue(v, "  ", "  ", false), R"({"a":[1,{}],"b":[]})");
  EXPECT_EQ(internal::MarshalValue(v, ">", "\t", true), "{\n>\t\"a\": [\n>\t\t1,\n>\t\t{}\n>\t],\n>\t\"b\": []\n>}");
  EXPECT_EQ(internal::MarshalValue(Encodable("a,{b}:\"c\""), "  ", "  ", true), R"("a,{b}:\"c\"")");
}

TEST(JSONEditInternals, LineTailEndAndPastLine) {
  struct Case {
    std::string text;
    size_t offset;
    std::optional<size_t> tail;
    size_t past;
  };
  const Case cases[] = {
      {"1,  \nx", 2, 4, 5},
      {"1, // c\r\nx", 2, 7, 9},
      {"1, /* a */ /* b */\nx", 2, 18, 19},
      {"1, /* a\n */\nx", 2, std::nullopt, 2},
      {"1, x\n", 2, std::nullopt, 2},
      {"1,  ", 2, 4, 4},
      {"1, \rx", 2, 3, 3},
      {"1, // a\rb\nx", 2, 9, 10},  // a lone CR inside a comment does not end it
      {"1, // a\rb", 2, 9, 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::LineTailEnd(c.text, c.offset), c.tail) << c.text;
    EXPECT_EQ(internal::PastLine(c.text, c.offset), c.past) << c.text;
  }
}

TEST(GetJSON, Reads) {
  const std::string text = std::string(kBOM) +
                           "{\n  // c\n  \"a\": {\"b\": [1, /* two */ 2], \"s\": \"x\\ny\"},\n  \"n\": 1.50,\n"
                           "  \"a2\": null,\n}";
  EXPECT_EQ(GetJSON(text, {"a", "b"}), "[1,           2]");
  EXPECT_EQ(GetJSON(text, {"n"}), "1.50");
  EXPECT_EQ(GetJSONString(text, {"a", "s"}), "x\ny");
  EXPECT_EQ(GetJSONString(text, {"n"}), "1.50");
  EXPECT_EQ(GetJSONString(text, {"a2"}), "null");
  EXPECT_EQ(GetJSON(text, {"a", "b", "c"}), std::nullopt);
  EXPECT_EQ(GetJSON(text, {"missing"}), std::nullopt);
  auto whole = GetJSON(text, {});
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->starts_with("{\n      \n  \"a\""));
  EXPECT_EQ(GetJSON("{\"a\": ", {"a"}), std::nullopt);
  // No strict check: what the offset tree accepts can be read.
  EXPECT_EQ(GetJSON("{\"a\": tru, \"b\": 1}", {"a"}), "tru");
}

// Real-looking files: every byte outside the edited member stays.
const std::string kClaudeSettings = R"json({
  // Managed by hand; MCP servers are added below.
  "$schema": "https://json.schemastore.org/claude-code-settings.json",
  "model": "opus",
  "env": {
    "ANTHROPIC_BASE_URL": "https://api.example.invalid", // gateway later
    "DISABLE_TELEMETRY": "1"
  },
  /* Hooks: keep the bash guard first. */
  "hooks": {
    "PreToolUse": [
      {
        "matcher": "Bash",
        "hooks": [{ "type": "command", "command": "guard.sh" }]
      }
    ]
  },
  "permissions": {
    "allow": ["Bash(npm test:*)", "Read(~/.zshrc)"],
    "deny": []
  }
}
)json";

TEST(PatchJSONCorpus, ClaudeSettings) {
  const std::string& in = kClaudeSettings;
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = in;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };

  EXPECT_EQ(Patch(in, {{{"env", "ANTHROPIC_BASE_URL"}, "http://127.0.0.1:19090"}}),
            replaced("\"https://api.example.invalid\"", "\"http://127.0.0.1:19090\""));

  EXPECT_EQ(Patch(in, {}, {{"env", "DISABLE_TELEMETRY"}}),
            replaced("\"https://api.example.invalid\", // gateway later\n    \"DISABLE_TELEMETRY\": \"1\"\n",
                     "\"https://api.example.invalid\" // gateway later\n"));

  json::Value server = json::Value::Object();
  server.Append("name", json::Value::String("files"));
  server.Append("command", json::Value::String("npx"));
  server.Append("type", json::Value::String(""));
  EXPECT_EQ(Patch(in, {{{"mcpServers", "files"}, server}}),
            replaced("    \"deny\": []\n  }\n}",
                     "    \"deny\": []\n  },\n  \"mcpServers\": {\n    \"files\": {\n      \"name\": \"files\",\n"
                     "      \"command\": \"npx\",\n      \"type\": \"\"\n    }\n  }\n}"));

  // Deep: one hook entry appended, the first one left as written.
  const ordered_json hooks = {
      {"PreToolUse",
       {{{"matcher", "Bash"}, {"hooks", {{{"type", "command"}, {"command", "guard.sh"}}}}}}},
      {"Stop", {{{"hooks", {{{"type", "command"}, {"command", "notify.sh"}}}}}}},
  };
  EXPECT_EQ(Patch(in, {{{"hooks"}, hooks, true}}),
            replaced("      }\n    ]\n  },\n  \"permissions\"",
                     "      }\n    ],\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
                     "            \"command\": \"notify.sh\",\n            \"type\": \"command\"\n          }\n"
                     "        ]\n      }\n    ]\n  },\n  \"permissions\""));
}

const std::string kVSCodeSettings = R"(// Place your settings in this file to overwrite the default settings
{
    "editor.fontSize": 14,
    "files.exclude": {
        "**/.git": true,
        "**/node_modules": true, // big
    },
    "workbench.colorTheme": "Default Dark+",
}
)";

TEST(PatchJSONCorpus, VSCodeTrailingCommas) {
  const std::string& in = kVSCodeSettings;
  RunGolden({
      {"new top-level member", in, {{{"editor.tabSize"}, 4}}, {},
       R"(// Place your settings in this file to overwrite the default settings
{
    "editor.fontSize": 14,
    "files.exclude": {
        "**/.git": true,
        "**/node_modules": true, // big
    },
    "workbench.colorTheme": "Default Dark+",
    "editor.tabSize": 4,
}
)"},
      {"new nested member after a comment", in, {{{"files.exclude", "**/dist"}, true}}, {},
       R"(// Place your settings in this file to overwrite the default settings
{
    "editor.fontSize": 14,
    "files.exclude": {
        "**/.git": true,
        "**/node_modules": true, // big
        "**/dist": true,
    },
    "workbench.colorTheme": "Default Dark+",
}
)"},
      {"delete first and last", in, {}, {{"editor.fontSize"}, {"workbench.colorTheme"}},
       R"(// Place your settings in this file to overwrite the default settings
{
    "files.exclude": {
        "**/.git": true,
        "**/node_modules": true, // big
    },
}
)"},
      {"deep replace", in, {{{"files.exclude"}, ordered_json{{"**/.git", false}, {"**/node_modules", true}}, true}},
       {},
       R"(// Place your settings in this file to overwrite the default settings
{
    "editor.fontSize": 14,
    "files.exclude": {
        "**/.git": false,
        "**/node_modules": true, // big
    },
    "workbench.colorTheme": "Default Dark+",
}
)"},
  });
}

TEST(PatchJSONCorpus, CRLFWithBOM) {
  const std::string in = std::string(kBOM) + CRLF("{\n  \"a\": 1,\n  \"b\": {\n    \"c\": true // flag\n  }\n}\n");
  RunGolden({
      {"set nested", in, {{{"b", "d"}, "x"}}, {},
       std::string(kBOM) + CRLF("{\n  \"a\": 1,\n  \"b\": {\n    \"c\": true, // flag\n    \"d\": \"x\"\n  }\n}\n")},
      {"delete", in, {}, {{"a"}}, std::string(kBOM) + CRLF("{\n  \"b\": {\n    \"c\": true // flag\n  }\n}\n")},
      {"deep replace", in, {{{"b"}, ordered_json{{"c", true}, {"e", ordered_json::array()}}, true}}, {},
       std::string(kBOM) + CRLF("{\n  \"a\": 1,\n  \"b\": {\n    \"c\": true, // flag\n    \"e\": []\n  }\n}\n")},
      {"replace", in, {{{"a"}, ordered_json{{"x", 1}}}}, {},
       std::string(kBOM) + CRLF("{\n  \"a\": {\n    \"x\": 1\n  },\n  \"b\": {\n    \"c\": true // flag\n  }\n}\n")},
  });
}

}  // namespace
}  // namespace deck::cfgedit
