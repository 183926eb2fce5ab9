#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "gateway/server.h"
#include "gateway/testenv_test.h"
#include "platform/http/client.h"

namespace deck::gateway {
namespace {

namespace http = platform::http;

// Waits (bounded) for cond; true when it held.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

int FreePort() {
  http::ServerOptions o;
  o.handler = [](http::Request&, http::ResponseWriter&) {};
  http::Server probe(o);
  EXPECT_TRUE(probe.Listen());
  int port = probe.Port();
  (void)probe.Shutdown(std::chrono::milliseconds(100));
  return port;
}

class Records {
 public:
  void Add(std::string_view kind, std::string_view detail) {
    std::lock_guard lock(mu_);
    items_.emplace_back(std::string(kind), std::string(detail));
  }
  std::vector<std::pair<std::string, std::string>> Get() {
    std::lock_guard lock(mu_);
    return items_;
  }
  std::vector<std::string> Kinds() {
    std::vector<std::string> out;
    for (auto& [k, d] : Get()) out.push_back(k);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> items_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Use("alice"); }

  std::unique_ptr<Server> Make(Server::Options opts = {}, bool upstream = true) {
    if (!opts.errLog) {
      opts.errLog = [this](std::string_view line) {
        std::lock_guard lock(logMu_);
        log_ += line;
      };
    }
    auto s = Server::NewServer(dir_.path(), nullptr, nullptr, std::move(opts));
    Config c = s->GetConfig();
    c.Port = port_;
    if (upstream) c.UpstreamURL = "https://up.example";
    EXPECT_TRUE(s->SaveConfig(c));
    s->SetLifecycleHook([this](std::string_view k, std::string_view d) { records_.Add(k, d); });
    return s;
  }
  std::string Log() {
    std::lock_guard lock(logMu_);
    return log_;
  }
  int Health() {
    http::ClientRequest req;
    req.url = Sprintf("http://127.0.0.1:%d/health", port_);
    req.timeout = std::chrono::seconds(5);
    auto resp = http::Client().Do(req);
    return resp ? (*resp)->status : -1;
  }

  testing::UserEnv env_;
  testutil::TempDir dir_;
  int port_ = FreePort();
  Records records_;
  std::mutex logMu_;
  std::string log_;
};

TEST_F(ServerTest, StartServesStopsAndRefusesWhileRunning) {
  auto s = Make();
  std::stop_source app;
  ASSERT_TRUE(s->Start(app.get_token()));
  EXPECT_EQ(Health(), 200);
  auto st = s->Status();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.URL, Sprintf("http://localhost:%d", port_));

  auto again = s->Start(app.get_token());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), Sprintf("gateway is already running on port %d", port_));

  ASSERT_TRUE(s->Stop());
  st = s->Status();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.URL, "");
  EXPECT_EQ(st.Uptime, 0);
  EXPECT_EQ(st.Port, port_);
  EXPECT_EQ(Health(), -1);
  auto recs = records_.Get();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0], std::make_pair(std::string("start"), Sprintf("gateway listening on port %d", port_)));
  EXPECT_EQ(recs[1], std::make_pair(std::string("stop"), std::string("graceful stop after 0s uptime")));

  // A stopped gateway stops without a record; it starts again.
  ASSERT_TRUE(s->Stop());
  EXPECT_EQ(records_.Get().size(), 2u);
  ASSERT_TRUE(s->Start(app.get_token()));
  EXPECT_EQ(Health(), 200);
}

TEST_F(ServerTest, RefusalsOfStart) {
  auto bare = Make({}, /*upstream=*/false);
  auto r = bare->Start({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNoUpstreamToStart);
  bare.reset();

  http::ServerOptions o;
  o.port = port_;
  o.handler = [](http::Request&, http::ResponseWriter&) {};
  http::Server other(o);
  ASSERT_TRUE(other.Listen());
  auto s = Make();
  r = s->Start({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(),
                        Sprintf("port %d is in use by another process — try a different port in Settings, or close "
                                "the conflicting program: ",
                                port_)))
      << r.error().message();
  EXPECT_FALSE(s->Status().Running);
  EXPECT_TRUE(records_.Get().empty());
}

TEST_F(ServerTest, ChannelAloneStarts) {
  // A channel alone is enough to start; a router without channels is not.
  struct Channels final : RelayRouter {
    explicit Channels(bool a) : active(a) {}
    bool IsActive() const override { return active; }
    Result<relay::PickResult> Pick(std::string_view, const relay::PickHint&) override { return relay::PickResult{}; }
    void ReportUsage(std::string_view, std::string_view, const relay::UsageInfo&) override {}
    void ForgetSession(std::string_view, std::string_view) override {}
    bool active;
  };
  auto channelOnly = Make({}, /*upstream=*/false);
  channelOnly->SetRelayRouter(std::make_shared<Channels>(false));
  auto r = channelOnly->Start({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNoUpstreamToStart);
  channelOnly->SetRelayRouter(std::make_shared<Channels>(true));
  ASSERT_TRUE(channelOnly->Start({})) << "a channel alone must start the gateway";
  EXPECT_EQ(Health(), 200);
  ASSERT_TRUE(channelOnly->Stop());
}

TEST_F(ServerTest, WatchdogRestartsAfterACrash) {
  std::atomic<int> runs{0};
  Server::Options o;
  o.restartDelay = std::chrono::milliseconds(5);
  o.serve = [&runs](http::Server& srv, std::stop_token shut) -> Result<void> {
    if (runs.fetch_add(1) == 0) return Fail("accept loop died");
    if (auto r = srv.Serve(); !r) return r;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, shut, [] { return false; });
    return {};
  };
  auto s = Make(std::move(o));
  std::vector<int> attempts;
  std::mutex am;
  s->SetCrashCallback([&](int attempt, const Error& err) {
    std::lock_guard lock(am);
    attempts.push_back(attempt);
    EXPECT_EQ(err.message(), "accept loop died");
  });
  ASSERT_TRUE(s->Start({}));
  ASSERT_TRUE(Eventually([&] { return Health() == 200; }));
  EXPECT_TRUE(s->Status().Running);
  {
    std::lock_guard lock(am);
    EXPECT_EQ(attempts, std::vector<int>{1});
  }
  EXPECT_EQ(records_.Kinds(), (std::vector<std::string>{"start", "crash", "restart"}));
  EXPECT_EQ(records_.Get()[2].second, "restart attempt 1 after: accept loop died");
  EXPECT_NE(Log().find("gateway server crashed: accept loop died\n"), std::string::npos) << Log();
  EXPECT_NE(Log().find("gateway restarted (attempt 1)\n"), std::string::npos) << Log();
  ASSERT_TRUE(s->Stop());
}

TEST_F(ServerTest, WatchdogGivesUpAfterFiveAttempts) {
  Server::Options o;
  o.restartDelay = std::chrono::milliseconds(1);
  o.serve = [](http::Server&, std::stop_token) -> Result<void> { return Fail("boom"); };
  auto s = Make(std::move(o));
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> calls;
  std::mutex am;
  s->SetCrashCallback([&](int attempt, const Error&) {
    std::lock_guard lock(am);
    calls.emplace_back(attempt, std::chrono::steady_clock::now());
  });
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(s->Start({}));
  // The status goes down before the last lifecycle record is written.
  ASSERT_TRUE(Eventually([&] {
    auto recs = records_.Get();
    return !s->Status().Running && !recs.empty() && recs.back().first == "degraded";
  }));
  std::lock_guard lock(am);
  ASSERT_EQ(calls.size(), 5u);
  // Delays of 1, 2, 4, 8 and 16 ms before the attempts.
  auto prev = started;
  auto want = std::chrono::milliseconds(1);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(calls[i].first, i + 1);
    EXPECT_GE(calls[i].second - prev, want) << i;
    prev = calls[i].second;
    want *= 2;
  }
  auto recs = records_.Get();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back(), std::make_pair(std::string("degraded"), std::string("gave up after 5 restart attempts")));
  EXPECT_NE(Log().find("gateway failed to restart after 5 attempts\n"), std::string::npos);
  EXPECT_NE(Log().find("gateway crashed again: boom\n"), std::string::npos);
  // Down after failure: a new Start brings it back.
  EXPECT_TRUE(s->Start({}));
}

TEST_F(ServerTest, StopDuringWatchdogWaitEndsItWithoutRestart) {
  Server::Options o;
  o.restartDelay = std::chrono::seconds(30);
  o.serve = [](http::Server&, std::stop_token) -> Result<void> { return Fail("boom"); };
  auto s = Make(std::move(o));
  std::atomic<int> callbacks{0};
  s->SetCrashCallback([&](int, const Error&) { ++callbacks; });
  ASSERT_TRUE(s->Start({}));
  ASSERT_TRUE(Eventually([&] { return records_.Kinds().size() == 2; }));  // start, crash
  auto before = std::chrono::steady_clock::now();
  (void)s->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_FALSE(s->Status().Running);
  EXPECT_EQ(callbacks.load(), 0);
}

TEST_F(ServerTest, ApplicationContextEndsTheWatchdog) {
  Server::Options o;
  o.restartDelay = std::chrono::seconds(30);
  o.serve = [](http::Server&, std::stop_token) -> Result<void> { return Fail("boom"); };
  auto s = Make(std::move(o));
  std::stop_source app;
  ASSERT_TRUE(s->Start(app.get_token()));
  ASSERT_TRUE(Eventually([&] { return records_.Kinds().size() == 2; }));
  app.request_stop();
  EXPECT_TRUE(Eventually([&] { return !s->Status().Running; }));
}

}  // namespace
}  // namespace deck::gateway
