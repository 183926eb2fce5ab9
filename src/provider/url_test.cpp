#include "provider/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace deck::provider {
namespace {

std::string ErrorText(const Result<void>& r) { return r ? std::string() : r.error().message(); }

std::string Endpoint(std::string_view reason) {
  return "渠道地址无效:" + std::string(reason) + "。请填写形如 https://api.example.com/v1 的完整地址";
}

TEST(EndpointURLTest, FirstFailureWins) {
  const std::string https_reason =
      "必须使用 https(只有本机或局域网地址允许 http,否则 API key 会明文发送);请改成 https:// 开头";
  struct Case {
    std::string url;
    std::string reason;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"https://api.example.com/v1", ""},
      {"http://192.168.1.20:8080/v1", ""},
      {"http://10.1.2.3/v1", ""},
      {"http://172.31.0.1/v1", ""},
      {"http://localhost:11434/v1", ""},
      {"http://nas.local/v1", ""},
      {"http://[fd00::1]:8000/v1", ""},
      {"http://[::1]:8000/v1", ""},
      {"HTTPS://API.EXAMPLE.COM/v1", ""},
      {"http://api.example.com/v1", https_reason},
      {"http://172.32.0.1/v1", https_reason},
      {"http://169.254.1.1/v1", https_reason},
      {"http://[fe80::1]/v1", https_reason},
      {"https://api.example.com/v 1", "含有空白或控制字符"},
      {"https://api.example.com/v1\u3000", "含有空白或控制字符"},
      {"https://api.example.com/\x7f", "含有空白或控制字符"},
      {"api.example.com/v1", "缺少 https:// 开头"},
      {"https://", "不是有效的接口地址"},
      {"https://exa{mple.com", "不是有效的接口地址"},
      {"https://host:port/v1", "不是有效的接口地址"},
      {"https://user:pass@api.example.com/v1", "地址里不能带用户名或密码(API key 请填在「密钥」一栏)"},
      {"ftp://files.example.com", "必须以 https:// 开头"},
      {"https://a.example.com/" + std::string(2048, 'x'), "过长"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ErrorText(ValidateEndpointURL(c.url)), c.reason.empty() ? "" : Endpoint(c.reason));
  }
}

TEST(DocsURLTest, Rules) {
  auto docs = [](std::string_view reason) {
    return "文档链接无效:" + std::string(reason) + "。请填写形如 https://docs.example.com 的网页地址,或留空";
  };
  EXPECT_EQ(ErrorText(ValidateDocsURL("")), "");
  EXPECT_EQ(ErrorText(ValidateDocsURL("http://docs.example.com/page")), "");
  EXPECT_EQ(ErrorText(ValidateDocsURL("https://docs.example.com/a b")), docs("含有空白或控制字符"));
  EXPECT_EQ(ErrorText(ValidateDocsURL("docs.example.com")), docs("不是有效的网页地址"));
  EXPECT_EQ(ErrorText(ValidateDocsURL("https://me@docs.example.com")), docs("地址里不能带用户名或密码"));
  EXPECT_EQ(ErrorText(ValidateDocsURL("javascript:alert(1)")), docs("不是有效的网页地址"));
  EXPECT_EQ(ErrorText(ValidateDocsURL("file://host/etc/passwd")), docs("只支持 http:// 或 https:// 开头的地址"));
}

TEST(LocalNetHostTest, Classes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost", true},       {"LOCALHOST.", true},     {"printer.local", true}, {"127.0.0.1", true},
      {"127.255.0.9", true},     {"::1", true},            {"10.0.0.1", true},      {"172.16.0.1", true},
      {"172.31.255.255", true},  {"192.168.0.1", true},    {"fc00::1", true},       {"fdff::1", true},
      {"::ffff:10.0.0.1", true}, {"172.15.0.1", false},    {"172.32.0.1", false},   {"169.254.0.1", false},
      {"fe80::1", false},        {"8.8.8.8", false},       {"example.com", false},  {"local", false},
      {"localhost.example", false}, {"010.0.0.1", false},  {"", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(IsLocalNetHost(host), want) << host;
  EXPECT_TRUE(isLoopbackHost("LocalHost"));
  EXPECT_TRUE(isLoopbackHost("127.8.8.8"));
  EXPECT_FALSE(isLoopbackHost("10.0.0.1"));
  EXPECT_FALSE(isLoopbackHost("my.localhost"));
}

TEST(ParseURLTest, GoShapes) {
  auto u = ParseURL("HTTPS://User@Example.com:8443/a%20b?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->has_user);
  EXPECT_EQ(u->host, "Example.com:8443");
  EXPECT_EQ(u->Hostname(), "Example.com");
  EXPECT_EQ(u->path, "/a b");
  EXPECT_EQ(u->raw_query, "x=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(ParseURL("mailto:x@y")->opaque, "x@y");
  EXPECT_EQ(ParseURL("http://[::1]:80/")->Hostname(), "::1");
  EXPECT_EQ(ParseURL("http://a b/").error().message(), "parse \"http://a b/\": invalid character \" \" in host name");
  EXPECT_EQ(ParseURL("://x").error().message(), "parse \"://x\": missing protocol scheme");
  EXPECT_FALSE(ParseURL("http://x/%zz"));
}

}  // namespace
}  // namespace deck::provider
