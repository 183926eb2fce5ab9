#include "gateway/auth.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "gateway/appauth.h"

namespace deck::gateway {
namespace {

http::Request req(const std::string& target, std::vector<std::pair<std::string, std::string>> headers) {
  http::Request r;
  r.method = "POST";
  r.target = target;
  const auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  for (auto& [k, v] : headers) r.header.Add(k, v);
  return r;
}

TEST(Token, Order) {
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/v1/chat/completions", {{"Authorization", "Bearer tok1 "}}, "tok1"},
      {"/v1/chat/completions", {{"Authorization", "bearer tok1"}, {"x-api-key", "k2"}}, "k2"},
      {"/v1/chat/completions", {{"Authorization", "Bearer    "}, {"x-api-key", " k2 "}}, "k2"},
      {"/v1/chat/completions", {{"Authorization", "Bearer b"}, {"x-api-key", "k2"}}, "b"},
      {"/v1/chat/completions", {{"x-goog-api-key", "g"}}, "g"},
      {"/v1/chat/completions?key=q", {}, ""},
      {"/v1beta/models/gemini-x:generateContent?key=q", {}, "q"},
      {"/v1beta/models/gemini-x:generateContent?key=q", {{"x-goog-api-key", "g"}}, "g"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractClientToken(req(c.target, c.headers)), c.want) << c.target;
}

TEST(Token, ClientKeyNeverLeavesInTheQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"key=sk-client", ""},
      {"alt=sse&key=sk-client", "alt=sse"},
      {"key=a&alt=sse&key=b", "alt=sse"},
      {"%6Bey=sk-client&x=1", "x=1"},        // the same name, escaped
      {"k%65y=sk&api-version=2024", "api-version=2024"},
      {"keys=1&monkey=2&key", "keys=1&monkey=2"},
      {"a=%20b&&c", "a=%20b&c"},           // others untouched, byte for byte
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(stripClientCredentials(in), want) << in;
}

TEST(Identity, HeadersThenRandom) {
  http::Header h;
  h.Set("Idempotency-Key", "   ");
  h.Set("X-Request-Id", " rid-1 ");
  EXPECT_EQ(requestIdentity(h), "rid-1");
  const std::string id = requestIdentity(http::Header{});
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(generateRequestID(), generateRequestID());
  EXPECT_EQ(firstNonEmpty({"", "", "c"}), "c");
}

TEST(AuthFailure, Bodies) {
  struct Case {
    std::string path;
    AuthFailure why;
    std::string body;
  };
  // Every body carries the text as written, so a key's refusal names the page that shows the key.
  const std::string openai = std::string(kMissingKeyOpenAI);
  const std::string anthropic = std::string(kMissingKeyAnthropic);
  const std::string gemini = std::string(kMissingKeyGemini);
  const std::string invalid = std::string(kInvalidKey);
  const std::vector<Case> cases = {
      {"/v1/chat/completions", AuthFailure::kMissingToken,
       R"({"error":{"message":")" + openai + R"(","type":"missing_api_key","code":"missing_api_key"}})"},
      {"/v1/messages", AuthFailure::kUnknownToken,
       R"({"type":"error","error":{"type":"authentication_error","message":")" + invalid + "\"}}\n"},
      {"/v1/messages", AuthFailure::kMissingToken,
       R"({"type":"error","error":{"type":"authentication_error","message":")" + anthropic + "\"}}\n"},
      {"/v1beta/models/gemini-x:generateContent", AuthFailure::kMissingToken,
       R"({"error":{"code":401,"message":")" + gemini + R"(","status":"UNAUTHENTICATED"}})" "\n"},
      {"/v1beta/models/gemini-x:generateContent", AuthFailure::kUnknownToken,
       R"({"error":{"code":401,"message":")" + invalid + R"(","status":"UNAUTHENTICATED"}})" "\n"},
  };
  for (std::string_view text : std::initializer_list<std::string_view>{kMissingKeyOpenAI, kMissingKeyAnthropic, kMissingKeyGemini, kInvalidKey}) {
    EXPECT_NE(text.find("Gateway"), std::string_view::npos) << text;
    EXPECT_EQ(text.find("Connected Apps"), std::string_view::npos) << text;
  }
  for (const auto& c : cases) {
    http::ResponseRecorder w;
    writeAuthFailure(w, c.path, c.why);
    EXPECT_EQ(w.code(), 401);
    EXPECT_EQ(w.body(), c.body) << c.path;
  }
}

TEST(Meta, NewRequestMeta) {
  http::Header h;
  h.Set("Idempotency-Key", "idem");
  const Time now = Time::FromUnix(1700000000);
  auto m = newRequestMeta("app1", now, h, "emp", "cc");
  EXPECT_EQ(m.AppID, "app1");
  EXPECT_EQ(m.StartTime, now);
  EXPECT_EQ(m.RequestID, "idem");
  EXPECT_EQ(m.OwnerEmployeeID, "emp");
  EXPECT_EQ(m.CostCenter, "cc");
  ReqContext ctx;
  EXPECT_EQ(getMeta(ctx), nullptr);
  ctx.meta = std::make_shared<RequestMeta>(m);
  EXPECT_EQ(getMeta(ctx)->AppID, "app1");
}

TEST(BaseURL, Normalize) {
  EXPECT_EQ(NormalizeChannelBaseURL("https://h/v1///"), "https://h");
  EXPECT_EQ(NormalizeChannelBaseURL("https://h/V1"), "https://h/V1");
  EXPECT_EQ(NormalizeChannelBaseURL("https://h/v1/v1"), "https://h/v1");
  EXPECT_EQ(NormalizeChannelBaseURL("https://h/api/"), "https://h/api");
}

TEST(Budget, WarningRecordedOncePerModel) {
  auto g = *budget::New("", nullptr);
  ASSERT_TRUE(g->SetConfig(budget::Config{.Enabled = true, .AmountMonthly = 10}));
  budgetWarnTable table;
  std::vector<std::string> events;
  LifecycleFn hook = [&](std::string_view kind, std::string_view detail) {
    events.push_back(std::string(kind) + "|" + std::string(detail));
  };
  const std::string model = "unpriced-model-zz";
  EXPECT_TRUE(checkBudget(*g, model, table, hook).Allowed);
  EXPECT_TRUE(checkBudget(*g, model, table, hook).Allowed);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(HasPrefix(events[0], "budget-warn|模型 \"unpriced-model-zz\""));
  for (int i = 0; i < 128; ++i) checkBudget(*g, "other-unpriced-" + std::to_string(i), table, hook);
  checkBudget(*g, model, table, hook);
  EXPECT_EQ(events.size(), 1u + 128u + 1u);
}

TEST(Budget, LongModelKeyIsCut) {
  budgetWarnTable table;
  auto g = *budget::New("", nullptr);
  ASSERT_TRUE(g->SetConfig(budget::Config{.Enabled = true, .AmountMonthly = 10}));
  int events = 0;
  LifecycleFn hook = [&](std::string_view, std::string_view) { events++; };
  checkBudget(*g, std::string(200, 'm'), table, hook);
  EXPECT_EQ(events, 1);
  // The key is the first 128 characters and "…": it is already seen.
  EXPECT_FALSE(table.first(std::string(128, 'm') + "…"));
}

TEST(Budget, WallMessageNamesWhatLiftsIt) {
  struct Case {
    std::string reason, want;
  };
  for (const Case& c : {
           Case{"daily token cap reached: 1 / 1",
                "Kavra Deck budget wall: daily token cap reached: 1 / 1. It lifts at local midnight; to go on now, "
                "raise the daily token limit under Usage → Budget settings."},
           Case{"session token cap reached: 5 / 5",
                "Kavra Deck budget wall: session token cap reached: 5 / 5. Reset the session usage or raise the "
                "session token limit under Usage → Budget settings."},
           Case{"今日估算花费已达金额预算 $1.00 / $1.00,03-02 0 点后自动恢复;也可在预算面板调高限额",
                "Kavra Deck budget wall: 今日估算花费已达金额预算 $1.00 / $1.00,03-02 0 点后自动恢复;也可在预算面板调高限额."},
       }) {
    EXPECT_EQ(budgetWallMessage(c.reason), c.want);
  }
  EXPECT_EQ(budgetWallMessage("daily token cap reached: 1 / 1").find("reset"), std::string::npos)
      << "a session reset does not lift the daily cap";
}

TEST(Tables, BalanceLikeAndVersion) {
  EXPECT_TRUE(balanceLike("Insufficient balance on account"));
  EXPECT_TRUE(balanceLike("账户余额不足"));
  EXPECT_TRUE(balanceLike("monthly quota reached"));
  EXPECT_FALSE(balanceLike("quota: rate limit per minute"));
  EXPECT_FALSE(balanceLike("Too many requests"));
  EXPECT_EQ(releaseVersion("v1.2.3"), "1.2.3");
  EXPECT_EQ(releaseVersion("1.2.3-beta.1"), "1.2.3-beta.1");
  EXPECT_EQ(releaseVersion("dev"), "");
}

}  // namespace
}  // namespace deck::gateway
