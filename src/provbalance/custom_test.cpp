/*
 * Tests custom balance queries from URL validation through to the finished result. The CheckCustom
 * tests run against local servers that record their requests, so they can assert what was sent,
 * and that nothing was sent when a check fails early. EvalPath, ValidateCustomURL and the two
 * small lookups are called directly, without a server. Error texts are mostly compared in full, so
 * rewording a message in the implementation means changing it here as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/client_test_util.h"
#include "provbalance/balance.h"

namespace deck::provbalance {
namespace {

namespace ct = platform::http::clienttest;

// Holds a space, a slash, a plus and an ampersand, each of which must change when escaped for a
// query. Its space is single, so the key survives white-space collapsing and can still be found
// for masking.
const std::string kKey = "sk-secret key/+&";
const std::string kCrossHost =
    "余额接口把请求重定向到了其他站点,已拒绝跟随(防止 Key 外泄):请把查询地址改成最终的真实地址后重试";

// Gives the same answer to every request. The lambda copies status and body because it outlives
// this call.
ct::TestServer answering(int status, std::string body) {
  return ct::TestServer([status, body](int fd, const ct::Request&) {
    return ct::WriteAll(fd, ct::Response(status, "X", {}, body));
  });
}

TEST(ValidateCustomURL, RefusesURLsThatCouldCarryTheKeyElsewhere) {
  struct C {
    std::string url, base, want;  // want empty: accepted
  };
  const std::string host_msg_tpl =
      "余额查询地址的主机(%s)与渠道自己的主机(%s)不一致:为防止 Key 被发往别处,只允许渠道自己的主机。请改用渠道自己主机下的地址";
  // Fills the two "%s" in turn: once the first is replaced, the next find lands on the second.
  auto host_msg = [&](std::string a, std::string b) {
    std::string s = host_msg_tpl;
    s.replace(s.find("%s"), 2, a);
    s.replace(s.find("%s"), 2, b);
    return s;
  };
  const std::vector<C> cases = {
      {"https://relay.test/api/usage/token?key={key}", "https://relay.test/v1", ""},
      {"https://Relay.Test./x", "relay.test", ""},
      {"http://127.0.0.1:9000/x", "http://127.0.0.1:9000", ""},
      {"http://localhost:9000/x", "http://localhost:9000/v1", ""},
      {"  ", "https://relay.test",
       "还没有填写余额查询地址:请填写以 https:// 开头的完整地址,或点「套用模板」"},
      {"https://relay.test/" + std::string(2049 - 19, 'a'), "https://relay.test", "余额查询地址过长:请检查是否粘贴错了"},
      {"https://:8443/x", "https://relay.test",
       "余额查询地址格式不正确:请填写完整地址,如 https://relay.example.com/api/usage/token"},
      {"relay.test/x", "https://relay.test",
       "余额查询地址格式不正确:请填写完整地址,如 https://relay.example.com/api/usage/token"},
      {"https://u:p@relay.test/x", "https://relay.test", "余额查询地址里不能带账号口令(user:pass@):请去掉后重试"},
      {"http://relay.test/x", "https://relay.test",
       "余额查询地址必须用 https(只有本机地址可用 http):请改成 https:// 后重试,避免 Key 明文传输"},
      {"ftp://relay.test/x", "https://relay.test", "余额查询地址必须以 https:// 开头:请检查后重试"},
      {"https://relay.test/{key}/x", "https://relay.test",
       "{key} 占位符只能写在查询参数里(如 ?key={key}),不能放在路径或域名中"},
      {"http://relay.test/{key}", "https://relay.test",
       "余额查询地址必须用 https(只有本机地址可用 http):请改成 https:// 后重试,避免 Key 明文传输"},
      {"https://relay.test/x", "",
       "这个渠道还没有填写 Base URL,无法确认查询地址属于它:请先补全渠道的 Base URL 再配置余额查询"},
      {"https://api.relay.test/x", "relay.test", host_msg("api.relay.test", "relay.test")},
      {"https://relay.test:8443/x", "relay.test",
       "余额查询地址的端口(8443)与渠道自己的端口(443)不一致:为防止 Key 被发往别的服务,请改用渠道 Base URL 相同端口下的地址"},
  };
  for (const auto& c : cases) {
    auto got = ValidateCustomURL(c.url, c.base);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.url << ": " << (got ? "" : got.error().Msg);
    } else {
      // Must be an ASSERT, since reading error() on an accepted URL would be invalid.
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().Msg, c.want) << c.url;
    }
  }
  // 2,048 bytes is still accepted.
  EXPECT_TRUE(ValidateCustomURL("https://relay.test/" + std::string(2048 - 19, 'a'), "https://relay.test"));
}

TEST(CheckCustom, PlaceholderPutsTheEscapedKeyInTheQueryAndNoAuthorization) {
  struct C {
    std::string query;
    std::string want_target;  // after the server's path
    std::string want_auth;
  };
  // The space becomes "+", "/" becomes %2F, "+" becomes %2B and "&" becomes %26.
  const std::string escaped = "sk-secret+key%2F%2B%26";
  // The first two rows cover all three placeholder spellings and expect no Authorization header.
  // {KEY} is not recognised, so it stays in the target and the key goes in the header, as it does
  // with no query at all.
  const std::vector<C> cases = {
      {"?key={key}", "/api/usage/token?key=" + escaped, ""},
      {"?a={apiKey}&b={api_key}", "/api/usage/token?a=" + escaped + "&b=" + escaped, ""},
      {"?k={KEY}", "/api/usage/token?k={KEY}", "Bearer " + kKey},
      {"", "/api/usage/token", "Bearer " + kKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto server = answering(200, R"({"data":{"total_available":2500000}})");
    std::string base = server.Url("");
    // The empty expression makes the template for /api/usage/token apply: 2500000 / 500000 = 5,
    // with "$" giving USD. The "#frag" must not show up in the recorded target.
    Result r = CheckCustom(Context(), nullptr, base + "/api/usage/token" + c.query + "#frag", "", base + "/v1", kKey);
    ASSERT_TRUE(r.OK) << r.Err;
    EXPECT_EQ(r.kind, "custom");
    EXPECT_EQ(r.Balance, 5);
    EXPECT_EQ(r.Currency, "USD");
    ASSERT_EQ(r.Parts.size(), 1u);
    EXPECT_EQ(r.Parts[0].Text, "$5.00");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.want_target);
    // Checks presence separately, because Get alone might not tell an absent header from an empty
    // one.
    EXPECT_EQ(reqs[0].header.Has("Authorization"), !c.want_auth.empty());
    EXPECT_EQ(reqs[0].header.Get("Authorization"), c.want_auth);
  }
}

// Redirects to `to` (a full URL) from every path but /final.
ct::TestServer redirecting(std::function<std::string(const ct::Request&)> to) {
  // /final ends the chain with a balance of 7; other paths redirect to whatever the callback
  // returns.
  return ct::TestServer([to](int fd, const ct::Request& req) {
    if (req.path.starts_with("/final")) return ct::WriteAll(fd, ct::Response(200, "OK", {}, R"({"remaining":7})"));
    return ct::WriteAll(fd, ct::Response(302, "Found", {{"Location", to(req)}}, ""));
  });
}

TEST(CheckCustom, RedirectsStayOnTheChannelsHostAndPort) {
  // Same host, same port: followed, the key still goes along.
  {
    // A relative Location stays on the same host and port, so two requests are expected: the
    // original and the followed one.
    auto server = redirecting([](const ct::Request&) { return "/final"; });
    Result r = CheckCustom(Context(), nullptr, server.Url("/v1/usage"), "", server.Url(""), kKey);
    ASSERT_TRUE(r.OK) << r.Err;
    EXPECT_EQ(r.Balance, 7);
    EXPECT_EQ(server.requests().size(), 2u);
  }
  // A second live server as the target for the other-port case, so that a wrongly followed
  // redirect would show up in its connection count.
  auto other = redirecting([](const ct::Request&) { return "/final"; });
  struct C {
    std::string name;
    std::function<std::string(const ct::TestServer&)> location;
    size_t want_requests;
  };
  // "localhost" on the same port counts as another host, so just the first request is made. In the
  // endless /hop case the original request and three followed redirects make four; the fourth
  // redirect is refused.
  const std::vector<C> cases = {
      {"another host",
       [](const ct::TestServer& s) { return "http://localhost:" + std::to_string(s.port()) + "/final"; }, 1},
      {"another port", [&](const ct::TestServer&) { return other.Url("/final"); }, 1},
      {"a fourth redirect",
       [](const ct::TestServer&) { return std::string("/hop"); }, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The callback needs the server's port, but the server does not exist until the callback has
    // been passed in. The pointer is set right after construction and before the first request,
    // which is when the callback reads it.
    const ct::TestServer* self = nullptr;
    auto server = redirecting([&](const ct::Request&) { return c.location(*self); });
    self = &server;
    Result r = CheckCustom(Context(), nullptr, server.Url("/v1/usage"), "", server.Url(""), kKey);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Err, kCrossHost);
    // The error must not leak the key, even though the refused request carried it.
    EXPECT_EQ(r.Err.find(kKey), std::string::npos);
    EXPECT_EQ(server.requests().size(), c.want_requests);
  }
  EXPECT_EQ(other.connections(), 0);
}

TEST(CheckCustom, RelayRefusalWinsOverTheStatusAndMasksTheKey) {
  // The bracket after "token" closes the raw string and is not part of the message. The \n stays
  // as two characters in the body and becomes a newline when the JSON is decoded, so collapsing
  // has spaces and a newline to deal with.
  const std::string body = R"({"success":false,"message":"  invalid   token )" + kKey + R"(\n please "})";
  const std::string want = "中转站拒绝了余额查询:invalid token *** please。请核对 Key 是否有效、该接口是否需要其他凭据";
  // The same text is expected for 200 and 401, which shows that the relay's refusal is looked at
  // before the status.
  for (int status : {200, 401}) {
    auto server = answering(status, body);
    Result r = CheckCustom(Context(), nullptr, server.Url("/v1/usage"), "", server.Url(""), kKey);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Err, want) << status;
  }
  // 130 characters are cut to 120 plus the ellipsis.
  auto server = answering(200, R"({"success":false,"message":")" + std::string(130, 'x') + R"("})");
  Result r = CheckCustom(Context(), nullptr, server.Url("/v1/usage"), "", server.Url(""), kKey);
  EXPECT_EQ(r.Err, "中转站拒绝了余额查询:" + std::string(120, 'x') + "…。请核对 Key 是否有效、该接口是否需要其他凭据");
  // Without a "success" field there is no refusal to report, so the message for the 401 status
  // appears.
  auto denied = answering(401, R"({"error":"no"})");
  r = CheckCustom(Context(), nullptr, denied.Url("/v1/usage"), "", denied.Url(""), kKey);
  EXPECT_EQ(r.Err, "key 无效或没有查询余额的权限:请到厂商控制台核对 API Key 是否正确、未过期且有余额查询权限后重试");
  // A page with status 200 passes the refusal and status checks and fails when EvalPath parses it.
  auto page = answering(200, "<html>hi</html>");
  r = CheckCustom(Context(), nullptr, page.Url("/v1/usage"), "", page.Url(""), kKey);
  EXPECT_EQ(r.Err, "查询地址返回的不是 JSON:请确认地址填的是余额接口(而不是网页),或换用下方模板");
}

TEST(CheckCustom, ChecksComeInOrderBeforeAnyRequest) {
  auto server = answering(200, "{}");
  Result r = CheckCustom(Context(), nullptr, server.Url("/x"), "data.balance", server.Url(""), "  ");
  EXPECT_TRUE(r.Supported);
  EXPECT_EQ(r.Err, "未填写 API Key,无法查询余额:请先在渠道里填好 Key 再重试");
  // No template matches /x, so the blank expression has no fallback.
  r = CheckCustom(Context(), nullptr, server.Url("/x"), " ", server.Url(""), kKey);
  EXPECT_EQ(r.Err, "还没有填写取值表达式:请写出余额在返回 JSON 里的位置(如 data.balance),或点「套用模板」");
  r = CheckCustom(Context(), nullptr, "https://elsewhere.test/x", "a", server.Url(""), kKey);
  EXPECT_TRUE(r.Err.starts_with("余额查询地址的主机(elsewhere.test)"));
  // One count covers all three calls: none of them may open a connection.
  EXPECT_EQ(server.connections(), 0);
}

TEST(CheckCustom, PercentageOnlyResultIsNotTrackable) {
  auto server = answering(200, R"({"left":0.125,"balance":3})");
  // 0.125 as a percentage is 12.5. With no money part to prefer, it becomes the balance itself,
  // under the currency "%".
  Result r = CheckCustom(Context(), nullptr, server.Url("/q"), "left%", server.Url(""), kKey);
  ASSERT_TRUE(r.OK) << r.Err;
  EXPECT_EQ(r.Balance, 12.5);
  EXPECT_EQ(r.Currency, "%");
  EXPECT_EQ(r.Parts[0].Text, "12.5%");
  EXPECT_FALSE(std::get<2>(r.Trackable()));
  // The percentage comes first, yet the balance is taken from the second part, the first that is
  // not a percentage. The full-width separators are converted on the way.
  r = CheckCustom(Context(), nullptr, server.Url("/q"), "剩余：left%；余额：¥balance", server.Url(""), kKey);
  ASSERT_TRUE(r.OK) << r.Err;
  EXPECT_EQ(r.Balance, 3);
  EXPECT_EQ(r.Currency, "CNY");
}

// Covers a trailing slash, a path mounted under a prefix, and a path that matches no template.
TEST(DefaultPathFor, MatchesTemplateSuffixes) {
  EXPECT_EQ(DefaultPathFor("/api/usage/token/"), "$data.total_available / 500000");
  EXPECT_EQ(DefaultPathFor("/relay/v1/usage"), "$remaining");
  EXPECT_EQ(DefaultPathFor("/dashboard/billing/credit_grants"), "$total_available");
  EXPECT_EQ(DefaultPathFor("/v1/other"), "");
}

TEST(EvalPath, TermsAndTheirEdgeCases) {
  const std::string doc =
      R"({"data":{"total_available":2500000,"a":2,"b":3,"zero":0},"items":[{"amount":1},{"amount":4.5}],)"
      R"("s":" 12.5 ","t":true,"n":null,"pct":0.5,"x-y":9,"x":10,"y":1})";
  struct C {
    std::string expr;
    std::string want_err;  // empty: succeeds
    double value = 0;
    std::string text;
  };
  // (2 + 3) * 2 - -1 is 11: the second minus negates the 1. "x-y" goes through the parser as 10 -
  // 1 = 9. Sixteen brackets pass and seventeen fail, pinning the depth limit; 513 characters and
  // nine terms each go one past theirs.
  const std::vector<C> cases = {
      {"$data.total_available / 500000", "", 5, "$5.00"},
      {"(data.a + data.b) * 2 - -1", "", 11, "11.00"},
      {"data.a + data.b * 2", "", 8, "8.00"},
      {"10 - 4 - 3", "", 3, "3.00"},
      {"items.1.amount", "", 4.5, "4.50"},
      {"s", "", 12.5, "12.50"},
      {"pct%", "", 50, "50%"},
      {"€ 2", "", 2, "€2.00"},
      {"x-y", "", 9, "9.00"},
      {"1/0", "取值表达式除以了 0:请检查除数字段是否可能为 0", 0, ""},
      {"1/data.zero", "取值表达式除以了 0:请检查除数字段是否可能为 0", 0, ""},
      {"(1", "取值表达式有「(」但缺少对应的「)」:请补全括号", 0, ""},
      {"1+", "取值表达式在应有数字或路径的地方结束了:请检查末尾是否多了运算符", 0, ""},
      {"*2", "取值表达式在「*2」处应为数字或路径:请检查写法", 0, ""},
      {"1.2.3", "取值表达式里的「1.2.3」不是有效数字:请检查写法", 0, ""},
      {std::string(17, '(') + "1" + std::string(17, ')'), "取值表达式括号嵌套太深(超过 16 层):请简化后重试", 0, ""},
      {std::string(16, '(') + "1" + std::string(16, ')'), "", 1, "1.00"},
      {"items.2.amount", "返回里找不到「items.2.amount」:请对照接口实际返回的字段名检查路径", 0, ""},
      {"t", "返回里「t」不是数字:请改成余额所在的数字字段", 0, ""},
      {"n", "返回里找不到「n」:请对照接口实际返回的字段名检查路径", 0, ""},
      {"data", "返回里「data」不是数字:请改成余额所在的数字字段", 0, ""},
      {"1 2", "取值表达式里有读不懂的部分「2」:请检查写法(只支持路径、数字、+ - * / 与括号)", 0, ""},
      {"$", "取值表达式里有一段是空的:请写出字段位置,例如 data.balance", 0, ""},
      {" ; ", "还没有填写取值表达式:请写出余额在返回 JSON 里的位置,例如 data.balance", 0, ""},
      {"余额: t", "「余额」读取失败:返回里「t」不是数字:请改成余额所在的数字字段", 0, ""},
      {std::string(513, 'a'), "取值表达式过长(超过 512 个字符):请精简后重试", 0, ""},
      {"x;x;x;x;x;x;x;x;x", "取值表达式最多写 8 段:请删减后重试", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto got = EvalPath(doc, c.expr);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // Each succeeding case is a single term, so the first part carries the whole result.
    ASSERT_EQ(got->size(), 1u);
    EXPECT_DOUBLE_EQ((*got)[0].Value, c.value);
    EXPECT_EQ((*got)[0].Text, c.text);
  }
  auto two = EvalPath(doc, "赠送：data.a；充值：¥data.b");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].Label, "赠送");
  EXPECT_EQ((*two)[1].Label, "充值");
  EXPECT_EQ((*two)[1].Sign, "¥");
  EXPECT_EQ((*two)[1].Text, "¥3.00");
  // The string " 12.5 " is read as the number 12.5 and then multiplied by 100.
  auto pct = EvalPath(doc, "s%");
  ASSERT_TRUE(pct);
  EXPECT_TRUE((*pct)[0].Percent);
  EXPECT_EQ((*pct)[0].Text, "1250%");
  // Getting as far as the lookup error proves that 512 characters pass the length check.
  EXPECT_TRUE(EvalPath(doc, std::string(512, 'a')).error().message().starts_with("返回里找不到"));
  // 512 characters counted as characters, not bytes.
  std::string wide;
  // Each character takes three bytes in UTF-8, so a limit counted in bytes would refuse these 1536
  // bytes.
  for (int i = 0; i < 512; ++i) wide += "甲";
  EXPECT_TRUE(EvalPath(doc, wide).error().message().starts_with("返回里找不到"));
}

TEST(SignCurrency, MapsTheFourSigns) {
  EXPECT_EQ(SignCurrency("$"), "USD");
  EXPECT_EQ(SignCurrency("¥"), "CNY");
  EXPECT_EQ(SignCurrency("€"), "EUR");
  EXPECT_EQ(SignCurrency("£"), "GBP");
  // An unlisted sign gives an empty currency, not a guess.
  EXPECT_EQ(SignCurrency("₩"), "");
}

}  // namespace
}  // namespace deck::provbalance
