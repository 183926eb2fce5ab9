#include "orderedjson/orderedjson.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace deck::orderedjson {
namespace {

TEST(ObjectTest, KeepsRepeatsAndOrder) {
  auto o = parseObject(R"({"a":1, "b":2, "a":3})");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->keys(), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(o->get("a"), "3");
  EXPECT_EQ(o->get("z"), std::nullopt);
  object s = *o;
  s.set("a", "4");
  EXPECT_EQ(encodeCompact(s), R"({"a":4,"b":2})");
  s.set("c", "true");
  EXPECT_EQ(encodeCompact(s), R"({"a":4,"b":2,"c":true})");
  object d = *o;
  d.del("a");
  EXPECT_EQ(encodeCompact(d), R"({"b":2})");
}

TEST(ObjectTest, HoldsRawValuesAndCompactsThem) {
  const std::string text = "{\n  \"k\" : [ 1,\n    { \"x\" : \"a b\" } ] ,\"e\\u0041\":\"<&>\"\n}\n";
  auto o = parseObject(text);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->fields[0].Val, "[ 1,\n    { \"x\" : \"a b\" } ]");
  // The escaped key comes out plain, values keep their escapes and inner text.
  EXPECT_EQ(encodeCompact(*o), R"({"k":[1,{"x":"a b"}],"eA":"<&>"})");
}

TEST(ObjectTest, Errors) {
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {"[1]", "value is not a JSON object"},
      {"\"s\"", "value is not a JSON object"},
      {"12", "value is not a JSON object"},
      {"{}{}", "unexpected data after the top-level JSON value"},
      {"{} 1", "unexpected data after the top-level JSON value"},
      {"{} x", "invalid character 'x' looking for beginning of value"},
      {"", "EOF"},
      {"{\"a\":1", "unexpected EOF"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
  };
  for (const auto& c : cases) {
    auto o = parseObject(c.in);
    ASSERT_FALSE(o) << c.in;
    EXPECT_EQ(o.error().message(), c.err) << c.in;
  }
}

TEST(ArrayTest, RawElements) {
  auto a = parseArray(" [ {\"a\": 1}, 2 , \"x\" ] ");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, (std::vector<std::string>{"{\"a\": 1}", "2", "\"x\""}));
  EXPECT_EQ(encodeArrayCompact(*a), R"([{"a":1},2,"x"])");
  auto empty = parseArray("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto notArray = parseArray("{}");
  ASSERT_FALSE(notArray);
  EXPECT_EQ(notArray.error().message(), "value is not a JSON array");
  auto trailing = parseArray("[1] x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), "invalid character 'x' after top-level value");
}

TEST(MarshalNoEscapeTest, GoForms) {
  EXPECT_EQ(marshalNoEscape(std::string_view("a<b&c>")), "\"a<b&c>\"");
  EXPECT_EQ(marshalNoEscape(std::string_view("\u2028")), "\"\\u2028\"");
  nlohmann::ordered_json j = {{"z", 1.0}, {"a", 0.0000001}, {"m", 1e21}, {"h", 2.5}};
  EXPECT_EQ(marshalNoEscape(j), R"({"a":1e-7,"h":2.5,"m":1e+21,"z":1})");
}

TEST(StyleTest, Detect) {
  struct Case {
    std::string in;
    fileStyle want;
  } cases[] = {
      {"", {"  ", false, false, true}},
      {"{\n\t\"a\": 1\n}\n", {"\t", false, false, true}},
      {"{\n    \"a\": 1\n}", {"    ", false, false, false}},
      {"{\"a\":1}\n", {"  ", false, false, true}},
      {"\xEF\xBB\xBF{\r\n\t\"a\": 1\r\n}", {"\t", true, true, false}},
      // A line of blanks alone does not set the unit.
      {"{\n   \n  \"a\": 1\n}\n", {"  ", false, false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(detectStyle(c.in), c.want) << c.in;
}

TEST(StyleTest, Render) {
  const std::string compact = R"({"a":{"b":[1,{}],"c":[]},"d":"x: y, {z}"})";
  EXPECT_EQ(render(fileStyle{"\t", false, false, true}, compact),
            "{\n\t\"a\": {\n\t\t\"b\": [\n\t\t\t1,\n\t\t\t{}\n\t\t],\n\t\t\"c\": []\n\t},\n\t\"d\": \"x: y, {z}\"\n}\n");
  EXPECT_EQ(render(fileStyle{"    ", true, true, false}, R"({"a":1})"), "\xEF\xBB\xBF{\r\n    \"a\": 1\r\n}");
  EXPECT_EQ(render(fileStyle{"  ", true, false, true}, R"({"a":1})"), "{\r\n  \"a\": 1\r\n}\r\n");
  // Not JSON: written as given.
  EXPECT_EQ(render(fileStyle{"  ", false, false, false}, "{nope"), "{nope");
}

TEST(ValidateTest, OneValue) {
  EXPECT_FALSE(validateJSON("{\"a\": [1, 2]}  \n"));
  EXPECT_FALSE(validateJSON("3"));
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {"{} {}", "unexpected data after the top-level JSON value"},
      {"{} x", "unexpected data after the top-level JSON value"},
      {"", "EOF"},
      {"  ", "EOF"},
      {"{\"a\":", "unexpected EOF"},
      {"{\"a\":x}", "invalid character 'x' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto e = validateJSON(c.in);
    ASSERT_TRUE(e) << c.in;
    EXPECT_EQ(e->message(), c.err) << c.in;
  }
}

TEST(ErrorPosTest, Positions) {
  struct Case {
    std::string text;
    bool found;
    size_t line, col;
  } cases[] = {
      // Just after the offending byte.
      {"{\n  \"a\": x\n}", true, 2, 9},
      {"{\"a\":1,\n", true, 2, 1},       // truncated: the very end
      {"", true, 1, 1},                  // empty: end of input at the start
      {"{}\n{}", false, 0, 0},            // trailing data has no position
      {"{\n\t\"a\": 1,\n\t\"b\" 2\n}", true, 3, 7},
  };
  for (const auto& c : cases) {
    auto e = validateJSON(c.text);
    ASSERT_TRUE(e) << c.text;
    auto p = jsonErrorPos(c.text, *e);
    ASSERT_EQ(p.has_value(), c.found) << c.text << ": " << e->message();
    if (p) {
      EXPECT_EQ(p->line, c.line) << c.text;
      EXPECT_EQ(p->col, c.col) << c.text;
    }
  }
}

TEST(ErrorPosTest, CountsAfterByteOrderMark) {
  const std::string file = "\xEF\xBB\xBF{\r\n\t\"hooks\": {\r\n\t\t\"Stop\": [}\r\n}\r\n";
  const std::string_view body = stripBOM(file);
  auto e = validateJSON(body);
  ASSERT_TRUE(e);
  auto p = jsonErrorPos(body, *e);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->line, 3u);
  EXPECT_EQ(p->col, 13u);  // CR counts as a byte of its line; the mark counts for nothing
}

TEST(TrimSpaceTest, OnlyJSONBlanks) {
  EXPECT_EQ(trimSpace(" \t\r\n x \n"), "x");
  EXPECT_EQ(trimSpace("\v x\f"), "\v x\f");
}

}  // namespace
}  // namespace deck::orderedjson
