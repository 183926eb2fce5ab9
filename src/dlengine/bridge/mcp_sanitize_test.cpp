// Cleaning the engine's replies: masked members, link credentials, caps by
// key, arrays cut with their count, tool results reduced to cleaned text
// with the note, and the tools list cut to the guard's table.
#include <gtest/gtest.h>

#include "base/fmt.h"
#include "base/strings.h"
#include "dlengine/bridge/mcp_guard.h"

namespace deck::dlengine::bridge {
namespace {

json::Value parse(std::string_view s) {
  auto v = json::ParseValue(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v ? *v : json::Value();
}

std::string encode(const json::Value& v) {
  json::EncodeOptions o;
  o.sort_keys = true;
  o.escape_html = false;
  return json::Encode(v, o);
}

std::string walked(std::string_view s) { return encode(walkSanitize(parse(s), "")); }

TEST(MCPSanitize, Walk) {
  struct Case {
    std::string in, want;
  };
  const std::string name300(300, 'n');
  const Case cases[] = {
      {R"({"cookies":"sid=1","headers":{"X-A":"b"},"proxy":"","Api-Key":5,"Set-Cookie":["a"],"HTTP-Password":true,"token":null})",
       R"({"Api-Key":"***","HTTP-Password":"***","Set-Cookie":"***","cookies":"***","headers":"***","proxy":"","token":null})"},
      {R"({"url":"http://user:pass@127.0.0.1:8080/f.bin?access_token=secret123&x=1"})",
       R"({"url":"http://***@127.0.0.1:8080/f.bin?access_token=***&x=1"})"},
      {R"({"link":"https://h/a?sig=abc;key=k#frag","note":"see ftp://a:b@h/x and https://h/?X-Amz-Signature=ff"})",
       R"({"link":"https://h/a?sig=***#frag","note":"see ftp://***@h/x and https://h/?X-Amz-Signature=***"})"},
      {R"({"taskId":"a b/c:1.x_y-z","id":")" + std::string(300, 'i') + "\"}",
       R"({"id":")" + std::string(128, 'i') + R"(","taskId":"abc:1.x_y-z"})"},
      {R"({"fileName":")" + name300 + "\"}", R"({"fileName":")" + std::string(255, 'n') + "\u2026\"}"},
      {R"({"message":"line one\nline\u200b two\ttab"})", R"({"message":"line one line two tab"})"},
      {R"({"n":12345678901234567890123,"f":1.50})", R"({"f":1.50,"n":12345678901234567890123})"},
  };
  for (const Case& c : cases) EXPECT_EQ(walked(c.in), c.want) << c.in.substr(0, 80);

  std::string arr = "[";
  for (int i = 0; i < 250; ++i) arr += (i ? "," : "") + std::to_string(i);
  arr += "]";
  json::Value out = walkSanitize(parse(R"({"tasks":)" + arr + R"(,"nested":[)" + arr + "]}"), "");
  EXPECT_EQ(out.Find("tasks")->size(), 100u);
  EXPECT_EQ(out.Find("tasksOmitted")->text(), "150");
  EXPECT_EQ((*out.Find("nested"))[0].size(), 100u);
  EXPECT_EQ(out.Find("nestedOmitted"), nullptr);

  const std::string msg(600, 'm');
  EXPECT_EQ(RuneCount(walkSanitize(json::Value::String(msg), "message").text()), 501u);
  EXPECT_EQ(RuneCount(walkSanitize(json::Value::String(std::string(3000, 'u')), "url").text()), 2049u);
}

TEST(MCPSanitize, TextAndRunes) {
  EXPECT_EQ(cleanRunes("a\xff\xfe b\r\n\u202e", true), "a\uFFFD b \n");
  EXPECT_EQ(cleanRunes("a\nb", false), "a b");
  const std::string prose = "line\n" + std::string(5000, 'p');
  const std::string plain = sanitizeToolText(prose);
  EXPECT_EQ(RuneCount(plain), 4001u);
  EXPECT_TRUE(plain.starts_with("line\n"));
  EXPECT_TRUE(plain.ends_with("\u2026"));
  EXPECT_EQ(sanitizeToolText(R"({"b":[1],"a":"x"})"), "{\n  \"a\": \"x\",\n  \"b\": [\n    1\n  ]\n}");
  EXPECT_EQ(sanitizeToolText(R"({"a":1} trailing words)"), "{\n  \"a\": 1\n}");
  EXPECT_EQ(sanitizeToolText(R"({"a":1} {"b":2})"), R"({"a":1} {"b":2})");
  std::string big = "[";
  for (int i = 0; i < 100; ++i) big += (i ? ",\"" : "\"") + std::string(480, 'x') + "\"";
  big += "]";
  // About 48 KiB once indented: kept whole.
  EXPECT_FALSE(sanitizeToolText(big).ends_with("[truncated by Deck]"));
  json::Value deep = json::Value::Object();
  for (int k = 0; k < 3; ++k) {
    json::Value list = json::Value::Array();
    for (int i = 0; i < 100; ++i) list.Push(json::Value::String(std::string(490, 'y')));
    deep.Append("k" + std::to_string(k), std::move(list));
  }
  const std::string cut = sanitizeToolText(json::Encode(deep));
  EXPECT_TRUE(cut.ends_with("\u2026\n[truncated by Deck]"));
  EXPECT_TRUE(sensitiveKey("proxy_Url"));
  EXPECT_FALSE(sensitiveKey("username2"));
}

TEST(MCPSanitize, ToolResults) {
  const std::string reply =
      R"({"jsonrpc":"2.0","id":"x7","result":{"content":[{"type":"image","data":"AAA","mimeType":"image/png"},)"
      R"({"type":"text","text":"[{\"url\":\"http://u:p@h.example/f?token=t\",\"cookies\":\"c\"}]","annotations":{}},)"
      R"({"type":"text","text":"plain\u200b words"}],"isError":false,"structuredContent":{"password":"pw"}}})";
  const std::string got = filterResponse(kFilterToolResult, "download_list", reply, false, false);
  auto doc = parse(got);
  EXPECT_EQ(doc.Find("id")->text(), "x7");
  const json::Value& res = *doc.Find("result");
  const json::Value& content = *res.Find("content");
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[0].Find("text")->text(),
            "[\n  {\n    \"cookies\": \"***\",\n    \"url\": \"http://***@h.example/f?token=***\"\n  }\n]");
  EXPECT_EQ(encode(content[1]), R"({"text":"plain words","type":"text"})");
  EXPECT_EQ(content[2].Find("text")->text(), kUntrustedNote);
  EXPECT_EQ(res.Find("structuredContent")->Find("password")->text(), "***");

  const std::string pause = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"ok"}]}})";
  EXPECT_EQ(filterResponse(kFilterToolResult, "download_pause_all", pause, false, false),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"ok","type":"text"}]}})");
  const std::string failed = R"({"jsonrpc":"2.0","id":1,"result":{"content":[],"isError":true}})";
  EXPECT_NE(filterResponse(kFilterToolResult, "download_pause_all", failed, false, false).find("Note from Deck"),
            std::string::npos);
  EXPECT_EQ(filterResponse(kFilterNone, "", "<html>", false, false),
            R"({"error":{"code":-32603,"message":"the download engine returned an unreadable reply"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(filterResponse(kFilterNone, "", "[1]", false, false),
            R"({"error":{"code":-32603,"message":"the download engine returned an unexpected reply"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(filterResponse(kFilterNone, "", R"({"id":123456789012345678901,"result":{"serverInfo":{"name":"a\u0000b"}}})", false, false),
            R"({"id":123456789012345678901,"result":{"serverInfo":{"name":"ab"}}})");
}

TEST(MCPSanitize, ToolsList) {
  const std::string list = R"({"jsonrpc":"2.0","id":2,"result":{"tools":[
    {"name":"download_add","description":"Add a download","inputSchema":{"type":"object","properties":{"url":{"type":"string"},"fileName":{},"referrer":{},"saveDir":{},"segments":{},"headers":{},"autoDownload":{}},"required":["url","saveDir",3]}},
    {"name":"download_remove","description":"Remove","inputSchema":{"properties":{"taskId":{},"deleteFiles":{"type":"boolean","description":"delete"}}}},
    {"name":"rss_add","inputSchema":{"properties":{"url":{},"autoDownload":{},"name":{}}}},
    {"name":"rss_remove","inputSchema":{}},
    {"name":"rss_list","title":"Feeds","inputSchema":{"properties":{}}},
    {"name":"system_shutdown"},
    "stray"
  ],"nextCursor":"n\u200b1"}})";
  auto closed = parse(filterResponse(kFilterToolsList, "", list, false, false));
  const json::Value& tools = *closed.Find("result")->Find("tools");
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].Find("description")->text(),
            "Suggest a download to the user. The link is placed in the Deck download center's confirmation queue; "
            "nothing downloads until the user approves it there. Only url, fileName and referrer can be given.");
  EXPECT_EQ(encode(*tools[0].Find("inputSchema")),
            R"({"additionalProperties":false,"properties":{"fileName":{},"referrer":{},"url":{"type":"string"}},"required":["url"],"type":"object"})");
  EXPECT_EQ(tools[1].Find("inputSchema")->Find("properties")->Find("deleteFiles")->Find("description")->text(),
            "Ignored. Deck never deletes downloaded files through this connection; the task is only removed from the list.");
  EXPECT_EQ(tools[2].Find("name")->text(), "rss_list");
  EXPECT_EQ(tools[2].Find("title")->text(), "Feeds");
  EXPECT_EQ(closed.Find("result")->Find("nextCursor")->text(), "n1");

  auto open = parse(filterResponse(kFilterToolsList, "", list, true, true));
  const json::Value& all = *open.Find("result")->Find("tools");
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[1].Find("inputSchema")->Find("properties")->Find("deleteFiles")->Find("description")->text(), "delete");
  EXPECT_EQ(encode(*all[2].Find("inputSchema")), R"({"additionalProperties":false,"properties":{"name":{},"url":{}}})");
  EXPECT_EQ(encode(*all[3].Find("inputSchema")), R"({"additionalProperties":false})");
}

}  // namespace
}  // namespace deck::dlengine::bridge
