#include "recallo/sidecar/manager.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "platform/http/client.h"
#include "recallo/health.h"
#include "recallo/sidecar/config.h"
#include "secretbox/secretbox.h"

namespace deck::recallo::sidecar {
namespace {

using namespace std::chrono_literals;
using J = nlohmann::ordered_json;

const std::string kServer = std::string(DECK_SOURCE_DIR) + "/tests/e2e/memory/recallo_server.py";

// Polls until fn holds, for at most 60 seconds.
template <class F>
bool Eventually(F fn) {
  for (int i = 0; i < 6000; ++i) {
    if (fn()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return fn();
}

// The test server's own view of how it was started, and its stored state.
J ServerState(int port) {
  platform::http::Client c;
  auto r = c.Get("http://127.0.0.1:" + std::to_string(port) + "/__test/state");
  if (!r) return J();
  auto body = (*r)->ReadAll();
  auto doc = body ? json::Unmarshal(*body) : Result<J>(Fail(Error("no body")));
  return doc ? *doc : J();
}

void Switch(int port, std::string_view body) {
  platform::http::Client c;
  (void)c.Post("http://127.0.0.1:" + std::to_string(port) + "/__test/switches", "application/json", std::string(body));
}

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap({
        {"HOME", tmp_.path() + "/home"},
        {"XDG_DATA_HOME", tmp_.path() + "/home/.local/share"},
    })));
    dir_ = tmp_.path() + "/memory";
  }

  // Options for the real test server with short timings; extra are its switches.
  Options Opts(std::vector<std::string> extra = {}) {
    Options o;
    o.Dir = dir_;
    o.Locate = [] { return Result<std::string>(kServer); };
    o.GatewayURL = [this] {
      std::lock_guard lock(mu_);
      return gateway_;
    };
    o.UserID = [this] {
      std::lock_guard lock(mu_);
      return user_;
    };
    o.LLMKey = [] { return Result<std::string>(std::string("tok-synthesis-0001")); };
    o.ExtraEnv = std::move(extra);
    o.Environ = [this] {
      return std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tmp_.path() + "/home", "LANG=C.UTF-8", "Lc_All=",
                                      "HTTPS_PROXY=http://127.0.0.1:1", "OPENAI_API_KEY=sk-other-tool",
                                      "RUST_LOG=trace", "=C:=C:\\"};
    };
    o.OnStatus = [this](const Status& s) {
      std::lock_guard lock(mu_);
      reports_.push_back(s);
    };
    o.Timings.ReadyTimeout = 30s;
    o.Timings.ReadyPoll = 50ms;
    o.Timings.HealthInterval = 100ms;
    o.Timings.Backoff = [this](int i) {
      std::lock_guard lock(mu_);
      backoffs_.push_back(i);
      return Duration(10ms);
    };
    return o;
  }
  std::vector<Status> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::vector<std::string> States() {
    std::vector<std::string> out;
    for (const auto& s : Reports()) out.push_back(s.State);
    return out;
  }
  std::string SealedKey() { return LoadState(dir_ + "/sidecar.json").value_or(FileState{}).sealed_api_key; }

  testutil::TempDir tmp_{"sidecar-manager"};
  std::unique_ptr<EnvLookupRestore> env_;
  std::string dir_;
  std::mutex mu_;
  std::string gateway_ = "http://127.0.0.1:19090";
  std::string user_ = "u-0123456789abcdef0123456789abcdef";
  std::vector<Status> reports_;
  std::vector<int> backoffs_;
};

TEST_F(Supervisor, StartRunsTheServerAsTheContractSays) {
  Manager m(Opts());
  EXPECT_EQ(m.Status().State, "stopped");
  auto started = m.Start(Context());
  ASSERT_TRUE(started) << started.error().message();
  const Status st = m.Status();
  EXPECT_EQ(st.State, "running");
  EXPECT_GT(st.Port, 0);
  EXPECT_GT(st.Pid, 0);
  EXPECT_EQ(st.EngineVersion, "0.0.0-test");
  EXPECT_EQ(st.UserID, user_);
  EXPECT_EQ(st.BinaryPath, kServer);
  EXPECT_EQ(st.DataDir, dir_);
  EXPECT_EQ(st.LogsDir, dir_ + "/logs");
  EXPECT_EQ(st.PinnedVersion, "server-v0.1.0-1");
  EXPECT_FALSE(st.Managed);
  EXPECT_EQ(States(), (std::vector<std::string>{"starting", "running"}));

  // sidecar.json: the sealed key the server was given, the user and the pid.
  auto state = LoadState(dir_ + "/sidecar.json");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->pid, st.Pid);
  EXPECT_EQ(state->user_id, user_);
  auto key = secretbox::Open(state->sealed_api_key);
  ASSERT_TRUE(key);
  EXPECT_EQ(Stat(dir_ + "/sidecar.json")->mode & 0777, 0600u);

  // recallo.toml byte for byte, private.
  EXPECT_EQ(*ReadFile(dir_ + "/recallo.toml"), *RenderConfig(dir_, user_, gateway_));
  EXPECT_EQ(Stat(dir_ + "/recallo.toml")->mode & 0777, 0600u);

  // The eleven arguments, the data folder as working folder, the minimal environment.
  const J server = ServerState(st.Port)["start"];
  EXPECT_EQ(server["argv"], J({"serve", "--config", dir_ + "/recallo.toml", "--port", "0", "--port-file", dir_ + "/port",
                               "--cors-origins", "none", "--bind", "127.0.0.1"}));
  EXPECT_EQ(server["cwd"].get<std::string>(), *ResolveLinks(dir_));
  J environ = server["environ"];
  EXPECT_EQ(environ["RECALLO_API_KEY"], *key);
  EXPECT_EQ(HexDecode(environ["RECALLO_API_KEY"].get<std::string>())->size(), 32u);
  EXPECT_EQ(environ["RECALLO_PERSONAL_LLM_KEY"], "tok-synthesis-0001");
  EXPECT_EQ(environ["RUST_LOG"], "info");
  std::vector<std::string> names;
  for (const auto& [k, v] : environ.items()) names.push_back(k);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"HOME", "LANG", "Lc_All", "PATH", "RECALLO_API_KEY",
                                             "RECALLO_PERSONAL_LLM_KEY", "RUST_LOG"}));

  // The client it hands out reaches the server as the user.
  auto c = m.Client();
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->UserID(), user_);
  EXPECT_EQ((*c)->BaseURL(), "http://127.0.0.1:" + std::to_string(st.Port));
  EXPECT_TRUE((*c)->GetSettings(Context().WithTimeout(20s)));

  m.Stop();
  EXPECT_EQ(m.Status().State, "stopped");
  EXPECT_FALSE(Exists(dir_ + "/port"));
  EXPECT_EQ(LoadState(dir_ + "/sidecar.json")->pid, 0);
  EXPECT_TRUE(Eventually([&] { return testutil::GoneOrZombie(st.Pid); }));
  const std::string log = *ReadFile(dir_ + "/logs/recallo.log");
  EXPECT_TRUE(Contains(log, "[manager] ")) << log;
  EXPECT_TRUE(Contains(log, Sprintf(" launched pid %d (%s)\n", st.Pid, kServer))) << log;
  EXPECT_TRUE(Contains(log, "recallo test server listening on 127.0.0.1:")) << "the server's own output";
  EXPECT_FALSE(Contains(log, *key));
  EXPECT_FALSE(Contains(log, "tok-synthesis-0001"));
  EXPECT_EQ(m.Client().error().message(), "the memory sidecar is not running (state: stopped)");
}

TEST_F(Supervisor, AKilledServerComesBackWithANewPidAndKey) {
  Manager m(Opts());
  ASSERT_TRUE(m.Start(Context()));
  const Status first = m.Status();
  const std::string firstKey = SealedKey();
  ASSERT_EQ(::kill(first.Pid, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return m.Status().State == "running" && m.Status().Pid != first.Pid; }))
      << m.Status().State << " " << m.Status().Error;
  const Status again = m.Status();
  EXPECT_EQ(again.Restarts, 1);
  EXPECT_NE(SealedKey(), firstKey);
  EXPECT_EQ(LoadState(dir_ + "/sidecar.json")->pid, again.Pid);
  // The status reports are delivered after the state they tell of is set.
  EXPECT_TRUE(Eventually([&] { return States().size() >= 4; }));
  auto states = States();
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(states[2], "restarting");
  const Status restarting = Reports()[2];
  EXPECT_TRUE(HasPrefix(restarting.Error, "sidecar exited unexpectedly (signal: killed")) << restarting.Error;
  EXPECT_EQ(restarting.Pid, 0);
  std::lock_guard lock(mu_);
  EXPECT_EQ(backoffs_, std::vector<int>{0});
}

TEST_F(Supervisor, FiveCrashesInTheWindowAreACrashloop) {
  Manager m(Opts({"RECALLO_TEST_EXIT_AFTER=0.3"}));
  (void)m.Start(Context());  // the first attempt may or may not get ready before it exits
  ASSERT_TRUE(Eventually([&] { return m.Status().State == "crashloop"; })) << m.Status().State;
  const Status st = m.Status();
  EXPECT_EQ(st.Restarts, 5);
  EXPECT_EQ(st.Port, 0);
  EXPECT_EQ(st.Pid, 0);
  EXPECT_FALSE(st.Error.empty());
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(backoffs_, (std::vector<int>{0, 1, 2, 3})) << "no pause after the fifth";
  }
  EXPECT_FALSE(Exists(dir_ + "/port"));
  // Stop after the crash loop clears the error.
  m.Stop();
  EXPECT_EQ(m.Status().State, "stopped");
  EXPECT_EQ(m.Status().Error, "");
}

TEST_F(Supervisor, AnAttemptThatRanLongEnoughForgetsEarlierCrashes) {
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  Options o = Opts();
  o.Now = [now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load())); };
  Manager m(std::move(o));
  ASSERT_TRUE(m.Start(Context()));
  int pid = m.Status().Pid;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return m.Status().State == "running" && m.Status().Pid != pid; }));
  EXPECT_EQ(m.Status().Restarts, 1);
  pid = m.Status().Pid;
  *now += 601;  // this attempt has run past the healthy span
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return m.Status().State == "running" && m.Status().Pid != pid; }));
  EXPECT_EQ(m.Status().Restarts, 1) << "counted afresh";
}

TEST_F(Supervisor, FailedHealthChecksInARowRestart) {
  Manager m(Opts());
  ASSERT_TRUE(m.Start(Context()));
  const Status first = m.Status();
  Switch(first.Port, R"({"wrong_proof": true})");
  ASSERT_TRUE(Eventually([&] { return m.Status().State == "running" && m.Status().Pid != first.Pid; }));
  bool seen = false;
  for (const auto& s : Reports()) {
    if (s.State == "restarting") {
      seen = true;
      EXPECT_TRUE(HasPrefix(s.Error, "health check failed 3 times in a row (recallo: the health response proof does "
                                     "not match"))
          << s.Error;
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(Supervisor, WithoutThePersonalAPIItIsIncompatible) {
  Manager m(Opts({"RECALLO_TEST_PERSONAL_STATUS_404=1", "RECALLO_TEST_ENGINE_VERSION=0.0.9-old"}));
  auto r = m.Start(Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrIncompatible()));
  EXPECT_EQ(r.error().message(),
            "the recallo sidecar does not provide the personal-memory API (too old, or not enabled) (engine \"0.0.9-old\")");
  const Status st = m.Status();
  EXPECT_EQ(st.State, "incompatible");
  EXPECT_EQ(st.EngineVersion, "0.0.9-old");
  EXPECT_EQ(st.Error, r.error().message());
  EXPECT_EQ(st.Restarts, 0);
  std::lock_guard lock(mu_);
  EXPECT_TRUE(backoffs_.empty()) << "no further attempt";
}

TEST_F(Supervisor, NoPortFileIsNotReadyAfterTheTimeout) {
  EXPECT_EQ(FormatDuration(Timings{}.withDefaults().ReadyTimeout), "40s");
  Options o = Opts({"RECALLO_TEST_NO_PORT_FILE=1"});
  o.Timings.ReadyTimeout = 1s;
  o.Timings.Backoff = [](int) { return Duration(1h); };  // no second attempt during the test
  Manager m(std::move(o));
  auto r = m.Start(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sidecar not ready after 1s (no port file yet)");
  EXPECT_EQ(m.Status().State, "restarting");
  EXPECT_EQ(m.Status().Restarts, 1);
  m.Stop();  // ends the pause
  EXPECT_EQ(m.Status().State, "stopped");
}

TEST_F(Supervisor, StartsThatShareOneRunAndOneThatGivesUp) {
  {
    Manager m(Opts());
    auto a = std::async(std::launch::async, [&] { return m.Start(Context()); });
    auto b = std::async(std::launch::async, [&] { return m.Start(Context()); });
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    int starting = 0;
    for (const auto& s : States()) starting += s == "starting";
    EXPECT_EQ(starting, 1) << "one run";
  }
  Manager m(Opts({"RECALLO_TEST_NO_PORT_FILE=1"}));
  auto r = m.Start(Context().WithTimeout(500ms));  // the server never gets ready
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrContextDeadlineExceeded())) << r.error().message();
  EXPECT_EQ(m.Status().State, "stopped");
  EXPECT_FALSE(Exists(dir_ + "/port"));
  EXPECT_EQ(LoadState(dir_ + "/sidecar.json")->pid, 0);
}

TEST_F(Supervisor, RefusalsAndTerminalStarts) {
  Options none = Opts();
  none.Dir.clear();
  Manager empty(std::move(none));
  EXPECT_EQ(empty.Start(Context()).error().message(), "memory sidecar: data dir is not set");
  EXPECT_EQ(empty.Status().State, "stopped");
  EXPECT_TRUE(Reports().empty());

  Options missing = Opts();
  missing.Locate = [] {
    return Result<std::string>(Fail(Error::Typed(LocateError{{"PATH"}}, ErrBinaryNotFound())));
  };
  Manager m(std::move(missing));
  auto r = m.Start(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(m.Status().State, "binary_missing");
  EXPECT_EQ(m.Status().Error, "recallo-server binary not found (looked in: PATH)");
  m.Stop();
  EXPECT_EQ(m.Status().Error, "") << "Stop after a terminal failure clears it";

  Options badUser = Opts();
  badUser.UserID = [] { return std::string("no spaces allowed"); };
  Manager bad(std::move(badUser));
  EXPECT_EQ(bad.Start(Context()).error().message(), "sidecar config: invalid user id \"no spaces allowed\"");
  EXPECT_EQ(bad.Status().State, "failed");

  Options token = Opts();
  token.LLMKey = [] { return Result<std::string>(Fail(Error("app registry unavailable"))); };
  Manager tok(std::move(token));
  EXPECT_EQ(tok.Start(Context()).error().message(), "prepare synthesis token: app registry unavailable");
  EXPECT_EQ(tok.Status().State, "failed");

  Options launch = Opts();
  launch.Launch = [](const LaunchSpec& spec) -> Result<std::shared_ptr<Process>> {
    return Fail(Error("cannot start " + spec.Env.back()));
  };
  launch.ExtraEnv = {"X=1"};
  launch.Timings.Backoff = [](int) { return Duration(1h); };
  Manager l(std::move(launch));
  EXPECT_EQ(l.Start(Context()).error().message(), "launch sidecar: cannot start X=1");
  EXPECT_EQ(l.Status().State, "restarting");
}

TEST_F(Supervisor, ReconcileRestartsOnlyForAnotherUserOrGateway) {
  Manager stopped(Opts());
  auto idle = stopped.Reconcile(Context());
  EXPECT_FALSE(idle.Restarted);
  EXPECT_FALSE(idle.Err);

  Manager m(Opts());
  ASSERT_TRUE(m.Start(Context()));
  const int pid = m.Status().Pid;
  const size_t reports = Reports().size();
  auto same = m.Reconcile(Context());
  EXPECT_FALSE(same.Restarted);
  EXPECT_EQ(m.Status().Pid, pid);
  EXPECT_EQ(Reports().size(), reports);
  {
    std::lock_guard lock(mu_);
    user_ = "u-ffffffffffffffffffffffffffffffff";
  }
  auto changed = m.Reconcile(Context());
  EXPECT_TRUE(changed.Restarted);
  EXPECT_FALSE(changed.Err);
  EXPECT_NE(m.Status().Pid, pid);
  EXPECT_EQ(m.Status().UserID, "u-ffffffffffffffffffffffffffffffff");
  EXPECT_TRUE(Contains(*ReadFile(dir_ + "/recallo.toml"), "mcp_user_id = \"u-ffffffffffffffffffffffffffffffff\""));
  {
    std::lock_guard lock(mu_);
    gateway_ = "http://127.0.0.1:19191/";
  }
  EXPECT_TRUE(m.Reconcile(Context()).Restarted);
  EXPECT_FALSE(m.Reconcile(Context()).Restarted);
}

TEST_F(Supervisor, TheServerDiesWithAParentKilledOutright) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const std::string home = tmp_.path() + "/home";
  const std::string env_home = "HOME=" + home, env_data = "XDG_DATA_HOME=" + home + "/.local/share";
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    char* env[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>(env_home.c_str()),
                   const_cast<char*>(env_data.c_str()), nullptr};
    ::execle(DECK_PARENT_HELPER, DECK_PARENT_HELPER, dir_.c_str(), kServer.c_str(), static_cast<char*>(nullptr), env);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) line.push_back(c);
  ::close(out[0]);
  ASSERT_TRUE(HasPrefix(line, "pid ")) << "the helper said: " << line;
  const int server = std::stoi(line.substr(4));
  ASSERT_FALSE(testutil::GoneOrZombie(server));
  ASSERT_EQ(::kill(parent, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  EXPECT_TRUE(Eventually([&] { return testutil::GoneOrZombie(server); })) << "the server outlived its parent";
}

TEST_F(Supervisor, ClearStalePortKeepsALiveServersFileOnly) {
  ASSERT_TRUE(MkdirAll(dir_, 0700));
  auto key = RotateAPIKey(dir_ + "/sidecar.json");  // as an earlier run of the program left it
  ASSERT_TRUE(key);
  LaunchSpec spec;
  spec.Exe = kServer;
  spec.Args = {"serve", "--config", dir_ + "/recallo.toml", "--port", "0", "--port-file", dir_ + "/port",
               "--cors-origins", "none", "--bind", "127.0.0.1"};
  spec.Env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "RECALLO_API_KEY=" + *key};
  spec.Dir = dir_;
  auto server = defaultLaunch(spec);
  ASSERT_TRUE(server) << server.error().message();
  auto st = LoadState(dir_ + "/sidecar.json");
  st->pid = (*server)->Pid();
  ASSERT_TRUE(SaveState(dir_ + "/sidecar.json", *st));
  ASSERT_TRUE(Eventually([&] { return ReadPort(dir_ + "/port") > 0; }));

  Manager m(Opts());
  m.ClearStalePort();
  EXPECT_GT(ReadPort(dir_ + "/port"), 0) << "the server proved the recorded key";
  EXPECT_EQ(LoadState(dir_ + "/sidecar.json")->pid, (*server)->Pid());

  ASSERT_TRUE((*server)->Kill());
  (void)(*server)->Wait();
  m.ClearStalePort();
  EXPECT_FALSE(Exists(dir_ + "/port"));
  EXPECT_EQ(LoadState(dir_ + "/sidecar.json")->pid, 0);
  EXPECT_TRUE(Reports().empty()) << "nothing the owner sees changed";
}

TEST(UiSame, ThePidAndFoldersAloneAreNotReported) {
  Status a;
  a.State = "running";
  Status b = a;
  b.Pid = 42;
  b.DataDir = "/x";
  b.BinDir = "/y";
  b.LogsDir = "/z";
  b.PinnedVersion = "v";
  EXPECT_TRUE(uiSame(a, b));
  for (auto change : std::vector<std::function<void(Status&)>>{
           [](Status& s) { s.State = "stopped"; }, [](Status& s) { s.Error = "e"; }, [](Status& s) { s.Restarts = 1; },
           [](Status& s) { s.Port = 1; }, [](Status& s) { s.UserID = "u"; }, [](Status& s) { s.EngineVersion = "1"; },
           [](Status& s) { s.BinaryPath = "/b"; }, [](Status& s) { s.Managed = true; },
           [](Status& s) { s.DownloadDone = 1; }, [](Status& s) { s.DownloadTotal = 1; }}) {
    Status c = a;
    change(c);
    EXPECT_FALSE(uiSame(a, c));
  }
  EXPECT_EQ(json::Marshal(ToJSON(a), {.indent = ""}),
            R"({"state":"running","port":0,"pid":0,"engine_version":"","user_id":"","restarts":0,"binary_path":"",)"
            R"("data_dir":"","error":"","download_done":0,"download_total":0,"bin_dir":"","logs_dir":"","managed":false,)"
            R"("pinned_version":""})");
}

TEST(Backoff, DefaultsAndJitter) {
  struct Case {
    int index;
    Duration low, high;
  };
  for (const Case& c : std::vector<Case>{{0, 800ms, 1200ms}, {1, 1600ms, 2400ms}, {3, 6400ms, 9600ms},
                                         {5, 24s, 36s}, {9, 24s, 36s}, {-2, 800ms, 1200ms}}) {
    for (int i = 0; i < 50; ++i) {
      const Duration d = defaultBackoff(c.index);
      EXPECT_GE(d, c.low) << c.index;
      EXPECT_LE(d, c.high) << c.index;
    }
  }
  EXPECT_EQ(jitter(1s, 0), Duration(1s));
  EXPECT_EQ(jitter(Duration(1), 0.2), Duration(1)) << "a span below a nanosecond";
  const Timings t = Timings{}.withDefaults();
  EXPECT_EQ(t.ReadyPoll, Duration(300ms));
  EXPECT_EQ(t.HealthInterval, Duration(5s));
  EXPECT_EQ(t.HealthTimeout, Duration(2s));
  EXPECT_EQ(t.HealthFailLimit, 3);
  EXPECT_EQ(t.CrashWindow, Duration(10min));
  EXPECT_EQ(t.CrashLimit, 5);
  EXPECT_EQ(t.HealthyReset, Duration(10min));
  EXPECT_EQ(t.StopGrace, Duration(5s));
}

TEST(CrashWindow, CountsWithinTheSpan) {
  crashWindow w(10min, 3);
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  EXPECT_EQ(w.record(t0), std::make_pair(1, false));
  EXPECT_EQ(w.record(t0 + 1min), std::make_pair(2, false));
  EXPECT_EQ(w.record(t0 + 10min), std::make_pair(2, false)) << "the first is exactly a span old";
  EXPECT_EQ(w.record(t0 + 10min + 1s), std::make_pair(3, true));
  w.reset();
  EXPECT_EQ(w.record(t0 + 11min), std::make_pair(1, false));
}

TEST(InstallErrorCode, ByCause) {
  EXPECT_EQ(InstallErrorCode(ErrInstallBusy()), "install_busy");
  EXPECT_EQ(InstallErrorCode(Errorf("%w (state: running)", ErrStartingOrRunning())), "install_busy");
  EXPECT_EQ(InstallErrorCode(Errorf("%w: sha256 mismatch", ErrIntegrity())), "verify_failed");
  EXPECT_EQ(InstallErrorCode(Errorf("%w: linux/arm64", ErrNoPlatformBuild())), "unsupported_platform");
  EXPECT_EQ(InstallErrorCode(Errorf("%w (x)", ErrNotPublished())), "artifact_unavailable");
  EXPECT_EQ(InstallErrorCode(ErrNoDownloader()), "download_failed");
  EXPECT_EQ(InstallErrorCode(Error("HTTP 500")), "download_failed");
}

}  // namespace
}  // namespace deck::recallo::sidecar
