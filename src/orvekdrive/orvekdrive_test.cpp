#include "orvekdrive/orvekdrive.h"

#include <memory>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "platform/http/server.h"

namespace deck::orvekdrive {
namespace {

namespace http = platform::http;

// A loopback Orvek answering every request with one status, content type and
// body, keeping the last request body it was sent.
class FakeOrvek {
 public:
  FakeOrvek(int status, std::string body, std::string type = "application/json")
      : status_(status), body_(std::move(body)), type_(std::move(type)) {
    http::ServerOptions o;
    o.io_threads = 1;
    o.handler = [this](http::Request& req, http::ResponseWriter& w) {
      {
        std::lock_guard lock(mu_);
        target_ = req.target;
        contentType_ = req.header.Get("Content-Type");
        if (auto b = req.ReadBody(1 << 20)) sent_ = *b;
      }
      w.header().Set("Content-Type", type_);
      w.WriteHeader(status_);
      (void)w.Write(body_);
    };
    server_ = std::make_unique<http::Server>(o);
    ok_ = server_->Start().has_value();
  }
  ~FakeOrvek() { (void)server_->Shutdown(std::chrono::seconds(5)); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  bool ok() const { return ok_; }
  std::string sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::string target() {
    std::lock_guard lock(mu_);
    return target_;
  }
  std::string contentType() {
    std::lock_guard lock(mu_);
    return contentType_;
  }

 private:
  int status_;
  std::string body_, type_;
  std::mutex mu_;
  std::string sent_, target_, contentType_;
  std::unique_ptr<http::Server> server_;
  bool ok_ = false;
};

// Port 1 of loopback refuses at once: nothing listens there.
constexpr std::string_view kDeadURL = "http://127.0.0.1:1";

bool startsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

TEST(New, BaseAddress) {
  EXPECT_EQ(New("http://127.0.0.1:3000///").BaseURL, "http://127.0.0.1:3000");
  EXPECT_EQ(New("").BaseURL, "http://127.0.0.1:3000");
  EXPECT_EQ(New("   ").BaseURL, "http://127.0.0.1:3000");
  EXPECT_EQ(New("http://10.1.1.1:3001").BaseURL, "http://10.1.1.1:3001");
}

TEST(Health, Cases) {
  struct Case {
    int status;
    std::string body;
    bool online;
    std::string detail;  // a prefix
    std::string version, engine;
  } cases[] = {
      {200, R"({"api_version":"2.1","components":{"queue_engine":"sqlite","store":"ok"}})", true, "orvek-rest ok",
       "2.1", "sqlite"},
      {200, R"({"api_version":"2.1","components":{"queue_engine":""}})", false, "health missing queue_engine", "", ""},
      {200, R"({"api_version":"2.1"})", false, "health missing queue_engine", "", ""},
      {200, "<html>hello</html>", false, "bad json: ", "", ""},
      {200, R"({"api_version":2})", false, "bad json: ", "", ""},
      {200, "{\"api_version\":\"" + std::string(kBodyLimit, 'x') + "\"}", false, "bad json: ", "", ""},
      {503, R"({"api_version":"2.1","components":{"queue_engine":"sqlite"}})", false, "HTTP 503", "", ""},
  };
  for (const auto& c : cases) {
    FakeOrvek fake(c.status, c.body);
    ASSERT_TRUE(fake.ok());
    Status st = New(fake.url() + "/").Health(Context());
    const std::string shown = c.body.substr(0, 60);
    EXPECT_EQ(st.Online, c.online) << shown;
    EXPECT_TRUE(startsWith(st.Detail, c.detail)) << shown << " -> " << st.Detail;
    EXPECT_EQ(st.APIVersion, c.version) << shown;
    EXPECT_EQ(st.QueueEngine, c.engine) << shown;
    EXPECT_EQ(st.BaseURL, fake.url());
    EXPECT_EQ(fake.target(), "/health");
  }
  const std::string dead(kDeadURL);
  Status st = New(dead).Health(Context());
  EXPECT_FALSE(st.Online);
  EXPECT_TRUE(startsWith(st.Detail, "unreachable: ")) << st.Detail;
  EXPECT_EQ(Json(st), Json::parse(R"({"online":false,"baseUrl":")" + dead + R"(","detail":)" + Json(st.Detail).dump() + "}"));
}

TEST(SubmitRun, Cases) {
  struct Case {
    int status;
    std::string body, type;
    std::string id, name, state, error;  // the answer
    std::string fails;                   // or the error text
  } cases[] = {
      {201, "", "application/json", "submitted", "nightly", "accepted", "", ""},
      {202, "  \n", "application/json", "submitted", "nightly", "accepted", "", ""},
      {201, R"({"id":"run-42","status":"queued"})", "application/json", "run-42", "nightly", "queued", "", ""},
      {200, R"({"id":"run-43","name":"theirs","status":"queued"})", "application/json", "run-43", "theirs", "queued", "",
       ""},
      {404, "not here", "text/plain", "degraded-local", "nightly", "unavailable", "orvek /api/v1/runs not found", ""},
      {500, "   queue is full  \n", "text/plain", "", "", "", "", "orvek run: HTTP 500: queue is full"},
      {200, "<!doctype html><html><body>Grafana</body></html>", "text/html", "", "", "", "",
       "orvek run: unexpected answer (HTTP 200)"},
      {201, R"({"id":42})", "application/json", "", "", "", "", "orvek run: unexpected answer (HTTP 201)"},
  };
  for (const auto& c : cases) {
    FakeOrvek fake(c.status, c.body, c.type);
    ASSERT_TRUE(fake.ok());
    auto run = New(fake.url()).SubmitRun(Context(), "nightly", "", {}, 0);
    if (!c.fails.empty()) {
      ASSERT_FALSE(run) << c.body;
      EXPECT_EQ(run.error().message(), c.fails);
      continue;
    }
    ASSERT_TRUE(run) << c.body << ": " << run.error().message();
    EXPECT_EQ(run->ID, c.id) << c.body;
    EXPECT_EQ(run->Name, c.name) << c.body;
    EXPECT_EQ(run->Status, c.state) << c.body;
    EXPECT_EQ(run->Error, c.error) << c.body;
    EXPECT_EQ(fake.target(), "/api/v1/runs");
    EXPECT_EQ(fake.contentType(), "application/json");
    EXPECT_EQ(fake.sent(), R"({"name":"nightly"})");
  }
  EXPECT_FALSE(New(kDeadURL).SubmitRun(Context(), "nightly", "", {}, 0));
}

TEST(SubmitRun, SendsOnlyWhatIsSet) {
  FakeOrvek fake(201, "");
  ASSERT_TRUE(fake.ok());
  ASSERT_TRUE(New(fake.url()).SubmitRun(Context(), "nightly", "wf-1", {{"branch", "main"}}, 2.5));
  EXPECT_EQ(*json::Unmarshal(fake.sent()),
            Json::parse(R"({"name":"nightly","workflowId":"wf-1","budgetUsd":2.5,"params":{"branch":"main"}})"));
  ASSERT_TRUE(New(fake.url()).SubmitRun(Context(), "nightly", "wf-1", {}, 0));
  EXPECT_EQ(fake.sent(), R"({"name":"nightly","workflowId":"wf-1"})");
}

}  // namespace
}  // namespace deck::orvekdrive
