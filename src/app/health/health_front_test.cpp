#include <gtest/gtest.h>

#include "app/health/register.h"
#include "app/services.h"
#include "bind/bind.h"
#include "installer/manager.h"

namespace deck::app {
namespace {

class FakeTool : public installer::ToolInstaller {
 public:
  explicit FakeTool(bool installed) : installed_(installed) {}
  Result<void> ConfigureProxy(const Context&, const std::string&, const std::string&) override { return {}; }
  Result<installer::ToolStatus> Detect(const Context&) override {
    installer::ToolStatus s;
    s.Installed = installed_;
    return s;
  }
  Result<installer::InstallResult> Install(const Context&) override { return Fail("not here"); }
  Result<installer::InstallResult> Uninstall(const Context&) override { return Fail("not here"); }
  Result<installer::InstallResult> Update(const Context&) override { return Fail("not here"); }

 private:
  bool installed_;
};

TEST(ComputeHealthScore, MissingServicesCountAsAbsent) {
  Core().instMgr.reset();
  Core().gatewaySrv.reset();
  bind::Json j = ComputeHealthScore();
  EXPECT_EQ(j["maxScore"], 100);
  std::vector<std::string> order;
  for (const auto& c : j["categories"]) order.push_back(c["category"]);
  EXPECT_EQ(order, (std::vector<std::string>{"runtimes", "tools", "config", "gateway", "system"}));
  EXPECT_EQ(j["categories"][0]["score"], 0);
  EXPECT_TRUE(j["categories"][0]["issues"].is_null());
  EXPECT_EQ(j["categories"][1]["issues"], bind::Json::array({"no tools detected"}));
  EXPECT_EQ(j["categories"][3]["issues"], bind::Json::array({"gateway not running"}));
  EXPECT_EQ(j["suggestions"][0]["id"], "start-gateway");
}

TEST(ComputeHealthScore, ReadsTheInstallersDetection) {
  installer::Manager::InstallerMap m;
  m["claude"] = std::make_shared<FakeTool>(true);
  m["codex"] = std::make_shared<FakeTool>(false);
  Core().instMgr = std::make_unique<installer::Manager>(std::move(m));
  healthscore::ScoreReport r = ComputeHealthScore();
  Core().instMgr.reset();
  // Two detected, one installed: 10 + 1 * 15 / 2.
  EXPECT_EQ(r.Categories[1].Score, 17);
  // Claude Code has no settings file in this home: red, so no config points.
  EXPECT_EQ(r.Categories[2].Score, 0);
  bool fix = false, install = false;
  for (const auto& s : r.Suggestions) {
    fix = fix || s.ID == "fix-config-claude";
    install = install || s.ID == "install-tool-codex";
  }
  EXPECT_TRUE(fix);
  EXPECT_TRUE(install);
}

TEST(HealthBindings, AreRegistered) {
  bind::BindingTable table;
  ASSERT_TRUE(RegisterHealthBindings(table));
  auto hint = table.Call("GetLocalModelImportHint", bind::Json::array({"ollama", ""}));
  ASSERT_TRUE(hint) << hint.error().what();
  EXPECT_NE(hint->get<std::string>().find("ollama create my-model -f Modelfile"), std::string::npos);
}

}  // namespace
}  // namespace deck::app
