#include "sysprofile/public_network.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <mutex>

#include "base/testutil.h"
#include "platform/http/server.h"

namespace deck::sysprofile {
namespace {

namespace http = platform::http;

class FakeIPInfo {
 public:
  FakeIPInfo() {
    http::ServerOptions o;
    o.handler = [this](http::Request& req, http::ResponseWriter& w) {
      {
        std::lock_guard lock(mu_);
        accept_ = req.header.Get("Accept");
        path_ = req.path;
      }
      if (answer_ == "429") {
        w.WriteHeader(429);
        (void)w.Write("slow down");
        return;
      }
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(answer_);
    };
    server_ = std::make_unique<http::Server>(o);
    started_ = server_->Start().has_value();
  }
  bool ok() const { return started_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  std::string answer_;
  std::string accept() {
    std::lock_guard lock(mu_);
    return accept_;
  }
  std::string path() {
    std::lock_guard lock(mu_);
    return path_;
  }

 private:
  std::unique_ptr<http::Server> server_;
  bool started_ = false;
  std::mutex mu_;
  std::string accept_, path_;
};

// A loopback port nothing listens on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(PublicNetwork, KeepsTheFiveKeysOfTheAnswer) {
  FakeIPInfo fake;
  ASSERT_TRUE(fake.ok());
  fake.answer_ = R"({"ip":"203.0.113.7","city":"Hangzhou","region":"Zhejiang","country":"CN",)"
                 R"("loc":"30.29,120.16","org":"AS4134 Chinanet","postal":"310000","IP":"ignored"})";
  testutil::ScopedEnv url("KAVRA_IPINFO_URL", fake.origin() + "/");
  const http::Client client;
  const PublicNetwork pn = ProbePublicNetwork(Context(), &client);
  EXPECT_EQ(fake.path(), "/json");
  EXPECT_EQ(fake.accept(), "application/json");
  EXPECT_EQ(Json(pn), Json::parse(R"({"ip":"203.0.113.7","country":"CN","region":"Zhejiang","city":"Hangzhou",)"
                                  R"("org":"AS4134 Chinanet"})"));
}

TEST(PublicNetwork, FailuresAreTextInTheRecord) {
  FakeIPInfo fake;
  ASSERT_TRUE(fake.ok());
  testutil::ScopedEnv url("KAVRA_IPINFO_URL", fake.origin());
  const http::Client client;
  fake.answer_ = "429";
  EXPECT_EQ(Json(ProbePublicNetwork(Context(), &client)), Json::parse(R"({"ip":"","country":"","error":"429 Too Many Requests"})"));
  fake.answer_ = "<html>rate limited</html>";
  const PublicNetwork html = ProbePublicNetwork(Context(), &client);
  EXPECT_FALSE(html.Error.empty());
  EXPECT_EQ(html.IP, "");
  fake.answer_ = R"({"ip": 7})";
  EXPECT_FALSE(ProbePublicNetwork(Context(), &client).Error.empty());

  testutil::ScopedEnv gone("KAVRA_IPINFO_URL", "http://127.0.0.1:" + std::to_string(ClosedPort()));
  const PublicNetwork down = ProbePublicNetwork(Context(), &client);
  EXPECT_FALSE(down.Error.empty());
  const Json j = down;
  EXPECT_EQ(j.size(), 3u);  // ip, country and error
  EXPECT_EQ(j["ip"], "");
}

TEST(PublicNetwork, TheServiceIsASettingWithAnHTTPSDefault) {
  testutil::ScopedEnv unset("KAVRA_IPINFO_URL", std::nullopt);
  EXPECT_EQ(publicNetworkOrigin().rfind("https://", 0), 0u);
  testutil::ScopedEnv set("KAVRA_IPINFO_URL", "http://127.0.0.1:9//");
  EXPECT_EQ(publicNetworkOrigin(), "http://127.0.0.1:9");
}

}  // namespace
}  // namespace deck::sysprofile
