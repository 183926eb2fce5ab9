/*
 * Checks the webhook rules, the card, the signature and how Deliver reads an answer. The card and
 * signature are tested on the built JSON alone, while the delivery tests post to a local fake
 * server or to a closed address. Failures are compared by their full message, so the wording is
 * part of what is tested.
 */
#include "notify/feishu/feishu.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "notify/wire/fake_server_test_util.h"

namespace deck::notify::feishu {
namespace {

using Json = nlohmann::ordered_json;

// The project name holds characters that need escaping and the body holds markdown that must pass
// through untouched. The fixed time makes the footer predictable.
Event Ev() {
  Event e;
  e.Kind = "tool_stuck";
  e.Severity = "warning";
  e.Title = "T";
  e.Body = "**b**";
  e.Project = "my_proj*[x]";
  e.Tool = "claude";
  e.time = Time::FromCivil({2026, 1, 2, 3, 4, 5, 0}, 3600);
  return e;
}

TEST(FeishuTest, Validate) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"  ", "Feishu webhook URL 必填"},
      {" https://open.feishu.cn/x", "Feishu webhook URL 必须是 https://"},
      {"HTTPS://open.feishu.cn/x", "Feishu webhook URL 必须是 https://"},
      {"http://open.feishu.cn/x", "Feishu webhook URL 必须是 https://"},
      {"https://", ""},
  };
  for (const auto& c : cases) {
    wire::ExpectOutcome(Config{c.url}.Validate(), c.want);
  }
}

TEST(FeishuTest, Card) {
  Json card = buildCard(Ev());
  EXPECT_EQ(card["header"]["template"], "orange");
  EXPECT_EQ(card["header"]["title"]["content"], "T");
  ASSERT_EQ(card["elements"].size(), 3u);
  EXPECT_EQ(card["elements"][0]["text"]["content"], "📂 my\\_proj\\*\\[x]  ·  🔧 claude");
  EXPECT_EQ(card["elements"][1]["text"]["content"], "**b**");
  EXPECT_EQ(card["elements"][2]["tag"], "note");
  EXPECT_EQ(card["elements"][2]["elements"][0]["content"], "tool_stuck · 2026-01-02 03:04:05");

  // Without project, tool and body only the footer is left. Its text is not compared because an
  // unset time is replaced by the current one.
  Event bare;
  bare.Severity = "info";
  bare.Tool = "";
  card = buildCard(bare);
  EXPECT_EQ(card["header"]["template"], "blue");
  ASSERT_EQ(card["elements"].size(), 1u);
  EXPECT_EQ(card["elements"][0]["tag"], "note");

  Event toolOnly;
  toolOnly.Tool = "co_dex";
  EXPECT_EQ(buildCard(toolOnly)["elements"][0]["text"]["content"], "🔧 co\\_dex");
  EXPECT_EQ(headerTemplate("error"), "red");
  EXPECT_EQ(headerTemplate("success"), "green");
}

TEST(FeishuTest, Sign) {
  Json plain = buildPayload(Config{"https://x"}, Ev(), 1700000000);
  EXPECT_FALSE(plain.contains("timestamp"));
  EXPECT_FALSE(plain.contains("sign"));
  Json p = buildPayload(Config{"https://x", "s3cret"}, Ev(), 1700000000);
  EXPECT_EQ(p["msg_type"], "interactive");
  EXPECT_EQ(p["timestamp"], "1700000000");
  // The expected value comes from the same helpers as the code, so this pins how seconds and
  // secret are joined, not the HMAC itself. Its length follows from 32 bytes: 11 groups of 4
  // characters make 44.
  std::string want = StdEncoding.Encode(DigestBytes(HmacSha256("1700000000\ns3cret", "")));
  EXPECT_EQ(p["sign"], want);
  EXPECT_EQ(want.size(), 44u);
}

TEST(FeishuTest, DeliverAnswers) {
  wire::FakeServer hook;
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {200, R"({"code":0,"msg":"success"})", ""},
      {200, R"({"StatusCode":0})", ""},
      {200, R"({"code":19021,"msg":"sign match fail"})", "feishu rejected message (code=19021): sign match fail"},
      {200, "not json", "feishu webhook answer is not JSON"},
      {500, "", "feishu webhook returned HTTP 500"},
  };
  for (const auto& c : cases) {
    // The reply is set before each delivery because one server is used for all the cases.
    hook.replyWith(c.status, c.body);
    wire::ExpectOutcome(New(Config{hook.base() + "hook/TOKEN123", "s"})->Deliver(Context(), Ev()), c.want);
  }
  // The lock is held while the recorded requests are read; index 0 is the one from the first case.
  std::lock_guard lock(hook.mu);
  EXPECT_EQ(hook.paths[0], "/hook/TOKEN123");
  EXPECT_EQ(hook.contentTypes[0], "application/json; charset=utf-8");
  EXPECT_EQ(hook.bodies[0]["card"]["header"]["title"]["content"], "T");
}

TEST(FeishuTest, FailuresNeverQuoteTheAddress) {
  std::string url = wire::FakeServer::closedBase() + "hook/TOKEN123";
  auto r = New(Config{url})->Deliver(Context(), Ev());
  ASSERT_FALSE(r.has_value());
  // Comparing the whole message proves that neither the host nor the token in the path appears in
  // it.
  EXPECT_EQ(r.error().message(), "feishu http: connection refused");
  // A blank URL is refused before any request is made, hence the different message.
  EXPECT_EQ(New(Config{"  "})->Deliver(Context(), Ev()).error().message(), "feishu transport not configured");
}

}  // namespace
}  // namespace deck::notify::feishu
