#include "presence/probes.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testutil.h"
#include "platform/http/server.h"

namespace deck::presence {
namespace {

namespace http = platform::http;

// A loopback server answering every request with one status and body.
class FakeService {
 public:
  FakeService(int status, std::string body) : status_(status), body_(std::move(body)) {
    http::ServerOptions o;
    o.handler = [this](http::Request& req, http::ResponseWriter& w) {
      path_ = req.Path();
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(status_);
      (void)w.Write(body_);
    };
    o.io_threads = 1;
    server_ = std::make_unique<http::Server>(o);
    ok_ = server_->Start().has_value();
  }
  ~FakeService() { (void)server_->Shutdown(std::chrono::seconds(5)); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  std::string port() const { return std::to_string(server_->Port()); }
  bool ok() const { return ok_; }
  std::string path_;

 private:
  int status_;
  std::string body_;
  std::unique_ptr<http::Server> server_;
  bool ok_ = false;
};

// A listening loopback socket and its port.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~Listener() { ::close(fd); }
};

// A port nothing listens on (bound, then closed).
int closedPort() {
  Listener l;
  int p = l.port;
  return p;
}

void writePortFile(const std::string& home, const std::string& text) {
  std::filesystem::create_directories(home + "/.recallo-r");
  std::ofstream(home + "/.recallo-r/daemon.port", std::ios::trunc) << text;
}

TEST(ProbeRecallo, PortFileCases) {
  Listener l;
  ASSERT_GT(l.port, 0);
  testutil::TempDir home;
  EXPECT_FALSE(probeRecallo(Context(), home.path()).Found);  // no file
  EXPECT_FALSE(probeRecallo(Context(), "").Found);
  for (const std::string bad : {"0", "65536", "port", "-1", "12ab", ""}) {
    writePortFile(home.path(), bad);
    EXPECT_FALSE(probeRecallo(Context(), home.path()).Found) << bad;
  }
  writePortFile(home.path(), std::to_string(closedPort()));
  EXPECT_FALSE(probeRecallo(Context(), home.path()).Found);

  writePortFile(home.path(), "\n  " + std::to_string(l.port) + " \n\n");
  Probe p = probeRecallo(Context(), home.path());
  EXPECT_TRUE(p.Found);
  EXPECT_EQ(p.Product, "recallo");
  EXPECT_EQ(p.DataDir, home.path() + "/.recallo-r");
  EXPECT_EQ(p.Detail, "daemon.port → 127.0.0.1:" + std::to_string(l.port));
  EXPECT_TRUE(p.Version.empty());
  EXPECT_TRUE(p.Endpoints.REST.empty());
}

TEST(ProbeBrenn, CapabilitiesKeyAndStatus) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool want;
  };
  const Case cases[] = {
      {"capabilities null", 200, R"({"capabilities":null})", true},
      {"capabilities list", 200, R"({"capabilities":["kb.search"],"x":1})", true},
      {"no key", 200, R"({"status":"ok"})", false},
      {"status 201", 201, R"({"capabilities":[]})", false},
      {"not json", 200, "capabilities", false},
      {"an array", 200, R"([{"capabilities":1}])", false},
      {"too large", 200, R"({"capabilities":1,"pad":")" + std::string(256 * 1024, 'x') + "\"}", false},
  };
  for (const auto& c : cases) {
    FakeService svc(c.status, c.body);
    ASSERT_TRUE(svc.ok());
    testutil::ScopedEnv env("KAVRA_BRENN_URL", svc.url());
    Probe p = probeBrenn(Context());
    EXPECT_EQ(p.Found, c.want) << c.name;
    EXPECT_EQ(svc.path_, "/api/v1/status") << c.name;
    if (c.want) {
      EXPECT_EQ(p.Endpoints.REST, svc.url());
      EXPECT_EQ(p.Detail, "KB API :" + svc.port());
      EXPECT_TRUE(p.Version.empty());
    }
  }
}

TEST(ProbeOrvek, HealthNeedsAQueueEngine) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool want;
  };
  const Case cases[] = {
      {"healthy", 200, R"({"api_version":"2.3.1","components":{"queue_engine":"sqlite","db":"ok"}})", true},
      {"no components", 200, R"({"api_version":"2.3.1"})", false},
      {"empty engine", 200, R"({"api_version":"2.3.1","components":{"queue_engine":""}})", false},
      {"status 500", 500, R"({"api_version":"2.3.1","components":{"queue_engine":"sqlite"}})", false},
  };
  for (const auto& c : cases) {
    FakeService svc(c.status, c.body);
    ASSERT_TRUE(svc.ok());
    testutil::ScopedEnv env("KAVRA_ORVEK_URL", svc.url() + "/");
    Probe p = probeOrvek(Context());
    EXPECT_EQ(p.Found, c.want) << c.name;
    EXPECT_EQ(svc.path_, "/health") << c.name;
    if (c.want) {
      EXPECT_EQ(p.Version, "2.3.1");
      EXPECT_EQ(p.Endpoints.REST, svc.url());
      EXPECT_EQ(p.Detail, "orvek-rest :" + svc.port());
    }
  }
}

TEST(RunProbes, OrderLocalModelsAndNothingRunning) {
  testutil::TempDir home;
  testutil::ScopedEnv brenn("KAVRA_BRENN_URL", "http://127.0.0.1:" + std::to_string(closedPort()));
  testutil::ScopedEnv orvek("KAVRA_ORVEK_URL", "http://127.0.0.1:" + std::to_string(closedPort()));
  auto three = RunProbes(Context(), home.path());
  ASSERT_EQ(three.size(), 3u);
  std::vector<std::string> names;
  for (const auto& p : three) {
    names.push_back(p.Product);
    EXPECT_FALSE(p.Found) << p.Product;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"recallo", "brenn", "orvek"}));

  bool sawDeadline = false;
  auto four = RunProbes(Context(), home.path(), [&](const Context& c) {
    sawDeadline = c.Remaining().has_value() && *c.Remaining() <= kProbeTimeout;
    return std::pair{true, std::string("LM Studio")};
  });
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(four[3].Product, "local-models");
  EXPECT_TRUE(four[3].Found);
  EXPECT_EQ(four[3].Detail, "LM Studio");
  EXPECT_TRUE(sawDeadline);
}

TEST(RunProbes, ACancelledCallerFindsNothing) {
  Listener l;
  testutil::TempDir home;
  writePortFile(home.path(), std::to_string(l.port));
  std::stop_source stop;
  stop.request_stop();
  auto probes = RunProbes(Context(stop.get_token()), home.path());
  EXPECT_FALSE(probes[0].Found);
  EXPECT_TRUE(RunProbes(Context(), home.path())[0].Found);
}

}  // namespace
}  // namespace deck::presence
