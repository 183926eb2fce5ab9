// Shared fixture of the router's tests: a channel store in a temporary data
// folder with see-through sealing, a breaker and a router on one fake clock.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/testutil.h"
#include "relay/router.h"

namespace deck::relay {

class RouterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    data_ = tmp_.path() + "/data";
    now_ = Time::FromUnix(1800000000);
    OpenStore();
    breaker_ = std::make_shared<CircuitBreaker>(3, std::chrono::seconds(30), [this] { return now_; });
    Reopen();
  }

  void OpenStore() {
    StoreOptions o;
    o.seal = [](std::string_view s) -> Result<std::string> { return "plain:" + std::string(s); };
    o.open = [](std::string_view s) -> Result<std::string> {
      std::string v(s);
      return v.rfind("plain:", 0) == 0 ? v.substr(6) : v;
    };
    auto s = NewStore(data_, std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }

  void Reopen() {
    RouterOptions o;
    o.now = [this] { return now_; };
    o.loc = Zone::Fixed(8 * 3600);
    // Most tests route with the hosted channel signed in, as a signed-in user would.
    o.hostedSignedIn = [this] { return hostedSignedIn_; };
    auto built = NewRouter(data_, store_.get(), breaker_, std::move(o));
    ASSERT_TRUE(built.router);
    loadError_ = built.error;
    router_ = std::move(built.router);
  }

  void AddChannel(const std::string& id, const std::string& name, const std::string& prefix = "",
                  std::vector<std::string> keys = {"sk-one"}) {
    RelayEndpoint e;
    e.ID = id;
    e.Name = name;
    e.Kind = "custom";
    e.URL = "https://" + id + ".example.com/v1";
    if (!keys.empty()) e.APIKey = keys[0];
    for (size_t i = 1; i < keys.size(); ++i) e.ExtraKeys.push_back(keys[i]);
    e.ServesOnlyModelPrefix = prefix;
    ASSERT_TRUE(store_->SaveEndpoint(e));
  }

  // Rests the whole channel for `secs` seconds from now.
  void Rest(const std::string& id, int secs) {
    Failure f;
    f.Kind = std::string(kKindRateLimited);
    f.Scope = std::string(kScopeEndpoint);
    f.RetryAfter = std::chrono::seconds(secs);
    breaker_->Report(id, "", "", f);
  }

  static Rule Prefer(std::string name, std::string id) {
    Rule r;
    r.Name = std::move(name);
    r.PreferEndpointID = std::move(id);
    return r;
  }
  static Rule Pause(std::string name, std::string id) {
    Rule r;
    r.Name = std::move(name);
    r.PauseEndpointID = std::move(id);
    r.MatchTool = "claude";  // a pause needs a condition
    return r;
  }

  static PickHint H(std::string model, int64_t tokens = 0, std::string session = "") {
    PickHint h;
    h.Model = std::move(model);
    h.EstimatedInputTokens = tokens;
    h.SessionKey = std::move(session);
    return h;
  }

  static std::vector<std::string> IDs(const std::vector<RelayEndpoint>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.ID);
    return out;
  }

  std::string RulesPath() const { return data_ + "/relay-rules.yaml"; }

  testutil::TempDir tmp_;
  std::string data_;
  Time now_;
  std::unique_ptr<Store> store_;
  std::shared_ptr<CircuitBreaker> breaker_;
  std::unique_ptr<Router> router_;
  std::optional<Error> loadError_;
  bool hostedSignedIn_ = true;
};

}  // namespace deck::relay
