#include "platform/http/header.h"

#include <gtest/gtest.h>

namespace deck::platform::http {
namespace {

TEST(Header, CanonicalKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"}, {"X-API-KEY", "X-Api-Key"}, {"x-goog-api-key", "X-Goog-Api-Key"},
      {"", ""},                         {"a b", "a b"},             {"www-authenticate", "Www-Authenticate"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(Header::CanonicalKey(in), want) << in;
}

TEST(Header, CaseInsensitiveMultiValues) {
  Header h;
  h.Add("set-cookie", "a=1");
  h.Add("Set-Cookie", "b=2");
  h.Set("content-type", "text/plain");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  h.Set("Set-Cookie", "c=3");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c=3"}));
  EXPECT_TRUE(h.Has("Content-Type"));
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("content-type"));
  EXPECT_EQ(h.Get("missing"), "");
  ASSERT_EQ(h.fields().size(), 1u);
  EXPECT_EQ(h.fields()[0].first, "Set-Cookie");
}

}  // namespace
}  // namespace deck::platform::http
