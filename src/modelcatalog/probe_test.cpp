#include "modelcatalog/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

#include "modelcatalog/fakeapi_test.h"

namespace deck::modelcatalog {
namespace {

using namespace std::chrono_literals;
using testing::FakeAPI;
using testing::Reply;
using testing::Seen;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;
namespace http = platform::http;

ProviderEndpoint endpoint(std::string base, std::string key = "key-1", std::string protocol = "") {
  return ProviderEndpoint{"relay:r1", "R1", std::move(base), std::move(key), {}, std::move(protocol)};
}

TEST(ProbeAddress, Rules) {
  struct Case {
    std::string base, models, chat, messages;
  };
  const Case cases[] = {
      {"https://h/v1/", "https://h/v1/models", "https://h/v1/chat/completions", "https://h/v1/messages"},
      {"https://h", "https://h/v1/models", "https://h/v1/chat/completions", "https://h/v1/messages"},
      {"https://h/api/paas/v4", "https://h/api/paas/v4/models", "https://h/api/paas/v4/chat/completions",
       "https://h/api/paas/v4/v1/messages"},
      {"https://h/v1beta", "https://h/v1beta/models", "https://h/v1beta/chat/completions",
       "https://h/v1beta/v1/messages"},
      {" https://h/V1/Models ", "https://h/V1/Models", "https://h/V1/Models/chat/completions",
       "https://h/V1/Models/v1/messages"},
      {"https://h/v1/chat/completions", "https://h/v1/chat/completions/models", "https://h/v1/chat/completions",
       "https://h/v1/chat/completions/v1/messages"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modelsAddress(c.base), c.models) << c.base;
    EXPECT_EQ(chatAddress(c.base), c.chat) << c.base;
    EXPECT_EQ(messagesAddress(c.base), c.messages) << c.base;
  }
}

TEST(ProbeNames, AgreeOnlyWhenEqualOrDatedOrVersioned) {
  struct Case {
    std::string requested, reported;
    bool agree;
  };
  const Case cases[] = {
      {"claude-sonnet-5-5", "claude-sonnet-5-5-20261001", true},
      {"Claude-Sonnet-5-5", " claude-sonnet-5-5 ", true},
      {"gpt-4o-2024-08-06", "gpt-4o", true},
      {"gpt-4", "gpt-4-0613", true},
      {"claude-3-5-sonnet", "claude-3-5-sonnet@20240620", true},
      {"gemini-pro", "gemini-pro-v1.5", true},
      {"gpt-4", "gpt-4o-mini", false},
      {"gpt-4", "gpt-4-turbo", false},
      {"gpt-4", "gpt-4.1", false},
      {"claude-sonnet-5-5", "deepseek-chat", false},
      {"", "", false},
      {"gpt-4", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modelNamesAgree(c.requested, c.reported), c.agree) << c.requested << " / " << c.reported;
  }
}

TEST(ProbeHosts, OfficialHostsExactly) {
  EXPECT_TRUE(IsOfficialAPIHost(" API.Anthropic.com "));
  EXPECT_TRUE(IsOfficialAPIHost("api.openai.com"));
  EXPECT_TRUE(IsOfficialAPIHost("generativelanguage.googleapis.com"));
  EXPECT_FALSE(IsOfficialAPIHost("api.openai.com:443"));
  EXPECT_FALSE(IsOfficialAPIHost("eu.api.openai.com"));
  EXPECT_FALSE(IsOfficialAPIHost("relay.example.com"));
}

TEST(ProbeHealth, Outcomes) {
  FakeAPI api([](const Seen& s, http::ResponseWriter& w) {
    if (s.path == "/ok/v1/models") {
      EXPECT_EQ(s.header.Get("Authorization"), "Bearer key-1");
      EXPECT_EQ(s.header.Get("Accept"), "application/json");
      return Reply(w, 200, R"({"data":[{"id":" a "},{"id":""},{"id":"b"}]})");
    }
    if (s.path == "/html/v1/models") return Reply(w, 200, "<html>hi</html>");
    if (s.path == "/deny/v1/models") return Reply(w, 401, "{}");
    if (s.path == "/ant/v1/models") {
      EXPECT_EQ(s.header.Get("x-api-key"), "key-1");
      EXPECT_EQ(s.header.Get("anthropic-version"), "2023-06-01");
      EXPECT_EQ(s.header.Get("Authorization"), "");
      return Reply(w, 200, R"({"data":[{"id":"claude"}]})");
    }
    Reply(w, 404, "{}");
  });
  Tester t;
  auto ok = t.probeHealth(Context(), endpoint(api.Base() + "/ok/v1"));
  EXPECT_EQ(ok.Status, "ok");
  EXPECT_EQ(ok.Models, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ok.ProviderID, "relay:r1");
  EXPECT_FALSE(ok.TestedAt.IsZero());

  auto html = t.probeHealth(Context(), endpoint(api.Base() + "/html/v1"));
  EXPECT_EQ(html.Status, "ok");
  EXPECT_TRUE(html.Models.empty());

  auto deny = t.probeHealth(Context(), endpoint(api.Base() + "/deny/v1"));
  EXPECT_EQ(deny.Status, "auth");
  EXPECT_EQ(deny.Error, "认证失败 (HTTP 401 Unauthorized)");

  auto missing = t.probeHealth(Context(), endpoint(api.Base() + "/nothing/v1"));
  EXPECT_EQ(missing.Status, "error");
  EXPECT_EQ(missing.Error, "接口不存在，地址可能有误 (HTTP 404 Not Found)");

  auto ant = t.probeHealth(Context(), endpoint(api.Base() + "/ant/v1", "key-1", " Anthropic "));
  EXPECT_EQ(ant.Status, "ok");

  const size_t before = api.Requests().size();
  auto blank = t.probeHealth(Context(), endpoint("  "));
  EXPECT_EQ(blank.Status, "error");
  EXPECT_EQ(blank.Error, "base URL is empty");
  EXPECT_EQ(blank.LatencyMs, 0);
  EXPECT_EQ(api.Requests().size(), before);
}

TEST(ProbeHealth, RefusedRedirectAndClearTextKey) {
  FakeAPI other([](const Seen&, http::ResponseWriter& w) { Reply(w, 200, "{}"); });
  FakeAPI api([&](const Seen&, http::ResponseWriter& w) {
    w.header().Set("Location", other.Base() + "/v1/models");
    w.WriteHeader(302);
  });
  Tester t;
  auto r = t.probeHealth(Context(), endpoint(api.Base() + "/v1"));
  EXPECT_EQ(r.Status, "unreachable");
  EXPECT_THAT(r.Error, HasSubstr("服务器把请求重定向到了别的主机,为保护 key 已中止"));
  EXPECT_TRUE(other.Requests().empty());

  auto malformed = t.probeHealth(Context(), endpoint("http://relay example/v1"));
  EXPECT_EQ(malformed.Status, "error");
  EXPECT_THAT(malformed.Error, HasSubstr("parse"));

  auto clear = t.probeHealth(Context(), endpoint("http://relay.example.com/v1"));
  EXPECT_EQ(clear.Status, "error");
  EXPECT_THAT(clear.Error, HasSubstr("必须使用 https"));
}

TEST(ProbeHealth, SlowEndpointTimesOut) {
  std::atomic<bool> release{false};
  FakeAPI api([&](const Seen&, http::ResponseWriter& w) {
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
    Reply(w, 200, "{}");
  });
  Tester t;
  t.Timeout = 150ms;
  auto r = t.probeHealth(Context(), endpoint(api.Base() + "/v1"));
  release = true;
  EXPECT_EQ(r.Status, "timeout");
  EXPECT_GE(r.LatencyMs, 100);
}

TEST(ProbeHealth, RunsAtMostTenAtOnceAndDeliversEveryResult) {
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0, peak = 0;
  bool open = false;
  FakeAPI api([&](const Seen&, http::ResponseWriter& w) {
    {
      std::unique_lock lock(mu);
      peak = std::max(peak, ++in_flight);
      cv.notify_all();
      cv.wait_for(lock, 5s, [&] { return open; });
      --in_flight;
    }
    Reply(w, 200, R"({"data":[{"id":"m"}]})");
  });
  std::vector<ProviderEndpoint> eps;
  for (int i = 0; i < 15; ++i) {
    auto ep = endpoint(api.Base() + "/v1");
    ep.ID = "relay:" + std::to_string(i);
    eps.push_back(ep);
  }
  Tester t;
  t.Workers = 0;  // the default, 10
  t.Timeout = 10s;
  auto ch = t.RunHealthCheck(Context(), eps);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return in_flight == 10; }));
    EXPECT_EQ(peak, 10);
    open = true;
    cv.notify_all();
  }
  std::set<std::string> ids;
  while (auto r = ch->Receive()) {
    EXPECT_EQ(r->Status, "ok");
    ids.insert(r->ProviderID);
  }
  EXPECT_EQ(ids.size(), 15u);
  std::lock_guard lock(mu);
  EXPECT_EQ(peak, 10);
}

TEST(ProbeHealth, EndedContextClosesTheChannelEarly) {
  FakeAPI api([](const Seen&, http::ResponseWriter& w) { Reply(w, 200, "{}"); });
  std::stop_source stop;
  Tester t;
  auto ch = t.RunHealthCheck(Context(stop.get_token()), {endpoint(api.Base()), endpoint(api.Base())});
  auto first = ch->Receive();
  ASSERT_TRUE(first);
  stop.request_stop();
  // At most the one result already handed over; then the channel closes.
  int more = 0;
  while (ch->Receive()) ++more;
  EXPECT_LE(more, 1);
}

TEST(ProbeAuth, Verdicts) {
  FakeAPI api([](const Seen& s, http::ResponseWriter& w) {
    auto body = Json::parse(s.body);
    const std::string model = body["model"];
    if (model == "claude-sonnet-5-5") return Reply(w, 200, R"({"model":"claude-sonnet-5-5-20261001"} trailing)");
    if (model == "gpt-4") return Reply(w, 200, R"({"model":"gpt-4o-mini"})");
    if (model == "no-model") return Reply(w, 200, R"({"id":"x"})");
    if (model == "html") return Reply(w, 200, "<html>");
    if (model == "denied") return Reply(w, 403, "{}");
    Reply(w, 500, "{}");
  });
  auto ep = endpoint(api.Base() + "/v1");
  auto results =
      ProbeAuthenticity(Context(), {"claude-sonnet-5-5", " ", "gpt-4", "no-model", "html", "denied", "boom"}, ep);
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results[0].Verdict, "match");
  EXPECT_EQ(results[0].ReportedModel, "claude-sonnet-5-5-20261001");
  EXPECT_EQ(results[1].Verdict, "mismatch");
  EXPECT_EQ(results[1].RequestedModel, "gpt-4");
  EXPECT_EQ(results[2].Verdict, "inconclusive");
  EXPECT_EQ(results[2].Note, "response missing `model` field");
  EXPECT_EQ(results[3].Verdict, "inconclusive");
  EXPECT_THAT(results[3].Note, HasSubstr("response not JSON: "));
  EXPECT_EQ(results[4].Verdict, "auth");
  EXPECT_EQ(results[4].Note, "HTTP 403");
  EXPECT_EQ(results[5].Verdict, "error");
  EXPECT_EQ(results[5].Note, "HTTP 500");

  const auto seen = api.Requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].body, R"({"max_tokens":1,"messages":[{"content":"ping","role":"user"}],"model":"claude-sonnet-5-5"})");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer key-1");
}

TEST(ProbeAuth, AnthropicStyleAndFailures) {
  FakeAPI api([](const Seen& s, http::ResponseWriter& w) {
    EXPECT_EQ(s.path, "/v1/messages");
    EXPECT_EQ(s.header.Get("x-api-key"), "key-1");
    Reply(w, 200, R"({"model":"claude-opus-9"})");
  });
  auto ok = ProbeAuthenticity(Context(), {"claude-opus-9"}, endpoint(api.Base(), "key-1", "anthropic"));
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].Verdict, "match");

  auto blank = ProbeAuthenticity(Context(), {"m"}, endpoint(""));
  ASSERT_EQ(blank.size(), 1u);
  EXPECT_EQ(blank[0].Verdict, "error");
  EXPECT_EQ(blank[0].Note, "base URL is empty");

  // A port nobody listens on: the connection is refused.
  auto down = ProbeAuthenticity(Context(), {"m"}, endpoint("http://127.0.0.1:1/v1"));
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].Verdict, "unreachable");
  EXPECT_FALSE(down[0].Note.empty());
}

TEST(ProbeRecords, CacheFilesRoundTrip) {
  TestResult t{"relay:a", "A", "ok", 12, {"m1"}, "", Time::FromCivil(CivilTime{2026, 10, 1, 8, 0, 0, 0})};
  Json list = Json::array({ToJSON(t)});
  EXPECT_EQ(list[0].dump(),
            R"({"providerId":"relay:a","providerName":"A","status":"ok","latencyMs":12,"models":["m1"],"testedAt":"2026-10-01T08:00:00Z"})");
  auto back = TestResultsFromJSON(list.dump());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].Models, t.Models);
  EXPECT_EQ((*back)[0].TestedAt, t.TestedAt);
  EXPECT_FALSE(TestResultsFromJSON("{broken"));
  EXPECT_FALSE(ModelAuthResultsFromJSON(R"({"not":"a list"})"));

  ModelAuthResult a{"custom:c", "C", "m", "m-2025", "match", 3, "", Time()};
  EXPECT_FALSE(ToJSON(a).contains("note"));
  auto auth_back = ModelAuthResultsFromJSON(Json::array({ToJSON(a)}).dump());
  ASSERT_TRUE(auth_back);
  EXPECT_EQ((*auth_back)[0].ReportedModel, "m-2025");
}

}  // namespace
}  // namespace deck::modelcatalog
