/*
 * Exercises the refresh against HTTP servers on loopback, with no mocked client. A test first sets
 * the answers a FakeRelay gives per path, then runs a refresh through the fixture's client and
 * compares the resulting cache with what it expects. The relay records the Authorization header
 * and the hit count of each path, which is how the tests see what was sent as well as what came
 * back. The clock is passed in as kNow, so timestamps can be compared exactly. Answers must be set
 * before the call that needs them, since an unset path fails with 599.
 */
#include "statusline/refresh.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/testutil.h"
#include "platform/http/server.h"

namespace deck::statusline {
namespace {

namespace http = platform::http;
constexpr int64_t kSec = 1000000000;
constexpr int64_t kNow = 1781000000LL * kSec;

// A relay on loopback: canned answers per path, the Authorization each path saw.
class FakeRelay {
 public:
  struct Answer {
    Answer(int s = 200, std::string b = "", std::string l = "") : status(s), body(std::move(b)), location(std::move(l)) {}
    int status;
    std::string body;
    std::string location;
  };
  FakeRelay() {
    http::ServerOptions opts;
    opts.handler = [this](http::Request& req, http::ResponseWriter& w) {
      Answer a;
      {
        // The lock covers the bookkeeping and the copy of the answer alone; the reply is written
        // after it is released, so Set can swap the answer between requests.
        std::lock_guard lock(mu_);
        auth_[req.path] = req.header.Get("Authorization");
        hits_[req.path]++;
        auto it = answers_.find(req.path);
        if (it == answers_.end()) {
          a.status = 599;
        } else {
          a = it->second;
        }
      }
      if (!a.location.empty()) w.header().Set("Location", a.location);
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(a.status);
      (void)w.Write(a.body);
    };
    server_ = std::make_unique<http::Server>(opts);
    EXPECT_TRUE(server_->Start());
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  void Set(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  std::string AuthAt(const std::string& path) {
    std::lock_guard lock(mu_);
    return auth_[path];
  }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }

 private:
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, std::string> auth_;
  std::map<std::string, int> hits_;
  // Declared last and so destroyed first, before the maps and the mutex that its handler uses
  // through this.
  std::unique_ptr<http::Server> server_;
};

constexpr const char* kInfo = "/api/v2/deck/user/info";
constexpr const char* kStatus = "/api/status";

class RefreshTest : public ::testing::Test {
 protected:
  Cache Run(const std::string& base, const std::optional<Cache>& prev = std::nullopt) {
    return Refresh(NewRefreshContext(), client_, Source{base, "sk-key"}, prev, kNow);
  }
  // Shares the base and key that Run uses, so the fingerprints match and the values may be carried
  // over; 777 and a balance 100 seconds old are easy to tell from fresh results.
  Cache Previous(const std::string& base) {
    Cache c;
    c.Fingerprint = Source{base, "sk-key"}.Fingerprint();
    c.State = "ok";
    c.UpdatedAt = kNow - 100 * kSec;
    c.BalanceAt = kNow - 100 * kSec;
    c.Remaining = 777;
    c.display = Display{"CNY", 1000, 7, 0, ""};
    return c;
  }
  FakeRelay relay_;
  http::Client client_;
};

TEST_F(RefreshTest, BalanceAndDisplay) {
  relay_.Set(kInfo, {200, R"({"success":true,"message":"","data":{"remaining_quota":250000,"extra":1}})"});
  relay_.Set(kStatus, {200, R"({"data":{"quota_display_type":"CNY","quota_per_unit":500000,"usd_exchange_rate":7.1,
    "custom_currency_exchange_rate":2,"custom_currency_symbol":"€"}})"});
  // The info path is set without a prefix, so this passes only if the trailing slash and the /v1
  // are both taken off the base.
  Cache c = Run(relay_.URL() + "/v1/");
  EXPECT_EQ(c.State, "ok");
  EXPECT_EQ(c.Remaining, 250000);
  EXPECT_EQ(c.BalanceAt, kNow);
  EXPECT_EQ(c.UpdatedAt, kNow);
  EXPECT_EQ(c.display, (Display{"CNY", 500000, 7.1, 2, "€"}));
  EXPECT_EQ(c.Detail, "");
  EXPECT_EQ(relay_.AuthAt(kInfo), "Bearer sk-key");
  EXPECT_EQ(relay_.AuthAt(kStatus), "") << "the status call carries no key";
}

TEST_F(RefreshTest, BasePaths) {
  relay_.Set(std::string("/v1") + kInfo, {404, ""});
  relay_.Set(std::string("/v2") + kInfo, {404, ""});
  // Just one /v1 is removed, so /v1/v1 still asks under /v1, and /v2 is left as it is. The hit
  // counts prove which path was asked.
  EXPECT_EQ(Run(relay_.URL() + "/v1/v1").State, "unsupported");
  EXPECT_EQ(relay_.Hits(std::string("/v1") + kInfo), 1);
  EXPECT_EQ(Run(relay_.URL() + "/v2").State, "unsupported");
  EXPECT_EQ(relay_.Hits(std::string("/v2") + kInfo), 1);
}

TEST_F(RefreshTest, StatusDisplayKeptOrDefaulted) {
  relay_.Set(kInfo, {200, R"({"success":true,"data":{"remaining_quota":5}})"});
  // A quota_per_unit of 0 makes the reply unusable as a whole: TOKENS is not taken over either.
  // The previous display is kept, or the default one used when there is none.
  relay_.Set(kStatus, {200, R"({"data":{"quota_per_unit":0,"quota_display_type":"TOKENS"}})"});
  Cache prev = Previous(relay_.URL());
  EXPECT_EQ(Run(relay_.URL(), prev).display, prev.display);
  EXPECT_EQ(Run(relay_.URL()).display, DefaultDisplay());
  relay_.Set(kStatus, {500, "{}"});
  Cache c = Run(relay_.URL(), prev);
  EXPECT_EQ(c.State, "ok");
  EXPECT_EQ(c.display, prev.display);
}

// A message of spaces alone counts as absent, so Detail falls back to the HTTP status, as in "HTTP
// 403". In each row the old balance of 777 and its BalanceAt stay while UpdatedAt moves to kNow.
TEST_F(RefreshTest, OutcomeTable) {
  struct Case {
    const char* name;
    FakeRelay::Answer info;
    const char* state;
    std::string detail;
    bool carried;  // the previous balance survives
  } cases[] = {
      {"403 with a blank message", {403, R"({"message":"   "})"}, "auth", "HTTP 403", true},
      {"401 with a message", {401, R"({"success":false,"message":"invalid token"})"}, "auth", "invalid token", true},
      {"404", {404, "not json"}, "unsupported", "", true},
      {"refused", {200, R"({"success":false,"message":"quota locked"})"}, "error", "quota locked", true},
      {"refused without message", {200, R"({"success":false})"}, "error", "HTTP 200", true},
      {"other status", {502, "<html>"}, "error", "HTTP 502", true},
  };
  for (const auto& c : cases) {
    relay_.Set(kInfo, c.info);
    Cache prev = Previous(relay_.URL());
    Cache got = Run(relay_.URL(), prev);
    EXPECT_EQ(got.State, c.state) << c.name;
    EXPECT_EQ(got.Detail, c.detail) << c.name;
    EXPECT_EQ(got.Remaining, 777) << c.name;
    EXPECT_EQ(got.BalanceAt, prev.BalanceAt) << c.name;
    EXPECT_EQ(got.UpdatedAt, kNow) << c.name;
  }
  relay_.Set(kInfo, {200, "{broken"});
  Cache bad = Run(relay_.URL());
  EXPECT_EQ(bad.State, "error");
  EXPECT_EQ(bad.Detail.rfind("decode " + relay_.URL() + kInfo + ": ", 0), 0u) << bad.Detail;
}

TEST_F(RefreshTest, NewFingerprintStartsEmpty) {
  relay_.Set(kInfo, {401, "{}"});
  // The previous cache belongs to another base, so its fingerprint differs and neither the balance
  // nor the display is taken from it.
  Cache prev = Previous("https://other.example");
  Cache got = Run(relay_.URL(), prev);
  EXPECT_EQ(got.Remaining, 0);
  EXPECT_EQ(got.BalanceAt, kZeroTime);
  EXPECT_EQ(got.display, Display{});
}

TEST_F(RefreshTest, BearerNeverCrossesToAnotherHost) {
  FakeRelay other;
  other.Set(kInfo, {200, R"({"success":true,"data":{"remaining_quota":9}})"});
  relay_.Set(kInfo, {302, "", other.URL() + kInfo});
  Cache c = Run(relay_.URL());
  EXPECT_EQ(c.State, "ok");
  EXPECT_EQ(c.Remaining, 9);
  EXPECT_EQ(relay_.AuthAt(kInfo), "Bearer sk-key");
  EXPECT_EQ(other.AuthAt(kInfo), "") << "the key went to another host";
  // On the same host the key follows.
  relay_.Set("/moved", {200, R"({"success":true,"data":{"remaining_quota":3}})"});
  relay_.Set(kInfo, {307, "", "/moved"});
  EXPECT_EQ(Run(relay_.URL()).Remaining, 3);
  EXPECT_EQ(relay_.AuthAt("/moved"), "Bearer sk-key");
}

TEST_F(RefreshTest, TransportFailureAndStore) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/d/statusline-cache.json";
  // Nothing listens on a port a closed server held.
  std::string dead;
  {
    FakeRelay gone;
    dead = gone.URL();
  }
  auto r = RefreshAndStore(NewRefreshContext(), client_, path, Source{dead, "k"}, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(std::string(r.error().what()).rfind("statusline refresh: error: ", 0), 0u) << r.error().what();
  auto saved = LoadCache(path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->State, "error");

  relay_.Set(kInfo, {404, ""});
  // "unsupported" is returned as a success, unlike the states before and after it.
  EXPECT_TRUE(RefreshAndStore(NewRefreshContext(), client_, path, Source{relay_.URL(), "k"}, kNow));
  EXPECT_EQ(LoadCache(path)->State, "unsupported");
  relay_.Set(kInfo, {401, R"({"message":"nope"})"});
  r = RefreshAndStore(NewRefreshContext(), client_, path, Source{relay_.URL(), "k"}, kNow);
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error().what(), "statusline refresh: auth: nope");
  EXPECT_EQ(LoadCache(path)->State, "auth");
}

TEST_F(RefreshTest, DeadlineBoundsTheRequest) {
  relay_.Set(kInfo, {200, "{}"});
  RefreshContext ctx = NewRefreshContext();
  // The deadline has already passed, so the refresh must fail before it sends anything; the zero
  // hit count shows that.
  ctx.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  Cache c = Refresh(ctx, client_, Source{relay_.URL(), "k"}, std::nullopt, kNow);
  EXPECT_EQ(c.State, "error");
  EXPECT_NE(c.Detail.find("deadline"), std::string::npos) << c.Detail;
  EXPECT_EQ(relay_.Hits(kInfo), 0);
}

}  // namespace
}  // namespace deck::statusline
