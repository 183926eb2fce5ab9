#include "app/tools/launch_env.h"

#include <gtest/gtest.h>

namespace deck::app {
namespace {

using Env = std::vector<std::string>;

TEST(LaunchEnv, MergeNoProxy) {
  EXPECT_EQ(mergeNoProxy(""), "localhost,127.0.0.1,::1");
  EXPECT_EQ(mergeNoProxy(" LOCALHOST , corp.test,, Corp.Test ,10.0.0.0/8"),
            "localhost,127.0.0.1,::1,corp.test,10.0.0.0/8");
}

TEST(LaunchEnv, EnvHasName) {
  EXPECT_TRUE(envHasName({"https_proxy=x"}, "HTTPS_PROXY"));
  EXPECT_FALSE(envHasName({"=HTTPS_PROXY=x", "HTTPS_PROXYX=1"}, "HTTPS_PROXY"));
}

TEST(LaunchEnv, ProxyEnvForOS) {
  struct Case {
    std::string name;
    bool enabled;
    std::string url, noProxy;
    Env env, want;
  };
  const Case cases[] = {
      {"http proxy beside a lower-case https_proxy", true, " http://u:p@proxy.test:3128 ", "corp.test",
       {"PATH=/bin", "https_proxy=http://other.test:1"},
       {"PATH=/bin", "https_proxy=http://other.test:1", "HTTP_PROXY=http://u:p@proxy.test:3128",
        "NO_PROXY=localhost,127.0.0.1,::1,corp.test"}},
      {"socks adds ALL_PROXY", true, "socks5h://127.0.0.1:1080", "", {},
       {"HTTP_PROXY=socks5h://127.0.0.1:1080", "HTTPS_PROXY=socks5h://127.0.0.1:1080",
        "ALL_PROXY=socks5h://127.0.0.1:1080", "NO_PROXY=localhost,127.0.0.1,::1"}},
      {"an inherited NO_PROXY gains the loopback", true, "http://proxy.test:3128", "", {"no_proxy=corp.test"},
       {"no_proxy=localhost,127.0.0.1,::1,corp.test", "HTTP_PROXY=http://proxy.test:3128",
        "HTTPS_PROXY=http://proxy.test:3128"}},
      {"off, but the parent's proxy must still skip the loopback", false, "http://proxy.test:3128", "",
       {"HTTPS_PROXY=http://clash:7890"}, {"HTTPS_PROXY=http://clash:7890", "NO_PROXY=localhost,127.0.0.1,::1"}},
      {"off and no proxy anywhere", false, "http://proxy.test:3128", "", {"A=1"}, {"A=1"}},
      {"unsupported scheme", true, "ftp://proxy.test:21", "", {"A=1"}, {"A=1"}},
      {"no host", true, "localhost:3128", "", {"A=1"}, {"A=1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxyEnvForOS("linux", c.enabled, c.url, c.noProxy, "", c.env), c.want) << c.name;
  }
}

TEST(LaunchEnv, ValueSafety) {
  EXPECT_TRUE(proxyEnvValueSafe("linux", "http://h:1/a b"));
  EXPECT_FALSE(proxyEnvValueSafe("linux", "it's"));
  EXPECT_FALSE(proxyEnvValueSafe("linux", "a\nb"));
  EXPECT_FALSE(proxyEnvValueSafe("linux", std::string("a\x7f", 2)));
  for (std::string bad : {"a&b", "50%", "a b", "x;y", "\"q\"", "a^b", "a|b", "<", ">", "!"}) {
    EXPECT_FALSE(proxyEnvValueSafe("windows", bad)) << bad;
  }
  EXPECT_TRUE(proxyEnvValueSafe("windows", "http://127.0.0.1:7890"));
}

TEST(LaunchEnv, AdditionsForScriptsCarryNoCredentials) {
  netproxy::Settings s{true, "http://alice:p%26ss@proxy.test:3128", "corp.test", ""};
  EXPECT_EQ(proxyEnvAdditionsFor("windows", {"PATH=/bin"}, s),
            (Env{"HTTP_PROXY=http://proxy.test:3128", "HTTPS_PROXY=http://proxy.test:3128",
                 "NO_PROXY=localhost,127.0.0.1,::1,corp.test"}));
  // Each entry is judged alone: an unsafe NO_PROXY goes, the proxy stays.
  s.noProxy = "a&b.test";
  EXPECT_EQ(proxyEnvAdditionsFor("windows", {}, s),
            (Env{"HTTP_PROXY=http://proxy.test:3128", "HTTPS_PROXY=http://proxy.test:3128"}));
  // An inherited NO_PROXY that lacks the loopback is handed on amended.
  EXPECT_EQ(proxyEnvAdditionsFor("linux", {"NO_PROXY=corp.test", "HTTP_PROXY=x://y"}, netproxy::Settings{}),
            (Env{"NO_PROXY=localhost,127.0.0.1,::1,corp.test"}));
}

}  // namespace
}  // namespace deck::app
