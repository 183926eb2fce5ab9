// The Manager against the loopback stand-in of the engine (tests/e2e/team/
// fake_engine.py) started as its real child: first run and later starts, the
// requests each makes, the credentials, generation id, environment and log it
// leaves, and the failures that leave nothing running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "teamengine/internal.h"
#include "teamengine/engine_test_util.h"
#include "teamengine/seal_test_util.h"

namespace deck::teamengine {

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = teamapi::Json;
using namespace std::chrono_literals;

using testing::testOpen;
using testing::testSeal;

using testing::freePort;
using testing::pollUntil;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    data_ = dir_.path() + "/team-engine";
    home_ = dir_.path() + "/home";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(data_);
  }
  void TearDown() override {
    manager_.reset();
    if (pid_ > 0) {
      EXPECT_TRUE(pollUntil([&] { return testutil::GoneOrZombie(pid_); })) << "the engine was left running";
    }
  }

  Options options() {
    Options o;
    o.DataDir = data_;
    o.Port = port_;
    o.BinaryOverride = DECK_FAKE_ENGINE;
    o.HealthTimeout = 30s;
    o.Seal = testSeal;
    o.Open = testOpen;
    o.Environ = [this] {
      return std::vector<std::string>{"USER=tester", "HOME=" + home_, "PATH=/usr/bin:/bin", "HTTP_PROXY=http://127.0.0.1:1",
                                      "TMPDIR=" + dir_.path(), "SQL_DSN=postgres://x"};
    };
    o.Launch = [this](const LaunchSpec& spec) {
      ++launches_;
      return platformLaunch(spec);
    };
    return o;
  }
  Manager& manager() {
    if (!manager_) manager_ = std::make_unique<Manager>(options());
    return *manager_;
  }
  Manager& fresh(Options o) {
    manager_.reset();
    manager_ = std::make_unique<Manager>(std::move(o));
    return *manager_;
  }

  void control(const Json& c) { std::ofstream(data_ + "/fake-engine-control.json", std::ios::trunc) << c.dump(); }
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(data_ + "/fake-engine-requests.log");
    for (std::string line; std::getline(in, line);) {
      if (auto j = json::Unmarshal(line)) out.push_back(*j);
    }
    return out;
  }
  // "METHOD path" of every request but the health probes.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      if (r["path"] != "/api/status") out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    }
    return out;
  }
  void clearRequests() const { std::ofstream(data_ + "/fake-engine-requests.log", std::ios::trunc); }
  int enginePID() const { return std::atoi(ReadFile(data_ + "/fake-engine.pid").value_or("0").c_str()); }
  std::string log() const { return ReadFile(data_ + "/logs/engine.log").value_or(""); }
  credentials stored() const {
    credStore s(data_ + "/engine.json", testSeal, testOpen);
    auto c = s.load();
    EXPECT_TRUE(c) << c.error().message();
    return c.value_or(credentials{});
  }

  // Starts and expects ready; remembers the engine so TearDown can check it went.
  void startReady() {
    auto r = manager().Start(Context());
    ASSERT_TRUE(r) << r.error().message() << "\n--- engine log ---\n" << log();
    pid_ = enginePID();
    EXPECT_EQ(manager().Status().Phase, "ready");
    EXPECT_TRUE(manager().Ready());
  }
  std::string failedStart() {
    auto r = manager().Start(Context());
    EXPECT_FALSE(r);
    if (auto p = enginePID(); p > 0) pid_ = p;
    return r ? std::string() : r.error().message();
  }

  testutil::TempDir dir_{"team-engine-test"};
  std::string data_, home_;
  int port_ = freePort();
  std::atomic<int> launches_{0};
  std::unique_ptr<Manager> manager_;
  int pid_ = 0;
};

TEST_F(ManagerTest, InstalledFollowsTheOverrideFile) {
  auto o = options();
  o.BinaryOverride = dir_.path() + "/missing-engine";
  auto s = fresh(o).Status();
  EXPECT_EQ(s.Phase, "not_installed");
  EXPECT_FALSE(s.Installed);
  EXPECT_EQ(s.Version, "");
  EXPECT_EQ(s.Port, port_);
  EXPECT_EQ(s.LogPath, data_ + "/logs/engine.log");
  auto refused = fresh(o).Start(Context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "队伍引擎还没安装。下一步:先点「安装引擎」,下载校验完成后再启动");
  EXPECT_EQ(launches_, 0);
  EXPECT_EQ(manager().Status().Phase, "not_installed");

  s = fresh(options()).Status();
  EXPECT_EQ(s.Phase, "stopped");
  EXPECT_TRUE(s.Installed);
  EXPECT_EQ(s.Version, "local-build");
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(manager().BaseURL(), "http://127.0.0.1:" + std::to_string(port_));
}

// Without an override the downloaded executable counts only with the pinned
// release named in bin/version.
TEST_F(ManagerTest, ADownloadedEngineCountsOnlyWithThePinnedRelease) {
  auto o = options();
  o.BinaryOverride.clear();
  ::unsetenv("KAVRA_DECK_TEAM_ENGINE_BIN");
  Manager m(o);
  EXPECT_EQ(m.exePath(), data_ + "/bin/newapi-" + std::string(platformOS()) + "-" + std::string(platformArch()));
  EXPECT_EQ(m.Status().Phase, "not_installed");
  std::filesystem::create_directories(data_ + "/bin");
  std::ofstream(m.exePath()) << "#!/bin/sh\n";
  EXPECT_FALSE(m.installed());
  std::ofstream(data_ + "/bin/version") << "desktop-v1.0.0-rc.41";
  EXPECT_FALSE(m.installed());
  std::ofstream(data_ + "/bin/version", std::ios::trunc) << "desktop-v1.0.0-rc.42-1\n";
  EXPECT_TRUE(m.installed());
  EXPECT_EQ(m.Status().Version, "desktop-v1.0.0-rc.42-1");
  EXPECT_EQ(m.Status().Phase, "not_installed");  // stored at construction; Status reports it as found
}

TEST_F(ManagerTest, AFirstStartSetsTheEngineUpAndLeavesItsFiles) {
  startReady();
  // Setup read and made, one login, the four run options in order.
  EXPECT_THAT(calls(), ElementsAre("GET /api/setup", "POST /api/setup", "POST /api/user/login", "PUT /api/option/",
                                   "PUT /api/option/", "PUT /api/option/", "PUT /api/option/"));
  const auto reqs = requests();
  EXPECT_EQ(reqs.front()["path"], "/api/status");
  std::vector<Json> bodies;
  for (const auto& r : reqs) {
    if (r["path"] != "/api/status") bodies.push_back(json::Unmarshal(r["body"].get<std::string>()).value_or(Json()));
  }
  const credentials c = stored();
  EXPECT_EQ(bodies[1]["username"], "captain");
  EXPECT_EQ(bodies[1]["password"], c.Password);
  EXPECT_EQ(bodies[1]["confirmPassword"], c.Password);
  EXPECT_EQ(bodies[1]["SelfUseModeEnabled"], true);
  EXPECT_EQ(bodies[1]["DemoSiteEnabled"], false);
  EXPECT_EQ(c.Password.size(), 32u);
  const std::pair<const char*, bool> options[] = {{"RegisterEnabled", false},
                                                  {"PasswordRegisterEnabled", false},
                                                  {"SelfUseModeEnabled", true},
                                                  {"performance_setting.monitor_enabled", false}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(bodies[3 + i], (Json{{"key", options[i].first}, {"value", options[i].second}}));
  }
  // The options went out with the token of the login and the root user id.
  size_t firstOption = reqs.size() - 4;
  EXPECT_EQ(reqs[firstOption]["authorization"], c.AccessToken);
  EXPECT_EQ(reqs[firstOption]["new_api_user"], "1");
  EXPECT_THAT(c.AccessToken, StartsWith("Bearer "));
  EXPECT_EQ(c.RootID, 1);
  EXPECT_EQ(c.OptionsApplied, 1);
  EXPECT_GT(c.AccessExpiresAt, 0);

  // The sealed file holds none of the secrets; the generation id was made.
  const std::string file = ReadFile(data_ + "/engine.json").value();
  for (const auto& secret : {c.Password, c.SessionSecret, c.CryptoSecret, c.AccessToken.substr(7)}) {
    EXPECT_THAT(file, Not(HasSubstr(secret)));
  }
  const std::string id = ReadFile(data_ + "/instance.id").value();
  EXPECT_EQ(id.size(), 33u);
  EXPECT_EQ(manager().InstanceID().value() + "\n", id);
  EXPECT_TRUE(Exists(data_ + "/engine.db"));

  // Exactly the allowed variables, then the engine's own.
  auto env = json::Unmarshal(ReadFile(data_ + "/fake-engine-environ.json").value());
  ASSERT_TRUE(env);
  std::vector<std::string> got = env->get<std::vector<std::string>>();
  EXPECT_THAT(got, ElementsAre("HOME=" + home_, "PATH=/usr/bin:/bin", "TMPDIR=" + dir_.path(),
                               "PORT=" + std::to_string(port_), "BIND_HOST=127.0.0.1",
                               "SQLITE_PATH=" + data_ + "/engine.db?_busy_timeout=30000",
                               "SESSION_SECRET=" + c.SessionSecret, "CRYPTO_SECRET=" + c.CryptoSecret, "GIN_MODE=release",
                               "GORM_LOG_SILENT=true", "CRITICAL_RATE_LIMIT=1000", "GLOBAL_API_RATE_LIMIT=6000"));

  // The log: the banner, and every secret the engine printed masked.
  ASSERT_TRUE(pollUntil([&] { return Contains(log(), "with password"); }));
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("启动队伍引擎 local-build,端口 " + std::to_string(port_) + " ==="));
  EXPECT_THAT(text, HasSubstr(R"(session_secret = "<redacted>")"));
  EXPECT_THAT(text, HasSubstr(R"(crypto_secret = "<redacted>")"));
  EXPECT_THAT(text, HasSubstr("raw secrets <redacted> <redacted>"));
  EXPECT_THAT(text, HasSubstr("sk-<redacted>"));
  EXPECT_THAT(text, HasSubstr("with password <redacted>"));
  for (const auto& secret : {c.Password, c.SessionSecret, c.CryptoSecret}) EXPECT_THAT(text, Not(HasSubstr(secret)));

  // Ready twice over launches nothing.
  ASSERT_TRUE(manager().Start(Context()));
  EXPECT_EQ(launches_, 1);
  ASSERT_TRUE(manager().Stop());
  EXPECT_EQ(manager().Status().Phase, "stopped");
  EXPECT_FALSE(manager().Ready());
  EXPECT_TRUE(pollUntil([&] { return testutil::GoneOrZombie(pid_); }));
  // A graceful stop: the engine ended on its own, so its last line is in the log.
  EXPECT_TRUE(pollUntil([&] { return Contains(log(), "shutting down"); }));
}

TEST_F(ManagerTest, ALaterStartKeepsTheSetupAndTheStoredLogin) {
  startReady();
  ASSERT_TRUE(manager().Stop());
  const credentials before = stored();
  const std::string id = manager().InstanceID().value();
  clearRequests();

  startReady();
  EXPECT_THAT(calls(), ElementsAre("GET /api/setup", "GET /api/user/self"));
  const auto self = requests().back();
  EXPECT_EQ(self["authorization"], before.AccessToken);
  EXPECT_EQ(self["new_api_user"], "1");
  EXPECT_EQ(manager().InstanceID().value(), id);
  ASSERT_TRUE(manager().Stop());

  // The engine refuses the stored token: exactly one new login, no setup, no options.
  control({{"revoke_tokens", true}});
  clearRequests();
  startReady();
  EXPECT_THAT(calls(), ElementsAre("GET /api/setup", "GET /api/user/self", "POST /api/user/login"));
  const credentials after = stored();
  EXPECT_NE(after.AccessToken, before.AccessToken);
  EXPECT_EQ(after.Password, before.Password);
  EXPECT_EQ(after.SessionSecret, before.SessionSecret);
  EXPECT_EQ(after.OptionsApplied, 1);
}

TEST_F(ManagerTest, ACookieLoginFetchesTheTokenWithTheSessionCookieOnly) {
  control({{"login_mode", "cookie"}});
  startReady();
  EXPECT_THAT(calls(), ElementsAre("GET /api/setup", "POST /api/setup", "POST /api/user/login", "GET /api/user/token",
                                   "PUT /api/option/", "PUT /api/option/", "PUT /api/option/", "PUT /api/option/"));
  const auto reqs = requests();
  Json tokenReq, optionReq;
  for (const auto& r : reqs) {
    if (r["path"] == "/api/user/token") tokenReq = r;
    if (r["path"] == "/api/option/" && optionReq.is_null()) optionReq = r;
  }
  EXPECT_THAT(tokenReq["cookie"].get<std::string>(), StartsWith("newapi_session="));
  EXPECT_THAT(tokenReq["cookie"].get<std::string>(), Not(HasSubstr("lang")));
  EXPECT_EQ(tokenReq["new_api_user"], "1");
  const credentials c = stored();
  EXPECT_THAT(c.AccessToken, Not(StartsWith("Bearer ")));
  EXPECT_EQ(c.AccessToken.size(), 32u);
  EXPECT_EQ(c.AccessExpiresAt, 0);
  EXPECT_EQ(optionReq["authorization"], c.AccessToken);
  // The token the engine handed out never reaches the log.
  EXPECT_THAT(log(), Not(HasSubstr(c.AccessToken)));
}

TEST_F(ManagerTest, RefusedSetupsAndLogins) {
  struct Case {
    Json control;
    std::string msg;
    bool resetHint;
  } cases[] = {
      {{{"root_init", true}}, "引擎里已有管理员但没有完成初始化", true},
      {{{"require_2fa", true}}, "引擎管理员账号状态异常,无法自动登录", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    control(c.control);
    fresh(options());
    const std::string text = failedStart();
    EXPECT_THAT(text, StartsWith(c.msg + "。下一步:")) << c.control.dump();
    if (c.resetHint) {
      EXPECT_THAT(text, HasSubstr("删除 " + data_ + " 下的 engine.db 与 engine.json"));
    }
    const auto s = manager().Status();
    EXPECT_EQ(s.Phase, "error");
    EXPECT_EQ(s.LastError, c.msg);
    EXPECT_FALSE(s.Running);
    EXPECT_TRUE(pollUntil([&] { return testutil::GoneOrZombie(enginePID()); })) << "a failed start left its engine";
  }
}

TEST_F(ManagerTest, AnEngineThatExitsAtStartIsReportedWithItsLog) {
  control({{"exit_code", 3}});
  const std::string text = failedStart();
  const std::string prefix = "队伍引擎意外退出(退出码 3):";
  EXPECT_THAT(text, StartsWith(prefix));
  EXPECT_THAT(text, HasSubstr("[FATAL] failed to open database"));
  EXPECT_THAT(text, HasSubstr("。下一步:点「启动引擎」重试;若反复出现,打开日志 " + data_ + "/logs/engine.log 查看完整原因"));
  const auto s = manager().Status();
  EXPECT_EQ(s.Phase, "error");
  EXPECT_THAT(s.LastError, StartsWith(prefix));
  EXPECT_FALSE(s.Running);
  // A stop after the crash keeps the error.
  ASSERT_TRUE(manager().Stop());
  EXPECT_EQ(manager().Status().Phase, "error");
  EXPECT_EQ(manager().Status().LastError, s.LastError);
}

TEST_F(ManagerTest, AnEngineThatNeverAnswersTimesOutAndIsStopped) {
  control({{"never_healthy", true}});
  auto o = options();
  o.HealthTimeout = 1500ms;
  fresh(o);
  const std::string text = failedStart();
  EXPECT_THAT(text, StartsWith("队伍引擎 1 秒内没有准备好。下一步:再试一次;若反复超时,打开日志 " + data_ + "/logs/engine.log"));
  EXPECT_EQ(manager().Status().Phase, "error");
  EXPECT_TRUE(pollUntil([&] { return testutil::GoneOrZombie(pid_); }));
  EXPECT_FALSE(manager().Status().Running);
}

TEST_F(ManagerTest, ACanceledStartStopsTheEngine) {
  control({{"never_healthy", true}});
  std::stop_source stop;
  auto started = std::async(std::launch::async, [&] { return manager().Start(Context(stop.get_token())); });
  ASSERT_TRUE(pollUntil([&] { return enginePID() > 0; }));
  pid_ = enginePID();
  stop.request_stop();
  auto r = started.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "启动队伍引擎被取消。下一步:重新点「启动引擎」");
  EXPECT_TRUE(r.error().Is(ErrContextCanceled()));
  EXPECT_TRUE(pollUntil([&] { return testutil::GoneOrZombie(pid_); }));
}

TEST_F(ManagerTest, ChecksBeforeTheLaunch) {
  // A port in use: no launch, no log.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto o = options();
  o.PortCheck = nullptr;  // the real check
  fresh(o);
  std::string text = failedStart();
  EXPECT_EQ(text, Sprintf("端口 %d 已被其他程序占用,队伍引擎无法启动。下一步:关闭占用该端口的程序后重试(可在终端运行 "
                          "ss -ltnp 'sport = :%d' 找到进程号,再到系统监视器结束它),或重启电脑",
                          port_, port_));
  ::close(fd);
  EXPECT_EQ(launches_, 0);
  EXPECT_FALSE(Exists(data_ + "/logs/engine.log"));
  EXPECT_EQ(manager().Status().Phase, "error");

  // A .env in the data folder: refused before the log opens.
  std::ofstream(data_ + "/.env") << "SQL_DSN=postgres://elsewhere\n";
  text = failedStart();
  EXPECT_EQ(text, "引擎数据目录里出现了不该有的 .env 文件,为安全起见拒绝启动。下一步:删除 " + data_ + "/.env 后重新启动引擎");
  EXPECT_EQ(launches_, 0);
  EXPECT_FALSE(Exists(data_ + "/logs/engine.log"));
  std::filesystem::remove(data_ + "/.env");

  // The engine's database without its credentials.
  startReady();
  ASSERT_TRUE(manager().Stop());
  std::filesystem::remove(data_ + "/engine.json");
  text = failedStart();
  EXPECT_EQ(text, "找到了引擎数据库,但对应的凭据文件不见了。下一步:如果换过电脑或 Windows 账号,或手动动过引擎文件,请先停止引擎,删除 " +
                      data_ + " 下的 engine.db 与 engine.json 后重新启动(会清空已发放的队员 key,队员需要重新领取)");
  EXPECT_EQ(launches_, 1);
  // An unreadable file with the database there is refused too; without the database both start over.
  std::ofstream(data_ + "/engine.json") << "{broken";
  EXPECT_THAT(failedStart(), StartsWith("引擎凭据无法读取(parse engine.json: "));
  std::filesystem::remove(data_ + "/engine.db");
  const std::string oldID = manager().InstanceID().value();
  clearRequests();
  startReady();
  EXPECT_THAT(calls(), ::testing::Contains("POST /api/setup"));
  EXPECT_NE(manager().InstanceID().value(), oldID);
}

TEST_F(ManagerTest, AnEngineThatDiesWhileReadyIsAnError) {
  startReady();
  ASSERT_EQ(::kill(pid_, SIGKILL), 0);
  ASSERT_TRUE(pollUntil([&] { return manager().Status().Phase == "error"; }));
  const auto s = manager().Status();
  EXPECT_THAT(s.LastError, StartsWith("队伍引擎意外退出(退出码 -1)"));
  EXPECT_FALSE(s.Running);
  EXPECT_FALSE(manager().Ready());
  // Started again by hand, it comes back with the same credentials.
  clearRequests();
  startReady();
  EXPECT_THAT(calls(), ElementsAre("GET /api/setup", "GET /api/user/self"));
}

TEST_F(ManagerTest, ManyCallersWithAStaleSessionCauseOneLogin) {
  startReady();
  auto stale = ManagerTestPeer::client(manager());
  ASSERT_NE(stale, nullptr);
  clearRequests();
  std::vector<std::future<Result<std::shared_ptr<const hub::admin::Client>>>> callers;
  for (int i = 0; i < 4; ++i) {
    callers.push_back(std::async(std::launch::async, [&] { return manager().relogin(Context(), stale); }));
  }
  std::shared_ptr<const hub::admin::Client> renewed;
  for (auto& f : callers) {
    auto c = f.get();
    ASSERT_TRUE(c) << c.error().message();
    if (!renewed) renewed = *c;
    EXPECT_EQ(*c, renewed);
  }
  EXPECT_NE(renewed, stale);
  EXPECT_THAT(calls(), ElementsAre("POST /api/user/login"));
  EXPECT_EQ(ManagerTestPeer::client(manager()), renewed);
  ASSERT_TRUE(manager().Stop());
  auto none = manager().relogin(Context(), renewed);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(teamapi::ErrEngineNotReady()));
}

}  // namespace
}  // namespace deck::teamengine
