#include "gateway/relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/rawjson.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "budget/budget.h"
#include "gateway/road_fixture_test.h"
#include "gateway/server.h"
#include "gateway/testenv_test.h"
#include "gateway/upstream.h"
#include "translator/wire.h"

namespace deck::gateway {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A body that hands out scripted segments; a segment may wait first, and the
// script may end in an error instead of the end of the body.
class scriptedBody final : public http::ResponseBody {
 public:
  struct Segment {
    std::string bytes;
    std::chrono::milliseconds waitBefore{0};
  };
  scriptedBody(std::vector<Segment> segments, std::optional<Error> end) : segments_(segments.begin(), segments.end()), end_(end) {}
  Result<std::optional<std::string>> Next() override {
    std::unique_lock l(mu_);
    if (segments_.empty()) {
      if (end_) return Fail(*end_);
      return std::optional<std::string>();
    }
    cv_.wait_until(l, dueLocked(), [&] { return closed_; });
    if (closed_) return Fail(http::ErrBodyClosed);
    Segment p = segments_.front();
    segments_.pop_front();
    due_.reset();
    return std::optional<std::string>(p.bytes);
  }
  // Like a socket: ready once the next segment's pause is over.
  bool Wait(std::chrono::steady_clock::time_point until) override {
    std::unique_lock l(mu_);
    if (segments_.empty()) return true;
    const auto due = dueLocked();
    cv_.wait_until(l, std::min(due, until), [&] { return closed_; });
    return closed_ || due <= until;
  }
  void Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // When the front segment arrives: its pause counts from the first look at it.
  std::chrono::steady_clock::time_point dueLocked() {
    if (!due_) due_ = std::chrono::steady_clock::now() + segments_.front().waitBefore;
    return *due_;
  }

  std::deque<Segment> segments_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::optional<Error> end_;
  bool closed_ = false;
};

std::unique_ptr<http::ClientResponse> response(int status, std::string contentType, std::vector<scriptedBody::Segment> p,
                                               std::optional<Error> end = std::nullopt) {
  auto r = std::make_unique<http::ClientResponse>(std::make_unique<scriptedBody>(std::move(p), end));
  r->status = status;
  r->header.Set("Content-Type", contentType);
  return r;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Use("u");
    saved_ = relayTimings();
    auto store = metering::NewStore(dir_.path(), {.timer_period = std::chrono::milliseconds(0)});
    ASSERT_TRUE(store);
    meter_ = std::move(*store);
    srv_ = Server::NewServer(dir_.path(), nullptr, meter_.get());
    srv_->SetObserver(rec_);
    srv_->SetRequestHook([this](const RequestSignal& s) { signals_.push_back(s); });
    meta_.AppID = "app-1";
    meta_.RequestID = "req-1";
    meta_.StartTime = Now();
    meta_.ServedBy = "primary";
    meta_.CostCenter = "R&D";
    meta_.OwnerEmployeeID = "e7";
  }
  void TearDown() override { relayTimings() = saved_; }

  std::vector<metering::Record> records() { return meter_->RecentRecords(10); }

  testing::UserEnv env_;
  testutil::TempDir dir_;
  RelayTimings saved_;
  std::unique_ptr<metering::Store> meter_;
  std::unique_ptr<Server> srv_;
  std::shared_ptr<testing::CaptureRecorder> rec_ = std::make_shared<testing::CaptureRecorder>();
  std::vector<RequestSignal> signals_;
  RequestMeta meta_;
};

constexpr std::string_view kSSE = "text/event-stream";

int Count(const std::string& s, std::string_view what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

TEST(UsageExtract, BodyAndChunkShapes) {
  auto u = extractUsageFromBody(
      R"({"model":"gpt-x","usage":{"prompt_tokens":10,"completion_tokens":4,"total_tokens":14,)"
      R"("prompt_tokens_details":{"cached_tokens":3,"cache_write_tokens":2},)"
      R"("completion_tokens_details":{"reasoning_tokens":1}}})");
  EXPECT_EQ(u.Model, "gpt-x");
  EXPECT_EQ(u.PromptTokens, 10);
  EXPECT_EQ(u.CompletionTokens, 4);
  EXPECT_EQ(u.CachedTokens, 3);
  EXPECT_EQ(u.CacheWriteTokens, 2);
  EXPECT_EQ(u.ReasoningTokens, 1);
  EXPECT_EQ(extractUsageFromBody(R"({"model":"m"})").Model, "m");
  EXPECT_FALSE(extractUsageFromBody("not json").counted());
  EXPECT_EQ(extractUsageFromBody("not json").Model, "");

  // The first line with a usage object wins; null usage and [DONE] are skipped.
  auto c = extractUsageFromSSEChunk(
      "data: {\"usage\":null}\n\ndata: [DONE]\ndata: {\"model\":\"a\",\"usage\":{\"prompt_tokens\":5}}\n"
      "data: {\"model\":\"b\",\"usage\":{\"prompt_tokens\":9}}\n");
  EXPECT_EQ(c.Model, "a");
  EXPECT_EQ(c.PromptTokens, 5);
  EXPECT_FALSE(extractUsageFromSSEChunk("event: x\ndata:\n").counted());
}

// The full decode of an answer's model and usage, the way the relay read
// them before it skimmed: the reference the relay must agree with.
UsageFromResponse decodedUsage(std::string_view body) {
  static constexpr std::string_view kWanted[] = {"model", "usage"};
  UsageFromResponse out;
  auto v = json::ParseMembers(body, kWanted);
  if (!v || !v->is_object()) return out;
  std::string model;
  if (const json::Value* m = v->FindLast("model"); m != nullptr && !m->is_null()) {
    if (!m->is_string()) return out;
    model = m->text();
  }
  if (const json::Value* u = v->FindLast("usage"); u != nullptr && !u->is_null()) {
    translator::OpenAIUsage ou;
    if (!translator::Unmarshal(u->raw(body), ou)) return out;
    out.PromptTokens = ou.PromptTokens;
    out.CompletionTokens = ou.CompletionTokens;
    out.TotalTokens = ou.TotalTokens;
    out.CachedTokens = ou.PromptTokensDetails.CachedTokens;
    out.CacheWriteTokens = ou.PromptTokensDetails.CacheWriteTokens;
    out.ReasoningTokens = ou.CompletionTokensDetails.ReasoningTokens;
  }
  out.Model = model;
  return out;
}

TEST(UsageExtract, AgreesWithTheFullDecode) {
  const std::string usage = R"({"prompt_tokens":11,"completion_tokens":2,"total_tokens":13})";
  const std::string answers[] = {
      R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],"usage":)" +
          usage + "}",
      R"({"model":"a","usage":)" + usage + R"(,"model":"b","usage":null})",
      R"({"model":null,"usage":{"prompt_tokens":5,"prompt_tokens_details":{"cached_tokens":2}}})",
      R"({"model":"café","usage":)" + usage + "}",
      "{\"model\":\"caf\xc3\xa9\",\"usage\":" + usage + "}",
      "{\"model\":\"bad\xff\",\"usage\":" + usage + "}",
      R"({"model":7,"usage":)" + usage + "}",
      R"({"model":"m","usage":{"Prompt_Tokens":4}})",
      R"({"model":"m","usage":{"prompt_tokens":"4"}})",
      R"({"model":"m","usage":[1]})",
      R"({"model":"m","usage":)" + usage + "}",
      R"({"model":"m","choices":[{"message":{"content":"a "quoted" reply, \ and  "}}],"usage":)" + usage + "}",
      R"({"model":"m","usage":)" + usage + "} trailing",
      R"({"model":"m","usage":{"prompt_tokens":1,}})",
      R"(["model","usage"])",
      "",
      R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cache_read_input_tokens":1000,"cache_creation_input_tokens":200}})",
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a);
    const UsageFromResponse got = extractUsageFromBody(a), want = decodedUsage(a);
    EXPECT_EQ(got.Model, want.Model);
    EXPECT_EQ(got.PromptTokens, want.PromptTokens);
    EXPECT_EQ(got.CompletionTokens, want.CompletionTokens);
    EXPECT_EQ(got.TotalTokens, want.TotalTokens);
    EXPECT_EQ(got.CachedTokens, want.CachedTokens);
    EXPECT_EQ(got.CacheWriteTokens, want.CacheWriteTokens);
    EXPECT_EQ(got.ReasoningTokens, want.ReasoningTokens);
  }
}

TEST(UsageScanner, CompleteLinesOnlyAndOverlongLineDropped) {
  sseUsageScanner s;
  const Time t0 = Now();
  s.feed("data: {\"usage\":{\"prompt_tokens\":1,", t0);
  s.feed("\"completion_tokens\":2}}\n", t0);
  // A later batch with positive counts replaces the kept usage.
  s.feed("data: {\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n", t0);
  // Zero counts never replace it.
  s.feed("data: {\"usage\":{\"prompt_tokens\":0}}\n", t0);
  s.feed("data: " + std::string(sseUsageScanner::kMaxPending, 'x'), t0);
  s.feed("\"usage\":{\"prompt_tokens\":99}}\n", t0);  // the rest of the dropped line
  UsageFromResponse u = s.finish();
  EXPECT_EQ(u.PromptTokens, 7);
  EXPECT_EQ(u.CompletionTokens, 3);
  EXPECT_FALSE(s.sawContent());
  s.feed("data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n", t0 + 1s);
  EXPECT_EQ(s.firstContent(), t0 + 1s);
}

TEST_F(RelayTest, StreamRelaysTidiedLinesAndRecordsFinalUsage) {
  auto resp = response(200, std::string(kSSE),
                       {{"data: {\"choices\":[{\"delta\":{\"content\":\"he"},
                        {"llo\"},\"finish_reason\":\"\"}]}\n\n"},
                        {"data: {\"choices\":[],\"model\":\"up-model\",\"usage\":{\"prompt_tokens\":12,"
                         "\"completion_tokens\":5,\"total_tokens\":17,\"prompt_tokens_details\":{\"cached_tokens\":20}}}"
                         "\n\ndata: [DONE]\n\n"}});
  resp->header.Set("X-Request-ID", "up-1");
  resp->header.Set("Set-Cookie", "s=1");
  http::ResponseRecorder w;
  proxyStreaming(*srv_, w, *resp, &meta_, "asked");
  EXPECT_EQ(w.code(), 200);
  EXPECT_TRUE(w.flushed());
  EXPECT_EQ(w.result_header().Get("X-Request-Id"), "up-1");
  EXPECT_EQ(w.result_header().Get("Set-Cookie"), "");
  EXPECT_THAT(w.body(), HasSubstr("\"finish_reason\":null"));
  EXPECT_THAT(w.body(), HasSubstr("\"content\":\"hello\""));
  EXPECT_TRUE(HasSuffix(w.body(), "data: [DONE]\n\n"));
  EXPECT_TRUE(meta_.Streamed);
  EXPECT_FALSE(meta_.FirstTokenAt.IsZero());

  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Model, "up-model");
  EXPECT_EQ(recs[0].StatusCode, 200);
  EXPECT_EQ(recs[0].TokensIn, 0);  // cache reads above the prompt: never negative
  EXPECT_EQ(recs[0].TokensOut, 5);
  EXPECT_EQ(recs[0].ID, "req-1");
  EXPECT_EQ(recs[0].CostCenter, "R&D");
  EXPECT_EQ(recs[0].EmployeeID, "e7");
  EXPECT_TRUE(recs[0].Streaming);
  ASSERT_EQ(signals_.size(), 1u);
  EXPECT_EQ(signals_[0].Phase, "end");
  EXPECT_EQ(signals_[0].TokensIn, 0);
  ASSERT_EQ(rec_->seen.size(), 1u);
  EXPECT_TRUE(rec_->seen[0].Streaming);
  EXPECT_EQ(rec_->seen[0].StatusCode, 200);
}

TEST_F(RelayTest, StreamWithoutUsageStillEnds) {
  auto resp = response(200, std::string(kSSE), {{"data: {\"usage\":null,\"choices\":[]}\n\ndata: [DONE]\n\n"}});
  http::ResponseRecorder w;
  proxyStreaming(*srv_, w, *resp, &meta_, "asked");
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Model, "asked");
  EXPECT_EQ(recs[0].TokensOut, 0);
  ASSERT_EQ(signals_.size(), 1u);
  EXPECT_EQ(signals_[0].Phase, "end");
}

TEST_F(RelayTest, BrokenStreamTellsTheClientAndRecords) {
  struct Case {
    std::string name;
    std::vector<scriptedBody::Segment> segments;
    int wantStatus;
    std::string wantError;
  } cases[] = {
      {"after usage",
       {{"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":100}}\n"}},
       502,
       ""},
      {"before usage", {{"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"}}, 502,
       "upstream stream interrupted: connection reset by peer"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = response(200, std::string(kSSE), c.segments, Error("connection reset by peer"));
    http::ResponseRecorder w;
    const size_t before = records().size();
    proxyStreaming(*srv_, w, *resp, &meta_, "asked");
    EXPECT_THAT(w.body(), HasSubstr("data: {\"choices\""));
    EXPECT_THAT(w.body(),
                HasSubstr("event: error\ndata: {\"error\":{\"message\":\"上游流在中途中断(upstream stream interrupted):"
                          "connection reset by peer。请重试;若反复出现请检查该渠道的稳定性。\",\"type\":\"upstream_error\","
                          "\"code\":\"upstream_error\"}}\n\ndata: [DONE]\n\n"));
    auto recs = records();
    ASSERT_EQ(recs.size(), before + 1);
    EXPECT_EQ(recs.back().StatusCode, c.wantStatus);
    EXPECT_EQ(recs.back().ErrorMessage, c.wantError);
    if (c.wantError.empty()) {
      EXPECT_EQ(recs.back().TokensOut, 100);
    }
  }
}

TEST_F(RelayTest, KeepaliveOnlyInPausesAndNotAfterLongSilence) {
  relayTimings().keepaliveTick = 40ms;
  auto resp = response(200, std::string(kSSE),
                       {{"data: {\"choices\":[]}\n\n"}, {"data: [DONE]\n\n", 400ms}});
  http::ResponseRecorder w;
  proxyStreaming(*srv_, w, *resp, &meta_, "asked");
  const std::string& b = w.body();
  const auto first = b.find(": keepalive\n");
  ASSERT_NE(first, std::string::npos) << b;
  EXPECT_LT(first, b.find("data: [DONE]"));
  EXPECT_EQ(b.find(": keepalive\n\n"), std::string::npos);  // one newline only
  EXPECT_GT(Count(b, ": keepalive\n"), 1);

  // Past the silence limit the comments stop.
  relayTimings().silenceLimit = 60ms;
  auto quiet = response(200, std::string(kSSE), {{"data: [DONE]\n\n", 500ms}});
  http::ResponseRecorder w2;
  proxyStreaming(*srv_, w2, *quiet, &meta_, "asked");
  EXPECT_LE(Count(w2.body(), ": keepalive\n"), 1);
}

TEST_F(RelayTest, BufferedRelaysAnyStatusAndMeters) {
  auto resp = response(500, "application/json",
                       {{R"({"error":{"message":"boom"},"model":"m","usage":{"prompt_tokens":2,"completion_tokens":1}})"}});
  resp->header.Set("OpenAI-Processing-Ms", "12");
  resp->header.Set("Server", "up");
  http::ResponseRecorder w;
  proxyBuffered(*srv_, w, *resp, &meta_, "asked");
  EXPECT_EQ(w.code(), 500);
  EXPECT_THAT(w.body(), HasSubstr("boom"));
  EXPECT_EQ(w.result_header().Get("Openai-Processing-Ms"), "12");
  EXPECT_EQ(w.result_header().Get("Server"), "");
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].StatusCode, 500);
  EXPECT_NE(recs[0].ID, "req-1");  // error answers get ids of their own
  EXPECT_EQ(recs[0].TokensIn, 2);
  EXPECT_FALSE(meta_.Streamed);
}

TEST_F(RelayTest, BufferedReadFailuresAnswer502) {
  struct Case {
    std::string name;
    std::optional<Error> err;
    std::string wantMessage;
  } cases[] = {
      {"idle", errStreamIdle(), "upstream stream idle timeout"},
      {"other", Error("reset"), "failed to read upstream response"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = response(200, "application/json", {{"{\"par"}}, c.err);
    http::ResponseRecorder w;
    proxyBuffered(*srv_, w, *resp, &meta_, "asked");
    EXPECT_EQ(w.code(), 502);
    EXPECT_EQ(w.body(), "{\"error\":{\"message\":\"" + c.wantMessage +
                            "\",\"type\":\"upstream_read_error\",\"code\":\"upstream_read_error\"}}");
    auto recs = records();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().ErrorMessage, c.wantMessage);
    EXPECT_EQ(recs.back().StatusCode, 502);
  }
}

TEST_F(RelayTest, BufferedOverflowIsNormalised) {
  auto resp = response(413, "application/json",
                       {{R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})"}});
  http::ResponseRecorder w;
  proxyBuffered(*srv_, w, *resp, &meta_, "asked");
  EXPECT_EQ(w.code(), 400);
  EXPECT_THAT(w.body(), HasSubstr("\"code\":\"context_length_exceeded\""));
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].StatusCode, 400);  // the status the client was sent
  EXPECT_THAT(recs[0].ErrorMessage, HasSubstr("maximum context length"));
}

TEST_F(RelayTest, UsageFeedsTheBudgetGuard) {
  auto g = *budget::New("", nullptr);
  ASSERT_TRUE(g->SetConfig(budget::Config{.Enabled = true, .SessionTokens = 100}));
  srv_->SetBudgetGuard(g.get());
  recordUsage(*srv_, &meta_, "m", 200, false, UsageFromResponse{.PromptTokens = 60, .CompletionTokens = 50});
  EXPECT_FALSE(g->Check().Allowed);
  srv_->SetBudgetGuard(nullptr);
}

}  // namespace
}  // namespace deck::gateway
