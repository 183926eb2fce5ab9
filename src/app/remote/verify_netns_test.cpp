// The reachability check of the process's tunnel against a server at a
// private address standing in for the VPS. These tests need the network
// namespace tests/e2e/remote/in_netns.sh makes (ctest runs them there as
// app_remote_netns); elsewhere they are skipped.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/remote/register.h"
#include "appconfig/settings.h"
#include "base/files.h"
#include "frp/state.h"
#include "platform/http/server.h"
#include "secretbox/secretbox.h"

namespace deck::app::remote {
namespace {

namespace fs = std::filesystem;

// Plays the VPS at 10.200.0.2:80: the answer to every path is set by the test.
class FakeVPS {
 public:
  FakeVPS() {
    platform::http::ServerOptions o;
    o.host = "10.200.0.2";
    o.port = 80;
    o.handler = [this](platform::http::Request& req, platform::http::ResponseWriter& w) {
      std::lock_guard lock(mu_);
      paths_.push_back(req.path);
      if (marker_) w.header().Set("X-Engine-Source-Code", "https://example.com/source");
      w.WriteHeader(status_);
      (void)w.Write("{}");
    };
    server_ = std::make_unique<platform::http::Server>(o);
  }
  Result<void> Start() { return server_->Start(); }
  void Answer(int status, bool marker) {
    std::lock_guard lock(mu_);
    status_ = status;
    marker_ = marker;
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  bool marker_ = false;
  std::vector<std::string> paths_;
  std::unique_ptr<platform::http::Server> server_;
};

TEST(TunnelVerifyNetns, TheFrontDoorBehindTheTunnel) {
  if (const char* ns = ::getenv("KAVRA_TEST_NETNS"); !ns || std::string(ns) != "1") {
    GTEST_SKIP() << "needs its own network namespace (ctest runs it as app_remote_netns)";
  }
  auto settings = appconfig::SettingsPath();
  ASSERT_TRUE(settings.has_value());
  fs::create_directories(fs::path(*settings).parent_path());
  std::ofstream(*settings) << R"({"schemaVersion": 1, "appMode": "personal"})";

  // A deployment recorded for the door at 10.200.0.2, sealed for this user.
  const std::string edge = tunnelDataDir();
  frp::state st = frp::defaultState();
  frp::Config c;
  c.Host = "10.200.0.2";
  c.User = "root";
  c.Password = "pw";
  st.cfg = frp::normalize(c);
  st.cfg.Password.clear();
  st.sec.Password = "vps-password-1";
  st.sec.Token = "Tk0123456789abcdefghijABCDEFGHIJ01234567";
  st.deployed = frp::deployedMark{"10.200.0.2", "", "team_door", false, Time::FromUnix(1760000000), "", Time()};
  fs::create_directories(edge + "/bin");
  ASSERT_TRUE(frp::saveState(edge + "/tunnel.json", [](std::string_view b) { return secretbox::Seal(b); }, st));
  fs::copy_file(DECK_FAKE_FRPC, edge + "/bin/frpc", fs::copy_options::overwrite_existing);
  fs::permissions(edge + "/bin/frpc", fs::perms(0755));
  std::ofstream(edge + "/bin/frpc.version") << "0.61.1";

  // The door is ready on loopback; the stand-in reports its proxy started.
  SetDoorStatusSource([] { return DoorStatus{true, "127.0.0.1:19290", 19290, {}, ""}; });
  FakeVPS vps;
  ASSERT_TRUE(vps.Start().has_value());

  // Stopped tunnel: the probe still goes out and its status is reported.
  auto stopped = TunnelVerify();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  EXPECT_EQ(stopped->Message, "隧道没有运行");
  EXPECT_EQ(stopped->Hint, "点「启动隧道」");
  EXPECT_EQ(stopped->StatusCode, 200);
  EXPECT_TRUE(stopped->LocalReady);
  EXPECT_EQ(vps.Paths(), std::vector<std::string>{"/status"});

  auto started = TunnelStart();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  ASSERT_TRUE(TunnelStatus().Connected);

  struct Case {
    int status;
    bool marker;
    bool reachable;
    std::string msg, hint;
  };
  const Case cases[] = {
      {200, false, false, "对外地址返回了 HTTP 200,但不是你的前门",
       "确认域名解析指向你的 VPS,并且 80/443 端口没有被别的程序占用"},
      {404, false, false, "VPS 收到了请求,但没有转到你的前门", "确认隧道显示「已连接」;若改过域名或地址,请重新部署"},
      {200, true, true, "队员可以访问:http://10.200.0.2", "当前是明文 http,密钥可能被窃听;建议配域名改用 https"},
  };
  for (const auto& tc : cases) {
    vps.Answer(tc.status, tc.marker);
    auto r = TunnelVerify();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Reachable, tc.reachable) << tc.msg;
    EXPECT_EQ(r->Message, tc.msg);
    EXPECT_EQ(r->Hint, tc.hint);
    EXPECT_EQ(r->StatusCode, tc.status);
    EXPECT_TRUE(r->ProcessRunning && r->Connected && r->DoorRunning);
    EXPECT_EQ(r->PublicURL, "http://10.200.0.2");
  }
  // The door gone: the verdict names it, whatever the VPS answers.
  SetDoorStatusSource(nullptr);
  vps.Answer(502, false);
  auto noDoor = TunnelVerify();
  ASSERT_TRUE(noDoor.has_value());
  EXPECT_EQ(noDoor->Message, "前门没有运行,隧道转过来也没人接");
  EXPECT_FALSE(noDoor->LocalReady);
  ASSERT_TRUE(TunnelStop().has_value());
  stopTunnelManager();
}

}  // namespace
}  // namespace deck::app::remote
