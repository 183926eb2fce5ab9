// What every client road answers when the walk over its channels ends on a
// refusal: a rate limit comes back as a rate limit in the caller's dialect
// with the upstream's Retry-After (capped), an overloaded Anthropic upstream
// as 529 to Anthropic clients only, and the request log books the status
// that was sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "gateway/road_fixture_test.h"

namespace deck::gateway {
namespace {

using Json = nlohmann::json;
namespace http = platform::http;

struct RoadCall {
  std::string name;
  std::string target;
  std::string body;
  std::string authHeader;  // the header this dialect's clients send the token in
  std::string dialect;     // "openai", "anthropic" or "gemini"
};

const std::vector<RoadCall>& allRoads() {
  static const std::vector<RoadCall> r = {
      {"chat", "/v1/chat/completions", R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})",
       "Authorization", "openai"},
      {"messages", "/v1/messages", R"({"model":"m1","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})",
       "x-api-key", "anthropic"},
      {"gemini", "/v1beta/models/m1:generateContent", R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})",
       "x-goog-api-key", "gemini"},
      {"responses", "/v1/responses", R"({"model":"m1","input":"hi"})", "Authorization", "openai"},
  };
  return r;
}

class RefusalTest : public testing::RoadFixture {
 protected:
  RefusalTest() : RoadFixture({.appName = "refusals", .instantBackoff = true}) {}

  void refuseWith(int status, std::string retryAfter) {
    up_.answer([status, retryAfter](const testing::Got&, size_t) {
      testing::Answer a{status, R"({"error":{"message":"slow down","type":"requests"}})"};
      if (!retryAfter.empty()) a.header.Set("Retry-After", retryAfter);
      return a;
    });
  }
  http::ResponseRecorder call(const RoadCall& r) {
    const std::string token = r.authHeader == "Authorization" ? "Bearer " + app_.token : app_.token;
    return Send("POST", r.target, r.body, {{r.authHeader, token}, {"Content-Type", "application/json"}});
  }
  // (type or status word, whether the body has the dialect's error shape).
  static std::pair<std::string, bool> errorOf(const std::string& dialect, const std::string& body) {
    auto j = Json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("error")) return {"", false};
    if (dialect == "anthropic") return {j["error"].value("type", ""), j.value("type", "") == "error"};
    if (dialect == "gemini") return {j["error"].value("status", ""), j["error"].contains("code")};
    return {j["error"].value("code", ""), j["error"].contains("message")};
  }
};

TEST_F(RefusalTest, ARateLimitReachesEveryClientAsARateLimitWithRetryAfter) {
  const std::map<std::string, std::string> want = {
      {"openai", "rate_limit_exceeded"}, {"anthropic", "rate_limit_error"}, {"gemini", "RESOURCE_EXHAUSTED"}};
  // The upstream's wait is passed on, capped as the retry policy caps its own.
  for (const auto& [given, told] : std::vector<std::pair<std::string, std::string>>{{"2", "2"}, {"600", "8"}}) {
    refuseWith(429, given);
    for (const auto& r : allRoads()) {
      SCOPED_TRACE(r.name + " Retry-After " + given);
      auto w = call(r);
      EXPECT_EQ(w.code(), 429) << w.body();
      EXPECT_EQ(w.result_header().Get("Retry-After"), told);
      auto [kind, shaped] = errorOf(r.dialect, w.body());
      EXPECT_TRUE(shaped) << w.body();
      EXPECT_EQ(kind, want.at(r.dialect)) << w.body();
      auto recs = records();
      ASSERT_FALSE(recs.empty());
      EXPECT_EQ(recs.front().StatusCode, 429);
    }
  }
}

TEST_F(RefusalTest, ARateLimitWithoutRetryAfterInventsNone) {
  refuseWith(429, "");
  auto w = call(allRoads()[0]);
  EXPECT_EQ(w.code(), 429);
  EXPECT_EQ(w.result_header().Get("Retry-After"), "");
}

TEST_F(RefusalTest, AnOverloadedUpstreamIs529ForAnthropicClientsOnly) {
  refuseWith(529, "3");
  for (const auto& r : allRoads()) {
    SCOPED_TRACE(r.name);
    auto w = call(r);
    if (r.dialect == "anthropic") {
      EXPECT_EQ(w.code(), 529) << w.body();
      EXPECT_EQ(w.result_header().Get("Retry-After"), "3");
      EXPECT_EQ(errorOf(r.dialect, w.body()).first, "overloaded_error") << w.body();
    } else {
      EXPECT_EQ(w.code(), 502) << w.body();
      EXPECT_TRUE(errorOf(r.dialect, w.body()).second) << w.body();
    }
  }
}

TEST_F(RefusalTest, ARelayedBadRequestIsBookedWithItsOwnStatus) {
  up_.json(400, R"({"error":{"message":"bad field","type":"invalid_request_error"}})");
  for (const auto& r : allRoads()) {
    SCOPED_TRACE(r.name);
    auto w = call(r);
    EXPECT_EQ(w.code(), 400) << w.body();
    auto recs = records();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.front().StatusCode, 400);
  }
}

}  // namespace
}  // namespace deck::gateway
