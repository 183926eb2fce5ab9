#include "gateway/requestlog.h"

#include <gtest/gtest.h>

#include "applog/applog.h"
#include "gateway/errors.h"

namespace deck::gateway {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

TEST(RequestLog, OneCompactLineWithoutQueryOrSecrets) {
  RequestMeta m;
  m.AppID = "claude-code";
  m.Model = "claude sonnet\n4";
  m.ServedBy = "primary";
  RequestMeta long_model;
  long_model.AppID = "a\x7f" "b";
  long_model.Model = std::string(200, 'm');
  struct Case {
    std::string path;
    const RequestMeta* meta;
    int status;
    std::string want;
  } cases[] = {
      {"/v1/messages", &m, 200, "gateway: POST /v1/messages app=claude-code model=claude_sonnet_4 channel=primary status=200 42ms"},
      {"/v1beta/models/g:generateContent?key=sk-secret", nullptr, 401,
       "gateway: POST /v1beta/models/g:generateContent app=- model=- channel=- status=401 42ms"},
      {"/v1/chat/completions", &long_model, -1,
       "gateway: POST /v1/chat/completions app=a_b model=" + std::string(96, 'm') + " channel=- status=-1 42ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestLogLine("POST", c.path, c.meta, c.status, 42ms), c.want);
}

TEST(RequestLog, LinesGoToTheProcessLog) {
  std::vector<std::string> lines;
  applog::Sink saved = applog::Output();
  applog::SetOutput([&](std::string_view l) -> Result<void> {
    lines.emplace_back(l);
    return {};
  });
  LogRequest("GET", "/v1/models", nullptr, 404, 3ms);
  applog::SetOutput(saved);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("gateway: GET /v1/models app=- model=- channel=- status=404 3ms"), std::string::npos);
}

TEST(StatusRecorder, KeepsTheFirstStatusAndPassesEverythingOn) {
  http::ResponseRecorder inner;
  StatusRecorder rec(inner);
  EXPECT_EQ(rec.status(), 200);
  rec.header().Set("Retry-After", "2");
  rec.WriteHeader(429);
  rec.WriteHeader(500);
  ASSERT_TRUE(rec.Write("slow"));
  EXPECT_EQ(rec.status(), 429);
  EXPECT_EQ(inner.code(), 429);
  EXPECT_EQ(inner.body(), "slow");
  EXPECT_EQ(inner.result_header().Get("Retry-After"), "2");

  http::ResponseRecorder streamed;
  StatusRecorder flushed(streamed);
  ASSERT_TRUE(flushed.Flush());
  EXPECT_EQ(flushed.status(), 200);
}

TEST(Refusal, EachDialectHasItsOwnShape) {
  EXPECT_EQ(dialectOfPath("/v1/messages"), Dialect::kAnthropic);
  EXPECT_EQ(dialectOfPath("/v1/messages/count_tokens"), Dialect::kAnthropic);
  EXPECT_EQ(dialectOfPath("/v1beta/models/g:streamGenerateContent"), Dialect::kGemini);
  EXPECT_EQ(dialectOfPath("/v1/responses"), Dialect::kOpenAI);
  EXPECT_EQ(dialectOfPath("/v1/chat/completions"), Dialect::kOpenAI);
  struct Case {
    Dialect d;
    int status;
    std::string body;
  } cases[] = {
      {Dialect::kOpenAI, 413, R"({"error":{"message":"too big","type":"request_too_large","code":"request_too_large"}})"},
      {Dialect::kAnthropic, 413, "{\"type\":\"error\",\"error\":{\"type\":\"request_too_large\",\"message\":\"too big\"}}\n"},
      {Dialect::kAnthropic, 503, "{\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":\"too big\"}}\n"},
      {Dialect::kGemini, 429, "{\"error\":{\"code\":429,\"message\":\"too big\",\"status\":\"RESOURCE_EXHAUSTED\"}}\n"},
  };
  for (const auto& c : cases) {
    http::ResponseRecorder w;
    writeRefusal(w, c.d, c.status, "request_too_large", "too big");
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.result_header().Get("Content-Type"), "application/json");
  }
}

}  // namespace
}  // namespace deck::gateway
