#include "gateway/dlpscreen.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audit/audit.h"
#include "base/testutil.h"

namespace deck::gateway {
namespace {

using Json = nlohmann::ordered_json;

struct AuditCall {
  std::string op, path;
  Json details;
  SessionMetadata meta;
};

class Screen : public ::testing::Test {
 protected:
  void SetUp() override {
    scanner = dlp::NewScanner();
    screen.SetDLPScanner(scanner.get());
    screen.SetDLPAuditFn([this](std::string_view op, std::string_view path, const Json& d, const SessionMetadata& m) {
      calls.push_back({std::string(op), std::string(path), d, m});
    });
  }
  std::unique_ptr<dlp::Scanner> scanner;
  DLPScreen screen;
  std::vector<AuditCall> calls;
};

TEST_F(Screen, EmptyBodyIsNotScanned) {
  auto out = screen.applyDLPRequest("", "/v1/chat/completions");
  EXPECT_FALSE(out.blocked);
  EXPECT_TRUE(scanner->RecentHits(0).empty());
}

TEST_F(Screen, PrivateKeyBlocksAndNamesOnlyBlockingRule) {
  const std::string body = "-----BEGIN PRIVATE KEY-----\nmail a.b@example.com";
  auto out = screen.applyDLPRequest(body, "/v1/chat/completions");
  EXPECT_TRUE(out.blocked);
  EXPECT_EQ(out.body, body);
  EXPECT_EQ(out.reason,
            "Kavra Deck blocked this request: matched DLP rule(s) secret.private_key. See Kavra Deck → DLP to "
            "review or adjust the policy.");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "dlp.block");
  EXPECT_EQ(calls[0].details.dump(),
            R"({"path":"/v1/chat/completions","hitCount":2,"patterns":["secret.private_key","pii.email"]})");
  EXPECT_EQ(scanner->RecentHits(0).size(), 2u);
}

TEST_F(Screen, RedactsJWTAndSSN) {
  const std::string body = "t eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcdefghijklmnop ssn 123-45-6789";
  auto out = screen.applyDLPRequest(body, "/v1/messages");
  EXPECT_FALSE(out.blocked);
  EXPECT_NE(out.body, body);
  EXPECT_NE(out.body.find("[REDACTED:secret.jwt]"), std::string::npos);
  EXPECT_NE(out.body.find("[REDACTED:pii.ssn_us]"), std::string::npos);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "dlp.redact");
}

TEST_F(Screen, WarnOnlyReachesTheRing) {
  auto out = screen.applyDLPRequest("write to a.b@example.com", "/v1/chat/completions");
  EXPECT_FALSE(out.blocked);
  EXPECT_EQ(out.body, "write to a.b@example.com");
  EXPECT_EQ(scanner->RecentHits(0).size(), 1u);
  EXPECT_TRUE(calls.empty());
}

TEST_F(Screen, BlockWithoutAuditStillAnswers451) {
  screen.SetDLPAuditFn(nullptr);
  auto out = screen.applyDLPRequest("-----BEGIN RSA PRIVATE KEY-----", "/v1/chat/completions");
  ASSERT_TRUE(out.blocked);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(scanner->RecentHits(0).size(), 1u);
  platform::http::ResponseRecorder w;
  writeDLPBlocked(w, Dialect::kOpenAI, out.reason);
  EXPECT_EQ(w.code(), 451);
  EXPECT_EQ(w.body(), "{\"error\":{\"message\":\"" + out.reason + "\",\"type\":\"dlp_blocked\",\"code\":\"dlp_blocked\"}}");
  platform::http::ResponseRecorder a;
  writeDLPBlocked(a, Dialect::kAnthropic, "r");
  EXPECT_EQ(a.body(), "{\"type\":\"error\",\"error\":{\"type\":\"permission_error\",\"message\":\"r\"}}\n");
  platform::http::ResponseRecorder g;
  writeDLPBlocked(g, Dialect::kGemini, "r");
  EXPECT_EQ(g.code(), 451);
  EXPECT_EQ(g.body(), "{\"error\":{\"code\":451,\"message\":\"r\",\"status\":\"PERMISSION_DENIED\"}}\n");
}

TEST(SessionMeta, Cases) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950E";
  struct Case {
    std::string body, path;
    std::optional<SessionMetadata> want;
  };
  const std::vector<Case> cases = {
      {R"({"metadata":{"user_id":"user_x_claude_y","session_id":"s1"}})", "/v1/chat/completions",
       SessionMetadata{{"conv_tool", "claude"}, {"conv_session_id", "s1"}}},
      {R"({"session_id":")" + uuid + R"("})", "/v1/messages",
       SessionMetadata{{"conv_tool", "claude"}, {"conv_session_id", uuid}}},
      {R"({"session_id":")" + uuid + R"("})", "/v1/chat/completions", SessionMetadata{{"conv_session_id", uuid}}},
      {R"({"message_id":"m1","metadata":{"sessionId":"s2"}})", "/x",
       SessionMetadata{{"conv_session_id", "s2"}, {"conv_message_uuid", "m1"}}},
      {R"({"metadata":{"messageUuid":"m9"}})", "/x", SessionMetadata{{"conv_message_uuid", "m9"}}},
      {R"({"model":"x"})", "/v1/messages", std::nullopt},
      {"not json", "/v1/messages", std::nullopt},
      {R"({"session_id":5})", "/v1/messages", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extractSessionMetadata(c.body, c.path), c.want) << c.body;
}

TEST(AuditFn, RecordsSystemEntryWithMetadata) {
  testutil::TempDir dir;
  auto j = audit::NewJournal(dir.path());
  ASSERT_TRUE(j);
  auto scanner = dlp::NewScanner();
  DLPScreen screen;
  screen.SetDLPScanner(scanner.get());
  screen.SetDLPAuditFn(NewDLPAuditFn(j->get()));
  auto out = screen.applyDLPRequest(R"({"session_id":"s1","x":"-----BEGIN PRIVATE KEY-----"})", "/v1/messages");
  EXPECT_TRUE(out.blocked);
  auto entries = (*j)->List(0, audit::Filter{.operation = "dlp.block"});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].principal, "gateway");
  EXPECT_EQ(entries[0].target, "/v1/messages");
  EXPECT_EQ(entries[0].metadata.at("conv_session_id"), "s1");
  ASSERT_TRUE(entries[0].before);
  EXPECT_EQ((*entries[0].before)["hitCount"], 1);
}

}  // namespace
}  // namespace deck::gateway
