#include "edge/edge.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/strings.h"

namespace deck::edge {
namespace {

namespace http = platform::http;
using Json = nlohmann::ordered_json;

// Answers every request with one status and body, and keeps what it was sent.
struct FakeTransport : http::Transport {
  int status = 200;
  std::string body;
  bool fail = false;
  std::mutex mu;
  std::vector<http::ClientRequest> seen;

  Result<std::unique_ptr<http::ClientResponse>> RoundTrip(const http::ClientRequest& req) override {
    {
      std::lock_guard lock(mu);
      seen.push_back(req);
    }
    if (fail) return Fail(http::ErrConnRefused);
    auto r = std::make_unique<http::ClientResponse>(http::NewStringBody(body));
    r->status = status;
    return r;
  }
};

std::unique_ptr<http::ClientResponse> response(int status, std::string body) {
  auto r = std::make_unique<http::ClientResponse>(http::NewStringBody(std::move(body)));
  r->status = status;
  return r;
}

Client client(std::string base, std::string token, std::shared_ptr<http::Transport> t) {
  Client c;
  c.BaseURL = std::move(base);
  c.Token = std::move(token);
  c.HTTP = std::move(t);
  return c;
}

TEST(DecodeInstance, StatusesAndBodies) {
  struct Case {
    int status;
    std::string body;
    std::string code;  // empty: success
    std::string text;  // the error text, or the decoded id
  };
  const Case cases[] = {
      {200, R"({"id":"i-1","status":"ready","host":"203.0.113.7"})", "", "i-1"},
      {201, R"({"id":"i-2","status":"provisioning"})", "", "i-2"},
      {402, "", "provision.payment_required", "开通失败(HTTP 402)。去账户充值,或改用自助购买一台云服务器"},
      {409, R"({"errorMessage":"华东已售罄"})", "provision.region_sold_out", "华东已售罄。换一个区域再试,或改用自助购买"},
      {500, R"({"error":"boom"})", "provision.partner_error", "boom。稍后重试;一直失败请改用自助购买并填入已有服务器"},
      {504, R"({"errorCode":"provision.timeout","errorMessage":"还在开"})", "provision.timeout",
       "还在开。可继续等待轮询,或取消后改自助购买"},
      {402, R"({"errorCode":"billing.frozen","error":"冻结"})", "billing.frozen",
       "冻结。稍后重试;一直失败请改用自助购买并填入已有服务器"},
      {503, "<html>bad gateway</html>", "provision.partner_error",
       "开通失败(HTTP 503)。稍后重试;一直失败请改用自助购买并填入已有服务器"},
  };
  for (const Case& c : cases) {
    auto r = response(c.status, c.body);
    auto got = decodeInstance(*r);
    if (c.code.empty()) {
      ASSERT_TRUE(got) << c.status << " " << got.error().message();
      EXPECT_EQ(got->ID, c.text);
      continue;
    }
    ASSERT_FALSE(got) << c.status;
    const UserError* ue = got.error().As<UserError>();
    ASSERT_NE(ue, nullptr) << c.status;
    EXPECT_EQ(ue->Code, c.code) << c.status << " " << c.body;
    EXPECT_EQ(got.error().message(), c.text) << c.status << " " << c.body;
  }
  auto bad = response(200, "not json");
  auto got = decodeInstance(*bad);
  ASSERT_FALSE(got);
  EXPECT_TRUE(HasPrefix(got.error().message(), "decode instance: ")) << got.error().message();
}

TEST(WithRef, Table) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"https://v.example/p", "", "https://v.example/p"},
      {"https://v.example/p", "s1", "https://v.example/p?ref=s1"},
      {"https://v.example/p?a=1", "s1", "https://v.example/p?a=1&ref=s1"},
  };
  for (const auto& [url, ref, want] : cases) EXPECT_EQ(withRef(url, ref), want) << url << " " << ref;
}

TEST(ApplyRef, Table) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"https://v.example/buy?ref={ref}", "s1", "https://v.example/buy?ref=s1"},
      {"https://v.example/buy?aff={ref}", " s1 ", "https://v.example/buy?aff=s1&ref=s1"},
      {"https://v.example/buy?a=1", "s1", "https://v.example/buy?a=1&ref=s1"},
      {"https://v.example/buy?ref=x", "s1", "https://v.example/buy?ref=x"},
      {"https://v.example/buy?ref={ref}", "", "https://v.example/buy?ref="},
      {"", "s1", ""},
  };
  for (const auto& [url, ref, want] : cases) {
    Catalog c;
    c.Source = "hub";
    CatalogItem item;
    item.ID = "x";
    item.BuyURL = url;
    c.Items.push_back(item);
    const Catalog out = ApplyRef(c, ref);
    EXPECT_EQ(out.Items[0].BuyURL, want) << url << " [" << ref << "]";
    EXPECT_EQ(out.Ref, std::string(TrimSpace(ref)));
    EXPECT_EQ(out.Source, "hub");
  }
}

TEST(EmbeddedCatalog, ThreeItemsInOrderWithReferral) {
  const Catalog c = EmbeddedCatalog(" s1 ");
  ASSERT_EQ(c.Items.size(), 3u);
  EXPECT_EQ(c.Items[0].ID, "cn-light-generic");
  EXPECT_EQ(c.Items[1].ID, "global-budget-vps");
  EXPECT_EQ(c.Items[2].ID, "kavra-oneclick");
  EXPECT_EQ(c.Items[0].BuyURL, "https://www.aliyun.com/product/swas?ref=s1");
  EXPECT_EQ(c.Items[1].BuyURL, "https://www.vultr.com/products/cloud-compute/?ref=s1");
  EXPECT_EQ(c.Items[2].BuyURL, "");
  EXPECT_TRUE(c.Items[2].OneClick);
  for (const auto& it : c.Items) {
    EXPECT_TRUE(it.PublicIP);
    EXPECT_EQ(it.Ports, (std::vector<int64_t>{22, 80, 443, 7000}));
    EXPECT_FALSE(it.Checklist.empty());
  }
  EXPECT_EQ(c.Ref, "s1");
  EXPECT_EQ(c.Source, "embedded");
  const Json j = EmbeddedCatalog("");
  EXPECT_FALSE(j.contains("ref"));
  EXPECT_FALSE(j["items"][2].contains("icpNote"));
  EXPECT_EQ(j["items"][0]["buyURL"], "https://www.aliyun.com/product/swas");
}

TEST(FetchCatalog, HubListOrBuiltIn) {
  auto t = std::make_shared<FakeTransport>();
  Client c = client("http://hub.test/api/v2/deck/edge/", "tok", t);
  c.UserAgent = "kavra-deck-edge";
  t->body = R"({"items":[{"id":"h1","name":"Hub","buyURL":"https://v.example/b?aff={ref}"}],"source":"whatever"})";
  Catalog got = c.FetchCatalog(Context(), "sub-1");
  EXPECT_EQ(got.Source, "hub");
  ASSERT_EQ(got.Items.size(), 1u);
  EXPECT_EQ(got.Items[0].BuyURL, "https://v.example/b?aff=sub-1&ref=sub-1");
  ASSERT_EQ(t->seen.size(), 1u);
  EXPECT_EQ(t->seen[0].url, "http://hub.test/api/v2/deck/edge/catalog");
  EXPECT_EQ(t->seen[0].header.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(t->seen[0].header.Get("User-Agent"), "kavra-deck-edge");

  for (auto [status, body] : {std::pair{500, std::string(R"({"items":[]})")}, std::pair{200, std::string("{bad")},
                              std::pair{200, std::string("[1]")}}) {
    t->status = status;
    t->body = body;
    got = c.FetchCatalog(Context(), "sub-1");
    EXPECT_EQ(got.Source, "embedded") << status << body;
    EXPECT_EQ(got.Items.size(), 3u);
  }
  t->fail = true;
  EXPECT_EQ(c.FetchCatalog(Context(), "").Source, "embedded");

  const size_t before = t->seen.size();
  Client signedOut = client("http://hub.test", "  ", t);
  EXPECT_EQ(signedOut.FetchCatalog(Context(), "").Source, "embedded");
  EXPECT_EQ(t->seen.size(), before);  // nothing sent without a token
}

TEST(Instances, RequestsAndAnswers) {
  auto t = std::make_shared<FakeTransport>();
  Client c = client("http://hub.test/edge", "tok", t);
  t->status = 201;
  t->body = R"({"id":"i-1","status":"provisioning"})";
  auto inst = c.CreateInstance(Context(), CreateRequest{"auto", "edge-s", "team_door"}, "k1");
  ASSERT_TRUE(inst) << inst.error().message();
  EXPECT_EQ(t->seen.back().method, "POST");
  EXPECT_EQ(t->seen.back().url, "http://hub.test/edge/instances");
  EXPECT_EQ(t->seen.back().header.Get("Idempotency-Key"), "k1");
  EXPECT_EQ(t->seen.back().header.Get("Content-Type"), "application/json");
  EXPECT_EQ(Json::parse(t->seen.back().body), Json::parse(R"({"region":"auto","sku":"edge-s","purposeHint":"team_door"})"));

  t->status = 200;
  ASSERT_TRUE(c.GetInstance(Context(), "a/../b"));
  EXPECT_EQ(t->seen.back().url, "http://hub.test/edge/instances/a%2F..%2Fb");

  for (int st : {200, 204, 404}) {
    t->status = st;
    EXPECT_TRUE(c.ReleaseInstance(Context(), "i-1")) << st;
    EXPECT_EQ(t->seen.back().method, "DELETE");
  }
  t->status = 500;
  t->body = "";
  auto rel = c.ReleaseInstance(Context(), "i-1");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), "开通失败(HTTP 500)。稍后重试;一直失败请改用自助购买并填入已有服务器");

  t->fail = true;
  auto down = c.CreateInstance(Context(), CreateRequest{"auto", "edge-s", ""}, "");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().As<UserError>()->Code, "provision.partner_error");
  EXPECT_TRUE(HasPrefix(down.error().message(), "无法联系开通服务:")) << down.error().message();
  EXPECT_FALSE(c.GetInstance(Context(), "i-1").error().As<UserError>());

  Client offline = client("", "tok", t);
  EXPECT_EQ(offline.CreateInstance(Context(), {}, "").error().message(),
            "一键开通需要登录 Kavra 并连接 Hub。请先登录,或改用「自助购买」填入已有服务器");
  EXPECT_EQ(offline.GetInstance(Context(), "i").error().message(), "未连接 Hub。登录后再查看开通进度");
  EXPECT_EQ(offline.ReleaseInstance(Context(), "i").error().message(), "未连接 Hub。登录后再释放实例");
}

}  // namespace
}  // namespace deck::edge
