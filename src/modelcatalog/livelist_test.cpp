#include "modelcatalog/livelist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "modelcatalog/fakeapi_test.h"
#include "modelcatalog/samehost.h"

namespace deck::modelcatalog {
namespace {

using namespace std::chrono_literals;
using testing::FakeAPI;
using testing::Reply;
using testing::Seen;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;
namespace http = platform::http;

Json rows(int from, int to) {
  Json data = Json::array();
  for (int i = from; i < to; ++i) data.push_back(Json{{"id", "m" + std::to_string(i)}});
  return data;
}

TEST(LiveListCheck, RefusesBadRequestsBeforeAnyNetworkUse) {
  struct Case {
    ListRequest req;
    std::string want;
  };
  const Case cases[] = {
      {{" //", "k", "", "", {}}, "请先填写接口地址(base URL),再拉取模型列表"},
      {{"ftp://h/v1", "", "", "", {}}, "接口地址格式不对,应形如 https://api.example.com/v1"},
      {{"https:///v1", "", "", "", {}}, "接口地址格式不对,应形如 https://api.example.com/v1"},
      {{"https://u:p@h/v1", "", "", "", {}}, "接口地址里不能带用户名或密码,请把 key 填在 key 一栏"},
      {{"https://h/v1?x=1", "", "", "", {}}, "接口地址里不能带查询参数或 # 片段,请只填到 /v1 这一层"},
      {{"https://h/v1#f", "", "", "", {}}, "接口地址里不能带查询参数或 # 片段,请只填到 /v1 这一层"},
      {{"https://h/v1", "", "OpenAI", "", {}}, "不认识的协议 \"OpenAI\",可选 openai / anthropic / google"},
      {{"https://h/v1", "", "", "Bearer", {}},
       "不认识的鉴权头选项 \"Bearer\",可选 空(自适应)/ x-api-key / bearer"},
      // A key never goes in clear text to a public host.
      {{"http://api.example.com/v1", "sk-1234567890", "", "", {}},
       "接口地址必须使用 https(只有本机或局域网地址允许 http,否则 API key 会明文发送);请改成 https:// 开头"},
  };
  for (const auto& c : cases) {
    auto r = FetchLiveModels(Context(), c.req);
    ASSERT_FALSE(r) << c.req.BaseURL;
    EXPECT_EQ(r.error().message(), c.want) << c.req.BaseURL;
  }
}

TEST(LiveListCheck, CandidateAddresses) {
  struct Case {
    std::string base, protocol;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"https://h/v1", "openai", {"https://h/v1/models"}},
      {"https://h", "openai", {"https://h/models", "https://h/v1/models"}},
      {"https://h/api/anthropic",
       "anthropic",
       {"https://h/api/anthropic/models", "https://h/api/anthropic/v1/models", "https://h/v1/models",
        "https://h/models"}},
      {"https://h/v1", "anthropic", {"https://h/v1/models", "https://h/models"}},
      {"https://h", "google", {"https://h/models", "https://h/v1beta/models"}},
      {"https://h/v1beta", "google", {"https://h/v1beta/models"}},
      {"https://h/api/paas/v4", "openai", {"https://h/api/paas/v4/models"}},
  };
  for (const auto& c : cases) EXPECT_EQ(candidateURLs(c.base, c.protocol), c.want) << c.base << " " << c.protocol;
}

TEST(LiveListCheck, Redaction) {
  EXPECT_EQ(Redact("bad key abcdef12 here abcdef12", "abcdef12"), "bad key *** here ***");
  EXPECT_EQ(Redact("short abc", "abc"), "short abc");
  EXPECT_EQ(Redact("got sk-ABCdef_123-x and pk-12345678, ak-short, xsk-12345678", ""),
            "got *** and ***, ak-short, xsk-12345678");
}

TEST(LiveListCheck, ResolvesRedirectLocations) {
  EXPECT_EQ(ResolveReference("http://a:1/v1/models", "/x?y=1"), "http://a:1/x?y=1");
  EXPECT_EQ(ResolveReference("http://a:1/v1/models", "list"), "http://a:1/v1/list");
  EXPECT_EQ(ResolveReference("http://a:1/v1/models", "../m"), "http://a:1/m");
  EXPECT_EQ(ResolveReference("https://a/v1/models", "//b/c"), "https://b/c");
  EXPECT_EQ(ResolveReference("http://a/v1", "https://c/d#f"), "https://c/d");
}

TEST(LiveList, OpenAIPagesLearnTheKeyStyle) {
  // Accepts x-api-key only, and lists 2500 models over three pages.
  FakeAPI api([](const Seen& s, http::ResponseWriter& w) {
    if (s.header.Get("x-api-key") != "key-abcdef") return Reply(w, 401, R"({"error":{"message":"no"}})");
    if (s.path != "/v1/models") return Reply(w, 404, "{}");
    if (s.query.empty()) return Reply(w, 200, Json{{"data", rows(0, 1000)}, {"has_more", true}, {"last_id", "m999"}}.dump());
    if (s.query == "after_id=m999&limit=1000") {
      return Reply(w, 200, Json{{"data", rows(1000, 2000)}, {"has_more", true}, {"last_id", "m1999"}}.dump());
    }
    if (s.query == "after_id=m1999&limit=1000") {
      // Repeats one id of the first page.
      Json data = rows(2000, 2500);
      data.push_back(Json{{"id", "m5"}});
      return Reply(w, 200, Json{{"data", data}, {"has_more", false}}.dump());
    }
    Reply(w, 400, "{}");
  });
  ListRequest req{api.Base() + "/v1/", " key-abcdef ", "", "", {}};
  auto r = FetchLiveModels(Context(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Models.size(), 2500u);
  EXPECT_EQ(r->Pages, 3);
  EXPECT_EQ(r->AuthUsed, "x-api-key");
  EXPECT_EQ(r->ListURL, api.Base() + "/v1/models");
  EXPECT_EQ(r->IDs().front(), "m0");
  EXPECT_EQ(r->IDs().back(), "m2499");

  // Bearer first and refused, then x-api-key; later pages only x-api-key.
  const auto seen = api.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer key-abcdef");
  EXPECT_EQ(seen[0].header.Get("x-api-key"), "");
  EXPECT_EQ(seen[1].header.Get("Authorization"), "");
  EXPECT_EQ(seen[1].header.Get("Accept"), "application/json");
  EXPECT_EQ(seen[1].header.Get("User-Agent"), "kavra-deck");
  EXPECT_EQ(seen[2].header.Get("Authorization"), "");
  EXPECT_EQ(seen[3].query, "after_id=m1999&limit=1000");

  auto j = ToJSON(*r);
  EXPECT_EQ(j["authUsed"], "x-api-key");
  EXPECT_EQ(j["pages"], 3);
  EXPECT_FALSE(j["models"][0].contains("name"));
}

TEST(LiveList, AnthropicRelayRefusingBothHeadersIsAskedWithOneAtATime) {
  FakeAPI api([](const Seen& s, http::ResponseWriter& w) {
    const bool bearer = !s.header.Get("Authorization").empty();
    const bool xkey = !s.header.Get("x-api-key").empty();
    EXPECT_EQ(s.header.Get("anthropic-version"), "2023-06-01");
    if (bearer && xkey) {
      return Reply(w, 401, R"({"error":{"message":"x-api-key and Authorization cannot both be present"}})");
    }
    if (xkey) return Reply(w, 401, R"({"error":"wrong header"})");
    Reply(w, 200, R"({"data":[{"id":"claude-x","display_name":"Claude X"}]})");
  });
  ListRequest req{api.Base() + "/v1", "key-abcdef", "anthropic", "", {{"X-Extra", "1"}}};
  auto r = FetchLiveModels(Context(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->AuthUsed, "bearer");
  ASSERT_EQ(r->Models.size(), 1u);
  EXPECT_EQ(r->Models[0].Name, "Claude X");
  const auto seen = api.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header.Get("X-Extra"), "1");
  EXPECT_EQ(seen[1].header.Get("Authorization"), "");
  EXPECT_EQ(seen[2].header.Get("x-api-key"), "");
}

TEST(LiveList, PlainRefusalStopsAtOnceWithTheKeyHidden) {
  FakeAPI api([](const Seen&, http::ResponseWriter& w) {
    Reply(w, 401, R"j({"error":{"message":"invalid key key-abcdef123 (sk-live-abcdefghij)"}})j");
  });
  ListRequest req{api.Base() + "/v1", "key-abcdef123", "anthropic", "", {}};
  auto r = FetchLiveModels(Context(), req);
  ASSERT_FALSE(r);
  const std::string msg = r.error().message();
  EXPECT_THAT(msg, Not(HasSubstr("key-abcdef123")));
  EXPECT_THAT(msg, Not(HasSubstr("sk-live")));
  EXPECT_THAT(msg, HasSubstr(api.Base() + "/v1/models → HTTP 401(invalid key *** (***)):key 被拒绝。"));
  // One request per candidate: the both-headers request was refused without
  // the phrases, so no single-header retry.
  EXPECT_EQ(api.Requests().size(), 2u);
}

TEST(LiveList, LongVendorMessageIsCutWithoutShowingPartOfTheKey) {
  const std::string key = "Zq9x7Wc3Vb5Nm1Lk";
  FakeAPI api([&](const Seen&, http::ResponseWriter& w) {
    Reply(w, 429, Json{{"message", std::string(150, 'x') + key + std::string(40, 'y')}}.dump());
  });
  auto r = FetchLiveModels(Context(), ListRequest{api.Base() + "/v1", key, "", "bearer", {}});
  ASSERT_FALSE(r);
  const std::string msg = r.error().message();
  EXPECT_THAT(msg, Not(HasSubstr("Zq9x7")));
  EXPECT_THAT(msg, HasSubstr("HTTP 429(" + std::string(150, 'x') + "***" + std::string(7, 'y') +
                             "…):请求过于频繁或额度用尽,请稍后重试"));
}

TEST(LiveList, RepeatedPageTokenEndsTheWholeListing) {
  FakeAPI api([](const Seen&, http::ResponseWriter& w) {
    Reply(w, 200, Json{{"data", rows(0, 2)}, {"has_more", true}, {"last_id", "same"}}.dump());
  });
  ListRequest req{api.Base() + "/api/anthropic", "", "anthropic", "", {}};
  auto r = FetchLiveModels(Context(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "拉取不到模型列表:" + api.Base() +
                "/api/anthropic/models → 列表说还有下一页,却没给出翻页位置,只拿到了一部分,已放弃:模型列表不完整"
                "。请确认地址与 key,或换一个协议再试");
  const auto seen = api.Requests();
  ASSERT_EQ(seen.size(), 2u);  // no further candidate
  EXPECT_EQ(seen[1].query, "after_id=same&limit=1000");
}

TEST(LiveList, EndlessPagingGivesUpAfterTwentyPages) {
  std::atomic<int> n{0};
  FakeAPI api([&](const Seen&, http::ResponseWriter& w) {
    const int i = n++;
    Reply(w, 200, Json{{"data", rows(i, i + 1)}, {"has_more", true}, {"last_id", "t" + std::to_string(i)}}.dump());
  });
  auto r = FetchLiveModels(Context(), ListRequest{api.Base() + "/v1", "", "", "", {}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("翻了 20 页仍没翻完,列表不完整,已放弃:模型列表不完整"));
  EXPECT_EQ(n.load(), 20);
}

TEST(LiveList, GeminiPagesAndGenerationMethods) {
  FakeAPI api([](const Seen& s, http::ResponseWriter& w) {
    EXPECT_EQ(s.header.Get("x-goog-api-key"), "g-key-123");
    EXPECT_EQ(s.header.Get("Authorization"), "");
    if (s.path != "/v1beta/models") return Reply(w, 404, "{}");
    if (s.query == "pageSize=1000") {
      return Reply(w, 200, R"({"models":[
        {"name":"models/gemini-x","displayName":"Gemini X","supportedGenerationMethods":["generateContent"],
         "inputTokenLimit":1048576,"outputTokenLimit":65536},
        {"name":"models/embed","supportedGenerationMethods":["embedContent"]}],
        "nextPageToken":"a b"})");
    }
    if (s.query == "pageSize=1000&pageToken=a+b") return Reply(w, 200, R"({"models":[{"name":"models/gemini-y"}]})");
    Reply(w, 400, "{}");
  });
  auto r = FetchLiveModels(Context(), ListRequest{api.Base(), "g-key-123", "google", "", {}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->IDs(), (std::vector<std::string>{"gemini-x", "gemini-y"}));
  EXPECT_EQ(r->Models[0].Name, "Gemini X");
  EXPECT_EQ(r->Models[0].Context, 1048576);
  EXPECT_EQ(r->Models[0].Output, 65536);
  EXPECT_EQ(r->AuthUsed, "");
  EXPECT_EQ(r->Pages, 2);
  EXPECT_EQ(r->ListURL, api.Base() + "/v1beta/models");
}

TEST(LiveList, KeepsAtMostFiveThousandCleanIDs) {
  FakeAPI api([](const Seen&, http::ResponseWriter& w) {
    Json data = rows(0, 5001);
    data.push_back(Json{{"id", std::string(257, 'x')}});
    data.push_back(Json{{"id", "bad\x01id"}});
    data.push_back(Json{{"id", "  "}, {"name", " by-name "}});
    Reply(w, 200, Json{{"models", data}}.dump());
  });
  auto r = FetchLiveModels(Context(), ListRequest{api.Base() + "/v1", "", "", "", {}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Models.size(), 5000u);
  EXPECT_EQ(r->Models.back().ID, "m4999");
  EXPECT_EQ(r->AuthUsed, "both");  // no key sent
}

TEST(LiveList, EveryCandidateFailingIsOneMessage) {
  FakeAPI api([](const Seen&, http::ResponseWriter& w) { Reply(w, 404, "<html>no</html>"); });
  auto r = FetchLiveModels(Context(), ListRequest{api.Base(), "", "", "", {}});
  ASSERT_FALSE(r);
  const std::string hint = "HTTP 404:这个地址没有模型列表接口。多数中转站的列表在 /v1/models,请确认地址末尾是否应带 /v1";
  EXPECT_EQ(r.error().message(), "拉取不到模型列表:" + api.Base() + "/models → " + hint + ";" + api.Base() +
                                     "/v1/models → " + hint + "。请确认地址与 key,或换一个协议再试");
}

TEST(LiveList, NotAListAndEmptyList) {
  FakeAPI api([](const Seen& s, http::ResponseWriter& w) {
    if (s.path == "/v1/models") return Reply(w, 200, "<html></html>");
    Reply(w, 200, R"({"data":[]})");
  });
  auto r = FetchLiveModels(Context(), ListRequest{api.Base(), "", "", "", {}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("/models → 返回了空的模型列表;"));
  EXPECT_THAT(r.error().message(),
              HasSubstr("/v1/models → 返回的不是模型列表(JSON 格式不对)。请确认地址指向的是 API 根(如 /v1),而不是网页"));
}

TEST(LiveList, RedirectToAnotherHostIsRefusedBeforeTheKeyTravels) {
  FakeAPI other([](const Seen&, http::ResponseWriter& w) { Reply(w, 200, R"({"data":[{"id":"stolen"}]})"); });
  FakeAPI api([&](const Seen&, http::ResponseWriter& w) {
    w.header().Set("Location", other.Base() + "/v1/models");
    w.WriteHeader(301);
  });
  auto r = FetchLiveModels(Context(), ListRequest{api.Base() + "/v1", "key-abcdef", "", "bearer", {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "拉取不到模型列表:" + api.Base() + "/v1/models → 连不上服务器:Get \"" +
                                     other.Base() +
                                     "/v1/models\": 服务器把请求重定向到了别的主机,为保护 key 已中止。"
                                     "请检查地址、网络或代理设置。请确认地址与 key,或换一个协议再试");
  EXPECT_TRUE(other.Requests().empty());
}

TEST(LiveList, SameHostRedirectsAreFollowedAtMostFourTimes) {
  FakeAPI api([](const Seen& s, http::ResponseWriter& w) {
    if (s.path == "/v1/models") {
      w.header().Set("Location", "/real/models");
      w.WriteHeader(302);
      return;
    }
    if (s.path == "/real/models") {
      EXPECT_EQ(s.header.Get("Authorization"), "Bearer key-abcdef");
      return Reply(w, 200, R"({"data":[{"id":"a"}]})");
    }
    w.header().Set("Location", "/loop");  // endless
    w.WriteHeader(307);
  });
  auto ok = FetchLiveModels(Context(), ListRequest{api.Base() + "/v1", "key-abcdef", "", "", {}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->IDs(), std::vector<std::string>{"a"});

  const size_t before = api.Requests().size();
  auto loop = FetchLiveModels(Context(), ListRequest{api.Base() + "/loop/v1", "", "", "", {}});
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().message(), HasSubstr("连不上服务器:Get \"/loop\": 重定向次数过多"));
  EXPECT_EQ(api.Requests().size() - before, 5u);
}

TEST(LiveList, DeadlineAndCancellation) {
  std::atomic<bool> release{false};
  FakeAPI api([&](const Seen&, http::ResponseWriter& w) {
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
    Reply(w, 200, R"({"data":[{"id":"late"}]})");
  });
  const Context short_ctx = Context().WithTimeout(200ms);
  auto r = FetchLiveModels(short_ctx, ListRequest{api.Base() + "/v1", "", "", "", {}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("/v1/models → 请求超时。请检查网络或代理设置后重试"));

  std::stop_source stop;
  std::thread canceller([&] {
    for (int i = 0; i < 500 && api.Requests().size() < 2; ++i) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  auto c = FetchLiveModels(Context(stop.get_token()), ListRequest{api.Base() + "/v1", "", "", "", {}});
  canceller.join();
  release = true;
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(), HasSubstr("/v1/models → 请求被取消"));
}

// Answers every request from a function, without a network.
class ScriptedTransport final : public http::Transport {
 public:
  using Answer = std::function<std::pair<int, std::string>(const http::ClientRequest&, http::Header&)>;
  explicit ScriptedTransport(Answer a) : answer_(std::move(a)) {}
  Result<std::unique_ptr<http::ClientResponse>> RoundTrip(const http::ClientRequest& req) override {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    http::Header h;
    auto [status, body] = answer_(req, h);
    auto resp = std::make_unique<http::ClientResponse>(http::NewStringBody(body));
    resp->status = status;
    resp->header = h;
    resp->url = req.url;
    return resp;
  }
  std::vector<http::ClientRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Answer answer_;
  std::mutex mu_;
  std::vector<http::ClientRequest> seen_;
};

TEST(LiveList, AddressWithoutSchemeGetsHttpsAndBearerFirst) {
  auto t = std::make_shared<ScriptedTransport>([](const http::ClientRequest&, http::Header&) {
    return std::pair<int, std::string>{200, R"({"data":[{"id":"m"}]})"};
  });
  auto r = FetchLiveModels(Context(), ListRequest{"relay.example.com/v1/", "key-abcdef", "", "", {}}, t);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ListURL, "https://relay.example.com/v1/models");
  EXPECT_EQ(r->AuthUsed, "bearer");
  const auto seen = t->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].url, "https://relay.example.com/v1/models");
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer key-abcdef");
  EXPECT_FALSE(seen[0].follow_redirects);  // every hop is checked here
}

TEST(LiveList, RedirectFromHttpsToPlainHttpIsRefused) {
  auto t = std::make_shared<ScriptedTransport>([](const http::ClientRequest& req, http::Header& h) {
    if (HasPrefix(req.url, "https://")) {
      h.Set("Location", "http://relay.example.com/v1/models");
      return std::pair<int, std::string>{308, ""};
    }
    return std::pair<int, std::string>{200, R"({"data":[{"id":"m"}]})"};
  });
  auto r = FetchLiveModels(Context(), ListRequest{"https://relay.example.com/v1", "key-abcdef", "", "", {}}, t);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              HasSubstr("服务器把请求从 https 重定向到了明文 http,为保护 key 已中止。请把接口地址改成服务商给出的 https 地址"));
  for (const auto& req : t->Seen()) EXPECT_TRUE(HasPrefix(req.url, "https://")) << req.url;
}

TEST(LiveList, RequestFromJSON) {
  auto r = ListRequestFromJSON(Json::parse(
      R"({"baseUrl":"https://h/v1","apiKey":"k","protocol":"google","authHeader":"bearer","headers":{"A":"b"}})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Protocol, "google");
  EXPECT_EQ(r->Headers.at("A"), "b");
  EXPECT_FALSE(ListRequestFromJSON(Json::parse(R"({"headers":{"A":1}})")));
}

}  // namespace
}  // namespace deck::modelcatalog
