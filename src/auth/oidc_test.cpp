/*
 * Drives the login, refresh and discovery code against a fake issuer served over loopback HTTP. A
 * login test starts in LoginTest, which picks a free port and installs a fake browser as the
 * opener. The login hands that browser the authorization URL, the browser notes the PKCE challenge
 * for the issuer and sends the callback, and the issuer's token endpoint then checks the verifier
 * against that challenge. The challenge and the request log inside the fake peer are what the two
 * sides share. The remaining tests call the helper functions directly with tables of inputs.
 */
#include "auth/oidc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/fake_peer_test_util.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/http/client.h"

namespace deck::auth {
namespace {

using testing::FakePeer;
using testing::ParseForm;
using testing::Reply;
using testing::Seen;

// An issuer that checks the PKCE verifier against the challenge its
// authorization page was given, as a real one does.
struct Issuer {
  FakePeer peer;
  // Guards challenge, which the browser writes while the login runs and the token handler reads
  // when its request arrives.
  std::mutex mu;
  std::string challenge;
  std::string tokenBody = R"({"access_token":"at-1","token_type":"Bearer","expires_in":3600,"refresh_token":"rt-1"})";
  bool withUserinfo = true;

  Issuer() {
    // The handlers capture this, so an Issuer has to stay at one address for as long as its peer
    // can be called.
    peer.On("/.well-known/openid-configuration", [this](const Seen&) {
      // The endpoints are built when the document is requested, so they carry the address the peer
      // is listening on.
      nlohmann::json doc = {{"authorization_endpoint", peer.URL() + "/authorize"},
                            {"token_endpoint", peer.URL() + "/token"}};
      if (withUserinfo) doc["userinfo_endpoint"] = peer.URL() + "/userinfo";
      return Reply{200, doc.dump()};
    });
    peer.On("/token", [this](const Seen& s) {
      auto form = ParseForm(s.body);
      std::lock_guard lock(mu);
      // The verifier and code are checked for the authorization code grant alone; another grant
      // type, such as refresh_token, goes straight to tokenBody.
      if (form["grant_type"] == "authorization_code") {
        // SHA-256 then unpadded base64url, computed independently of the client.
        auto d = Sha256(form["code_verifier"]);
        std::string got = RawURLEncoding.Encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
        if (got != challenge || form["code"] != "code-1") return Reply{400, R"({"error":"invalid_grant"})"};
      }
      return Reply{200, tokenBody};
    });
    peer.On("/userinfo", [](const Seen& s) {
      // Accepts just the token that the default tokenBody hands out, so a profile in the result
      // proves that the fresh access token was sent.
      if (s.authorization != "Bearer at-1") return Reply{401, "{}"};
      return Reply{200, R"({"sub":"sub-1","name":"Ada","email":"ada@example.test","picture":""})"};
    });
  }
  Config config(int port) {
    Config c = DefaultConfig();
    // The slash at the end puts the joining of issuer and discovery path under test in each login
    // as well.
    c.Issuer = peer.URL() + "/";
    c.ClientID = "client-1";
    c.RedirectURI = "http://localhost:" + std::to_string(port) + "/auth/callback";
    return c;
  }
};

// The browser: remembers the challenge for the issuer and follows the redirect
// with the query the test decides on.
struct Browser {
  Issuer* issuer;
  // Receives the decoded parameters of the authorization URL and returns the raw callback query
  // without its leading question mark.
  std::function<std::string(const std::map<std::string, std::string>& q)> callbackQuery;
  // Host header for the callback; empty means the host and port of the redirect URI.
  std::string hostOverride{};
  std::vector<std::string> urls{};
  std::vector<int> statuses{};

  // Plays the whole browser visit before it returns, so the login must already be answering on its
  // callback port while the opener runs. The return value is success even when the callback
  // request fails; tests notice such a failure by a missing entry in statuses.
  Result<void> operator()(const std::string& url) {
    urls.push_back(url);
    auto u = ParseURL(url);
    auto q = ParseForm(u->rawQuery);
    {
      std::lock_guard lock(issuer->mu);
      // Stored before the callback is sent, because the callback may trigger the token exchange at
      // once and the issuer would otherwise compare with an old challenge.
      issuer->challenge = q["code_challenge"];
    }
    auto target = ParseURL(q["redirect_uri"]);
    platform::http::ClientRequest req;
    // Connects to the IPv4 loopback address directly, so the result doesn't hang on how localhost
    // resolves; the Host header below still carries the name from the redirect URI.
    req.url = "http://127.0.0.1:" + target->Port() + target->path + "?" + callbackQuery(q);
    req.header.Set("Host", hostOverride.empty() ? target->host : hostOverride);
    req.timeout = std::chrono::seconds(10);
    if (auto r = platform::http::Client().Do(req)) statuses.push_back((*r)->status);
    return {};
  }
};

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fallback tests also use the ports that follow this one, up to port_ + 3, so a single
    // free port would not be enough.
    port_ = testing::FreePortRun();
    ASSERT_NE(port_, 0);
    // Replaces the environment lookup with a map holding one variable, so settings of the machine
    // running the tests don't reach the login.
    restore_.emplace(SetEnvLookupForTest(EnvFromMap({{"KAVRA_AUTH_CALLBACK_PORT", std::to_string(port_)}})));
  }
  // The opener outlives a single test and captures locals of the test body by reference. Those
  // locals are gone by now, so it has to be cleared before anything can call it again.
  void TearDown() override { (void)SetBrowserOpenerForTest(nullptr); }

  // Installs b as the opener and logs in. Both callbacks are passed even when events is null, and
  // a login with a URL callback keeps waiting when the browser can't be opened; tests of that
  // difference call LoginWithPKCEOpts themselves. With events given, the calls are recorded in the
  // order they arrive.
  Result<TokenResponse> run(Browser& b, const Context& ctx = Context(), std::vector<std::string>* events = nullptr) {
    (void)SetBrowserOpenerForTest([&b](const std::string& url) { return b(url); });
    return LoginWithPKCEOpts(
        ctx, issuer_.config(port_),
        [events](const std::string& url) {
          if (events) events->push_back("url " + url);
        },
        [events](int preferred, int actual) {
          if (events) events->push_back("fallback " + std::to_string(preferred) + " " + std::to_string(actual));
        });
  }

  int port_ = 0;
  Issuer issuer_;
  std::optional<EnvLookupRestore> restore_;
};

TEST_F(LoginTest, TheCodeIsExchangedWithTheVerifierAndTheProfileIsRead) {
  Browser b{&issuer_, [](const auto& q) { return "code=code-1&state=" + q.at("state"); }};
  auto tok = run(b);
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(tok->AccessToken, "at-1");
  EXPECT_EQ(tok->RefreshToken, "rt-1");
  ASSERT_TRUE(tok->User);
  EXPECT_EQ(tok->User->Email, "ada@example.test");

  // Exactly seven parameters, names in ascending order, no other.
  ASSERT_EQ(b.urls.size(), 1u);
  auto u = ParseURL(b.urls[0]);
  std::vector<std::string> names;
  // Split by hand because ParseForm returns a map, which would lose the order the parameters had
  // in the URL.
  for (const auto& part : Split(u->rawQuery, "&")) names.push_back(Split(part, "=")[0]);
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "code_challenge", "code_challenge_method", "redirect_uri",
                                             "response_type", "scope", "state"}));
  auto q = ParseForm(u->rawQuery);
  EXPECT_EQ(q["scope"], "openid profile email offline_access");
  EXPECT_EQ(q["code_challenge_method"], "S256");
  // 16 bytes are 128 bits, and at 6 bits a character unpadded base64url needs 22 characters.
  EXPECT_EQ(q["state"].size(), 22u);
  EXPECT_EQ(b.statuses, std::vector<int>{200});

  auto token = issuer_.peer.Requests("/token");
  ASSERT_EQ(token.size(), 1u);
  auto form = ParseForm(token[0].body);
  // The client proves itself by the verifier, so no secret may appear in the form.
  EXPECT_EQ(form.count("client_secret"), 0u);
  // The token request has to repeat the redirect URI of the authorization request exactly, port
  // included.
  EXPECT_EQ(form["redirect_uri"], "http://localhost:" + std::to_string(port_) + "/auth/callback");
}

TEST_F(LoginTest, BadCallbacksEndTheAttemptWithTheirError) {
  struct Case {
    std::string query;
    std::string want;
    int status;
  };
  // A $ in a query becomes the state the login really sent, so the last two cases pass the state
  // check and fail later. The first two carry a usable code, which shows that a wrong or absent
  // state wins over it. The browser sees 200 for an error reported by the issuer and 400 for a
  // callback that doesn't fit.
  const Case cases[] = {
      {"code=code-1&state=forged", "state mismatch: possible CSRF attack", 400},
      {"code=code-1", "state mismatch: possible CSRF attack", 400},
      {"error=access_denied&error_description=<no>&state=$", "authorization error: access_denied — <no>", 200},
      {"state=$", "no authorization code in callback", 400},
  };
  for (const auto& c : cases) {
    Browser b{&issuer_, [&c](const auto& q) -> std::string { return ReplaceAll(c.query, "$", q.at("state")); }};
    auto tok = run(b);
    ASSERT_FALSE(tok) << c.query;
    EXPECT_EQ(tok.error().message(), c.want);
    EXPECT_EQ(b.statuses, std::vector<int>{c.status}) << c.query;
  }
  // None of the four attempts may get as far as spending a code.
  EXPECT_TRUE(issuer_.peer.Requests("/token").empty());
}

TEST_F(LoginTest, AForeignHostIsRefusedWithoutEndingTheAttempt) {
  Browser b{&issuer_, [](const auto& q) { return "code=code-1&state=" + q.at("state"); }};
  // The port is right and the name is wrong, so the refusal must come from comparing the name too.
  b.hostOverride = "evil.test:" + std::to_string(port_);
  std::atomic<bool> retried{false};
  (void)SetBrowserOpenerForTest([&](const std::string& url) {
    (void)b(url);
    // The second visit uses the same URL and state. It succeeds only if the refused request left
    // the attempt waiting, which gives the statuses 400 and then 200.
    b.hostOverride.clear();
    (void)b(url);
    retried = true;
    return Result<void>{};
  });
  auto tok = LoginWithPKCEOpts(Context(), issuer_.config(port_), nullptr, nullptr);
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_TRUE(retried);
  EXPECT_EQ(b.statuses, (std::vector<int>{400, 200}));
}

TEST_F(LoginTest, ATakenFirstPortFallsBackAndIsToldBeforeTheURL) {
  // Holds the first port for the whole login, so binding it fails and the login has to move on by
  // one.
  int blocker = testing::BindLoopback(port_);
  ASSERT_GE(blocker, 0);
  Browser b{&issuer_, [](const auto& q) { return "code=code-1&state=" + q.at("state"); }};
  std::vector<std::string> events;
  auto tok = run(b, Context(), &events);
  ::close(blocker);
  ASSERT_TRUE(tok) << tok.error().message();
  ASSERT_EQ(events.size(), 2u);
  // With port_ at 40000 the events are "fallback 40000 40001" and then a URL containing
  // localhost%3A40001, the colon being percent-encoded inside redirect_uri. The URL must name the
  // port actually bound, or the browser would return to the blocker.
  EXPECT_EQ(events[0], "fallback " + std::to_string(port_) + " " + std::to_string(port_ + 1));
  EXPECT_TRUE(Contains(events[1], "localhost%3A" + std::to_string(port_ + 1))) << events[1];
}

TEST_F(LoginTest, AllPortsTakenNamesTheFirst) {
  std::vector<int> fds;
  // Takes port_ to port_ + 3, the whole range the login tries.
  for (int i = 0; i < 4; ++i) fds.push_back(testing::BindLoopback(port_ + i));
  Browser b{&issuer_, [](const auto&) { return ""; }};
  auto tok = run(b);
  for (int fd : fds) ::close(fd);
  ASSERT_FALSE(tok);
  EXPECT_TRUE(HasPrefix(tok.error().message(), "登录回调端口 " + std::to_string(port_) + " 被占用")) << tok.error().message();
  // With no port to listen on, the browser must not be opened at all.
  EXPECT_TRUE(b.urls.empty());
}

TEST_F(LoginTest, CancellationAndTheDeadlineGiveTheirSentinels) {
  std::stop_source stop;
  (void)SetBrowserOpenerForTest([&](const std::string&) {
    // Cancelling from inside the opener makes sure the login is already under way when the stop
    // arrives.
    stop.request_stop();
    return Result<void>{};
  });
  auto tok = LoginWithPKCEOpts(Context(stop.get_token()), issuer_.config(port_), [](const std::string&) {}, nullptr);
  ASSERT_FALSE(tok);
  EXPECT_TRUE(tok.error().Is(ErrLoginCancelled()));

  (void)SetBrowserOpenerForTest([](const std::string&) { return Result<void>{}; });
  // The opener reports success but no callback ever comes, so the 300 ms deadline is what ends the
  // wait.
  tok = LoginWithPKCEOpts(Context().WithTimeout(std::chrono::milliseconds(300)), issuer_.config(port_),
                          [](const std::string&) {}, nullptr);
  ASSERT_FALSE(tok);
  EXPECT_TRUE(tok.error().Is(ErrLoginTimedOut()));
}

TEST_F(LoginTest, ABrowserThatCannotOpenFailsOnlyWithoutAnURLCallback) {
  (void)SetBrowserOpenerForTest([](const std::string&) -> Result<void> { return Fail(Error("no display")); });
  auto tok = LoginWithPKCEOpts(Context(), issuer_.config(port_), nullptr, nullptr);
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().message(), "open browser: no display");
  // With a URL callback the user can still open the address by hand, so the failed opener is
  // tolerated and the login waits until its 200 ms run out.
  tok = LoginWithPKCEOpts(Context().WithTimeout(std::chrono::milliseconds(200)), issuer_.config(port_),
                          [](const std::string&) {}, nullptr);
  ASSERT_FALSE(tok);
  EXPECT_TRUE(tok.error().Is(ErrLoginTimedOut()));
}

TEST(Discovery, DocumentsAndIssuersThatAreRefused) {
  FakePeer peer;
  peer.On("/.well-known/openid-configuration", [&peer](const Seen&) {
    return Reply{200, R"({"authorization_endpoint":")" + peer.URL() + R"(/a"})"};
  });
  // The document lacks token_endpoint. The doubled slash after the issuer must be cut for the
  // discovery path to be found, otherwise a different error would come back.
  auto ep = discoverEndpoints(Context(), peer.URL() + "//");
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().message(), "OIDC discovery document missing authorization_endpoint or token_endpoint");

  peer.On("/.well-known/openid-configuration", [](const Seen&) {
    return Reply{200, R"({"authorization_endpoint":"http://idp.example.test/a","token_endpoint":"https://idp.example.test/t"})"};
  });
  // The issuer itself is on loopback and acceptable; the refusal comes from the plain http
  // endpoint named inside its document, so endpoints are checked apart from the issuer.
  ep = discoverEndpoints(Context(), peer.URL());
  ASSERT_FALSE(ep);
  EXPECT_TRUE(Contains(ep.error().message(), "refusing cleartext http base URL")) << ep.error().message();

  peer.On("/.well-known/openid-configuration", [](const Seen&) { return Reply{503, R"({"error":"down"})"}; });
  ep = discoverEndpoints(Context(), peer.URL());
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().message(), "OIDC discovery 失败（HTTP 503）: down");

  // Here the issuer address is the remote plain http one.
  ep = discoverEndpoints(Context(), "http://idp.example.test");
  ASSERT_FALSE(ep);
  EXPECT_TRUE(Contains(ep.error().message(), "refusing cleartext http base URL")) << ep.error().message();
}

TEST(Refresh, OnlyARefusalOfTheTokenIsDefinite) {
  Issuer issuer;
  // The port just fills in the redirect URI, which a refresh doesn't send; nothing listens on it.
  Config cfg = issuer.config(1);
  struct Case {
    Reply reply;
    bool definite;
  };
  // Refusals with 400, 401 or 403 count as definite, here even a 401 without an error code.
  // Answers from 500 up don't, although one of them carries a well-formed OAuth error, because the
  // token may still be good.
  const Case cases[] = {
      {{400, R"({"error":"invalid_grant"})"}, true},
      {{401, "{}"}, true},
      {{403, R"({"error":"invalid_grant","error_description":"revoked"})"}, true},
      {{503, "upstream down"}, false},
      {{500, R"({"error":"server_error"})"}, false},
  };
  for (const auto& c : cases) {
    // Takes the place of the token handler that Issuer installed, and captures c by reference,
    // which lives until the next round.
    issuer.peer.On("/token", [&c](const Seen&) { return c.reply; });
    auto tok = RefreshAccessToken(Context(), "rt-1", cfg);
    ASSERT_FALSE(tok);
    EXPECT_EQ(IsDefiniteRefusal(tok.error()), c.definite) << c.reply.status;
    EXPECT_TRUE(HasPrefix(tok.error().message(), "token refresh failed (HTTP " + std::to_string(c.reply.status) + "): "));
  }
  issuer.peer.On("/token", [](const Seen&) { return Reply{200, R"({"access_token":"at-2","expires_in":60})"}; });
  auto tok = RefreshAccessToken(Context(), "rt-1", cfg);
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(tok->AccessToken, "at-2");
  // A refresh doesn't read the profile, so a caller has to keep the user it already knows.
  EXPECT_FALSE(tok->User);
  // The peer has recorded the failed attempts as well; the last request is the one that succeeded.
  auto form = ParseForm(issuer.peer.Requests("/token").back().body);
  // Comparing the whole map also rules out extra fields such as a secret or a scope.
  EXPECT_EQ(form, (std::map<std::string, std::string>{
                      {"client_id", "client-1"}, {"grant_type", "refresh_token"}, {"refresh_token", "rt-1"}}));

  // An issuer that is not there.
  cfg.Issuer = "http://127.0.0.1:1";
  // No answer at all says nothing about the token, so this failure must stay indefinite.
  tok = RefreshAccessToken(Context(), "rt-1", cfg);
  ASSERT_FALSE(tok);
  EXPECT_FALSE(IsDefiniteRefusal(tok.error()));
}

TEST(PKCE, VerifierStateAndChallengeHaveTheirShapes) {
  auto v = generateCodeVerifier();
  ASSERT_TRUE(v);
  // 32 bytes are 256 bits, which take 43 characters of unpadded base64url; that is also the
  // shortest verifier PKCE allows.
  EXPECT_EQ(v->size(), 43u);
  EXPECT_EQ(v->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(*v, *generateCodeVerifier());
  EXPECT_EQ(generateState()->size(), 22u);
  // Computed with Python's hashlib and base64.urlsafe_b64encode.
  EXPECT_EQ(generateCodeChallenge("dBjftJeZ4CVP-mJ92K1Tip4mIN4fjdxZUmiVtrN6cjA"),
            "2cw6gks20mUyN7wizf-uMAAgxMMUN5V4L4FDAKgkEts");
}

TEST(RedirectForPort, OnlyAnExplicitDifferentPortChanges) {
  struct Case {
    std::string in;
    int port;
    std::string want;
  };
  // The cases cover a changed port, the same port, a URL with no port, which stays without one, an
  // IPv6 host, whose brackets and query survive, and text that doesn't parse, which comes back as
  // it was.
  const Case cases[] = {
      {"http://localhost:31416/auth/callback", 31417, "http://localhost:31417/auth/callback"},
      {"http://localhost:31416/auth/callback", 31416, "http://localhost:31416/auth/callback"},
      {"http://localhost/auth/callback", 31417, "http://localhost/auth/callback"},
      {"http://[::1]:31416/auth/callback?x=1", 31418, "http://[::1]:31418/auth/callback?x=1"},
      {"%%bad", 31417, "%%bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(redirectForPort(c.in, c.port), c.want) << c.in;
}

TEST(OAuthErrorDetail, MessageMembersThenTheCollapsedBody) {
  std::string page = "<html>\n  <body>" + std::string(500, 'x') + "</body></html>";
  struct Case {
    std::string body;
    std::string want;
  };
  // A blank description gives way to the error code, while a filled one wins whatever the member
  // order. Other bodies have each run of whitespace reduced to one space and are cut at 200
  // characters: in the page, "<html> <body>" takes 13, so 187 x's follow before the ellipsis.
  const Case cases[] = {
      {R"({"error":"invalid_grant","error_description":"  "})", ": invalid_grant"},
      {R"({"error_description":"expired","error":"invalid_grant"})", ": expired"},
      {R"({"message":"nope"})", ": nope"},
      {"", ""},
      {"  \n ", ""},
      {"bad   gateway\n\tnow", ": bad gateway now"},
      {page, ": " + ("<html> <body>" + std::string(500, 'x')).substr(0, 200) + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(oauthErrorDetail(c.body), c.want) << c.body.substr(0, 40);
}

TEST(RequireSecureBase, HttpsAnywhereHttpOnlyOnLoopback) {
  for (const char* ok : {"https://hub.example.test", "http://127.0.0.1:8080", "http://localhost", "http://[::1]:9"}) {
    EXPECT_TRUE(requireSecureBase(ok)) << ok;
  }
  EXPECT_EQ(requireSecureBase("http://hub.example.test").error().message(),
            "refusing cleartext http base URL \"http://hub.example.test\" (https required)");
  // The host must equal a loopback name as a whole; merely starting with localhost is not enough.
  EXPECT_EQ(requireSecureBase("http://localhost.evil.test").error().message(),
            "refusing cleartext http base URL \"http://localhost.evil.test\" (https required)");
  EXPECT_EQ(requireSecureBase("ftp://hub.example.test").error().message(),
            "unsupported base URL scheme in \"ftp://hub.example.test\" (https required)");
}

}  // namespace
}  // namespace deck::auth
