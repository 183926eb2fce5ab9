/*
 * Drives Check and its helpers against loopback HTTP servers and pins the amounts, the exact user
 * messages and the requests sent. FakeProvider serves canned answers by path and records what
 * arrived, so a test can check the result as well as the number, path and headers of the requests.
 * The tests with dates or timestamps freeze the process-wide clock through ClockGuard. Helpers
 * that need no network, such as normalizeRoot, KindFor, Meets and Trackable, are called directly
 * with small tables of inputs.
 */
#include "provbalance/balance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <stop_token>

#include "base/testutil.h"
#include "platform/http/client_test_util.h"

namespace deck::provbalance {
namespace {

namespace ct = platform::http::clienttest;
using namespace std::chrono_literals;

// A fake provider: answers each path with a fixed status and body and remembers what it got.
struct FakeProvider {
  // Looked up on every request, so a test can change a route between two checks. It is declared
  // before the server, whose handler reads it through `this`, and so is destroyed after it.
  std::map<std::string, std::pair<int, std::string>> routes;
  ct::TestServer server{[this](int fd, const ct::Request& req) {
    // Drops the query so that a URL with dates in it still finds its route. Without a '?', find
    // gives npos and substr keeps the whole path.
    std::string path = req.path.substr(0, req.path.find('?'));
    auto it = routes.find(path);
    if (it == routes.end()) return ct::WriteAll(fd, ct::Response(404, "Not Found", {}, "{}"));
    return ct::WriteAll(fd, ct::Response(it->second.first, "X", {{"Content-Type", "application/json"}},
                                         it->second.second));
  }};
};

// Freezes the clock for one scope. The destructor puts the system clock back even when an ASSERT
// leaves the test early, so the fixed time can't leak into later tests.
class ClockGuard {
 public:
  explicit ClockGuard(Time t) { SetClockForTest([t] { return t; }); }
  ~ClockGuard() { SetClockForTest(nullptr); }
};

struct KindCase {
  std::string kind;
  std::string path;
  std::string body;
  double balance, granted, topped;
  std::string currency;
};

TEST(Check, SevenKindsReadAmountsAndCurrencies) {
  testutil::ScopedTZ tz("UTC");
  ClockGuard clock(Time::FromUnix(1767225600));  // 2026-01-01T00:00:00Z
  // DeepSeek lists USD first, yet the CNY entry must win, with its code upper-cased. Amounts
  // arrive as numbers or as numeric strings. OpenRouter's balance is a difference, 10 - 12.25 =
  // -2.25, and a negative balance still counts as a successful read.
  const std::vector<KindCase> cases = {
      {"deepseek", "/user/balance",
       R"({"is_available":true,"balance_infos":[{"currency":" usd ","total_balance":"3.5"},)"
       R"({"currency":"cny","total_balance":"110.00","granted_balance":"10.00","topped_up_balance":"100.00"}]})",
       110, 10, 100, "CNY"},
      {"moonshot", "/v1/users/me/balance",
       R"({"code":0,"status":true,"data":{"available_balance":49.5,"voucher_balance":"9.5","cash_balance":40}})",
       49.5, 9.5, 40, "CNY"},
      {"siliconflow", "/v1/user/info",
       R"({"code":20000,"status":true,"data":{"totalBalance":"12.5","balance":"2.5","chargeBalance":"10"}})", 12.5,
       2.5, 10, "CNY"},
      {"openrouter", "/api/v1/credits", R"({"data":{"total_credits":10,"total_usage":12.25}})", -2.25, 0, 10, "USD"},
      {"stepfun", "/v1/accounts", R"({"balance":"8","total_voucher_balance":3,"total_cash_balance":5})", 8, 3, 5,
       "CNY"},
      {"aihubmix", "/dashboard/billing/remain", R"({"total_usage":4.75})", 4.75, 0, 0, "USD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    FakeProvider fake;
    fake.routes[c.path] = {200, c.body};
    // The base URL ends in "/v1/" and the key has spaces around it. The request must still go to
    // exactly c.path and carry the trimmed key.
    Result r = Check(Context(), nullptr, c.kind, fake.server.Url("/v1/"), " sk-test-key ");
    EXPECT_TRUE(r.Supported);
    ASSERT_TRUE(r.OK) << r.Err;
    EXPECT_EQ(r.Err, "");
    EXPECT_DOUBLE_EQ(r.Balance, c.balance);
    EXPECT_DOUBLE_EQ(r.Granted, c.granted);
    EXPECT_DOUBLE_EQ(r.Topped, c.topped);
    EXPECT_EQ(r.Currency, c.currency);
    EXPECT_EQ(r.CheckedAt, Time::FromUnix(1767225600));
    auto reqs = fake.server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, c.path);
    EXPECT_EQ(reqs[0].header.Get("Authorization"), "Bearer sk-test-key");
    EXPECT_EQ(reqs[0].header.Get("Accept"), "application/json");
  }
}

// Usage comes in hundredths of a dollar: 50 - 1234 / 100 = 37.66. The date range starts 100 days
// before the local day (2026-01-01 back to 2025-09-23) and ends on the day after it.
TEST(Check, NewAPIAsksUsageOverTheLastHundredDays) {
  testutil::ScopedTZ tz("Asia/Shanghai");
  ClockGuard clock(Time::FromUnix(1767225600));  // 08:00 on 2026-01-01 in Shanghai
  FakeProvider fake;
  fake.routes["/v1/dashboard/billing/subscription"] = {200, R"({"hard_limit_usd":50})"};
  fake.routes["/v1/dashboard/billing/usage"] = {200, R"({"total_usage":1234})"};
  Result r = Check(Context(), nullptr, "newapi", fake.server.Url("/v1"), "sk-relay-key");
  ASSERT_TRUE(r.OK) << r.Err;
  EXPECT_NEAR(r.Balance, 37.66, 1e-9);
  EXPECT_EQ(r.Currency, "USD");
  auto reqs = fake.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/v1/dashboard/billing/usage?end_date=2026-01-02&start_date=2025-09-23");
}

// A limit of 100000000 is read as "no limit". No usage route is set because the usage request must
// not be made. The result stays OK but carries a message, and Trackable refuses it so that the
// placeholder amount never enters the history.
TEST(Check, NewAPIWithoutRealLimitStopsAfterOneRequest) {
  FakeProvider fake;
  fake.routes["/v1/dashboard/billing/subscription"] = {200, R"({"hard_limit_usd":100000000})"};
  Result r = Check(Context(), nullptr, "newapi", fake.server.Url(""), "sk-relay-key");
  ASSERT_TRUE(r.OK);
  EXPECT_EQ(r.Balance, 100000000);
  EXPECT_TRUE(r.Err.starts_with("额度无上限,无法判断真实余额"));
  EXPECT_EQ(fake.server.requests().size(), 1u);
  EXPECT_FALSE(std::get<2>(r.Trackable()));
}

// Each of these inputs is refused before any connection is opened, which the last line checks.
// "custom" is a known kind constant but has no reader in Check.
TEST(Check, UnsupportedKindAndBlankKeySendNothing) {
  FakeProvider fake;
  for (std::string kind : {"", "anthropic", "custom"}) {
    Result r = Check(Context(), nullptr, kind, fake.server.Url(""), "");
    EXPECT_FALSE(r.Supported);
    EXPECT_EQ(r.kind, kind);
    EXPECT_EQ(r.Err, "该渠道暂不支持自动查询余额,请到厂商控制台手动确认余额后再分享");
  }
  Result r = Check(Context(), nullptr, "deepseek", fake.server.Url(""), " \t ");
  EXPECT_TRUE(r.Supported);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Err, "未填写 API Key,无法查询余额:请先在渠道里填好 Key 再重试");
  // A blank base URL is an error here because newapi has no default root to fall back on.
  r = Check(Context(), nullptr, "newapi", "  ", "sk-1");
  EXPECT_TRUE(r.Err.starts_with("缺少 Base URL,无法查询余额"));
  r = Check(Context(), nullptr, "moonshot", "api.moonshot.cn", "sk-1");
  EXPECT_EQ(r.Err, "Base URL 格式不正确:请填写以 http:// 或 https:// 开头的完整地址后重试");
  EXPECT_EQ(fake.server.connections(), 0);
}

TEST(NormalizeRoot, ReducesBaseURLsToTheAPIRoot) {
  struct C {
    std::string kind, in, want;
  };
  // The suffixes come off in a fixed order, "/v1" before "/beta": "/beta/v1/" shrinks to nothing,
  // while "/v1/beta" loses only "/beta" and keeps "/v1". StepFun drops the whole path, but newapi
  // keeps a prefix such as "/base", since a relay may live below one. Query and fragment go, and
  // the scheme is lower-cased.
  const std::vector<C> cases = {
      {"deepseek", "https://api.deepseek.com/beta/v1/", "https://api.deepseek.com"},
      {"deepseek", "https://api.deepseek.com/v1/beta", "https://api.deepseek.com/v1"},
      {"openrouter", "https://openrouter.ai/api/v1", "https://openrouter.ai"},
      {"stepfun", "https://api.stepfun.com/some/deep/path?x=1", "https://api.stepfun.com"},
      {"newapi", " http://relay.test:8080/v1?token=abc#frag ", "http://relay.test:8080"},
      {"newapi", "HTTPS://relay.test/base/v1//", "https://relay.test/base"},
      {"moonshot", "", "https://api.moonshot.cn"},
      {"siliconflow", "", "https://api.siliconflow.cn"},
      {"deepseek", "", "https://api.deepseek.com"},
  };
  for (const auto& c : cases) {
    auto got = normalizeRoot(c.kind, c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // In turn: a scheme other than http or https, no scheme at all, and no host.
  for (std::string bad : {"ftp://relay.test", "relay.test/v1", "https://"}) {
    EXPECT_FALSE(normalizeRoot("newapi", bad)) << bad;
  }
}

struct FailCase {
  std::string name;
  std::string kind;
  std::string path;
  int status;
  std::string body;
  std::string want;  // the message, or its beginning when it ends in "…"
};

TEST(Check, FailuresGiveTheirMessageAndClearAmounts) {
  const std::string missing_tpl = "余额接口响应缺少 %s 字段:厂商接口可能已变更,请到厂商控制台手动查看余额";
  auto missing = [&](std::string f) {
    std::string s = missing_tpl;
    return s.replace(s.find("%s"), 2, f);
  };
  const std::string key_msg =
      "key 无效或没有查询余额的权限:请到厂商控制台核对 API Key 是否正确、未过期且有余额查询权限后重试";
  const std::string bad_json = "余额接口返回的不是有效 JSON:请确认 Base URL 指向厂商官方地址后重试";
  // The 401 case has a readable body, so the status must be judged before the JSON. Null and ""
  // count as a missing field, whereas "lots" or true count as invalid JSON. A failing code or
  // status wins over the data sent with it, but an absent code is no failure: "silicon no total"
  // gets as far as the missing field.
  const std::vector<FailCase> cases = {
      {"401", "aihubmix", "/dashboard/billing/remain", 401, R"({"total_usage":5})", key_msg},
      {"403", "aihubmix", "/dashboard/billing/remain", 403, "", key_msg},
      {"404", "aihubmix", "/dashboard/billing/remain", 404, "",
       "余额接口不存在(HTTP 404):请确认 Base URL 与渠道类型匹配,或到厂商控制台手动查看余额"},
      {"429", "aihubmix", "/dashboard/billing/remain", 429, "", "余额查询过于频繁(HTTP 429):请稍等一分钟后重试"},
      {"302 not followed", "aihubmix", "/dashboard/billing/remain", 302, "",
       "余额接口返回 HTTP 302:请稍后重试,或到厂商控制台手动查看余额"},
      {"500", "aihubmix", "/dashboard/billing/remain", 500, "",
       "余额接口返回 HTTP 500:请稍后重试,或到厂商控制台手动查看余额"},
      {"web page", "aihubmix", "/dashboard/billing/remain", 200, "<html></html>", bad_json},
      {"non-numeric amount", "aihubmix", "/dashboard/billing/remain", 200, R"({"total_usage":"lots"})", bad_json},
      {"amount of wrong type", "stepfun", "/v1/accounts", 200, R"({"balance":true})", bad_json},
      {"null amount", "stepfun", "/v1/accounts", 200, R"({"balance":null})", missing("balance")},
      {"empty amount", "stepfun", "/v1/accounts", 200, R"({"balance":""})", missing("balance")},
      {"negative remainder", "aihubmix", "/dashboard/billing/remain", 200, R"({"total_usage":-1})",
       "这个 Key 没有设置额度上限,厂商只能按 Key 报告它剩余的额度:请到厂商控制台为 Key "
       "设置额度上限,或直接在控制台查看账户总余额"},
      {"no infos", "deepseek", "/user/balance", 200, R"({"is_available":true})", missing("balance_infos")},
      {"other currency", "deepseek", "/user/balance", 200,
       R"({"balance_infos":[{"currency":"EUR","total_balance":"5"}]})",
       "余额接口没有返回人民币或美元余额:请到厂商控制台手动查看余额"},
      {"no total", "deepseek", "/user/balance", 200, R"({"balance_infos":[{"currency":"CNY"}]})",
       missing("total_balance")},
      {"moonshot code", "moonshot", "/v1/users/me/balance", 200,
       R"({"code":1,"data":{"available_balance":5}})",
       "厂商余额接口返回失败状态:请稍后重试,或到厂商控制台手动查看余额"},
      {"silicon status", "siliconflow", "/v1/user/info", 200,
       R"({"code":20000,"status":false,"data":{"totalBalance":5}})",
       "厂商余额接口返回失败状态:请稍后重试,或到厂商控制台手动查看余额"},
      {"moonshot no data", "moonshot", "/v1/users/me/balance", 200, R"({"code":0})", missing("data")},
      {"silicon no total", "siliconflow", "/v1/user/info", 200, R"({"data":{"balance":1}})",
       missing("totalBalance")},
      {"openrouter no usage", "openrouter", "/api/v1/credits", 200, R"({"data":{"total_credits":5}})",
       missing("total_usage")},
      {"newapi usage fails", "newapi", "/v1/dashboard/billing/usage", 500, "",
       "余额接口返回 HTTP 500:请稍后重试,或到厂商控制台手动查看余额"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider fake;
    fake.routes[c.path] = {c.status, c.body};
    // Lets the newapi case get past its first request, so that the failure comes from the usage
    // request. It is set after c.path and would overwrite a case that used this same path.
    fake.routes["/v1/dashboard/billing/subscription"] = {200, R"({"hard_limit_usd":20})"};
    Result r = Check(Context(), nullptr, c.kind, fake.server.Url(""), "sk-k");
    EXPECT_TRUE(r.Supported);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Err, c.want);
    // A failed check must not leave partial amounts behind: in the newapi case the limit of 20 had
    // already been read when the second request failed.
    EXPECT_EQ(r.Balance, 0);
    EXPECT_EQ(r.Currency, "");
    EXPECT_EQ(r.Granted, 0);
    EXPECT_EQ(r.Topped, 0);
  }
}

// The limit is inclusive: kMaxBody bytes still parse, and one byte more is refused.
TEST(Check, BodyLimitIsOneMebibyte) {
  // Builds valid JSON of exactly `size` bytes. Head and tail take 24 + 2 bytes, so 1048576 gets
  // 1048550 fill characters. A size below 26 would wrap around in the unsigned subtraction.
  auto padded = [](size_t size) {
    std::string head = R"({"total_usage":2,"pad":")";
    std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  FakeProvider fake;
  fake.routes["/dashboard/billing/remain"] = {200, padded(1048576)};
  Result r = Check(Context(), nullptr, "aihubmix", fake.server.Url(""), "sk-k");
  EXPECT_TRUE(r.OK) << r.Err;
  EXPECT_EQ(r.Balance, 2);
  fake.routes["/dashboard/billing/remain"] = {200, padded(1048577)};
  r = Check(Context(), nullptr, "aihubmix", fake.server.Url(""), "sk-k");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Err, "余额接口响应过大(超过 1MB),已放弃解析:请确认 Base URL 指向厂商官方地址后重试");
}

// OK says only that the amount could be read. The message marks the account as unusable, so Meets
// refuses even though 50 is well above the minimum of 1, and the amount is not recorded.
TEST(Check, UnavailableDeepSeekAccountReadsButDoesNotMeet) {
  FakeProvider fake;
  fake.routes["/user/balance"] = {
      200, R"({"is_available":false,"balance_infos":[{"currency":"CNY","total_balance":"50"}]})"};
  Result r = Check(Context(), nullptr, "deepseek", fake.server.Url(""), "sk-k");
  ASSERT_TRUE(r.OK);
  EXPECT_EQ(r.Balance, 50);
  EXPECT_EQ(r.Err, "账号不可用(余额不足或账号受限):请到厂商控制台充值或查看账号状态后重试");
  EXPECT_FALSE(Meets(r, 1, 1));
  EXPECT_FALSE(std::get<2>(r.Trackable()));
}

TEST(Check, TransportFailuresAreClassified) {
  // Nothing listens on a port that was just released.
  int port = 0;
  int fd = ct::ListenLoopback(1, &port);
  ASSERT_GE(fd, 0);
  ::close(fd);
  Result r = Check(Context(), nullptr, "aihubmix", "http://127.0.0.1:" + std::to_string(port), "sk-k");
  EXPECT_EQ(r.Err, "无法连接厂商余额接口:请检查网络、代理设置或 Base URL 后重试");

  // Holds the handler without an answer until Open is called. It is declared before the server
  // because the handler uses it by reference.
  ct::Gate release;
  ct::TestServer slow([&](int, const ct::Request&) {
    release.Wait();
    return false;
  });
  r = Check(Context().WithTimeout(200ms), nullptr, "aihubmix", slow.Url(""), "sk-k");
  EXPECT_EQ(r.Err, "查询余额超时:请检查网络或代理设置后重试");

  // The stop is requested before the check starts, so the outcome doesn't depend on timing.
  // Cancelling must give its own message, not the timeout one.
  std::stop_source stop;
  stop.request_stop();
  r = Check(Context(stop.get_token()), nullptr, "aihubmix", slow.Url(""), "sk-k");
  EXPECT_EQ(r.Err, "余额查询已取消:如需结果请重新发起查询");
  // Lets any handler still waiting return before the server is destroyed.
  release.Open();
}

TEST(KindFor, PresetFirstThenHostRules) {
  struct C {
    std::string preset, url, want;
  };
  // A known preset wins over the host, and an unknown one falls through to it. A host matches as
  // itself or as a subdomain: "eu.openrouter.ai" passes, while "notopenrouter.ai" and
  // "openrouter.ai.evil.test" do not. Upper case, a trailing dot and a missing scheme make no
  // difference.
  const std::vector<C> cases = {
      {"deepseek", "", "deepseek"},
      {"kavra", "https://elsewhere.test", "newapi"},
      {"no-such-preset", "https://api.deepseek.com/v1", "deepseek"},
      {"", "https://api.moonshot.ai/v1", "moonshot"},
      {"", "https://api.moonshot.cn", "moonshot"},
      {"", "api.siliconflow.com", "siliconflow"},
      {"", "https://eu.openrouter.ai/api/v1", "openrouter"},
      {"", "https://API.StepFun.AI./v1", "stepfun"},
      {"", "https://aihubmix.com", "aihubmix"},
      {"", "https://relay.kavra.ai/v1", "newapi"},
      {"", "https://openrouter.ai.evil.test", ""},
      {"", "https://notopenrouter.ai", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(KindFor(c.preset, c.url), c.want) << c.preset << " " << c.url;
}

// The arguments are the CNY minimum, then the USD one, and reaching the minimum is enough. With 5
// USD only the second counts, so (100, 5) passes and (1, 5.01) fails. Another currency or a failed
// read never meets, even with minimums of zero.
TEST(Meets, ComparesAgainstTheMinimumOfItsCurrency) {
  Result r;
  r.OK = true;
  r.Balance = 5;
  r.Currency = " usd ";
  EXPECT_TRUE(Meets(r, 100, 5));
  EXPECT_FALSE(Meets(r, 1, 5.01));
  r.Currency = "CNY";
  EXPECT_TRUE(Meets(r, 5, 100));
  r.Currency = "EUR";
  EXPECT_FALSE(Meets(r, 0, 0));
  r.Currency = "CNY";
  r.OK = false;
  EXPECT_FALSE(Meets(r, 0, 0));
}

TEST(Trackable, OnlyPlainBalances) {
  Result r;
  r.OK = true;
  r.Balance = 3;
  r.Currency = "USD";
  EXPECT_EQ(r.Trackable(), std::make_tuple(3.0, std::string("USD"), true));
  r.Parts = {Part{"", "$", 3, false, "$3.00"}};
  EXPECT_TRUE(std::get<2>(r.Trackable()));
  r.Parts[0].Percent = true;
  EXPECT_FALSE(std::get<2>(r.Trackable()));
  // Neither part is a percentage, so it is their number alone that rules the result out: a sum of
  // several terms is not a plain balance.
  r.Parts = {Part{}, Part{}};
  EXPECT_FALSE(std::get<2>(r.Trackable()));
  r.Parts.clear();
  // The parts are cleared first so that only the NaN can cause the refusal.
  r.Balance = NAN;
  EXPECT_FALSE(std::get<2>(r.Trackable()));
}

// Changes the returned list and asks again: the second call must still show the built-in path, so
// callers can edit their list freely.
TEST(Templates, ReturnsACopy) {
  auto t = Templates();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].ID, "newapi-token");
  t[0].Path = "changed";
  EXPECT_EQ(Templates()[0].Path, "$data.total_available / 500000");
}

}  // namespace
}  // namespace deck::provbalance
