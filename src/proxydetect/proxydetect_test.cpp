#include "proxydetect/proxydetect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include <gio/gio.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/testutil.h"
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

bool HaveProxySchema() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
  if (schema) g_settings_schema_unref(schema);
  return schema != nullptr;
}

// GSettings keeps its back-end for the life of a process, so each setting is
// read in a fresh process of its own (a re-executed death test) from a
// key file laid out as the desktop writes it.
TEST(ReadGnomeProxySettingDeathTest, ModesServersBypassAndScript) {
  if (!HaveProxySchema()) GTEST_SKIP() << "no org.gnome.system.proxy schema";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string keyfile;
    DesktopProxySetting want;
  };
  const Case cases[] = {
      {"[system/proxy]\nmode='manual'\nignore-hosts=['localhost', '10.0.0.0/8']\n"
       "[system/proxy/http]\nhost='127.0.0.1'\nport=7890\n[system/proxy/socks]\nhost='::1'\nport=1080\n",
       {"manual", "http=127.0.0.1:7890;socks=[::1]:1080", "localhost;10.0.0.0/8", ""}},
      {"[system/proxy]\nmode='auto'\nautoconfig-url='http://wpad.lan/proxy.pac'\n",
       {"auto", "", "localhost;127.0.0.0/8;::1", "http://wpad.lan/proxy.pac"}},
      {"[system/proxy]\nmode='none'\n[system/proxy/http]\nhost='127.0.0.1'\nport=7890\n", {"none", "", "", ""}},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    std::filesystem::create_directories(dir.path() + "/glib-2.0/settings");
    std::ofstream(dir.path() + "/glib-2.0/settings/keyfile") << c.keyfile;
    EXPECT_EXIT(
        {
          ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
          ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
          auto got = readGnomeProxySetting();
          const bool same = got && got->mode == c.want.mode && got->server == c.want.server &&
                            got->bypass == c.want.bypass && got->autoConfigURL == c.want.autoConfigURL;
          if (!same) {
            std::fprintf(stderr, "got %s|%s|%s|%s\n", got ? got->mode.c_str() : "-", got ? got->server.c_str() : "-",
                         got ? got->bypass.c_str() : "-", got ? got->autoConfigURL.c_str() : "-");
          }
          // Only the manual mode gives the list form the candidates are read from.
          const bool list = readGnomeProxy().has_value() == (c.want.mode == "manual");
          std::_Exit(same && list ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.keyfile;
  }
}

}  // namespace
}  // namespace deck::proxydetect
