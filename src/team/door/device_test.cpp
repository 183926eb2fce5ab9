// Devices on the door: the refusal table, what an enrolment and a heartbeat
// hand to the team service, the body and fingerprint limits, and the
// allowance enrolments share with invite claims.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fmt.h"
#include "base/json.h"
#include "team/door/door.h"

namespace deck::team::door {
namespace {

using namespace std::chrono_literals;

class deviceBackend final : public teamapi::DoorBackend {
 public:
  Result<teamapi::DeviceEnrollResult> enrollAnswer = Fail(Error("unset"));
  Result<void> beatAnswer;
  std::vector<teamapi::DeviceEnrollRequest> enrolls;
  std::vector<teamapi::DeviceHeartbeatRequest> beats;

  std::string EngineURL() const override { return "http://127.0.0.1:1"; }
  Result<teamapi::DeviceEnrollResult> EnrollDevice(const Context&, const teamapi::DeviceEnrollRequest& req) override {
    enrolls.push_back(req);
    return enrollAnswer;
  }
  std::pair<bool, std::string> Gate() const override { return {false, ""}; }
  Result<void> HeartbeatDevice(const Context&, const teamapi::DeviceHeartbeatRequest& req) override {
    beats.push_back(req);
    return beatAnswer;
  }
  Result<teamapi::JoinResult> Join(const Context&, const teamapi::JoinRequest&) override { return Fail(teamapi::ErrLinkFull()); }
  Result<teamapi::PublicInfo> LinkInfo(std::string_view) override { return teamapi::PublicInfo{}; }
  std::optional<int64_t> LookupKey(std::string_view) const override { return std::nullopt; }
  teamapi::PublicInfo PublicInfo() const override { return {}; }
  void Touch(int64_t, const Time&) override {}
};

struct DeviceDoor : ::testing::Test {
  std::shared_ptr<deviceBackend> backend = std::make_shared<deviceBackend>();
  Time now = Time::FromUnix(1700000000);
  std::unique_ptr<Server> srv;

  void SetUp() override {
    teamapi::DeviceEnrollResult res;
    res.DeviceID = "0123456789abcdef01234567";
    res.DeviceSecret = "s3cret";
    res.TeamName = "猎户座";
    res.BaseURL = "http://127.0.0.1:19290";
    res.Key = "sk-abc";
    res.Models = {"m1"};
    res.QuotaUSD = 0.5;
    backend->enrollAnswer = res;
    Options o;
    o.Backend = backend;
    o.Addr = "127.0.0.1:0";
    o.Now = [this] { return now; };
    auto s = Server::New(std::move(o));
    ASSERT_TRUE(s) << s.error().what();
    srv = std::move(*s);
  }
  http::ResponseRecorder serve(std::string method, std::string path, std::string body, std::string peer = "192.0.2.7:5555",
                               std::string host = "127.0.0.1:19290") {
    http::Request r;
    r.method = std::move(method);
    r.path = path;
    r.target = path;
    r.remote_addr = std::move(peer);
    r.host = host;
    r.header.Set("Host", host);
    r.header.Set("Content-Type", "application/json");
    r.SetBody(std::move(body));
    http::ResponseRecorder w;
    srv->serveHTTP(r, w);
    return w;
  }
  http::ResponseRecorder enroll(std::string body, std::string peer = "192.0.2.7:5555", std::string host = "127.0.0.1:19290") {
    return serve("POST", "/device/enroll", std::move(body), std::move(peer), std::move(host));
  }
  static std::string enrollBody(const std::string& fingerprint) {
    return Json{{"token", "tok"}, {"class", "esp32"}, {"fingerprint", fingerprint}, {"nickname", ""}}.dump();
  }
  static Json json(const http::ResponseRecorder& w) {
    auto j = json::Unmarshal(w.body());
    EXPECT_TRUE(j) << w.body();
    return j ? *j : Json();
  }
};

TEST(DeviceErrors, EachErrorItsAnswer) {
  struct {
    Error err;
    int status;
    std::string type, code, message;
    bool en;
  } cases[] = {
      {teamapi::ErrEnrollExpired(), 410, "invalid_request_error", "enroll_expired", "报名码已过期。下一步:请队长在「小队终端」重新签发", false},
      {teamapi::ErrEnrollCodeInvalid(), 400, "invalid_request_error", "enroll_bad", "报名码无效或已用过。下一步:请队长重新签发", false},
      {teamapi::ErrDeviceNotFound(), 404, "invalid_request_error", "device_not_found", "找不到这台终端。下一步:重新报名", false},
      {teamapi::ErrDeviceRevoked(), 403, "permission_error", "device_revoked", "终端已被队长吊销。下一步:联系队长", false},
      {teamapi::ErrDeviceAuth(), 401, "authentication_error", "device_auth", "终端凭证不正确。下一步:检查 deviceSecret 或重新报名", false},
      {teamapi::ErrLinkNotFound(), 404, "invalid_request_error", "link_not_found", mapJoinError(teamapi::ErrLinkNotFound()).zh, true},
      {teamapi::ErrLinkExpired(), 410, "invalid_request_error", "link_expired", mapJoinError(teamapi::ErrLinkExpired()).zh, true},
      {teamapi::ErrKicked(), 403, "invalid_request_error", "member_kicked", mapJoinError(teamapi::ErrKicked()).zh, true},
      {teamapi::ErrLinkFull(), 409, "invalid_request_error", "link_full", mapJoinError(teamapi::ErrLinkFull()).zh, true},
      {teamapi::ErrTeamPaused(), 503, "invalid_request_error", "team_paused", mapJoinError(teamapi::ErrTeamPaused()).zh, true},
      {teamapi::ErrTooFrequent(), 429, "invalid_request_error", "join_throttled", "领取太频繁。下一步:一小时后再试,或直接联系队长", true},
      {Errorf("取回终端 key 失败:%w", teamapi::ErrEngineNotReady()), 503, "invalid_request_error", "engine_not_ready",
       mapJoinError(teamapi::ErrEngineNotReady()).zh, true},
      {Errorf("wrapped twice: %w", Errorf("%w", teamapi::ErrDeviceRevoked())), 403, "permission_error", "device_revoked",
       "终端已被队长吊销。下一步:联系队长", false},
      {Error("报名后找不到对应队员。下一步:重试报名或检查引擎"), 502, "server_error", "device_failed",
       "终端操作失败。下一步:稍后重试;仍失败请队长查看 Deck 日志", false},
      // Same text, other identity: not the team's value.
      {Error("终端凭证不正确"), 502, "server_error", "device_failed", "终端操作失败。下一步:稍后重试;仍失败请队长查看 Deck 日志", false},
  };
  for (const auto& c : cases) {
    http::ResponseRecorder w;
    writeDeviceError(w, c.err);
    EXPECT_EQ(w.code(), c.status) << c.err.message();
    auto j = json::Unmarshal(w.body());
    ASSERT_TRUE(j) << w.body();
    EXPECT_EQ((*j)["error"]["type"], c.type) << c.err.message();
    EXPECT_EQ((*j)["error"]["code"], c.code) << c.err.message();
    EXPECT_EQ((*j)["error"]["message"], c.message) << c.err.message();
    EXPECT_EQ(j->contains("en"), c.en) << c.err.message();
    if (c.en) {
      EXPECT_EQ((*j)["en"], mapJoinError(c.err).en);
    }
    EXPECT_EQ(w.result_header().Get("Cache-Control"), "no-store");
  }
}

TEST_F(DeviceDoor, EnrolmentHandsTheServiceWhatWasSent) {
  auto w = enroll(R"({"token":"  tok ","Class":"ESP8266","fingerprint":"  aa:bb  ","nickname":" 板子 ","extra":[1,2]}  trailing bytes)",
                  "198.51.100.9:4000");
  ASSERT_EQ(w.code(), 200) << w.body();
  ASSERT_EQ(backend->enrolls.size(), 1u);
  const auto& req = backend->enrolls[0];
  EXPECT_EQ(req.Token, "  tok ");
  EXPECT_EQ(req.Class, "ESP8266");
  EXPECT_EQ(req.Fingerprint, "aa:bb");
  EXPECT_EQ(req.Nickname, " 板子 ");
  EXPECT_EQ(req.IP, "198.51.100.9");
  EXPECT_EQ(req.BaseURL, "http://127.0.0.1:19290");
  EXPECT_EQ(w.result_header().Get("Content-Type"), "application/json; charset=utf-8");
  const Json answer = json(w);
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceId", "deviceSecret", "teamName", "message", "baseUrl", "key", "models", "quotaUsd",
                                            "reclaimed"}));
  EXPECT_EQ(answer["deviceSecret"], "s3cret");

  backend->enrollAnswer = Fail(teamapi::ErrEnrollExpired());
  auto expired = enroll(enrollBody("fp"), "198.51.100.10:4000");
  EXPECT_EQ(expired.code(), 410);
  EXPECT_EQ(json(expired)["error"]["code"], "enroll_expired");
}

TEST_F(DeviceDoor, EnrolmentRefusals) {
  const std::string han256 = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += "指";
    return s;
  }();
  auto padded = [](size_t size) {
    std::string b = enrollBody("fp");
    b.insert(b.size() - 1, ",\"pad\":\"" + std::string(size - b.size() - 9, 'x') + "\"");
    EXPECT_EQ(b.size(), size);
    return b;
  };
  struct {
    const char* what;
    std::string method, body;
    int status;
    std::string code;
    bool reachesService;
  } cases[] = {
      {"GET", "GET", "", 405, "method_not_allowed", false},
      {"empty body", "POST", "", 400, "bad_request", false},
      {"not JSON", "POST", "token=1", 400, "bad_request", false},
      {"an array", "POST", "[1]", 400, "bad_request", false},
      {"a number for the token", "POST", R"({"token":1,"fingerprint":"fp"})", 400, "bad_request", false},
      {"invalid UTF-8", "POST", "{\"token\":\"t\",\"fingerprint\":\"f\xff\"}", 400, "bad_request", false},
      {"8193 bytes", "POST", padded(8193), 400, "bad_request", false},
      {"8192 bytes", "POST", padded(8192), 200, "", true},
      {"null", "POST", "null", 400, "fingerprint_required", false},
      {"fingerprint of spaces", "POST", enrollBody("   "), 400, "fingerprint_required", false},
      {"256 characters", "POST", enrollBody(" " + han256 + " "), 200, "", true},
      {"257 characters", "POST", enrollBody(han256 + "指"), 400, "fingerprint_required", false},
  };
  int peer = 1;
  for (const auto& c : cases) {
    backend->enrolls.clear();
    auto w = serve(c.method, "/device/enroll", c.body, Sprintf("198.51.100.%d:4000", peer++));
    EXPECT_EQ(w.code(), c.status) << c.what << ": " << w.body();
    if (!c.code.empty()) {
      EXPECT_EQ(json(w)["error"]["code"], c.code) << c.what;
    }
    EXPECT_EQ(backend->enrolls.size(), c.reachesService ? 1u : 0u) << c.what;
    EXPECT_EQ(w.result_header().Get("Allow"), "") << c.what;
  }
  auto get = serve("GET", "/device/enroll", "");
  EXPECT_EQ(json(get)["error"]["message"], "请用 POST 报名。下一步:在 agent 里 POST JSON 到 /device/enroll");
  auto bad = enroll("", "198.51.100.99:1");
  EXPECT_EQ(json(bad)["error"]["message"], "请求内容无法识别。下一步:检查 JSON 字段 token / fingerprint / class");
  auto host = enroll(enrollBody("fp"), "198.51.100.98:1", "bad host!");
  EXPECT_EQ(host.code(), 400);
  EXPECT_EQ(json(host)["error"]["code"], "bad_host");
  EXPECT_TRUE(backend->enrolls.empty());
}

TEST_F(DeviceDoor, EnrolmentsAndClaimsShareOneAllowance) {
  backend->enrollAnswer = Fail(teamapi::ErrEnrollCodeInvalid());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(enroll(enrollBody("fp")).code(), 400);
  auto sixth = enroll(enrollBody("fp"));
  EXPECT_EQ(sixth.code(), 429);
  EXPECT_EQ(json(sixth)["error"]["code"], "join_throttled");
  EXPECT_EQ(json(sixth)["en"], "Too many attempts. Try again in an hour or contact the team leader.");
  EXPECT_GE(std::stoi(sixth.result_header().Get("Retry-After")), 1);
  EXPECT_EQ(backend->enrolls.size(), 5u);
  // Claims count against the same address.
  EXPECT_EQ(serve("POST", "/join/abc", R"({"nickname":"x"})").code(), 429);

  const std::string other = "198.51.100.50:1";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(serve("POST", "/join/abc", R"({"nickname":"x"})", other).code(), 409);
  EXPECT_EQ(enroll(enrollBody("fp"), other).code(), 429);
  // The window passes.
  now = now + 1h + 1s;
  EXPECT_EQ(enroll(enrollBody("fp"), other).code(), 400);

  // Heartbeats are never throttled.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(serve("POST", "/device/heartbeat", R"({"deviceId":"d","deviceSecret":"s"})").code(), 200);
}

TEST_F(DeviceDoor, Heartbeats) {
  auto w = serve("POST", "/device/heartbeat", R"({"deviceId":" d1 ","deviceSecret":"s1","ip":"x"} ignored)", "198.51.100.3:9");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"ok\":true}\n");
  ASSERT_EQ(backend->beats.size(), 1u);
  EXPECT_EQ(backend->beats[0].DeviceID, " d1 ");
  EXPECT_EQ(backend->beats[0].Secret, "s1");
  EXPECT_EQ(backend->beats[0].IP, "198.51.100.3");

  auto get = serve("GET", "/device/heartbeat", "");
  EXPECT_EQ(get.code(), 405);
  EXPECT_EQ(get.result_header().Get("Allow"), "");
  EXPECT_EQ(json(get)["error"]["message"], "请用 POST 心跳。下一步:POST JSON 到 /device/heartbeat");
  auto bad = serve("POST", "/device/heartbeat", R"({"deviceId":5})");
  EXPECT_EQ(bad.code(), 400);
  EXPECT_EQ(json(bad)["error"]["message"], "请求内容无法识别。下一步:检查 deviceId / deviceSecret");

  backend->beatAnswer = Fail(teamapi::ErrDeviceAuth());
  auto wrong = serve("POST", "/device/heartbeat", R"({"deviceId":"d1","deviceSecret":"no"})");
  EXPECT_EQ(wrong.code(), 401);
  EXPECT_EQ(json(wrong)["error"]["code"], "device_auth");
  EXPECT_EQ(backend->beats.size(), 2u);
}

}  // namespace
}  // namespace deck::team::door
