#include "proxydetect/proxydetect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "base/files.h"
#include "platform/http/client_test_util.h"

namespace deck::proxydetect {
namespace {

namespace ct = platform::http::clienttest;

// Well-known ports pointed at test listeners; every other port at one that
// refuses, so nothing on this machine is probed.
struct FakePorts {
  std::map<int, int> listening;  // well-known port -> test listener port
  int refused = 0;
  std::string operator()(int port) const {
    auto it = listening.find(port);
    return "127.0.0.1:" + std::to_string(it != listening.end() ? it->second : refused);
  }
};

int RefusedPort() {
  ct::Listener gone([](int) {});
  return gone.port();  // closed when this returns
}

Sources Quiet(FakePorts ports, std::optional<std::string> system = std::nullopt) {
  Sources s;
  s.systemProxy = [system] { return system; };
  s.dialAddress = ports;
  return s;
}

TEST(ParseProxyURL, Forms) {
  struct Case {
    std::string raw;
    std::optional<DetectedProxy> want;
  };
  const Case cases[] = {
      {"127.0.0.1:7890", DetectedProxy{"env", "127.0.0.1", 7890, "http", "http://127.0.0.1:7890"}},
      {" socks5h://127.0.0.1:1080 ", DetectedProxy{"env", "127.0.0.1", 1080, "socks5", "socks5://127.0.0.1:1080"}},
      {"socks://h.test:1", DetectedProxy{"env", "h.test", 1, "socks5", "socks5://h.test:1"}},
      {"HTTPS://proxy.test:443", DetectedProxy{"env", "proxy.test", 443, "http", "https://proxy.test:443"}},
      {"ftp://proxy.test:21", DetectedProxy{"env", "proxy.test", 21, "http", "http://proxy.test:21"}},
      {"http://user:pw@[::1]:8080/", DetectedProxy{"env", "::1", 8080, "http", "http://[::1]:8080"}},
      {"http://127.0.0.1", std::nullopt},
      {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:70000", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseProxyURL(c.raw, "env"), c.want) << c.raw;
}

TEST(ParseWindowsProxyServer, ListsAndSingleAddress) {
  EXPECT_EQ(parseWindowsProxyServer("http=127.0.0.1:7890;https=127.0.0.1:7890"),
            (std::vector<DetectedProxy>{{"system", "127.0.0.1", 7890, "http", "http://127.0.0.1:7890"}}));
  EXPECT_EQ(parseWindowsProxyServer(" socks=127.0.0.1:1080 ; bogus ;"),
            (std::vector<DetectedProxy>{{"system", "127.0.0.1", 1080, "socks5", "socks5://127.0.0.1:1080"}}));
  EXPECT_EQ(parseWindowsProxyServer("proxy.test:3128"),
            (std::vector<DetectedProxy>{{"system", "proxy.test", 3128, "http", "http://proxy.test:3128"}}));
  EXPECT_TRUE(parseWindowsProxyServer("  ").empty());
}

TEST(DetectAll, EnvironmentSystemAndPortsInOrderWithoutRepeats) {
  ct::Listener clash([](int) {});
  ct::Listener socks([](int) {});
  FakePorts ports{{{7890, clash.port()}, {1080, socks.port()}}, RefusedPort()};
  auto env = SetEnvLookupForTest(EnvFromMap({{"HTTP_PROXY", "http://127.0.0.1:7890"},
                                             {"https_proxy", "127.0.0.1:7890"},
                                             {"ALL_PROXY", "socks5h://127.0.0.1:1080"}}));
  auto got = DetectAll(Quiet(ports, "http=10.0.0.2:3128;socks=10.0.0.2:1080"));
  const std::vector<DetectedProxy> want = {
      {"env", "127.0.0.1", 7890, "http", "http://127.0.0.1:7890"},
      {"env", "127.0.0.1", 1080, "socks5", "socks5://127.0.0.1:1080"},
      {"system", "10.0.0.2", 3128, "http", "http://10.0.0.2:3128"},
      {"system", "10.0.0.2", 1080, "socks5", "socks5://10.0.0.2:1080"},
      // The listener on 7890 repeats the environment's URL and is dropped; 1080 is socks5h.
      {"SOCKS5", "127.0.0.1", 1080, "socks5", "socks5h://127.0.0.1:1080"},
  };
  EXPECT_EQ(got, want);
}

TEST(DetectAll, PortRowsAlone) {
  auto env = SetEnvLookupForTest(EnvFromMap({}));
  int refused = RefusedPort();
  struct Case {
    int port;
    DetectedProxy want;
  };
  const Case cases[] = {
      {7890, {"clash", "127.0.0.1", 7890, "http", "http://127.0.0.1:7890"}},
      {8080, {"HTTP proxy", "127.0.0.1", 8080, "http", "http://127.0.0.1:8080"}},
      {10808, {"v2rayn", "127.0.0.1", 10808, "socks5", "socks5h://127.0.0.1:10808"}},
  };
  for (const auto& c : cases) {
    ct::Listener l([](int) {});
    auto got = DetectAll(Quiet(FakePorts{{{c.port, l.port()}}, refused}));
    EXPECT_EQ(got, std::vector<DetectedProxy>{c.want}) << c.port;
  }
  EXPECT_TRUE(DetectAll(Quiet(FakePorts{{}, refused})).empty());
}

TEST(ReadGnomeProxy, DefaultDesktopSettingHasNoManualProxy) {
  // The in-memory settings back-end holds the schema's defaults (mode "none").
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  EXPECT_EQ(readGnomeProxy(), std::nullopt);
  ::unsetenv("GSETTINGS_BACKEND");
}

}  // namespace
}  // namespace deck::proxydetect
