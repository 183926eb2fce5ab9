#include <gtest/gtest.h>

#include "app/proxyclients/register.h"
#include "dlengine/errors.h"

namespace deck::app {
namespace {

// The facilities with a dialog answering `answer` and a lock switch.
struct Fixture : ::testing::Test {
  bool locked = false;
  std::string answer;
  std::vector<std::string> recorded;
  std::function<proxyCoreDeps()> saved = newProxyCoreDeps();
  void SetUp() override {
    proxyCoreForgetAll();
    newProxyCoreDeps() = [this] {
      proxyCoreDeps d;
      d.locked = [this] { return locked; };
      d.detect = [](const Context&) {
        proxycore::Report r;
        proxycore::CoreInfo c;
        c.Kind = "xray";
        c.ConfigPath = "/etc/xray/config.json";
        r.Cores.push_back(c);
        return r;
      };
      d.defaultDeps = [] { return proxycore::Deps{}; };
      d.openFile = [this](const Context&, const uiruntime::OpenDialogOptions&) -> Result<std::string> { return answer; };
      d.record = [this](std::string_view op, std::string_view, const auto&, const auto&, const auto&) {
        recorded.emplace_back(op);
      };
      return d;
    };
  }
  void TearDown() override {
    newProxyCoreDeps() = saved;
    proxyCoreForgetAll();
  }
};

TEST(ValidLocalPath, Table) {
  const std::string refusal = "只接受本机绝对路径(不接受相对路径或网络共享路径)";
  std::pair<std::string, bool> cases[] = {{"/etc/xray/config.json", true}, {"  /a ", true},
                                          {"rel/config.json", false},      {"", false},
                                          {"//server/share/c.json", false}, {"\\\\server\\share", false},
                                          {std::string("/a\0b", 4), false}};
  for (const auto& [path, ok] : cases) {
    auto bad = validLocalPath(path);
    EXPECT_EQ(!bad.has_value(), ok) << path;
    if (bad) {
      EXPECT_EQ(*bad, refusal);
    }
  }
}

TEST_F(Fixture, DetectedConfigIsReadableOthersAreNot) {
  auto before = ProxyCoreInbounds("xray", "/etc/xray/config.json");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "只解析识别结果里的配置或经「选择…」对话框选定的配置");
  ASSERT_TRUE(ProxyCoreDetect());
  auto after = ProxyCoreInbounds("xray", "/etc/xray/./config.json");  // the same file, written differently
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->Error, "配置文件无法读取");
  EXPECT_TRUE(after->Inbounds.empty());
  EXPECT_EQ(ProxyCoreInbounds("xray", "")->Error, "未指定配置文件");
  EXPECT_EQ(ProxyCoreInbounds("v2rayn", "/x")->Error, "该客户端的配置不读取,只按常见端口探测");
  EXPECT_EQ(ProxyCoreInbounds("nope", "/x").error().message(), "proxycore: unknown core kind");
}

TEST_F(Fixture, ConfigPickedLaterAsExeIsNoLongerAConfig) {
  proxyCoreRememberPick("/opt/p", "config");
  EXPECT_TRUE(proxyCoreWasPicked("/opt/p", "config"));
  proxyCoreRememberPick(" /opt/p ", "exe");
  EXPECT_FALSE(proxyCoreWasPicked("/opt/p", "config"));
  EXPECT_TRUE(proxyCoreWasPicked("/opt//p", "exe"));
}

TEST_F(Fixture, StartNeedsPicksPreviewAndSupervisor) {
  proxycore::StartSpec spec{"xray", "/bin/xray", "/etc/xray/config.json"};
  EXPECT_EQ(ProxyCorePreviewStart(spec).error().message(),
            "程序与配置必须通过「选择…」对话框选定(程序须已识别),不接受其它来源的路径");
  proxyCoreRememberPick(spec.ExePath, "exe");
  proxyCoreRememberPick(spec.ConfigPath, "config");
  EXPECT_EQ(ProxyCorePreviewStart(spec).error().message(), "托管功能不可用");
  EXPECT_EQ(ProxyCoreStart(spec).error().message(), "请先预览命令并确认,再启动");
  EXPECT_EQ(ProxyCoreStop("s-1").error().message(), "托管功能不可用");
  EXPECT_EQ(ProxyCoreLogTail("s-1", 10).error().message(), "托管功能不可用");
  EXPECT_TRUE(ProxyCoreSessions().empty());
  EXPECT_TRUE(recorded.empty());
  EXPECT_EQ(proxyCoreSpecKey(spec), "xray|/bin/xray|/etc/xray/config.json");
}

TEST_F(Fixture, PickDialogs) {
  answer = "";
  auto cancelled = ProxyCorePickExe();
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->Cancelled);
  EXPECT_TRUE(cancelled->Inbounds.empty());
  answer = "/nowhere/core";
  auto unknown = ProxyCorePickExe();
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->Identified);
  EXPECT_EQ(unknown->Error, "无法识别为任何已知的代理核心(版本命令没有给出可辨认的名字)");
  EXPECT_FALSE(proxyCoreWasPicked("/nowhere/core", "exe"));
  EXPECT_EQ(ProxyCorePickConfig("clashverge").error().message(), "Clash Verge 是图形客户端,Deck 不读取其配置");
  answer = "/nowhere/c.yaml";
  auto picked = ProxyCorePickConfig("mihomo");
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->Path, "/nowhere/c.yaml");
  EXPECT_TRUE(proxyCoreWasPicked("/nowhere/c.yaml", "config"));
}

TEST_F(Fixture, LockedMode) {
  locked = true;
  auto r = ProxyCoreDetect();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Locked);
  EXPECT_TRUE(r->Cores.empty());
  EXPECT_FALSE(r->CheckedAt.empty());
  for (auto err : {ProxyCoreInbounds("xray", "/a").error(), ProxyCorePickExe().error(),
                   ProxyCorePickConfig("xray").error(), ProxyCoreStop("x").error()}) {
    EXPECT_EQ(dlengine::ErrorKind(err), "dl-locked");
    EXPECT_EQ(err.message(), "dl-locked: 下载中心在该模式下不可用");
  }
  EXPECT_TRUE(ProxyCoreSessions().empty());
  EXPECT_TRUE(ProxyCoreEnvAdditions().empty());
}

}  // namespace
}  // namespace deck::app
