#include "localstack/verify.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/http/server.h"

namespace deck::localstack {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

TEST(VerifyLoopback, Hosts) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:11434", true},  {"http://127.8.9.10", true},        {"https://LocalHost:1/x", true},
      {"http://localhost", true},        {"http://[::1]:11434", true},       {"HTTP://127.0.0.1", true},
      {"http://128.0.0.1", false},       {"http://example.com", false},      {"ftp://127.0.0.1", false},
      {"http://localhost.evil", false},  {"http://[::2]:1", false},          {"127.0.0.1:11434", false},
      {"", false},                       {"http://0.0.0.0:11434", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopback(c.url), c.ok) << c.url;
}

TEST(VerifyBody, ExactText) {
  EXPECT_EQ(verifyBody("deck-qwen3-1.7b"),
            R"({"max_tokens":64,"messages":[{"content":"Reply with one short word.","role":"user"}],"model":"deck-qwen3-1.7b","stream":false})");
}

// The engine's chat endpoint on loopback: answers what the test sets, and
// can hold an answer back until released.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    http::ServerOptions so;
    so.handlers_wait = true;
    so.handler = [this](http::Request& r, http::ResponseWriter& w) {
      auto body = r.ReadBody(1 << 20);
      std::unique_lock lock(mu_);
      paths_.push_back(r.Path());
      got_ = body.value_or("");
      contentType_ = r.header.Get("Content-Type");
      if (hold_) cv_.wait_for(lock, 60s, [this] { return !hold_; });
      w.WriteHeader(status_);
      (void)w.Write(answer_);
    };
    server_ = std::make_unique<http::Server>(so);
    ASSERT_TRUE(server_->Start());
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/";
  }
  void TearDown() override {
    release();
    (void)server_->Shutdown(2s);
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  static std::string chat(const nlohmann::json& message) {
    return nlohmann::json{{"choices", nlohmann::json::array({{{"message", message}}})}}.dump();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int status_ = 200;
  std::string answer_;
  std::string got_, contentType_;
  std::vector<std::string> paths_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
};

TEST_F(Engine, Classes) {
  std::string long_reply;
  for (int i = 0; i < 201; ++i) long_reply += "\xC3\xA9";
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "\xC3\xA9";
  cut += "\xE2\x80\xA6";
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool ok;
    std::string cls, reply, detail;
  } cases[] = {
      {"ok", 200, chat({{"content", "  Hello \n"}}), true, "ok", "Hello", ""},
      {"reasoning", 200, chat({{"content", ""}, {"reasoning", " thinking "}}), true, "ok", "thinking", ""},
      {"cut", 200, chat({{"content", long_reply}}), true, "ok", cut, ""},
      {"missing", 404, R"({"error":"model not found"})", false, "model-missing", "", "HTTP 404"},
      {"server error", 500, "boom", false, "other", "", "HTTP Internal Server Error"},
      {"odd status", 299, "{}", false, "bad-answer", "", "the answer is not in the expected shape"},
      {"unknown status", 599, "x", false, "other", "", "HTTP "},
      {"not json", 200, "hello", false, "bad-answer", "", "the answer is not in the expected shape"},
      {"no choices", 200, R"({"choices":[]})", false, "bad-answer", "", "the answer is not in the expected shape"},
      {"empty", 200, chat({{"content", " "}}), false, "bad-answer", "", "empty answer"},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    VerifyResult r = Verify(Context(), base_, "deck-qwen3-1.7b");
    EXPECT_EQ(r.OK, c.ok) << c.name;
    EXPECT_EQ(r.Class, c.cls) << c.name;
    EXPECT_EQ(r.Reply, c.reply) << c.name;
    EXPECT_EQ(r.Detail, c.detail) << c.name;
    EXPECT_GE(r.LatencyMs, 0) << c.name;
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(paths_.back(), "/v1/chat/completions");
  EXPECT_EQ(got_, verifyBody("deck-qwen3-1.7b"));
  EXPECT_EQ(contentType_, "application/json");
}

TEST_F(Engine, RefusedWithoutAConnection) {
  for (const std::string& url : {std::string("http://192.0.2.1:11434"), std::string("ftp://127.0.0.1:1")}) {
    VerifyResult r = Verify(Context(), url, "deck-qwen3-1.7b");
    EXPECT_EQ(r.Class, "other");
    EXPECT_EQ(r.Detail, "refused: not a local address or bad model tag");
  }
  VerifyResult bad = Verify(Context(), base_, "Deck:latest");
  EXPECT_EQ(bad.Detail, "refused: not a local address or bad model tag");
  std::lock_guard lock(mu_);
  EXPECT_TRUE(paths_.empty());
}

TEST_F(Engine, NotRunningTimeoutAndCancel) {
  const std::string closed = base_;
  (void)server_->Shutdown(2s);
  VerifyResult down = Verify(Context(), closed, "deck-a");
  EXPECT_EQ(down.Class, "not-running");
  EXPECT_EQ(down.Detail, "cannot connect to the local port");
  EXPECT_FALSE(down.OK);
  SetUp();

  {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  VerifyResult slow = Verify(Context().WithTimeout(300ms), base_, "deck-a");
  EXPECT_EQ(slow.Class, "timeout");
  EXPECT_EQ(slow.Detail, "no answer in time");
  EXPECT_GE(slow.LatencyMs, 250);

  std::stop_source stop;
  std::thread stopper([&] {
    // Stop once the request is in.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (paths_.size() >= 2) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    stop.request_stop();
  });
  VerifyResult stopped = Verify(Context(stop.get_token()), base_, "deck-a");
  stopper.join();
  EXPECT_EQ(stopped.Class, "other");
  EXPECT_EQ(stopped.Detail, "cancelled");
}

TEST(VerifySlot, NewestWins) {
  cancelVerify();  // nothing runs: nothing happens
  VerifyRun first = beginVerify(Context());
  EXPECT_FALSE(first.ctx.Done());
  VerifyRun second = beginVerify(Context());
  EXPECT_TRUE(first.ctx.Done()) << "a new test stops the one before";
  EXPECT_FALSE(second.ctx.Done());
  first.done();
  EXPECT_FALSE(second.ctx.Done());
  // The first's end left the second in the slot, so a cancel reaches it.
  cancelVerify();
  EXPECT_TRUE(second.ctx.Done());
  second.done();

  std::stop_source app;
  VerifyRun child = beginVerify(Context(app.get_token()));
  app.request_stop();
  EXPECT_TRUE(child.ctx.Done()) << "the application's stop reaches the test";
  child.done();
}

}  // namespace
}  // namespace deck::localstack
