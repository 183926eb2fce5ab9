#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/providers/register.h"
#include "app/neighbours.h"
#include "app/services.h"
#include "base/files.h"
#include "base/testutil.h"
#include "platform/http/server.h"

namespace deck::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace http = platform::http;

template <class F>
bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class RecordedEvents final : public platform::shell::EventBus {
 public:
  void Emit(const std::string& name, const Json& data) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(name, data);
  }
  std::function<void()> On(const std::string& name, platform::shell::EventCallback cb) override {
    std::lock_guard lock(mu_);
    listeners_.emplace_back(name, std::move(cb));
    return [] {};
  }
  void PageEmits(const std::string& name) {
    std::vector<platform::shell::EventCallback> hit;
    {
      std::lock_guard lock(mu_);
      for (auto& [n, cb] : listeners_) {
        if (n == name) hit.push_back(cb);
      }
    }
    for (auto& cb : hit) cb(Json());
  }
  std::vector<Json> Named(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (auto& [n, d] : events_) {
      if (n == name) out.push_back(d);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<std::pair<std::string, platform::shell::EventCallback>> listeners_;
};

// A relay on loopback: lists two models and answers chat requests with a
// model name of its choosing.
class FakeRelay {
 public:
  FakeRelay() {
    http::ServerOptions opt;
    opt.handler = [](http::Request& req, http::ResponseWriter& w) {
      w.header().Set("Content-Type", "application/json");
      if (req.path == "/v1/models") {
        if (req.header.Get("Authorization") != "Bearer relay-key") {
          w.WriteHeader(401);
          return;
        }
        (void)w.Write(R"({"data":[{"id":"claude-sonnet-5-5"},{"id":"gpt-4"}]})");
        return;
      }
      auto body = Json::parse(req.ReadBody(1 << 20).value_or("{}"), nullptr, false);
      const std::string model = body.value("model", "");
      // Serves a dated name for the one and a cheaper model for the other.
      (void)w.Write(Json{{"model", model == "gpt-4" ? "gpt-4o-mini" : model + "-20261001"}}.dump());
    };
    server_ = std::make_unique<http::Server>(std::move(opt));
    EXPECT_TRUE(server_->Start());
  }
  ~FakeRelay() { (void)server_->Shutdown(2s); }
  std::string Base() const { return "http://" + server_->Addr() + "/v1"; }

 private:
  std::unique_ptr<http::Server> server_;
};

class ModelCheckBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    std::FILE* sink = std::fopen("/dev/null", "w");
    app_ = App::NewAppIn(dir_.path(), "1.2.3", sink);
    std::fclose(sink);
    SetCore(&app_->services());
    ASSERT_TRUE(RegisterProvidersBindings(table_));
  }
  void TearDown() override {
    SetNeighbours({});
    app_.reset();
    SetCore(nullptr);
  }

  void StartWindow() {
    app_->Startup(platform::shell::WindowContext{nullptr, events_, nullptr});
    events_->PageEmits("frontend:ready");
  }

  Result<Json> Call(std::string_view method, Json args) { return table_.Call(method, args); }

  testutil::TempDir dir_{"model-checks"};
  std::unique_ptr<App> app_;
  std::shared_ptr<RecordedEvents> events_ = std::make_shared<RecordedEvents>();
  bind::BindingTable table_;
};

TEST_F(ModelCheckBindingsTest, HealthThenAuthenticityOverChannelsAndCustomProviders) {
  FakeRelay relay;
  Neighbours n;
  n.relayEndpoints = [&] {
    return std::vector<RelayEndpointView>{{"r1", "Relay One", relay.Base(), "relay-key", ""},
                                          {"r2", "No address", "", "k", ""}};
  };
  SetNeighbours(n);
  provider::CustomProvider p;
  p.Name = "Mine";
  p.BaseURL = relay.Base();
  p.APIKey = "wrong-key";
  p.DefaultModels = {"claude-opus-9"};
  auto saved = Core().customProviderStore->Save(p);
  ASSERT_TRUE(saved) << saved.error().message();
  StartWindow();

  ASSERT_TRUE(Call("RunModelHealthCheck", Json::array({true})));
  ASSERT_TRUE(Eventually([&] { return !events_->Named("model:test:done").empty(); }));
  const auto progress = events_->Named("model:test:progress");
  ASSERT_EQ(progress.size(), 2u);
  const Json done = events_->Named("model:test:done")[0];
  ASSERT_EQ(done.size(), 2u);
  Json relay_result, custom_result;
  for (const auto& r : done) (r["providerId"] == "relay:r1" ? relay_result : custom_result) = r;
  EXPECT_EQ(relay_result["status"], "ok");
  EXPECT_EQ(relay_result["models"], Json::array({"claude-sonnet-5-5", "gpt-4"}));
  EXPECT_EQ(custom_result["providerId"], "custom:" + saved->ID);
  EXPECT_EQ(custom_result["status"], "auth");

  const std::string cache = JoinPath(dir_.path(), "model-health-cache.json");
  auto text = ReadFile(cache);
  ASSERT_TRUE(text);
  EXPECT_EQ(Json::parse(*text), done);
  EXPECT_NE(text->find("\n  {"), std::string::npos);  // two-space indentation
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto last = Call("GetLastHealthCheckResults", Json::array());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), 2u);

  // The channel's models come from the health run; the provider's are its own.
  ASSERT_TRUE(Call("RunModelAuthCheck", Json::array({true})));
  ASSERT_TRUE(Eventually([&] { return !events_->Named("model:auth:done").empty(); }));
  const Json auth = events_->Named("model:auth:done")[0];
  ASSERT_EQ(auth.size(), 3u);
  EXPECT_EQ(events_->Named("model:auth:progress").size(), 3u);
  EXPECT_EQ(auth[0]["requestedModel"], "claude-sonnet-5-5");
  EXPECT_EQ(auth[0]["reportedModel"], "claude-sonnet-5-5-20261001");
  EXPECT_EQ(auth[0]["verdict"], "match");
  EXPECT_EQ(auth[1]["requestedModel"], "gpt-4");
  EXPECT_EQ(auth[1]["reportedModel"], "gpt-4o-mini");
  EXPECT_EQ(auth[1]["verdict"], "mismatch");
  EXPECT_EQ(auth[2]["providerId"], "custom:" + saved->ID);
  EXPECT_EQ(auth[2]["verdict"], "match");
  auto last_auth = Call("GetLastModelAuthResults", Json::array());
  ASSERT_TRUE(last_auth);
  EXPECT_EQ(last_auth->size(), 3u);
}

TEST_F(ModelCheckBindingsTest, NothingToProbeAndDamagedCaches) {
  StartWindow();
  ASSERT_TRUE(Call("RunModelHealthCheck", Json::array({false})));
  ASSERT_EQ(events_->Named("model:test:done").size(), 1u);
  EXPECT_EQ(events_->Named("model:test:done")[0], Json::array());
  ASSERT_TRUE(Call("RunModelAuthCheck", Json::array({true})));  // the provider store is empty
  ASSERT_EQ(events_->Named("model:auth:done").size(), 1u);
  EXPECT_EQ(events_->Named("model:auth:done")[0], Json::array());

  std::ofstream(JoinPath(dir_.path(), "model-health-cache.json")) << "[{broken";
  EXPECT_EQ(*Call("GetLastHealthCheckResults", Json::array()), Json::array());
  EXPECT_EQ(*Call("GetLastModelAuthResults", Json::array()), Json::array());

  app_->services().modelTester.reset();
  auto r = Call("RunModelHealthCheck", Json::array({true}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "model tester not initialized");
}

}  // namespace
}  // namespace deck::app
