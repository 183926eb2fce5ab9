#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/desktop/register.h"
#include "app/notify/register.h"
#include "app/notify/wiring.h"
#include "appconfig/settings.h"
#include "appidentity/appidentity.h"
#include "base/files.h"
#include "base/json.h"
#include "base/testutil.h"
#include "capture/capture.h"
#include "datadir/datadir.h"
#include "hotkey/hotkey.h"
#include "notify/store/store.h"

namespace deck::app {
namespace {

namespace fs = std::filesystem;

std::string dataDir() { return datadir::AppDataBaseDir(); }
std::string notifyPath() { return JoinPath(dataDir(), "notify.json"); }

void writeFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Each test starts from an empty data folder and the default hooks.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(dataDir(), ec);
    fs::remove_all(sysenv::AutostartEntryPath(), ec);
    table_ = std::make_unique<bind::BindingTable>();
    ASSERT_TRUE(RegisterDesktopBindings(*table_));
    factory_ = desktopTransportFactory;
    exe_ = autostartExecutable;
    enabled_ = autostartIsEnabled;
    dir_ = captureDir;
    pause_ = capturePause;
    grab_ = capture::grabScreen;
    opener_ = capture::runOpener;
    capturePause = [](std::chrono::milliseconds) {};
    captureDir = [this] { return tmp_.path() + "/captures"; };
  }
  void TearDown() override {
    desktopTransportFactory = factory_;
    {
      std::lock_guard lock(notifyMu());
      rebuildNotifyLocked(nullptr, notify::store::DefaultAppConfig());
    }
    autostartExecutable = exe_;
    autostartIsEnabled = enabled_;
    captureDir = dir_;
    capturePause = pause_;
    capture::grabScreen = grab_;
    capture::runOpener = opener_;
    SetDesktopStartValues(false, false);
  }
  Result<bind::Json> call(const char* method, bind::Json args = bind::Json::array()) {
    return table_->Call(method, args);
  }
  testutil::TempDir tmp_;
  std::unique_ptr<bind::BindingTable> table_;
  std::function<std::shared_ptr<notify::Transport>(App*, const notify::desktop::Config&)> factory_;
  std::function<Result<std::string>()> exe_;
  std::function<Result<sysenv::AutostartConfig>()> enabled_;
  std::function<std::string()> dir_;
  std::function<void(std::chrono::milliseconds)> pause_;
  capture::GrabFunc grab_;
  capture::OpenerFunc opener_;
};

TEST_F(DesktopTest, StatusOnAFreshDataFolder) {
  auto s = call("GetDesktopNotifyStatus");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)["platform"], "linux");
  EXPECT_EQ((*s)["registered"], false);
  EXPECT_EQ((*s)["kinds"],
            bind::Json({"session_done", "budget_alert", "quota_low", "quota_reset", "routine_done", "tool_stuck",
                        "ci_failed", "needs_input", "api_error", "distill_hint", "download_done", "download_failed",
                        "download_approval"}));
  EXPECT_EQ((*s)["config"]["enabled"], false);
  EXPECT_EQ((*s)["config"]["kinds"], (*s)["kinds"]);
  EXPECT_EQ((*s)["status"]["sentCount"], 0);
  EXPECT_EQ((*s)["status"]["available"], false);
  // What a Linux desktop sees of it: the icon file, no registry key.
  const auto& writes = (*s)["registryWrites"];
  ASSERT_EQ(writes.size(), 1u) << writes;
  EXPECT_EQ(writes[0], JoinPath(dataDir(), "appicon.png"));
  // Reading writes nothing.
  EXPECT_FALSE(fs::exists(notifyPath()));
}

// Stands in for the desktop transport the wiring registers.
class FakeDesktop final : public notify::Transport {
 public:
  Result<void> Deliver(const Context&, const notify::Event&) override { return {}; }
  std::string Name() const override { return "desktop"; }
  bool SupportsApproval() const override { return false; }
};

TEST_F(DesktopTest, SaveKeepsOtherSectionsStoresAnEmptyKindsListAndRebuilds) {
  writeFile(notifyPath(), R"({
  "enabled": false,
  "telegram": {"botToken": "123:plain-token", "chatId": "42"},
  "rules": {"stuckAfterSec": 90, "notifyDone": false}
})");
  std::vector<bool> built;
  desktopTransportFactory = [&](App*, const notify::desktop::Config& cfg) -> std::shared_ptr<notify::Transport> {
    built.push_back(cfg.Enabled);
    if (!cfg.Enabled) return nullptr;
    return std::make_shared<FakeDesktop>();
  };
  auto r = call("SaveDesktopNotifyConfig", bind::Json::array({{{"enabled", true}, {"kindsRev", 1}}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(built, std::vector<bool>{true});
  auto saved = json::Unmarshal(*ReadFile(notifyPath()));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["desktop"]["kinds"], bind::Json::array());
  EXPECT_EQ((*saved)["desktop"]["kindsRev"], 4);
  EXPECT_EQ((*saved)["desktop"]["enabled"], true);
  // The other sections as they were (the token now sealed in the file).
  auto stored = notify::store::Load(dataDir());
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_FALSE(stored->Enabled);
  EXPECT_EQ(stored->Telegram.BotToken, "123:plain-token");
  EXPECT_EQ(stored->Telegram.ChatID, "42");
  EXPECT_EQ(stored->Rules.StuckAfterSec, 90);
  EXPECT_FALSE(stored->Rules.NotifyDone);
  EXPECT_EQ(ReadFile(notifyPath())->find("123:plain-token"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(notifyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An empty list stays empty on the way back, and the rebuilt bus holds the desktop transport.
  auto s = call("GetDesktopNotifyStatus");
  EXPECT_EQ((*s)["config"]["kinds"], bind::Json::array());
  EXPECT_EQ((*s)["registered"], true);

  // With one kind chosen the list is kept as sent; turned off, the bus goes.
  ASSERT_TRUE(call("SaveDesktopNotifyConfig",
                   bind::Json::array({{{"enabled", true}, {"kinds", {"session_done", "api_error"}}}})));
  s = call("GetDesktopNotifyStatus");
  EXPECT_EQ((*s)["config"]["kinds"], bind::Json({"session_done", "api_error"}));
  ASSERT_TRUE(call("SaveDesktopNotifyConfig", bind::Json::array({{{"enabled", false}}})));
  EXPECT_EQ(built, (std::vector<bool>{true, true, false}));
  EXPECT_EQ((*call("GetDesktopNotifyStatus"))["registered"], false);
}

TEST_F(DesktopTest, RefusalsLeaveTheFileAlone) {
  struct Case {
    const char* name;
    bind::Json cfg;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"half quiet hours", {{"enabled", true}, {"quietFrom", "22:00"}}, "静音时段需要同时填写开始和结束时间"},
      {"bad time", {{"enabled", true}, {"quietFrom", "25:00"}, {"quietTo", "07:00"}},
       "静音开始时间 \"25:00\" 格式不对,应为 HH:MM(如 22:00)"},
      {"unknown kind", {{"enabled", true}, {"kinds", {"nope"}}}, "未知的通知类别 \"nope\""},
  };
  for (const auto& c : cases) {
    auto r = call("SaveDesktopNotifyConfig", bind::Json::array({c.cfg}));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_FALSE(fs::exists(notifyPath())) << c.name;
  }
  const std::string kept = "{\"enabled\": true, \"desktop\": {\"enabled\": false}}";
  writeFile(notifyPath(), kept);
  ASSERT_FALSE(call("SaveDesktopNotifyConfig", bind::Json::array({cases[0].cfg})));
  EXPECT_EQ(*ReadFile(notifyPath()), kept);

  // A damaged file is reported and not replaced.
  writeFile(notifyPath(), "{\"desktop\":");
  auto get = call("GetDesktopNotifyStatus");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().message().rfind("读取通知设置失败: corrupt notify config: ", 0), 0u) << get.error().message();
  auto save = call("SaveDesktopNotifyConfig", bind::Json::array({{{"enabled", true}}}));
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().message().rfind("读取通知设置失败(未改动任何内容): corrupt notify config: ", 0), 0u);
  EXPECT_EQ(*ReadFile(notifyPath()), "{\"desktop\":");
}

TEST_F(DesktopTest, TurningToastsOffRemovesTheIdentityOnce) {
  desktopTransportFactory = [](App*, const notify::desktop::Config&) -> std::shared_ptr<notify::Transport> { return nullptr; };
  ASSERT_TRUE(call("SaveDesktopNotifyConfig", bind::Json::array({{{"enabled", true}}})));
  ASSERT_TRUE(appidentity::EnsureToastIdentity(deck::Context(), appidentity::ResolveOptions()));
  ASSERT_TRUE(appidentity::Status().Registered);
  // Saving while on keeps it; on to off removes it.
  ASSERT_TRUE(call("SaveDesktopNotifyConfig", bind::Json::array({{{"enabled", true}, {"quietFrom", "22:00"},
                                                                  {"quietTo", "07:00"}}})));
  EXPECT_TRUE(appidentity::Status().Registered);
  ASSERT_TRUE(call("SaveDesktopNotifyConfig", bind::Json::array({{{"enabled", false}}})));
  EXPECT_FALSE(appidentity::Status().Registered);
  // Off to off does not touch an identity written since.
  ASSERT_TRUE(appidentity::EnsureToastIdentity(deck::Context(), appidentity::ResolveOptions()));
  ASSERT_TRUE(call("SaveDesktopNotifyConfig", bind::Json::array({{{"enabled", false}}})));
  EXPECT_TRUE(appidentity::Status().Registered);
}

TEST_F(DesktopTest, TestToastWithoutAWindowIsUnavailable) {
  auto r = call("TestDesktopNotification");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unavailable: 系统通知当前不可用");
}

TEST_F(DesktopTest, WindowPreferences) {
  SetDesktopStartValues(false, true);
  auto s = call("GetDesktopPrefs");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)["startMinimized"], true);
  EXPECT_EQ((*s)["closeToTray"], false);
  EXPECT_EQ((*s)["startedHidden"], true);
  EXPECT_EQ((*s)["restartRequired"], false);
  EXPECT_EQ((*s)["autostart"]["supported"], true);
  EXPECT_EQ((*s)["autostart"]["enabled"], false);
  EXPECT_EQ((*s)["autostart"]["location"], "~/config/autostart/kavra-deck.desktop");
  EXPECT_FALSE(s->contains("autostartError"));

  auto saved = call("SaveDesktopPrefs", bind::Json::array({{{"startMinimized", true}, {"closeToTray", true}}}));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ((*saved)["restartRequired"], true);
  EXPECT_EQ((*saved)["activeCloseToTray"], false);
  EXPECT_TRUE(appconfig::LoadAppSettings()->closeToTray);
  // Autostart off: no entry appears.
  EXPECT_FALSE(fs::exists(sysenv::AutostartEntryPath()));
  saved = call("SaveDesktopPrefs", bind::Json::array({{{"startMinimized", false}, {"closeToTray", false}}}));
  EXPECT_EQ((*saved)["restartRequired"], false);
  EXPECT_EQ((*saved)["startMinimized"], false);
}

TEST_F(DesktopTest, AutostartEntryFollowsTheStartMinimizedChoice) {
  autostartExecutable = [] { return Result<std::string>("/opt/kavra \"deck\"/kavra-deck"); };
  writeFile(sysenv::AutostartEntryPath(), "[Desktop Entry]\nType=Application\nExec=/old/kavra-deck --minimized\n");
  auto s = GetAutostartStatus();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->Enabled);
  EXPECT_EQ(s->RegisteredExe, "/old/kavra-deck");
  EXPECT_EQ(s->Args, "--minimized");
  EXPECT_TRUE(s->StartsMinimized);
  EXPECT_TRUE(s->ExeStale);
  EXPECT_TRUE(s->NeedsRefresh);

  auto saved = call("SaveDesktopPrefs", bind::Json::array({{{"startMinimized", false}, {"closeToTray", false}}}));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_FALSE(saved->contains("autostartError"));
  EXPECT_EQ((*saved)["autostart"]["registeredExe"], "/opt/kavra \"deck\"/kavra-deck");
  EXPECT_EQ((*saved)["autostart"]["startsMinimized"], false);
  EXPECT_EQ((*saved)["autostart"]["exeStale"], false);
  EXPECT_EQ((*saved)["autostart"]["needsRefresh"], false);
  EXPECT_EQ((*saved)["autostart"]["plannedCommand"], "\"/opt/kavra \"deck\"/kavra-deck\"");

  ASSERT_TRUE(call("SaveDesktopPrefs", bind::Json::array({{{"startMinimized", true}}})));
  s = GetAutostartStatus();
  EXPECT_TRUE(s->StartsMinimized);
  EXPECT_FALSE(s->NeedsRefresh);
  EXPECT_EQ(s->RegisteredExe, "/opt/kavra \"deck\"/kavra-deck");

  // A hidden entry is switched off and left alone.
  writeFile(sysenv::AutostartEntryPath(), "[Desktop Entry]\nExec=/old/kavra-deck\nHidden=true\n");
  ASSERT_TRUE(call("SaveDesktopPrefs", bind::Json::array({{{"startMinimized", true}}})));
  EXPECT_FALSE(GetAutostartStatus()->Enabled);
  EXPECT_EQ(*ReadFile(sysenv::AutostartEntryPath()), "[Desktop Entry]\nExec=/old/kavra-deck\nHidden=true\n");

  // The entry cannot be read: the preferences still save, the reason is shown.
  autostartIsEnabled = []() -> Result<sysenv::AutostartConfig> { return Fail(Error("unreadable")); };
  auto broken = call("SaveDesktopPrefs", bind::Json::array({{{"startMinimized", false}}}));
  ASSERT_TRUE(broken);
  EXPECT_EQ((*broken)["autostartError"], "偏好已保存,但同步开机自启参数失败:unreadable");
  EXPECT_EQ((*broken)["autostart"]["location"], "~/config/autostart/kavra-deck.desktop");
  auto got = call("GetDesktopPrefs");
  EXPECT_EQ((*got)["autostartError"].get<std::string>().rfind("读取开机自启状态失败: ", 0), 0u);
  fs::remove_all(sysenv::AutostartEntryPath());
}

TEST_F(DesktopTest, CaptureScreenStagesPrunesAndNotes) {
  capture::grabScreen = [](const deck::Context&, const std::string& p) -> Result<void> {
    writeFile(p, "12345");
    return {};
  };
  const std::string dir = tmp_.path() + "/captures";
  fs::create_directories(dir);
  for (int i = 0; i < 55; ++i) {
    std::string p = dir + "/old" + std::to_string(i) + ".png";
    writeFile(p, "o");
    struct timespec ts[2] = {{1000 + i, 0}, {1000 + i, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }
  auto r = call("CaptureScreen", bind::Json::array({""}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["bytes"], 5);
  EXPECT_EQ((*r)["workspaceNote"], "no-cwd");
  EXPECT_FALSE(r->contains("workspacePath"));
  EXPECT_EQ(capture::pngs(dir)->size(), 50u);
  EXPECT_EQ(capture::pngs(dir)->front().Path, (*r)["imagePath"]);

  r = call("CaptureScreen", bind::Json::array({"relative/work"}));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["workspaceNote"], "capture-failed: 工作目录无效");

  const std::string work = tmp_.path() + "/work";
  fs::create_directories(work);
  r = call("CaptureScreen", bind::Json::array({work}));
  ASSERT_TRUE(r);
  const std::string copy = (*r)["workspacePath"];
  EXPECT_EQ(copy.rfind(work + "/.kavra/captures/", 0), 0u);
  EXPECT_EQ(*ReadFile(copy), "12345");
  EXPECT_TRUE(fs::exists(work + "/.kavra/captures/.gitignore"));
  EXPECT_FALSE(r->contains("workspaceNote"));

  capture::grabScreen = nullptr;
  r = call("CaptureScreen", bind::Json::array({""}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported: 当前系统不支持截屏");
}

TEST_F(DesktopTest, OneCaptureAtATime) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> grabbing{false};
  capture::grabScreen = [&](const deck::Context&, const std::string& p) -> Result<void> {
    grabbing = true;
    released.wait();
    writeFile(p, "x");
    return {};
  };
  auto first = std::async(std::launch::async, [] { return CaptureScreen(nullptr, ""); });
  for (int i = 0; i < 6000 && !grabbing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(grabbing);
  auto second = CaptureScreen(nullptr, "");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "capture-failed: 上一次截屏还没结束,请稍后再试");
  EXPECT_EQ(capture::ErrorKind(second.error()), "capture-failed");
  release.set_value();
  auto done = first.get();
  ASSERT_TRUE(done) << done.error().message();
  // The flag is clear again once the first finished.
  EXPECT_TRUE(CaptureScreen(nullptr, ""));
}

TEST_F(DesktopTest, CaptureListAndOpenFolder) {
  const std::string dir = tmp_.path() + "/captures";
  fs::create_directories(dir);
  for (int i = 0; i < 25; ++i) {
    std::string p = dir + "/s" + std::to_string(i) + ".png";
    writeFile(p, std::string(static_cast<size_t>(i + 1), 'x'));
    struct timespec ts[2] = {{2000 + i, 0}, {2000 + i, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }
  auto l = call("CaptureList", bind::Json::array({0}));
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ(l->size(), 20u);
  EXPECT_EQ((*l)[0]["imagePath"], dir + "/s24.png");
  EXPECT_EQ((*l)[0]["bytes"], 25);
  EXPECT_EQ((*l)[0]["takenAt"], FormatRFC3339(Time::FromUnix(2024).Local()));
  EXPECT_FALSE((*l)[0].contains("workspaceNote"));
  EXPECT_EQ(call("CaptureList", bind::Json::array({3}))->size(), 3u);

  std::vector<std::string> opened;
  capture::runOpener = [&](const std::string& program, const std::vector<std::string>& args) -> Result<void> {
    opened.push_back(program);
    opened.insert(opened.end(), args.begin(), args.end());
    return {};
  };
  ASSERT_TRUE(call("CaptureOpenFolder"));
  EXPECT_EQ(opened, (std::vector<std::string>{"xdg-open", dir}));
}

TEST_F(DesktopTest, HotkeysWithoutAManager) {
  auto l = call("HotkeyList");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, bind::Json::parse(R"([{"key":"captureToAssist","shortcut":""},{"key":"quickSwitch","shortcut":"Ctrl+Shift+P"},
    {"key":"show-live","shortcut":"CommandOrControl+Shift+L"},{"key":"showWindow","shortcut":"Ctrl+Shift+W"},
    {"key":"summonAssist","shortcut":""}])"));
  auto r = HotkeySet(nullptr, "captureToAssist", "Ctrl+Shift+S");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "hotkey-unavailable: 全局热键尚未就绪,请稍后再试");
  const hotkey::BindError* b = r.error().As<hotkey::BindError>();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Kind, "hotkey-unavailable");
}

}  // namespace
}  // namespace deck::app
