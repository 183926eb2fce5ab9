#include "gateway/reqops.h"

#include <gtest/gtest.h>

#include "base/rawjson.h"
#include "gateway/newturn.h"
#include "gateway/roadkit.h"
#include "translator/anthropic_upstream.h"

namespace deck::gateway {
namespace {

namespace http = platform::http;

TEST(ToolFromUserAgent, Table) {
  struct Case {
    std::string ua, want;
  } cases[] = {
      {"Zero-Claw/1.0", "zeroclaw"},  {"OpenClaw (gemini)", "openclaw"}, {"claude-cli/2.0", "claude"},
      {"GeminiCLI/0.1", "gemini"},    {"Nullclaw_agent", "nullclaw"},   {"pico claw", "picoclaw"},
      {"codex_cli_rs/0.5", "codex"},  {"curl/8", ""},                   {"", ""},
      // Removing separators only applies to the claw family.
      {"cl-aude", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toolFromUserAgent(c.ua), c.want) << c.ua;
}

TEST(CopyRequestHeaders, OnlyTheListedOnesFirstValue) {
  http::Request req;
  req.header.Add("content-type", "application/json");
  req.header.Add("Authorization", "Bearer client-token");
  req.header.Add("Cookie", "a=b");
  req.header.Add("x-stainless-os", "Linux");
  req.header.Add("x-stainless-os", "Other");
  req.header.Add("Accept", "");
  http::Header dst;
  copyRequestHeaders2(dst, req);
  EXPECT_EQ(dst.Get("Content-Type"), "application/json");
  EXPECT_EQ(dst.Values("X-Stainless-Os"), std::vector<std::string>{"Linux"});
  EXPECT_TRUE(dst.Get("Authorization").empty());
  EXPECT_TRUE(dst.Get("Cookie").empty());
  EXPECT_TRUE(dst.Values("Accept").empty());
}

TEST(CopyResponseHeaders, DropsUnlisted) {
  http::ClientResponse resp(http::NewStringBody(""));
  resp.header.Add("content-type", "text/event-stream");
  resp.header.Add("x-ratelimit-remaining-tokens", "99");
  resp.header.Add("Set-Cookie", "s=1");
  http::ResponseRecorder w;
  w.header().Set("Content-Type", "text/plain");
  copyResponseHeaders(w, resp);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.header().Get("X-Ratelimit-Remaining-Tokens"), "99");
  EXPECT_TRUE(w.header().Get("Set-Cookie").empty());
}

TEST(BodyHasTools, Table) {
  EXPECT_TRUE(bodyHasTools(R"({"tools":[{"type":"function"}]})"));
  EXPECT_FALSE(bodyHasTools(R"({"tools":[]})"));
  EXPECT_FALSE(bodyHasTools(R"({"tools":{}})"));
  EXPECT_FALSE(bodyHasTools("not json"));
  EXPECT_FALSE(bodyHasTools(R"([1])"));
}

TEST(EnsureStreamUsage, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"stream":true,"model":"m"})", R"({"model":"m","stream":true,"stream_options":{"include_usage":true}})"},
      {R"({"stream":true,"stream_options":{"include_usage":false,"x":1}})",
       R"({"stream":true,"stream_options":{"include_usage":true,"x":1}})"},
      {R"({"stream":true,"stream_options":null})", R"({"stream":true,"stream_options":{"include_usage":true}})"},
      // Nested member order and number literals stay; <, > and & are escaped.
      {R"({"z":{"b":1,"a":1.50},"stream":true,"m":"<&>"})",
       R"({"m":"\u003c\u0026\u003e","stream":true,"stream_options":{"include_usage":true},"z":{"b":1,"a":1.50}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ensureStreamUsage(c.in), c.want) << c.in;
  for (std::string same : {std::string(R"({"stream": "true"})"), std::string(R"({"stream": false})"),
                           std::string(R"({"model": "m"})"), std::string("not json"), std::string(""),
                           std::string(R"({"stream": true, "stream_options": {"include_usage": true}})")}) {
    EXPECT_EQ(ensureStreamUsage(same), same);
  }
}

TEST(BodyModel, Table) {
  EXPECT_EQ(bodyModel(R"({"model":"gpt-4o"})"), "gpt-4o");
  EXPECT_EQ(bodyModel(R"({"model":3})"), "");
  EXPECT_EQ(bodyModel("{"), "");
}

// The one parse of the chat road reads what each wall read on its own.
TEST(ViewBody, AgreesWithTheSingleReaders) {
  const std::string bodies[] = {
      R"({"model":"gpt-4o","messages":[{"role":"system","content":"s"},{"role":"user","content":"hi"}]})",
      R"({"model":"m","stream":true,"tools":[{"type":"function"}],"messages":[{"role":"assistant"}]})",
      R"({"model":"m","stream":true,"stream_options":{"include_usage":true},"tools":[]})",
      R"({"model":"m","stream":false,"stream_options":{"include_usage":true}})",
      R"({"model":"a","model":"b","stream":"true","tools":{},"messages":[]})",
      R"({"model":3,"messages":[{"role":"user"}],"stream":true,"stream_options":{"include_usage":"yes"}})",
      R"([{"model":"m"}])",
      "not json",
      "",
      // Texts the quick reading leaves to the full parse, and plain ones around them.
      R"({"model":"caf\u00e9","messages":[{"role":"\u0075ser"}]})",
      "{\"model\":\"caf\xc3\xa9\",\"messages\":[{\"r\xc3\xb4le\":1,\"role\":\"user\"}]}",
      R"( { "model" : "m" , "tools" : [ ] , "messages" : [ {"role":"user"} , 7 ] } )",
      R"({"model":"m","tools":[ {} ],"messages":[{"role":"assistant"}],"messages":[{"role":"user","role":"tool"}]})",
      R"({"model":"m","stream":true ,"stream_options":{"include_usage":false,"include_usage":true}})",
      R"({"model":"m","stream":true,"stream_options":[true]})",
      R"({"model":null,"stream":null,"tools":null,"messages":null})",
      R"({"model":"m","messages":[{"role":"user"}],"x":[1,2,})",
  };
  for (const std::string& b : bodies) {
    SCOPED_TRACE(b);
    BodyView v = viewBody(b);
    EXPECT_EQ(v.modelIsString ? v.model : "", bodyModel(b));
    EXPECT_EQ(v.hasTools, bodyHasTools(b));
    EXPECT_EQ(v.newTurn, chatNewTurn(b));
    EXPECT_EQ(v.includeUsage, translator::ChatIncludesUsage(b));
    // The full parse, for what no single reader reads.
    auto full = json::ParseValue(b);
    const bool object = full && full->is_object();
    EXPECT_EQ(v.object, object);
    const json::Value* st = object ? full->FindLast("stream") : nullptr;
    EXPECT_EQ(v.stream, st != nullptr && st->is_bool() && st->boolean());
    const json::Value* m = object ? full->FindLast("model") : nullptr;
    EXPECT_EQ(v.model, m == nullptr ? "" : m->is_string() ? m->text() : std::string(m->raw(b)));
    const std::string ensured = ensureStreamUsage(std::string(b), v);
    EXPECT_EQ(ensured, ensureStreamUsage(std::string(b)));
    EXPECT_EQ(v.includeUsage, translator::ChatIncludesUsage(ensured));
  }
  EXPECT_EQ(viewBody(R"({"model":3})").model, "3");  // forwarding keeps a non-string model's text
}

}  // namespace
}  // namespace deck::gateway
