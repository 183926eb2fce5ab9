#include "plugins/jsondoc.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "plugins/testfiles.h"

namespace deck::plugins {
namespace {

using testing::Put;

TEST(PluginDocs, ReadIsBoundedAtEightMiB) {
  testutil::TempDir tmp;
  const std::string atLimit = Put(tmp.path(), "ok.json", std::string(kMaxDocumentBytes, ' '));
  const std::string over = Put(tmp.path(), "big.json", std::string(kMaxDocumentBytes + 1, ' '));
  auto ok = readFileLimited(atLimit);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), kMaxDocumentBytes);
  auto big = readFileLimited(over);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "文件超过 8 MB 上限");
  auto missing = readFileLimited(tmp.path() + "/nope.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));
}

TEST(PluginDocs, OrderedParse) {
  for (std::string_view blank : {"", "  \n\t", "\xEF\xBB\xBF", "\xEF\xBB\xBF  \r\n"}) {
    auto o = parseOrderedObject(blank);
    ASSERT_TRUE(o) << blank;
    EXPECT_TRUE(o->keys.empty());
  }
  auto o = parseOrderedObject(R"({"b": 1, "a": 2, "b": [ 3 ]})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->keys, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(*o->get("b"), "[ 3 ]");

  struct Bad {
    std::string_view text;
    std::string_view want;
  } bad[] = {
      {"[1]", "顶层不是 JSON 对象"},
      {"\"x\"", "顶层不是 JSON 对象"},
      {"{} x", "对象之后还有多余内容"},
      {"{}}", "对象之后还有多余内容"},
      {"{} {}", "对象之后还有多余内容"},
      {"{1: 2}", "对象键不是字符串"},
      {"{null: 2}", "对象键不是字符串"},
  };
  for (const auto& c : bad) {
    auto r = parseOrderedObject(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
  auto syntax = parseOrderedObject(R"({"a": })");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().message().find("invalid character"), std::string::npos);
}

TEST(PluginDocs, SetKeepsPlaceOrAppends) {
  auto o = parseOrderedObject(R"({"x": 1, "y": 2})");
  ASSERT_TRUE(o);
  o->set("x", "3");
  o->set("z", "4");
  EXPECT_EQ(rawJSON(*o), R"({"x":3,"y":2,"z":4})");
}

TEST(PluginDocs, StyleDetection) {
  struct Case {
    std::string_view text;
    jsonStyle want;
  } cases[] = {
      {"", {}},
      {"\xEF\xBB\xBF", {.bom = true}},
      {"{\"a\":1}", {.compact = true, .finalNewline = false}},
      {"{\"a\":1}\n", {.compact = true}},
      {"{\n\t\"a\": {\n\t\t\"b\": 1\n\t}\n}", {.indent = "\t", .finalNewline = false}},
      {"{\r\n    \"a\": 1\r\n}\r\n", {.indent = "    ", .crlf = true}},
      {"\xEF\xBB\xBF{\n \"a\": 1\n}\n", {.indent = " ", .bom = true}},
      // A line of blanks before a carriage return is not an indented line.
      {"{\r\n  \r\n\t\"a\": 1\r\n}", {.indent = "\t", .crlf = true, .finalNewline = false}},
      {"{\n\"a\": 1\n}\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detectJSONStyle(c.text), c.want) << c.text;
}

// The one write keeps the file's layout: each case is a file before and the
// same file after `enabledPlugins` gained one flag.
TEST(PluginDocs, StyledWriterGolden) {
  struct Case {
    std::string_view name;
    std::string before;
    std::string after;
  } cases[] = {
      {"tab indent",
       "{\n\t\"model\": \"opus\",\n\t\"env\": {\"A\":   \"1\", \"B\": [1,  2]}\n}\n",
       "{\n\t\"model\": \"opus\",\n\t\"env\": {\n\t\t\"A\": \"1\",\n\t\t\"B\": [\n\t\t\t1,\n\t\t\t2\n\t\t]\n\t},\n"
       "\t\"enabledPlugins\": {\n\t\t\"fmt@acme\": true\n\t}\n}\n"},
      {"CR LF",
       "{\r\n  \"enabledPlugins\": {\r\n    \"old@m\": false\r\n  },\r\n  \"x\": []\r\n}\r\n",
       "{\r\n  \"enabledPlugins\": {\r\n    \"old@m\": false,\r\n    \"fmt@acme\": true\r\n  },\r\n  \"x\": []\r\n}\r\n"},
      {"byte-order mark",
       "\xEF\xBB\xBF{\n    \"a\": {}\n}\n",
       "\xEF\xBB\xBF{\n    \"a\": {},\n    \"enabledPlugins\": {\n        \"fmt@acme\": true\n    }\n}\n"},
      {"compact", "{\"a\": 1, \"s\": \"x  y\"}\n", "{\"a\":1,\"s\":\"x  y\",\"enabledPlugins\":{\"fmt@acme\":true}}\n"},
      {"no final newline", "{\n  \"a\": 1\n}", "{\n  \"a\": 1,\n  \"enabledPlugins\": {\n    \"fmt@acme\": true\n  }\n}"},
      {"blank file", "", "{\n  \"enabledPlugins\": {\n    \"fmt@acme\": true\n  }\n}\n"},
      {"keys in standard form, values as written",
       "{\"\\u0061\": 1.50, \"a&b\": \"<\\u003e\"}",
       "{\"a\":1.50,\"a\\u0026b\":\"<\\u003e\",\"enabledPlugins\":{\"fmt@acme\":true}}"},
  };
  for (const auto& c : cases) {
    auto doc = parseOrderedObject(c.before);
    ASSERT_TRUE(doc) << c.name;
    orderedObject flags;
    if (const auto* ep = doc->get("enabledPlugins")) flags = *parseOrderedObject(*ep);
    flags.set("fmt@acme", "true");
    doc->set("enabledPlugins", rawJSON(flags));
    EXPECT_EQ(marshalStyled(*doc, detectJSONStyle(c.before)), c.after) << c.name;
  }
}

TEST(PluginDocs, LooseReaders) {
  EXPECT_EQ(rawStrings("\"x\""), std::vector<std::string>{"x"});
  EXPECT_EQ(rawStrings(R"(["x", 3, "", "y"])"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(rawStrings("\"\"").empty());
  EXPECT_TRUE(rawStrings("3").empty());

  auto m = rawObject(R"({"n": null, "i": 1, "o": {}, "s": "v", "s": "w"})");
  ASSERT_TRUE(m);
  for (const char* k : {"n", "i", "o", "absent"}) EXPECT_EQ(field(m, k), "") << k;
  EXPECT_EQ(field(m, "s"), "w");
  EXPECT_FALSE(rawObject("[1]"));
  EXPECT_FALSE(rawObject("{bad"));
  EXPECT_FALSE(rawArray("{}"));
  EXPECT_EQ(rawArray(" [1, {\"a\": 2}] ")->size(), 2u);
  EXPECT_EQ(decodeBool("null"), false);
  EXPECT_EQ(decodeBool("\"true\""), std::nullopt);
}

TEST(PluginDocs, MarketplaceSources) {
  struct Case {
    std::string_view raw;
    std::string_view type;
    std::string_view display;
  } cases[] = {
      {R"({"source": "github", "repo": "acme/tools", "ref": "stable"})", "github", "github: acme/tools#stable"},
      {R"({"source": "npm", "package": "p"})", "npm", "npm: npm"},
      {R"({"source": "settings", "name": "team"})", "settings", "settings: team"},
      {R"({"source": "github"})", "github", "github: "},
      {R"({"source": "git", "url": "https://g/x.git"})", "git", "git: https://g/x.git"},
      {R"({"path": "/m"})", "directory", "directory: /m"},
      {R"({"repo": "o/r"})", "github", "github: o/r"},
      {R"({"url": "https://x/m.json"})", "url", "url: https://x/m.json"},
      {R"({})", "unknown", ""},
      {R"({"source": "weird", "path": "/p", "ref": "r"})", "weird", "weird: /p#r"},
      {R"("acme/tools")", "unknown", "acme/tools"},
      {"3", "unknown", ""},
  };
  for (const auto& c : cases) {
    const auto s = parseMarketplaceSource(c.raw);
    EXPECT_EQ(s.Type, c.type) << c.raw;
    EXPECT_EQ(s.Display, c.display) << c.raw;
  }
  const auto inl = parseMarketplaceSource(
      R"({"source": "settings", "name": "team", "owner": {"name": "Ops"}, "plugins": [{"name": "a"}, 3]})");
  EXPECT_EQ(inl.inlineOwner, "Ops");
  EXPECT_EQ(inl.inlinePlugins.size(), 2u);
}

}  // namespace
}  // namespace deck::plugins
