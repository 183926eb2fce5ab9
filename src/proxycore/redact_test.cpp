#include <gtest/gtest.h>

#include "proxycore/redact.h"

namespace deck::proxycore {
namespace {

TEST(Redact, GoldenTable) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"dial socks5://127.0.0.1:1080/path?q=1 ok", "dial socks5://127.0.0.1:1080 ok"},
      {"via http://user:pw@127.0.0.1:8080/x", "via <url>"},
      {"to https://example.com/a", "to <url>"},
      {"link vmess://eyJhZGQiOiJ4In0=", "link <url>"},
      {"auth alice:s3cret@ end", "auth <cred>@ end"},
      {"Authorization:  Bearer abc.def", "Authorization:  <redacted>"},
      {"Proxy-Authorization=Basic dXNlcjpwYXNz", "Proxy-Authorization=<redacted>"},
      {R"("password": "hunter2")", R"("password": <redacted>)"},
      {"uuid=abc", "uuid=<redacted>"},
      {"server: 8.8.8.8", "server: <redacted>"},
      {"id 123e4567-e89b-12d3-a456-426614174000 seen", "id <id> seen"},
      {"connect 203.0.113.9:443 done", "connect <remote> done"},
      {"listen 127.0.0.1:1080 and 0.0.0.0:7890", "listen 127.0.0.1:1080 and 0.0.0.0:7890"},
      {"12:34:56", "12:34:56"},
      {"12:34:56.789", "12:34:56.789"},
      {"at [::1]:1080", "at [::1]:1080"},
      {"at [2001:db8::1]:443", "at <remote>"},
      {"read config.json and geoip.dat", "read config.json and geoip.dat"},
      {"dial proxy.example.org:443", "dial <host>"},
      {"dial myserver:8443", "dial <host>:8443"},
      {"port:1080 line:12 tcp:443", "port:1080 line:12 tcp:443"},
      {"localhost:1080", "localhost:1080"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

TEST(Redact, AllKeepsOrderAndLength) {
  EXPECT_TRUE(RedactAll({}).empty());
  auto out = RedactAll({"a 1.2.3.4", "b"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "a <remote>");
  EXPECT_EQ(out[1], "b");
}

TEST(Redact, Loopback) {
  EXPECT_TRUE(isLoopbackLiteral("127.3.4.5"));
  EXPECT_TRUE(isLoopbackLiteral("[::1]"));
  EXPECT_TRUE(isLoopbackLiteral("::ffff:127.0.0.1"));
  EXPECT_FALSE(isLoopbackLiteral("10.0.0.1"));
  EXPECT_FALSE(isLoopbackLiteral("localhost"));
  EXPECT_TRUE(isLoopbackHostname("LocalHost"));
  EXPECT_FALSE(isLoopbackHostname("localhost.example"));
}

}  // namespace
}  // namespace deck::proxycore
