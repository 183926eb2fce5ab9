#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "base/fmt.h"
#include "base/strings.h"
#include "hub/deploy/deploy.h"

namespace deck::hub::deploy {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
namespace http = platform::http;

// Answers each probe with the next status of a script (0: the request fails),
// the last one again once the script is used up.
class ScriptedHub final : public HTTPDoer {
 public:
  explicit ScriptedHub(std::vector<int> statuses) : statuses_(std::move(statuses)) {}
  deck::Result<std::unique_ptr<http::ClientResponse>> Do(const http::ClientRequest& req) const override {
    std::lock_guard lock(mu_);
    urls_.push_back(req.url);
    const int status = statuses_[std::min(calls_++, statuses_.size() - 1)];
    if (status == 0) return Fail(Error("dial tcp 127.0.0.1:1: connect: connection refused"));
    auto resp = std::make_unique<http::ClientResponse>(http::NewStringBody("{}"));
    resp->status = status;
    return resp;
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mu_);
    return urls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<int> statuses_;
  mutable size_t calls_ = 0;
  mutable std::vector<std::string> urls_;
};

// Time that moves only when the verifier waits.
struct FakeTime {
  nanoseconds now{0};
  void wire(Verifier& v) {
    v.Now = [this] { return now; };
    v.Sleep = [this](const Context& ctx, nanoseconds d) {
      if (ctx.Done()) return false;
      now += d;
      return true;
    };
  }
};

TEST(Verify, AHubAnswering503ThenOKIsHealthyAfterTwoAttempts) {
  auto hub = std::make_shared<ScriptedHub>(std::vector<int>{503, 200});
  Verifier v;
  v.HTTP = hub;
  FakeTime t;
  t.wire(v);
  auto [r, err] = v.Verify(Context(), " http://hub.example//");
  EXPECT_FALSE(err);
  EXPECT_EQ(r.Outcome, "healthy");
  EXPECT_TRUE(r.Healthy);
  EXPECT_EQ(r.HTTPStatus, 200);
  EXPECT_EQ(r.Attempts, 2);
  EXPECT_EQ(r.Elapsed, nanoseconds(seconds(3)).count());
  EXPECT_EQ(r.Message, "Hub healthy (HTTP 200) after 2 attempt(s) in 3s");
  EXPECT_EQ(hub->urls(), (std::vector<std::string>{"http://hub.example/api/status", "http://hub.example/api/status"}));
}

TEST(Verify, AHubThatNeverAnswersTimesOutWithoutError) {
  struct Case {
    std::vector<int> statuses;
    int64_t lastStatus;
  };
  for (const Case& c : std::vector<Case>{{{0}, 0}, {{502, 0}, 502}, {{404}, 404}}) {
    SCOPED_TRACE(c.lastStatus);
    Verifier v;
    v.HTTP = std::make_shared<ScriptedHub>(c.statuses);
    FakeTime t;
    t.wire(v);
    auto [r, err] = v.Verify(Context(), "http://hub.example");
    EXPECT_FALSE(err);
    EXPECT_EQ(r.Outcome, "timeout");
    EXPECT_FALSE(r.Healthy);
    EXPECT_EQ(r.HTTPStatus, c.lastStatus);
    // A probe every 3 s from 0 to 90 s.
    EXPECT_EQ(r.Attempts, 31);
    EXPECT_EQ(r.Message, Sprintf("Hub did not become healthy within 1m30s (31 attempt(s), last HTTP %d)", c.lastStatus));
  }
}

TEST(Verify, LimitsAndPathCanBeSet) {
  auto hub = std::make_shared<ScriptedHub>(std::vector<int>{500});
  Verifier v{.HTTP = hub, .HealthPath = " /healthz ", .Timeout = seconds(10), .Interval = seconds(4)};
  FakeTime t;
  t.wire(v);
  auto [r, err] = v.Verify(Context(), "http://hub.example");
  EXPECT_EQ(r.Attempts, 3);  // at 0, 4 and 8 s
  EXPECT_EQ(r.Message, "Hub did not become healthy within 10s (3 attempt(s), last HTTP 500)");
  EXPECT_EQ(hub->urls().front(), "http://hub.example/healthz");
  EXPECT_EQ(Verifier{}.timeout(), seconds(90));
  EXPECT_EQ(Verifier{}.interval(), seconds(3));
  EXPECT_EQ(Verifier{}.healthPath(), "/api/status");
}

TEST(Verify, EmptyURLAndCancellationAreErrors) {
  auto [empty, emptyErr] = Verifier{}.Verify(Context(), "  / ");
  EXPECT_EQ(empty.Outcome, "error");
  EXPECT_EQ(empty.Message, "hub URL is empty");
  ASSERT_TRUE(emptyErr);
  EXPECT_EQ(emptyErr->message(), "verify: hub URL is required");

  // Cancelled while waiting between probes.
  std::stop_source stop;
  Verifier v;
  v.HTTP = std::make_shared<ScriptedHub>(std::vector<int>{503});
  FakeTime t;
  t.wire(v);
  v.Sleep = [&](const Context&, nanoseconds d) {
    t.now += d / 2;
    stop.request_stop();
    return false;
  };
  auto [r, err] = v.Verify(Context(stop.get_token()), "http://hub.example");
  EXPECT_EQ(r.Outcome, "error");
  EXPECT_EQ(r.Message, "verification cancelled: context canceled");
  EXPECT_EQ(r.Attempts, 1);
  EXPECT_EQ(r.HTTPStatus, 503);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "verify: context canceled");
  EXPECT_TRUE(err->Is(ErrContextCanceled()));

  // Cancelled before a probe came back.
  Verifier w;
  w.HTTP = std::make_shared<ScriptedHub>(std::vector<int>{0});
  std::stop_source gone;
  gone.request_stop();
  auto [r2, err2] = w.Verify(Context(gone.get_token()), "http://hub.example");
  EXPECT_EQ(r2.Outcome, "error");
  EXPECT_EQ(r2.Message, "verification cancelled after 1 attempt(s): context canceled");
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->message(), "verify: context canceled");
}

}  // namespace
}  // namespace deck::hub::deploy
