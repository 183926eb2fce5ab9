// The rig the request-road tests share: a registered app, a metering store,
// a Server wired to a loopback upstream with the standard auth hooks and
// roads, the routes' mux, and a helper that sends it one request.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "appreg/appreg.h"
#include "base/testutil.h"
#include "gateway/appauth.h"
#include "gateway/auth.h"
#include "gateway/errors.h"
#include "gateway/fake_upstream_test.h"
#include "gateway/route.h"
#include "gateway/routes.h"
#include "gateway/server.h"
#include "gateway/testenv_test.h"
#include "gateway/upstream.h"
#include "metering/metering.h"
#include "obs/obs.h"
#include "platform/http/server.h"

namespace deck::gateway::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RoadSetup {
  std::string appName = "probe";
  std::string meterDir;  // below the temporary folder; "" is the folder itself
  std::string upstreamPath = "/v1/";  // appended to the fake upstream's address
  std::string upstreamKey = "sk-up";
  bool instantBackoff = false;  // retries back off without waiting
};

class RoadFixture : public ::testing::Test {
 protected:
  explicit RoadFixture(RoadSetup setup = {}) : setup_(std::move(setup)) {}

  void SetUp() override {
    env_.Use("u");
    if (setup_.instantBackoff) {
      savedTimings_ = upstreamTimings();
      upstreamTimings().sleep = [](const std::stop_token&, std::chrono::nanoseconds) -> Result<void> { return {}; };
    }
    opened_ = appreg::NewRegistry(dir_.path());
    auto app = opened_.registry->Register(setup_.appName, "", "");
    ASSERT_TRUE(app);
    app_ = *app;
    const std::string meterDir = setup_.meterDir.empty() ? dir_.path() : dir_.path() + "/" + setup_.meterDir;
    auto store = metering::NewStore(meterDir, {.timer_period = std::chrono::milliseconds(0)});
    ASSERT_TRUE(store);
    meter_ = std::move(*store);
    srv_ = Server::NewServer(dir_.path(), opened_.registry.get(), meter_.get());
    srv_->SetAuthHooks(authHooks());
    srv_->SetRoadHandlers(roads());
    srv_->SetRequestHook([this](const RequestSignal& s) {
      std::lock_guard l(sigMu_);
      signals_.push_back(s);
    });
    ASSERT_TRUE(srv_->UpdateUpstream(up_.url() + setup_.upstreamPath, setup_.upstreamKey));
    mux_ = registerRoutes(*srv_);
  }
  void TearDown() override {
    srv_.reset();
    if (savedTimings_) upstreamTimings() = *savedTimings_;
  }

  virtual AuthHooks authHooks() {
    return AuthHooks{.extractClientToken = extractClientToken,
                     .isGeminiPath = isGeminiPath,
                     .writeOpenAIError = writeOpenAIError,
                     .writeGeminiError = writeGeminiError,
                     .generateRequestID = generateRequestID};
  }
  virtual RoadHandlers roads() { return DefaultRoads(*srv_); }

  // A request as a client on loopback sends it; the headers are set in order.
  static platform::http::Request NewRequest(std::string method, const std::string& target, std::string body,
                                            const Headers& headers = {}) {
    platform::http::Request req;
    req.method = std::move(method);
    req.target = target;
    const auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.host = "127.0.0.1";
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    req.SetBody(std::move(body));
    return req;
  }
  platform::http::ResponseRecorder Serve(platform::http::Request& req) {
    platform::http::ResponseRecorder w;
    mux_(req, w);
    return w;
  }
  platform::http::ResponseRecorder Send(std::string method, const std::string& target, std::string body,
                                        const Headers& headers = {}) {
    auto req = NewRequest(std::move(method), target, std::move(body), headers);
    return Serve(req);
  }
  // The client's bearer token and a JSON body, then the test's own headers.
  Headers bearerJSON(const Headers& extra = {}) const {
    Headers h = {{"Authorization", "Bearer " + app_.token}, {"Content-Type", "application/json"}};
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  }

  std::vector<metering::Record> records() { return meter_->RecentRecords(50); }
  std::vector<RequestSignal> signals() {
    std::lock_guard l(sigMu_);
    return signals_;
  }

  RoadSetup setup_;
  std::optional<UpstreamTimings> savedTimings_;
  UserEnv env_;
  testutil::TempDir dir_;
  Upstream up_;
  appreg::Opened opened_;
  appreg::App app_;
  std::unique_ptr<metering::Store> meter_;
  std::unique_ptr<Server> srv_;
  platform::http::ServeMux mux_;
  std::mutex sigMu_;
  std::vector<RequestSignal> signals_;
};

// A channel router that always offers the same channels and remembers what
// it was asked and told.
class PickRouter final : public RelayRouter {
 public:
  PickRouter(std::vector<relay::RelayEndpoint> ordered, std::string matchedBy)
      : ordered_(std::move(ordered)), matchedBy_(std::move(matchedBy)) {}
  // One channel at url.
  static std::shared_ptr<PickRouter> One(std::string url, std::string id, std::string name, std::string key,
                                         std::string matchedBy) {
    relay::RelayEndpoint ep;
    ep.ID = std::move(id);
    ep.Name = std::move(name);
    ep.URL = std::move(url);
    ep.APIKey = std::move(key);
    return std::make_shared<PickRouter>(std::vector<relay::RelayEndpoint>{ep}, std::move(matchedBy));
  }
  bool IsActive() const override { return true; }
  Result<relay::PickResult> Pick(std::string_view tool, const relay::PickHint& hint) override {
    std::lock_guard l(mu);
    tools.emplace_back(tool);
    hints.push_back(hint);
    relay::PickResult r;
    r.Ordered = ordered_;
    r.MatchedBy = matchedBy_;
    return r;
  }
  void ReportUsage(std::string_view, std::string_view ref, const relay::UsageInfo&) override {
    std::lock_guard l(mu);
    reported.emplace_back(ref);
  }
  void ForgetSession(std::string_view, std::string_view) override {}

  std::mutex mu;
  std::vector<std::string> tools;
  std::vector<relay::PickHint> hints;
  std::vector<std::string> reported;

 private:
  std::vector<relay::RelayEndpoint> ordered_;
  std::string matchedBy_;
};

// Keeps every request observation handed to the recorder.
class CaptureRecorder final : public obs::Recorder {
 public:
  void RecordRequest(const obs::RequestObservation& o) override {
    std::lock_guard l(mu);
    seen.push_back(o);
  }
  std::mutex mu;
  std::vector<obs::RequestObservation> seen;
};

}  // namespace deck::gateway::testing
