#include "gateway/quirks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "gateway/fake_upstream_test.h"

namespace deck::gateway {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Answer;
using testing::Got;
using testing::Upstream;
using ns = std::chrono::nanoseconds;

constexpr const char* kChat = R"({"model":"claude-x","messages":[{"role":"user","content":"hi"}]})";
constexpr const char* kAnthropicOK =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[{"type":"text","text":"hello"}],)"
    R"("stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":1}})";

// Rewrites one origin to the loopback fake and keeps the URLs asked for.
class originRewrite final : public http::Transport {
 public:
  originRewrite(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}
  Result<std::unique_ptr<http::ClientResponse>> RoundTrip(const http::ClientRequest& req) override {
    {
      std::lock_guard l(mu_);
      urls_.push_back(req.url);
    }
    http::ClientRequest copy = req;
    if (copy.url.starts_with(from_)) copy.url = to_ + copy.url.substr(from_.size());
    return http::DefaultTransport()->RoundTrip(copy);
  }
  std::vector<std::string> urls() {
    std::lock_guard l(mu_);
    return urls_;
  }

 private:
  std::string from_, to_;
  std::mutex mu_;
  std::vector<std::string> urls_;
};

class QuirksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = upstreamTimings();
    upstreamTimings().sleep = [](const std::stop_token&, ns) -> Result<void> { return {}; };
    now = Time::FromUnix(1'800'000'000);
    up.setClockForTest([this] { return now; });
  }
  void TearDown() override { upstreamTimings() = saved_; }

  Forwarder forwarder() {
    Forwarder f{.chain = &walk, .transport = transport, .upstreamRetries = -1};
    f.up = &up;
    f.lifecycle = [this](std::string_view kind, std::string_view detail) {
      heals.push_back(std::string(kind) + ": " + std::string(detail));
    };
    f.budget = budget;
    return f;
  }
  Result<WalkResult> forward(const FallbackEntry& e, const std::string& body = kChat,
                             std::shared_ptr<const NativeAnthropic> native = nullptr) {
    ReqContext ctx;
    ctx.native = std::move(native);
    http::Header h;
    h.Set("Content-Type", "application/json");
    return forwardUpstream(forwarder(), ctx, "POST", "/v1/chat/completions", "", body, h, {e});
  }
  static std::string read(Result<WalkResult>& r) { return r->resp->ReadAll().value_or("<read failed>"); }

  FallbackChain walk;
  upstreamState up;
  Time now;
  std::shared_ptr<http::Transport> transport;
  BudgetRectifier budget;
  std::vector<std::string> heals;
  UpstreamTimings saved_;
};

bool both(const Got& g) { return !g.header.Get("X-Api-Key").empty() && !g.header.Get("Authorization").empty(); }

TEST_F(QuirksTest, TwoHeaderRefusalIsHealedAndLearnedForADay) {
  Upstream u([](const Got& g, size_t) {
    if (both(g))
      return Answer{401, R"({"type":"error","error":{"type":"authentication_error","message":"x-api-key and )"
                         R"(Authorization headers cannot both be present"}})"};
    return Answer{200, kAnthropicOK};
  });
  FallbackEntry e{.Name = "anth", .URL = u.url() + "/", .Token = "sk-1", .Protocol = "anthropic", .ID = "a1"};
  auto r = forward(e);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->resp->status, 200);
  EXPECT_THAT(read(r), HasSubstr(R"("content":"hello")"));
  auto got = u.got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(both(got[0]));
  EXPECT_EQ(got[1].header.Get("X-Api-Key"), "sk-1");
  EXPECT_EQ(got[1].header.Get("Authorization"), "");
  EXPECT_THAT(heals, ElementsAre("upstream-heal: 127.0.0.1 不接受同时携带两种鉴权头,已改为单头并记住"));

  // The next request starts with the single header, for 24 hours.
  u.clear();
  now += 24h;
  ASSERT_TRUE(forward(e));
  got = u.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.Get("X-Api-Key"), "sk-1");
  EXPECT_EQ(got[0].header.Get("Authorization"), "");

  u.clear();
  now += 1s;
  ASSERT_TRUE(forward(e));
  got = u.got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(both(got[0]));
}

TEST_F(QuirksTest, TwoHeaderRefusalThatNoSingleHeaderFixesPassesTheFirstRefusalOn) {
  Upstream u([](const Got& g, size_t) {
    if (both(g)) return Answer{401, R"({"error":{"message":"x-api-key 与 authorization 不能同时使用"}})"};
    return Answer{401, R"({"error":{"message":"invalid key"}})"};
  });
  attemptSpec spec{.method = "POST", .path = "/v1/messages", .baseURL = u.url(), .body = "{}", .key = "sk-1"};
  spec.header.Set("X-Api-Key", "sk-1");
  attemptOutcome o = tryEndpoint(forwarder(), std::stop_token(), spec, 0, 0);
  EXPECT_EQ(u.got().size(), 3u);  // both headers, X-Api-Key only, Bearer only
  EXPECT_EQ(u.got()[2].header.Get("X-Api-Key"), "");
  EXPECT_THAT(heals, IsEmpty());
  EXPECT_FALSE(up.authModes.get(u.url()));
  EXPECT_EQ(spec.auth, authMode::kDefault);
  // The caller sees the first refusal, not one of the resends'.
  ASSERT_TRUE(o.resp);
  EXPECT_EQ(o.resp->status, 401);
  EXPECT_THAT(o.body, HasSubstr("不能同时使用"));
  EXPECT_THAT(o.resp->ReadAll().value(), HasSubstr("不能同时使用"));
}

TEST_F(QuirksTest, CodingPlanKeyMovesToThePlanPathPerKey) {
  Upstream u([](const Got& g, size_t) {
    if (g.target.starts_with("/api/coding/paas/v4/")) {
      if (g.header.Get("Authorization") == "Bearer plan-key")
        return Answer{200, R"({"id":"c","object":"chat.completion","choices":[]})"};
      return Answer{401, R"({"error":{"code":"1000","message":"身份验证失败"}})"};
    }
    return Answer{429, R"({"error":{"code":"1113","message":"余额不足或无可用资源包,请充值。"}})"};
  });
  auto rw = std::make_shared<originRewrite>("https://open.bigmodel.cn", u.url());
  transport = rw;
  FallbackEntry plan{.Name = "glm", .URL = "https://open.bigmodel.cn/api/paas/v4", .Token = "plan-key", .ID = "g"};
  auto r = forward(plan, R"({"model":"glm-4.6","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->resp->status, 200);
  EXPECT_THAT(rw->urls(), ElementsAre("https://open.bigmodel.cn/api/paas/v4/v1/chat/completions",
                                      "https://open.bigmodel.cn/api/coding/paas/v4/v1/chat/completions"));
  EXPECT_THAT(heals, ElementsAre("upstream-heal: open.bigmodel.cn "
                                 "的按量端点拒绝了该密钥,编码套餐端点接受,已改走套餐端点并记住"));

  // Same key: straight to the plan path. Another key: the pay path first,
  // and when the plan path refuses it too the refusal carries the hint.
  auto rw2 = std::make_shared<originRewrite>("https://open.bigmodel.cn", u.url());
  transport = rw2;
  ASSERT_TRUE(forward(plan));
  FallbackEntry other = plan;
  other.Token = "pay-key";
  auto hinted = forward(other);
  ASSERT_TRUE(hinted) << hinted.error().message();
  EXPECT_THAT(rw2->urls(), ElementsAre("https://open.bigmodel.cn/api/coding/paas/v4/v1/chat/completions",
                                       "https://open.bigmodel.cn/api/paas/v4/v1/chat/completions",
                                       "https://open.bigmodel.cn/api/coding/paas/v4/v1/chat/completions"));
  EXPECT_EQ(hinted->resp->status, 429);
  auto body = json::ParseValue(read(hinted));
  ASSERT_TRUE(body);
  const std::string msg = body->Find("error")->Find("message")->text();
  EXPECT_EQ(msg,
            "余额不足或无可用资源包,请充值。 — "
            "该密钥所属账户没有可用的按量余额(https://open.bigmodel.cn/api/paas/v4),而编码套餐端点(https://"
            "open.bigmodel.cn/api/coding/paas/v4)也没有接受它(401 身份验证失败)。若这是编码套餐的密钥:请把该渠道的地址改为 "
            "https://open.bigmodel.cn/api/coding/paas/v4,并到 open.bigmodel.cn "
            "确认套餐仍在有效期;若这是按量计费的密钥:请到 open.bigmodel.cn 充值后再试。");
  EXPECT_EQ(body->Find("error")->Find("code")->text(), "1113");
}

TEST_F(QuirksTest, UnionToolRootsAreFoldedAndRememberedForTheModel) {
  const std::string body =
      R"({"model":"GLM-X","messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":)"
      R"({"name":"f","parameters":{"anyOf":[{"type":"object","properties":{"a":{"type":"string"}}},)"
      R"({"type":"object","properties":{"b":{"type":"string"}}}]}}}]})";
  Upstream u([](const Got& g, size_t) {
    if (g.body.find("anyOf") != std::string::npos)
      return Answer{400, R"({"error":{"message":"Invalid schema: tool parameter root must be an object type"}})"};
    return Answer{200, R"({"id":"c","object":"chat.completion","choices":[]})"};
  });
  FallbackEntry e{.Name = "o", .URL = u.url(), .Token = "k", .ID = "o"};
  auto r = forward(e, body);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->resp->status, 200);
  ASSERT_EQ(u.got().size(), 2u);
  EXPECT_THAT(heals, ElementsAre("upstream-heal: 127.0.0.1 拒绝联合类型的工具参数,已折叠为对象根并记住该模型"));
  EXPECT_TRUE(up.foldRoots.get(learnedKey(u.url(), "glm-x")));

  u.clear();
  ASSERT_TRUE(forward(e, body));
  ASSERT_EQ(u.got().size(), 1u);
  EXPECT_EQ(u.got()[0].body.find("anyOf"), std::string::npos) << u.got()[0].body;
}

TEST_F(QuirksTest, NativeThinkingSignaturesAreDroppedOnceAndNotLearned) {
  auto native = std::make_shared<NativeAnthropic>();
  native->body =
      R"({"model":"claude-x","max_tokens":100,"messages":[{"role":"user","content":"hi"},{"role":"assistant",)"
      R"("content":[{"type":"thinking","thinking":"hm","signature":"abc"},{"type":"text","text":"ok"}]},)"
      R"({"role":"user","content":"more"}]})";
  Upstream u([](const Got& g, size_t) {
    if (g.body.find(R"("thinking")") != std::string::npos)
      return Answer{400, R"({"type":"error","error":{"type":"invalid_request_error","message":)"
                         R"("messages.1.content.0: Invalid `signature` in `thinking` block"}})"};
    return Answer{200, kAnthropicOK};
  });
  FallbackEntry e{.Name = "a", .URL = u.url(), .Token = "k", .Protocol = "anthropic", .ID = "a"};
  auto r = forward(e, kChat, native);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read(r), kAnthropicOK);  // a native answer is not converted
  ASSERT_EQ(u.got().size(), 2u);
  EXPECT_EQ(u.got()[0].target, "/v1/messages");
  EXPECT_THAT(heals, ElementsAre("upstream-heal: 127.0.0.1 不接受历史里的思考块(签名对不上),已去掉历史思考块重试"));
  u.clear();
  ASSERT_TRUE(forward(e, kChat, native));
  EXPECT_EQ(u.got().size(), 2u);
}

TEST_F(QuirksTest, RefusedThinkingBudgetIsRewrittenOnceWithoutARecord) {
  budget.should = [](std::string_view text) { return text.find("budget_tokens") != std::string_view::npos; };
  budget.rectify = [](std::string_view) { return std::pair<std::string, bool>(R"({"rectified":true})", true); };
  auto native = std::make_shared<NativeAnthropic>();
  native->body = R"({"model":"claude-x","max_tokens":10,"thinking":{"type":"enabled","budget_tokens":9000}})";
  Upstream u([](const Got&, size_t i) {
    if (i == 0) return Answer{400, R"({"error":{"message":"thinking.budget_tokens must be less than max_tokens"}})"};
    return Answer{200, kAnthropicOK};
  });
  FallbackEntry e{.Name = "a", .URL = u.url(), .Token = "k", .Protocol = "anthropic", .ID = "a"};
  ASSERT_TRUE(forward(e, kChat, native));
  ASSERT_EQ(u.got().size(), 2u);
  EXPECT_EQ(u.got()[1].body, R"({"rectified":true})");
  EXPECT_THAT(heals, IsEmpty());
}

TEST_F(QuirksTest, ReasoningEffortIsDroppedAndLearnedOnlyWhenTheFieldIsRefused) {
  struct Case {
    std::string refusal;
    bool learned;
    std::string record;
  };
  const std::vector<Case> cases{
      {"reasoning_effort must be one of low, medium, high", false,
       "upstream-heal: 127.0.0.1 不接受这次的 reasoning_effort 取值,已去掉该字段重试(不记忆)"},
      {"Unrecognized request argument supplied: reasoning_effort", true,
       "upstream-heal: 127.0.0.1 拒绝 reasoning_effort 字段,已去掉重试并记住该模型"},
  };
  const std::string body = R"({"model":"M1", "reasoning_effort":"max", "messages":[]})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    heals.clear();
    Upstream u([&](const Got& g, size_t) {
      if (g.body.find("reasoning_effort") != std::string::npos)
        return Answer{400, R"({"error":{"message":")" + c.refusal + R"("}})"};
      return Answer{200, "{}"};
    });
    FallbackEntry e{.Name = "o", .URL = u.url(), .Token = "k", .ID = "o"};
    ASSERT_TRUE(forward(e, body));
    ASSERT_EQ(u.got().size(), 2u);
    EXPECT_EQ(u.got()[1].body, R"({"model":"M1", "messages":[]})");
    EXPECT_THAT(heals, ElementsAre(c.record));
    u.clear();
    ASSERT_TRUE(forward(e, body));
    EXPECT_EQ(u.got().size(), c.learned ? 1u : 2u);
  }
}

TEST_F(QuirksTest, AnthropicChannelsNeverDropReasoningEffort) {
  Upstream u([](const Got&, size_t) { return Answer{400, R"({"error":{"message":"reasoning_effort unknown"}})"}; });
  FallbackEntry e{.Name = "a", .URL = u.url(), .Token = "k", .Protocol = "anthropic", .ID = "a"};
  auto native = std::make_shared<NativeAnthropic>();
  native->body = R"({"model":"claude-x","reasoning_effort":"high","messages":[]})";
  (void)forward(e, kChat, native);
  EXPECT_EQ(u.got().size(), 1u);
}

TEST(LearnedMap, KeepsADayAndMakesRoomOldestFirst) {
  learnedMap<bool> m;
  Time now = Time::FromUnix(1'000'000);
  m.now = [&] { return now; };
  for (int i = 0; i < 256; ++i) {
    m.put("k" + std::to_string(i), true);
    now += 1s;
  }
  m.put("k0", true);  // an existing key is renewed, nothing dropped
  EXPECT_EQ(m.size(), 256u);
  m.put("new", true);  // none is a day old: the oldest (k1) goes
  EXPECT_EQ(m.size(), 256u);
  EXPECT_FALSE(m.get("k1"));
  EXPECT_TRUE(m.get("k0"));

  now += 24h - 200s;  // k2..k55 are now more than a day old
  m.put("newer", true);
  EXPECT_EQ(m.size(), 256u - 54u + 1u);
  EXPECT_FALSE(m.get("k55"));
  EXPECT_TRUE(m.get("k56"));

  learnedMap<int> t;
  Time at = Time::FromUnix(5);
  t.now = [&] { return at; };
  t.put("x", 7);
  at += 24h;
  EXPECT_EQ(t.get("x"), 7);
  at += 1s;
  EXPECT_FALSE(t.get("x"));
  EXPECT_EQ(t.size(), 0u);
}

TEST(QuirkWords, Recognisers) {
  EXPECT_TRUE(bothAuthRefused(R"({"error":"X-Api-Key and Authorization are mutually exclusive"})"));
  EXPECT_TRUE(bothAuthRefused("x-api-key 和 authorization 只能使用一个"));
  EXPECT_FALSE(bothAuthRefused("x-api-key cannot both be empty"));  // no authorization
  EXPECT_FALSE(bothAuthRefused("x-api-key and authorization: invalid"));

  EXPECT_EQ(refusalCode(R"({"error":{"code":1113}})"), "1113");
  EXPECT_EQ(refusalCode(R"({"code":"1113","error":{"message":"m"}})"), "1113");
  EXPECT_EQ(refusalCode("not json"), "");

  EXPECT_TRUE(hasPathPrefix("/api/paas/v4", "/api/paas/v4"));
  EXPECT_TRUE(hasPathPrefix("/x/api/paas/v4/chat", "/api/paas/v4"));
  EXPECT_FALSE(hasPathPrefix("/api/paas/v42", "/api/paas/v4"));
  EXPECT_EQ(swapToPlanPath("https://OPEN.bigmodel.cn:443/api/paas/v4/chat/completions?a=1"),
            "https://OPEN.bigmodel.cn:443/api/coding/paas/v4/chat/completions?a=1");
  EXPECT_EQ(swapToPlanPath("https://api.z.ai/api/paas/v4/chat"), "https://api.z.ai/api/coding/paas/v4/chat");
  EXPECT_EQ(swapToPlanPath("https://example.com/api/paas/v4/chat"), "https://example.com/api/paas/v4/chat");

  EXPECT_EQ(withMessage("oops", "m"), R"({"error":{"message":"m"}})");
  EXPECT_EQ(withMessage(R"({"z":1,"error":"s","a":"<"})", "m"), R"({"a":"\u003c","error":{"message":"m"},"z":1})");

  EXPECT_TRUE(effortRefused("Reasoning Effort not supported"));
  EXPECT_TRUE(effortFieldRejected("unknown field reasoning_effort"));
  EXPECT_FALSE(effortFieldRejected("invalid value for reasoning_effort"));

  EXPECT_EQ(removeTopLevel(R"({"a":1, "reasoning_effort":"x" ,"b":2})", "reasoning_effort"), R"({"a":1, "b":2})");
  EXPECT_EQ(removeTopLevel(R"({"a":1,"reasoning_effort":"x"})", "reasoning_effort"), R"({"a":1})");
  EXPECT_EQ(removeTopLevel(R"({"reasoning_effort":"x"})", "reasoning_effort"), "{}");
  EXPECT_EQ(removeTopLevel(R"({"a":{"reasoning_effort":1}})", "reasoning_effort"), std::nullopt);

  EXPECT_EQ(keyFingerprint("sk"), Sha256Hex("sk").substr(0, 12));
}

}  // namespace
}  // namespace deck::gateway
