#include "notify/telegram/telegram.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/testutil.h"
#include "notify/wire/fake_server_test_util.h"

namespace deck::notify::telegram {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
constexpr const char* kToken = "123456:SECRET-token-value";

using FakeAPI = wire::FakeServer;

Config Cfg(const std::string& base) { return Config{kToken, "42", base, false, 0ms}; }

Event Ev() {
  Event e;
  e.ID = "ev-1";
  e.Kind = "session_done";
  e.Title = "Title";
  e.Body = "Body **bold**";
  e.Project = "proj";
  e.Tool = "claude";
  e.time = Time::FromCivil({2026, 3, 4, 5, 6, 7, 0}, 8 * 3600);
  return e;
}

TEST(TelegramTest, TextBlocks) {
  Event e = Ev();
  EXPECT_EQ(buildText(e), "Title\n\nBody **bold**\n\n📂 proj  ·  🔧 claude\n\nsession_done · 2026-03-04 05:06:07");
  e.Project.clear();
  EXPECT_EQ(buildText(e), "Title\n\nBody **bold**\n\n🔧 claude\n\nsession_done · 2026-03-04 05:06:07");
  e.Tool.clear();
  e.Body.clear();
  EXPECT_EQ(buildText(e), "Title\n\nsession_done · 2026-03-04 05:06:07");
}

TEST(TelegramTest, ValidateAndUnconfigured) {
  EXPECT_EQ(Config({"  ", "42"}).Validate().error().message(), "Telegram Bot Token 必填");
  EXPECT_EQ(Config({"t", " "}).Validate().error().message(), "Telegram Chat ID 必填");
  EXPECT_TRUE(Config({"t", "42"}).Validate().has_value());
  Transport t(Config{"   ", "42"});
  EXPECT_EQ(t.Deliver(Context(), Ev()).error().message(), "telegram transport not configured");
}

TEST(TelegramTest, BaseAddress) {
  EXPECT_EQ(baseURL(" http://127.0.0.1:9/api// "), "http://127.0.0.1:9/api");
  {
    testutil::ScopedEnv env("KAVRA_TELEGRAM_API", std::nullopt);
    EXPECT_EQ(baseURL(""), kPublicAPI);
  }
  testutil::ScopedEnv env("KAVRA_TELEGRAM_API", "http://127.0.0.1:1/");
  EXPECT_EQ(baseURL("  "), "http://127.0.0.1:1");
}

TEST(TelegramTest, PlainDeliverAnswers) {
  FakeAPI api;
  struct Case {
    int status;
    std::string body;
    std::string want;  // empty: delivered
  } cases[] = {
      {200, R"({"ok":true})", ""},
      {200, R"({"ok":false,"description":"Bad Request: chat not found"})",
       "telegram rejected message: Bad Request: chat not found"},
      {200, "<html>gateway</html>", "telegram sendMessage answer is not JSON"},
      {502, R"({"ok":false,"description":"ignored"})", "telegram sendMessage returned HTTP 502"},
  };
  for (const auto& c : cases) {
    api.replyWith(c.status, c.body);
    wire::ExpectOutcome(New(Cfg(api.base()))->Deliver(Context(), Ev()), c.want);
  }
  std::lock_guard lock(api.mu);
  EXPECT_EQ(api.paths[0], std::string("/bot") + kToken + "/sendMessage");
  EXPECT_EQ(api.bodies[0]["chat_id"], "42");
  EXPECT_EQ(api.bodies[0]["text"], buildText(Ev()));
  EXPECT_FALSE(api.bodies[0].contains("parse_mode"));
}

TEST(TelegramTest, TransportFailureHidesToken) {
  std::string base = FakeAPI::closedBase();
  auto r = New(Cfg(base))->Deliver(Context(), Ev());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("telegram http: ", 0), 0u) << r.error().message();
  EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find("127.0.0.1"), std::string::npos) << r.error().message();
}

TEST(TelegramTest, ApprovalDeliverRegistersAndForgets) {
  FakeAPI api;
  ApprovalRouter router;
  auto t = NewApproval(Cfg(api.base()), router);
  Event e = Ev();
  e.ID = "appr-1";
  e.Approval = std::make_shared<ApprovalRequest>();
  e.Approval->Reply = std::make_shared<DecisionQueue>();
  ASSERT_TRUE(t->Deliver(Context(), e).has_value());
  EXPECT_EQ(router.SinglePendingID(), "appr-1");
  {
    std::lock_guard lock(api.mu);
    auto kb = api.bodies.back()["reply_markup"]["inline_keyboard"][0];
    EXPECT_EQ(kb[0]["text"], "✅ Allow");
    EXPECT_EQ(kb[0]["callback_data"], "allow:appr-1");
    EXPECT_EQ(kb[1]["text"], "⛔ Block");
    EXPECT_EQ(kb[1]["callback_data"], "block:appr-1");
  }
  router.Forget("appr-1");

  api.replyWith(200, R"({"ok":false,"description":"no"})");
  e.ID = "appr-2";
  EXPECT_EQ(t->Deliver(Context(), e).error().message(), "telegram rejected approval message: no");
  EXPECT_FALSE(router.SinglePendingID().has_value());

  e.ID = "";
  EXPECT_EQ(t->Deliver(Context(), e).error().message(), "telegram approval requires a non-empty event ID");
  e.ID = std::string(59, 'x');
  EXPECT_FALSE(t->Deliver(Context(), e).has_value());
  EXPECT_FALSE(router.SinglePendingID().has_value());
  e.ID = std::string(58, 'x');
  api.reply = nullptr;
  EXPECT_TRUE(t->Deliver(Context(), e).has_value());
}

TEST(TelegramTest, CallbackAndWords) {
  using P = std::optional<std::pair<std::string, Decision>>;
  EXPECT_EQ(decodeCallback("allow:"), P());
  EXPECT_EQ(decodeCallback("ALLOW:x"), P());
  EXPECT_EQ(decodeCallback("Block:x"), P());
  EXPECT_EQ(decodeCallback("maybe:x"), P());
  EXPECT_EQ(decodeCallback("  block:ev 9  "), P({"ev 9", "block"}));
  EXPECT_EQ(decodeCallback("allow:a:b"), P({"a:b", "allow"}));
  EXPECT_EQ(parseTextDecision("  YES "), "allow");
  EXPECT_EQ(parseTextDecision("reject"), "block");
  EXPECT_EQ(parseTextDecision("sure"), std::nullopt);
}

nlohmann::json Press(const std::optional<std::string>& chat, const std::string& data) {
  nlohmann::json q{{"id", "q1"}, {"data", data}};
  if (chat) q["message"] = {{"chat", {{"id", nlohmann::json::parse(*chat)}}}};
  return {{"update_id", 1}, {"callback_query", q}};
}
nlohmann::json Reply(const std::string& chat, const std::string& type, const std::string& text) {
  return {{"update_id", 2}, {"message", {{"text", text}, {"chat", {{"id", nlohmann::json::parse(chat)}, {"type", type}}}}}};
}

TEST(TelegramTest, OnlyTheConfiguredChatCounts) {
  ApprovalRouter router;
  Poller p(PollerConfig{kToken, "42", "http://127.0.0.1:1"}, router);
  using P = std::optional<std::pair<std::string, Decision>>;
  EXPECT_EQ(p.extractDecision(Press("42", "allow:e1")), P({"e1", "allow"}));
  EXPECT_EQ(p.extractDecision(Press("43", "allow:e1")), P());
  EXPECT_EQ(p.extractDecision(Press(std::nullopt, "allow:e1")), P());
  router.Register("only", std::make_shared<DecisionQueue>());
  EXPECT_EQ(p.extractDecision(Reply("42", "private", " Yes ")), P({"only", "allow"}));
  EXPECT_EQ(p.extractDecision(Reply("42", "group", "yes")), P());
  EXPECT_EQ(p.extractDecision(Reply("7", "private", "yes")), P());
  router.Register("second", std::make_shared<DecisionQueue>());
  EXPECT_EQ(p.extractDecision(Reply("42", "private", "yes")), P());
}

TEST(TelegramTest, PollRoutesAndNeverRereads) {
  FakeAPI api;
  ApprovalRouter router;
  auto q = std::make_shared<DecisionQueue>();
  router.Register("e1", q);
  api.reply = [](http::Request&, http::ResponseWriter& w) {
    FakeAPI::answer(w, 200, nlohmann::json{{"ok", true},
                                           {"result", {Press("-1001", "block:e1"), Press("42", "allow:e1")}}}
                                .dump());
  };
  {
    Poller p(PollerConfig{kToken, "42", api.base()}, router);
    ASSERT_TRUE(p.pollOnce(std::stop_token()).has_value());
  }
  EXPECT_EQ(q->PopUntil(std::chrono::steady_clock::now()), "allow");
  EXPECT_EQ(router.LastUpdateID(), 1);
  // A poller built later asks only for newer updates.
  Poller again(PollerConfig{kToken, "42", api.base()}, router);
  api.replyWith(200, R"({"ok":false,"description":"x"})");
  EXPECT_EQ(again.pollOnce(std::stop_token()).error().message(), "telegram getUpdates rejected: x");
  std::lock_guard lock(api.mu);
  EXPECT_EQ(api.queries[0], "allowed_updates=%5B%22message%22%2C%22callback_query%22%5D&offset=1&timeout=30");
  EXPECT_EQ(api.queries[1], "allowed_updates=%5B%22message%22%2C%22callback_query%22%5D&offset=2&timeout=30");
  EXPECT_EQ(api.paths[0], std::string("/bot") + kToken + "/getUpdates");
}

TEST(TelegramTest, StopCancelsLongPoll) {
  FakeAPI api;
  std::atomic<int> held{0};
  api.reply = [&](http::Request& req, http::ResponseWriter& w) {
    ++held;
    // Holds the poll as the real API does, until the client goes away.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, req.StopToken(), 30s, [] { return false; });
    FakeAPI::answer(w, 200, R"({"ok":true,"result":[]})");
  };
  ApprovalRouter router;
  Poller p(PollerConfig{kToken, "42", api.base()}, router);
  p.Start();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (held.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(held.load(), 1);
  auto t0 = std::chrono::steady_clock::now();
  p.Stop();
  // Far inside the 30 s the server holds the poll.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

}  // namespace
}  // namespace deck::notify::telegram
