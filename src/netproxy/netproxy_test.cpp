#include "netproxy/netproxy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/http/client_test_util.h"

namespace deck::netproxy {
namespace {

namespace http = platform::http;
using http::clienttest::HttpProxy;
using http::clienttest::Listener;
using http::clienttest::Request;
using http::clienttest::Response;
using http::clienttest::Socks5Proxy;
using http::clienttest::TestServer;
using http::clienttest::WriteAll;

// Answers every request with `status` and the path it was asked for.
TestServer Origin(int status = 204) {
  return TestServer([status](int fd, const Request& req) {
    return WriteAll(fd, Response(status, status == 204 ? "No Content" : "Status", {}, status == 204 ? "" : req.path));
  });
}

// Puts the process-wide transport back as it was before the test.
struct RestoreDefault {
  ~RestoreDefault() { (void)Apply(Settings{}); }
};

TEST(CompileBypass, PatternsAndLoopback) {
  auto bypass = compileBypass(" Example.COM , ,localhost,.dot.test,*,10.0.0.0/8");
  struct Case {
    std::string host;
    bool want;
  };
  const Case cases[] = {
      {"example.com", true},
      {"api.example.com:443", true},
      {"API.Example.com", true},
      {"notexample.com", false},
      {"example.com.evil.test", false},
      {"localhost:8080", true},
      {"127.0.0.1", true},
      {"127.9.8.7:1", true},
      {"[::1]:19090", true},
      {"::1", true},
      {"[::ffff:127.0.0.1]:80", true},
      // A leading dot, "*" and address ranges carry no meaning.
      {"x.dot.test", false},
      {"anything.test", false},
      {"10.1.2.3", false},
      {"192.168.1.1:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bypass(c.host), c.want) << c.host;
}

TEST(BuildTransport, Errors) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"   ", "netproxy: empty URL"},
      {"localhost:8080", "netproxy: URL has no host"},
      {"127.0.0.1:7890", R"(netproxy: parse url: parse "127.0.0.1:7890": first path segment in URL cannot contain colon)"},
      {"http://h:abc", R"(netproxy: parse url: parse "http://h:abc": invalid port ":abc" after host)"},
      {"FTP://proxy.test:21", R"(netproxy: unsupported scheme "ftp" (use http/https/socks5/socks5h))"},
  };
  for (const auto& c : cases) {
    auto t = BuildTransport(Settings{true, c.url, "", ""});
    ASSERT_FALSE(t) << c.url;
    EXPECT_EQ(t.error().message(), c.want);
  }
  EXPECT_TRUE(BuildTransport(Settings{false, " socks5h://u:p@127.0.0.1:1080 ", "", ""}));
}

TEST(Apply, SocksThenFailedChangeThenOff) {
  RestoreDefault restore;
  auto origin = Origin(200);
  Socks5Proxy socks(origin.port());
  auto before = http::DefaultTransport();

  ASSERT_TRUE(Apply(Settings{true, socks.Url("socks5"), "bypassed.test", ""}));
  EXPECT_EQ(Current().url, socks.Url("socks5"));
  const std::string port = std::to_string(origin.port());

  // A name the machine cannot resolve reaches the origin only through the proxy, unresolved.
  auto resp = http::Client().Get("http://origin.test:" + port + "/via");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->ReadAll().value(), "/via");
  ASSERT_EQ(socks.seen().size(), 1u);
  EXPECT_EQ(socks.seen()[0], "origin.test:" + port);

  // The local machine is never proxied.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto direct = http::Client().Get("http://" + host + ":" + port + "/direct");
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_EQ((*direct)->ReadAll().value(), "/direct");
  }
  EXPECT_EQ(socks.seen().size(), 1u);

  // A bypassed name is dialled directly, so it fails to resolve instead of reaching the proxy.
  auto bypassed = http::Client().Get("http://api.bypassed.test:" + port + "/x");
  EXPECT_FALSE(bypassed);
  EXPECT_EQ(socks.seen().size(), 1u);

  // An unusable change leaves the proxy in force.
  auto bad = Apply(Settings{true, "ftp://proxy.test:21", "", ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(netproxy: unsupported scheme "ftp" (use http/https/socks5/socks5h))");
  EXPECT_EQ(Current().url, socks.Url("socks5"));
  // The name does not resolve here, so an answer means the proxy carried it.
  auto again = http::Client().Get("http://origin.test:" + port + "/again");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->ReadAll().value(), "/again");

  // Off: the transport from before the first Apply is back.
  ASSERT_TRUE(Apply(Settings{false, socks.Url("socks5"), "", ""}));
  EXPECT_EQ(http::DefaultTransport(), before);
  EXPECT_FALSE(Current().enabled);
  EXPECT_EQ(Current().url, socks.Url("socks5"));
}

TEST(Apply, HttpProxyCarriesCredentials) {
  RestoreDefault restore;
  auto origin = Origin(200);
  HttpProxy proxy(origin.port());
  ASSERT_TRUE(Apply(Settings{true, proxy.UrlWithUser("alice:s%40cret"), "", ""}));
  auto resp = http::Client().Get("http://origin.test:" + std::to_string(origin.port()) + "/p");
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(proxy.seen().size(), 1u);
  // Basic credentials of "alice:s@cret".
  EXPECT_EQ(proxy.seen()[0].second, "Basic YWxpY2U6c0BjcmV0");
}

TEST(ProxyTest, ThroughLoopbackProxies) {
  auto origin = Origin(204);
  HttpProxy httpProxy(origin.port());
  Socks5Proxy socks(origin.port());
  const std::string probe = "http://probe.test:" + std::to_string(origin.port()) + "/generate_204";

  for (std::string url : {httpProxy.Url(), socks.Url("socks5"), socks.Url("socks5h")}) {
    SCOPED_TRACE(url);
    TestResult r = netproxy::Test(Context(), Settings{true, url, "", " " + probe + " "});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.statusCode, 204);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.probedUrl, probe);
  }
  EXPECT_EQ(httpProxy.seen().size(), 1u);
  EXPECT_EQ(socks.seen().size(), 2u);
  // Test never touches the process-wide state.
  EXPECT_FALSE(Current().enabled);
}

TEST(ProxyTest, FailuresEndInTheResult) {
  auto broken = Origin(503);
  HttpProxy toBroken(broken.port());
  int dead_port;
  {
    Listener gone([](int) {});
    dead_port = gone.port();
  }
  const std::string probe = "http://probe.test:" + std::to_string(broken.port()) + "/generate_204";

  TestResult off = netproxy::Test(Context(), Settings{false, toBroken.Url(), "", ""});
  EXPECT_FALSE(off.ok);
  EXPECT_EQ(off.error, "proxy disabled or URL empty");
  EXPECT_EQ(off.probedUrl, DefaultProbeURL());

  TestResult dead = netproxy::Test(Context(), Settings{true, "http://127.0.0.1:" + std::to_string(dead_port), "", probe});
  EXPECT_FALSE(dead.ok);
  EXPECT_EQ(dead.statusCode, 0);
  EXPECT_NE(dead.error, "");
  EXPECT_EQ(dead.probedUrl, probe);

  TestResult bad = netproxy::Test(Context(), Settings{true, "gopher://x:1", "", probe});
  EXPECT_EQ(bad.error, R"(netproxy: unsupported scheme "gopher" (use http/https/socks5/socks5h))");

  TestResult server_error = netproxy::Test(Context(), Settings{true, toBroken.Url(), "", probe});
  EXPECT_FALSE(server_error.ok);
  EXPECT_EQ(server_error.statusCode, 503);
}

TEST(Settings, JsonOmitsEmptyMembers) {
  nlohmann::ordered_json j = Settings{true, "http://h:1", "", ""};
  EXPECT_EQ(j.dump(), R"({"enabled":true,"url":"http://h:1"})");
  j = TestResult{false, 0, 12, "boom", "https://p/generate_204"};
  EXPECT_EQ(j.dump(), R"({"ok":false,"latencyMs":12,"error":"boom","probedUrl":"https://p/generate_204"})");
  auto back = nlohmann::ordered_json::parse(R"({"Enabled":true,"URL":"socks5://h:1","noproxy":"a.test"})")
                  .get<Settings>();
  EXPECT_EQ(back, (Settings{true, "socks5://h:1", "a.test", ""}));
}

}  // namespace
}  // namespace deck::netproxy
