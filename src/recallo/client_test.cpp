#include "recallo/client.h"

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "recallo/fake_transport_test.h"

namespace deck::recallo {
namespace {

using J = nlohmann::ordered_json;
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A loopback server that records every request and answers from a table by path.
class Recorder {
 public:
  struct Seen {
    std::string method, target, body, auth, accept, contentType;
    bool hasAuth = false, hasContentType = false;
  };

  Recorder() : server_(Options(this)) {
    auto started = server_.Start();
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
  }
  ~Recorder() { (void)server_.Shutdown(std::chrono::seconds(5)); }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  void Answer(std::string path, int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_[path] = {status, std::move(body)};
  }
  std::vector<Seen> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  static platform::http::ServerOptions Options(Recorder* self) {
    platform::http::ServerOptions o;
    o.handler = [self](platform::http::Request& req, platform::http::ResponseWriter& w) { self->Serve(req, w); };
    return o;
  }
  void Serve(platform::http::Request& req, platform::http::ResponseWriter& w) {
    Seen s;
    s.method = req.method;
    s.target = req.target;
    s.body = req.ReadBody(1 << 20).value_or("");
    s.hasAuth = req.header.Has("Authorization");
    s.auth = req.header.Get("Authorization");
    s.accept = req.header.Get("Accept");
    s.hasContentType = req.header.Has("Content-Type");
    s.contentType = req.header.Get("Content-Type");
    std::pair<int, std::string> answer{200, "{}"};
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      if (auto it = answers_.find(req.path); it != answers_.end()) answer = it->second;
    }
    w.WriteHeader(answer.first);
    (void)w.Write(answer.second);
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  platform::http::Server server_;
};

Time At(int y, int mo, int d, int h, int mi, int s, int32_t ns, int32_t offset) {
  return Time::FromCivil(CivilTime{y, mo, d, h, mi, s, ns}, offset);
}

TEST(Client, RequestsAsSentGolden) {
  Recorder rec;
  auto c = NewClient(rec.URL() + "//", std::string(kKey), "u-1");
  const Context ctx;
  struct Case {
    const char* name;
    std::function<bool()> call;
    std::string method, target, body;  // body "" means none was sent
  };
  ListConversationsParams withBefore{20, At(2024, 5, 1, 10, 0, 0, 500000000, 2 * 3600), "c:/src/app"};
  SettingsPatch clearing;
  clearing.Model = "gpt";
  clearing.ClearModel = true;
  SettingsPatch flags;
  flags.Generate = false;
  flags.Model = "m1";
  ItemPatch patch;
  patch.Version = 3;
  patch.Body = "";
  patch.Locked = true;
  const std::vector<Case> cases = {
      {"status", [&] { return c->Status(ctx).has_value(); }, "GET", "/api/v1/personal/status?user_id=u-1", ""},
      {"engine", [&] { return c->EngineStatus(ctx).has_value(); }, "GET", "/api/v1/status?user_id=u-1", ""},
      {"list conversations bare", [&] { return c->ListConversations(ctx, {}).has_value(); }, "GET",
       "/api/v1/personal/conversations?user_id=u-1", ""},
      {"list conversations before", [&] { return c->ListConversations(ctx, withBefore).has_value(); }, "GET",
       "/api/v1/personal/conversations?before=2024-05-01T08%3A00%3A00.5Z&limit=20&project=c%3A%2Fsrc%2Fapp&user_id=u-1",
       ""},
      {"search with empty q", [&] { return c->SearchConversations(ctx, {"", "", 0}).has_value(); }, "GET",
       "/api/v1/personal/conversations/search?q=&user_id=u-1", ""},
      {"search", [&] { return c->SearchConversations(ctx, {"bun vs npm", "p", 5}).has_value(); }, "GET",
       "/api/v1/personal/conversations/search?limit=5&project=p&q=bun+vs+npm&user_id=u-1", ""},
      {"delete conversation with a slash", [&] { return c->DeleteConversation(ctx, "a/b c").has_value(); }, "DELETE",
       "/api/v1/personal/conversations/a%2Fb%20c?user_id=u-1", ""},
      {"append", [&] {
         AppendRequest r;
         r.Source = "claude";
         r.Messages = std::vector<Message>{{"m1", "user", At(2024, 1, 2, 3, 4, 5, 0, 0), "hi"}};
         return c->AppendMessages(ctx, "s/1", r).has_value();
       },
       "POST", "/api/v1/personal/conversations/s%2F1/messages?user_id=u-1",
       R"({"source":"claude","project":null,"title":null,"messages":[{"id":"m1","role":"user","ts":"2024-01-02T03:04:05Z","text":"hi"}]})"},
      {"clear", [&] { return c->ClearConversations(ctx).has_value(); }, "DELETE",
       "/api/v1/personal/conversations?user_id=u-1", ""},
      {"rebuild", [&] { return c->RebuildConversations(ctx).has_value(); }, "POST",
       "/api/v1/personal/conversations/rebuild?user_id=u-1", "{}"},
      {"list items", [&] { return c->ListItems(ctx, {"p", "", "user"}).has_value(); }, "GET",
       "/api/v1/personal/items?origin=user&project=p&user_id=u-1", ""},
      {"create item", [&] { return c->CreateItem(ctx, {"prefs", "n", "d", "b", "", std::nullopt}).has_value(); },
       "POST", "/api/v1/personal/items?user_id=u-1",
       R"({"section":"prefs","name":"n","description":"d","body":"b","project":null})"},
      {"create item with scope", [&] { return c->CreateItem(ctx, {"s", "n", "", "", "project", "p"}).has_value(); },
       "POST", "/api/v1/personal/items?user_id=u-1",
       R"({"section":"s","name":"n","description":"","body":"","scope":"project","project":"p"})"},
      {"update item", [&] { return c->UpdateItem(ctx, "it 1", patch).has_value(); }, "PATCH",
       "/api/v1/personal/items/it%201?user_id=u-1", R"({"version":3,"body":"","locked":true})"},
      {"delete item", [&] { return c->DeleteItem(ctx, "x?y").has_value(); }, "DELETE",
       "/api/v1/personal/items/x%3Fy?user_id=u-1", ""},
      {"instruct", [&] { return c->Instruct(ctx, "remember <this> & that", std::nullopt).has_value(); }, "POST",
       "/api/v1/personal/instructions?user_id=u-1", R"({"text":"remember \u003cthis\u003e \u0026 that","project":null})"},
      {"instruct in a project", [&] { return c->Instruct(ctx, "t", std::string("p")).has_value(); }, "POST",
       "/api/v1/personal/instructions?user_id=u-1", R"({"text":"t","project":"p"})"},
      {"list instructions", [&] { return c->ListInstructions(ctx).has_value(); }, "GET",
       "/api/v1/personal/instructions?user_id=u-1", ""},
      {"delete instruction", [&] { return c->DeleteInstruction(ctx, "i1").has_value(); }, "DELETE",
       "/api/v1/personal/instructions/i1?user_id=u-1", ""},
      {"get settings", [&] { return c->GetSettings(ctx).has_value(); }, "GET",
       "/api/v1/personal/settings?user_id=u-1", ""},
      {"clear the model", [&] { return c->UpdateSettings(ctx, clearing).has_value(); }, "PUT",
       "/api/v1/personal/settings?user_id=u-1", R"({"model":null})"},
      {"set flags", [&] { return c->UpdateSettings(ctx, flags).has_value(); }, "PUT",
       "/api/v1/personal/settings?user_id=u-1", R"({"generate":false,"model":"m1"})"},
      {"synthesize", [&] { return c->Synthesize(ctx, true).has_value(); }, "POST",
       "/api/v1/personal/synthesize?user_id=u-1", R"({"wait":true})"},
      {"context", [&] { return c->GetContext(ctx, {"c:/src/app", 6000, "zh"}).has_value(); }, "GET",
       "/api/v1/personal/context?budget_chars=6000&lang=zh&project=c%3A%2Fsrc%2Fapp&user_id=u-1", ""},
      {"global context", [&] { return c->GetContext(ctx, {"", 0, ""}).has_value(); }, "GET",
       "/api/v1/personal/context?user_id=u-1", ""},
      {"import prompt", [&] { return c->ImportPrompt(ctx, "en").has_value(); }, "GET",
       "/api/v1/personal/import/prompt?lang=en&user_id=u-1", ""},
      {"import", [&] { return c->Import(ctx, {"[a] b: c", true, "paste"}).has_value(); }, "POST",
       "/api/v1/personal/import?user_id=u-1", R"({"text":"[a] b: c","dry_run":true,"source_label":"paste"})"},
      {"export empty format", [&] { return c->Export(ctx, "").has_value(); }, "GET",
       "/api/v1/personal/export?format=json&user_id=u-1", ""},
      {"export markdown", [&] { return c->Export(ctx, "markdown").has_value(); }, "GET",
       "/api/v1/personal/export?format=markdown&user_id=u-1", ""},
      {"export document", [&] { return c->ExportDocument(ctx).has_value(); }, "GET",
       "/api/v1/personal/export?format=json&user_id=u-1", ""},
      {"reset", [&] { return c->Reset(ctx).has_value(); }, "POST", "/api/v1/personal/reset?user_id=u-1", "{}"},
  };
  for (const auto& tc : cases) {
    EXPECT_TRUE(tc.call()) << tc.name;
    auto seen = rec.Take();
    ASSERT_EQ(seen.size(), 1u) << tc.name;
    EXPECT_EQ(seen[0].method, tc.method) << tc.name;
    EXPECT_EQ(seen[0].target, tc.target) << tc.name;
    EXPECT_EQ(seen[0].body, tc.body) << tc.name;
    EXPECT_EQ(seen[0].auth, "Bearer " + std::string(kKey)) << tc.name;
    EXPECT_EQ(seen[0].accept, "application/json") << tc.name;
    EXPECT_EQ(seen[0].hasContentType, !tc.body.empty()) << tc.name;
    if (!tc.body.empty()) {
      EXPECT_EQ(seen[0].contentType, "application/json") << tc.name;
    }
  }
}

TEST(Client, UserIDAndKeyTravelEvenWhenEmptyAndReplaceTheCallers) {
  Recorder rec;
  auto c = NewClient(rec.URL(), "", "");
  ASSERT_TRUE(c->doRaw(Context(), "GET", "/api/v1/status", {{"user_id", "someone-else"}, {"x", "a b"}}, nullptr));
  auto seen = rec.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v1/status?user_id=&x=a+b");
  EXPECT_TRUE(seen[0].hasAuth);
  EXPECT_EQ(seen[0].auth, "Bearer");  // "Bearer " with the blank trimmed by the server's reader
  auto spaced = NewClient(rec.URL(), "k", "user name@x");
  ASSERT_TRUE(spaced->EngineStatus(Context()));
  EXPECT_EQ(rec.Take()[0].target, "/api/v1/status?user_id=user+name%40x");
}

TEST(Client, ExportRefusesOtherFormatsBeforeAnyRequest) {
  Recorder rec;
  auto c = NewClient(rec.URL(), std::string(kKey), "u");
  for (const char* f : {"JSON", "md", "Markdown"}) {
    auto r = c->Export(Context(), f);
    ASSERT_FALSE(r) << f;
    EXPECT_EQ(r.error().message(), std::string("recallo: unsupported export format \"") + f +
                                       "\" (want json or markdown)");
  }
  EXPECT_TRUE(rec.Take().empty());
}

TEST(Client, RecordsKeepTheirOffsetsAndAbsentListsStayAbsent) {
  Recorder rec;
  auto c = NewClient(rec.URL(), std::string(kKey), "u");
  rec.Answer("/api/v1/personal/conversations",
             200, R"({"conversations":[{"conversation_id":"c1","source":"claude","project":null,"title":"t",)"
                  R"("first_at":"2024-05-01T10:00:00.25+02:00","last_at":"2024-05-01T08:00:01Z","message_count":3,"extra":1}]})");
  auto list = c->ListConversations(Context(), {});
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(json::Marshal(ToJSON((*list)[0]), {.indent = ""}),
            R"({"conversation_id":"c1","source":"claude","project":null,"title":"t",)"
            R"("first_at":"2024-05-01T10:00:00.25+02:00","last_at":"2024-05-01T08:00:01Z","message_count":3})");

  rec.Answer("/api/v1/personal/conversations/x", 200, R"({"conversation_id":"x","erased_rows":2})");
  auto del = c->DeleteConversation(Context(), "x");
  ASSERT_TRUE(del);
  EXPECT_FALSE(del->ItemsRemoved.has_value());
  EXPECT_EQ(json::Marshal(ToJSON(*del), {.indent = ""}),
            R"({"conversation_id":"x","erased_rows":2,"items_removed":null,"receipt_id":null})");

  rec.Answer("/api/v1/personal/status", 200,
             R"({"settings":{"search_chats":true,"generate":false,"include_sensitive":false,"model":"m",)"
             R"("updated_at":"2024-01-01T00:00:00-05:00","purged_items":4},"conversations":2,"messages":9,"items":1,)"
             R"("pending_messages":5,"synthesis":{"state":"idle","model_configured":true,"tokens_today":10,)"
             R"("daily_token_cap":200000,"consecutive_failures":0,"last_run":{"run_id":"r","started_at":"2024-01-01T00:00:00Z",)"
             R"("finished_at":null,"outcome":"ok","items_upserted":1,"items_rejected":0,"error":null,"rejects":{"dup":2},)"
             R"("items_dropped":0,"tokens_estimated":7},"recent_runs":null,"reject_totals":{},"dropped_total":0}})");
  auto st = c->Status(Context());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->Settings_.SearchChats);
  EXPECT_EQ(st->Settings_.Model, std::optional<std::string>("m"));
  EXPECT_EQ(st->Settings_.PurgedItems, std::optional<int64_t>(4));
  EXPECT_EQ(FormatRFC3339Nano(*st->Settings_.UpdatedAt), "2024-01-01T00:00:00-05:00");
  EXPECT_EQ(st->PendingMessages, 5);
  ASSERT_TRUE(st->Synthesis.LastRun);
  EXPECT_EQ(st->Synthesis.LastRun->Rejects->at("dup"), 2);
  EXPECT_FALSE(st->Synthesis.LastRun->FinishedAt);
  EXPECT_FALSE(st->Synthesis.RecentRuns);
  EXPECT_TRUE(st->Synthesis.RejectTotals && st->Synthesis.RejectTotals->empty());

  // A wrong type is a decode failure naming the operation.
  rec.Answer("/api/v1/personal/context", 200, R"({"text":5})");
  auto bad = c->GetContext(Context(), {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasPrefix(bad.error().message(), "recallo: decode GET /api/v1/personal/context response: ")) << bad.error().message();
}

TEST(Client, TheFourListsAreEmptyNotAbsentWhenTheServerSendsNone) {
  Recorder rec;
  auto c = NewClient(rec.URL(), std::string(kKey), "u");
  rec.Answer("/api/v1/personal/conversations", 200, R"({"conversations":null})");
  rec.Answer("/api/v1/personal/conversations/search", 200, R"({})");
  rec.Answer("/api/v1/personal/items", 200, R"({"items":null})");
  rec.Answer("/api/v1/personal/instructions", 200, R"(null)");
  auto a = c->ListConversations(Context(), {});
  auto b = c->SearchConversations(Context(), {});
  auto i = c->ListItems(Context(), {});
  auto n = c->ListInstructions(Context());
  ASSERT_TRUE(a && b && i && n);
  EXPECT_TRUE(a->empty() && b->empty() && i->empty() && n->empty());
}

TEST(Client, EmptySuccessBodiesFailToDecodeButExportReturnsEmptyText) {
  Recorder rec;
  auto c = NewClient(rec.URL(), std::string(kKey), "u");
  rec.Answer("/api/v1/personal/settings", 200, "");
  rec.Answer("/api/v1/personal/export", 200, "");
  auto s = c->GetSettings(Context());
  ASSERT_FALSE(s);
  EXPECT_TRUE(HasPrefix(s.error().message(), "recallo: decode GET /api/v1/personal/settings response: "));
  auto e = c->Export(Context(), "markdown");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "");
}

TEST(APIError, TextsAndReasons) {
  Recorder rec;
  auto c = NewClient(rec.URL(), std::string(kKey), "u");
  // 1,000 bytes of HTML with a three-byte character straddling byte 200.
  std::string html = "  <html>" + std::string(193, 'x') + "\xe4\xb8\xad" + std::string(795, 'y') + "\n";
  struct Case {
    int status;
    std::string body;
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {502, html, "recallo: HTTP 502: <html>" + std::string(193, 'x'), ""},
      {409, R"({"error":{"reason":"sync_disabled","message":""}})", "recallo: HTTP 409 sync_disabled", "sync_disabled"},
      {404, R"({"error":{"reason":"not_found","message":"no such item"}})", "recallo: HTTP 404 not_found: no such item",
       "not_found"},
      {500, "", "recallo: HTTP 500", ""},
      {400, R"({"error":{"message":"bad"}})", "recallo: HTTP 400: bad", ""},
      {413, R"({"error":"payload_too_large"})", R"(recallo: HTTP 413: {"error":"payload_too_large"})", ""},
  };
  for (const auto& tc : cases) {
    rec.Answer("/api/v1/personal/items/x", tc.status, tc.body);
    auto r = c->DeleteItem(Context(), "x");
    ASSERT_FALSE(r) << tc.text;
    EXPECT_EQ(r.error().message(), tc.text);
    EXPECT_EQ(StatusOf(r.error()), tc.status);
    const Error wrapped = Errorf("sync: %w", r.error());
    EXPECT_EQ(StatusOf(wrapped), tc.status);
    if (!tc.reason.empty()) {
      EXPECT_TRUE(IsReason(wrapped, tc.reason)) << tc.text;
    }
    EXPECT_FALSE(IsReason(wrapped, "conversation_deleted"));
  }
  EXPECT_EQ(html.size(), 1000u);
  EXPECT_EQ(parseAPIError(502, html).Message.size(), 199u);
  EXPECT_EQ(StatusOf(Error("dial tcp: refused")), 0);
}

TEST(Client, TransportFailuresHideTheKey) {
  const Error cause("Get \"http://127.0.0.1:1/x?k=" + std::string(kKey) + "\": connection refused");
  const Error plain("connection refused");
  for (int i = 0; i < 2; ++i) {
    const Error err = i == 0 ? cause : plain;
    auto hc = std::make_shared<HTTPClient>();
    hc->client = std::make_shared<platform::http::Client>(
        std::make_shared<testing::FakeTransport>([err](const auto&) { return testing::Broken(err); }));
    auto c = NewClient("http://127.0.0.1:1", std::string(kKey), "u", hc);
    auto r = c->GetSettings(Context());
    ASSERT_FALSE(r);
    EXPECT_FALSE(Contains(r.error().message(), kKey));
    if (i == 1) {
      EXPECT_TRUE(r.error().Is(plain));
    } else {
      EXPECT_EQ(r.error().message(), "Get \"http://127.0.0.1:1/x?k=***\": connection refused");
    }
  }
}

TEST(Client, SuccessBodiesUpTo64MiB) {
  constexpr size_t kLimit = 67108864;
  for (size_t size : {kLimit, kLimit + 1}) {
    auto hc = std::make_shared<HTTPClient>();
    hc->client = std::make_shared<platform::http::Client>(std::make_shared<testing::FakeTransport>(
        [size](const auto&) { return testing::Reply(200, std::string(size, 'a')); }));
    auto c = NewClient("http://127.0.0.1:1", std::string(kKey), "u", hc);
    auto r = c->Export(Context(), "markdown");
    if (size == kLimit) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->size(), kLimit);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "recallo: GET /api/v1/personal/export response exceeds 67108864 bytes");
    }
  }
}

TEST(SettingsPatch, FrontEndForm) {
  struct Case {
    const char* body;
    std::string error;  // "" when it reads
    bool clear;
    std::optional<std::string> model;
    std::optional<bool> generate;
  };
  const std::vector<Case> cases = {
      {R"({"model":null})", "", true, std::nullopt, std::nullopt},
      {R"({"model":"m","clear_model":true})", "", true, std::nullopt, std::nullopt},
      {R"({"model":"m","generate":true})", "", false, "m", true},
      {R"({"search_chats":false})", "", false, std::nullopt, std::nullopt},
      {R"({"model":5})", "settings patch: model must be a string or null: ", false, std::nullopt, std::nullopt},
  };
  for (const auto& tc : cases) {
    auto p = ReadSettingsPatch(tc.body);
    if (!tc.error.empty()) {
      ASSERT_FALSE(p) << tc.body;
      EXPECT_TRUE(HasPrefix(p.error().message(), tc.error)) << p.error().message();
      continue;
    }
    ASSERT_TRUE(p) << tc.body << ": " << p.error().message();
    EXPECT_EQ(p->ClearModel, tc.clear) << tc.body;
    EXPECT_EQ(p->Model, tc.model) << tc.body;
    EXPECT_EQ(p->Generate, tc.generate) << tc.body;
  }
  // Written back: clearing wins over a model text.
  SettingsPatch both;
  both.Model = "x";
  both.ClearModel = true;
  EXPECT_EQ(json::Marshal(ToJSON(both), {.indent = ""}), R"({"model":null})");
}

}  // namespace
}  // namespace deck::recallo
