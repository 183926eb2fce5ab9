#include "base/url.h"

#include <gtest/gtest.h>

namespace deck {
namespace {

TEST(ParseURL, Parts) {
  auto u = ParseURL("socks5://us%40er:p%26ss@[::1]:1080/p%20ath?q=1#frag");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->scheme, "socks5");
  EXPECT_EQ(u->username, "us@er");
  EXPECT_EQ(u->password, "p&ss");
  EXPECT_TRUE(u->hasPassword);
  EXPECT_EQ(u->host, "[::1]:1080");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "1080");
  EXPECT_EQ(u->path, "/p ath");
  EXPECT_EQ(u->rawQuery, "q=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->WithoutUserinfo(), "socks5://[::1]:1080/p ath");

  auto opaque = ParseURL("localhost:7890");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->scheme, "localhost");
  EXPECT_EQ(opaque->host, "");
}

TEST(ParseURL, ErrorsAsGoWordsThem) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"127.0.0.1:7890", R"(parse "127.0.0.1:7890": first path segment in URL cannot contain colon)"},
      {"http://h:8x", R"(parse "http://h:8x": invalid port ":8x" after host)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {":x", R"(parse ":x": missing protocol scheme)"},
      {"http://a\nb", R"(parse "http://a\nb": net/url: invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().message(), c.want);
  }
}

TEST(HostPort, SplitAndJoin) {
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("h", "80"), "h:80");
  EXPECT_EQ(SplitHostPort("[::1]:80").value(), (std::pair<std::string, std::string>{"::1", "80"}));
  EXPECT_EQ(SplitHostPort("h:1").value(), (std::pair<std::string, std::string>{"h", "1"}));
  EXPECT_FALSE(SplitHostPort("::1"));
  EXPECT_FALSE(SplitHostPort("h"));
}

TEST(QueryEscape, AsGoEscapesAQueryValue) {
  EXPECT_EQ(QueryEscape("git hub"), "git+hub");
  EXPECT_EQ(QueryEscape("a&b=c/d?e+f"), "a%26b%3Dc%2Fd%3Fe%2Bf");
  EXPECT_EQ(QueryEscape("Az09-_.~"), "Az09-_.~");
  EXPECT_EQ(QueryEscape("\xe4\xb8\xad"), "%E4%B8%AD");
}

}  // namespace
}  // namespace deck
