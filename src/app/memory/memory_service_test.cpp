#include "app/memory/memory_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/memory/register.h"
#include "app/services.h"
#include "appconfig/settings.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "recallo/sidecar/download.h"

namespace deck::app {
namespace {

namespace sc = recallo::sidecar;
using namespace std::chrono_literals;
using J = nlohmann::ordered_json;
using testutil::TempDir;

const std::string kServer = std::string(DECK_SOURCE_DIR) + "/tests/e2e/memory/recallo_server.py";

template <class F>
bool Eventually(F fn) {
  for (int i = 0; i < 6000; ++i) {
    if (fn()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return fn();
}

// The supervisor as a scripted fake that records what it was asked.
class FakeManager : public memoryManager {
 public:
  void ClearStalePort() override { note("clear-stale-port"); }
  Result<std::shared_ptr<const recallo::Client>> Client() override {
    std::lock_guard lock(mu_);
    if (client) return client;
    return Fail(Errorf("%w", sc::ErrNotRunning()));
  }
  Result<void> Install(const Context&) override {
    note("install");
    if (installErr) return Fail(*installErr);
    return {};
  }
  bool NeedsInstall() override { return needsInstall; }
  sc::ReconcileResult Reconcile(const Context&) override {
    note("reconcile");
    return reconcile;
  }
  Result<void> Start(const Context&) override {
    note("start");
    std::lock_guard lock(mu_);
    if (startErr) {
      status.State = failState;
      return Fail(*startErr);
    }
    status.State = "running";
    return {};
  }
  sc::Status Status() override {
    std::lock_guard lock(mu_);
    return status;
  }
  void Stop() override { note("stop"); }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  bool needsInstall = false;
  std::optional<Error> installErr;
  std::optional<Error> startErr;
  std::string failState = "stopped";
  sc::ReconcileResult reconcile;
  sc::Status status{.State = "stopped"};
  std::shared_ptr<const recallo::Client> client;

 private:
  void note(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The application's task runner, recorded: each task on its own thread,
// joined when the rig goes.
class Tasks {
 public:
  ~Tasks() { Join(); }
  void Go(std::string name, TaskFunc fn) {
    std::lock_guard lock(mu_);
    names_.push_back(name);
    threads_.emplace_back([fn = std::move(fn), token = stop_.get_token()] { fn(token); });
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    return names_;
  }
  void Join() {
    stop_.request_stop();
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(mu_);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }

 private:
  std::mutex mu_;
  std::stop_source stop_;
  std::vector<std::string> names_;
  std::vector<std::thread> threads_;
};

class MemoryService : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = *appconfig::SettingsPath();
    (void)std::filesystem::remove(settings_);
  }
  void TearDown() override {
    if (svc_) svc_->shutdown();
    tasks_.Join();
    (void)std::filesystem::remove(settings_);
  }
  void Mode(const std::string& mode) {
    ASSERT_TRUE(atomicfile::WriteFile(settings_, R"({"appMode": ")" + mode + R"("})", 0600));
  }
  memoryDeps Deps() {
    memoryDeps d;
    d.DataDir = tmp_.path() + "/memory";
    d.PrefsPath = [this] { return prefsPath_; };
    d.Emit = [this](std::string_view event, const J& v) {
      std::lock_guard lock(mu_);
      events_.push_back(std::string(event) + " " + v.value("state", ""));
    };
    d.Go = [this](std::string name, TaskFunc fn) { tasks_.Go(std::move(name), std::move(fn)); };
    d.Log = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      logs_.push_back(line);
    };
    d.Files = [] { return std::vector<recallo::memsync::SessionFile>{}; };
    return d;
  }
  std::shared_ptr<memoryService> New(memoryDeps d) {
    svc_ = newMemoryService(std::move(d), mgr_);
    return svc_;
  }
  void Prefs(std::string_view json) { ASSERT_TRUE(atomicfile::WriteFile(prefsPath_, json, 0600)); }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  TempDir tmp_{"memory-service"};
  std::string settings_;
  std::string prefsPath_ = tmp_.path() + "/data/memory-prefs.json";
  std::shared_ptr<FakeManager> mgr_ = std::make_shared<FakeManager>();
  std::shared_ptr<memoryService> svc_;
  Tasks tasks_;
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<std::string> events_;
};

TEST_F(MemoryService, WrapErrGivesEachFailureItsCode) {
  auto svc = New(Deps());
  mgr_->status.State = "crashloop";
  mgr_->status.Error = "sidecar crashed 5 times in 60s";
  recallo::APIError disabled{409, "sync_disabled", "sync is off"};
  recallo::APIError bare{502, "", ""};
  struct Case {
    const char* name;
    Error in;
    std::string want;
  };
  const Error coded = newMemoryError("locked", "个人记忆在企业终端用户模式下不可用");
  const Case cases[] = {
      {"a coded error stays", coded, "locked: 个人记忆在企业终端用户模式下不可用"},
      {"a wrapped coded error comes to the top", Errorf("start: %w", coded), "locked: 个人记忆在企业终端用户模式下不可用"},
      {"registry", Errorf("%w: x is corrupt", recallo::memsync::ErrRegistryUnreadable()),
       "registry_unreadable: memsync: session registry is unreadable: x is corrupt"},
      {"install busy", sc::ErrInstallBusy(), "install_busy: a sidecar install is already in progress"},
      {"running", sc::ErrStartingOrRunning(), "install_busy: the sidecar is starting or running; stop it before installing"},
      {"integrity", Errorf("%w: sha256 mismatch", sc::ErrIntegrity()),
       "verify_failed: recallo-server artifact failed integrity verification: sha256 mismatch"},
      {"platform", sc::ErrNoPlatformBuild(), "unsupported_platform: no recallo-server build for this platform"},
      {"not published", sc::ErrNotPublished(), "artifact_unavailable: recallo-server artifact is not published at any source"},
      {"no downloader", sc::ErrNoDownloader(), "download_failed: no sidecar downloader is configured"},
      {"server reason", Errorf("append: %w", Error::Typed(disabled)), "sync_disabled: sync is off"},
      {"server status only", Error::Typed(bare), "http_502: HTTP 502"},
      {"not running", Errorf("client: %w", sc::ErrNotRunning()), "crashloop: sidecar crashed 5 times in 60s"},
      {"anything else", Error("disk full"), "disk full"},
  };
  for (const auto& c : cases) EXPECT_EQ(svc->wrapErr(c.in).message(), c.want) << c.name;
  mgr_->status = sc::Status{.State = "stopped"};
  EXPECT_EQ(svc->wrapErr(sc::ErrNotRunning()).message(), "stopped: the memory sidecar is not running");
  const Error wrapped = svc->wrapErr(Error::Typed(disabled));
  ASSERT_NE(wrapped.As<recallo::APIError>(), nullptr) << "the record stays reachable as the cause";
}

TEST_F(MemoryService, StartAtLaunchBranches) {
  struct Case {
    const char* name;
    std::string mode;
    std::string prefs;  // empty: no file
    bool needsInstall = false;
    std::string bin;
    bool emptyDataDir = false;
    std::vector<std::string> tasks;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"end-user mode", "enduser", R"({"auto_start": true})", false, "", false, {}, {}},
      {"the core fails", "personal", R"({"auto_start": true})", false, "", true, {"memory-clear-stale-port"},
       {"clear-stale-port"}},
      {"auto-start off", "personal", "", false, "", false, {"memory-clear-stale-port", "memory-trigger"},
       {"clear-stale-port"}},
      {"install", "personal", R"({"auto_start": true})", true, "", false,
       {"memory-clear-stale-port", "memory-trigger", "memory-sidecar-install"}, {"clear-stale-port", "install", "start"}},
      {"the user's own program", "personal", R"({"auto_start": true})", true, "/opt/recallo-server", false,
       {"memory-clear-stale-port", "memory-trigger", "memory-sidecar-start"}, {"clear-stale-port", "start"}},
      {"not managed", "personal", R"({"auto_start": true, "managed_sidecar": false})", true, "", false,
       {"memory-clear-stale-port", "memory-trigger", "memory-sidecar-start"}, {"clear-stale-port", "start"}},
      {"start", "reseller", R"({"auto_start": true})", false, "", false,
       {"memory-clear-stale-port", "memory-trigger", "memory-sidecar-start"}, {"clear-stale-port", "start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tasks tasks;
    auto mgr = std::make_shared<FakeManager>();
    mgr->needsInstall = c.needsInstall;
    Mode(c.mode);
    (void)std::filesystem::remove(prefsPath_);
    if (!c.prefs.empty()) Prefs(c.prefs);
    std::map<std::string, std::string, std::less<>> vars;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "PATH"}) {
      if (auto v = Getenv(name)) vars[name] = *v;
    }
    if (!c.bin.empty()) vars["KAVRA_RECALLO_BIN"] = c.bin;
    auto env = SetEnvLookupForTest(EnvFromMap(vars));
    memoryDeps d = Deps();
    d.Go = [&tasks](std::string name, TaskFunc fn) { tasks.Go(std::move(name), std::move(fn)); };
    if (c.emptyDataDir) d.DataDir = "";
    auto svc = newMemoryService(std::move(d), mgr);
    svc->startAtLaunch(Context());
    EXPECT_EQ(tasks.Names(), c.tasks);
    if (!c.calls.empty()) {
      EXPECT_TRUE(Eventually([&] { return mgr->Calls().size() >= c.calls.size(); }));
    }
    svc->shutdown();
    tasks.Join();
    // The tasks run side by side, and the trigger's ticks reconcile: what was
    // asked counts, not its order; the shutdown's stop is left aside.
    auto calls = mgr->Calls();
    std::erase_if(calls, [](const std::string& x) { return x == "reconcile" || x == "stop"; });
    std::ranges::sort(calls);
    auto want = c.calls;
    std::ranges::sort(want);
    EXPECT_EQ(calls, want);
  }
  EXPECT_TRUE(std::ranges::any_of(Logs(), [](const std::string& l) {
    return l == "memory: init: memsync: DataDir is required";
  }));
  EXPECT_TRUE(Events().empty()) << "no status is sent before the server reports one";
}

TEST_F(MemoryService, OneTriggerLoopForTwoLaunchesAndAKickWhenTheServerRuns) {
  Mode("personal");
  auto svc = New(Deps());
  svc->startAtLaunch(Context());
  svc->startAtLaunch(Context());
  auto names = tasks_.Names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "memory-trigger"), 1);
  svc->onSidecarStatus(sc::Status{.State = "running"});
  EXPECT_EQ(Events(), std::vector<std::string>{"memory:status running"});
  // The kick runs a tick at once: its status step reconciles first.
  EXPECT_TRUE(Eventually([&] {
    auto calls = mgr_->Calls();
    return std::count(calls.begin(), calls.end(), "reconcile") >= 2;
  }));
}

TEST_F(MemoryService, StartStopAndTheirFailures) {
  Mode("personal");
  auto svc = New(Deps());
  ASSERT_TRUE(svc->start(Context()));
  EXPECT_TRUE(svc->prefs().Load()->AutoStart);

  mgr_->startErr = Errorf("%w", sc::ErrInstallBusy());
  EXPECT_TRUE(HasPrefix(svc->start(Context()).error().message(), "install_busy: "));
  mgr_->startErr = Error("the server did not prove its key");
  mgr_->failState = "failed";
  EXPECT_EQ(svc->start(Context()).error().message(), "failed: the server did not prove its key");
  mgr_->failState = "stopped";
  EXPECT_EQ(svc->start(Context()).error().message(), "the server did not prove its key");

  mgr_->installErr = Errorf("%w: signature mismatch", sc::ErrIntegrity());
  EXPECT_TRUE(HasPrefix(svc->installAndStart(Context()).error().message(), "verify_failed: "));

  ASSERT_TRUE(svc->stop());
  EXPECT_FALSE(svc->prefs().Load()->AutoStart);
  EXPECT_EQ(mgr_->Calls().back(), "stop");

  Prefs("not json");
  const size_t before = mgr_->Calls().size();
  auto refused = svc->stop();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(HasPrefix(refused.error().message(), "prefs_unreadable: ")) << refused.error().message();
  EXPECT_EQ(mgr_->Calls().size(), before) << "the server keeps running";
  EXPECT_TRUE(HasPrefix(svc->start(Context()).error().message(), "prefs_unreadable: "));
  EXPECT_EQ(mgr_->Calls().size(), before) << "nothing starts either";
}

TEST_F(MemoryService, IdentityChangesAndSessionNotes) {
  Mode("personal");
  auto svc = New(Deps());
  std::atomic<int> refreshed{0};
  svc->afterMutation = [&] { ++refreshed; };
  svc->identityChanged();  // stopped: the cache is rendered again (emptied)
  ASSERT_TRUE(Eventually([&] { return refreshed.load() == 1; }));
  mgr_->status.State = "running";
  svc->identityChanged();
  ASSERT_TRUE(Eventually([&] { return tasks_.Names().size() == 2; }));
  tasks_.Join();
  EXPECT_EQ(refreshed.load(), 1) << "a running server with the same configuration needs nothing";
  mgr_->reconcile.Restarted = true;
  Tasks more;
  memoryDeps d = Deps();
  d.Go = [&more](std::string name, TaskFunc fn) { more.Go(std::move(name), std::move(fn)); };
  auto svc2 = newMemoryService(std::move(d), mgr_);
  svc2->afterMutation = [&] { ++refreshed; };
  svc2->identityChanged();
  more.Join();
  EXPECT_EQ(refreshed.load(), 2) << "a restart for the new user renders again";

  ASSERT_TRUE(svc->noteOwnSession("  "));
  EXPECT_FALSE(Exists(tmp_.path() + "/memory/self-sessions.json"));
  ASSERT_TRUE(svc->noteOwnSession("Sess-1"));
  ASSERT_TRUE(svc->noteAssistSession("task-2"));
  recallo::memsync::SelfSessions self(tmp_.path() + "/memory/self-sessions.json");
  EXPECT_TRUE(self.Has("sess-1"));
  recallo::memsync::SelfSessions assist(tmp_.path() + "/memory/assist-sessions.json");
  EXPECT_TRUE(assist.Has("task-2"));

  Mode("enduser");
  svc->identityChanged();
  svc->frontendReady();
  EXPECT_EQ(tasks_.Names().size(), 2u) << "nothing starts in the end-user mode";
  EXPECT_TRUE(Events().empty());
  Mode("personal");
  svc->frontendReady();
  EXPECT_EQ(Events(), std::vector<std::string>{"memory:status running"});
}

TEST_F(MemoryService, AssistantSessionsRecordTheOwnOnes) {
  Mode("personal");
  memoryDeps d = Deps();
  d.AssistSessions = []() -> Result<assistSessionIDs> {
    return assistSessionIDs{{{"a1", true}, {"a2", true}}, {{"a1", true}}};
  };
  auto svc = New(std::move(d));
  auto all = svc->assistSessions();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  recallo::memsync::SelfSessions assist(tmp_.path() + "/memory/assist-sessions.json");
  EXPECT_TRUE(assist.Has("a1"));
  EXPECT_FALSE(assist.Has("a2"));
  EXPECT_FALSE(svc->registryError());
  ASSERT_TRUE(atomicfile::WriteFile(tmp_.path() + "/memory/deleted-sessions.json", "[", 0600));
  auto fresh = New(Deps());
  auto err = fresh->registryError();
  ASSERT_TRUE(err);
  EXPECT_TRUE(HasPrefix(err->message(), "registry_unreadable: memsync: session registry is unreadable: ")) << err->message();
}

TEST_F(MemoryService, ResetWithNothingDamagedLeavesTheServerAlone) {
  Mode("personal");
  auto svc = New(Deps());
  auto names = svc->resetDamaged(Context());
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  EXPECT_TRUE(mgr_->Calls().empty());
}

// The reset against the real test server: started for the change, both
// switches turned off on it, stopped again.
TEST_F(MemoryService, ResetOfDamagedFilesTurnsTheSwitchesOffFirst) {
  Mode("personal");
  const std::string log = tmp_.path() + "/requests.jsonl";
  sc::Options o;
  o.Dir = tmp_.path() + "/memory";
  o.Locate = [] { return Result<std::string>(kServer); };
  o.Environ = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; };
  o.ExtraEnv = {"RECALLO_TEST_REQUEST_LOG=" + log};
  auto real = std::make_shared<sc::Manager>(std::move(o));
  std::atomic<int> refreshed{0};
  memoryDeps d = Deps();
  svc_ = newMemoryService(std::move(d), managerOf(real));
  svc_->afterMutation = [&] { ++refreshed; };
  Prefs("{broken");
  ASSERT_TRUE(atomicfile::WriteFile(tmp_.path() + "/memory/self-sessions.json", "{", 0600));
  auto names = svc_->resetDamaged(Context());
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"memory-prefs.json", "self-sessions.json"}));
  EXPECT_EQ(real->Status().State, "stopped") << "started only for the change";
  EXPECT_EQ(refreshed.load(), 1);
  EXPECT_FALSE(Exists(prefsPath_));
  EXPECT_FALSE(Exists(tmp_.path() + "/memory/self-sessions.json"));
  bool sawSwitches = false;
  for (const auto& line : Split(*ReadFile(log), "\n")) {
    if (line.empty()) continue;
    J r = J::parse(line);
    if (r["method"] == "PUT" && r["path"] == "/api/v1/personal/settings") {
      EXPECT_EQ(J::parse(r["body"].get<std::string>()), J::parse(R"({"search_chats":false,"generate":false})"));
      sawSwitches = true;
    }
  }
  EXPECT_TRUE(sawSwitches);
  EXPECT_FALSE(svc_->registryError());
  EXPECT_TRUE(svc_->prefs().Load());
}

// ---- the front-end methods' gate and views ----

class MemoryMethods : public MemoryService {
 protected:
  void SetUp() override {
    MemoryService::SetUp();
    services_.memory = New(Deps());
    SetCore(&services_);
  }
  void TearDown() override {
    SetCore(nullptr);
    MemoryService::TearDown();
  }
  Services services_;
};

TEST_F(MemoryMethods, TheGateRefusesEveryMethod) {
  struct Case {
    const char* mode;
    bool service;
    std::string want;
  };
  const Case cases[] = {{"enduser", true, "locked: 个人记忆在企业终端用户模式下不可用"},
                        {"personal", false, "unavailable: 个人记忆服务尚未初始化,稍后再试"}};
  for (const auto& c : cases) {
    Mode(c.mode);
    Services empty;
    SetCore(c.service ? &services_ : &empty);
    const std::vector<std::pair<const char*, std::optional<Error>>> got = {
        {"MemoryStatus", MemoryStatus() ? std::nullopt : std::optional(MemoryStatus().error())},
        {"MemoryStart", MemoryStart() ? std::nullopt : std::optional(MemoryStart().error())},
        {"MemoryStop", MemoryStop() ? std::nullopt : std::optional(MemoryStop().error())},
        {"MemoryInstallSidecar", MemoryInstallSidecar() ? std::nullopt : std::optional(MemoryInstallSidecar().error())},
        {"MemorySyncNow", MemorySyncNow() ? std::nullopt : std::optional(MemorySyncNow().error())},
        {"MemoryGetPrefs", MemoryGetPrefs() ? std::nullopt : std::optional(MemoryGetPrefs().error())},
        {"MemorySetPrefs", MemorySetPrefs({}) ? std::nullopt : std::optional(MemorySetPrefs({}).error())},
        {"MemoryResetDamagedFiles",
         MemoryResetDamagedFiles() ? std::nullopt : std::optional(MemoryResetDamagedFiles().error())},
        {"MemoryProjects", MemoryProjects() ? std::nullopt : std::optional(MemoryProjects().error())},
    };
    for (const auto& [name, err] : got) {
      ASSERT_TRUE(err) << c.mode << " " << name;
      EXPECT_EQ(err->message(), c.want) << c.mode << " " << name;
    }
    SetCore(&services_);
  }
  EXPECT_TRUE(mgr_->Calls().empty());
}

TEST_F(MemoryMethods, StatusWithTheServerStoppedAndDamagedPrefs) {
  Mode("personal");
  mgr_->status = sc::Status{.State = "stopped", .Error = ""};
  Prefs("[1,");
  auto view = MemoryStatus();
  ASSERT_TRUE(view) << view.error().message();
  const J& v = view->json;
  EXPECT_EQ(v["sidecar"]["state"], "stopped");
  EXPECT_TRUE(v["engine"].is_null());
  EXPECT_TRUE(HasPrefix(v["engine_error"].get<std::string>(), "stopped: ")) << v["engine_error"];
  EXPECT_EQ(v["prefs"]["managed_sidecar"], true);
  EXPECT_TRUE(HasPrefix(v["prefs_error"].get<std::string>(), "prefs_unreadable: 偏好文件 ")) << v["prefs_error"];
  EXPECT_EQ(v["consented"], false);
  EXPECT_TRUE(v["sync"].is_null());
  EXPECT_EQ(v["tools"].size(), 2u);
  EXPECT_EQ(v["tools"][0]["id"], "gemini");
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sidecar", "engine", "engine_error", "prefs", "prefs_error",
                                            "registry_error", "consented", "sync", "tools"}));
}

TEST_F(MemoryMethods, SetPrefsKeepsTheConsentAndProjectsAreNeverNull) {
  Mode("personal");
  MemoryPrefs p;
  p.ConsentedAt = "2026-05-06T07:08:09Z";
  p.SyncGemini = true;
  ASSERT_TRUE(MemorySetPrefs(p));
  MemoryPrefs later;
  later.ExcludedProjects = {" /w/secret "};
  ASSERT_TRUE(MemorySetPrefs(later));
  auto got = MemoryGetPrefs();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ConsentedAt, "2026-05-06T07:08:09Z") << "an empty consent time never withdraws it";
  EXPECT_FALSE(got->SyncGemini) << "every other field is replaced";
  EXPECT_EQ(got->ExcludedProjects, std::vector<std::string>{"/w/secret"});
  MemoryPrefs newer;
  newer.ConsentedAt = "2026-07-01T00:00:00Z";
  ASSERT_TRUE(MemorySetPrefs(newer));
  EXPECT_EQ(MemoryGetPrefs()->ConsentedAt, "2026-07-01T00:00:00Z");
  MemoryPrefs bad;
  bad.ConsentedAt = "yesterday";
  EXPECT_EQ(MemorySetPrefs(bad).error().message(), "同意时间必须是 RFC 3339 格式");

  auto projects = MemoryProjects();
  ASSERT_TRUE(projects);
  EXPECT_TRUE(projects->empty());
  J j = *projects;
  EXPECT_EQ(j, J::array());
}

}  // namespace
}  // namespace deck::app
