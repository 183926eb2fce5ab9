#include "base/rawjson.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace deck::json {
namespace {

const SyntaxError* SyntaxOf(const Error& e) { return e.As<SyntaxError>(); }

TEST(QuoteJSONStringTest, MatchesGoEscaping) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"<a&b>", false, R"("<a&b>")"},
      {"\"\\/", true, R"("\"\\/")"},
      {"\n\r\t\b\f", true, R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), true, R"("\u0000\u0001\u001f")"},
      {"\x7f", true, "\"\x7f\""},
      {"\u2028x\u2029", false, R"("\u2028x\u2029")"},
      {"h\u00e9llo \u4e16\u754c \U0001F600", true, "\"h\u00e9llo \u4e16\u754c \U0001F600\""},
      {"a\xff" "b", true, R"("a\ufffdb")"},
      {"\xe2\x82", true, R"("\ufffd\ufffd")"},          // truncated sequence
      {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", true, R"("\ufffd\ufffd")"},            // overlong
      {"\xf4\x90\x80\x80", true, R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"", true, R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteJSONString(c.in, c.html), c.want) << "input " << c.in;
  }
}

TEST(FormatFloatTest, MatchesGoMarshal) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {100, "100"},
      {0.1, "0.1"},
      {3.14, "3.14"},
      {-2.5, "-2.5"},
      {1e6, "1000000"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {1e20, "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {2.5e21, "2.5e+21"},
      {1.2345678901234568e20, "123456789012345680000"},
      {12345678901234567890.0, "12345678901234567000"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.in), c.want) << "value " << c.in;
  }
}

TEST(RawParseTest, SyntaxErrorsMatchGo) {
  struct Case {
    std::string in;
    std::string msg;
    size_t offset;
  };
  const std::string eof = "unexpected end of JSON input";
  const Case cases[] = {
      {"", eof, 0},
      {"   ", eof, 3},
      {"x", "invalid character 'x' looking for beginning of value", 0},
      {"[1,]", "invalid character ']' looking for beginning of value", 3},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", 7},
      {R"({"a" 1})", "invalid character '1' after object key", 5},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair", 7},
      {"[1 2]", "invalid character '2' after array element", 3},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", 1},
      {"01", "invalid character '1' after top-level value", 1},
      {"[-01]", "invalid character '1' after array element", 3},
      {"1.", eof, 2},
      {"1.x", "invalid character 'x' after decimal point in numeric literal", 2},
      {"-", eof, 1},
      {"-x", "invalid character 'x' in numeric literal", 1},
      {"1e", eof, 2},
      {"1e+", eof, 3},
      {"1ex", "invalid character 'x' in exponent of numeric literal", 2},
      {".5", "invalid character '.' looking for beginning of value", 0},
      {"+1", "invalid character '+' looking for beginning of value", 0},
      {"tru", eof, 3},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')", 2},
      {"nul1", "invalid character '1' in literal null (expecting 'l')", 3},
      {"fAlse", "invalid character 'A' in literal false (expecting 'a')", 1},
      {"NaN", "invalid character 'N' looking for beginning of value", 0},
      {"\"abc", eof, 4},
      {"\"a\nb\"", "invalid character '\\n' in string literal", 2},
      {std::string("\"\x00\"", 3), "invalid character '\\x00' in string literal", 1},
      {R"("\x")", "invalid character 'x' in string escape code", 2},
      {R"("\u12G4")", "invalid character 'G' in \\u hexadecimal character escape", 5},
      {R"("\u12)", eof, 5},
      {"[1] x", "invalid character 'x' after top-level value", 4},
      {"{} {}", "invalid character '{' after top-level value", 3},
      {"\xEF\xBB\xBF{}", "invalid character '\u00ef' looking for beginning of value", 0},
      {"\x01", "invalid character '\\x01' looking for beginning of value", 0},
      {"'a'", "invalid character '\\'' looking for beginning of value", 0},
      {"\xa0", "invalid character '\\u00a0' looking for beginning of value", 0},
      {"[", eof, 1},
      {R"({"a":)", eof, 5},
      {"[1,2", eof, 4},
  };
  for (const auto& c : cases) {
    auto r = ParseValue(c.in);
    ASSERT_FALSE(r.has_value()) << "accepted " << c.in;
    const SyntaxError* se = SyntaxOf(r.error());
    ASSERT_NE(se, nullptr) << r.error().message();
    EXPECT_EQ(se->msg, c.msg) << "input " << c.in;
    EXPECT_EQ(se->offset, c.offset) << "input " << c.in;
  }
}

TEST(RawParseTest, ErrorTextCarriesOffsetLineAndColumn) {
  auto r = Parse("{\"a\": 1,\n  x}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "json: invalid character 'x' looking for beginning of object key string at offset 11 "
            "(line 2, column 3)");
  const SyntaxError* se = SyntaxOf(Wrap(r.error(), "config"));
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->line, 2u);
  EXPECT_EQ(se->column, 3u);
}

TEST(RawParseTest, AcceptsValidTexts) {
  const char* ok[] = {
      "0", "-0", "1.5e+10", "1E-2", "-12.25", "true", "false", "null", "\"\"", "[]", "{}",
      " \t\r\n[ 1 , {\"a\" : [ ] } ] \n", "\"\x7f\"", "[[[[]]]]",
  };
  for (const char* s : ok) {
    auto r = ParseValue(s);
    EXPECT_TRUE(r.has_value()) << s << ": " << (r ? "" : r.error().message());
  }
}

TEST(RawParseTest, DecodesStringsAsGoDoes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u4E16")", "\u00e9\u4e16"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud83d")", "\uFFFD"},                     // lone high surrogate
      {R"("\ude00x")", "\uFFFDx"},                   // lone low surrogate
      {R"("\ud83d\u0041")", "\uFFFDA"},              // high then no low: both kept apart
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
      {R"("\u0000")", std::string("\0", 1)},
      {"\"a\xff" "b\"", "a\uFFFDb"},                 // raw invalid byte
      {"\"\xe2\x82\"", "\uFFFD\uFFFD"},
      {"\"h\u00e9\U0001F600\"", "h\u00e9\U0001F600"},  // raw UTF-8 kept
  };
  for (const auto& c : cases) {
    auto r = ParseValue(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    ASSERT_TRUE(r->is_string());
    EXPECT_EQ(r->text(), c.want) << "input " << c.in;
  }
}

TEST(RawParseTest, SpansPointAtExactBytes) {
  const std::string src = " {\"a\" : [1, \"x\\u00e9\", -2.50e1], \"b\":{\"c\":null}, \"d\":true}  ";
  auto doc = Parse(src);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  const Value& root = doc->root;
  EXPECT_EQ(doc->raw(root), src.substr(1, src.size() - 3));
  ASSERT_EQ(root.size(), 3u);
  const Member& a = root.members()[0];
  EXPECT_EQ(a.key_span.begin, 2u);
  EXPECT_EQ(a.value.raw(src), "[1, \"x\\u00e9\", -2.50e1]");
  EXPECT_EQ(a.value[0].raw(src), "1");
  EXPECT_EQ(a.value[1].raw(src), "\"x\\u00e9\"");
  EXPECT_EQ(a.value[1].text(), "x\u00e9");
  EXPECT_EQ(a.value[2].raw(src), "-2.50e1");
  EXPECT_EQ(root.members()[1].key_span.begin, src.find("\"b\""));
  EXPECT_EQ(doc->raw(*root.Find("b")), "{\"c\":null}");
  EXPECT_EQ(doc->raw(*root.Find("b")->Find("c")), "null");
  EXPECT_EQ(doc->raw(*root.Find("d")), "true");
  // The document owns its text: spans stay valid after the caller's copy is gone.
  std::string tmp = "[\"k\"]";
  auto owned = Parse(tmp);
  tmp.assign(5, '?');
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(owned->raw(owned->root[0]), "\"k\"");
}

TEST(RawParseTest, ParseMembersBuildsOnlyTheNamedRootMembers) {
  static constexpr std::string_view keys[] = {"model", "usage"};
  struct Case {
    std::string in;
    std::string want;  // Encode of the result
  };
  const Case cases[] = {
      // Nested members named like a kept one are not root members.
      {R"({"id":"x","choices":[{"model":"no","usage":1}],"usage":{"a":[1,{"b":2}],"model":"in"},"model":"m"})",
       R"({"usage":{"a":[1,{"b":2}],"model":"in"},"model":"m"})"},
      {R"({"model":"a","x":{"model":"z"},"model":"b"})", R"({"model":"a","model":"b"})"},
      {R"({"x":1,"y":[{},[]]})", "{}"},
      {R"({"usage":null})", R"({"usage":null})"},
      {"[1,{\"model\":2}]", "[1,{\"model\":2}]"},  // another root comes whole
      {"\"model\"", "\"model\""},
      {"7", "7"},
      // Kept text is decoded; skipped text is only checked.
      {R"({"x":"a\u00e9\ud800\n","model":"caf\u00e9\n","y":{"z":"\"\\"}})", "{\"model\":\"caf\u00e9\\n\"}"},
  };
  for (const auto& c : cases) {
    auto r = ParseMembers(c.in, keys);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(Encode(*r), c.want) << "input " << c.in;
  }
  // Spans still index the source.
  const std::string src = R"({"skip":[1,2],"usage":{"n":3}})";
  auto r = ParseMembers(src, keys);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->FindLast("usage")->raw(src), R"({"n":3})");
  EXPECT_EQ(r->raw(src), src);
  // A fault in a skipped member fails the parse as ParseValue would.
  for (std::string bad : {R"({"x":[1,],"model":"m"})", R"({"model":"m","x":{"a" 1}})", R"({"model":"m"} x)",
                          R"({"x":"\q","model":"m"})", R"({"x":{"y":"\u12"},"model":"m"})", "{\"x\":\"\x01\"}"}) {
    auto p = ParseMembers(bad, keys);
    auto full = ParseValue(bad);
    ASSERT_FALSE(p.has_value()) << bad;
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(p.error().message(), full.error().message());
  }
}

TEST(RawParseTest, ByteOrderMarkOnlyWhenAllowed) {
  const std::string src = "\xEF\xBB\xBF{\"a\":1}";
  EXPECT_FALSE(ParseValue(src).has_value());
  ParseOptions opts;
  opts.allow_bom = true;
  auto r = ParseValue(src, opts);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->span(), (Span{3, src.size()}));
  EXPECT_EQ(r->Find("a")->text(), "1");
}

TEST(RawParseTest, DepthLimit) {
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(ParseValue(nested(10000)).has_value());
  auto deep = ParseValue(nested(10001));
  ASSERT_FALSE(deep.has_value());
  const SyntaxError* se = SyntaxOf(deep.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->msg, "invalid character '[' exceeded max depth");
  EXPECT_EQ(se->offset, 10000u);

  // Objects count too, and the limit is settable.
  ParseOptions opts;
  opts.max_depth = 2;
  EXPECT_TRUE(ParseValue(R"({"a":[1]})", opts).has_value());
  auto r = ParseValue(R"({"a":[{}]})", opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(SyntaxOf(r.error())->offset, 6u);

  // Far past the limit is an error, not a crash.
  EXPECT_FALSE(ParseValue(std::string(100000, '[')).has_value());
}

TEST(RawParseTest, VeryDeepTreesNeedNoCallStack) {
  ParseOptions opts;
  opts.max_depth = 1000000;
  const size_t n = 50000;  // 100k containers
  std::string src;
  for (size_t i = 0; i < n; ++i) src += "{\"k\":[";
  src += "1";
  for (size_t i = 0; i < n; ++i) src += "]}";
  auto r = ParseValue(src, opts);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(Encode(*r), src);
  Value copy = std::move(*r);  // and destruction at scope end must not recurse
  EXPECT_TRUE(copy.is_object());
}

TEST(RawParseTest, NumbersKeepTheirLiteral) {
  const std::string src = R"([12345678901234567890123,1.0,1e3,-0,1E+2,0.10])";
  auto r = ParseValue(src);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0].text(), "12345678901234567890123");
  EXPECT_EQ(Encode(*r), src);

  EncodeOptions f64;
  f64.float64_numbers = true;
  EXPECT_EQ(Encode(*r, f64), "[1.2345678901234568e+22,1,1000,-0,100,0.1]");
  // A literal a double cannot hold is left as written rather than invented.
  EXPECT_EQ(Encode(*ParseValue("1e400"), f64), "1e400");
}

TEST(RawParseTest, NumberReadings) {
  auto num = [](const char* s) { return *Value::Number(s); };
  EXPECT_EQ(num("9223372036854775807").Int64(), std::optional<int64_t>(INT64_MAX));
  EXPECT_EQ(num("-9223372036854775808").Int64(), std::optional<int64_t>(INT64_MIN));
  EXPECT_EQ(num("9223372036854775808").Int64(), std::nullopt);
  EXPECT_EQ(num("18446744073709551615").Uint64(), std::optional<uint64_t>(UINT64_MAX));
  EXPECT_EQ(num("18446744073709551616").Uint64(), std::nullopt);
  EXPECT_EQ(num("-1").Uint64(), std::nullopt);
  EXPECT_EQ(num("1.0").Int64(), std::nullopt);
  EXPECT_EQ(num("1e2").Float64(), std::optional<double>(100));
  EXPECT_EQ(num("1e400").Float64(), std::nullopt);
  EXPECT_EQ(num("-1e400").Float64(), std::nullopt);
  auto tiny = num("-1e-400").Float64();
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(*tiny, 0.0);
  EXPECT_TRUE(std::signbit(*tiny));
  EXPECT_EQ(num("0e99999").Float64(), std::optional<double>(0));
  EXPECT_EQ(num("0.0000e-99999").Float64(), std::optional<double>(0));
  EXPECT_EQ(Value::String("1").Int64(), std::nullopt);
}

TEST(RawParseTest, DuplicateKeysAreKeptInOrder) {
  const std::string src = R"({"a":1,"b":2,"a":3})";
  auto r = ParseValue(src);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(r->Find("a")->text(), "1");
  EXPECT_EQ(r->FindLast("a")->text(), "3");
  EXPECT_EQ(r->Find("zz"), nullptr);
  EXPECT_EQ(Encode(*r), src);
  EncodeOptions sorted;
  sorted.sort_keys = true;
  EXPECT_EQ(Encode(*r, sorted), R"({"a":1,"a":3,"b":2})");

  // Decoded-value equality sees what Go's map would hold.
  EXPECT_TRUE(DeepEqual(*r, *ParseValue(R"({"b":2,"a":3})")));
  EXPECT_FALSE(DeepEqual(*r, *ParseValue(R"({"b":2,"a":1})")));
  EXPECT_FALSE(*r == *ParseValue(R"({"b":2,"a":3})"));
  EXPECT_TRUE(*r == *ParseValue(" {\"a\" : 1, \"b\":2 ,\"a\":3} "));
  EXPECT_FALSE(DeepEqual(*ParseValue("[1,2]"), *ParseValue("[2,1]")));
  EXPECT_FALSE(DeepEqual(*ParseValue("1.0"), *ParseValue("1")));
}

TEST(RawEncodeTest, IndentsLikeMarshalIndent) {
  auto r = ParseValue(R"({"a":1,"b":[true,null,"<"],"c":{},"d":[],"e":{"f":{"g":"h"}}})");
  ASSERT_TRUE(r.has_value());
  EncodeOptions opts;
  opts.indent = "  ";
  EXPECT_EQ(Encode(*r, opts),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    null,\n"
            "    \"\\u003c\"\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": {\n"
            "    \"f\": {\n"
            "      \"g\": \"h\"\n"
            "    }\n"
            "  }\n"
            "}");
  opts.indent = "\t";
  EXPECT_EQ(Encode(*ParseValue("[1]"), opts), "[\n\t1\n]");
  EXPECT_EQ(Encode(*ParseValue("\"x\""), opts), "\"x\"");
}

TEST(RawEncodeTest, SortsKeysByBytesAtEveryLevel) {
  auto r = ParseValue(R"({"b":1,"\u00e9":0,"a":{"d":1,"c":[{"z":1,"y":2}]},"B":2})");
  ASSERT_TRUE(r.has_value());
  EncodeOptions opts;
  opts.sort_keys = true;
  EXPECT_EQ(Encode(*r, opts), "{\"B\":2,\"a\":{\"c\":[{\"y\":2,\"z\":1}],\"d\":1},\"b\":1,\"\u00e9\":0}");
  opts.escape_html = false;
  EXPECT_EQ(Encode(*ParseValue(R"({"<":"&"})"), opts), R"({"<":"&"})");
  opts.escape_html = true;
  EXPECT_EQ(Encode(*ParseValue(R"({"<":"&"})"), opts), R"({"\u003c":"\u0026"})");
}

TEST(RawBuilderTest, BuildsAndEditsValues) {
  Value v = Value::Object();
  v.Set("name", Value::String("x"));
  v.Append("n", Value::Int(-5));
  v.Append("n", Value::Uint(UINT64_MAX));
  Value& list = v.Set("list", Value::Array());
  list.Push(Value::Double(0.5));
  list.Push(Value::Double(1e21));
  list.Push(Value::Double(std::nan("")));
  list.Push(Value::Bool(false));
  list.Push(Value::Null());
  EXPECT_EQ(Encode(v), R"({"name":"x","n":-5,"n":18446744073709551615,"list":[0.5,1e+21,null,false,null]})");

  // Set keeps one member, where the first one was.
  v.Set("n", Value::String("one"));
  EXPECT_EQ(Encode(v), R"({"name":"x","n":"one","list":[0.5,1e+21,null,false,null]})");
  EXPECT_EQ(v.Remove("name"), 1u);
  EXPECT_EQ(v.Remove("name"), 0u);
  EXPECT_EQ(Encode(v), R"({"n":"one","list":[0.5,1e+21,null,false,null]})");

  // A scalar turned into a container on demand.
  Value s = Value::String("old");
  s.Push(Value::Int(1));
  EXPECT_EQ(Encode(s), "[1]");

  ASSERT_TRUE(Value::Number("-1.5e-3").has_value());
  for (const char* bad : {"", "01", "1.", "+1", "0x10", "1e", " 1", "NaN"}) {
    EXPECT_FALSE(Value::Number(bad).has_value()) << bad;
  }
  EXPECT_TRUE(Value().raw("anything").empty());
}

TEST(RawBuilderTest, CopiesAreIndependent) {
  Value a = *ParseValue(R"({"k":[1,{"x":2}]})");
  Value b = a;
  b.Find("k")->items()[1].Set("x", Value::Int(3));
  EXPECT_EQ(Encode(a), R"({"k":[1,{"x":2}]})");
  EXPECT_EQ(Encode(b), R"({"k":[1,{"x":3}]})");
  a = b;
  EXPECT_TRUE(a == b);
  a = std::move(b);
  EXPECT_EQ(Encode(a), R"({"k":[1,{"x":3}]})");
}

// ---- skimming ----

size_t NestingOf(const Value& v) {
  size_t deepest = 0;
  for (const auto& e : v.items()) deepest = std::max(deepest, NestingOf(e));
  for (const auto& m : v.members()) deepest = std::max(deepest, NestingOf(m.value));
  return v.is_array() || v.is_object() ? deepest + 1 : 0;
}

// The skim is sure exactly when ParseValue takes the text as a root of the
// skimmed kind, nested at most 128 levels, with (for objects) every root name
// written plainly; and then it reports what ParseValue built.
void ExpectSkimAgrees(const std::string& text) {
  SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(text));
  struct Seen {
    std::string key;
    Kind kind;
    Span at;
  };
  for (const bool object : {true, false}) {
    std::vector<Seen> seen;
    auto note = [&](std::string_view k, Kind kind, Span v) { seen.push_back({std::string(k), kind, v}); };
    const bool sure = object ? SkimObject(text, note) : SkimArray(text, note);
    auto full = ParseValue(text);
    bool plain = full && (object ? full->is_object() : full->is_array()) && NestingOf(*full) <= 128;
    if (plain && object) {
      for (const auto& m : full->members()) {
        const std::string_view raw = std::string_view(text).substr(m.key_span.begin + 1, m.key_span.size() - 2);
        plain = plain && raw == m.key &&
                std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      }
    }
    ASSERT_EQ(sure, plain) << (object ? "object" : "array");
    if (!sure) continue;
    const size_t n = object ? full->members().size() : full->items().size();
    ASSERT_EQ(seen.size(), n);
    for (size_t i = 0; i < n; ++i) {
      const Value& v = object ? full->members()[i].value : full->items()[i];
      if (object) {
        EXPECT_EQ(seen[i].key, full->members()[i].key);
      }
      EXPECT_EQ(seen[i].kind, v.kind());
      EXPECT_EQ(seen[i].at, v.span());
    }
  }
}

TEST(RawSkimTest, AgreesWithParseValue) {
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string fixed[] = {
      "{}", "[]", " { } ", "\t[\n]\r", R"({"a":1,"b":[true,false,null],"c":{"d":"e"},"e":-0.5e+3})",
      R"({"model":"m","usage":{"prompt_tokens":11},"model":null})", R"(["x",{"y":[]},3])",
      R"({"k\u0065y":1})", R"({"k\"":1})", "{\"\xc3\xa9\":1}", "{\"a\":\"\xff\xfe\"}", "{\"a\":\"\x7f\"}",
      R"({"a":"\ud800\u0041"})", R"({"a":"\/\b\f\n\r\t\\"})", R"({"":""})",
      // Strings across the sixteen-byte steps, with a fault at every place.
      "{\"a\":\"0123456789abcdef0123456789\"}", "{\"a\":\"0123456789abcdef\"}", "{\"a\":\"0123456789abcde\\\"f\"}",
      "{\"a\":\"0123456789abcdefg\x01h\"}", "{\"a\":\"0123456789abcdef\\q\"}", "{\"a\":\"0123456789abcdef",
      // Faults ParseValue refuses.
      "", "{", "[", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "[1,]", "{\"a\":01}", "[-]", "[1.]", "[1e]", "[.5]", "[+1]",
      "[tru]", "[truex]", "[nul]", "[NaN]", "{\"a\":\"\\x\"}", "{\"a\":\"\\u12G4\"}", "{\"a\":\"\\u12\"}",
      "{\"a\":\"\n\"}", std::string("{\"a\":\"\x00\"}", 9), "{} x", "{}{}", "\xEF\xBB\xBF{}", "{1:2}",
      "{\"a\" 1}", "{\"a\":1 \"b\":2}", "[1 2]", "{'a':1}",
      // Roots of the other kind, and nesting at the limit.
      "7", "\"s\"", "null", nested(127), nested(128), nested(129), "{\"a\":" + nested(127) + "}",
      "{\"a\":" + nested(128) + "}",
  };
  for (const auto& t : fixed) ExpectSkimAgrees(t);

  // Generated texts, whole and with one byte changed, dropped or added.
  std::mt19937 rng(20261217);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::string atoms[] = {"0", "-12", "3.25", "1e9", "-0.5E-2", "true", "false", "null", "\"\"", "\"plain\"",
                               "\"esc\\\" \\\\ \\n \\u00e9\"", "\"\xe4\xb8\x96\xe7\x95\x8c\"",
                               "\"a long string that runs past sixteen bytes\""};
  const std::string keys[] = {"model", "usage", "a", "", "k\\u0041", "\xc3\xa9", "messages", "x y"};
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    const size_t kind = depth > 3 ? 0 : pick(3);
    if (kind == 0) return atoms[pick(std::size(atoms))];
    std::string out(1, kind == 1 ? '[' : '{');
    const size_t n = pick(4);
    for (size_t i = 0; i < n; ++i) {
      if (i) out += pick(2) ? "," : " , ";
      if (kind == 2) out += "\"" + keys[pick(std::size(keys))] + "\":";
      out += gen(depth + 1);
    }
    out += kind == 1 ? ']' : '}';
    return out;
  };
  const char bytes[] = "{}[]\":,\\ 0-.eE\x01\x80tnu";
  for (int i = 0; i < 3000; ++i) {
    std::string t = gen(0);
    ExpectSkimAgrees(t);
    if (t.empty()) continue;
    std::string changed = t, dropped = t, added = t;
    changed[pick(t.size())] = bytes[pick(sizeof bytes - 1)];
    dropped.erase(pick(t.size()), 1);
    added.insert(pick(t.size() + 1), 1, bytes[pick(sizeof bytes - 1)]);
    ExpectSkimAgrees(changed);
    ExpectSkimAgrees(dropped);
    ExpectSkimAgrees(added);
  }
}

}  // namespace
}  // namespace deck::json
