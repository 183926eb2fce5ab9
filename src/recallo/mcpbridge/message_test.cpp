#include "recallo/mcpbridge/message.h"

#include <gtest/gtest.h>

#include "recallo/mcpbridge/mcpbridge.h"

namespace deck::recallo::mcpbridge {
namespace {

TEST(ParseMessage, KeepsTheIdAsReceivedAndTellsAnswersFromRequests) {
  struct Case {
    std::string line;
    std::optional<std::string> id;
    std::string method;
    std::optional<std::string> params;
    bool response;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":"p1","method":"ping"})", "\"p1\"", "ping", std::nullopt, false},
      {R"({"id": -1.5 ,"method":"ping"})", "-1.5", "ping", std::nullopt, false},
      {R"({"id":1e3,"method":"ping"})", "1e3", "ping", std::nullopt, false},
      {R"({"id":"a\u0062","method":"ping"})", R"("a\u0062")", "ping", std::nullopt, false},
      {R"({"id":null,"method":"notifications/initialized"})", std::nullopt, "notifications/initialized",
       std::nullopt, false},
      {R"({"id":4,"method":"tools/call","params":[1, 2]})", "4", "tools/call", "[1, 2]", false},
      {R"({"id":4,"method":"tools/call","params":{"name":"x"}})", "4", "tools/call", R"({"name":"x"})", false},
      {R"({"id":5,"result":{}})", "5", "", std::nullopt, true},
      {R"({"id":5,"error":{"code":1}})", "5", "", std::nullopt, true},
      {R"({"id":5})", "5", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto m = parseMessage(c.line);
    ASSERT_TRUE(m) << c.line << ": " << m.error().message();
    EXPECT_EQ(m->ID, c.id) << c.line;
    EXPECT_EQ(m->Method, c.method) << c.line;
    EXPECT_EQ(m->Params, c.params) << c.line;
    EXPECT_EQ(m->Response, c.response) << c.line;
  }
}

TEST(ParseMessage, Refusals) {
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"[1]", "a JSON-RPC message must be an object"},
      {R"("ping")", "a JSON-RPC message must be an object"},
      {R"({"id":1,"ID":2,"method":"ping"})", R"(the message has the ambiguous key "ID" (only "id" is accepted))"},
      {R"({"id":1,"Method":"ping"})", R"(the message has the ambiguous key "Method" (only "method" is accepted))"},
      // The long s folds to s, so "jſonrpc" reads as "jsonrpc" to a case-blind decoder.
      {"{\"j\xC5\xBFonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}",
       "the message has the ambiguous key \"j\xC5\xBFonrpc\" (only \"jsonrpc\" is accepted)"},
      {R"({"id":1,"id":2,"method":"ping"})", R"(duplicate key "id")"},
      {R"({"id":1,"\u0069d":2,"method":"ping"})", R"(duplicate key "id")"},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", R"("jsonrpc" must be "2.0")"},
      {R"({"jsonrpc":2.0,"id":1,"method":"ping"})", R"("jsonrpc" must be "2.0")"},
      {R"({"id":true,"method":"ping"})", "id must be a string or a number"},
      {R"({"id":{},"method":"ping"})", "id must be a string or a number"},
      {R"({"id":[1],"method":"ping"})", "id must be a string or a number"},
      {R"({"id":1,"method":""})", "method must be a non-empty string"},
      {R"({"id":1,"method":null})", "method must be a non-empty string"},
      {R"({"id":1,"method":7})", "method must be a non-empty string"},
      {R"({"id":1,"method":"tools/call","params":{"name":"a","name":"b"}})", R"(params: duplicate key "name")"},
      {R"({"id":1,"method":"tools/call","params":{"NAME":"a"}})",
       R"(params has the ambiguous key "NAME" (only "name" is accepted))"},
      {R"({"id":1,"method":"tools/call","params":{"name":"a","Arguments":{}}})",
       R"(params has the ambiguous key "Arguments" (only "arguments" is accepted))"},
  };
  for (const auto& c : cases) {
    auto m = parseMessage(c.line);
    ASSERT_FALSE(m) << c.line;
    EXPECT_EQ(m.error().message(), c.want) << c.line;
  }
}

TEST(ParseToolCall, NameAndArguments) {
  struct Case {
    std::optional<std::string> params;
    std::optional<std::string> name;
    std::optional<std::string> raw_args;
    bool args_invalid;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false},
      {"[1]", std::nullopt, std::nullopt, false},
      {R"({"name":7})", std::nullopt, std::nullopt, false},
      {R"({"name":"memory_view"})", "memory_view", std::nullopt, false},
      {R"({"name":"memory_view","arguments":null})", "memory_view", std::nullopt, false},
      {R"({"name":"memory_view","arguments": { "project" : "p" } })", "memory_view", R"({ "project" : "p" })",
       false},
      {R"({"name":"memory_view","arguments":[1]})", "memory_view", std::nullopt, true},
      {R"({"name":"memory_view","arguments":{"a":1,"a":2}})", "memory_view", std::nullopt, true},
      {R"({"arguments":"x"})", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    toolCall call = parseToolCall(c.params);
    const std::string label = c.params.value_or("(absent)");
    EXPECT_EQ(call.Name, c.name) << label;
    EXPECT_EQ(call.RawArgs, c.raw_args) << label;
    EXPECT_EQ(call.ArgsInvalid, c.args_invalid) << label;
  }
  toolCall call = parseToolCall(R"({"name":"memory_remember","arguments":{"text":" hi ","project":null}})");
  ASSERT_EQ(call.Args.size(), 2u);
  EXPECT_EQ(call.Args["text"], R"(" hi ")");
  EXPECT_EQ(call.Args["project"], "null");
}

TEST(QuoteName, CutsAfterSixtyFourBytesWithoutSplittingACharacter) {
  EXPECT_EQ(quoteName("ping"), "\"ping\"");
  EXPECT_EQ(quoteName(std::string(64, 'a')), "\"" + std::string(64, 'a') + "\"");
  EXPECT_EQ(quoteName(std::string(70, 'a')), "\"" + std::string(64, 'a') + "\xE2\x80\xA6\"");
  // 63 ASCII bytes and a three-byte character: the character would end at byte 66.
  EXPECT_EQ(quoteName(std::string(63, 'a') + "\xE8\xAE\xB0" + "bc"), "\"" + std::string(63, 'a') + "\xE2\x80\xA6\"");
  EXPECT_EQ(quoteName("a\"b"), R"("a\"b")");
}

TEST(Compact, DropsOnlyInsignificantWhiteSpace) {
  EXPECT_EQ(compact("{ \"a\" : [ 1 , \"x y\\\" z\" ] ,\n\"b\":{} }"), R"({"a":[1,"x y\" z"],"b":{}})");
  EXPECT_EQ(compact("\"\\\\\" "), R"("\\")");
  EXPECT_EQ(compact("{\"a\":"), std::nullopt);
  EXPECT_EQ(compact(""), std::nullopt);
}

TEST(SSEData, EventsBecomeMessages) {
  struct Case {
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"event: message\ndata: {\"a\":1}\n\ndata: {\"b\":2}\n\n", {R"({"a":1})", R"({"b":2})"}},
      {"data: {\"a\":\r\ndata:  1}\r\n\r\n", {"{\"a\":\n 1}"}},
      {"id: 7\ndata:{\"a\":1}", {R"({"a":1})"}},
      {": comment\n\n\nevent: x\n\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sseData(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace deck::recallo::mcpbridge
