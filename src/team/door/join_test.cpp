// The invite link on the door: the join page, the claim with its cookie and
// refusals, the beacons, and the helpers behind them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fmt.h"
#include "base/json.h"
#include "team/door/door.h"

namespace deck::team::door {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class joinBackend final : public teamapi::DoorBackend {
 public:
  std::map<std::string, Result<teamapi::PublicInfo>> links;  // code -> LinkInfo answer
  Result<teamapi::JoinResult> joinAnswer = Fail(Error("unset"));
  std::vector<teamapi::JoinRequest> joins;
  std::pair<bool, std::string> gate{false, ""};

  std::string EngineURL() const override { return "http://127.0.0.1:1"; }
  Result<teamapi::DeviceEnrollResult> EnrollDevice(const Context&, const teamapi::DeviceEnrollRequest&) override {
    return Fail(Error("no"));
  }
  std::pair<bool, std::string> Gate() const override { return gate; }
  Result<void> HeartbeatDevice(const Context&, const teamapi::DeviceHeartbeatRequest&) override { return {}; }
  Result<teamapi::JoinResult> Join(const Context&, const teamapi::JoinRequest& req) override {
    joins.push_back(req);
    return joinAnswer;
  }
  Result<teamapi::PublicInfo> LinkInfo(std::string_view code) override {
    auto it = links.find(std::string(code));
    if (it == links.end()) return Fail(teamapi::ErrLinkNotFound());
    return it->second;
  }
  std::optional<int64_t> LookupKey(std::string_view) const override { return std::nullopt; }
  teamapi::PublicInfo PublicInfo() const override { return {}; }
  void Touch(int64_t, const Time&) override {}
};

struct JoinFixture : ::testing::Test {
  std::shared_ptr<joinBackend> backend = std::make_shared<joinBackend>();
  Time now = Time::FromUnix(1700000000);
  std::vector<std::pair<std::string, std::string>> funnel;
  std::unique_ptr<Server> srv;

  void SetUp() override {
    backend->links.emplace("good", teamapi::PublicInfo{"猎户座 <script>alert(1)</script></style>", "周末\n不在线", true, false,
                                                       {"gpt-4o", "m<b>"}});
    backend->links.emplace("old", Fail(teamapi::ErrLinkExpired()));
    teamapi::JoinResult res;
    res.TeamName = "猎户座";
    res.BaseURL = "http://127.0.0.1:19290";
    res.Key = "sk-abc";
    res.ClaimToken = "claim-tok_1";
    backend->joinAnswer = res;
    make({});
  }
  void make(Options o, bool recordFunnel = true) {
    o.Backend = backend;
    o.Addr = "127.0.0.1:0";
    o.Now = [this] { return now; };
    if (recordFunnel) o.Funnel = [this](std::string_view e, std::string_view c) { funnel.emplace_back(e, c); };
    auto s = Server::New(std::move(o));
    ASSERT_TRUE(s) << s.error().what();
    srv = std::move(*s);
  }
  http::ResponseRecorder serve(std::string method, std::string path, std::string body = "",
                               std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}},
                               std::string peer = "192.0.2.7:5555", std::string host = "127.0.0.1:19290") {
    http::Request r;
    r.method = std::move(method);
    r.path = path;
    r.target = path;
    r.remote_addr = std::move(peer);
    r.host = host;
    r.header.Set("Host", host);
    for (auto& [k, v] : headers) r.header.Add(k, v);
    r.SetBody(std::move(body));
    http::ResponseRecorder w;
    srv->serveHTTP(r, w);
    return w;
  }
  http::ResponseRecorder claim(std::string body = R"({"nickname":"张三 (dev)!"})", std::string peer = "192.0.2.7:5555",
                               std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}},
                               std::string host = "127.0.0.1:19290") {
    return serve("POST", "/join/good", std::move(body), std::move(headers), std::move(peer), std::move(host));
  }
  static Json json(const http::ResponseRecorder& w) {
    auto j = json::Unmarshal(w.body());
    EXPECT_TRUE(j) << w.body();
    return j ? *j : Json();
  }
  bool banned(const std::string& ip = "192.0.2.7") { return srv->badKeys().blocked(ip, now).first; }
};

TEST(JoinHelpers, CleanNickname) {
  struct {
    std::string in, want;
  } cases[] = {
      {"  张三 (dev)!  ", "张三 (dev)!"},
      {" \xe2\x80\x8b \xe2\x80\x8b ", ""},                     // zero-width spaces only
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "abc"},            // line and paragraph separators
      {"a\x01\x1f\x7f\xc2\x85" "b", "ab"},                     // C0 and C1 controls
      {"a\xc2\xad" "b\xe2\x80\x8f" "c\xef\xbb\xbf", "abc"},    // soft hyphen, RLM, BOM
      {"ab\xff\xfe" "c", "abc"},                               // invalid UTF-8
      {std::string(40, 'x'), std::string(32, 'x')},
      {std::string(31, 'x') + " y z", std::string(31, 'x')},  // the cut, then trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(cleanNickname(c.in), c.want) << c.in;
}

TEST(JoinHelpers, ValidHostPort) {
  struct {
    std::string in;
    bool ok;
  } cases[] = {
      {"127.0.0.1:19290", true},  {"[::1]:19290", true}, {"team.example.com", true}, {"team.example.com.", true},
      {"[::1]", true},            {"::1", false},        {"host:0", false},          {"host:019290", false},
      {"host:65536", false},      {"host:+80", false},   {"-bad.example", false},    {"bad-.example", false},
      {"", false},                {std::string(261, 'a'), false},                    {"a..b", false},
      {"under_score.io", false},  {"10.0.0.2:80", true}, {"[fe80::1%25eth0]:80", false},
      {std::string(63, 'a') + ".io", true}, {std::string(64, 'a') + ".io", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validHostPort(c.in), c.ok) << c.in;
}

TEST(JoinHelpers, MapJoinError) {
  struct {
    Error err;
    int status;
    const char* code;
  } cases[] = {
      {teamapi::ErrLinkNotFound(), 404, "link_not_found"},
      {Errorf("wrapped: %w", teamapi::ErrLinkExpired()), 410, "link_expired"},
      {teamapi::ErrKicked(), 403, "member_kicked"},
      {teamapi::ErrLinkFull(), 409, "link_full"},
      {teamapi::ErrTeamPaused(), 503, "team_paused"},
      {teamapi::ErrTooFrequent(), 429, "join_throttled"},
      {teamapi::ErrEngineNotReady(), 503, "engine_not_ready"},
      {Error("disk full"), 500, "join_failed"},
  };
  for (const auto& c : cases) {
    const auto m = mapJoinError(c.err);
    EXPECT_EQ(m.status, c.status) << c.code;
    EXPECT_EQ(m.code, c.code);
    EXPECT_THAT(m.zh, HasSubstr("下一步:"));
    EXPECT_FALSE(m.en.empty());
  }
  EXPECT_EQ(mapJoinError(teamapi::ErrLinkNotFound()).zh, "这个加入链接不存在或已被队长作废。下一步:向队长要一个新链接");
  EXPECT_EQ(mapJoinError(teamapi::ErrLinkFull()).en,
            "All seats on this invite link are taken. Ask the team leader for more seats or a new link.");
}

TEST_F(JoinFixture, PageOfAUsableLinkEscapesAndCountsOneView) {
  auto w = serve("GET", "/join/good");
  ASSERT_EQ(w.code(), 200);
  const std::string& page = w.body();
  EXPECT_THAT(page, HasSubstr("猎户座 &lt;script&gt;alert(1)&lt;/script&gt;&lt;/style&gt;"));
  EXPECT_THAT(page, Not(HasSubstr("<script>alert")));
  EXPECT_THAT(page, HasSubstr("<span class=\"chip\">gpt-4o</span><span class=\"chip\">m&lt;b&gt;</span>"));
  EXPECT_THAT(page, HasSubstr("name=\"nickname\""));
  EXPECT_THAT(page, HasSubstr("领取我的 key / Get my key"));
  EXPECT_THAT(page, HasSubstr("<meta name=\"robots\" content=\"noindex, nofollow\">"));
  const auto& h = w.result_header();
  EXPECT_THAT(h.Get("Content-Security-Policy"), HasSubstr("script-src 'nonce-"));
  const std::string nonce = h.Get("Content-Security-Policy").substr(std::string("default-src 'none'; style-src 'nonce-").size(), 32);
  EXPECT_THAT(page, HasSubstr("<script nonce=\"" + nonce + "\">"));
  EXPECT_THAT(page, HasSubstr("<style nonce=\"" + nonce + "\">"));
  EXPECT_EQ(funnel, (std::vector<std::pair<std::string, std::string>>{{"join_view", "good"}}));

  auto head = serve("HEAD", "/join/good");
  EXPECT_EQ(head.code(), 200);
  EXPECT_TRUE(head.body().empty());
  EXPECT_EQ(head.result_header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(funnel.size(), 1u);
}

TEST_F(JoinFixture, ViewsCountOnlyWithinTheBeaconAllowance) {
  for (int i = 0; i < 70; ++i) ASSERT_EQ(serve("GET", "/join/good").code(), 200);
  EXPECT_EQ(funnel.size(), 60u);
  serve("GET", "/join/good", "", {}, "192.0.2.8:1");
  EXPECT_EQ(funnel.size(), 61u);
}

TEST_F(JoinFixture, PagesOfBadLinks) {
  struct {
    std::string path;
    int status;
    const char* text;
    bool strike;
  } cases[] = {
      {"/join/a!b", 404, "这个加入链接不存在或已被队长作废。下一步:向队长要一个新链接", true},
      {"/join/" + std::string(65, 'a'), 404, "This invite link does not exist or was revoked. Ask the team leader for a new one.", true},
      {"/join/missing", 404, "这个加入链接不存在或已被队长作废", true},
      {"/join/old", 410, "这个加入链接已过期。下一步:向队长要一个新链接", false},
  };
  int peer = 0;
  for (const auto& c : cases) {
    const size_t before = srv->badKeys().size();
    auto w = serve("GET", c.path, "", {}, "192.0.2." + std::to_string(10 + peer++) + ":1");
    EXPECT_EQ(w.code(), c.status) << c.path;
    EXPECT_THAT(w.body(), HasSubstr(c.text)) << c.path;
    EXPECT_THAT(w.body(), Not(HasSubstr("<form"))) << c.path;
    EXPECT_THAT(w.body(), Not(HasSubstr("<script"))) << c.path;
    EXPECT_EQ(srv->badKeys().size(), before + (c.strike ? 1 : 0)) << c.path;
    auto head = serve("HEAD", c.path, "", {}, "192.0.2." + std::to_string(10 + peer++) + ":1");
    EXPECT_EQ(head.code(), c.status);
    EXPECT_TRUE(head.body().empty());
  }
  EXPECT_TRUE(funnel.empty());
  // Ten strikes against one address ban it.
  for (int i = 0; i < 10; ++i) serve("GET", "/join/nope" + std::to_string(i), "", {}, "192.0.2.90:1");
  EXPECT_TRUE(banned("192.0.2.90"));
}

TEST_F(JoinFixture, ClaimSetsTheCookieAndAnswersTheResult) {
  auto w = claim(R"({"nickname":"  张三 (dev)!\u200b ","other":1})", "192.0.2.7:5555",
                 {{"Content-Type", "application/json; charset=utf-8"}, {"Cookie", "x=1; team_claim=old.tok~1; team_claim=second"}});
  ASSERT_EQ(w.code(), 200) << w.body();
  auto j = json(w);
  EXPECT_EQ(j["key"], "sk-abc");
  EXPECT_FALSE(j.contains("claimToken"));
  EXPECT_THAT(w.body(), Not(HasSubstr("claim-tok_1")));
  EXPECT_EQ(w.result_header().Get("Set-Cookie"), "team_claim=claim-tok_1; Path=/join; Max-Age=2592000; HttpOnly; SameSite=Lax");
  ASSERT_EQ(backend->joins.size(), 1u);
  const auto& req = backend->joins[0];
  EXPECT_EQ(req.Code, "good");
  EXPECT_EQ(req.Nickname, "张三 (dev)!");
  EXPECT_EQ(req.IP, "192.0.2.7");
  EXPECT_EQ(req.ClaimToken, "old.tok~1");
  EXPECT_EQ(req.BaseURL, "http://127.0.0.1:19290");
}

TEST_F(JoinFixture, ClaimCookiesThatAreNotPassedOn) {
  int peer = 20;
  for (std::string bad : {std::string("a b"), std::string(257, 'a'), std::string("")}) {
    backend->joins.clear();
    const std::string from = "192.0.2." + std::to_string(peer++) + ":1";
    ASSERT_EQ(claim(R"({"nickname":"n"})", from, {{"Content-Type", "application/json"}, {"Cookie", "team_claim=" + bad}}).code(), 200);
    ASSERT_EQ(backend->joins.size(), 1u);
    EXPECT_EQ(backend->joins[0].ClaimToken, "") << bad;
  }
}

TEST_F(JoinFixture, SecureCookieBehindATrustedHTTPSProxy) {
  Options o;
  o.TrustProxyHeaders = true;
  make(o);
  auto w = claim(R"({"nickname":"n"})", "127.0.0.1:4000",
                 {{"Content-Type", "application/json"}, {"X-Forwarded-For", "203.0.113.5"}, {"X-Forwarded-Proto", "https"}},
                 "team.example.com");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.result_header().Get("Set-Cookie"), "team_claim=claim-tok_1; Path=/join; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(backend->joins[0].BaseURL, "https://team.example.com");
  EXPECT_EQ(backend->joins[0].IP, "203.0.113.5");
}

TEST_F(JoinFixture, ClaimRefusalsInOrder) {
  struct {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string host;
    int status;
    const char* code;
  } cases[] = {
      {R"({"nickname":"n"})", {{"Content-Type", "text/plain"}}, "127.0.0.1:19290", 415, "unsupported_media_type"},
      {R"({"nickname":5})", {{"Content-Type", "application/json"}}, "127.0.0.1:19290", 400, "bad_request"},
      {"{", {{"Content-Type", "application/json"}}, "127.0.0.1:19290", 400, "bad_request"},
      {R"({"nickname":")" + std::string(5000, 'x') + "\"}", {{"Content-Type", "application/json"}}, "127.0.0.1:19290", 400,
       "bad_request"},
      {R"({"nickname":" \u200b "})", {{"Content-Type", "application/json"}}, "127.0.0.1:19290", 400, "nickname_required"},
      {R"({"nickname":"n"})", {{"Content-Type", "application/json"}}, "host:0", 400, "bad_host"},
      {R"({"nickname":"n"})", {{"Content-Type", "application/json"}}, "-bad.example", 400, "bad_host"},
  };
  int peer = 0;
  for (const auto& c : cases) {
    auto w = claim(c.body, "192.0.2." + std::to_string(100 + peer++) + ":1", c.headers, c.host);
    EXPECT_EQ(w.code(), c.status) << c.code;
    EXPECT_EQ(json(w)["error"]["code"], c.code);
  }
  EXPECT_TRUE(backend->joins.empty());

  // A malformed code: the link-not-found body with its English line, and a strike.
  auto bad = serve("POST", "/join/a!b", R"({"nickname":"n"})", {{"Content-Type", "application/json"}}, "192.0.2.50:1");
  EXPECT_EQ(bad.code(), 404);
  EXPECT_EQ(json(bad)["error"]["code"], "link_not_found");
  EXPECT_EQ(json(bad)["en"], "This invite link does not exist or was revoked. Ask the team leader for a new one.");
  EXPECT_EQ(srv->badKeys().size(), 1u);
}

TEST_F(JoinFixture, EverySixthPostWithinTheHourIsThrottled) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(claim().code(), 200);
  ASSERT_EQ(claim(R"({"nickname":"n"})", "192.0.2.7:5555", {{"Content-Type", "text/plain"}}).code(), 415);  // counts too
  auto w = claim();
  EXPECT_EQ(w.code(), 429);
  EXPECT_EQ(w.result_header().Get("Retry-After"), "3600");
  auto j = json(w);
  EXPECT_EQ(j.dump(), Json({{"error", {{"message", "领取太频繁。下一步:一小时后再试,或直接联系队长"}, {"type", "invalid_request_error"},
                                       {"code", "join_throttled"}}},
                            {"en", "Too many attempts. Try again in an hour or contact the team leader."}})
                          .dump());
  now = now + 1h;
  EXPECT_EQ(claim().code(), 200);
}

TEST_F(JoinFixture, BackendRefusals) {
  backend->joinAnswer = Fail(teamapi::ErrTeamPaused());
  auto plain = claim(R"({"nickname":"n"})", "192.0.2.60:1");
  EXPECT_EQ(plain.code(), 503);
  EXPECT_EQ(json(plain)["error"]["message"], "队伍暂停分享中。下一步:等队长恢复分享后再来领取,或直接联系队长");
  backend->gate = {true, "队长暂停了分享,请稍后再试或联系队长。"};
  auto gated = claim(R"({"nickname":"n"})", "192.0.2.61:1");
  EXPECT_EQ(gated.code(), 503);
  EXPECT_EQ(json(gated)["error"]["message"], "队长暂停了分享,请稍后再试或联系队长。");
  EXPECT_EQ(json(gated)["en"], "The team is paused. Try again after the team leader resumes sharing.");

  backend->joinAnswer = Fail(Errorf("x: %w", teamapi::ErrKicked()));
  EXPECT_EQ(json(claim(R"({"nickname":"n"})", "192.0.2.62:1"))["error"]["code"], "member_kicked");
  backend->joinAnswer = Fail(teamapi::ErrLinkNotFound());
  EXPECT_EQ(claim(R"({"nickname":"n"})", "192.0.2.63:1").code(), 404);
  EXPECT_TRUE(srv->badKeys().size() == 1u);
  backend->joinAnswer = Fail(Error("store broken"));
  auto failed = claim(R"({"nickname":"n"})", "192.0.2.64:1");
  EXPECT_EQ(failed.code(), 500);
  EXPECT_EQ(json(failed)["error"]["code"], "join_failed");
  EXPECT_TRUE(failed.result_header().Get("Set-Cookie").empty());
}

TEST_F(JoinFixture, PublicURLWinsOverTheHost) {
  Options o;
  o.PublicURL = [] { return std::string(" https://team.example.com/ "); };
  make(o);
  ASSERT_EQ(claim(R"({"nickname":"n"})", "192.0.2.7:1", {{"Content-Type", "application/json"}}, "host:0").code(), 200);
  EXPECT_EQ(backend->joins[0].BaseURL, "https://team.example.com");
  Options bad;
  bad.PublicURL = [] { return std::string("ftp://x"); };
  make(bad);
  EXPECT_EQ(claim(R"({"nickname":"n"})", "192.0.2.8:1", {{"Content-Type", "application/json"}}, "host:0").code(), 400);
}

TEST_F(JoinFixture, Beacons) {
  auto beacon = [&](std::string code, std::string body, std::string peer = "192.0.2.70:1",
                    std::string type = "application/json") {
    return serve("POST", "/join/" + code + "/funnel", std::move(body), {{"Content-Type", type}}, std::move(peer));
  };
  auto ok = beacon("good", R"({"event":" import_click "})");
  EXPECT_EQ(ok.code(), 204);
  EXPECT_TRUE(ok.body().empty());
  EXPECT_EQ(funnel, (std::vector<std::pair<std::string, std::string>>{{"import_click", "good"}}));
  EXPECT_EQ(json(beacon("good", R"({"event":"join_view"})"))["error"]["code"], "bad_event");
  EXPECT_EQ(json(beacon("good", "[1]"))["error"]["code"], "bad_request");
  EXPECT_EQ(beacon("good", R"({"event":"download_click"})", "192.0.2.70:1", "text/plain").code(), 415);
  EXPECT_EQ(beacon("old", R"({"event":"download_click"})").code(), 404);
  EXPECT_EQ(srv->badKeys().size(), 0u);
  EXPECT_EQ(json(beacon("gone", R"({"event":"download_click"})"))["error"]["code"], "not_found");
  EXPECT_EQ(srv->badKeys().size(), 1u);
  EXPECT_EQ(serve("POST", "/join/a!b/funnel", "{}").code(), 404);
  EXPECT_EQ(funnel.size(), 1u);

  for (int i = 0; i < 60; ++i) beacon("good", R"({"event":"download_click"})", "192.0.2.71:1");
  auto throttled = beacon("good", R"({"event":"download_click"})", "192.0.2.71:1");
  EXPECT_EQ(throttled.code(), 429);
  EXPECT_EQ(json(throttled)["error"]["code"], "funnel_throttled");
  EXPECT_FALSE(throttled.result_header().Get("Retry-After").empty());
}

TEST_F(JoinFixture, BeaconsWithoutAFunnelStillAnswer) {
  make({}, false);
  EXPECT_EQ(serve("POST", "/join/good/funnel", R"({"event":"import_click"})").code(), 204);
  EXPECT_TRUE(funnel.empty());
}

}  // namespace
}  // namespace deck::team::door
