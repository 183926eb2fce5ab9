#include "app/gateway/quick_setup.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "app/app.h"
#include "app/services.h"
#include "app/tools/toolconfig_access.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

using Map = std::map<std::string, std::string>;
const std::string kNeedPreview =
    "需要先预览并确认这次改动（预览已过期或内容已变化）/ preview and confirm first (call PreviewQuickSetup; the "
    "preview expired or the plan changed)";

class QuickSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::FILE* sink = std::fopen("/dev/null", "w");
    app_ = App::NewAppIn(dir_.path(), "1.2.3", sink);
    std::fclose(sink);
    SetCore(&app_->services());
    SetQuickSetupClockForTest([this] { return now_; });
    Installers().installedToolIDs = [this] { return installed_; };
    Installers().configureTool = [this](const std::string& tool, const std::string& base, const std::string& key) {
      written_.push_back(tool + " " + base + " " + key);
      return Result<void>{};
    };
    Installers().configureAllModels = [this](const std::string& model, const Map&) {
      models_.push_back(model);
      return Map{};
    };
    ToolConfigs().ReadConfig = [](const std::string& tool) -> Result<ToolConfigInfo> {
      return ToolConfigInfo{tool, "/x/" + tool, true, "json", "{\"old\": true}"};
    };
    SetEndpoint("https://api.example.com/v1/", "sk-a");
  }
  void TearDown() override {
    Installers() = {};
    ToolConfigs().ReadConfig = nullptr;
    SetQuickSetupClockForTest(nullptr);
    app_.reset();
    SetCore(nullptr);
  }
  void SetEndpoint(const std::string& url, const std::string& key) {
    auto s = app_->services().proxyMgr->GetSettings();
    s.APIEndpoint = url;
    s.APIKey = key;
    ASSERT_TRUE(app_->services().proxyMgr->SaveSettings(s));
  }

  testutil::TempDir dir_{"quick-setup"};
  std::unique_ptr<App> app_;
  Time now_ = Time::FromUnix(1'800'000'000);
  std::vector<std::string> installed_{"claude", "codex"};
  std::vector<std::string> written_;
  std::vector<std::string> models_;
};

TEST_F(QuickSetupTest, ConfirmNeedsAFreshUnusedMatchingPreview) {
  EXPECT_EQ(QuickSetup("m1"), (Map{{"error", kNeedPreview}}));

  auto p = PreviewQuickSetup("m1");
  ASSERT_TRUE(p.Ready);
  ASSERT_EQ(p.Rows.size(), 2u);
  EXPECT_EQ(p.Rows[1].TargetEndpoint, "https://api.example.com/v1");
  EXPECT_EQ(p.Rows[0].TargetEndpoint, "https://api.example.com");
  EXPECT_EQ(QuickSetup("m1"), Map{});
  EXPECT_EQ(written_, (std::vector<std::string>{"claude https://api.example.com sk-a", "codex https://api.example.com/v1 sk-a"}));
  EXPECT_EQ(models_, std::vector<std::string>{"m1"});
  EXPECT_EQ(app_->services().proxyMgr->GetSettings().Model, "m1");

  // The same preview is used up.
  written_.clear();
  EXPECT_EQ(QuickSetup("m1"), (Map{{"error", kNeedPreview}}));

  // Expired, or the plan changed since: model, tools, endpoint.
  ASSERT_TRUE(PreviewQuickSetup("m1").Ready);
  now_ = now_ + std::chrono::minutes(10);
  EXPECT_EQ(QuickSetup("m1"), (Map{{"error", kNeedPreview}}));
  ASSERT_TRUE(PreviewQuickSetup("m1").Ready);
  EXPECT_EQ(QuickSetup("m2"), (Map{{"error", kNeedPreview}}));
  ASSERT_TRUE(PreviewQuickSetup("m1").Ready);
  installed_.push_back("gemini");
  EXPECT_EQ(QuickSetup("m1"), (Map{{"error", kNeedPreview}}));
  ASSERT_TRUE(PreviewQuickSetup("m1").Ready);
  SetEndpoint("https://other.example.com", "sk-a");
  EXPECT_EQ(QuickSetup("m1"), (Map{{"error", kNeedPreview}}));
  EXPECT_TRUE(written_.empty());
}

TEST_F(QuickSetupTest, APreviewWithBlockersIssuesNoTicket) {
  installed_.clear();
  auto p = PreviewQuickSetup("m1");
  EXPECT_FALSE(p.Ready);
  EXPECT_EQ(p.Blockers, std::vector<std::string>{"还没有安装任何工具：先到「开始」页安装 / no tool is installed yet"});
  EXPECT_EQ(QuickSetup("m1"), (Map{{"error", kNeedPreview}}));
}

TEST_F(QuickSetupTest, WithoutASnapshotStoreNoToolIsWritten) {
  app_->services().snapshotStr.reset();
  ASSERT_TRUE(PreviewQuickSetup("m1").Ready);
  auto out = QuickSetup("m1");
  const std::string skipped =
      "已跳过：无法备份现有配置，未覆盖 / skipped: snapshot of existing config failed: 快照服务不可用,为安全起见未改配置";
  EXPECT_EQ(out["claude"], skipped);
  EXPECT_EQ(out["codex"], skipped);
  EXPECT_EQ(out["model"], "未写入模型：有工具因无法备份被跳过，为避免改动未备份的配置 / model not written: some tools were skipped for lack of a backup");
  EXPECT_TRUE(written_.empty());
  EXPECT_TRUE(models_.empty());

  auto all = ConfigureAllToolsRelay();
  EXPECT_NE(all["claude"].find("快照服务不可用"), std::string::npos);
  EXPECT_TRUE(written_.empty());
}

TEST_F(QuickSetupTest, ConfigureAllProxyRefusesEmptyValuesAndSnapshotsFirst) {
  SetEndpoint("", "sk-a");
  EXPECT_EQ(ConfigureAllProxy(), (Map{{"error", "API endpoint not configured"}}));
  SetEndpoint("https://api.example.com", "");
  EXPECT_EQ(ConfigureAllProxy(), (Map{{"error", "no API key or user token configured"}}));
  EXPECT_TRUE(written_.empty());

  SetEndpoint("https://api.example.com", "sk-a");
  EXPECT_EQ(ConfigureAllProxy(), Map{});
  EXPECT_EQ(written_.size(), 2u);
  auto snaps = app_->services().snapshotStr->List("claude");
  ASSERT_TRUE(snaps);
  bool preConnect = false;
  for (const auto& s : *snaps) preConnect = preConnect || s.Label == "pre-connect";
  EXPECT_TRUE(preConnect);
}

TEST(ToolEndpointTest, V1SuffixPerTool) {
  EXPECT_EQ(ToolEndpoint("codex", "https://h/"), "https://h/v1");
  EXPECT_EQ(ToolEndpoint("picoclaw", "https://h/v1//"), "https://h/v1");
  EXPECT_EQ(ToolEndpoint("claude", "https://h/v1/"), "https://h");
}

}  // namespace
}  // namespace deck::app
