#include "relay/classifier.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fmt.h"
#include "base/strings.h"

namespace deck::relay {
namespace {

using namespace std::chrono_literals;
using platform::http::Header;
using std::chrono::nanoseconds;

const Time kNow = Time::FromUnix(1700000000);

Header Headers(std::initializer_list<std::pair<std::string, std::string>> fields) {
  Header h;
  for (const auto& [k, v] : fields) h.Add(k, v);
  return h;
}

TEST(RoutingData, EmbeddedTableLoadsWithEveryList) {
  ASSERT_TRUE(InitClassifier());
  auto d = ParseRoutingData(EmbeddedRoutingData());
  ASSERT_TRUE(d) << d.error().what();
  EXPECT_EQ(d->QuotaExhausted.size(), 15u);
  EXPECT_EQ(d->OutOfCredit.size(), 12u);
  EXPECT_EQ(d->RatePace.size(), 16u);
  EXPECT_EQ(d->ModelUnserved.size(), 8u);
  EXPECT_EQ(d->SafetyRefusal.size(), 13u);
  EXPECT_EQ(d->ContextOverflow.size(), 14u);
  EXPECT_EQ(d->RetryAfterHeaders.front(), "retry-after");
  EXPECT_EQ(d->SessionHeaders.front(), "x-session-affinity");
}

TEST(RoutingData, UnparsableTableNamesTheFile) {
  auto d = ParseRoutingData("{\"quotaExhausted\": [");
  ASSERT_FALSE(d);
  EXPECT_TRUE(HasPrefix(d.error().message(), "relay: routing_data.json 解析失败: ")) << d.error().what();
  auto wrong = ParseRoutingData(R"({"ratePace": "x"})");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(HasPrefix(wrong.error().message(), "relay: routing_data.json 解析失败: "));
}

struct Case {
  const char* name;
  int status;
  std::string body;
  const char* kind;
  const char* scope;
  bool sw;
};

TEST(Classify, KindsByStatusAndBodyWords) {
  const Case cases[] = {
      {"ok", 200, "", "", "", false},
      {"redirect", 302, "", "", "", false},
      {"no answer, no error", 0, "", "request_fault", "", false},
      {"429 balance", 429, R"({"error":{"message":"insufficient balance on account"}})", "out_of_credit", "key",
       true},
      {"429 quota", 429, R"({"error":{"message":"You exceeded your monthly quota"}})", "quota_exhausted", "key",
       true},
      {"429 plain", 429, R"({"error":{"message":"slow"}})", "rate_limited", "key", true},
      {"401 quota words", 401, "quota exceeded for this key", "auth_rejected", "key", true},
      {"401 balance words", 401, "insufficient balance", "auth_rejected", "key", true},
      {"403 model not found", 403, "The model gpt-9 was not found", "model_unserved", "model", true},
      {"404 no model words", 404, "no route", "request_fault", "", false},
      {"400 context", 400, "This model's maximum context length is 128000 tokens", "context_overflow", "", false},
      {"400 context and rate", 400, "maximum context length; rate limit reached", "rate_limited", "key", true},
      {"400 content policy", 400, "blocked by content policy", "safety_refusal", "", false},
      {"500 content policy", 500, "blocked by content policy", "server_error", "endpoint", true},
      {"400 content policy and credit", 400, "content policy: billing issue", "out_of_credit", "key", true},
      {"402", 402, "", "out_of_credit", "key", true},
      {"408", 408, "", "server_error", "endpoint", true},
      {"503", 503, "", "server_error", "endpoint", true},
      {"422 unknown model", 422, R"({"detail":"model: unknown"})", "model_unserved", "model", true},
      {"410 retired", 410, "model claude-2 retired", "model_unserved", "model", true},
      {"405 model words", 405, "model not supported", "request_fault", "", false},
      {"403 plain", 403, "forbidden", "auth_rejected", "key", true},
      {"400 rpm", 400, "limit: 60 RPM", "rate_limited", "key", true},
      {"400 rpms word", 400, "harpms", "request_fault", "", false},
      {"400 chinese quota", 400, "今日额度已用完", "quota_exhausted", "key", true},
      {"400 chinese context", 400, "输入超过了模型的最大上下文", "context_overflow", "", false},
  };
  for (const auto& c : cases) {
    Failure f = Classify(c.status, nullptr, c.body, nullptr, kNow);
    EXPECT_EQ(f.Kind, c.kind) << c.name;
    EXPECT_EQ(f.Scope, c.scope) << c.name;
    EXPECT_EQ(f.Switch, c.sw) << c.name;
    EXPECT_EQ(f.Rests(), std::string(c.scope) != "") << c.name;
  }
}

TEST(Classify, MessagesCarryStatusAndFixedTexts) {
  EXPECT_EQ(Classify(0, nullptr, "", nullptr, kNow).Message,
            "请求本身被上游拒绝（HTTP 0）：换渠道不会有帮助，请检查请求内容");
  EXPECT_EQ(Classify(503, nullptr, "", nullptr, kNow).Message, "上游服务暂时不可用（HTTP 503）：稍后会自动重试");
  EXPECT_EQ(Classify(429, nullptr, "", nullptr, kNow).Message,
            "触发了上游限流：这把密钥先休息一会儿，期间改走备用密钥或其他渠道");
  EXPECT_TRUE(Classify(200, nullptr, "", nullptr, kNow).Message.empty());
}

TEST(Classify, TransportErrorHidesQueryAndShortens) {
  Error err("Post \"https://api.example.com/v1/chat?key=secret123&x=1\": dial tcp: connection refused");
  Failure f = Classify(0, nullptr, "", &err, kNow);
  EXPECT_EQ(f.Kind, "transport");
  EXPECT_EQ(f.Scope, "endpoint");
  EXPECT_TRUE(f.Switch);
  EXPECT_EQ(f.Message,
            "连不上这个渠道（Post \"https://api.example.com/v1/chat?…\": dial tcp: connection refused）"
            "：请检查网络与渠道地址，稍后会自动重试");
  EXPECT_EQ(shortErr(std::string(150, 'e')), std::string(100, 'e') + "…");
  EXPECT_EQ(shortErr(std::string(100, 'e')), std::string(100, 'e'));
  // Cut by characters, not bytes.
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "错";
  std::string want;
  for (int i = 0; i < 100; ++i) want += "错";
  EXPECT_EQ(shortErr(wide), want + "…");
  EXPECT_EQ(shortErr("see (http://h/p?a=b) now"), "see (http://h/p?…) now");
}

TEST(Classify, HeaderWaitGoesOnlyToWaitingKinds) {
  Header h = Headers({{"Retry-After", "120"}});
  EXPECT_EQ(Classify(429, &h, "", nullptr, kNow).RetryAfter, 120s);
  EXPECT_EQ(Classify(401, &h, "", nullptr, kNow).RetryAfter, 120s);
  EXPECT_EQ(Classify(503, &h, "", nullptr, kNow).RetryAfter, 120s);
  EXPECT_EQ(Classify(404, &h, "", nullptr, kNow).RetryAfter, 0s);
  EXPECT_EQ(Classify(400, &h, "maximum context length", nullptr, kNow).RetryAfter, 0s);
  EXPECT_EQ(Classify(403, &h, "model not found", nullptr, kNow).RetryAfter, 0s);
}

TEST(Classify, ServerErrorsIgnoreInformationalResetHeaders) {
  // Rate-limit reset headers come with ordinary answers; on a 5xx they must
  // not turn into a wait that rests the channel on its first error.
  Header h = Headers({{"x-ratelimit-reset-requests", "6m0s"}, {"x-ratelimit-reset", "30"}});
  EXPECT_EQ(Classify(500, &h, "", nullptr, kNow).RetryAfter, 0s);
  EXPECT_EQ(Classify(429, &h, "", nullptr, kNow).RetryAfter, 6min);
  h.Add("Retry-After", "7");
  EXPECT_EQ(Classify(502, &h, "", nullptr, kNow).RetryAfter, 7s);
}

TEST(Classify, EscapedChineseMatchesChineseWords) {
  // "余额不足" written as JSON escapes.
  std::string body = R"({"error":{"message":"\u4f59\u989d\u4e0d\u8db3","code":400}})";
  EXPECT_EQ(Classify(400, nullptr, body, nullptr, kNow).Kind, "out_of_credit");
  EXPECT_EQ(bodyWords(body), body + "\n余额不足");
  // Keys, numbers and non-JSON bodies add nothing.
  EXPECT_EQ(bodyWords(R"({"\u4f59":1})"), R"({"\u4f59":1})");
  EXPECT_EQ(bodyWords("plain \\u4f59"), "plain \\u4f59");
}

TEST(Classify, OnlyTheFirst8KiBAreRead) {
  std::string body(9000, 'x');
  body += " rate limit";
  EXPECT_EQ(Classify(400, nullptr, body, nullptr, kNow).Kind, "request_fault");
  EXPECT_EQ(bodyWords(body).size(), 8192u);
}

TEST(ParseWait, Forms) {
  struct W {
    std::string value;
    std::optional<nanoseconds> want;
  };
  const Time ahead = kNow + 30s;
  const W cases[] = {
      {"120", 120s},
      {"1.5", 1500ms},
      {"0", 0s},
      {std::to_string(ahead.Unix()), 30s},
      {std::to_string(kNow.Unix() - 30), std::nullopt},
      {"2m", 120s},
      {"1m30s", 90s},
      {"-5", std::nullopt},
      {"-2m", std::nullopt},
      {"soon", std::nullopt},
      {"1e13", std::nullopt},
      {"NaN", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:50 GMT", 30s},
      {"Tuesday, 14-Nov-23 22:13:50 GMT", 30s},
      {"Tue Nov 14 22:13:50 2023", 30s},
      {"Tue Nov  4 22:13:50 2023", std::nullopt},  // in the past
      {"Tue, 14 Nov 2023 22:12:50 GMT", std::nullopt},
      {"Tue, 31 Nov 2023 22:13:50 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseWait(c.value, kNow), c.want) << c.value;
  }
  ASSERT_TRUE(parseHTTPDate("Sun Nov  6 08:49:37 1994"));
  EXPECT_EQ(FormatRFC3339(*parseHTTPDate("Sun Nov  6 08:49:37 1994")), "1994-11-06T08:49:37Z");
  EXPECT_EQ(FormatRFC3339(*parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT")), "1994-11-06T08:49:37Z");
}

TEST(RetryAfterOf, LargestAcceptedWaitCappedAtEightDays) {
  EXPECT_EQ(RetryAfterOf(nullptr, kNow), 0s);
  Header h = Headers({{"Retry-After", "10"}, {"X-Ratelimit-Reset-Tokens", "40s"}});
  EXPECT_EQ(RetryAfterOf(&h, kNow), 40s);
  Header ignored = Headers({{"retry-after", " soon "}, {"ratelimit-reset", " 3 "}});
  EXPECT_EQ(RetryAfterOf(&ignored, kNow), 3s);
  Header month = Headers({{"Retry-After", std::to_string(30 * 24 * 3600)}});
  EXPECT_EQ(RetryAfterOf(&month, kNow), 192h);
}

TEST(SessionKeyFromHeader, FirstNonBlankHeaderCut) {
  EXPECT_EQ(SessionKeyFromHeader(nullptr), "");
  Header h = Headers({{"X-Session-Affinity", "   "}, {"X-Session-Id", " abc "}});
  EXPECT_EQ(SessionKeyFromHeader(&h), "abc");
  Header under = Headers({{"session_id", "s1"}, {"x-opencode-session", "s2"}});
  EXPECT_EQ(SessionKeyFromHeader(&under), "s1");
  Header longv = Headers({{"x-claude-code-session-id", std::string(300, 'a')}});
  EXPECT_EQ(SessionKeyFromHeader(&longv), std::string(128, 'a'));
  Header none = Headers({{"Authorization", "x"}});
  EXPECT_EQ(SessionKeyFromHeader(&none), "");
}

}  // namespace
}  // namespace deck::relay
