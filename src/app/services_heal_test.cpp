#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/services.h"
#include "base/files.h"
#include "base/testutil.h"
#include "gateway/fake_upstream_test.h"
#include "gateway/server.h"
#include "runtimelog/runtimelog.h"

namespace deck::app {
namespace {

using ::testing::HasSubstr;
using gateway::testing::Answer;
using gateway::testing::Got;
using gateway::testing::Upstream;
using testutil::TempDir;

// A repaired upstream refusal reaches the container's runtime event log.
TEST(NewServices, UpstreamRepairsAreWrittenToTheRuntimeEventLog) {
  TempDir dir;
  BuiltServices built = NewServices(dir.path(), "1.2.3");
  Services& s = *built.services;
  ASSERT_TRUE(s.runtimeLogOpen);
  ASSERT_TRUE(s.gatewaySrv);

  Upstream u([](const Got& g, size_t) {
    if (!g.header.Get("X-Api-Key").empty() && !g.header.Get("Authorization").empty())
      return Answer{401, R"({"error":{"message":"x-api-key and authorization cannot both be set"}})"};
    return Answer{200, R"({"id":"msg_1","type":"message","role":"assistant","model":"c","content":[],)"
                       R"("stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})"};
  });
  gateway::FallbackEntry e{.Name = "a", .URL = u.url(), .Token = "sk", .Protocol = "anthropic", .ID = "a"};
  gateway::ReqContext ctx;
  platform::http::Header h;
  auto r = s.gatewaySrv->forwardUpstream(ctx, "POST", "/v1/chat/completions", "",
                                         R"({"model":"c","messages":[{"role":"user","content":"hi"}]})", h, {e});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->resp->status, 200);

  auto log = ReadFile(JoinPath(JoinPath(dir.path(), "logs"), runtimelog::kFileName));
  ASSERT_TRUE(log);
  EXPECT_THAT(*log, HasSubstr(R"("kind":"upstream-heal")"));
  EXPECT_THAT(*log, HasSubstr("127.0.0.1 不接受同时携带两种鉴权头,已改为单头并记住"));

  // The repair is remembered: the next request starts with X-Api-Key only.
  auto again = s.gatewaySrv->forwardUpstream(ctx, "POST", "/v1/chat/completions", "",
                                             R"({"model":"c","messages":[{"role":"user","content":"hi"}]})", h, {e});
  ASSERT_TRUE(again);
  ASSERT_EQ(u.got().size(), 3u);
  EXPECT_EQ(u.got()[2].header.Get("X-Api-Key"), "sk");
  EXPECT_EQ(u.got()[2].header.Get("Authorization"), "");
}

}  // namespace
}  // namespace deck::app
