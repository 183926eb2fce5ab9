/*
 * Checks plan lookup, requests, failure messages and the four vendor readers without touching the
 * network. The CheckPlan tests go through Vendor, whose client uses a FakeTransport that returns
 * one canned reply and records the requests, so URL and headers can be inspected afterwards. The
 * reader tests skip HTTP and pass JSON bodies directly to the functions. The last tests cover
 * naming, limits and visibility on hand-built windows.
 */
#include "provbalance/plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "base/testutil.h"
#include "platform/http/client.h"

namespace deck::provbalance {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

// Answers every request from a function, so the vendors' fixed https hosts need no network.
class FakeTransport : public http::Transport {
 public:
  using Answer = std::function<std::tuple<int, std::string, std::string>(const http::ClientRequest&)>;
  explicit FakeTransport(Answer a) : answer_(std::move(a)) {}

  // Records the request before answering, so seen also includes requests whose reply leads to a
  // failure.
  deck::Result<std::unique_ptr<http::ClientResponse>> RoundTrip(const http::ClientRequest& req) override {
    {
      // The lock covers only the recording; the answer function runs outside it and must not
      // depend on this mutex.
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    auto [status, body, location] = answer_(req);
    auto resp = std::make_unique<http::ClientResponse>(http::NewStringBody(body));
    resp->status = status;
    resp->url = req.url;
    // The header is set only for a non-empty location, so ordinary replies carry no redirect
    // target.
    if (!location.empty()) resp->header.Set("Location", location);
    return resp;
  }
  // Returns a copy taken under the lock, which stays valid if more requests arrive later.
  std::vector<http::ClientRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Answer answer_;
  std::mutex mu_;
  std::vector<http::ClientRequest> seen_;
};

// Bundles a client with its fake transport. The transport is shared, so a test can still read the
// recorded requests through it after the client has used it.
struct Vendor {
  std::shared_ptr<FakeTransport> transport;
  HTTPClient client;
  explicit Vendor(int status, std::string body, std::string location = "") {
    // Captures by value, because the answer function is stored and runs after the constructor's
    // parameters are gone.
    transport = std::make_shared<FakeTransport>([=](const http::ClientRequest&) {
      return std::make_tuple(status, body, location);
    });
    client.transport = transport;
  }
};

// The slash is deliberate test data: it makes the escaped form "sk-plan-key%2F9" differ from the
// raw key, so masking of both forms can be checked.
const std::string kKey = "sk-plan-key/9";

// Runs each base URL through lookup and a full check, so the table, the URL that is built and the
// request actually sent have to agree.
TEST(PlanSourceFor, ExactHostsOverHTTPSOn443) {
  struct C {
    std::string base;
    std::string want_url;  // empty: no source
    bool sure = false;
  };
  // Covers a host that also needs a certain path, a base without scheme, a host with capitals,
  // trailing dot and explicit port, and then the rejected forms: plain http, another port, a
  // subdomain, user info and empty text.
  const std::vector<C> cases = {
      {"https://api.kimi.com/v1", ""},
      {"https://api.kimi.com/coding/v1", "https://api.kimi.com/coding/v1/usages", true},
      {"https://open.bigmodel.cn/api/coding/paas/v4", "https://open.bigmodel.cn/api/monitor/usage/quota/limit", true},
      {"https://open.bigmodel.cn/api/paas/v4", "https://open.bigmodel.cn/api/monitor/usage/quota/limit", false},
      {"api.z.ai/api/coding/paas/v4?x=1", "https://api.z.ai/api/monitor/usage/quota/limit", true},
      {"https://API.MiniMaxi.com.:443/v1", "https://api.minimaxi.com/v1/token_plan/remains", false},
      {"https://ollama.com", "https://ollama.com/api/balance", false},
      {"http://ollama.com", ""},
      {"https://ollama.com:8443", ""},
      {"https://eu.ollama.com", ""},
      {"https://user@ollama.com", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto src = planSourceFor(c.base);
    EXPECT_EQ(PlanSupported(c.base), !c.want_url.empty());
    if (c.want_url.empty()) {
      EXPECT_FALSE(src);
      // A null client is acceptable here because an unsupported base returns before the client is
      // used.
      PlanResult r = CheckPlan(Context(), nullptr, c.base, kKey);
      EXPECT_FALSE(r.Supported);
      EXPECT_TRUE(r.Unofficial);
      continue;
    }
    ASSERT_TRUE(src);
    EXPECT_EQ(src->second, c.want_url);
    // One body holds the fields that all four readers need, so the same reply suits whichever
    // vendor the case selects. Kimi needs a real window in it, since its reader rejects a reply
    // without one.
    Vendor v(200, R"({"limits":[{"window":{"duration":5,"timeUnit":"TIME_UNIT_HOUR"},"detail":{"limit":10,"used":1}}],)"
                  R"("success":true,"data":{"limits":[]},"base_resp":{"status_code":0},"included":{}})");
    PlanResult r = CheckPlan(Context(), &v.client, c.base, kKey);
    EXPECT_TRUE(r.Supported);
    EXPECT_EQ(r.Sure, c.sure);
    // Exactly one request is expected: the check neither probes first nor retries.
    ASSERT_EQ(v.transport->seen().size(), 1u);
    EXPECT_EQ(v.transport->seen()[0].url, c.want_url);
  }
}

// Compares the raw Authorization value of one vendor with the Bearer form of another, and checks
// that a blank key sends nothing.
TEST(CheckPlan, KeyIsSentAsTheVendorWants) {
  Vendor zhipu(200, R"({"success":true,"data":{"level":"pro","limits":[]}})");
  // The leading space shows that the key is trimmed before it is sent; the header below must equal
  // the key without it.
  PlanResult r = CheckPlan(Context(), &zhipu.client, "https://open.bigmodel.cn/api/coding/paas/v4", " " + kKey);
  EXPECT_TRUE(r.OK) << r.Err;
  EXPECT_EQ(r.Vendor, "智谱");
  EXPECT_EQ(r.Plan, "pro");
  EXPECT_EQ(zhipu.transport->seen()[0].header.Get("Authorization"), kKey);
  EXPECT_EQ(zhipu.transport->seen()[0].header.Get("Accept"), "application/json");
  EXPECT_FALSE(r.Visible());  // a success without windows

  Vendor minimax(200, R"({"base_resp":{"status_code":0},"model_remains":[]})");
  r = CheckPlan(Context(), &minimax.client, "https://api.minimax.io/v1", kKey);
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(minimax.transport->seen()[0].header.Get("Authorization"), "Bearer " + kKey);

  // The reply does not matter, because the blank key ends the check before a request is made.
  Vendor unused(200, "{}");
  r = CheckPlan(Context(), &unused.client, "https://api.kimi.com/coding/v1", "  ");
  EXPECT_TRUE(r.Supported);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Err, "未填写 API Key,无法查询额度窗口:请先在渠道里填好 Key 再重试");
  EXPECT_TRUE(unused.transport->seen().empty());
  EXPECT_TRUE(r.Visible());  // Kimi coding channels are sure
}

// Compares complete messages, so a change of wording in the source has to be made here too.
TEST(CheckPlan, FailureMessagesMaskTheKey) {
  const std::string base = "https://api.kimi.com/coding/v1";
  struct C {
    int status;
    std::string body;
    std::string location;
    std::string want;
  };
  // The 401 body quotes the key both raw and escaped, and both must turn into ***. The 503 body
  // gives error as a plain string with extra spaces, which are collapsed. The last two cases have
  // status 200 but still fail: one has no usable windows, the other is not JSON.
  const std::vector<C> cases = {
      {401, R"({"error":{"message":"bad key )" + kKey + R"( or sk-plan-key%2F9"}})", "",
       "这个 Key 没有查询套餐额度的权限,或它不是套餐 Key(厂商说明:bad key *** or ***):暂不支持查询,不影响正常使用;"
       "如确认是套餐 Key,请到厂商控制台核对"},
      {404, R"({"msg":"gone"})", "", "厂商的额度接口不存在(HTTP 404)(厂商说明:gone):这是非官方接口,可能已下线,暂不支持查询"},
      {429, R"({"message":"slow down"})", "", "额度查询过于频繁(HTTP 429):请稍等几分钟再刷新"},
      {502, "oops", "", "额度接口返回 HTTP 502:请稍后重试,不影响正常使用"},
      {503, R"({"error":"  busy  now "})", "", "额度接口返回 HTTP 503(厂商说明:busy now):请稍后重试,不影响正常使用"},
      {302, "", "https://evil.test/steal",
       "额度接口把请求重定向到了其他站点,已拒绝跟随(防止 Key 外泄):暂不支持查询,不影响正常使用"},
      {200, R"({"limits":[]})", "",
       "额度接口返回的格式与预期不符(这是厂商未公开的接口,可能已调整):暂不支持查询,不影响正常使用"},
      {200, "not json", "",
       "额度接口返回的格式与预期不符(这是厂商未公开的接口,可能已调整):暂不支持查询,不影响正常使用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Vendor v(c.status, c.body, c.location);
    PlanResult r = CheckPlan(Context(), &v.client, base, kKey);
    EXPECT_TRUE(r.Supported);
    EXPECT_FALSE(r.OK);
    EXPECT_TRUE(r.Windows.empty());
    EXPECT_EQ(r.Err, c.want);
  }
  // This refusal arrives with status 200, so it tests masking on the path through the reader's
  // error and not through the HTTP status.
  Vendor refused(200, R"({"success":false,"msg":"token )" + kKey + R"( expired"})");
  PlanResult r = CheckPlan(Context(), &refused.client, "https://api.z.ai/api/coding/paas/v4", kKey);
  EXPECT_EQ(r.Err, "厂商拒绝了额度查询(token *** expired):暂不支持查询,不影响正常使用;如确认是套餐 Key,请到厂商控制台核对");
}

// Midnight UTC on 1 January 2026. The readers ignore their time argument, so it doubles as the
// value for now and as the expected reset time.
Time reset() { return Time::FromUnix(1767225600); }

TEST(ReadZhipuPlan, WindowsByUnitAndType) {
  // The four entries cover the fallback from number 0 to 5 hours, a percentage above 100, a
  // lower-case type with a negative percentage, and an unknown unit without a percentage. The
  // first two give the same reset time in milliseconds and in seconds.
  std::string body = R"({"success":true,"data":{"level":"lite","limits":[)"
                     R"({"type":"TOKENS_LIMIT","unit":3,"number":0,"percentage":12.5,"nextResetTime":1767225600000},)"
                     R"({"type":"TOKENS_LIMIT","unit":6,"number":1,"percentage":150,"nextResetTime":1767225600},)"
                     R"({"type":"time_limit","unit":5,"number":1,"percentage":-3},)"
                     R"({"type":"OTHER","unit":9}]}})";
  auto got = readZhipuPlan(body, reset());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->plan, "lite");
  ASSERT_EQ(got->windows.size(), 4u);
  const auto& w = got->windows;
  EXPECT_EQ(w[0].ID, "5h");
  EXPECT_EQ(w[0].Name, "5 小时");
  EXPECT_EQ(w[0].SpanSecs, 18000);
  EXPECT_EQ(w[0].Used, 12.5);
  EXPECT_EQ(w[0].ResetsAt, reset());
  EXPECT_EQ(w[1].ID, "7d");
  EXPECT_EQ(w[1].Name, "7 天");
  EXPECT_EQ(w[1].SpanSecs, 604800);
  EXPECT_EQ(w[1].Used, 100);
  EXPECT_EQ(w[1].ResetsAt, reset());
  EXPECT_EQ(w[2].ID, "mcp-month");
  EXPECT_EQ(w[2].Name, "工具调用 · 月");
  EXPECT_TRUE(w[2].Aside);
  EXPECT_EQ(w[2].Used, 0);
  EXPECT_FALSE(w[2].ResetsAt);
  EXPECT_EQ(w[3].ID, "allowance");
  EXPECT_EQ(w[3].Name, "额度");

  // The padding and line break in msg must come out as single spaces, giving "no plan".
  auto refused = readZhipuPlan(R"({"success":false,"msg":"  no \n plan "})", reset());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().vendor);
  EXPECT_EQ(refused.error().msg, "no plan");
  // Without a message the same refusal becomes a shape error.
  EXPECT_FALSE(readZhipuPlan(R"({"success":false})", reset()).error().vendor);
  // A unit given as a string fails the whole reply; this reader does not accept numeric strings
  // there.
  EXPECT_FALSE(readZhipuPlan(R"({"data":{"limits":[{"unit":"3"}]}})", reset()));
}

TEST(ReadKimiPlan, LimitsThenTheWeeklyUsage) {
  // Mixes strings and numbers on purpose. The second entry has no detail and keeps its limit
  // inside window; the third has a limit of 0 and must disappear, which leaves three windows with
  // the weekly usage last.
  std::string body =
      R"({"usage":{"limit":"200","remaining":"50","resetTime":"2026-01-08T00:00:00.5Z"},"limits":[)"
      R"({"window":{"duration":300,"timeUnit":"TIME_UNIT_MINUTE"},"detail":{"limit":100,"used":30,"reset_at":"2026-01-01T05:00:00Z"}},)"
      R"({"window":{"duration":"2","timeUnit":"TIME_UNIT_DAY","limit":100,"remaining":70}},)"
      R"({"window":{"duration":1,"timeUnit":"TIME_UNIT_HOUR"},"detail":{"limit":0,"used":1}}]})";
  auto got = readKimiPlan(body, reset());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->windows.size(), 3u);
  const auto& w = got->windows;
  EXPECT_EQ(w[0].ID, "5h");
  EXPECT_EQ(w[0].Name, "5 小时");
  EXPECT_EQ(w[0].Used, 30);
  EXPECT_EQ(w[0].SpanSecs, 18000);
  EXPECT_EQ(w[0].ResetsAt, Time::FromUnix(1767243600));
  EXPECT_EQ(w[1].ID, "2d");
  // Derived from the remaining amount: 100 minus 70 is 30 used.
  EXPECT_EQ(w[1].Used, 30);
  EXPECT_EQ(w[2].ID, "7d");
  EXPECT_EQ(w[2].Used, 75);
  // The half second in the reply must survive parsing, hence the nanosecond argument.
  EXPECT_EQ(w[2].ResetsAt, Time::FromUnix(1767830400, 500000000));
  // A window without a limit cannot be filled, and with no other window the reply is rejected.
  EXPECT_FALSE(readKimiPlan(R"({"limits":[{"window":{"duration":5}}]})", reset()));
  EXPECT_FALSE(readKimiPlan(R"({"usage":[]})", reset()));
}

TEST(ReadMiniMaxPlan, BucketsCountsAndModels) {
  // The general bucket has a timed interval and an exhausted week. The speech bucket has no times
  // and a count that means remaining. The video bucket and the blank model name must give no
  // windows.
  std::string body = R"({"base_resp":{"status_code":0},"model_remains":[)"
                     R"({"model_name":"general","start_time":1767225600,"end_time":1767243600,)"
                     R"("current_interval_status":1,"current_interval_remaining_percent":80,)"
                     R"("current_interval_total_count":100,"current_interval_usage_count":20,)"
                     R"("current_weekly_status":2,"weekly_end_time":1767830400000},)"
                     R"({"model_name":"speech-2","current_interval_status":1,"current_interval_remaining_percent":20,)"
                     R"("current_interval_total_count":100,"current_interval_usage_count":20,"current_weekly_status":3},)"
                     R"({"model_name":"video","current_interval_status":3,"current_weekly_status":3,)"
                     R"("current_interval_total_count":0,"current_weekly_total_count":0},)"
                     R"({"model_name":"  ","current_interval_status":2}]})";
  auto got = readMiniMaxPlan(body, reset());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->windows.size(), 3u);
  const auto& w = got->windows;
  EXPECT_EQ(w[0].ID, "5h");
  EXPECT_EQ(w[0].Used, 20);
  // Count 20 with 80 percent remaining is read as the used count.
  EXPECT_EQ(w[0].Amount, 20);
  EXPECT_EQ(w[0].Limit, 100);
  EXPECT_FALSE(w[0].Aside);
  EXPECT_EQ(w[1].ID, "7d");
  EXPECT_EQ(w[1].Used, 100);
  // The weekly bucket has an end but no start, so its span is the assumed 7 days.
  EXPECT_EQ(w[1].SpanSecs, 604800);
  EXPECT_EQ(w[1].ResetsAt, Time::FromUnix(1767830400));
  EXPECT_EQ(w[2].ID, "speech-2:allowance");
  EXPECT_EQ(w[2].Name, "Speech-2 · 额度");
  EXPECT_TRUE(w[2].Aside);
  // The same count of 20, now with 20 percent remaining, is read as what is left, so 80 are used.
  EXPECT_EQ(w[2].Amount, 80);

  // At the halfway point both readings give 50. The next calls return nothing: one fits neither
  // reading, one has a count above the total, and one has no total.
  EXPECT_EQ(miniMaxCount(50, 100, 50), 50);
  EXPECT_EQ(miniMaxCount(20, 100, 50), std::nullopt);
  EXPECT_EQ(miniMaxCount(120, 100, 50), std::nullopt);
  EXPECT_EQ(miniMaxCount(20, std::nullopt, 80), std::nullopt);

  auto refused = readMiniMaxPlan(R"({"base_resp":{"status_code":1004,"status_msg":"login fail"}})", reset());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().vendor);
  EXPECT_EQ(refused.error().msg, "login fail");
  // Without base_resp the reply is rejected even though the bucket list itself is well formed.
  EXPECT_FALSE(readMiniMaxPlan(R"({"model_remains":[]})", reset()));
}

TEST(ReadOllamaPlan, SessionWeeklyAndAllowance) {
  // Builds a reply around the included object; extra has to begin with a comma because it is
  // appended right after it.
  auto read = [](std::string included, std::string extra = "") {
    return readOllamaPlan(R"({"included":)" + included + extra + "}", reset());
  };
  // The balance is larger than the allowance, so use is held at 0 instead of turning negative.
  auto got = read(R"({"allowance_usd":20,"balance_usd":25})");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->windows.size(), 1u);
  EXPECT_EQ(got->windows[0].Amount, 0);
  EXPECT_EQ(got->windows[0].Used, 0);
  EXPECT_EQ(got->windows[0].Unit, "USD");

  // The allowance and the weekly percentage are strings here and must be read as numbers. The
  // period lasts 30 days, which turns the allowance into the monthly window.
  got = read(R"({"allowance_usd":"20","balance_usd":5})",
             R"(,"period":{"from":"2026-01-01T00:00:00Z","until":"2026-01-31T00:00:00Z"},)"
             R"("session":{"remaining_percent":90,"resets_at":"2026-01-01T05:00:00Z"},)"
             R"("weekly":{"remaining_percent":"40"},"purchased":{"balance_usd":3})");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->windows.size(), 3u);
  const auto& w = got->windows;
  EXPECT_EQ(w[0].ID, "session");
  EXPECT_EQ(w[0].Name, "会话限额");
  EXPECT_NEAR(w[0].Used, 10, 1e-9);
  EXPECT_EQ(w[0].ResetsAt, Time::FromUnix(1767243600));
  EXPECT_EQ(w[1].ID, "7d");
  EXPECT_EQ(w[1].Used, 60);
  EXPECT_EQ(w[2].ID, "month");
  EXPECT_EQ(w[2].Name, "月度额度");
  EXPECT_EQ(w[2].Amount, 15);
  EXPECT_EQ(w[2].Used, 75);
  EXPECT_EQ(w[2].SpanSecs, 30 * 86400);
  // The purchased balance of 3 makes all three windows side windows.
  for (const auto& x : w) EXPECT_TRUE(x.Aside);

  // Session data alone gives no windows when included is missing, yet the read still succeeds.
  got = readOllamaPlan(R"({"session":{"remaining_percent":1}})", reset());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->windows.empty());
}

TEST(Windows, SanitizeAndUniqueIDs) {
  // A single day stays in hours, two days switch to days, and spare seconds are dropped from a
  // span in minutes.
  EXPECT_EQ(spanName(24h), std::make_pair(std::string("24 小时"), std::string("24h")));
  EXPECT_EQ(spanName(48h), std::make_pair(std::string("2 天"), std::string("2d")));
  EXPECT_EQ(spanName(0s), std::make_pair(std::string("额度"), std::string("allowance")));
  EXPECT_EQ(spanName(90min + 30s), std::make_pair(std::string("90 分钟"), std::string("90m")));

  // One window more than the limit of 24, with the same ID throughout, so cutting the list and
  // numbering repeats are tested together.
  std::vector<PlanWindow> ws(25);
  for (auto& w : ws) w.ID = "5h";
  std::string long_name;
  for (int i = 0; i < 50; ++i) long_name += "名";
  ws[0].Name = long_name;
  ws[0].ResetsAt = Time::FromUnix(0);
  ws[0].Used = 130;
  // One second above the largest span that is kept, so it must be reset to 0.
  ws[0].SpanSecs = 316224001;
  // Amount is not a number while Limit is fine; both are expected to be cleared.
  ws[0].Amount = NAN;
  ws[0].Limit = 5;
  ws[0].Unit = "abcdefghijklmn";
  ws[1].ID = std::string(50, 'i');
  ws[2].ID = "";
  auto out = uniqueIDs(sanitizeWindows(ws));
  ASSERT_EQ(out.size(), 24u);
  EXPECT_EQ(out[0].ID, "5h");
  // Windows 1 and 2 have other IDs, so window 3 is the second "5h" and receives the suffix 2.
  EXPECT_EQ(out[3].ID, "5h-2");
  EXPECT_EQ(out[4].ID, "5h-3");
  EXPECT_EQ(out[1].ID, std::string(48, 'i'));
  EXPECT_EQ(out[2].ID, "w");
  // The test character takes 3 bytes in UTF-8, so 40 runes are 120 bytes. The cut adds an ellipsis
  // beyond the 40 runes.
  EXPECT_EQ(out[0].Name, long_name.substr(0, 40 * 3) + "…");
  EXPECT_EQ(out[5].Name, "额度");
  EXPECT_FALSE(out[0].ResetsAt);
  EXPECT_EQ(out[0].Used, 100);
  EXPECT_EQ(out[0].SpanSecs, 0);
  EXPECT_EQ(out[0].Amount, 0);
  EXPECT_EQ(out[0].Limit, 0);
  EXPECT_EQ(out[0].Unit, "abcdefghijkl…");
}

// Steps through the states in turn: success without and with a window, failure without and with
// sure, and finally an unsupported base, which hides the result even when sure is set.
TEST(PlanResult, Visible) {
  PlanResult r;
  r.Supported = true;
  r.OK = true;
  EXPECT_FALSE(r.Visible());
  r.Windows.push_back(PlanWindow{});
  EXPECT_TRUE(r.Visible());
  r.OK = false;
  r.Windows.clear();
  EXPECT_FALSE(r.Visible());
  r.Sure = true;
  EXPECT_TRUE(r.Visible());
  r.Supported = false;
  EXPECT_FALSE(r.Visible());
}

}  // namespace
}  // namespace deck::provbalance
