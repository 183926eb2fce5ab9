#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace deck::json {
namespace {

using nlohmann::ordered_json;

TEST(MarshalTest, DefaultsToTwoSpaceIndentInInsertionOrder) {
  ordered_json j;
  j["zeta"] = 1;
  j["alpha"] = ordered_json::array({true, nullptr});
  j["empty"] = ordered_json::object();
  EXPECT_EQ(Marshal(j),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"alpha\": [\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"empty\": {}\n"
            "}");
}

TEST(MarshalTest, Options) {
  ordered_json j;
  j["b"] = "<x&y>";
  j["a"] = {{"d", 1}, {"c", 2}};
  MarshalOptions o;
  o.indent = "";
  EXPECT_EQ(Marshal(j, o), R"({"b":"\u003cx\u0026y\u003e","a":{"d":1,"c":2}})");
  o.sort_keys = true;
  EXPECT_EQ(Marshal(j, o), R"({"a":{"c":2,"d":1},"b":"\u003cx\u0026y\u003e"})");
  o.escape_html = false;
  o.trailing_newline = true;
  EXPECT_EQ(Marshal(j, o), "{\"a\":{\"c\":2,\"d\":1},\"b\":\"<x&y>\"}\n");
}

TEST(MarshalTest, ScalarsAsGoWritesThem) {
  struct Case {
    ordered_json in;
    std::string want;
  };
  const Case cases[] = {
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {1.0, "1"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {"a\xff\xfe", R"("a\ufffd\ufffd")"},  // nlohmann's dump would throw here
      {"\u2028", R"("\u2028")"},
      {ordered_json::binary({'h', 'i', '!', '?'}), R"("aGkhPw==")"},
      {ordered_json::binary({}), R"("")"},
      {ordered_json(), "null"},
  };
  MarshalOptions o;
  o.indent = "";
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(c.in, o), c.want);
  }
  o.float64_numbers = true;
  EXPECT_EQ(Marshal(ordered_json(uint64_t{12345678901234567890u}), o), "12345678901234567000");
  EXPECT_EQ(Marshal(ordered_json(int64_t{-42}), o), "-42");
}

TEST(UnmarshalTest, NumberTypes) {
  auto j = Unmarshal(R"([5,-5,1.5,12345678901234567890,123456789012345678901,-9223372036854775809,1e2,-0])");
  ASSERT_TRUE(j.has_value()) << j.error().message();
  const auto& a = *j;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[0].get<uint64_t>(), 5u);
  EXPECT_TRUE(a[1].is_number_integer() && !a[1].is_number_unsigned());
  EXPECT_EQ(a[1].get<int64_t>(), -5);
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_EQ(a[3].get<uint64_t>(), 12345678901234567890u);
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_DOUBLE_EQ(a[4].get<double>(), 123456789012345678901.0);
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_TRUE(a[6].is_number_float());
  EXPECT_EQ(a[7].get<int64_t>(), 0);

  // 20-digit integers survive a round trip byte for byte.
  MarshalOptions o;
  o.indent = "";
  EXPECT_EQ(Marshal(*Unmarshal("[12345678901234567890,-9223372036854775808]"), o),
            "[12345678901234567890,-9223372036854775808]");
}

TEST(UnmarshalTest, ErrorsMatchTheRawReader) {
  for (const char* bad : {"", "{\"a\":1,}", "[1 2]", "\"\\x\"", "tru", "{} x", "01"}) {
    auto raw = ParseValue(bad);
    auto j = Unmarshal(bad);
    ASSERT_FALSE(raw.has_value());
    ASSERT_FALSE(j.has_value()) << bad;
    EXPECT_EQ(j.error().message(), raw.error().message());
    ASSERT_NE(j.error().As<SyntaxError>(), nullptr);
    EXPECT_EQ(j.error().As<SyntaxError>()->offset, raw.error().As<SyntaxError>()->offset);
  }
  auto deep = Unmarshal(std::string(20000, '[') + std::string(20000, ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().message().find("exceeded max depth"), std::string::npos);
}

TEST(UnmarshalTest, OutOfRangeNumberIsAnErrorAfterSyntax) {
  auto r = Unmarshal(R"({"a":[1e400]})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "json: cannot unmarshal number 1e400 into Go value of type float64");
  EXPECT_EQ(r.error().As<SyntaxError>(), nullptr);
  // A syntax error anywhere wins, as Go checks the whole text first.
  auto s = Unmarshal("[1e400, x]");
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().As<SyntaxError>(), nullptr);
  // Underflow is not an error.
  auto u = Unmarshal("1e-400");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->get<double>(), 0.0);
}

TEST(UnmarshalTest, DuplicateKeysLastWinsAtFirstPlace) {
  auto j = Unmarshal(R"({"a":{"x":1},"b":2,"a":[3]})");
  ASSERT_TRUE(j.has_value());
  MarshalOptions o;
  o.indent = "";
  EXPECT_EQ(Marshal(*j, o), R"({"a":[3],"b":2})");
}

TEST(NlohmannConvertTest, RoundTripsThroughNlohmann) {
  const std::string src =
      R"({"s":"\u00e9\ud83d\ude00","n":[0,-1,18446744073709551615,2.5,1e-7],)"
      R"("o":{"t":true,"f":false,"z":null},"e":[]})";
  auto v = ParseValue(src);
  ASSERT_TRUE(v.has_value());
  const ordered_json j = ToNlohmann(*v);
  EXPECT_EQ(j, *Unmarshal(src));
  EXPECT_EQ(j["n"][2].get<uint64_t>(), 18446744073709551615u);
  const Value back = FromNlohmann(j);
  EXPECT_EQ(Encode(back), Encode(*v));
  // Duplicates collapse the way Unmarshal collapses them.
  EXPECT_EQ(ToNlohmann(*ParseValue(R"({"a":1,"a":2})")), *Unmarshal(R"({"a":1,"a":2})"));
  EXPECT_EQ(Encode(FromNlohmann(ordered_json::binary({1, 2, 3}))), R"("AQID")");
}

TEST(NlohmannConvertTest, DeepTreesConvertWithoutRecursion) {
  ParseOptions opts;
  opts.max_depth = 1000000;
  const size_t n = 100000;
  const std::string src = std::string(n, '[') + std::string(n, ']');
  auto v = ParseValue(src, opts);
  ASSERT_TRUE(v.has_value());
  ordered_json j = ToNlohmann(*v);
  Value back = FromNlohmann(j);
  EXPECT_EQ(Encode(back), src);
  MarshalOptions o;
  o.indent = "";
  EXPECT_EQ(Marshal(j, o), src);
  auto direct = Unmarshal(src, opts);
  ASSERT_TRUE(direct.has_value());
}

TEST(MemberValueTest, ExactNameFirstThenIgnoringCase) {
  auto obj = nlohmann::ordered_json::parse(R"({"ToolType":"a","tooltype":"b","Name":"n","gone":null})");
  ASSERT_NE(MemberValue(obj, "tooltype"), nullptr);
  EXPECT_EQ(*MemberValue(obj, "tooltype"), "b");
  EXPECT_EQ(*MemberValue(obj, "TOOLTYPE"), "a");
  EXPECT_EQ(*MemberValue(obj, "name"), "n");
  EXPECT_EQ(MemberValue(obj, "gone"), nullptr);
  EXPECT_EQ(MemberValue(obj, "missing"), nullptr);
  EXPECT_EQ(MemberValue(nlohmann::ordered_json::array(), "name"), nullptr);
}

}  // namespace
}  // namespace deck::json
