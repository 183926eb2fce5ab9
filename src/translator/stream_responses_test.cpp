#include "translator/stream_responses.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <regex>

#include "base/rawjson.h"
#include "base/strings.h"
#include "translator/golden_test_util.h"
#include "translator/ids_test_util.h"
#include "translator/testing_test_util.h"

namespace deck::translator {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ManualTicker;
using testing::PipeBody;
using testing::RecordingWriter;

std::string Outcome(const Result<void>& r) {
  if (r) return "ok";
  if (const auto* up = r.error().As<UpstreamStreamError>()) return "upstream error: " + up->Message;
  return "error: " + r.error().message();
}

const ResponsesToolMap& Tools() {
  static const ResponsesToolMap tools{
      {"fs__read", {.Kind = "namespace", .Name = "read", .Namespace = "fs"}},
      {"apply_patch", {.Kind = "custom", .Name = "apply_patch"}},
  };
  return tools;
}

std::string Translate(const std::string& sse) {
  ManualTicker ticker;  // never fired: no keep-alives in golden output
  auto t = NewResponsesStreamTranslator("gpt-5-codex", Tools(), "resp_test");
  t.Env.ticker = ticker.Factory();
  auto body = NewStringBody(sse, 6);
  RecordingWriter w;
  auto r = t.Run(*body, w);
  return testing::MaskIDs(w.text()) + "-- " + Outcome(r) + "\n";
}

TEST(ResponsesStreamTranslator, GoldenEventStreams) {
  testing::RunGolden("responses_stream", ".sse", ".events", Translate);
}

struct Event {
  std::string type;
  json::Document data;
};

std::vector<Event> Events(const std::string& text) {
  std::vector<Event> out;
  for (const auto& block : Split(text, "\n\n")) {
    if (block.empty() || block[0] == ':') continue;
    const auto lines = Split(block, "\n");
    EXPECT_EQ(lines.size(), 2u) << block;
    if (lines.size() != 2) continue;
    auto doc = json::Parse(std::string_view(lines[1]).substr(6));
    EXPECT_TRUE(doc) << lines[1];
    if (!doc) continue;
    out.push_back(Event{lines[0].substr(7), std::move(*doc)});
  }
  return out;
}

int64_t IntOf(const json::Value& v, std::string_view key) {
  const auto* m = v.Find(key);
  return m ? m->Int64().value_or(-99) : -1;
}

// What a client that rebuilds the response from the events checks: each
// event's sequence number follows the last, each added item's index is the
// next position in the output, and the final output equals the items as
// they were finished.
void CheckInvariants(const std::string& text) {
  auto events = Events(text);
  ASSERT_FALSE(events.empty());
  std::vector<std::string> added_ids, done_items;
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    SCOPED_TRACE(e.type);
    EXPECT_EQ(IntOf(e.data.root, "sequence_number"), static_cast<int64_t>(i));
    EXPECT_EQ(e.data.root.Find("type")->text(), e.type);
    if (e.type == "response.output_item.added") {
      EXPECT_EQ(IntOf(e.data.root, "output_index"), static_cast<int64_t>(added_ids.size()));
      added_ids.push_back(e.data.root.Find("item")->Find("id")->text());
    }
    if (e.type == "response.output_item.done") {
      const int64_t idx = IntOf(e.data.root, "output_index");
      ASSERT_LT(idx, static_cast<int64_t>(added_ids.size()));
      EXPECT_EQ(e.data.root.Find("item")->Find("id")->text(), added_ids[idx]);
      if (done_items.size() <= static_cast<size_t>(idx)) done_items.resize(idx + 1);
      done_items[idx] = json::Encode(*e.data.root.Find("item"));
    }
    if (e.type.ends_with(".delta") || e.type.ends_with("text.done")) {
      const int64_t idx = IntOf(e.data.root, "output_index");
      ASSERT_LT(idx, static_cast<int64_t>(added_ids.size()));
      EXPECT_EQ(e.data.root.Find("item_id")->text(), added_ids[idx]);
    }
  }
  const auto& last = events.back();
  const auto* output = last.data.root.Find("response")->Find("output");
  ASSERT_EQ(output->size(), done_items.size());
  for (size_t i = 0; i < done_items.size(); ++i) EXPECT_EQ(json::Encode((*output)[i]), done_items[i]);
}

TEST(ResponsesStreamTranslator, EventsMatchTheFinalOutput) {
  namespace fs = std::filesystem;
  for (const auto& e : fs::directory_iterator(testing::TestdataDir() / "responses_stream")) {
    if (e.path().extension() != ".sse") continue;
    SCOPED_TRACE(e.path().filename().string());
    ManualTicker ticker;
    ResponsesStreamTranslator t("m", Tools());
    t.Env.ticker = ticker.Factory();
    auto body = NewStringBody(testing::ReadAll(e.path()), 3);
    RecordingWriter w;
    (void)t.Run(*body, w);
    CheckInvariants(w.text());
  }
}

TEST(ResponsesStreamTranslator, AccessorsKeepUsageAfterFailure) {
  FakeClock clock;
  ManualTicker ticker;
  ResponsesStreamTranslator t("m", {});
  t.Env = StreamEnv{&clock, ticker.Factory()};
  EXPECT_TRUE(std::regex_match(t.ResponseID(), std::regex("resp_[0-9a-f]{24}")));
  auto body = NewStringBody(
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\"}}],\"usage\":{\"prompt_tokens\":4,"
      "\"completion_tokens\":2,\"total_tokens\":0,\"prompt_tokens_details\":{\"cached_tokens\":1,"
      "\"cache_write_tokens\":3},\"completion_tokens_details\":{\"reasoning_tokens\":1}}}\n"
      "data: {\"error\":{\"message\":\"quota\",\"code\":\"insufficient_quota\"}}\n");
  RecordingWriter w;
  auto r = t.Run(*body, w);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<UpstreamStreamError>(), nullptr);
  EXPECT_EQ(t.Usage(), std::make_pair(int64_t{4}, int64_t{2}));
  EXPECT_EQ(t.CacheUsage(), std::make_pair(int64_t{1}, int64_t{1}));
  EXPECT_EQ(t.CacheWriteUsage(), 3);
  EXPECT_EQ(t.FirstTokenAt(), clock.Now());
  const std::string text = w.text();
  EXPECT_NE(text.find(R"("error":{"code":"insufficient_quota","message":"quota"})"), std::string::npos);
  EXPECT_NE(text.find(R"("total_tokens":6)"), std::string::npos);  // prompt plus completion when the total is 0
}

TEST(ResponsesStreamTranslator, BrokenUpstreamFailsTheResponse) {
  PipeBody body;
  body.Push("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\"}}]}\n");
  body.Break("connection reset");
  ResponsesStreamTranslator t("m", {});
  RecordingWriter w;
  auto r = t.Run(body, w);
  ASSERT_FALSE(r);
  const std::string message =
      "上游连接在输出中途中断:connection reset。请重试;若反复出现请检查该渠道的网络与稳定性";
  EXPECT_EQ(r.error().message(), message);
  EXPECT_NE(w.text().find("event: response.failed\n"), std::string::npos);
  EXPECT_NE(w.text().find("\"message\":\"" + message + "\""), std::string::npos);
  // The message finished before the break is kept in the failed response.
  EXPECT_NE(w.text().find(R"("status":"failed","model":"m","output":[{"type":"message")"), std::string::npos);
}

TEST(ResponsesStreamTranslator, KeepAliveIsACommentLine) {
  FakeClock clock;
  ManualTicker ticker;
  PipeBody body;
  ResponsesStreamTranslator t("m", {});
  t.Env = StreamEnv{&clock, ticker.Factory()};
  RecordingWriter w;
  int flushes = 0;
  auto run = std::async(std::launch::async, [&] {
    return t.Run(body, w, [&] {
      ++flushes;
      return Result<void>{};
    });
  });
  ASSERT_TRUE(Eventually([&] { return ticker.Started(); }));
  body.Push(": upstream comment\n");
  clock.Advance(8s);
  ASSERT_TRUE(Eventually([&] {
    ticker.Fire();
    return w.text().find(": keepalive\n") != std::string::npos;
  }));
  body.Push("data: [DONE]\n");
  body.End();
  ASSERT_TRUE(run.get());
  EXPECT_NE(w.text().find("event: response.completed\n"), std::string::npos);
  EXPECT_GE(flushes, 3);
}

TEST(ResponsesStreamTranslator, ClientWriteFailureStops) {
  auto body = NewStringBody("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\"}}]}\ndata: [DONE]\n");
  ResponsesStreamTranslator t("m", {});
  RecordingWriter w;
  w.FailFrom(1);
  auto r = t.Run(*body, w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "client gone");
}

}  // namespace
}  // namespace deck::translator
