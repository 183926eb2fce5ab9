#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/gateway/register.h"
#include "app/services.h"
#include "base/fmt.h"
#include "base/testutil.h"
#include "platform/http/server.h"

namespace deck::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace http = platform::http;

// A chat upstream on loopback with one canned answer; it keeps the requests it saw.
class ChatUpstream {
 public:
  ChatUpstream(int status, std::string body) : status_(status), body_(std::move(body)) {
    http::ServerOptions opt;
    opt.handler = [this](http::Request& req, http::ResponseWriter& w) {
      auto in = req.ReadBody(1 << 20);
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.path, req.header.Get("Authorization"), in ? *in : std::string()});
      }
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(status_);
      (void)w.Write(body_);
    };
    server_ = std::make_unique<http::Server>(std::move(opt));
    EXPECT_TRUE(server_->Start());
  }
  ~ChatUpstream() { (void)server_->Shutdown(2s); }
  std::string Base() const { return "http://" + server_->Addr(); }
  struct Seen {
    std::string path, auth, body;
  };
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  int status_;
  std::string body_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::unique_ptr<http::Server> server_;
};

const std::string kAnswer = R"({"id":"c1","object":"chat.completion","model":"trial-model",
  "choices":[{"index":0,"message":{"role":"assistant","content":"  pong  "},"finish_reason":"stop"}],
  "usage":{"prompt_tokens":5,"completion_tokens":1,"total_tokens":6}})";

class GatewayTrialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::FILE* sink = std::fopen("/dev/null", "w");
    app_ = App::NewAppIn(dir_.path(), "1.2.3", sink);
    std::fclose(sink);
    SetCore(&app_->services());
    ASSERT_TRUE(RegisterGatewayBindings(table_));
  }
  void TearDown() override {
    if (app_->services().gatewaySrv) (void)app_->services().gatewaySrv->Stop();
    app_.reset();
    SetCore(nullptr);
  }
  // The upstream in the endpoint settings, with a default model when given.
  void SetUpstream(const std::string& url, const std::string& model = "") {
    auto s = app_->services().proxyMgr->GetSettings();
    s.APIEndpoint = url;
    s.APIKey = "sk-up";
    s.Model = model;
    ASSERT_TRUE(app_->services().proxyMgr->SaveSettings(s));
  }
  void StartOnFreePort() {
    http::ServerOptions o;
    o.handler = [](http::Request&, http::ResponseWriter&) {};
    http::Server probe(o);
    ASSERT_TRUE(probe.Listen());
    const int port = probe.Port();
    (void)probe.Shutdown(100ms);
    ASSERT_TRUE(table_.Call("SaveGatewayConfig", Json::array({Json{{"port", port}}})));
    auto r = table_.Call("StartGateway", Json::array());
    ASSERT_TRUE(r) << r.error().message();
  }
  void Connect(const std::string& id) { ASSERT_TRUE(app_->services().appRegistry->SetConnected(id, true)); }
  Json Send(const std::string& model) {
    auto r = table_.Call("SendGatewayTestRequest", Json::array({model}));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Json();
  }

  testutil::TempDir dir_{"gateway-trial"};
  std::unique_ptr<App> app_;
  bind::BindingTable table_;
};

TEST_F(GatewayTrialTest, AnsweredThroughTheGatewayWithTheConnectedToolsToken) {
  ChatUpstream up(200, kAnswer);
  SetUpstream(up.Base());
  StartOnFreePort();
  Connect("codex");
  const std::string token = app_->services().appRegistry->Get("codex")->token;

  Json r = Send(" trial-model ");
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["code"], "");
  EXPECT_EQ(r["appId"], "codex");
  EXPECT_EQ(r["model"], "trial-model");
  EXPECT_EQ(r["statusCode"], 200);
  EXPECT_EQ(r["reply"], "pong");
  EXPECT_GE(r["latencyMs"].get<int64_t>(), 0);

  // The gateway took the app's token and sent the upstream its own key.
  auto seen = up.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].auth, "Bearer sk-up");
  EXPECT_NE(seen[0].auth, "Bearer " + token);
  EXPECT_EQ(Json::parse(seen[0].body)["model"], "trial-model");
  // It counts as the tool's request of today, as any other would (booked
  // just after the answer went out).
  auto& meter = *app_->services().meterStore;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (meter.TodaySummary().TotalCalls == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(meter.TodaySummary().TotalCalls, 1);
  ASSERT_EQ(meter.RecentRecords(1).size(), 1u);
  EXPECT_EQ(meter.RecentRecords(1)[0].AppID, "codex");
}

TEST_F(GatewayTrialTest, TheToolsModelIsUsedWhenNoneIsGiven) {
  ChatUpstream up(200, kAnswer);
  SetUpstream(up.Base(), "default-model");
  StartOnFreePort();
  Connect("claude");
  Json r = Send("");
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["model"], "default-model");
  ASSERT_EQ(up.Requests().size(), 1u);
  EXPECT_EQ(Json::parse(up.Requests()[0].body)["model"], "default-model");
}

TEST_F(GatewayTrialTest, RefusalsSayWhatIsMissingAndSendNothing) {
  ChatUpstream up(200, kAnswer);
  SetUpstream(up.Base());
  struct Case {
    std::string name;
    bool start, connect;
    std::string model, code;
  };
  for (const Case& c : {Case{"stopped", false, true, "m", "not_running"}, Case{"no app", true, false, "m", "no_app"},
                        Case{"no model", true, true, "  ", "no_model"}}) {
    SCOPED_TRACE(c.name);
    auto& gw = *app_->services().gatewaySrv;
    if (c.start && !gw.Status().Running) StartOnFreePort();
    if (!c.start && gw.Status().Running) {
      ASSERT_TRUE(gw.Stop());
    }
    ASSERT_TRUE(app_->services().appRegistry->SetConnected("claude", c.connect));
    Json r = Send(c.model);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["code"], c.code);
    EXPECT_NE(r["error"], "");
  }
  EXPECT_TRUE(up.Requests().empty());
}

// What the gateway answered is what the page shows: its status and its error's message.
TEST_F(GatewayTrialTest, ARefusalCarriesTheGatewaysStatusAndMessage) {
  ChatUpstream up(401, R"({"error":{"message":"bad key for trial","type":"auth"}})");
  SetUpstream(up.Base());
  StartOnFreePort();
  Connect("claude");
  Json r = Send("m");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["code"], "refused");
  EXPECT_EQ(r["statusCode"], 502);
  EXPECT_NE(r["error"].get<std::string>().find("(last status: 401)"), std::string::npos) << r.dump();
  EXPECT_EQ(r["error"].get<std::string>().find('{'), std::string::npos) << r.dump();
  EXPECT_EQ(r["reply"], "");
  EXPECT_EQ(up.Requests().size(), 1u);
}

}  // namespace
}  // namespace deck::app
