#include "appfiles/mcp_entry.h"

#include <gtest/gtest.h>

namespace deck::appfiles {
namespace {

const McpSection kSection{"settings.json", "mcpServers", "httpUrl", "", ""};
const std::vector<JKV> kBridge{{"command", "\"/opt/k\""}, {"args", "[\"--memory-mcp\"]"}};
const std::string kBridgeIndented4 =  // the bridge entry at four blanks
    "{\n      \"command\": \"/opt/k\",\n      \"args\": [\n        \"--memory-mcp\"\n      ]\n    }";

std::string Add(std::string_view in, std::vector<JKV> members = kBridge) {
  auto r = editMCPServerEntry(in, "kavra-recallo", members, kSection);
  EXPECT_TRUE(r) << r.error().message();
  return r ? r->Text : "";
}

std::string Remove(std::string_view in, std::string_view name = "kavra-recallo") {
  auto r = editMCPServerEntry(in, name, std::nullopt, kSection);
  EXPECT_TRUE(r) << r.error().message();
  return r ? r->Text : "";
}

struct Pair {
  const char* what;
  std::string before;
  std::string after;
};

TEST(EditMCPServerEntry, AddingKeepsEveryOtherByte) {
  const Pair cases[] = {
      {"beside another server, two blanks",
       "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"node\"\n    }\n  }\n}\n",
       "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"node\"\n    },\n"
       "    \"kavra-recallo\": " + kBridgeIndented4 + "\n  }\n}\n"},
      {"beside another server, tabs",
       "{\n\t\"mcpServers\": {\n\t\t\"other\": {\n\t\t\t\"command\": \"node\"\n\t\t}\n\t}\n}",
       "{\n\t\"mcpServers\": {\n\t\t\"other\": {\n\t\t\t\"command\": \"node\"\n\t\t},\n\t\t\"kavra-recallo\": {\n"
       "\t\t\t\"command\": \"/opt/k\",\n\t\t\t\"args\": [\n\t\t\t\t\"--memory-mcp\"\n\t\t\t]\n\t\t}\n\t}\n}"},
      {"four blanks",
       "{\n    \"mcpServers\": {\n        \"other\": {}\n    }\n}\n",
       "{\n    \"mcpServers\": {\n        \"other\": {},\n        \"kavra-recallo\": {\n            \"command\": \"/opt/k\",\n"
       "            \"args\": [\n                \"--memory-mcp\"\n            ]\n        }\n    }\n}\n"},
      {"no section yet: added last",
       "{\n  \"theme\": \"dark\",\n  \"n\": 1.0e3\n}\n",
       "{\n  \"theme\": \"dark\",\n  \"n\": 1.0e3,\n  \"mcpServers\": {\n    \"kavra-recallo\": " + kBridgeIndented4 +
           "\n  }\n}\n"},
      {"a null section",
       "{\n  \"mcpServers\": null\n}\n",
       "{\n  \"mcpServers\": {\n    \"kavra-recallo\": " + kBridgeIndented4 + "\n  }\n}\n"},
      {"an empty section",
       "{\n  \"mcpServers\": {},\n  \"x\": true\n}",
       "{\n  \"mcpServers\": {\n    \"kavra-recallo\": " + kBridgeIndented4 + "\n  },\n  \"x\": true\n}"},
      {"an empty file", "", "{\n  \"mcpServers\": {\n    \"kavra-recallo\": " + kBridgeIndented4 + "\n  }\n}\n"},
      {"only white space", " \n\n", "{\n  \"mcpServers\": {\n    \"kavra-recallo\": " + kBridgeIndented4 + "\n  }\n}\n"},
      {"a section on one line",
       "{\"mcpServers\": {\"other\": {\"command\": \"node\"}}}",
       "{\"mcpServers\": {\"other\": {\"command\": \"node\"},\"kavra-recallo\": " + kBridgeIndented4 + "}}"},
      {"html characters stay",
       "{}",
       "{\n  \"mcpServers\": {\n    \"kavra-recallo\": {\n      \"command\": \"/opt/a&b<c>\"\n    }\n  }\n}"},
  };
  for (const auto& c : cases) {
    std::vector<JKV> members = kBridge;
    if (std::string_view(c.what) == "html characters stay") members = {{"command", jsonString("/opt/a&b<c>")}};
    EXPECT_EQ(Add(c.before, members), c.after) << c.what;
  }
}

TEST(EditMCPServerEntry, ReplacingChangesOnlyThatValue) {
  const std::string before =
      "{\n  \"mcpServers\": {\n    \"kavra-recallo\": {\"command\": \"/old/k\", \"args\": [\"--memory-mcp\"]},\n"
      "    \"later\": {\"command\": \"x\", \"n\": 1.0}\n  },\n  \"theme\": \"dark\"\n}\n";
  const std::string after =
      "{\n  \"mcpServers\": {\n    \"kavra-recallo\": " + kBridgeIndented4 + ",\n"
      "    \"later\": {\"command\": \"x\", \"n\": 1.0}\n  },\n  \"theme\": \"dark\"\n}\n";
  EXPECT_EQ(Add(before), after);
  auto again = editMCPServerEntry(after, "kavra-recallo", kBridge, kSection);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Changed) << "the same entry in the same layout";
  EXPECT_EQ(again->Text, after);
}

TEST(EditMCPServerEntry, ByteOrderMarkAndLineEndsStay) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string before = bom + "{\r\n  \"mcpServers\": {\r\n    \"other\": {}\r\n  }\r\n}\r\n";
  const std::string after = bom +
                            "{\r\n  \"mcpServers\": {\r\n    \"other\": {},\r\n    \"kavra-recallo\": {\r\n      "
                            "\"command\": \"/opt/k\",\r\n      \"args\": [\r\n        \"--memory-mcp\"\r\n      ]\r\n"
                            "    }\r\n  }\r\n}\r\n";
  EXPECT_EQ(Add(before), after);
  // Mixed line ends come back with a carriage return before every line feed.
  EXPECT_EQ(Remove("{\r\n  \"mcpServers\": {\n    \"kavra-recallo\": {}\r\n  }\n}\n"),
            "{\r\n  \"mcpServers\": {}\r\n}\r\n");
}

TEST(EditMCPServerEntry, Removing) {
  const std::string three =
      "{\n  \"mcpServers\": {\n    \"a\": {\"command\": \"x\"},\n    \"b\": {\"command\": \"y\"},\n"
      "    \"c\": {\"command\": \"z\"}\n  }\n}\n";
  const Pair cases[] = {
      {"a", three, "{\n  \"mcpServers\": {\n    \"b\": {\"command\": \"y\"},\n    \"c\": {\"command\": \"z\"}\n  }\n}\n"},
      {"c", three, "{\n  \"mcpServers\": {\n    \"a\": {\"command\": \"x\"},\n    \"b\": {\"command\": \"y\"}\n  }\n}\n"},
      {"kavra-recallo", "{\n  \"mcpServers\": {\n    \"kavra-recallo\": {\"command\": \"x\"}\n  }\n}\n",
       "{\n  \"mcpServers\": {}\n}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Remove(c.before, c.what), c.after) << c.what;

  // Nothing to remove: the content comes back unchanged and unflagged.
  for (const std::string& in : {three, std::string("{\"x\": 1}"), std::string("{\"mcpServers\": null}"),
                               std::string(""), std::string("  \n")}) {
    auto r = editMCPServerEntry(in, "kavra-recallo", std::nullopt, kSection);
    ASSERT_TRUE(r) << in;
    EXPECT_FALSE(r->Changed) << in;
    EXPECT_EQ(r->Text, in);
  }
}

TEST(EditMCPServerEntry, RefusesWhatIsNotPlainJSON) {
  const char* files[] = {
      "{\n  // mine\n  \"mcpServers\": {}\n}",
      "{\n  \"mcpServers\": {},\n}",
      "{\"theme\": 1, \"theme\": 2}",
      "{\"mcpServers\": {\"a\": {}, \"a\": {}}}",
      "{\"mcpServers\": []}",
      "{\"mcpServers\": \"x\"}",
      "[1]",
      "{} {}",
  };
  for (const char* f : files) {
    for (bool adding : {true, false}) {
      auto r = editMCPServerEntry(f, "a", adding ? std::optional(kBridge) : std::nullopt, kSection);
      ASSERT_FALSE(r) << f;
      EXPECT_EQ(r.error().message(),
                "这个工具的配置文件不是标准 JSON(可能含注释或已损坏),Deck 不会擅自改写它。请先修好或备份该文件再试")
          << f;
    }
  }
}

TEST(EditMCPServerEntry, StrictObjectReader) {
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {"[]", "not a JSON object"},
      {"{\"a\":1,\"a\":2}", "duplicate key \"a\""},
      {"{\"a\":1} x", ""},
      {"{\"a\":1} {}", "unexpected data after the JSON object"},
  };
  for (const auto& c : cases) {
    auto r = parseObject(c.in);
    ASSERT_FALSE(r) << c.in;
    if (*c.err) {
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
  auto ok = parseObject(" {\"b\": [1, 2], \"a\": {\"x\": 1.50}} \n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<JKV>{{"b", "[1, 2]"}, {"a", "{\"x\": 1.50}"}}));
  EXPECT_EQ(renderObject(*ok), "{\"b\":[1,2],\"a\":{\"x\":1.50}}");
  EXPECT_EQ(renderObject({{"k", "not json"}}), "{\"k\":null}");
  EXPECT_EQ(jsonString("a<b>&\"c\""), "\"a<b>&\\\"c\\\"\"");
  EXPECT_EQ(detectIndent("{\n\t\t\"a\": 1\n}"), "\t\t");
  EXPECT_EQ(detectIndent("{\"a\": [\n   1\n]}"), "  ");
}

// The layouts of the byte splice that the cases above do not show: where a
// member goes on a one-line object, which span a removal takes from a
// one-line section, mixed line ends when adding, number literals elsewhere.
TEST(EditMCPServerEntry, SpliceLayoutGoldens) {
  const std::string e4 = kBridgeIndented4;
  struct Case {
    const char* what;
    bool adding;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"one-line top level without a section: a comma alone", true, "{\"theme\": \"dark\"}",
       "{\"theme\": \"dark\",\"mcpServers\": {\n    \"kavra-recallo\": " + e4 + "\n  }}"},
      {"one-line null section in a laid-out file", true, "{\n  \"a\": 1,\n  \"mcpServers\": null\n}",
       "{\n  \"a\": 1,\n  \"mcpServers\": {\n    \"kavra-recallo\": " + e4 + "\n  }\n}"},
      {"an object without members, blanks around it kept", true, "\n  {}  \n",
       "\n  {\n  \"mcpServers\": {\n    \"kavra-recallo\": " + e4 + "\n  }\n}  \n"},
      {"mixed line ends when adding: a carriage return before every line feed", true,
       "{\r\n  \"mcpServers\": {\n    \"other\": {}\r\n  }\n}",
       "{\r\n  \"mcpServers\": {\r\n    \"other\": {},\r\n    \"kavra-recallo\": {\r\n      \"command\": \"/opt/k\",\r\n"
       "      \"args\": [\r\n        \"--memory-mcp\"\r\n      ]\r\n    }\r\n  }\r\n}"},
      {"numbers written as 1.0 and 1e3 stay as written", true,
       "{\n  \"n\": 1.0,\n  \"mcpServers\": {\n    \"other\": {\"timeout\": 1e3}\n  },\n  \"m\": [1E+2, -0.50]\n}\n",
       "{\n  \"n\": 1.0,\n  \"mcpServers\": {\n    \"other\": {\"timeout\": 1e3},\n    \"kavra-recallo\": " + e4 +
           "\n  },\n  \"m\": [1E+2, -0.50]\n}\n"},
      {"section key escaped in the file", true, "{\"mcp\\u0053ervers\": {}}",
       "{\"mcp\\u0053ervers\": {\n    \"kavra-recallo\": " + e4 + "\n  }}"},
      {"removing the middle of three on one line", false,
       "{\"mcpServers\": {\"a\": 1, \"kavra-recallo\": {}, \"b\": 2}}", "{\"mcpServers\": {\"a\": 1, \"b\": 2}}"},
      {"removing the last of two on one line", false, "{\"mcpServers\": {\"a\": 1 , \"kavra-recallo\": {} }}",
       "{\"mcpServers\": {\"a\": 1 }}"},
      {"removing the middle of three laid out", false,
       "{\n\t\"mcpServers\": {\n\t\t\"a\": 1,\n\t\t\"kavra-recallo\": {\n\t\t\t\"x\": 2\n\t\t},\n\t\t\"b\": 3\n\t}\n}",
       "{\n\t\"mcpServers\": {\n\t\t\"a\": 1,\n\t\t\"b\": 3\n\t}\n}"},
      {"removing the only one of a one-line section", false, "{\"x\": 0, \"mcpServers\": { \"kavra-recallo\": 5 }}",
       "{\"x\": 0, \"mcpServers\": {}}"},
  };
  for (const auto& c : cases) {
    auto r = editMCPServerEntry(c.before, "kavra-recallo", c.adding ? std::optional(kBridge) : std::nullopt, kSection);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->Text, c.after) << c.what;
    EXPECT_TRUE(r->Changed) << c.what;
  }
}

TEST(EditMCPServerEntry, VerificationComparesLiteralNumbers) {
  const std::string entry = "{\"url\":\"http://x\"}";
  struct Case {
    const char* what;
    std::string before, spliced;
    std::optional<std::string> entry;
    bool holds;
  };
  const Case cases[] = {
      {"the entry added, nothing else", "{\"n\": 1.0}", "{\"n\": 1.0, \"s\": {\"e\": {\"url\": \"http://x\"}}}", entry,
       true},
      {"a number rewritten elsewhere", "{\"n\": 1.0}", "{\"n\": 1, \"s\": {\"e\": {\"url\": \"http://x\"}}}", entry,
       false},
      {"1e3 read as 1000", "{\"n\": 1e3}", "{\"n\": 1000, \"s\": {\"e\": {\"url\": \"http://x\"}}}", entry, false},
      {"key order does not count", "{\"a\": 1, \"b\": 2}", "{\"s\": {\"e\": {\"url\": \"http://x\"}}, \"b\": 2, \"a\": 1}",
       entry, true},
      {"another server dropped", "{\"s\": {\"o\": {}}}", "{\"s\": {\"e\": {\"url\": \"http://x\"}}}", entry, false},
      {"the removal leaves an empty section", "{\"s\": {\"e\": 1}}", "{\"s\": {}}", std::nullopt, true},
      {"data after the object", "{}", "{\"s\": {\"e\": {\"url\": \"http://x\"}}} x", entry, false},
      {"a blank text stands for an empty object", "  ", "{\"s\": {\"e\": {\"url\": \"http://x\"}}}", entry, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spliceMatchesExpectation(c.before, c.spliced, "s", "e", c.entry), c.holds) << c.what;
  }
}

TEST(EditMCPServerEntry, CanonicalFallbackKeepsKeysOrderAndValues) {
  struct Case {
    const char* what;
    std::string before;
    std::optional<std::string> entry;
    std::string after;
  };
  const Case cases[] = {
      {"replaced in place, others re-indented in the file's unit",
       "{\"b\": [1.0,  2], \"s\": {\"x\": {}, \"e\": 0, \"y\": 1e3}}\n", "{\"u\":\"h\"}",
       "{\n  \"b\": [\n    1.0,\n    2\n  ],\n  \"s\": {\n    \"x\": {},\n    \"e\": {\n      \"u\": \"h\"\n    },\n"
       "    \"y\": 1e3\n  }\n}\n"},
      {"the section appended last, tabs kept", "{\n\t\"a\": 1\n}", "{}",
       "{\n\t\"a\": 1,\n\t\"s\": {\n\t\t\"e\": {}\n\t}\n}"},
      {"a null section replaced", "{\"s\": null}", "{}", "{\n  \"s\": {\n    \"e\": {}\n  }\n}"},
      {"removed, the others kept in order", "{\"s\": {\"a\": 1, \"e\": 2, \"b\": 3}}\n", std::nullopt,
       "{\n  \"s\": {\n    \"a\": 1,\n    \"b\": 3\n  }\n}\n"},
      {"a blank text ends with a line feed", "", "{}", "{\n  \"s\": {\n    \"e\": {}\n  }\n}\n"},
  };
  for (const auto& c : cases) {
    auto r = canonicalMCPEntry(c.before, "s", "e", c.entry);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(*r, c.after) << c.what;
  }
  auto bad = canonicalMCPEntry("{\"s\": [1]}", "s", "e", "{}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), ErrNotPlainJSON().message());
}

TEST(EditMCPServerEntry, MemberScanAndLayoutHelpers) {
  const std::string t = "x {\"a\" :\n 1, \"b\":{\"c\":[]} } y";
  auto ms = scanMembers(t, 2, t.size() - 2);
  ASSERT_TRUE(ms) << ms.error().message();
  EXPECT_EQ(*ms, (std::vector<Member>{{"a", 3, 10, 11}, {"b", 13, 17, 25}}));
  EXPECT_EQ(scanMembers(t, 0, t.size()).error().message(), "not an object");
  const std::string dup = "{\"a\":1,\"a\":2}";
  EXPECT_EQ(scanMembers(dup, 0, dup.size()).error().message(), "duplicate key \"a\"");
  const std::string comma = "{\"a\":1,}";
  EXPECT_FALSE(scanMembers(comma, 0, comma.size()));

  EXPECT_EQ(indentedJSON("{\"a\":[1,{}],\"b\":{\"c\":\"<&>\"}}", "--", "\t"),
            "{\n--\t\"a\": [\n--\t\t1,\n--\t\t{}\n--\t],\n--\t\"b\": {\n--\t\t\"c\": \"<&>\"\n--\t}\n--}");
  EXPECT_EQ(indentedJSON("{}", "  ", "  "), "{}");
  EXPECT_EQ(indentedJSON("{not json", "  ", "  "), "{not json");
}

}  // namespace
}  // namespace deck::appfiles
