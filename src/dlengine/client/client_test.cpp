// The client against an in-process WebSocket fake of the agent, for what the
// real agent cannot be made to show.
#include "dlengine/client/client.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/fmt.h"
#include "base/testutil.h"
#include "platform/http/server.h"
#include "platform/http/websocket.h"

namespace deck::dlengine::client {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

using testutil::PollUntil;

// Answers "system.hello" with `protocol` unless the script does; every other
// request goes to the script, which may answer later through Send.
class FakeAgent {
 public:
  using Script = std::function<void(FakeAgent&, const Json& req)>;
  explicit FakeAgent(Script script = {}, int protocol = 8) : script_(std::move(script)), protocol_(protocol) {
    http::ServerOptions o;
    o.handlers_wait = true;
    o.handler = [this](http::Request& req, http::ResponseWriter& w) { Serve(req, w); };
    server_ = std::make_unique<http::Server>(o);
    EXPECT_TRUE(server_->Start().has_value());
  }
  ~FakeAgent() {
    Abort();
    (void)server_->Shutdown(2s);
  }
  std::string URL() const { return Sprintf("ws://127.0.0.1:%d/rpc", server_->Port()); }
  std::string Base() const { return Sprintf("http://127.0.0.1:%d/", server_->Port()); }
  void Send(const Json& frame) {
    std::shared_ptr<http::WebSocket> ws = Conn();
    if (ws) (void)ws->WriteText(frame.dump());
  }
  void SendRaw(const std::string& text) {
    if (auto ws = Conn()) (void)ws->WriteText(text);
  }
  void Reply(int64_t id, const Json& result) { Send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}); }
  void Refuse(int64_t id, const std::string& code, const std::string& message) {
    Send(Json{{"jsonrpc", "2.0"},
              {"id", id},
              {"error", {{"code", -32000}, {"message", message}, {"data", {{"code", code}, {"retryable", false}}}}}});
  }
  void Abort() {
    if (auto ws = Conn()) ws->Abort();
  }
  std::vector<Json> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  int Count(const std::string& method) {
    int n = 0;
    for (const auto& r : Requests()) n += r.value("method", "") == method;
    return n;
  }
  std::string Authorization() {
    std::lock_guard l(mu_);
    return auth_;
  }
  bool Ended() const { return ended_.load(); }

  // Plain HTTP answers for Ping and UploadBlob.
  std::function<void(http::Request&, http::ResponseWriter&)> plain;

 private:
  std::shared_ptr<http::WebSocket> Conn() {
    std::lock_guard l(mu_);
    return ws_;
  }
  void Serve(http::Request& req, http::ResponseWriter& w) {
    if (!http::IsWebSocketUpgrade(req)) {
      if (plain) plain(req, w);
      return;
    }
    {
      std::lock_guard l(mu_);
      auth_ = req.header.Get("Authorization");
    }
    auto up = http::Upgrade(req, w);
    if (!up) return;
    std::shared_ptr<http::WebSocket> ws(std::move(*up));
    {
      std::lock_guard l(mu_);
      ws_ = ws;
    }
    for (;;) {
      auto m = ws->Read();
      if (!m) break;
      Json j = Json::parse(m->data, nullptr, false);
      {
        std::lock_guard l(mu_);
        requests_.push_back(j);
      }
      if (j.value("method", "") == "system.hello" && protocol_ > 0) {
        Reply(j["id"].get<int64_t>(), Json{{"role", "agent"}, {"protocolVersion", protocol_}, {"instanceId", "i1"}});
      } else if (script_) {
        script_(*this, j);
      }
    }
    ended_ = true;
  }

  Script script_;
  int protocol_;
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::shared_ptr<http::WebSocket> ws_;
  std::vector<Json> requests_;
  std::string auth_;
  std::atomic<bool> ended_{false};
};

std::unique_ptr<Client> MustDial(FakeAgent& fake, std::chrono::milliseconds callTimeout = 0ms) {
  auto c = Client::Dial(Context(), fake.URL(), "K3y", "", "1.0", 0ms, callTimeout);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return c ? std::move(*c) : nullptr;
}

TEST(EngineClientTest, HelloIsRequestOneAndIdsCountUp) {
  FakeAgent fake([](FakeAgent& f, const Json& r) { f.Reply(r["id"].get<int64_t>(), Json{{"ok", true}}); });
  auto c = MustDial(fake);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(fake.Authorization(), "Bearer K3y");
  EXPECT_EQ(c->Hello().InstanceID, "i1");
  ASSERT_TRUE(c->Call(Context(), "a.b", std::nullopt).has_value());
  ASSERT_TRUE(c->Call(Context(), "c.d", Json{{"x", 1}}).has_value());
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[i]["id"], i + 1);
    EXPECT_EQ(reqs[i]["jsonrpc"], "2.0");
  }
  const Json& hello = reqs[0]["params"];
  EXPECT_EQ(hello["clientName"], "kavra-deck");
  EXPECT_EQ(hello["clientVersion"], "1.0");
  EXPECT_EQ(hello["minProtocolVersion"], 8);
  EXPECT_EQ(hello["maxProtocolVersion"], 8);
  EXPECT_EQ(hello["requestedRole"], "agent");
  EXPECT_EQ(hello["capabilities"], Json::array());
  EXPECT_FALSE(reqs[1].contains("params"));
  EXPECT_EQ(reqs[2]["params"]["x"], 1);
}

TEST(EngineClientTest, IncompatibleHellos) {
  {
    FakeAgent fake({}, 7);
    auto c = Client::Dial(Context(), fake.URL(), "k", "", "1", 0ms, 0ms);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), "dl-incompatible: agent protocol version 7, want 8");
    // The client hung up.
    EXPECT_TRUE(PollUntil([&] { return fake.Ended(); }));
  }
  {
    FakeAgent fake([](FakeAgent& f, const Json& r) {
      if (r.value("method", "") == "system.hello") f.Refuse(r["id"].get<int64_t>(), "protocolIncompatible", "too new");
    }, 0);
    auto c = Client::Dial(Context(), fake.URL(), "k", "", "1", 0ms, 0ms);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), "dl-incompatible: too new");
    EXPECT_TRUE(PollUntil([&] { return fake.Ended(); }));
  }
  {
    // A hello that never comes is bounded by the dial time-out (long enough for the connection
    // itself on a loaded machine, so it is the hello that runs out).
    FakeAgent fake([](FakeAgent&, const Json&) {}, 0);
    auto c = Client::Dial(Context(), fake.URL(), "k", "", "1", 3000ms, 0ms);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), "dlengine/client: system.hello: context deadline exceeded");
  }
  {
    // A refused upgrade stays recognisable.
    http::ServerOptions o;
    o.handler = [](http::Request&, http::ResponseWriter& w) { http::WriteError(w, "no", 401); };
    http::Server s(o);
    ASSERT_TRUE(s.Start().has_value());
    auto c = Client::Dial(Context(), Sprintf("ws://127.0.0.1:%d/rpc", s.Port()), "k", "", "1", 0ms, 0ms);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().message().starts_with("dlengine/client: dial: "));
    EXPECT_TRUE(c.error().Is(http::ErrBadHandshake));
    ASSERT_NE(c.error().As<http::BadHandshake>(), nullptr);
    EXPECT_EQ(c.error().As<http::BadHandshake>()->status, 401);
  }
}

TEST(EngineClientTest, PatchConfigRetriesOnceOnConflict) {
  std::atomic<int> conflicts{2};
  FakeAgent fake([&](FakeAgent& f, const Json& r) {
    int64_t id = r["id"].get<int64_t>();
    std::string m = r.value("method", "");
    if (m == "daemon.config.get") return f.Reply(id, Json{{"revision", 41 + f.Count("daemon.config.get")}, {"values", Json::object()}});
    if (m == "daemon.config.patch") {
      if (conflicts-- > 0) return f.Refuse(id, "conflict", Sprintf("conflict %d", 2 - conflicts.load()));
      return f.Reply(id, Json::object());
    }
  });
  auto c = MustDial(fake);
  ASSERT_NE(c, nullptr);
  auto r = c->PatchConfig(Context(), {{"proxy_mode", "none"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "conflict 2");
  EXPECT_EQ(DataCodeOf(r.error()), "conflict");
  EXPECT_EQ(fake.Count("daemon.config.get"), 2);
  EXPECT_EQ(fake.Count("daemon.config.patch"), 2);
  // Each patch names the revision it read.
  auto reqs = fake.Requests();
  std::vector<uint64_t> revs;
  for (const auto& q : reqs)
    if (q.value("method", "") == "daemon.config.patch") revs.push_back(q["params"]["expectedRevision"].get<uint64_t>());
  EXPECT_EQ(revs, (std::vector<uint64_t>{42, 43}));
  EXPECT_EQ(reqs.back()["params"]["values"]["proxy_mode"], "none");

  // One conflict, then success.
  conflicts = 1;
  EXPECT_TRUE(c->PatchConfig(Context(), {{"a", "b"}}).has_value());
}

TEST(EngineClientTest, CallTimeOutOnlyWithoutADeadlineAndLateRepliesDropped) {
  std::mutex mu;
  std::map<std::string, int64_t> held;
  FakeAgent fake([&](FakeAgent& f, const Json& r) {
    std::string m = r.value("method", "");
    if (m == "slow.one" || m == "slow.two") {
      std::lock_guard l(mu);
      held[m] = r["id"].get<int64_t>();
      return;
    }
    f.Reply(r["id"].get<int64_t>(), Json{{"method", m}});
  });
  auto c = MustDial(fake, 100ms);
  ASSERT_NE(c, nullptr);
  // A caller deadline means no call timer: this one outlives the other's time-out.
  Result<void> withDeadline;
  Json got;
  std::thread t([&] { withDeadline = c->Call(Context().WithTimeout(60s), "slow.one", std::nullopt, &got); });
  auto timedOut = c->Call(Context(), "slow.two", std::nullopt);
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_EQ(timedOut.error().message(), "dlengine/client: slow.two: context deadline exceeded");
  EXPECT_TRUE(timedOut.error().Is(ErrContextDeadlineExceeded()));
  ASSERT_TRUE(PollUntil([&] {
    std::lock_guard l(mu);
    return held.size() == 2;
  }));
  // The late reply to the timed-out call goes nowhere; the other gets its own.
  fake.Reply(held["slow.two"], Json{{"late", true}});
  fake.Reply(held["slow.one"], Json{{"mine", true}});
  t.join();
  ASSERT_TRUE(withDeadline.has_value()) << withDeadline.error().message();
  EXPECT_EQ(got, (Json{{"mine", true}}));
  Json next;
  ASSERT_TRUE(c->Call(Context(), "fast", std::nullopt, &next).has_value());
  EXPECT_EQ(next["method"], "fast");

  // A cancelled caller gets the context's error.
  std::stop_source stop;
  std::thread canceller([&] {
    PollUntil([&] {
      std::lock_guard l(mu);
      return held.size() == 2 && fake.Count("slow.one") == 2;
    });
    stop.request_stop();
  });
  auto cancelled = c->Call(Context(stop.get_token()), "slow.one", std::nullopt);
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "dlengine/client: slow.one: context canceled");
}

TEST(EngineClientTest, MalformedMessagesAndOtherNotificationsAreSkipped) {
  FakeAgent fake([](FakeAgent& f, const Json& r) {
    int64_t id = r["id"].get<int64_t>();
    std::string m = r.value("method", "");
    if (m == "noise") {
      f.SendRaw("not json");
      f.SendRaw("[1,2]");
      f.Send(Json{{"jsonrpc", "2.0"}, {"method", "other.note"}, {"params", {{"epoch", "e"}}}});
      f.Send(Json{{"jsonrpc", "2.0"}, {"method", "service.event"}, {"params", {{"epoch", 5}, {"sequence", "x"}}}});
      f.Send(Json{{"jsonrpc", "2.0"}, {"method", "service.event"}, {"params", "nope"}});
      f.Send(Json{{"jsonrpc", "2.0"}, {"id", 9999}, {"result", 1}});
      f.Send(Json{{"jsonrpc", "2.0"},
                  {"method", "service.event"},
                  {"params", {{"epoch", "E1"}, {"sequence", 7}, {"event", {{"type", "taskChanged"}}}}}});
      return f.Reply(id, nullptr);
    }
    if (m == "both") {
      return f.Send(Json{{"jsonrpc", "2.0"},
                         {"id", id},
                         {"result", 1},
                         {"error", {{"code", 1}, {"message", "bad thing"}, {"data", {{"code", "invalid"}, {"revision", 3}}}}}});
    }
  });
  auto c = MustDial(fake);
  ASSERT_NE(c, nullptr);
  std::mutex mu;
  std::vector<EventFrame> seen;
  auto off = c->Subscribe([&](const EventFrame& ev) {
    std::lock_guard l(mu);
    seen.push_back(ev);
  });
  std::atomic<int> second{0};
  auto off2 = c->Subscribe([&](const EventFrame&) { ++second; });
  off2();
  off2();
  Json place = Json{{"kept", true}};
  ASSERT_TRUE(c->Call(Context(), "noise", std::nullopt, &place).has_value());
  EXPECT_EQ(place, (Json{{"kept", true}}));  // a null result leaves the place as it was
  {
    std::lock_guard l(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Epoch, "E1");
    EXPECT_EQ(seen[0].Sequence, 7);
    EXPECT_EQ(seen[0].Event["type"], "taskChanged");
  }
  EXPECT_EQ(second.load(), 0);
  auto both = c->Call(Context(), "both", std::nullopt, &place);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(), "bad thing");
  ASSERT_NE(both.error().As<RPCError>(), nullptr);
  EXPECT_EQ(both.error().As<RPCError>()->Data.Code, "invalid");
  EXPECT_EQ(both.error().As<RPCError>()->Data.Revision, 3u);
  EXPECT_FALSE(c->Err().has_value());
  off();
}

TEST(EngineClientTest, ADroppedConnectionFailsWaitingAndLaterCalls) {
  FakeAgent fake([](FakeAgent& f, const Json& r) {
    if (r.value("method", "") == "hang") f.Abort();
  });
  auto c = MustDial(fake);
  ASSERT_NE(c, nullptr);
  auto r = c->Call(Context(), "hang", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("dlengine/client: read: ")) << r.error().message();
  EXPECT_TRUE(c->Done().Wait(60s));
  ASSERT_TRUE(c->Err().has_value());
  EXPECT_EQ(c->Err()->message(), r.error().message());
  auto later = c->Call(Context(), "x", std::nullopt);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(), r.error().message());
  // Close after the end: no error, and Err then says nothing.
  EXPECT_TRUE(c->Close().has_value());
  EXPECT_FALSE(c->Err().has_value());
}

TEST(EngineClientTest, PingAndUploadAnswers) {
  FakeAgent fake;
  std::mutex mu;
  std::vector<std::string> paths;
  fake.plain = [&](http::Request& req, http::ResponseWriter& w) {
    {
      std::lock_guard l(mu);
      paths.push_back(req.target);
    }
    if (req.path == "/ping") {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(R"({"success":true,"app":"ravozizu","version":"9"})");
    } else if (req.path == "/empty/ping") {
      w.WriteHeader(204);
    } else if (req.path == "/api/web/blobs/torrent") {
      w.WriteHeader(200);
      (void)w.Write(R"({"blobId":"b-1"})");
    } else {
      w.WriteHeader(413);
      (void)w.Write(std::string(2 << 20, 'E'));
    }
  };
  auto p = Ping(Context(), fake.Base() + "//");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_TRUE(p->Success);
  EXPECT_EQ(p->App, "ravozizu");
  auto none = Ping(Context(), fake.Base() + "empty");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "dlengine/client: ping: unexpected status 204 No Content");
  auto id = UploadBlob(Context(), fake.Base(), "k", "torrent", "data");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, "b-1");
  auto big = UploadBlob(Context(), fake.Base(), "k", "plugin", "data");
  ASSERT_FALSE(big.has_value());
  // Only the first 4,096 bytes of a 2 MB refusal page.
  const std::string& text = big.error().message();
  ASSERT_TRUE(text.starts_with("dlengine/client: upload: unexpected status 413 ")) << text.substr(0, 100);
  EXPECT_TRUE(text.ends_with(": " + std::string(4096, 'E')));
  EXPECT_EQ(text.find(std::string(4097, 'E')), std::string::npos);
  {
    std::lock_guard l(mu);
    ASSERT_GE(paths.size(), 1u);
    EXPECT_EQ(paths[0], "/ping");
  }
  auto refusedPing = Ping(Context(), "http://127.0.0.1:1");
  ASSERT_FALSE(refusedPing.has_value());
  EXPECT_TRUE(refusedPing.error().message().starts_with("dlengine/client: ping: "));
}

}  // namespace
}  // namespace deck::dlengine::client
