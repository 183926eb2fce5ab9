// The launch pieces and the RPC client against the built agent and daemon,
// started the way the engine manager starts them: from a version folder,
// with the built environment, in a job, its output in agent.log.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/fmt.h"
#include "base/testutil.h"
#include "dlengine/client/client.h"
#include "dlengine/launch.h"
#include "platform/http/server.h"
#include "platform/http/websocket.h"

namespace deck::dlengine {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

using testutil::PollUntil;

// Serves one file on loopback.
class OneFile {
 public:
  explicit OneFile(std::string body) : body_(std::move(body)) {
    http::ServerOptions o;
    o.handlers_wait = true;
    o.handler = [this](http::Request&, http::ResponseWriter& w) {
      w.header().Set("Content-Length", std::to_string(body_.size()));
      w.header().Set("Content-Type", "application/octet-stream");
      w.WriteHeader(200);
      (void)w.Write(body_);
    };
    server_ = std::make_unique<http::Server>(o);
    EXPECT_TRUE(server_->Start().has_value());
  }
  ~OneFile() { (void)server_->Shutdown(2s); }
  std::string URL() const { return Sprintf("http://127.0.0.1:%d/file.bin", server_->Port()); }

 private:
  std::string body_;
  std::unique_ptr<http::Server> server_;
};

std::vector<std::string> EnvironOf(int pid) {
  std::vector<std::string> out;
  std::string raw = ReadFile(Sprintf("/proc/%d/environ", pid)).value_or("");
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    out.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

TEST(RealAgent, StartsFromAVersionFolderAndTheClientDrivesIt) {
  testutil::TempDir dir("dl-real");
  testutil::ScopedEnv home("HOME", dir.path());
  testutil::ScopedEnv stale("RAVOZIZU_TOKEN", "stale");
  testutil::ScopedEnv testMode("KAVRA_DL_ENGINE_TEST", "1");
  Paths paths = NewPaths(JoinPath(dir.path(), "roaming"), JoinPath(dir.path(), "local"));
  const std::string version = paths.VersionDir("test-1");
  ASSERT_TRUE(MkdirAll(version, 0755).has_value());
  const std::string agentBin = JoinPath(version, "deck-dl-agent");
  const std::string daemonBin = JoinPath(version, "deck-dl-daemon");
  std::filesystem::copy_file(DECK_DL_AGENT_BIN, agentBin);
  std::filesystem::copy_file(DECK_DL_DAEMON_BIN, daemonBin);

  auto agentPort = resolvePort(0);
  auto daemonPort = pickFreePort();
  auto key = generateAccessKey();
  ASSERT_TRUE(agentPort && daemonPort && key);
  ASSERT_TRUE(writeSeed(paths.SeedFile, fixedSeed()).has_value());
  auto env = buildAgentEnv(paths, agentPort->port, *daemonPort, *key, paths.SeedFile, daemonBin, "en", "");
  auto log = newRotatingFile(JoinPath(paths.LogsDir, "agent.log"), kAgentLogMaxSize, kAgentLogBackups);
  ASSERT_TRUE(log.has_value());
  std::shared_ptr<rotatingFile> sink = std::move(*log);
  auto job = newEngineJob();
  ASSERT_TRUE(job.has_value());
  auto agent = startAgent(agentBin, env, version, job->get(), sink, sink);
  ASSERT_TRUE(agent.has_value()) << agent.error().message();
  const int pid = (*agent)->Pid();
  ASSERT_GT(pid, 0);
  auto agentLog = [&] { return ReadFile(sink->Path()).value_or(""); };

  const std::string base = Sprintf("http://127.0.0.1:%d/", agentPort->port);
  Result<client::PingInfo> ping = Fail(Error("not yet"));
  ASSERT_TRUE(PollUntil([&] { return (ping = client::Ping(Context(), base)).has_value() || (*agent)->TryWait(); }))
      << agentLog();
  ASSERT_TRUE(ping.has_value()) << ping.error().message() << agentLog();
  EXPECT_TRUE(ping->Success);

  // The new key once, never the stale one; the program is the version folder's.
  int keys = 0;
  for (const auto& e : EnvironOf(pid)) {
    if (e.starts_with("RAVOZIZU_TOKEN=")) ++keys;
    EXPECT_EQ(e.find("stale"), std::string::npos) << e;
  }
  EXPECT_EQ(keys, 1);
  auto envs = EnvironOf(pid);
  EXPECT_NE(std::find(envs.begin(), envs.end(), "RAVOZIZU_TOKEN=" + *key), envs.end());
  EXPECT_EQ(processImagePath(pid).value_or(""), agentBin);
  EXPECT_EQ(ResolveLinks(Sprintf("/proc/%d/cwd", pid)).value_or(""), version);

  // The RPC client: the hello is request 1.
  const std::string rpc = Sprintf("ws://127.0.0.1:%d/rpc", agentPort->port);
  std::unique_ptr<client::Client> c;
  ASSERT_TRUE(PollUntil([&] {
    auto d = client::Client::Dial(Context(), rpc, *key, "kavra-deck", "test", 0ms, 0ms);
    if (d) c = std::move(*d);
    return c != nullptr;
  })) << agentLog();
  EXPECT_EQ(c->Hello().ProtocolVersion, 8);
  EXPECT_EQ(c->Hello().Role, "agent");
  client::Json frames;
  ASSERT_TRUE(c->Call(Context(), "test.frames", std::nullopt, &frames).has_value());
  ASSERT_TRUE(frames.is_array() && !frames.empty());
  auto first = client::Json::parse(frames[0].get<std::string>());
  EXPECT_EQ(first.value("id", 0), 1);
  EXPECT_EQ(first.value("method", ""), "system.hello");
  EXPECT_EQ(first["params"]["capabilities"], client::Json::array());

  // A wrong key is refused at the upgrade, recognisably.
  auto refused = client::Client::Dial(Context(), rpc, "wrong", "", "test", 0ms, 0ms);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("dlengine/client: dial: "));
  EXPECT_TRUE(refused.error().Is(http::ErrBadHandshake));

  // A loopback download completes and its "taskChanged" reaches a subscriber.
  OneFile file(std::string(256 << 10, 'z'));
  std::mutex mu;
  std::vector<client::EventFrame> seen;
  auto unsubscribe = c->Subscribe([&](const client::EventFrame& ev) {
    std::lock_guard l(mu);
    seen.push_back(ev);
  });
  client::CreateTaskRequest req;
  req.URL = file.URL();
  req.SaveDir = JoinPath(dir.path(), "saved");
  auto id = c->CreateTask(Context(), req);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  ASSERT_FALSE(id->empty());
  EXPECT_TRUE(PollUntil([&] {
    std::lock_guard l(mu);
    for (const auto& ev : seen) {
      const auto& inner = ev.Event["event"];
      if (inner.value("type", "") == "taskChanged" && inner["data"].value("taskId", "") == *id &&
          inner["data"].value("status", -1) == 3)
        return true;
    }
    return false;
  }));
  unsubscribe();
  auto task = c->GetTask(Context(), *id);
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->Status, 3);
  EXPECT_EQ(task->TotalBytes, 256 << 10);
  EXPECT_EQ(ReadFile(JoinPath(req.SaveDir, "file.bin")).value_or("").size(), size_t{256 << 10});

  // Uploads: the blob id with the key, the refusal's text without it.
  auto blob = client::UploadBlob(Context(), base, *key, "torrent", "d4:infod4:name1:xee");
  ASSERT_TRUE(blob.has_value()) << blob.error().message();
  EXPECT_FALSE(blob->empty());
  auto denied = client::UploadBlob(Context(), base, "wrong", "torrent", "x");
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(denied.error().message().starts_with("dlengine/client: upload: unexpected status 401 Unauthorized: "))
      << denied.error().message();

  // Close: a call still waiting fails with "connection closed", and Err is none.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  {
    Result<void> waiting;
    std::thread t([&] {
      waiting = c->Call(Context(), "daemon.task.list", std::nullopt);
    });
    ASSERT_TRUE(PollUntil([&] { return c->Waiting() == 1; }));
    EXPECT_TRUE(c->Close().has_value());
    t.join();
    ASSERT_FALSE(waiting.has_value());
    EXPECT_EQ(waiting.error().message(), "dlengine/client: connection closed");
    EXPECT_FALSE(c->Err().has_value());
    EXPECT_TRUE(c->Done().Closed());
  }
  ASSERT_EQ(::kill(pid, SIGCONT), 0);

  // The agent killed with its job: waiting calls fail with the read error.
  c.reset();
  ASSERT_TRUE(PollUntil([&] {
    auto d = client::Client::Dial(Context(), rpc, *key, "", "test", 0ms, 0ms);
    if (d) c = std::move(*d);
    return c != nullptr;
  }));
  const int daemon = std::atoi(ReadFile(JoinPath(paths.EngineDataDir, "daemon.pid")).value_or("0").c_str());
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  {
    Result<void> waiting;
    std::thread t([&] {
      waiting = c->Call(Context(), "daemon.task.list", std::nullopt);
    });
    ASSERT_TRUE(PollUntil([&] { return c->Waiting() == 1; }));
    EXPECT_TRUE((*job)->Terminate().has_value());
    t.join();
    ASSERT_FALSE(waiting.has_value());
    EXPECT_TRUE(waiting.error().message().starts_with("dlengine/client: read: ")) << waiting.error().message();
    ASSERT_TRUE(c->Done().Wait(60s));
    ASSERT_TRUE(c->Err().has_value());
    EXPECT_EQ(c->Err()->message(), waiting.error().message());
    auto later = c->Call(Context(), "daemon.task.list", std::nullopt);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().message(), waiting.error().message());
  }
  EXPECT_TRUE((*agent)->Wait().has_value());
  EXPECT_TRUE(PollUntil([&] { return testutil::GoneOrZombie(pid) && testutil::GoneOrZombie(daemon); }));
  EXPECT_TRUE((*job)->Close().has_value());
  // After Close nothing joins the job.
  EXPECT_TRUE((*job)->closed());

  // Both outputs in agent.log, which only its owner may read.
  EXPECT_TRUE(PollUntil([&] { return agentLog().find("[deck-dl-agent]") != std::string::npos; })) << agentLog();
  struct stat st{};
  ASSERT_EQ(::stat(sink->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace deck::dlengine
