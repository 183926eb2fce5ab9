// The MCP guard: the strict read, the envelope, the tool table with its
// argument refusals and adjustments, the rebuilt forwards and the rate
// windows under an injected clock.
#include "dlengine/bridge/mcp_guard.h"

#include <gtest/gtest.h>

#include "base/fmt.h"

namespace deck::dlengine::bridge {
namespace {

using namespace std::chrono_literals;
using Clock = mcpGuard::Clock;

std::string nested(int levels, std::string_view inner) {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(MCPGuard, StrictScan) {
  struct Case {
    std::string body;
    std::string want;  // "" passes
  };
  const Case cases[] = {
      {R"({"a":1,"b":{"c":[1,2,{"d":null}]}} )", ""},
      {nested(24, "1"), ""},
      {nested(25, "1"), "nested too deeply"},
      {nested(25, ""), ""},
      {nested(26, ""), "nested too deeply"},
      {R"({"id":1,"id":2})", "duplicate key in object"},
      {R"({"a":{"x":1,"x":1}})", "duplicate key in object"},
      {R"({"a":[{"k":1},{"k":2}]})", ""},
      {R"({"\u0061":1,"a":2})", "duplicate key in object"},
      {R"({} {})", "unexpected data after the JSON value"},
      {R"({}x)", "unexpected data after the JSON value"},
      {"{\"a\":\"\xff\"}", "not valid UTF-8"},
      {R"({1:2})", "malformed object"},
      {R"([1,])", "malformed JSON"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')"},
  };
  for (const Case& c : cases) EXPECT_EQ(scanStrictJSON(c.body).value_or(""), c.want) << c.body.substr(0, 60);
}

TEST(MCPGuard, RequestIDs) {
  for (const char* ok : {"1", "-7", "\"abc\"", "123456789012345678", "\"\""}) EXPECT_TRUE(validRPCID(ok)) << ok;
  const std::string long129 = "\"" + std::string(129, 'a') + "\"";
  for (std::string bad : std::vector<std::string>{"1234567890123456789", "1.5", "1e3", "null", "true", "{}", "[]", "\"a\u200bb\"", long129, ""})
    EXPECT_FALSE(validRPCID(bad)) << bad;
}

TEST(MCPGuard, RepliesAndFallback) {
  EXPECT_EQ(rpcResultReply("1", json::Value::Object()), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(rpcErrorReply("", -32600, "a<b&c"),
            R"({"error":{"code":-32600,"message":"a<b&c"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(toolErrorReply("\"x\"", "no"),
            R"({"id":"x","jsonrpc":"2.0","result":{"content":[{"text":"no","type":"text"}],"isError":true}})");
  EXPECT_EQ(kMarshalFallback.size(), 78u);
  EXPECT_EQ(rpcResultReply("{", json::Value::Object()), kMarshalFallback);
}

TEST(MCPGuard, Envelope) {
  mcpGuard g;
  struct Case {
    std::string body;
    int action;
    std::string reply;
    std::string method;
    std::string reason;
    bool denied;
  };
  const Case cases[] = {
      {" \n\t ", kActionReply, R"({"error":{"code":-32600,"message":"invalid request: empty body"},"id":null,"jsonrpc":"2.0"})",
       "", "empty body", true},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kActionReply,
       R"({"error":{"code":-32600,"message":"invalid request: batches are not supported, send one object"},"id":null,"jsonrpc":"2.0"})",
       "", "batch", true},
      {"42", kActionReply, R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})", "",
       "not json", true},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", kActionReply,
       R"({"error":{"code":-32600,"message":"invalid request: duplicate key in object"},"id":null,"jsonrpc":"2.0"})",
       "", "strict json: duplicate key in object", true},
      {R"({"jsonrpc":"2.0","id":5,"method":"ping","extra":1})", kActionReply,
       R"({"error":{"code":-32600,"message":"invalid request: unexpected field"},"id":5,"jsonrpc":"2.0"})", "",
       "unknown envelope field", true},
      {R"({"jsonrpc":"2.0","id":5,"method":7})", kActionReply,
       R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})", "", "envelope", true},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kActionReply,
       R"({"error":{"code":-32600,"message":"invalid request: id must be a string or an integer"},"id":null,"jsonrpc":"2.0"})",
       "", "bad id", true},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})", kActionReply,
       R"({"error":{"code":-32600,"message":"invalid request"},"id":"a","jsonrpc":"2.0"})", "", "bad envelope", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", kActionReply, R"({"id":1,"jsonrpc":"2.0","result":{}})", "ping",
       "", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", kActionReply,
       R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})", "resources/list",
       "method not allowed", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})", kActionReply, "",
       "notifications/initialized", "method not allowed", true},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", kActionNotification, "",
       "notifications/initialized", "", false},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", kActionNotification, "",
       "notifications/cancelled", "", false},
      {R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})", kActionNotification, "",
       "notifications/roots/list_changed", "notification not allowed", true},
  };
  for (const Case& c : cases) {
    mcpVerdict v = g.inspect(c.body, false, false);
    EXPECT_EQ(v.action, c.action) << c.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(v.reply, c.reply) << c.body;
    }
    EXPECT_EQ(v.method, c.method) << c.body;
    EXPECT_EQ(v.reason, c.reason) << c.body;
    EXPECT_EQ(v.denied, c.denied) << c.body;
  }
  mcpVerdict longName = g.inspect(R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(41, 'm') + "\"}", false, false);
  EXPECT_EQ(longName.method, std::string(40, 'm') + "...");
}

TEST(MCPGuard, ForwardsAreRebuilt) {
  mcpGuard g;
  mcpVerdict list = g.inspect(R"({"params":{"cursor":"c2"},"method":"tools/list","id":"q","jsonrpc":"2.0"})", false, false);
  EXPECT_EQ(list.action, kActionForward);
  EXPECT_EQ(list.filter, kFilterToolsList);
  EXPECT_EQ(list.forward, R"({"jsonrpc":"2.0","id":"q","method":"tools/list"})");

  struct Case {
    std::string params;
    std::string forward;
  };
  const Case inits[] = {
      {"", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"},
      {R"(,"params":null)", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"},
      {R"(,"params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"x"},"capabilities":{"roots":{}}})",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"},
      {R"(,"params":{"protocolVersion":"2025 06 18"})", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"},
      {R"(,"params":{"protocolVersion":7})", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"},
  };
  for (const Case& c : inits) {
    mcpVerdict v = g.inspect(R"({"jsonrpc":"2.0","id":1,"method":"initialize")" + c.params + "}", false, false);
    EXPECT_EQ(v.action, kActionForward) << c.params;
    EXPECT_EQ(v.forward, c.forward) << c.params;
    EXPECT_EQ(v.method, "initialize");
  }
  mcpVerdict bad = g.inspect(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":[1]})", false, false);
  EXPECT_EQ(bad.reply, R"({"error":{"code":-32600,"message":"invalid params"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_EQ(bad.reason, "bad params");
}

std::string call(std::string_view name, std::string_view args, std::string_view extra = "") {
  return Sprintf(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"%s","arguments":%s%s}})", name,
                 args, extra);
}

std::string toolText(const mcpVerdict& v) {
  auto doc = json::ParseValue(v.reply);
  if (!doc) return "<unparsable>";
  const json::Value* r = doc->Find("result");
  if (!r || !r->Find("content")) return "<no content>";
  return (*r->Find("content"))[0].Find("text")->text();
}

TEST(MCPGuard, ToolCallRefusals) {
  mcpGuard g;
  struct Case {
    std::string body;
    bool rss;
    std::string text;  // the tool error, or the whole reply for protocol errors
    std::string reason;
  };
  const std::string options = "download options cannot be set over MCP; the user confirms each new download in Deck";
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call"})", false,
       R"({"error":{"code":-32600,"message":"invalid params: expected {name, arguments}"},"id":9,"jsonrpc":"2.0"})",
       "bad params"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":null})", false,
       R"({"error":{"code":-32600,"message":"invalid params: expected {name, arguments}"},"id":9,"jsonrpc":"2.0"})",
       "bad params"},
      {call("queue_list", "{}", R"(,"task":1)"), false, "Blocked by Deck: unexpected field in tools/call.",
       "unknown params field"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":3}})", false,
       R"({"error":{"code":-32600,"message":"invalid params: name must be a string"},"id":9,"jsonrpc":"2.0"})",
       "bad name"},
      {call("shell_exec", "{}"), false, "Blocked by Deck: this tool is not available.", "unknown tool"},
      {call("rss_add", R"({"url":"https://example.com/feed"})"), false,
       "Blocked by Deck: rss_add is turned off. The user can allow AI clients to manage RSS subscriptions in Deck > "
       "Download center > Settings > API.",
       "tool disabled"},
      {call("rss_remove", R"({"sourceId":"s1"})"), false,
       "Blocked by Deck: rss_remove is turned off. The user can allow AI clients to manage RSS subscriptions in Deck "
       "> Download center > Settings > API.",
       "tool disabled"},
      {call("queue_list", "[]"), false, "Blocked by Deck: arguments must be an object.", "bad arguments"},
      {call("queue_list", "\"x\""), false, "Blocked by Deck: arguments must be an object.", "bad arguments"},
      {call("download_add", R"({"url":""})"), false, "Blocked by Deck: url is required.", "missing url"},
      {call("download_add", R"({"url":"https://example.com/a.iso","segments":4})"), false,
       "Blocked by Deck: segments: " + options + ". Leave it out.", "argument not allowed: segments"},
      {call("download_add", R"({"url":"https://example.com/a.iso","saveDir":"/tmp"})"), false,
       "Blocked by Deck: saveDir: the save folder is chosen by the user in Deck and cannot be set over MCP. Leave it "
       "out.",
       "argument not allowed: saveDir"},
      {call("download_add", R"({"url":"http://127.1/x"})"), false,
       "Blocked by Deck: url points at this computer or a link-local address.", "invalid url"},
      {call("download_add", R"({"url":"https://example.com/a","referrer":"magnet:?xt=urn:btih:ab"})"), false,
       "Blocked by Deck: referrer scheme \"magnet\" is not allowed.", "invalid referrer"},
      {call("download_add", R"({"url":7})"), false, "Blocked by Deck: url must be a string.", "invalid url"},
      {call("download_list", R"({"status":"done"})"), false,
       "Blocked by Deck: status must be one of all, pending, downloading, paused, completed, error, preparing.",
       "invalid status"},
      {call("download_get", R"({"taskId":"a b"})"), false, "Blocked by Deck: taskId contains unexpected characters.",
       "invalid taskId"},
      {call("download_get", R"({"other":"x"})"), false, "Blocked by Deck: argument \"other\" is not accepted by download_get.",
       "argument not allowed: other"},
      {call("download_remove", R"({"taskId":"t1","deleteFiles":"yes"})"), false,
       "Blocked by Deck: deleteFiles must be true or false.", "invalid deleteFiles"},
      {call("rss_add", R"({"url":"https://example.com/feed","intervalMinutes":3})"), true,
       "Blocked by Deck: intervalMinutes must be 0 (default) or at least 5.", "invalid intervalMinutes"},
      {call("rss_add", R"({"url":"https://example.com/feed","intervalMinutes":10081})"), true,
       "Blocked by Deck: intervalMinutes must be between 0 and 10080.", "invalid intervalMinutes"},
      {call("rss_add", R"({"url":"https://example.com/feed","intervalMinutes":7.5})"), true,
       "Blocked by Deck: intervalMinutes must be a whole number.", "invalid intervalMinutes"},
      {call("rss_add", R"({"url":"https://example.com/feed","intervalMinutes":"30"})"), true,
       "Blocked by Deck: intervalMinutes must be a whole number.", "invalid intervalMinutes"},
      {call("rss_add", R"({"url":"https://example.com/feed","name":"a\u0007b"})"), true,
       "Blocked by Deck: name contains control or invisible characters.", "invalid name"},
  };
  for (const Case& c : cases) {
    mcpVerdict v = g.inspect(c.body, c.rss, false);
    EXPECT_EQ(v.action, kActionReply) << c.body;
    EXPECT_TRUE(v.denied) << c.body;
    EXPECT_EQ(v.method, "tools/call");
    if (c.text.front() == '{') {
      EXPECT_EQ(v.reply, c.text) << c.body;
    } else {
      EXPECT_EQ(toolText(v), c.text) << c.body;
    }
    EXPECT_EQ(v.reason, c.reason) << c.body;
  }
  mcpVerdict unknown = g.inspect(call(std::string(41, 't'), "{}"), false, false);
  EXPECT_EQ(unknown.tool, std::string(40, 't') + "...");
}

TEST(MCPGuard, ToolCallsPassing) {
  mcpGuard g;
  mcpVerdict add = g.inspect(call("download_add", R"({"url":"https://example.com/a.iso","segments":0,"fileName":"a.iso","queueId":"","headers":{}})"), false, false);
  ASSERT_EQ(add.action, kActionSubmit) << add.reply;
  EXPECT_FALSE(add.denied);
  EXPECT_EQ(add.submit->URL, "https://example.com/a.iso");
  EXPECT_EQ(add.submit->FileName, "a.iso");
  EXPECT_EQ(add.submit->Referrer, "");
  EXPECT_EQ(add.id, "9");
  EXPECT_EQ(add.tool, "download_add");

  struct Case {
    std::string body;
    bool rss, del;
    std::string forward;
  };
  const Case cases[] = {
      {call("download_remove", R"({"taskId":"t1","deleteFiles":true})", R"(,"_meta":{"progressToken":1})"), false, false,
       R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"arguments":{"deleteFiles":false,"taskId":"t1"},"name":"download_remove"}})"},
      {call("download_remove", R"({"taskId":"t1","deleteFiles":true})"), false, true,
       R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"arguments":{"deleteFiles":true,"taskId":"t1"},"name":"download_remove"}})"},
      {call("rss_add", R"({"url":"https://example.com/feed","autoDownload":true,"intervalMinutes":0,"name":"News"})"), true, false,
       R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"arguments":{"autoDownload":false,"intervalMinutes":0,"name":"News","url":"https://example.com/feed"},"name":"rss_add"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"queue_list"}})", false, false,
       R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"arguments":{},"name":"queue_list"}})"},
      {call("download_list", R"({"status":null})"), false, false,
       R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"arguments":{},"name":"download_list"}})"},
  };
  for (const Case& c : cases) {
    mcpVerdict v = g.inspect(c.body, c.rss, c.del);
    ASSERT_EQ(v.action, kActionForward) << c.body << v.reply;
    EXPECT_EQ(v.filter, kFilterToolResult);
    EXPECT_EQ(v.forward, c.forward);
  }
}

TEST(MCPGuard, Windows) {
  Clock::time_point t0{};
  Clock::time_point now = t0 + 1h;
  mcpGuard g([&] { return now; });
  const std::string add = call("download_add", R"({"url":"https://example.com/a.iso"})");
  for (int i = 0; i < 20; ++i) ASSERT_EQ(g.inspect(add, false, false).action, kActionSubmit) << i;
  now += 500ms;
  mcpVerdict v21 = g.inspect(add, false, false);
  EXPECT_EQ(v21.reason, "rate limited");
  EXPECT_EQ(toolText(v21),
            "Blocked by Deck: too many downloads at once (limit 20 per 10 seconds); wait about 10 seconds.");
  now += 9s + 499ms;  // the first twenty leave at 10 s after they came
  EXPECT_EQ(toolText(g.inspect(add, false, false)),
            "Blocked by Deck: too many downloads at once (limit 20 per 10 seconds); wait about 1 seconds.");
  now += 1ms;
  EXPECT_EQ(g.inspect(add, false, false).action, kActionSubmit);
  // Spread over more than 10 s, the minute still holds 60.
  for (int i = 0; i < 39; ++i) {
    if (i % 19 == 0) now += 11s;
    ASSERT_EQ(g.inspect(add, false, false).action, kActionSubmit) << i;
  }
  now += 11s;
  mcpVerdict v61 = g.inspect(add, false, false);
  EXPECT_EQ(toolText(v61).substr(0, 63), "Blocked by Deck: too many downloads (limit 60 per minute); wait");

  // Refused calls never count: 300 bad arguments, then a call still passes.
  now += 2min;
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(g.inspect(call("download_get", R"({"taskId":"a b"})"), false, false).reason, "invalid taskId");
  for (int i = 0; i < 240; ++i) ASSERT_EQ(g.inspect(call("queue_list", "{}"), false, false).action, kActionForward) << i;
  now += 30s;
  mcpVerdict v241 = g.inspect(call("queue_list", "{}"), false, false);
  EXPECT_EQ(toolText(v241), "Blocked by Deck: too many tool calls (limit 240 per minute); wait about 30 seconds.");
}

TEST(MCPGuard, SubscriptionWindowAndWaits) {
  Clock::time_point now{};
  mcpGuard g([&] { return now; });
  const std::string sub = call("rss_add", R"({"url":"https://example.com/feed"})");
  for (int i = 0; i < 10; ++i) ASSERT_EQ(g.inspect(sub, true, false).action, kActionForward);
  EXPECT_EQ(toolText(g.inspect(sub, true, false)),
            "Blocked by Deck: too many subscriptions added (limit 10 per minute); wait about 60 seconds.");
  EXPECT_EQ(secondsCeil(1ns), 1);
  EXPECT_EQ(secondsCeil(0ns), 1);
  EXPECT_EQ(secondsCeil(2s + 1ns), 3);
  slidingWindow w{2, 10s, {}};
  EXPECT_EQ(w.room(now, 3), std::optional<Clock::duration>(10s));
}

}  // namespace
}  // namespace deck::dlengine::bridge
