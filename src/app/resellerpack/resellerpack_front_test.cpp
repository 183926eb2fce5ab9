#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/resellerpack/register.h"
#include "app/whitelabel/register.h"
#include "appconfig/settings.h"
#include "base/files.h"
#include "base/testutil.h"
#include "datadir/datadir.h"

namespace deck::app {
namespace {

class ResellerPackFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    std::filesystem::remove_all(datadir::AppDataBaseDir(), ec);
  }
  static void Set(const std::string& mode, const std::string& hub, const std::string& token, const std::string& slug) {
    auto s = appconfig::LoadAppSettings();
    ASSERT_TRUE(s);
    s->appMode = mode;
    s->reseller.hubUrl = hub;
    s->reseller.adminToken = token;
    s->reseller.tenantSlug = slug;
    ASSERT_TRUE(appconfig::SaveAppSettings(&*s));
  }
  std::string PackDir() {
    const std::string d = dir_.path() + "/pack";
    std::filesystem::create_directories(d + "/rules");
    std::ofstream(d + "/teampack.yaml") << "name: Kit\nversion: 1.0.0\n";
    std::ofstream(d + "/rules/style.md") << "Use tabs.\n";
    return d;
  }
  testutil::TempDir dir_{"resellerpack-front"};
};

const char kModeRefusal[] = "资料包发布只在经销商模式下可用。请先在设置里切换到经销商模式并完成 Hub 配置";

TEST_F(ResellerPackFrontTest, EveryMethodNeedsTheResellerMode) {
  const std::string pack = PackDir();
  // The end-user mode locks the mode, so it comes last.
  for (const std::string mode : {"", "personal", "enterprise", "enduser"}) {
    Set(mode, "http://127.0.0.1:1", "tok", "acme");
    std::vector<std::string> errs;
    auto note = [&](const auto& r) { errs.push_back(r ? "ok" : r.error().message()); };
    note(ResellerPackKeyInfo());
    note(ResellerPackGenerateKey());
    note(ResellerPackPreview(pack));
    note(ResellerPackPublish(pack, ""));
    note(ResellerPackRemote());
    for (const auto& e : errs) EXPECT_EQ(e, kModeRefusal) << "mode " << mode;
    EXPECT_FALSE(Exists(resellerPackDir())) << "mode " << mode;
  }
}

TEST_F(ResellerPackFrontTest, PublishChecksTheSettingsBeforeBuilding) {
  const std::string pack = PackDir();
  struct Case {
    std::string hub, token, slug, folder, want;
  } cases[] = {
      {"", "tok", "acme", pack, "经销商 Hub 配置不完整(缺 Hub 地址或租户标识),请先到经销商设置里补全"},
      {"https://hub.example", "tok", " ", pack, "经销商 Hub 配置不完整(缺 Hub 地址或租户标识),请先到经销商设置里补全"},
      {"https://hub.example", "", "acme", pack, "还没有配置 Hub 管理员令牌,请先到经销商设置里填写后再发布"},
      // Plain http to a LAN host fails before the folder is even looked at.
      {"http://192.168.1.20:3000", "tok", "acme", "/nowhere",
       "资料包下发要求 Hub 地址为 https://(本机回环地址除外),终端才能登记并验签拉取;"
       "请在经销商设置里把 Hub 地址改为 https 域名后再继续: teampack source: "},
      {"http://user:pw@127.0.0.1:1", "tok", "acme", "/nowhere", "资料包下发要求 Hub 地址为 https://"},
      {"http://127.0.0.1:1", "tok", "acme", "/nowhere", "读取资料包目录失败,请确认目录存在且有权限: "},
  };
  for (const auto& c : cases) {
    Set("reseller", c.hub, c.token, c.slug);
    auto r = ResellerPackPublish(c.folder, "");
    ASSERT_FALSE(r) << c.hub;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.hub << ": " << r.error().message();
  }

  // A blocked pack names its first reason.
  Set("reseller", "http://127.0.0.1:1", "tok", "acme");
  std::filesystem::remove(pack + "/teampack.yaml");
  auto view = ResellerPackPreview(pack);
  ASSERT_TRUE(view) << view.error().message();
  ASSERT_FALSE(view->Blocked.empty());
  auto blocked = ResellerPackPublish(pack, "");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            "资料包没有通过校验,未发布;请先在预览里修正阻断项。首条原因:" + view->Blocked.front());
  EXPECT_FALSE(Exists(resellerPackDir() + "/key.json"));
}

TEST_F(ResellerPackFrontTest, TheWhiteLabelPackKey) {
  // Outside the reseller mode nothing is said.
  Set("personal", "https://hub.example", "", "acme");
  auto quiet = resolveWhiteLabelPackPubKey("https://hub.example", "acme", "");
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->key.empty());
  EXPECT_TRUE(quiet->warnings.empty());

  Set("reseller", "https://hub.example", "", "acme");
  auto none = resolveWhiteLabelPackPubKey("https://hub.example", "acme", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->key.empty());
  ASSERT_EQ(none->warnings.size(), 1u);
  EXPECT_TRUE(none->warnings[0].starts_with("未附带资料包公钥:本机还没有资料包签名密钥")) << none->warnings[0];

  auto key = ResellerPackGenerateKey();
  ASSERT_TRUE(key) << key.error().message();
  auto own = resolveWhiteLabelPackPubKey("https://hub.example", "acme", "");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->key, key->PubKeyHex);
  EXPECT_TRUE(own->warnings.empty());

  // A hub end users cannot fetch from costs the key, with the reason.
  auto lan = resolveWhiteLabelPackPubKey("http://hub.lan", "acme", "");
  ASSERT_TRUE(lan);
  EXPECT_TRUE(lan->key.empty());
  ASSERT_EQ(lan->warnings.size(), 1u);
  EXPECT_TRUE(lan->warnings[0].starts_with("未附带资料包公钥:资料包下发要求 Hub 地址为 https://")) << lan->warnings[0];

  // A damaged key file is a warning, not a stop.
  std::ofstream(resellerPackDir() + "/key.json") << "{";
  auto damaged = resolveWhiteLabelPackPubKey("https://hub.example", "acme", "");
  ASSERT_TRUE(damaged);
  ASSERT_EQ(damaged->warnings.size(), 1u);
  EXPECT_TRUE(damaged->warnings[0].starts_with("未附带资料包公钥:读取本机资料包签名密钥失败(签名密钥文件已损坏: "))
      << damaged->warnings[0];

  // A given key that is not 64 hex digits stops the build.
  auto bad = resolveWhiteLabelPackPubKey("https://hub.example", "acme", std::string(63, 'a'));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("资料包下发要求 Hub 地址为 https://")) << bad.error().message();
}

TEST_F(ResellerPackFrontTest, AnExistingKeyIsKept) {
  Set("reseller", "https://hub.example", "", "acme");
  auto first = ResellerPackGenerateKey();
  ASSERT_TRUE(first);
  const auto before = ReadFile(resellerPackDir() + "/key.json");
  auto second = ResellerPackGenerateKey();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().starts_with("resellerpack: 本机已有签名密钥")) << second.error().message();
  EXPECT_EQ(*ReadFile(resellerPackDir() + "/key.json"), *before);
  auto info = ResellerPackKeyInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->PubKeyHex, first->PubKeyHex);
}

}  // namespace
}  // namespace deck::app
