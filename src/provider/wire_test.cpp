#include "provider/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "provider/preset.h"

namespace deck::provider {
namespace {

using ::testing::HasSubstr;

std::string ErrorText(const Result<void>& r) { return r ? std::string() : r.error().message(); }

TEST(WireNamesTest, FamiliesOfModelNames) {
  const auto families = currentFamilies();
  EXPECT_EQ(modelFamilies("anthropic/claude-sonnet-4", families), (std::set<std::string>{"anthropic"}));
  EXPECT_EQ(modelFamilies("gpt-4o", families), (std::set<std::string>{"openai"}));
  EXPECT_EQ(modelFamilies("o3-mini", families), (std::set<std::string>{"openai"}));
  EXPECT_EQ(modelFamilies("deepseek-ai/DeepSeek-V3", families), (std::set<std::string>{"deepseek"}));
  EXPECT_TRUE(modelFamilies("my-model", families).empty());
  EXPECT_EQ(modelFamilies("Qwen/Qwen3:latest", families), (std::set<std::string>{"qwen"}));
}

TEST(WireNamesTest, RenameRules) {
  struct Case {
    std::map<std::string, std::string> names;
    std::string want;
  };
  std::map<std::string, std::string> too_many;
  for (int i = 0; i < 65; ++i) too_many["m" + std::to_string(i)] = "\t";  // bad names, but the count comes first
  const std::vector<Case> cases = {
      {{{"GPT-4", "a"}, {"gpt-4 ", "b"}}, "线上模型名映射的本地名 \"gpt-4 \" 重复(不区分大小写)"},
      {{{"gpt-4o", "claude-3-opus"}},
       "不能把 \"gpt-4o\" 映射成 \"claude-3-opus\":两者属于不同厂商的模型。线上模型名只能是中转站对同一个模型的别名,"
       "不能用来把一家的模型冒充成另一家"},
      {{{"claude-sonnet-4", "anthropic/claude-sonnet-4"}}, ""},
      {{{"my-model", "gpt-4o"}}, ""},
      {{{"gpt-4o", "gpt\t4o"}}, "线上模型名映射 \"gpt-4o\" 的线上名 \"gpt\\t4o\": 含有控制字符"},
      {{{" ", "x"}}, "线上模型名映射的本地名 \" \": 不能为空"},
      {{{std::string(201, 'a'), "x"}}, "线上模型名映射的本地名 \"" + std::string(201, 'a') + "\": 过长"},
      {too_many, "线上模型名映射最多 64 条"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText(validateWireNames(c.names, currentFamilies())), c.want);
  }
}

TEST(WireNamesTest, WireNameLooksUpTrimmedThenIgnoringCase) {
  WireSpec w;
  w.WireNames = {{"claude-sonnet-4", "anthropic/claude-sonnet-4"}, {"GLM-4.6", "glm-4.6-relay"}};
  EXPECT_EQ(w.WireName("  Claude-Sonnet-4 "), "anthropic/claude-sonnet-4");
  EXPECT_EQ(w.WireName("claude-sonnet-4"), "anthropic/claude-sonnet-4");
  EXPECT_EQ(w.WireName("glm-4.6"), "glm-4.6-relay");
  EXPECT_EQ(w.WireName("  other "), "  other ");
  EXPECT_EQ(WireSpec{}.WireName(" x "), " x ");
}

TEST(ExtraBodyTest, ValidationRules) {
  std::map<std::string, std::string> many;
  for (int i = 0; i < 33; ++i) many["f" + std::to_string(i)] = "1";
  std::map<std::string, std::string> total;
  for (int i = 0; i < 5; ++i) total["f" + std::to_string(i)] = "\"" + std::string(3998, 'x') + "\"";
  struct Case {
    std::map<std::string, std::string> extra;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"temperature", "1"}, {"! temperature", "2"}}, "自定义请求体字段 \"temperature\" 重复(带与不带 ! 算同一个)"},
      {{{"!model", "\"x\""}}, "自定义请求体不能设置 \"model\":模型、是否流式与对话内容由网关决定"},
      {{{"stream_options", "{}"}}, "自定义请求体不能设置 \"stream_options\":模型、是否流式与对话内容由网关决定"},
      {{{"Model", "1"}}, ""},  // reserved names are case-sensitive
      {{{"!", "1"}}, "自定义请求体字段需要名字"},
      {{{"x", "{oops"}}, "自定义请求体字段 \"x\" 的值不是合法 JSON"},
      {{{"x", ""}}, "自定义请求体字段 \"x\" 的值不是合法 JSON"},
      {many, "自定义请求体字段最多 32 个"},
      {{{"x", "\"" + std::string(4094, 'y') + "\""}}, ""},
      {{{"x", "\"" + std::string(4095, 'y') + "\""}}, "自定义请求体字段 \"x\" 的值过大"},
      {total, "自定义请求体字段总量过大"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(ValidateExtraBody(c.extra)), c.want);

  EXPECT_EQ(extraName("  ! temperature "), (std::pair<std::string, bool>{"temperature", true}));
  EXPECT_EQ(extraName(" top_p"), (std::pair<std::string, bool>{"top_p", false}));
}

TEST(ExtraBodyTest, UnforcedFieldPresentLeavesTheBodyByteForByte) {
  WireSpec w;
  w.ExtraBody = {{"temperature", "1"}};
  const std::string body = R"({"model":"m", "temperature": 0.70, "b":[1, 2]})";
  EXPECT_EQ(w.ApplyExtraBody(body, "s"), body);
}

TEST(ExtraBodyTest, ForcedFieldRewritesCompactAndSorted) {
  WireSpec w;
  w.ExtraBody = {{"!temperature", "1"}};
  const std::string body = R"({"model":"m", "temperature": 0.70, "b":{"z":1,"a":"<&>"}})";
  EXPECT_EQ(w.ApplyExtraBody(body, "s"), R"({"b":{"a":"<&>","z":1},"model":"m","temperature":1})");
}

TEST(ExtraBodyTest, SessionPlaceholderIsFilledInStringsOnly) {
  WireSpec w;
  w.ExtraBody = {{"metadata", R"({"user_id": "deck-${sessionId}", "${sessionId}": [ "${sessionId}", 3 ]})"}};
  EXPECT_EQ(w.ApplyExtraBody(R"({"model":"m"})", "abc"),
            R"({"metadata":{"${sessionId}":["abc",3],"user_id":"deck-abc"},"model":"m"})");
  EXPECT_EQ(w.ApplyExtraBody(R"({"model":"m"})", ""), R"({"metadata":{"${sessionId}":["",3],"user_id":"deck-"},"model":"m"})");
}

TEST(ExtraBodyTest, NonObjectBodiesPassThrough) {
  WireSpec w;
  w.ExtraBody = {{"!temperature", "1"}, {"!top_p", "0.5"}};
  for (std::string body : {"[1,2]", "not json", "null", "\"s\"", "{\"a\":", ""}) {
    EXPECT_EQ(w.ApplyExtraBody(body, "s"), body);
  }
  // Reserved names that slipped past validation are never set.
  WireSpec reserved;
  reserved.ExtraBody = {{"!model", "\"x\""}};
  EXPECT_EQ(reserved.ApplyExtraBody(R"({"model": "m"})", ""), R"({"model": "m"})");
}

TEST(ExtraBodyTest, NumbersKeepTheirDigitsAndRepeatsCollapse) {
  WireSpec w;
  w.ExtraBody = {{"seed", "12345678901234567890123"}};
  EXPECT_EQ(w.ApplyExtraBody(R"({"id": 98765432109876543210, "a": 1, "a": 2.50})", ""),
            R"({"a":2.50,"id":98765432109876543210,"seed":12345678901234567890123})");
  // Text after the first value is not read.
  EXPECT_EQ(w.ApplyExtraBody(R"({"a":1} {"b":2})", ""), R"({"a":1,"seed":12345678901234567890123})");
}

TEST(ExtraBodyTest, FieldNamesWithBrokenUTF8MatchTheBodysNames) {
  WireSpec w;
  w.ExtraBody = {{"n\xff", "1"}};
  const std::string once = w.ApplyExtraBody(R"({"a":0})", "");
  EXPECT_EQ(once, "{\"a\":0,\"n\xEF\xBF\xBD\":1}");
  EXPECT_EQ(w.ApplyExtraBody(once, ""), once);  // present now, so left alone
}

TEST(ExtraBodyTest, ValidateUsesTheActiveFamilies) {
  WireSpec w;
  w.WireNames = {{"gpt-4o", "claude-3-opus"}};
  EXPECT_THAT(ErrorText(w.Validate()), HasSubstr("两者属于不同厂商的模型"));
  w.WireNames = {{"gpt-4o", "openai/gpt-4o"}};
  w.ExtraBody = {{"!stream", "true"}};
  EXPECT_THAT(ErrorText(w.Validate()), HasSubstr("\"stream\""));
  w.ExtraBody = {{"!reasoning_effort", "\"high\""}};
  EXPECT_EQ(ErrorText(w.Validate()), "");
}

TEST(WireSpecRecordTest, ExtraValuesKeepTheirTextThroughAFile) {
  const std::string src =
      R"({"id":"relay-1","WireNames":{"gpt-4o":"openai/gpt-4o"},"extraBody":{"temperature": 0.70,"!meta":{"b": 1, "a": [2]}}})";
  auto parsed = json::ParseValue(src);
  ASSERT_TRUE(parsed);
  auto w = WireSpecFromRecord(*parsed, src);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->WireNames.at("gpt-4o"), "openai/gpt-4o");
  EXPECT_EQ(w->ExtraBody.at("temperature"), "0.70");
  EXPECT_EQ(w->ExtraBody.at("!meta"), R"({"b": 1, "a": [2]})");

  json::Value out = json::Value::Object();
  out.Append("id", json::Value::String("relay-1"));
  AppendWireSpec(out, *w);
  EXPECT_EQ(json::Encode(out), R"({"id":"relay-1","wireNames":{"gpt-4o":"openai/gpt-4o"},)"
                               R"("extraBody":{"!meta":{"b":1,"a":[2]},"temperature":0.70}})");
  json::Value empty = json::Value::Object();
  AppendWireSpec(empty, WireSpec{});
  EXPECT_EQ(json::Encode(empty), "{}");

  const std::string bad = R"({"wireNames":{"a":1}})";
  EXPECT_FALSE(WireSpecFromRecord(*json::ParseValue(bad), bad));
}

}  // namespace
}  // namespace deck::provider
