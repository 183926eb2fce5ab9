#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/remote/register.h"
#include "appconfig/settings.h"
#include "base/files.h"
#include "bind/bind.h"

namespace deck::app::remote {
namespace {

namespace fs = std::filesystem;

void setMode(const std::string& mode) {
  auto path = appconfig::SettingsPath();
  ASSERT_TRUE(path.has_value());
  fs::create_directories(fs::path(*path).parent_path());
  std::ofstream(*path, std::ios::trunc) << R"({"schemaVersion": 1, "appMode": ")" << mode << R"("})";
}

frp::Config form() {
  frp::Config c;
  c.Host = "203.0.113.10";
  c.User = "root";
  c.Password = "pw-123456";
  return c;
}

// One test: the manager is the process's, so the locked calls come first.
TEST(TunnelMethods, LockedThenOpen) {
  setMode("enduser");
  const std::string locked = "当前版本不提供小队长功能。下一步:如需组队共享,请安装 Kavra Deck 标准版";
  frp::Status s = TunnelStatus();
  EXPECT_EQ(s.LastError, "当前版本不提供小队长功能");
  EXPECT_EQ(s.LastErrorHint, "如需组队共享,请安装 Kavra Deck 标准版");
  nlohmann::ordered_json j = s;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "lastError" || it.key() == "lastErrorHint") continue;
    const auto& v = it.value();
    const bool zero = (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<int64_t>() == 0) ||
                      (v.is_string() && v.get<std::string>().empty());
    EXPECT_TRUE(zero) << it.key() << " = " << v.dump();
  }
  auto get = TunnelGetConfig();
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().message(), locked);
  auto save = TunnelSaveConfig(form());
  ASSERT_FALSE(save.has_value());
  EXPECT_EQ(save.error().message(), locked);
  EXPECT_FALSE(tunnelManagerMade());

  setMode("personal");
  EXPECT_EQ(TunnelStatus().Purpose, "team_door");
  EXPECT_TRUE(tunnelManagerMade());
  const std::string dir = tunnelDataDir();
  EXPECT_EQ(dir, ParentDir(*appconfig::SettingsPath()) + "/edge");
  EXPECT_EQ(tunnelManager()->DataDir(), dir);
  EXPECT_EQ(tunnelManager().get(), tunnelManager().get());

  auto saved = TunnelSaveConfig(form());
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_TRUE(saved->HasPassword);
  EXPECT_TRUE(fs::exists(dir + "/tunnel.json"));
  EXPECT_TRUE(TunnelStatus().Configured);
  EXPECT_EQ(TunnelGetConfig()->Host, "203.0.113.10");
  stopTunnelManager();
}

TEST(TunnelMethods, TheFrontDoorMustListenOnLoopbackOnly) {
  struct Case {
    DoorStatus door;
    std::string error;  // empty: ready on the port below
    int port;
  };
  const std::string lan = "。下一步:在小队长页面把可达方式改为「自备 VPS 隧道」并重新开始分享,前门会改为只听本机,再启动隧道";
  const Case cases[] = {
      {{}, "前门还没有运行,隧道转过来的请求没人接。下一步:先在小队长页面把可达方式选为「自备 VPS 隧道」并开始分享,再启动隧道", 0},
      {{true, "127.0.0.1:24002", 24002, {}, ""}, "", 24002},
      {{true, "[::1]:19290", 19290, {}, ""}, "", 19290},
      {{true, "0.0.0.0:19290", 19290, {}, ""}, "前门现在是局域网模式(监听 0.0.0.0:19290),不是隧道模式" + lan, 0},
      {{true, "localhost:19290", 19290, {}, ""}, "前门现在是局域网模式(监听 localhost:19290),不是隧道模式" + lan, 0},
      {{true, "192.168.1.5:19290", 19290, {}, ""}, "前门现在是局域网模式(监听 192.168.1.5:19290),不是隧道模式" + lan, 0},
  };
  for (const auto& tc : cases) {
    SetDoorStatusSource([&] { return tc.door; });
    auto r = tunnelDoorCheck();
    if (tc.error.empty()) {
      ASSERT_TRUE(r.has_value()) << tc.door.Addr << ": " << r.error().message();
      EXPECT_EQ(*r, tc.port);
    } else {
      ASSERT_FALSE(r.has_value()) << tc.door.Addr;
      EXPECT_EQ(r.error().message(), tc.error);
    }
  }
  SetDoorStatusSource(nullptr);
}

TEST(TunnelMethods, TheGatewayMustRunOnLoopback) {
  struct Case {
    GatewayStatus gw;
    std::string error;
  };
  const Case cases[] = {
      {{false, "", 19090}, "本机网关还没有运行,隧道转过来的请求没人接。下一步:先在开始页或网关设置里启动本机网关,再启动隧道"},
      {{true, "http://localhost:24001", 24001}, ""},
      {{true, "http://127.0.0.1:24001/", 24001}, ""},
      {{true, "http://[::1]:24001", 24001}, ""},
      {{true, "http://192.168.1.5:19090", 19090},
       "本机网关未绑在环回地址上(http://192.168.1.5:19090)。下一步:把网关监听改为 127.0.0.1 后再启动隧道,避免局域网旁路暴露"},
  };
  for (const auto& tc : cases) {
    SetGatewayStatusSource([&] { return tc.gw; });
    auto r = tunnelGatewayCheck();
    if (tc.error.empty()) {
      ASSERT_TRUE(r.has_value()) << tc.gw.URL << ": " << r.error().message();
      EXPECT_EQ(*r, tc.gw.Port);
    } else {
      ASSERT_FALSE(r.has_value()) << tc.gw.URL;
      EXPECT_EQ(r.error().message(), tc.error);
    }
  }
  SetGatewayStatusSource(nullptr);

  const std::pair<std::string_view, std::string_view> hosts[] = {
      {"http://localhost:19090", "localhost"}, {"https://example.com/", "example.com"}, {"localhost", "localhost"},
      {"http://[::1]:1", "::1"},               {"http://[::1]", "[::1]"},              {"https://h:443/", "h"},
  };
  for (auto [url, host] : hosts) EXPECT_EQ(gatewayURLHost(url), host) << url;
}

TEST(TunnelMethods, EachServiceGoesWhereTheCheckFoundIt) {
  setMode("personal");
  frp::Config c = form();
  c.Purpose = "local_gateway";
  c.Domain = "example.com";
  c.DualHang = true;
  ASSERT_TRUE(TunnelSaveConfig(c).has_value());
  SetGatewayStatusSource([] { return GatewayStatus{true, "http://localhost:24001", 24001}; });
  SetDoorStatusSource([] { return DoorStatus{false, "", 24002, {}, ""}; });
  auto ports = tunnelLocalReadyCheck();
  ASSERT_TRUE(ports.has_value()) << ports.error().message();
  EXPECT_EQ(*ports, (frp::LocalPorts{.gateway = 24001, .door = 24002}));
  // The door purpose: its check decides, the gateway's port still travels.
  c.Purpose = "team_door";
  ASSERT_TRUE(TunnelSaveConfig(c).has_value());
  auto refused = tunnelLocalReadyCheck();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("前门还没有运行"));
  // A start refused by the check starts nothing.
  auto start = TunnelStart();
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().message(), refused.error().message());
  EXPECT_FALSE(TunnelStatus().Running);
  EXPECT_EQ(TunnelStatus().LastError, "");
  SetGatewayStatusSource(nullptr);
  SetDoorStatusSource(nullptr);
}

TEST(TunnelMethods, BoundWithTheirRecords) {
  bind::BindingTable table;
  ASSERT_TRUE(RegisterRemoteBindings(table).has_value());
  bool found = false;
  for (const auto& m : table.Methods()) {
    if (m.name != "TunnelSaveConfig") continue;
    found = true;
    EXPECT_EQ(m.arg_types, std::vector<std::string>{"TunnelConfig"});
    EXPECT_EQ(m.result_type, "TunnelConfig");
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace deck::app::remote
