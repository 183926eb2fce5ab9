// The engine manager over the carried engine on temporary folders: the
// transition table, one start for concurrent callers, a stop that cancels a
// start, the resume hint of a stop and an orphan agent of an earlier run.
#include "dlengine/manager.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "dlengine/embed/embedded.h"
#include "dlengine/state.h"
#include "base/encoding.h"
#include "platform/http/server.h"
#include "platform/http/websocket.h"
#include "platform/process/process.h"
#include "secretbox/secretbox.h"

namespace deck::dlengine {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using testutil::PollUntil;

TEST(ManagerStates, TransitionTable) {
  struct Case {
    State from, to;
    bool ok;
  };
  const Case cases[] = {
      {StateIdle, StateExtracting, true},       {StateIdle, StateRunning, false},
      {StateExtracting, StateStarting, true},   {StateExtracting, StateRunning, false},
      {StateStarting, StateRunning, true},      {StateStarting, StateStopping, true},
      {StateRunning, StateRestarting, true},    {StateRunning, StateStopping, true},
      {StateRunning, StateExtracting, false},   {StateRestarting, StateStarting, true},
      {StateRestarting, StateExtracting, true}, {StateRestarting, StateCrashloop, true},
      {StateCrashloop, StateExtracting, true},  {StateCrashloop, StateStarting, true},
      {StateCrashloop, StateRunning, false},    {StateStopping, StateStopped, true},
      {StateStopping, StateRunning, false},     {StateStopped, StateExtracting, true},
      {StateStopped, StateRunning, false},      {StateFailed, StateExtracting, true},
      {StateFailed, StateStarting, false},      {StateIdle, StateFailed, true},
      {StateStopped, StateFailed, true},        {StateRunning, StateFailed, true},
  };
  for (const auto& c : cases) EXPECT_EQ(transitionAllowed(c.from, c.to), c.ok) << c.from << " -> " << c.to;
}

TEST(ManagerOrphans, WaitDeadSeesAKilledChildBeforeItIsReaped) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_FALSE(waitDead(child, std::chrono::milliseconds(50)));  // still running
  killPid(child);
  EXPECT_TRUE(waitDead(child, std::chrono::seconds(30)));  // a zombie until reaped below
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(waitDead(child, std::chrono::milliseconds(0)));  // gone
}

TEST(ManagerOrphans, WaitLockFreeWaitsForTheHolder) {
  testutil::TempDir dir;
  const std::string path = JoinPath(dir.path(), "agent.lock");
  EXPECT_TRUE(waitLockFree(path, std::chrono::milliseconds(0)));  // no file yet
  const int held = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(waitLockFree(path, std::chrono::milliseconds(50)));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(held);
  });
  EXPECT_TRUE(waitLockFree(path, std::chrono::seconds(30)));
  release.join();
  // Free again afterwards: the wait let go of the lock it took.
  const int again = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(again, 0);
  EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0);
  ::close(again);
}

TEST(ManagerSupervision, CrashWindowRecord) {
  const auto t0 = std::chrono::steady_clock::now();
  crashWindow w;
  struct Step {
    std::chrono::seconds at;
    int count;
    bool limit;
  };
  // Restarts older than 600 s fall out; the fifth within the window is the limit.
  const Step steps[] = {{0s, 1, false},   {10s, 2, false},  {20s, 3, false}, {30s, 4, false},
                        {605s, 4, false}, {606s, 5, true},  {700s, 3, false}, {1300s, 1, false}};
  for (const auto& st : steps) {
    auto [n, limit] = w.record(t0 + st.at);
    EXPECT_EQ(n, st.count) << st.at.count();
    EXPECT_EQ(limit, st.limit) << st.at.count();
  }
  w.reset();
  EXPECT_EQ(w.record(t0).first, 1);
}

TEST(ManagerSupervision, BackoffAndJitterBounds) {
  struct Case {
    int index;
    std::chrono::seconds base;
  };
  const Case cases[] = {{-1, 1s}, {0, 1s}, {1, 2s}, {2, 4s}, {3, 8s}, {4, 16s}, {5, 30s}, {9, 30s}};
  for (const auto& c : cases) {
    for (int i = 0; i < 50; ++i) {
      auto d = nextBackoff(c.index);
      EXPECT_GE(d, std::chrono::duration_cast<std::chrono::nanoseconds>(c.base) * 8 / 10) << c.index;
      EXPECT_LT(d, std::chrono::duration_cast<std::chrono::nanoseconds>(c.base) * 12 / 10) << c.index;
    }
  }
  std::set<int64_t> distinct;
  for (int i = 0; i < 2000; ++i) {
    auto d = jitter(1000ns, 0.2);
    EXPECT_GE(d, 800ns);
    EXPECT_LT(d, 1200ns);
    distinct.insert(d.count());
  }
  EXPECT_GT(distinct.size(), 100u);
  EXPECT_EQ(jitter(0ns, 0.2), 0ns);
  EXPECT_EQ(jitter(-5ns, 0.2), 0ns);
  EXPECT_EQ(jitter(2ns, 0.2), 2ns);  // too short to move
}

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest()
      : dir_("dl-mgr"),
        home_("HOME", dir_.path()),
        paths_(NewPaths(JoinPath(dir_.path(), "roaming"), JoinPath(dir_.path(), "local"))) {}

  std::unique_ptr<Manager> make() {
    auto m = Manager::NewManager(embeddedBundle(), {}, paths_);
    m->SetOnStatus([this](const Status& s) {
      std::lock_guard l(mu_);
      seen_.push_back(s.state);
    });
    return m;
  }
  // A state file of an earlier run that used this bridge port.
  void rememberBridgePort(int port) {
    diskState remembered;
    remembered.BridgePort = port;
    ASSERT_TRUE(saveDiskState(paths_.StateFile, remembered).has_value());
  }
  std::vector<State> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  int count(const State& s) {
    auto v = seen();
    return static_cast<int>(std::count(v.begin(), v.end(), s));
  }

  testutil::TempDir dir_;
  testutil::ScopedEnv home_;
  Paths paths_;
  std::mutex mu_;
  std::vector<State> seen_;
};

TEST_F(ManagerTest, ConcurrentEnsureStartsOnceAndStopForgetsThePid) {
  auto m = make();
  EXPECT_EQ(m->GetStatus().state, StateIdle);
  Result<Status> a, b;
  std::thread t1([&] { a = m->Ensure(Context()); });
  std::thread t2([&] { b = m->Ensure(Context()); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(a->state, StateRunning);
  EXPECT_EQ(b->state, StateRunning);
  EXPECT_EQ(a->pid, b->pid);
  EXPECT_GT(a->pid, 0);
  EXPECT_EQ(count(StateStarting), 1);
  EXPECT_EQ(count(StateRunning), 1);
  EXPECT_FALSE(a->engineVersion.empty());

  // Running again returns at once with the same engine.
  auto again = m->Ensure(Context());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->pid, a->pid);

  const int pid = a->pid;
  ASSERT_TRUE(m->Stop().has_value());
  Status s = m->GetStatus();
  EXPECT_EQ(s.state, StateStopped);
  EXPECT_EQ(s.pid, 0);
  EXPECT_FALSE(s.lastError.has_value());
  EXPECT_TRUE(s.daemonConnected);
  EXPECT_TRUE(PollUntil([&] { return ::kill(pid, 0) != 0; }));
  // Stopping a stopped engine changes nothing.
  const size_t before = seen().size();
  ASSERT_TRUE(m->Stop().has_value());
  EXPECT_EQ(seen().size(), before);

  // Task operations need a running engine.
  auto busy = m->GetTask(Context(), "x");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(ErrorKind(busy.error()), "dl-busy");
}

TEST_F(ManagerTest, StopDuringStartEndsStoppedWithoutFailure) {
  auto m = make();
  Result<Status> started;
  std::thread t([&] { started = m->Ensure(Context()); });
  ASSERT_TRUE(PollUntil([&] { return count(StateStarting) > 0; }));
  ASSERT_TRUE(m->Stop().has_value());
  t.join();
  EXPECT_EQ(m->GetStatus().state, StateStopped);
  EXPECT_EQ(count(StateFailed), 0);
  EXPECT_FALSE(m->GetStatus().lastError.has_value());
}

// Sends the first bytes of a large file and then holds the connection.
class StalledFile {
 public:
  StalledFile() {
    http::ServerOptions o;
    o.handlers_wait = true;
    o.handler = [this](http::Request&, http::ResponseWriter& w) {
      w.header().Set("Content-Length", std::to_string(64 << 20));
      w.WriteHeader(200);
      (void)w.Write(std::string(64 << 10, 'a'));
      w.Flush();
      while (!release_) std::this_thread::sleep_for(20ms);
    };
    server_ = std::make_unique<http::Server>(o);
    EXPECT_TRUE(server_->Start().has_value());
  }
  ~StalledFile() {
    release_ = true;
    (void)server_->Shutdown(2s);
  }
  std::string URL() const { return Sprintf("http://127.0.0.1:%d/big.bin", server_->Port()); }

 private:
  std::atomic<bool> release_{false};
  std::unique_ptr<http::Server> server_;
};

TEST_F(ManagerTest, StopWithADownloadingTaskRemembersActiveTasksAndTheSealedKey) {
  StalledFile file;
  auto m = make();
  auto st = m->Ensure(Context());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  client::CreateTaskRequest req;
  req.URL = file.URL();
  req.SaveDir = JoinPath(dir_.path(), "saved");
  auto id = m->CreateTask(Context(), req);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  ASSERT_TRUE(PollUntil([&] {
    auto t = m->GetTask(Context(), *id);
    return t && t->Status == 1 && t->DownloadedBytes > 0;
  }));
  ASSERT_TRUE(m->Stop().has_value());
  diskState disk = loadDiskState(paths_.StateFile);
  EXPECT_TRUE(disk.HadActiveTasks);
  EXPECT_TRUE(disk.SealedAccessKey.starts_with("sbx1:")) << disk.SealedAccessKey;
  EXPECT_EQ(disk.AgentPort, st->agentPort);

  // A new manager on the same folders restores the port and the key.
  auto again = Manager::NewManager(embeddedBundle(), {}, paths_);
  EXPECT_EQ(again->GetStatus().agentPort, st->agentPort);
}

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

std::string managerLogText(const Paths& p) { return ReadFile(JoinPath(p.LogsDir, "manager.log")).value_or(""); }

// The processes with a file below dir open, and their command lines: who holds a lock there.
std::string holdersOf(const std::string& dir) {
  namespace fs = std::filesystem;
  std::string out;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    std::error_code fec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fec)) {
      std::error_code lec;
      const std::string target = fs::read_symlink(fd.path(), lec).string();
      if (lec || !target.starts_with(dir)) continue;
      std::string cmd = ReadFile(proc.path().string() + "/cmdline").value_or("");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      out += pid + " " + target + " " + cmd + "\n";
    }
  }
  return out;
}

TEST_F(ManagerTest, AnOrphanAgentOfTheUnpackedFolderIsKilled) {
  auto m = make();
  ASSERT_TRUE(m->Ensure(Context()).has_value());
  ASSERT_TRUE(m->Stop().has_value());
  const std::string version = paths_.VersionDir(m->GetStatus().engineVersion);
  const std::string agent = JoinPath(version, "deck-dl-agent");
  ASSERT_TRUE(Exists(agent));

  // An agent started by hand from the unpacked folder, its pid on record.
  platform::process::Command o;
  o.path = agent;
  o.args = {"--server"};
  o.dir = version;
  auto port = pickFreePort();
  auto daemonPort = pickFreePort();
  ASSERT_TRUE(port && daemonPort);
  o.env = buildAgentEnv(paths_, *port, *daemonPort, "k1", "", "", "en", "");
  auto child = platform::process::Child::Start(o);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const int orphan = (*child)->pid();
  ASSERT_TRUE(writePidFile(paths_.PidFile, orphan).has_value());
  // It serves, holding the engine's folder.
  ASSERT_TRUE(PollUntil([&] {
    auto p = client::Ping(Context(), Sprintf("http://127.0.0.1:%d/", *port));
    return p && p->Success;
  }));

  EXPECT_EQ(orphanCandidate(orphan, paths_.BinRoot), orphan);
  EXPECT_FALSE(orphanCandidate(orphan, JoinPath(dir_.path(), "elsewhere")).has_value());
  EXPECT_FALSE(orphanCandidate(::getpid(), paths_.BinRoot).has_value());

  // The new agent leaves at once while the orphan holds the folder; the
  // orphan is killed and the spawn tried once more.
  auto m2 = Manager::NewManager(embeddedBundle(), {}, paths_);
  auto st = m2->Ensure(Context());
  ASSERT_TRUE(st.has_value()) << st.error().message() << "\n--- manager.log ---\n" << managerLogText(paths_)
                            << "--- holding files there ---\n" << holdersOf(dir_.path());
  EXPECT_EQ(st->state, StateRunning);
  EXPECT_NE(st->pid, orphan);
  EXPECT_TRUE(PollUntil([&] { return (*child)->TryWait().has_value(); }));
  EXPECT_NE(managerLogText(paths_).find(Sprintf("killed orphan pid %d holding data dir, retrying spawn", orphan)),
            std::string::npos);
  EXPECT_EQ(readPidFile(paths_.PidFile), st->pid);
  ASSERT_TRUE(m2->Stop().has_value());
}

TEST_F(ManagerTest, KilledAgentsAreRestartedUntilTheCrashLoop) {
  auto m = make();
  m->SetBackoffForTest([](int) { return std::chrono::nanoseconds(1ms); });
  auto st = m->Ensure(Context());
  ASSERT_TRUE(st.has_value()) << st.error().message();

  // kill -9: restarting, then running again with one restart counted.
  int pid = st->pid;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(PollUntil([&] {
    Status s = m->GetStatus();
    return s.state == StateRunning && s.pid != pid;
  }));
  EXPECT_EQ(count(StateRestarting), 1);
  EXPECT_EQ(m->GetStatus().restartCount, 1);

  // Four more within the window: the crash loop, and no more restarts.
  for (int i = 2; i <= 5; ++i) {
    pid = m->GetStatus().pid;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    if (i < 5) {
      ASSERT_TRUE(PollUntil([&] {
        Status s = m->GetStatus();
        return s.state == StateRunning && s.pid != pid;
      })) << i;
      EXPECT_EQ(m->GetStatus().restartCount, i);
    }
  }
  ASSERT_TRUE(PollUntil([&] { return m->GetStatus().state == StateCrashloop; }));
  Status loop = m->GetStatus();
  ASSERT_TRUE(loop.lastError.has_value());
  EXPECT_EQ(loop.lastError->Kind, "dl-crashloop");
  auto refused = m->Ensure(Context());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(ErrorKind(refused.error()), "dl-crashloop");

  auto again = m->Restart(Context());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->state, StateRunning);
  EXPECT_EQ(again->restartCount, 0);
  EXPECT_FALSE(again->lastError.has_value());
  ASSERT_TRUE(m->Stop().has_value());
}

// Holds the agent's data-folder lock the way a live agent does.
class HeldAgentLock {
 public:
  explicit HeldAgentLock(const Paths& p) {
    EXPECT_TRUE(MkdirAll(p.AgentDataDir, 0700).has_value());
    fd_ = ::open(JoinPath(p.AgentDataDir, "agent.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldAgentLock() { ::close(fd_); }

 private:
  int fd_ = -1;
};

std::shared_ptr<platform::process::Child> startSleeper(const std::string& program) {
  platform::process::Command o;
  o.path = program;
  o.args = {"600"};
  auto c = platform::process::Child::Start(o);
  EXPECT_TRUE(c.has_value());
  return c ? std::shared_ptr<platform::process::Child>(std::move(*c)) : nullptr;
}

TEST_F(ManagerTest, AnEarlyCleanExitKillsOnlyAnOrphanOfTheUnpackedFolderAndRetriesOnce) {
  auto m = make();
  ASSERT_TRUE(m->Ensure(Context()).has_value());
  ASSERT_TRUE(m->Stop().has_value());
  HeldAgentLock lock(paths_);

  // The recorded pid runs a program elsewhere: nothing is killed, the start fails at once.
  auto elsewhere = startSleeper("/bin/sleep");
  ASSERT_TRUE(elsewhere);
  ASSERT_TRUE(writePidFile(paths_.PidFile, elsewhere->pid()).has_value());
  auto r = m->Ensure(Context());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "dl-spawn: 引擎进程立即退出: exit status 0");
  EXPECT_FALSE(elsewhere->TryWait().has_value());
  elsewhere->KillTree();
  (void)elsewhere->Wait();

  // A program under the unpacked root is an orphan: killed once, one retry,
  // and the retry's own early exit fails without another.
  const std::string copy = JoinPath(paths_.BinRoot, "stale/sleep");
  ASSERT_TRUE(MkdirAll(JoinPath(paths_.BinRoot, "stale"), 0700).has_value());
  std::filesystem::copy_file("/bin/sleep", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  auto orphan = startSleeper(copy);
  ASSERT_TRUE(orphan);
  ASSERT_TRUE(writePidFile(paths_.PidFile, orphan->pid()).has_value());
  auto again = m->Ensure(Context());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "dl-spawn: 引擎进程立即退出: exit status 0");
  EXPECT_TRUE(PollUntil([&] { return orphan->TryWait().has_value(); }));
  const std::string log = managerLogText(paths_);
  const std::string line = Sprintf("killed orphan pid %d holding data dir, retrying spawn", orphan->pid());
  const auto at = log.find(line);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(log.find("killed orphan", at + line.size()), std::string::npos);
  EXPECT_EQ(m->GetStatus().state, StateFailed);
}

TEST_F(ManagerTest, StopDuringTheBackoffStartsNothing) {
  auto m = make();
  m->SetBackoffForTest([](int) { return std::chrono::nanoseconds(std::chrono::hours(1)); });
  auto st = m->Ensure(Context());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_EQ(::kill(st->pid, SIGKILL), 0);
  ASSERT_TRUE(PollUntil([&] { return m->GetStatus().state == StateRestarting; }));
  // Ensure waits for the restart; a caller that gives up gets the wait's own error.
  auto waited = m->Ensure(Context().WithTimeout(200ms));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message(), "dl-timeout: 等待引擎状态超时: context deadline exceeded");
  ASSERT_TRUE(m->Stop().has_value());
  EXPECT_EQ(m->GetStatus().state, StateStopped);
  EXPECT_EQ(count(StateStarting), 1);
  EXPECT_EQ(count(StateFailed), 0);
}

// A listener of this test holding a loopback port.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The carried engine with another protocol version in its manifest.
class Protocol7Bundle : public Bundle {
 public:
  bool Available() const override { return true; }
  Result<dlengine::Manifest> Manifest() const override {
    auto m = embeddedBundle().Manifest();
    if (m) m->ProtocolVersion = 7;
    return m;
  }
  Result<std::unique_ptr<std::istream>> Open(std::string_view name) const override {
    return embeddedBundle().Open(name);
  }
};

TEST_F(ManagerTest, AnotherProtocolVersionFailsBeforeAnySpawn) {
  Protocol7Bundle b;
  auto m = Manager::NewManager(b, {}, paths_);
  auto r = m->Ensure(Context());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "dl-incompatible: 引擎协议版本 7 与客户端 8 不一致");
  Status s = m->GetStatus();
  EXPECT_EQ(s.state, StateFailed);
  EXPECT_EQ(s.pid, 0);
  EXPECT_FALSE(Exists(paths_.PidFile));
  ASSERT_TRUE(s.lastError.has_value());
  EXPECT_EQ(s.lastError->Kind, "dl-incompatible");
}

TEST_F(ManagerTest, LocalStepsThatFailBeforeTheSpawn) {
  {
    // A file where the log folder should be.
    ASSERT_TRUE(MkdirAll(paths_.DataDir, 0700).has_value());
    ASSERT_TRUE(writeText(paths_.LogsDir, "not a folder"));
    auto m = make();
    auto r = m->Ensure(Context());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("dl-engine-config: 无法打开引擎日志文件: ")) << r.error().message();
    EXPECT_EQ(m->GetStatus().state, StateFailed);
    EXPECT_FALSE(Exists(paths_.PidFile));
    std::filesystem::remove(paths_.LogsDir);
  }
  {
    // A caller already gone: the start gives up before spawning anything.
    std::stop_source gone;
    gone.request_stop();
    auto m = make();
    auto r = m->Ensure(Context(gone.get_token()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "dl-timeout: 等待引擎就绪超时: context canceled");
    auto last = m->GetStatus().lastError;
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->Message, "等待引擎就绪超时");
    EXPECT_FALSE(Exists(paths_.PidFile));
  }
}

TEST_F(ManagerTest, AHandshakeFailureKeepsTheDialErrorsKindAndLeavesNoAgent) {
  setDialFunc([](const Context&, const std::string&, const std::string&) -> Result<std::unique_ptr<client::Client>> {
    return Fail(Errorf("dl-incompatible: agent protocol version 7, want 8"));
  });
  auto m = make();
  auto r = m->Ensure(Context());
  setDialFunc(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ErrorKind(r.error()), "dl-incompatible");
  Status s = m->GetStatus();
  EXPECT_EQ(s.state, StateFailed);
  ASSERT_TRUE(s.lastError.has_value());
  EXPECT_EQ(s.lastError->Message, "与引擎握手失败");
  EXPECT_EQ(s.pid, 0);
  auto pid = readPidFile(paths_.PidFile);
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(PollUntil([&] { return ::kill(*pid, 0) != 0; }));

  // A later start succeeds and keeps the old error until a restart.
  auto again = m->Ensure(Context());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ASSERT_TRUE(again->lastError.has_value());
  EXPECT_EQ(again->lastError->Kind, "dl-incompatible");
  auto restarted = m->Restart(Context());
  ASSERT_TRUE(restarted.has_value());
  EXPECT_FALSE(restarted->lastError.has_value());
  ASSERT_TRUE(m->Stop().has_value());
}

// An agent stand-in whose /rpc refuses the first upgrades, then says hello.
class SettlingAgent {
 public:
  explicit SettlingAgent(int refusals) : refusals_(refusals) {
    http::ServerOptions o;
    o.handlers_wait = true;
    o.handler = [this](http::Request& req, http::ResponseWriter& w) {
      if (tries_.fetch_add(1) < refusals_) return http::WriteError(w, "warming up", 503);
      auto ws = http::Upgrade(req, w);
      if (!ws) return;
      for (;;) {
        auto m = (*ws)->Read();
        if (!m) return;
        auto j = nlohmann::json::parse(m->data, nullptr, false);
        nlohmann::json reply = {{"jsonrpc", "2.0"}, {"id", j.value("id", nlohmann::json())},
                                {"result", {{"role", "agent"}, {"protocolVersion", 8}}}};
        (void)(*ws)->WriteText(reply.dump());
      }
    };
    server_ = std::make_unique<http::Server>(o);
    EXPECT_TRUE(server_->Start().has_value());
  }
  ~SettlingAgent() { (void)server_->Shutdown(2s); }
  std::string URL() const { return Sprintf("ws://127.0.0.1:%d/rpc", server_->Port()); }
  int tries() const { return tries_.load(); }

 private:
  int refusals_;
  std::atomic<int> tries_{0};
  std::unique_ptr<http::Server> server_;
};

TEST(ManagerDial, RefusedUpgradesAreRetriedWhileTheAgentSettles) {
  SettlingAgent warming(3);
  auto c = dialEngineSettling(Context().WithTimeout(30s), warming.URL(), "k");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(warming.tries(), 4);
  (void)(*c)->Close();

  // An agent that never accepts: the bad handshake once the 5 s are over.
  SettlingAgent never(1 << 30);
  auto n = dialEngineSettling(Context().WithTimeout(30s), never.URL(), "k");
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(Is(n.error(), http::ErrBadHandshake)) << n.error().message();
  EXPECT_GT(never.tries(), 3);
}

std::string tokenSubprotocol(const std::string& token) { return "ravozizu.token." + RawURLEncoding.Encode(token); }

TEST_F(ManagerTest, TheBridgeRelaysHelloWithTheSessionTokenAndRefusesOthers) {
  auto m = make();
  m->SetAllowedOrigins({"http://127.0.0.1:19480"});
  auto busy = m->ConnectInfo();
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message(), "dl-busy: 引擎未运行,请先启动下载引擎");
  auto st = m->Ensure(Context());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto ci = m->ConnectInfo();
  ASSERT_TRUE(ci.has_value());
  EXPECT_EQ(ci->wsUrl, Sprintf("ws://127.0.0.1:%d/rpc", st->bridgePort));
  EXPECT_EQ(ci->token.size(), 43u);
  EXPECT_EQ(ci->protocolVersion, 8);
  EXPECT_EQ(ci->engineVersion, st->engineVersion);
  EXPECT_EQ(ci->ToJSON().dump(), Sprintf(R"({"wsUrl":"%s","token":"%s","protocolVersion":8,"engineVersion":"%s"})",
                                         ci->wsUrl, ci->token, ci->engineVersion));

  http::DialOptions d;
  d.subprotocols = {"ravozizu.rpc.v1", tokenSubprotocol(ci->token)};
  auto ws = http::Dial(ci->wsUrl, d);
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  ASSERT_TRUE((*ws)->WriteText(R"({"jsonrpc":"2.0","id":7,"method":"system.hello","params":{"clientName":"page",)"
                               R"("minProtocolVersion":8,"maxProtocolVersion":8,"requestedRole":"agent"}})")
                  .has_value());
  auto reply = (*ws)->Read();
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  auto j = nlohmann::json::parse(reply->data);
  EXPECT_EQ(j["id"], 7);
  EXPECT_EQ(j["result"]["protocolVersion"], 8) << reply->data;
  (*ws)->Abort();

  auto refused = [&](http::DialOptions o) {
    auto r = http::Dial(ci->wsUrl, o);
    if (r) return 101;
    const auto* bh = As<http::BadHandshake>(r.error());
    return bh ? bh->status : -1;
  };
  http::DialOptions wrong;
  wrong.subprotocols = {"ravozizu.rpc.v1", tokenSubprotocol("not-the-token")};
  EXPECT_EQ(refused(wrong), 401);
  http::DialOptions foreign = d;
  foreign.header.Set("Origin", "http://evil.test");
  EXPECT_EQ(refused(foreign), 403);
  http::DialOptions shell = d;
  shell.header.Set("Origin", "http://127.0.0.1:19480");
  EXPECT_EQ(refused(shell), 101);

  // A restart brings a new token; the old one is refused.
  const std::string old = ci->token;
  ASSERT_TRUE(m->Restart(Context()).has_value());
  auto ci2 = m->ConnectInfo();
  ASSERT_TRUE(ci2.has_value());
  EXPECT_NE(ci2->token, old);
  http::DialOptions stale;
  stale.subprotocols = {"ravozizu.rpc.v1", tokenSubprotocol(old)};
  auto r = http::Dial(ci2->wsUrl, stale);
  EXPECT_FALSE(r.has_value());
  ASSERT_TRUE(m->Stop().has_value());
}

TEST_F(ManagerTest, ARememberedBridgePortHeldElsewhereMovesTheEndpoint) {
  HeldPort held;
  rememberBridgePort(held.port());
  auto m = make();
  EXPECT_EQ(m->GetStatus().bridgePort, held.port());
  auto st = m->Ensure(Context());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(st->endpointChanged);
  EXPECT_NE(st->bridgePort, held.port());
  EXPECT_GT(st->bridgePort, 0);
  EXPECT_EQ(loadDiskState(paths_.StateFile).BridgePort, st->bridgePort);
  ASSERT_TRUE(m->Stop().has_value());
}

TEST_F(ManagerTest, NoBridgePortNamesTheProgramHoldingIt) {
  HeldPort held;
  rememberBridgePort(held.port());
  setBridgePortPicker([&]() -> Result<int> { return held.port(); });
  auto m = make();
  auto r = m->Ensure(Context());
  setBridgePortPicker(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("dl-port: 无法启动 bridge 中继: dlengine/bridge: listen: "))
      << r.error().message();
  Status s = m->GetStatus();
  EXPECT_EQ(s.state, StateFailed);
  ASSERT_TRUE(s.lastError.has_value());
  const std::string comm(Trim(ReadFile("/proc/self/comm").value_or(""), "\n"));
  EXPECT_EQ(s.lastError->PortOwner, comm);
  EXPECT_FALSE(comm.empty());
  // Nothing of the failed start is left running, and no key was remembered.
  auto pid = readPidFile(paths_.PidFile);
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(PollUntil([&] { return ::kill(*pid, 0) != 0; }));
  EXPECT_EQ(loadDiskState(paths_.StateFile).SealedAccessKey, "");
}

TEST_F(ManagerTest, PreferencesFoldersProxyAndTheAccessKey) {
  auto m = make();
  // The folders.
  EXPECT_EQ(m->FolderPath("data"), paths_.DataDir);
  EXPECT_EQ(m->FolderPath("logs"), paths_.LogsDir);
  auto other = m->FolderPath("cache");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "dl-engine-config: 未知的目录分类: cache");
  EXPECT_EQ(m->FolderPath("downloads"), JoinPath(dir_.path(), "Downloads"));

  // An unknown start mode is stored as "lazy".
  Prefs p;
  p.StartMode = "sometimes";
  p.FollowDeckProxy = false;
  ASSERT_TRUE(m->SavePrefs(p).has_value());
  EXPECT_EQ(m->GetPrefs().StartMode, "lazy");
  EXPECT_FALSE(m->GetPrefs().FollowDeckProxy);

  // Bypassing the program's proxy needs a proxy given, enabled, with a URL, and not followed.
  EXPECT_FALSE(m->BypassesDeckProxy());
  netproxy::Settings proxy{true, "  ", "", ""};
  ASSERT_TRUE(m->ApplyProxy(proxy).has_value());  // stopped: nothing to patch
  EXPECT_FALSE(m->BypassesDeckProxy());
  proxy.url = "http://127.0.0.1:7890";
  ASSERT_TRUE(m->ApplyProxy(proxy).has_value());
  EXPECT_TRUE(m->BypassesDeckProxy());
  p.FollowDeckProxy = true;
  ASSERT_TRUE(m->SavePrefs(p).has_value());
  EXPECT_FALSE(m->BypassesDeckProxy());

  // The key is copied only once there is one, and it is the sealed one of the state file.
  std::string copied;
  auto none = m->CopyAccessKey([&](const std::string& k) -> Result<void> {
    copied = k;
    return {};
  });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "dl-busy: 访问密钥还没有生成,请先启动下载引擎");
  ASSERT_TRUE(m->Ensure(Context()).has_value());
  ASSERT_TRUE(m->CopyAccessKey([&](const std::string& k) -> Result<void> {
                 copied = k;
                 return {};
               }).has_value());
  EXPECT_EQ(copied.size(), 40u);
  auto unsealed = secretbox::Open(loadDiskState(paths_.StateFile).SealedAccessKey);
  ASSERT_TRUE(unsealed.has_value());
  EXPECT_EQ(*unsealed, copied);
  EXPECT_EQ(ReadFile(paths_.StateFile).value_or("").find(copied), std::string::npos);
  // The copy callback's own failure comes back.
  auto failed = m->CopyAccessKey([](const std::string&) -> Result<void> { return Fail("clipboard gone"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "clipboard gone");
  ASSERT_TRUE(m->Stop().has_value());

  // A second manager restores the same key and starts with it.
  auto again = Manager::NewManager(embeddedBundle(), {}, paths_);
  std::string restored;
  ASSERT_TRUE(again->CopyAccessKey([&](const std::string& k) -> Result<void> {
                     restored = k;
                     return {};
                   }).has_value());
  EXPECT_EQ(restored, copied);
}

TEST_F(ManagerTest, TheResumeHintAndTheBrowserRelayRecord) {
  auto m = make();
  EXPECT_FALSE(m->HadActiveTasks());
  EXPECT_EQ(nmhPipeFor(paths_), "");
  ASSERT_TRUE(MkdirAll(paths_.DataDir, 0700).has_value());
  ASSERT_TRUE(writeText(paths_.NmhBackupFile, R"({"enabled": true, "pipe": "\\\\.\\pipe\\relay-1"})"));
  EXPECT_TRUE(m->HadActiveTasks());
  EXPECT_EQ(nmhPipeFor(paths_), "\\\\.\\pipe\\relay-1");
  ASSERT_TRUE(writeText(paths_.NmhBackupFile, R"({"enabled": true, "pipe": "/tmp/relay.sock"})"));
  EXPECT_EQ(nmhPipeFor(paths_), "");  // not a pipe name the agent may be given
  ASSERT_TRUE(writeText(paths_.NmhBackupFile, R"({"enabled": false, "pipe": "\\\\.\\pipe\\relay-1"})"));
  EXPECT_FALSE(m->HadActiveTasks());
  EXPECT_EQ(nmhPipeFor(paths_), "");
  ASSERT_TRUE(writeText(paths_.NmhBackupFile, "not json"));
  EXPECT_EQ(loadNmhRuntime(paths_), std::make_pair(false, std::string()));
  diskState st;
  st.HadActiveTasks = true;
  ASSERT_TRUE(saveDiskState(paths_.StateFile, st).has_value());
  EXPECT_TRUE(m->HadActiveTasks());

  EXPECT_EQ(agentEnvNmhPipe({"A=1", "RAVOZIZU_NMH_PIPE=first", "ravozizu_nmh_pipe=last", "B=2"}), "last");
  EXPECT_EQ(agentEnvNmhPipe({"A=1"}), "");
}

TEST(ManagerInit, AManagerWithoutFoldersOnlyReportsWhy) {
  auto m = Manager::newInitErr(NewError(kKindEngineConfig, "无法解析下载引擎数据目录", deck::Error("no home")), {});
  auto r = m->Ensure(Context());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "dl-engine-config: 无法解析下载引擎数据目录: no home");
  auto c = m->CopyAccessKey([](const std::string&) -> Result<void> { return {}; });
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(ErrorKind(c.error()), "dl-engine-config");
  EXPECT_EQ(m->GetStatus().state, "");
  EXPECT_TRUE(m->Stop().has_value());
  EXPECT_EQ(m->GetStatus().state, "");
}

TEST(ManagerStatus, JSONKeysAndTheOmittedError) {
  Status s;
  s.state = StateRunning;
  s.engineVersion = "1.2";
  s.protocolVersion = 8;
  EXPECT_EQ(s.ToJSON().dump(),
            R"({"state":"running","engineVersion":"1.2","protocolVersion":8,"agentPort":0,"bridgePort":0,"pid":0,)"
            R"("restartCount":0,"daemonConnected":false,"degraded":false,"endpointChanged":false})");
  s.lastError = ErrorInfo{"dl-port", "无法启动 bridge 中继", "", "nginx"};
  EXPECT_EQ(s.ToJSON()["lastError"].dump(), R"({"kind":"dl-port","message":"无法启动 bridge 中继","portOwner":"nginx"})");
}

}  // namespace
}  // namespace deck::dlengine

namespace deck::dlengine {
namespace {

TEST_F(ManagerTest, RotatingAStoppedEngineStoresANewSealedKeyAndKeepsTheRest) {
  diskState before;
  before.EngineVersion = "0.0.1";
  before.BridgePort = 41234;
  before.HadActiveTasks = true;
  before.SealedAccessKey = *secretbox::Seal("OldKey1234567890abcdefghijklmnopqrstuvw");
  ASSERT_TRUE(saveDiskState(paths_.StateFile, before).has_value());
  auto m = make();
  std::string copied;
  auto copy = [&](const std::string& k) -> Result<void> {
    copied = k;
    return {};
  };
  ASSERT_TRUE(m->CopyAccessKey(copy).has_value());
  EXPECT_EQ(copied, "OldKey1234567890abcdefghijklmnopqrstuvw");

  auto st = m->RotateAccessKey(Context());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_NE(st->state, StateRunning);
  ASSERT_TRUE(m->CopyAccessKey(copy).has_value());
  EXPECT_EQ(copied.size(), 40u);
  EXPECT_NE(copied, "OldKey1234567890abcdefghijklmnopqrstuvw");
  const diskState after = loadDiskState(paths_.StateFile);
  EXPECT_EQ(secretbox::Open(after.SealedAccessKey).value_or(""), copied);
  EXPECT_EQ(after.EngineVersion, before.EngineVersion);
  EXPECT_EQ(after.BridgePort, before.BridgePort);
  EXPECT_TRUE(after.HadActiveTasks);
  EXPECT_EQ(count(StateRunning), 0) << "a stopped engine stays stopped";
}

}  // namespace
}  // namespace deck::dlengine
