#include "cfgedit/jsontree.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fmt.h"

namespace deck::cfgedit {
namespace {

std::string Nested(int depth, std::string_view inner = "") {
  return std::string(static_cast<size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<size_t>(depth), ']');
}

TEST(BlankComments, Golden) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"comment and trailing comma", "{\"a\": 1, // note\n}", "{\"a\": 1         \n}"},
      {"markers inside strings", R"({"s": "a // b /* c */ \" // d"})", R"({"s": "a // b /* c */ \" // d"})"},
      {"line comment keeps CR", "{\"a\":1 // x\r\n}", "{\"a\":1     \r\n}"},
      {"block comment keeps line breaks", "{/* a\r\nb */\"k\":1}", "{    \r\n    \"k\":1}"},
      {"slash star slash does not close", "/*/ x */{}", "        {}"},
      {"unclosed block stops blanking", "{\"a\":1,} /* never closed {},]", "{\"a\":1,} /* never closed {},]"},
      {"trailing comma in array", "[1,2,]", "[1,2 ]"},
      {"comma after comment before brace", "[1, /* x */ ]", "[1          ]"},
      {"empty object comma stays", "{,}", "{,}"},
      {"leading array comma stays", "[,1]", "[,1]"},
      {"double comma stays", "[1,,]", "[1,,]"},
      {"single slash", "{\"a\": 1 / 2}", "{\"a\": 1 / 2}"},
  };
  for (const auto& c : cases) {
    const std::string got = BlankComments(c.in);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(got.size(), c.in.size()) << c.name;
  }
}

TEST(BlankComments, ToJSONDropsOneBOM) {
  EXPECT_EQ(ToJSON("\xEF\xBB\xBF{} // x"), "{}     ");
  EXPECT_EQ(ToJSON("\xEF\xBB\xBF\xEF\xBB\xBF{}"), "\xEF\xBB\xBF{}");
}

TEST(ParseJSONTree, OffsetsAndDuplicates) {
  const std::string text = R"({"a":1,"a":2, "\u0041" : [true, "x"]})";
  auto root = ParseJSONTree(text);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->kind, JKind::kObject);
  EXPECT_EQ(root->start, 0u);
  EXPECT_EQ(root->end, text.size());
  ASSERT_EQ(root->members.size(), 3u);
  const JMember* a = root->Last("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(text.substr(a->val.start, a->val.end - a->val.start), "2");
  const JMember* esc = root->Last("A");
  ASSERT_NE(esc, nullptr);
  EXPECT_EQ(text.substr(esc->key_start, esc->key_end - esc->key_start), R"("\u0041")");
  ASSERT_EQ(esc->val.kind, JKind::kArray);
  ASSERT_EQ(esc->val.items.size(), 2u);
  EXPECT_EQ(esc->val.items[0].kind, JKind::kLiteral);
  EXPECT_EQ(esc->val.items[1].kind, JKind::kString);
  EXPECT_EQ(text.substr(esc->val.items[1].start, 3), "\"x\"");
  EXPECT_EQ(root->Last("b"), nullptr);
}

TEST(ParseJSONTree, Errors) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"{} x", "偏移 3 处有多余内容"},
      {"", "内容意外结束"},
      {"  \n ", "内容意外结束"},
      {R"({"a" 1})", "偏移 5 处缺少冒号"},
      {R"({"a")", "偏移 4 处缺少冒号"},
      {R"({"a": })", "偏移 6 处缺少值"},
      {"{1}", "偏移 1 处应为键"},
      {R"({"a": "x)", "字符串未闭合"},
      {R"({"a": 1)", "对象未闭合"},
      {"[1, 2", "数组未闭合"},
      {"{}\f", "偏移 2 处有多余内容"},  // a form feed is no white space here
      {Nested(514), "嵌套超过 512 层"},
      {Nested(513, "1"), "嵌套超过 512 层"},
  };
  for (const auto& c : cases) {
    auto r = ParseJSONTree(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
  EXPECT_TRUE(ParseJSONTree(Nested(513)));
  EXPECT_TRUE(ParseJSONTree(Nested(512, "1")));
}

TEST(ParseJSONTree, KeyDecodingErrorIsReturned) {
  auto r = ParseJSONTree("{\"a\\x\": 1}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("invalid character"), std::string::npos) << r.error().message();
}

TEST(ValidateJSONC, AcceptsJSONCAndReturnsBlanked) {
  auto r = ValidateJSONC("{\"a\": 1, // note\n}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "{\"a\": 1         \n}");
  EXPECT_TRUE(ValidateJSONC(R"({"a":1,"a":2})"));
  EXPECT_TRUE(ValidateJSONC("[1, 2,]"));
  EXPECT_TRUE(ValidateJSONC("\"just a string\""));
}

TEST(ValidateJSONC, Refusals) {
  struct Case {
    std::string in;
    std::string description;
  };
  const Case cases[] = {
      {"{\n\"a\": 1,\n\"b\": 2\n\"c\": 3\n}", "第 4 行附近有语法错误"},
      {"/* never closed\n{}", "第 1 行附近有语法错误"},
      {"{\n\"a\": [1,\n", "第 3 行附近有语法错误"},  // ends too early: all line breaks count
      {"{,}", "第 1 行附近有语法错误"},
      {"[1,,]", "第 1 行附近有语法错误"},
      {"\xEF\xBB\xBF{}", "第 1 行附近有语法错误"},
      {R"({"n": 1e999})", "结构类型不符"},
      {"", "第 1 行附近有语法错误"},
  };
  for (const auto& c : cases) {
    auto r = ValidateJSONC(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_TRUE(r.error().Is(ErrInvalidJSONC())) << c.in;
    EXPECT_EQ(r.error().message(),
              "不是合法的 JSON/JSONC(" + c.description + "):已拒绝写入,请先修复该文件,或从快照还原后重试")
        << c.in;
  }
}

TEST(DescribeJSONErr, OtherFailures) {
  const Error other("json: something else");
  EXPECT_EQ(DescribeJSONErr("", other), "语法错误");
  EXPECT_EQ(DescribeJSONErr(" {x} ", other), "语法错误");
  EXPECT_EQ(DescribeJSONErr(std::string("\0\0 \r\n\t", 6), other),
            "内容全是空白或 0 字节,可能是异常断电造成的文件损坏");
}

}  // namespace
}  // namespace deck::cfgedit
