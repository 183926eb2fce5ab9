// The team engine's front-end methods through the binding table: the
// end-user mode answers with the captain lock's refusal and reaches no engine;
// otherwise the process's one Manager answers, with its folder beside the
// settings file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/teamengine/register.h"
#include "appconfig/settings.h"
#include "base/files.h"

namespace deck::app {
namespace {

using Json = nlohmann::ordered_json;

void writeMode(const std::string& mode) {
  auto path = appconfig::SettingsPath();
  ASSERT_TRUE(path.has_value());
  std::filesystem::create_directories(std::filesystem::path(*path).parent_path());
  // A longer file each time, so the lock's stamp sees the change at once.
  static int n = 0;
  std::ofstream(*path, std::ios::trunc) << R"({"schemaVersion": 1, "appMode": ")" << mode << R"(")"
                                        << std::string(++n, ' ') << "}";
}

class TeamEngineBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(RegisterTeamEngineBindings(table_)); }
  Result<Json> call(const std::string& method) { return table_.Call(method, Json::array()); }
  bind::BindingTable table_;
};

TEST_F(TeamEngineBindingsTest, TheEndUserModeIsRefusedAndTheOthersReachTheManager) {
  writeMode("enduser");
  auto status = call("TeamEngineStatus");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, (Json{{"phase", "not_installed"},
                           {"installed", false},
                           {"version", ""},
                           {"running", false},
                           {"port", 0},
                           {"downloadDone", 0},
                           {"downloadTotal", 0},
                           {"lastError", "当前版本不提供小队长功能"},
                           {"lastErrorHint", "如需组队共享,请安装 Kavra Deck 标准版"},
                           {"logPath", ""}}));
  for (const char* method : {"TeamEngineStart", "TeamEngineStop"}) {
    auto r = call(method);
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().message(), "当前版本不提供小队长功能。下一步:如需组队共享,请安装 Kavra Deck 标准版");
  }

  writeMode("personal");
  status = call("TeamEngineStatus");
  ASSERT_TRUE(status) << status.error().message();
  const std::string dataDir = ParentDir(appconfig::SettingsPath().value()) + "/team-engine";
  EXPECT_EQ((*status)["logPath"], dataDir + "/logs/engine.log");
  EXPECT_EQ((*status)["port"], 19190);
  EXPECT_EQ((*status)["phase"], "not_installed");
  EXPECT_FALSE(status->contains("lastError"));
  EXPECT_EQ(teamEngineManager()->DataDir(), dataDir);
  EXPECT_EQ(teamEngineManager(), teamEngineManager());
  // Not installed: the start is refused by the Manager itself.
  auto start = call("TeamEngineStart");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(), "队伍引擎还没安装。下一步:先点「安装引擎」,下载校验完成后再启动");
  EXPECT_TRUE(call("TeamEngineStop"));
}

}  // namespace
}  // namespace deck::app

namespace deck::app {
namespace {

TEST(TeamDoorAddr, TheReachChoosesTheHost) {
  auto team = [](std::string reach, std::string url) {
    teamapi::Team t;
    t.Reach = std::move(reach);
    t.PublicURL = std::move(url);
    return std::optional<teamapi::Team>(t);
  };
  struct Case {
    std::optional<teamapi::Team> team;
    std::string want;
  } cases[] = {
      {std::nullopt, "0.0.0.0:19290"},
      {team("lan", "http://192.168.1.5:19290"), "0.0.0.0:19290"},
      {team("", ""), "0.0.0.0:19290"},
      {team("byo", "https://team.example.com/"), "127.0.0.1:19290"},
      {team("tailscale", "http://100.64.0.7:19290/"), "100.64.0.7:19290"},
      {team("tailscale", "http://[fd7a:115c::5]:19290/"), "[fd7a:115c::5]:19290"},
      {team("tailscale", ""), "127.0.0.1:19290"},
      {team("Tailscale", "http://100.64.0.7/"), "0.0.0.0:19290"},  // exact comparison
  };
  for (const auto& c : cases) EXPECT_EQ(teamDoorAddr(c.team), c.want) << (c.team ? c.team->Reach + " " + c.team->PublicURL : "none");
  EXPECT_EQ(hostFromPublicURL("  http://100.64.0.7:8080/x "), "100.64.0.7");
  EXPECT_EQ(hostFromPublicURL("http://[fd7a:115c::5]/"), "fd7a:115c::5");
  EXPECT_EQ(hostFromPublicURL("   "), "");
  EXPECT_EQ(hostFromPublicURL("http://bad host/"), "");
}

}  // namespace
}  // namespace deck::app
