#include "translator/toolschema.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/rawjson.h"
#include "base/strings.h"
#include "translator/golden_test_util.h"

namespace deck::translator {
namespace {

std::string Apply(const std::string& body, const SchemaFlavor& f) { return SanitizeToolSchemas(body, {f}); }

TEST(SanitizeToolSchemas, GoldenBodies) {
  for (const SchemaFlavor& f : {kFlavorEnumNeedsType, kFlavorNullEscape, kFlavorOneOfToAnyOf, kFlavorObjectRoot}) {
    SCOPED_TRACE(f);
    testing::RunGolden("toolschema/" + f, ".in.json", ".out.json", [&](const std::string& in) { return Apply(in, f); });
  }
}

// Every byte a splice rewrite does not touch stays: taking the inserted or
// renamed text back out of the golden output gives the input exactly.
TEST(SanitizeToolSchemas, UntouchedBytesStay) {
  const auto dir = (testing::TestdataDir() / "toolschema").string() + "/";
  {
    const std::string in = testing::ReadAll(dir + "enum_needs_type/bare_enums_and_consts.in.json");
    std::string out = Apply(in, kFlavorEnumNeedsType);
    for (const char* t : {"string", "number", "integer", "boolean"}) {
      out = ReplaceAll(out, std::string("{\"type\":\"") + t + "\",", "{");
    }
    EXPECT_EQ(out, in);
  }
  {
    const std::string in = testing::ReadAll(dir + "oneof_to_anyof/unions.in.json");
    std::string out = Apply(in, kFlavorOneOfToAnyOf);
    out = ReplaceAll(out, "\"allOf\":[{\"anyOf\":[{\"type\":\"integer\"}, {\"anyOf\":[{\"type\":\"null\"}]}]}]",
                     "\"oneOf\":[{\"type\":\"integer\"}, {\"oneOf\":[{\"type\":\"null\"}]}]");
    out = ReplaceAll(out, "\"anyOf\" :", "\"oneOf\" :");
    out = ReplaceAll(out, "\"id\":{\"anyOf\"", "\"id\":{\"oneOf\"");
    EXPECT_EQ(out, in);
  }
  {
    const std::string in = testing::ReadAll(dir + "null_escape/patterns.in.json");
    std::string out = Apply(in, kFlavorNullEscape);
    // A rewritten pattern is re-encoded whole, so its \u00e9 escape becomes the character itself.
    out = ReplaceAll(ReplaceAll(out, "\\\\u0000", "\\\\0"), "\u00e9", "\\u00e9");
    EXPECT_EQ(out, in);
  }
}

TEST(SanitizeToolSchemas, NothingToDoGivesTheBodyBack) {
  const std::string bodies[] = {
      "",
      "not json at all \"enum\" \"oneOf\" \\\\0",
      R"({"model":"m",  "messages":[{"role":"user","content":"\"enum\" and \"oneOf\" and \\0"}]})",
      R"({"tools":{"enum":["a"]},"x":1})",
      R"({"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{"a":{"type":"string","enum":["x"]}}}}}]})",
      R"({"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{"a":{"anyOf":[{"type":"string"}],"pattern":"\\1"}}}}}]})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    for (const SchemaFlavor& f : {kFlavorEnumNeedsType, kFlavorNullEscape, kFlavorOneOfToAnyOf, kFlavorObjectRoot}) {
      EXPECT_EQ(Apply(body, f), body) << f;
    }
    EXPECT_EQ(SanitizeToolSchemas(body, {"no_such_flavour"}), body);
    EXPECT_EQ(SanitizeToolSchemas(body, {}), body);
  }
}

TEST(SanitizeToolSchemas, FlavoursApplyInListOrder) {
  const std::string body =
      R"({"tools":[{"type":"function","function":{"name":"f","parameters":{"properties":{"a":{"oneOf":[{"enum":["x"]}]}}}}}]})";
  EXPECT_EQ(SanitizeToolSchemas(body, {kFlavorEnumNeedsType, kFlavorOneOfToAnyOf}),
            R"({"tools":[{"type":"function","function":{"name":"f","parameters":{"properties":{"a":{"anyOf":[{"type":"string","enum":["x"]}]}}}}}]})");
  // The fold re-encodes the whole body, so the splices before it see their own output.
  EXPECT_EQ(SanitizeToolSchemas(body, {kFlavorEnumNeedsType, kFlavorObjectRoot}),
            R"({"tools":[{"function":{"name":"f","parameters":{"properties":{"a":{"oneOf":[{"enum":["x"],"type":"string"}]}},"type":"object"}},"type":"function"}]})");
}

TEST(UnicodeNullEscape, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"\\0", "\\u0000"},          {"a\\0b", "a\\u0000b"},     {"\\01", "\\01"},
      {"\\\\0", "\\\\0"},          {"\\\\\\0", "\\\\\\u0000"}, {"x\\", "x\\"},
      {"\\d\\0\\0", "\\d\\u0000\\u0000"}, {"", ""},           {"0\\9", "0\\9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unicodeNullEscape(in), want) << in;
}

TEST(EncodeJSONString, OnlyTheEscapesJSONNeeds) {
  EXPECT_EQ(encodeJSONString("a\t\n\r\"\\<>&\x01\x1f é"), "\"a\\t\\n\\r\\\"\\\\<>&\\u0001\\u001f é\"");
  EXPECT_EQ(encodeJSONString("bad \xff byte"), "\"bad \xEF\xBF\xBD byte\"");
  EXPECT_EQ(encodeJSONString("\u2028"), "\"\u2028\"");
}

TEST(KeyBefore, FindsTheKeyTokenOrNothing) {
  const std::string body = R"({"oneOf" :  [1], "x":"oneOf", "y" [2]})";
  EXPECT_EQ(keyBefore(body, body.find('['), "\"oneOf\""), 1);
  EXPECT_EQ(keyBefore(body, body.find("\"oneOf\"", 5), "\"oneOf\""), -1);  // the value of x, key is "x"
  EXPECT_EQ(keyBefore(body, body.rfind('['), "\"y\""), -1);               // no colon
  EXPECT_EQ(keyBefore(body, 0, "\"oneOf\""), -1);
  EXPECT_EQ(keyBefore(body, body.size() + 1, "\"oneOf\""), -1);
}

TEST(CompatFlavors, ByHostAndModel) {
  using V = std::vector<SchemaFlavor>;
  EXPECT_EQ(CompatFlavors("api.moonshot.cn", "anything"), V{"enum_needs_type"});
  EXPECT_EQ(CompatFlavors("  API.Moonshot.AI ", "x"), V{"enum_needs_type"});
  EXPECT_EQ(CompatFlavors("relay.example", "moonshotai/Kimi-K2-Instruct"), V{"enum_needs_type"});
  EXPECT_EQ(CompatFlavors("openrouter.ai", "moonshotai/kimi-k2"), (V{"enum_needs_type", "oneof_to_anyof"}));
  EXPECT_EQ(CompatFlavors("openrouter.ai", "openai/gpt-5"), V{"oneof_to_anyof"});
  EXPECT_EQ(CompatFlavors("relay.example", "DeepSeek-V3"), V{"null_escape"});
  EXPECT_EQ(CompatFlavors("api.deepseek.com", "deepseek-chat"), V{"null_escape"});
  EXPECT_EQ(CompatFlavors("api.x.ai", "grok-4"), V{"object_root"});
  EXPECT_EQ(CompatFlavors("relay.example", "x-ai/grok-4"), V{});  // xAI matches by host only
  EXPECT_EQ(CompatFlavors("relay.example", "my-kimi"), V{});       // a prefix, not a substring
  EXPECT_EQ(CompatFlavors("", ""), V{});
}

json::Value Schema(const std::string& s) {
  auto v = json::ParseValue(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : json::Value();
}

std::string Folded(const std::string& schema) {
  json::Value v = Schema(schema);
  const bool changed = ObjectRoot(v);
  return (changed ? "changed " : "same ") + json::Encode(v, {.sort_keys = true, .escape_html = false});
}

TEST(ObjectRoot, Folds) {
  const std::pair<std::string, std::string> cases[] = {
      // Identical property schemas are added once; different ones become an anyOf.
      {R"({"anyOf":[{"type":"object","properties":{"a":{"type":"string"}}},{"type":"object","properties":{"a":{"type":"string"}}}]})",
       R"(changed {"properties":{"a":{"type":"string"}},"type":"object"})"},
      {R"({"anyOf":[{"type":"object","properties":{"a":{"type":"string"}}},{"type":"object","properties":{"a":{"type":"integer"}}}]})",
       R"(changed {"properties":{"a":{"anyOf":[{"type":"string"},{"type":"integer"}]}},"type":"object"})"},
      // A branch without required empties the intersection; own and allOf requirements stay, once each.
      {R"({"type":"object","properties":{"z":{}},"required":["z"],"allOf":[{"required":["z","w"]}],)"
       R"("oneOf":[{"type":"object","required":["a"]},{"type":"object"}]})",
       R"(changed {"properties":{"z":{}},"required":["z","w"],"type":"object"})"},
      // Own properties win over branch properties.
      {R"({"properties":{"a":{"type":"string"}},"anyOf":[{"properties":{"a":{"type":"null"},"b":{}}}]})",
       R"(changed {"properties":{"a":{"type":"string"},"b":{}},"type":"object"})"},
      // No union and not an object: an empty object.
      {R"({"type":"string","required":[]})", R"(changed {"properties":{},"type":"object"})"},
      {R"({"type":"object","properties":{"a":{}}})", R"(same {"properties":{"a":{}},"type":"object"})"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Folded(in), want) << in;
}

TEST(ObjectRoot, RefsResolveOnlyIntoTheRootDefinitions) {
  EXPECT_EQ(Folded(R"({"definitions":{"A":{"type":"object","properties":{"a":{}}}},)"
                   R"("anyOf":[{"$ref":"#/definitions/A"},{"$ref":"#/$defs/A"},{"$ref":"http://x/A"},{"$ref":"#/definitions/B"}]})"),
            R"(changed {"definitions":{"A":{"properties":{"a":{}},"type":"object"}},"properties":{"a":{}},"type":"object"})");
}

// Nested unions fold on copies down to depth 8 below the root; deeper ones
// count only when they are objects themselves.
TEST(ObjectRoot, NestedUnionsStopAtDepthEight) {
  auto nest = [](int levels, const std::string& leaf) {
    std::string s = leaf;
    for (int i = 0; i < levels; ++i) s = R"({"anyOf":[)" + s + "]}";
    return s;
  };
  const std::string leaf = R"({"type":"object","properties":{"deep":{}}})";
  EXPECT_EQ(Folded(nest(9, leaf)), R"(changed {"properties":{"deep":{}},"type":"object"})");
  EXPECT_EQ(Folded(nest(10, leaf)), R"(changed {"properties":{},"type":"object"})");
  // A nested branch that is an object itself still counts past the limit, unfolded.
  const std::string deep_object = R"({"type":"object","properties":{"p":{}},"anyOf":[{"type":"object","properties":{"q":{}}}]})";
  EXPECT_EQ(Folded(nest(9, deep_object)),
            R"(changed {"properties":{"p":{}},"type":"object"})");
}

TEST(FoldToolRoots, OnlyChatToolsAndOnlyWhenSomethingChanges) {
  const std::string plain = R"({"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object","description":"oneOf"}}}], "n": 1.50})";
  auto [same, changed] = FoldToolRoots(plain);
  EXPECT_FALSE(changed);
  EXPECT_EQ(same, plain);
  // Anthropic-shaped tools and non-object parameters are not folded.
  const std::string other = R"({"tools":[{"name":"a","input_schema":{"anyOf":[{"type":"object"}]}},{"type":"function","function":{"parameters":[{"anyOf":[]}]}}]})";
  auto [o, oc] = FoldToolRoots(other);
  EXPECT_FALSE(oc);
  EXPECT_EQ(o, other);
  // Duplicate names: the last one counts, as the upstream reads it.
  auto [d, dc] = FoldToolRoots(R"({"tools":[],"tools":[{"type":"function","function":{"parameters":{"oneOf":[{"properties":{"a":{}}}]}}}]})");
  EXPECT_TRUE(dc);
  EXPECT_EQ(d, R"({"tools":[{"function":{"parameters":{"properties":{"a":{}},"type":"object"}},"type":"function"}]})");
}

TEST(ToolRootRefusal, MatchesTheKnownWordings) {
  const std::string yes[] = {
      R"({"error":{"message":"Invalid schema: tool parameter root must be an object type"}})",
      "xAI does not support oneOf, allOf, or anyOf at the top level",
      "Schema must have type 'object' and not have 'oneOf'",
      R"({"error":"Invalid function parameters: schema must be a JSON Schema of 'type: \"object\"'."})",
      R"(schema must be a JSON Schema of 'type: "object"'.)",
      "TOOL PARAMETER ROOT MUST BE AN OBJECT TYPE",
  };
  for (const auto& s : yes) EXPECT_TRUE(RE2::PartialMatch(s, ToolRootRefusal())) << s;
  for (const std::string s : {"tool parameter must be valid", "invalid api key", "schema must have type string"}) {
    EXPECT_FALSE(RE2::PartialMatch(s, ToolRootRefusal())) << s;
  }
}

}  // namespace
}  // namespace deck::translator
