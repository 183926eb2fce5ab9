#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/environment/register.h"
#include "appconfig/settings.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "bind/bind.h"
#include "datadir/datadir.h"

namespace deck::app {
namespace {

namespace fs = std::filesystem;

const std::string kExe = "/opt/kavra-deck/kavra-deck";

class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path();
    restore_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap(
        {{"HOME", home_}, {"APPDATA", home_ + "/roam"}, {"PATH", Getenv("PATH").value_or("/usr/bin:/bin")}})));
    ASSERT_TRUE(RegisterEnvironmentBindings(table_));
    saved_ = {autostartExecutable, autostartIsEnabled, autostartEnable, autostartDisable};
    autostartExecutable = [] { return kExe; };
  }
  void TearDown() override {
    std::tie(autostartExecutable, autostartIsEnabled, autostartEnable, autostartDisable) = saved_;
  }
  Result<bind::Json> call(const char* method, bind::Json args = bind::Json::array()) {
    return table_.Call(method, args);
  }
  static void setStartMinimized(bool on) {
    auto s = appconfig::LoadAppSettings();
    ASSERT_TRUE(s);
    s->startMinimized = on;
    ASSERT_TRUE(appconfig::SaveAppSettings(&*s));
  }
  static void registerCommand(const std::string& exec) {
    fs::create_directories(ParentDir(sysenv::AutostartEntryPath()));
    std::ofstream(sysenv::AutostartEntryPath()) << "[Desktop Entry]\nType=Application\nName=x\nExec=" << exec << "\n";
  }
  static sysenv::AutostartConfig registered() { return *sysenv::IsAutostartEnabled(); }

  testutil::TempDir tmp_;
  std::string home_;
  std::unique_ptr<EnvLookupRestore> restore_;
  bind::BindingTable table_;
  std::tuple<decltype(autostartExecutable), decltype(autostartIsEnabled), decltype(autostartEnable),
             decltype(autostartDisable)>
      saved_;
};

TEST_F(EnvironmentTest, ArgumentsAreCheckedBeforeSysenvIsAsked) {
  struct Case {
    const char* method;
    bind::Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"AddToPath", {""}, "directory path must not be empty"},
      {"RemoveFromPath", {""}, "directory path must not be empty"},
      {"SetEnvironmentVariable", {"", "v"}, "variable name must not be empty"},
      {"DeleteEnvironmentVariable", {""}, "variable name must not be empty"},
      {"ApplyRollback", {""}, "rollback ID must not be empty"},
      {"AddToPath", {"/x:/y"}, "directory must not contain a PATH separator or control character: \"/x:/y\""},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.args);
    ASSERT_FALSE(r) << c.method;
    EXPECT_EQ(r.error().message(), c.error) << c.method;
  }
  EXPECT_TRUE(call("GetRollbackHistory")->empty());
}

TEST_F(EnvironmentTest, TheEnvironmentAndItsHistoryAsThePageSeesThem) {
  const std::string bin = home_ + "/bin";
  fs::create_directories(bin);
  ASSERT_TRUE(call("AddToPath", {bin}));
  ASSERT_TRUE(call("AddToPath", {"/no/such/dir"}));
  ASSERT_TRUE(call("SetEnvironmentVariable", {"KAVRA_T", "a b"}));
  auto env = call("GetSystemEnvironment");
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ((*env)["pathEntries"], bind::Json::parse(R"([{"dir":")" + bin +
                                                     R"(","exists":true},{"dir":"/no/such/dir","exists":false}])"));
  EXPECT_EQ((*env)["autostart"], bind::Json::parse(R"({"enabled":false,"args":"","exe":""})"));
  EXPECT_TRUE((*env)["git"].contains("installed"));
  EXPECT_TRUE((*env)["git"].contains("userEmail"));

  auto history = call("GetRollbackHistory");
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 3u);
  const auto& set = (*history)[0];
  EXPECT_EQ(set["action"], "env_set");
  EXPECT_EQ(set["newValue"], "KAVRA_T=a b");
  EXPECT_EQ(set["oldExists"], false);
  EXPECT_FALSE(set.contains("oldExePath"));
  EXPECT_FALSE((*history)[1].contains("oldExists"));  // path entries record no flag

  ASSERT_TRUE(call("ApplyRollback", {set["id"]}));
  EXPECT_FALSE(sysenv::lookupEnvVar("KAVRA_T")->exists);
  auto again = call("ApplyRollback", {set["id"]});
  ASSERT_FALSE(again);
  EXPECT_TRUE(HasPrefix(again.error().message(), "rollback entry \"" + set["id"].get<std::string>() + "\" not found: "));
}

TEST_F(EnvironmentTest, AutostartStatusAndItsLocation) {
  setStartMinimized(false);
  auto s = GetAutostartStatus();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Supported);
  EXPECT_FALSE(s->Enabled);
  EXPECT_EQ(s->Location, "~/.config/autostart/kavra-deck.desktop");
  EXPECT_EQ(s->PlannedCommand, "\"" + kExe + "\"");
  EXPECT_FALSE(s->NeedsRefresh);

  // Elsewhere when XDG_CONFIG_HOME says so.
  EnvLookupRestore xdg = SetEnvLookupForTest(
      EnvFromMap({{"HOME", home_}, {"APPDATA", home_ + "/roam"}, {"XDG_CONFIG_HOME", "/etc/xdg-user"}}));
  EXPECT_EQ(GetAutostartStatus()->Location, "/etc/xdg-user/autostart/kavra-deck.desktop");
}

TEST_F(EnvironmentTest, StaleAndMinimisedStates) {
  struct Case {
    const char* name;
    std::string exec;  // the registered Exec line
    bool setting;
    bool startsMinimized, exeStale, needsRefresh;
  };
  const std::vector<Case> cases = {
      {"this program, setting on", "\"" + kExe + "\"", true, false, false, true},
      {"this program minimised, setting on", "\"" + kExe + "\" --minimized", true, true, false, false},
      {"minimised among other words", "\"" + kExe + "\" --verbose --minimized -x", true, true, false, false},
      {"a word that only starts like it", "\"" + kExe + "\" --minimized=1", false, false, false, false},
      {"a doubled separator", "/opt//kavra-deck/./kavra-deck", false, false, false, false},
      {"letter case differs", "/opt/Kavra-Deck/kavra-deck", false, false, true, true},
      {"another copy", "/home/u/old/kavra-deck --minimized", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setStartMinimized(c.setting);
    registerCommand(c.exec);
    auto s = call("AutostartStatus");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)["enabled"], true);
    EXPECT_EQ((*s)["startsMinimized"], c.startsMinimized);
    EXPECT_EQ((*s)["exeStale"], c.exeStale);
    EXPECT_EQ((*s)["needsRefresh"], c.needsRefresh);
  }
}

TEST_F(EnvironmentTest, RefreshKeepsTheEntryInStepWithTheSetting) {
  // Off stays off, whatever the setting.
  ASSERT_TRUE(refreshAutostartArgs(true));
  EXPECT_FALSE(fs::exists(sysenv::AutostartEntryPath()));
  EXPECT_TRUE(sysenv::ListRollbacks()->empty());

  registerCommand("\"" + kExe + "\" --keep");
  ASSERT_TRUE(refreshAutostartArgs(true));
  EXPECT_EQ(registered().Args, "--minimized");  // other arguments are replaced by a rewrite
  auto h = sysenv::ListRollbacks();
  ASSERT_EQ(h->size(), 1u);
  EXPECT_EQ((*h)[0].Action, "autostart_enable");  // journalled like any enabling

  ASSERT_TRUE(refreshAutostartArgs(true));  // already in step: nothing written
  EXPECT_EQ(sysenv::ListRollbacks()->size(), 1u);

  registerCommand("/home/u/old/kavra-deck --minimized");
  ASSERT_TRUE(refreshAutostartArgs(true));  // moved to the running program
  EXPECT_EQ(registered().Exe, kExe);
  ASSERT_TRUE(refreshAutostartArgs(false));
  EXPECT_EQ(registered().Args, "");

  autostartExecutable = [] { return Result<std::string>(Fail(Error("no /proc"))); };
  EXPECT_EQ(refreshAutostartArgs(true).error().message(), "no /proc");
}

TEST_F(EnvironmentTest, SetAutostartEnabledFollowsTheSetting) {
  // Settings that cannot be read count as starting minimised.
  fs::create_directories(ParentDir(*appconfig::SettingsPath()));
  std::ofstream(*appconfig::SettingsPath()) << "{ not json";
  EXPECT_EQ(GetAutostartStatus()->PlannedCommand, "\"" + kExe + "\" --minimized");
  auto on = call("SetAutostartEnabled", {true});
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_EQ((*on)["enabled"], true);
  EXPECT_EQ((*on)["args"], "--minimized");
  EXPECT_EQ((*on)["registeredExe"], kExe);
  EXPECT_EQ((*on)["needsRefresh"], false);

  auto off = call("SetAutostartEnabled", {false});
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["enabled"], false);
  EXPECT_FALSE(fs::exists(sysenv::AutostartEntryPath()));
  auto h = sysenv::ListRollbacks();
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[0].Action, "autostart_disable");

  // The page's own arguments, then their undo.
  ASSERT_TRUE(call("EnableAutostart", {"--minimized --verbose"}));
  EXPECT_EQ(registered().Args, "--minimized --verbose");
  ASSERT_TRUE(call("DisableAutostart"));
  EXPECT_FALSE(registered().Enabled);
}

TEST_F(EnvironmentTest, FailuresAreWordedForTheirMethod) {
  autostartExecutable = [] { return Result<std::string>(Fail(Error("no /proc"))); };
  EXPECT_EQ(call("EnableAutostart", {""}).error().message(), "failed to determine executable path: no /proc");
  EXPECT_EQ(call("SetAutostartEnabled", {true}).error().message(), "找不到当前程序路径: no /proc");
  auto s = GetAutostartStatus();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->PlannedCommand, "");  // the path is unknown
  EXPECT_FALSE(s->ExeStale);

  autostartExecutable = [] { return kExe; };
  autostartEnable = [](std::string_view, std::string_view) -> Result<void> { return Fail(Error("read-only")); };
  autostartDisable = []() -> Result<void> { return Fail(Error("busy")); };
  EXPECT_EQ(call("SetAutostartEnabled", {true}).error().message(), "开启开机自启失败: read-only");
  EXPECT_EQ(call("SetAutostartEnabled", {false}).error().message(), "关闭开机自启失败: busy");
  EXPECT_EQ(call("DisableAutostart").error().message(), "busy");

  autostartIsEnabled = []() -> Result<sysenv::AutostartConfig> { return Fail(Error("unreadable")); };
  AutostartStatus partial;
  auto failed = GetAutostartStatus(&partial);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "读取开机自启状态失败: unreadable");
  EXPECT_TRUE(partial.Supported);
  EXPECT_EQ(partial.Location, "~/.config/autostart/kavra-deck.desktop");
  EXPECT_EQ(refreshAutostartArgs(true).error().message(), "unreadable");
}

TEST_F(EnvironmentTest, SameExePath) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"/opt/deck/kavra-deck", "/opt/deck/kavra-deck", true},
      {"/opt//deck/./kavra-deck", "/opt/deck/kavra-deck", true},
      {"/opt/x/../deck/kavra-deck/", "/opt/deck/kavra-deck", true},
      {"/opt/Deck/kavra-deck", "/opt/deck/kavra-deck", false},
      {"/opt/deck/kavra-deck", "/opt/deck/kavra-deck2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameExePath(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace deck::app
