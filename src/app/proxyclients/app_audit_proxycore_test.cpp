#include <gtest/gtest.h>

#include "app/proxyclients/app_audit_proxycore.h"

namespace deck::app {
namespace {

TEST(ProxyCoreUpstream, ValidateLoopbackProxyURL) {
  struct Case {
    const char* in;
    const char* want;  // the normalised URL, or the refusal
  };
  const Case cases[] = {
      {"  SOCKS5H://127.0.0.1:1080/path?q=1 ", "socks5h://127.0.0.1:1080"},
      {"http://localhost:7890/", "http://localhost:7890"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"", "代理地址为空"},
      {"http:///x", "代理地址无法解析"},
      {"ftp://127.0.0.1:21", "代理地址只支持 http / https / socks5 / socks5h"},
      {"http://192.168.1.5:7890", "只接受本机环回地址(127.0.0.1 / localhost / ::1),拒绝 \"192.168.1.5\""},
      {"http://proxy.example:7890", "只接受本机环回地址(127.0.0.1 / localhost / ::1),拒绝 \"proxy.example\""},
      {"http://127.0.0.1", "代理地址缺少端口"},
      {"http://127.0.0.1:0", "代理端口须在 1-65535 之间"},
      {"http://127.0.0.1:70000", "代理端口须在 1-65535 之间"},
      {"http://u:p@127.0.0.1:8080", "本机入口不应带账号密码"},
  };
  for (const auto& c : cases) {
    auto got = validateLoopbackProxyURL(c.in);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.in;
  }
}

TEST(ProxyCoreUpstream, StripUpstreamCreds) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"http://alice:s3cret@proxy.corp:3128", "http://cred-redacted@proxy.corp:3128"},
      {"socks5://bob@10.0.0.2:1080/x", "socks5://cred-redacted@10.0.0.2:1080/x"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"", ""},
      {"HTTP://a:b@host:1/x", "http://cred-redacted@host:1/x"},
      {"a:b@host:9#f", "proxy://cred-redacted@host:9"},
  };
  for (const auto& c : cases) {
    netproxy::Settings s{true, c.in, "localhost", "http://t.invalid"};
    auto out = stripUpstreamCreds(s);
    EXPECT_EQ(out.url, c.want) << c.in;
    EXPECT_TRUE(out.enabled);
    EXPECT_EQ(out.noProxy, "localhost");
    EXPECT_EQ(out.testUrl, "http://t.invalid");
  }
  EXPECT_TRUE(hadCreds("http://cred-redacted@proxy.corp:3128"));
  EXPECT_FALSE(hadCreds("http://alice@proxy.corp:3128"));
  EXPECT_FALSE(hadCreds("http://proxy.corp:3128"));
  EXPECT_TRUE(isLoopbackHost("LOCALHOST"));
  EXPECT_TRUE(isLoopbackHost("[::ffff:127.0.0.1]"));
  EXPECT_FALSE(isLoopbackHost("loopback.example"));
}

}  // namespace
}  // namespace deck::app
