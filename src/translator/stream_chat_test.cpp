/*
 * Feeds hand-written Anthropic event streams through the converter and compares the Chat chunks
 * that come out. Most tests build their input with Ev, run it through Convert, which fixes the
 * clock and the requested model, and split the result with Payloads to compare it with strings
 * made from kHead and Tail. The last two drive a pipe body directly, because they need to control
 * when the upstream delivers, breaks or stays open.
 */
#include "translator/stream_chat.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/fmt.h"
#include "translator/testing_test_util.h"

namespace deck::translator {
namespace {

// When err is set, out still holds what was delivered before the failure, so tests can check both.
struct Drained {
  std::string out;
  std::optional<Error> err;
};

// Reads the whole converted stream with reads of `chunk` bytes.
Drained DrainStream(AnthropicToChatStream& s, size_t chunk = 4096) {
  Drained d;
  std::vector<char> buf(chunk);
  // The bound turns a stream that never reports its end into a test failure instead of a hang.
  for (int guard = 0; guard < 1000000; ++guard) {
    auto n = s.Read(buf.data(), buf.size());
    if (!n) {
      d.err = n.error();
      return d;
    }
    if (*n == 0) return d;
    d.out.append(buf.data(), *n);
  }
  ADD_FAILURE() << "stream never ended";
  return d;
}

// The default piece of 7 bytes cuts through lines, so ordinary tests also exercise the joining in
// readLine. The clock's whole seconds give the created value 1750000000, while the extra 0xabc
// nanoseconds show up only in a generated id. "asked-model" appears in the output only when the
// upstream names no model.
Drained Convert(const std::string& sse, bool includeUsage = false, size_t piece = 7, size_t chunk = 4096) {
  FakeClock clock(Time::FromUnixNano(int64_t{1750000000} * 1000000000 + 0xabc));
  AnthropicToChatStream s(NewStringBody(sse, piece), "asked-model", includeUsage, clock);
  return DrainStream(s, chunk);
}

// The data payloads of the converted stream, in order.
std::vector<std::string> Payloads(const std::string& out) {
  std::vector<std::string> p;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t end = out.find("\n\n", pos);
    if (end == std::string::npos) {
      p.push_back("UNTERMINATED:" + out.substr(pos));
      break;
    }
    std::string ev = out.substr(pos, end - pos);
    p.push_back(ev.rfind("data: ", 0) == 0 ? ev.substr(6) : "NOT DATA:" + ev);
    // Steps over both line feeds that end an event.
    pos = end + 2;
  }
  return p;
}

std::string Ev(const std::string& type, const std::string& json) { return "event: " + type + "\ndata: " + json + "\n\n"; }

// An expected chunk is kHead, then the delta object, then Tail.
const std::string kHead = R"({"choices":[{"delta":)";
// The finish argument is raw JSON: null goes in bare, while a reason brings its own quotes, as in
// R"("stop")".
std::string Tail(const std::string& finish = "null", const std::string& id = "chatcmpl-01abc",
                 const std::string& model = "claude-up") {
  return R"(,"finish_reason":)" + finish + R"(,"index":0}],"created":1750000000,"id":")" + id + R"(","model":")" + model +
         R"(","object":"chat.completion.chunk"})";
}

// The ping and content_block_stop events are there to show that they convert to nothing. Output
// tokens are reported twice, 1 at the start and 7 at the end, to tell replacing from adding.
const std::string kTextAnswer =
    Ev("message_start",
       R"({"type":"message_start","message":{"id":"msg_01abc","type":"message","role":"assistant","model":"claude-up",)"
       R"("content":[],"usage":{"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":3,"output_tokens":1}}})") +
    Ev("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
    Ev("ping", R"({"type":"ping"})") +
    Ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})") +
    Ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo <b>"}})") +
    Ev("content_block_stop", R"({"type":"content_block_stop","index":0})") +
    Ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":7}})") +
    Ev("message_stop", R"({"type":"message_stop"})");

TEST(AnthropicToChatStream, TextAnswerWithUsage) {
  const Drained d = Convert(kTextAnswer, true);
  ASSERT_FALSE(d.err) << d.err->message();
  const std::vector<std::string> want = {
      kHead + R"({"content":"","role":"assistant"})" + Tail(),
      kHead + R"({"content":"Hel"})" + Tail(),
      kHead + R"({"content":"lo \u003cb\u003e"})" + Tail(),
      kHead + "{}" + Tail(R"("stop")"),
      R"({"choices":[],"created":1750000000,"id":"chatcmpl-01abc","model":"claude-up","object":"chat.completion.chunk",)"
      R"("usage":{"prompt_tokens":18,"completion_tokens":7,"total_tokens":25,"prompt_tokens_details":{"cached_tokens":5,)"
      R"("cache_write_tokens":3},"completion_tokens_details":{}}})",
      "[DONE]",
  };
  EXPECT_EQ(Payloads(d.out), want);
}

// Compares raw bytes instead of payloads, so framing has to match as well.
TEST(AnthropicToChatStream, SameBytesWhateverThePieceAndReadSizes) {
  const std::string whole = Convert(kTextAnswer, true, 0, 4096).out;
  // Pieces of 1 byte make each line feed arrive alone, and reads of 1 byte make Read resume inside
  // a chunk through outPos.
  for (size_t piece : {1, 2, 13, 64}) {
    for (size_t chunk : {1, 5, 100}) {
      SCOPED_TRACE(::testing::Message() << piece << "/" << chunk);
      const Drained d = Convert(kTextAnswer, true, piece, chunk);
      EXPECT_FALSE(d.err);
      EXPECT_EQ(d.out, whole);
    }
  }
  // Without the flag there is no usage chunk.
  EXPECT_EQ(Payloads(Convert(kTextAnswer, false).out).size(), 5u);
}

TEST(AnthropicToChatStream, ToolCallsGetTheirOwnIndexes) {
  // Block 0 is text, so tool blocks 1 and 2 must come out as tool calls 0 and 1. The empty
  // partial_json gives no chunk, and the delta for index 7 is dropped because that block never
  // started.
  const std::string sse =
      Ev("message_start", R"({"type":"message_start","message":{"id":"msg_01abc","model":"claude-up","usage":{}}})") +
      Ev("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})") +
      Ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Reading."}})") +
      Ev("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_a","name":"read","input":{}}})") +
      Ev("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}})") +
      Ev("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"p\":"}})") +
      Ev("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"a\"}"}})") +
      Ev("content_block_start", R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_b","name":"grep"}})") +
      Ev("content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{}"}})") +
      Ev("content_block_delta", R"({"type":"content_block_delta","index":7,"delta":{"type":"text_delta","text":"lost"}})") +
      Ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})") +
      Ev("message_stop", R"({"type":"message_stop"})");
  const std::vector<std::string> want = {
      kHead + R"({"content":"","role":"assistant"})" + Tail(),
      kHead + R"({"content":"Reading."})" + Tail(),
      kHead + R"({"tool_calls":[{"function":{"arguments":"","name":"read"},"id":"toolu_a","index":0,"type":"function"}]})" + Tail(),
      kHead + R"({"tool_calls":[{"function":{"arguments":"{\"p\":"},"index":0}]})" + Tail(),
      kHead + R"({"tool_calls":[{"function":{"arguments":"\"a\"}"},"index":0}]})" + Tail(),
      kHead + R"({"tool_calls":[{"function":{"arguments":"","name":"grep"},"id":"toolu_b","index":1,"type":"function"}]})" + Tail(),
      kHead + R"({"tool_calls":[{"function":{"arguments":"{}"},"index":1}]})" + Tail(),
      kHead + "{}" + Tail(R"("tool_calls")"),
      "[DONE]",
  };
  EXPECT_EQ(Payloads(Convert(sse).out), want);

  // An unknown stop reason after a tool block still finishes with tool_calls.
  std::string odd = sse;
  // The search text ends in two braces, which only the stop reason has; in the block starts a
  // comma follows "tool_use". Replacing 10 characters swaps the quoted word and leaves the braces.
  odd.replace(odd.find("\"tool_use\"}}"), 10, "\"weird\"");
  // Payload 7 is the finish chunk, after the role, one text and five tool chunks.
  EXPECT_EQ(Payloads(Convert(odd).out)[7], kHead + "{}" + Tail(R"("tool_calls")"));
}

TEST(AnthropicToChatStream, ThinkingBecomesReasoningAndRedactedVanishes) {
  // There are no event lines here, so each type comes from the payload. The signature delta
  // matches no branch, block 1 is stored as "skip" so "hidden" is lost, and a text delta aimed at
  // the thinking block is dropped for its kind. The refusal reason is expected as
  // "content_filter".
  const std::string sse =
      "data: " R"({"type":"message_start","message":{"id":"msg_01abc","model":"claude-up"}})" "\n\n"
      "data: " R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})" "\n\n"
      "data: " R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})" "\n\n"
      "data: " R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})" "\n\n"
      "data: " R"({"type":"content_block_start","index":1,"content_block":{"type":"redacted_thinking","data":"xx"}})" "\n\n"
      "data: " R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"hidden"}})" "\n\n"
      "data: " R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"wrong kind"}})" "\n\n"
      "data: " R"({"type":"message_delta","delta":{"stop_reason":"refusal"}})" "\n\n"
      "data: " R"({"type":"message_stop"})" "\n\n";
  const std::vector<std::string> want = {
      kHead + R"({"content":"","role":"assistant"})" + Tail(),
      kHead + R"({"reasoning_content":"hmm"})" + Tail(),
      kHead + "{}" + Tail(R"("content_filter")"),
      "[DONE]",
  };
  EXPECT_EQ(Payloads(Convert(sse).out), want);
}

TEST(AnthropicToChatStream, TypeFromEventLineUntilABlankLine) {
  // Both data lines under content_block_start take that type, so blocks 0 and 1 both open. The
  // blank line then clears the name, which the "ok" chunk proves: with the old name, the next data
  // line would have reopened block 0 as "skip" and "ok" would be lost. The carriage returns check
  // that CRLF endings are trimmed and that a bare CRLF counts as blank.
  const std::string sse =
      "event: message_start\ndata: {\"message\":{\"id\":\"msg_01abc\",\"model\":\"claude-up\"}}\n\n"
      ": a comment\nid: 4\nretry: 10\n"
      "event: content_block_start\ndata: {\"index\":0,\"content_block\":{\"type\":\"text\"}}\n"
      "data: {\"index\":1,\"content_block\":{\"type\":\"text\"}}\n\n"
      "data: {\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"no type, no event\"}}\n"
      "data: not json\n"
      "data: [DONE]\n"
      "data:\n"
      "event: content_block_delta\r\ndata: {\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"ok\"}}\r\n"
      "data: {\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"second start counted\"}}\r\n\r\n"
      "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n"
      "event: message_stop\ndata: {}";  // last line without a line feed
  const std::vector<std::string> want = {
      kHead + R"({"content":"","role":"assistant"})" + Tail(),
      kHead + R"({"content":"ok"})" + Tail(),
      kHead + R"({"content":"second start counted"})" + Tail(),
      kHead + "{}" + Tail(R"("stop")"),
      "[DONE]",
  };
  EXPECT_EQ(Payloads(Convert(sse).out), want);
}

TEST(AnthropicToChatStream, ErrorEvents) {
  // Before anything else: only the error and [DONE], then a normal end.
  Drained d = Convert(Ev("error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})") +
                      Ev("message_start", R"({"type":"message_start","message":{"id":"msg_late"}})"));
  EXPECT_FALSE(d.err);
  // The late message_start leaves no trace, because the error already ended the conversion. No
  // role chunk appears either.
  EXPECT_EQ(d.out,
            "data: {\"error\":{\"code\":\"overloaded_error\",\"message\":\"Overloaded\",\"type\":\"overloaded_error\"}}"
            "\n\ndata: [DONE]\n\n");

  // Mid-answer, without a message: the whole payload stands in for it.
  const std::string payload = R"({"type":"error","error":{"type":"api_error"}})";
  d = Convert(Ev("message_start", R"({"type":"message_start","message":{"id":"msg_01abc","model":"claude-up"}})") +
              "data: " + payload + "\n\n");
  EXPECT_FALSE(d.err);
  const auto p = Payloads(d.out);
  ASSERT_EQ(p.size(), 3u);
  // The payload is put in the message as a string, so its quotes come out escaped.
  EXPECT_EQ(p[1], R"({"error":{"code":"api_error","message":"{\"type\":\"error\",\"error\":{\"type\":\"api_error\"}}","type":"api_error"}})");
  EXPECT_EQ(p[2], "[DONE]");
}

// Covers the three ways an upstream can end early: after a stop reason, in the middle of the text,
// and before sending anything. Only the first counts as a complete answer, with "max_tokens"
// expected as "length".
TEST(AnthropicToChatStream, EndWithoutMessageStop) {
  // A stop reason was seen: the answer is complete.
  Drained d = Convert(Ev("message_start", R"({"type":"message_start","message":{"id":"msg_01abc","model":"claude-up"}})") +
                      Ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"));
  EXPECT_FALSE(d.err);
  auto p = Payloads(d.out);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[1], kHead + "{}" + Tail(R"("length")"));
  EXPECT_EQ(p[2], "[DONE]");

  // No stop reason: the output so far, then the unexpected end.
  d = Convert(Ev("message_start", R"({"type":"message_start","message":{"id":"msg_01abc","model":"claude-up"}})") +
              Ev("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})") +
              Ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"par"}})"));
  // The role and the partial text must still be delivered ahead of the error, with no finish chunk
  // and no [DONE].
  ASSERT_TRUE(d.err);
  EXPECT_TRUE(d.err->Is(ErrUnexpectedEOF));
  p = Payloads(d.out);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1], kHead + R"({"content":"par"})" + Tail());

  // Nothing at all.
  d = Convert("");
  ASSERT_TRUE(d.err);
  EXPECT_TRUE(d.err->Is(ErrUnexpectedEOF));
  EXPECT_EQ(d.out, "");
}

TEST(AnthropicToChatStream, NoMessageStartStillOpensWithAGeneratedId) {
  // The message_delta writes nothing by itself, so it is finish that opens the stream with the
  // role chunk, giving three payloads in all.
  const Drained d = Convert(Ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})") +
                            Ev("message_stop", R"({"type":"message_stop"})"));
  const auto p = Payloads(d.out);
  ASSERT_EQ(p.size(), 3u);
  // A generated id is the clock's nanoseconds in hex, which can be predicted only because Convert
  // uses a fake clock.
  const std::string id = "chatcmpl-" + Sprintf("%x", int64_t{1750000000} * 1000000000 + 0xabc);
  EXPECT_EQ(p[0], kHead + R"({"content":"","role":"assistant"})" + Tail("null", id, "asked-model"));
}

TEST(AnthropicToChatStream, OverlongLineStopsTheStream) {
  const std::string head = Ev("message_start", R"({"type":"message_start","message":{"id":"msg_01abc","model":"claude-up"}})");
  // The prefix takes the line to 4194310 bytes, 6 over the limit.
  const std::string line = "data: " + std::string(kChatStreamMaxLine, 'x') + "\n";
  // Large pieces keep this quick; the default 7 bytes would need about 600,000 reads of the
  // source.
  Drained d = Convert(head + line, false, 65536);
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.err->message(), "upstream SSE line too long");
  EXPECT_EQ(Payloads(d.out).size(), 1u);  // the role chunk came first

  // Exactly at the limit is still a line.
  const std::string fits = ": " + std::string(kChatStreamMaxLine - 2, 'x') + "\n";
  // Two characters of prefix and 4194302 of filler make exactly 4194304 bytes. Being an SSE
  // comment, the line is read and ignored, and the stop reason after it lets the stream end
  // normally without message_stop.
  d = Convert(head + fits + Ev("message_delta", R"({"delta":{"stop_reason":"end_turn"}})"), false, 65536);
  EXPECT_FALSE(d.err);
}

TEST(AnthropicToChatStream, ReadErrorsPassThroughAndStick) {
  auto pipe = std::make_unique<testing::PipeBody>();
  // The stream owns the pipe from here on; this plain pointer stays valid only as long as s lives.
  testing::PipeBody* body = pipe.get();
  FakeClock clock;
  AnthropicToChatStream s(std::move(pipe), "m", false, clock);
  body->Push(Ev("message_start", R"({"type":"message_start","message":{"id":"msg_1"}})"));
  char buf[4096];
  auto n = s.Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_GT(*n, 0u);
  body->Break("connection reset by peer");
  // The second round shows that the error is remembered: fill returns the stored one again.
  for (int i = 0; i < 2; ++i) {
    auto r = s.Read(buf, sizeof buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "connection reset by peer");
  }
  // A read error does not close the upstream; that is left to the caller through Close.
  EXPECT_FALSE(body->closed());
  s.Close();
  EXPECT_TRUE(body->closed());
}

// Reads through Next instead of Read, so this also covers the UpstreamBody side of the class.
TEST(AnthropicToChatStream, NothingIsReadAfterTheEnd) {
  auto pipe = std::make_unique<testing::PipeBody>();
  testing::PipeBody* body = pipe.get();
  auto s = NewAnthropicToChatStream(std::move(pipe), "m", false);
  // The upstream never ends its body; the stream ends at message_stop anyway.
  body->Push(Ev("message_delta", R"({"delta":{"stop_reason":"end_turn"}})") + Ev("message_stop", "{}"));
  std::string out;
  for (;;) {
    auto piece = s->Next();
    ASSERT_TRUE(piece);
    // An empty optional marks the end; an error would already have failed the assertion above.
    if (!*piece) break;
    out += **piece;
  }
  EXPECT_TRUE(out.ends_with("data: [DONE]\n\n"));
  // Asking again after the end must give the same empty answer, although the pipe is still open.
  auto again = s->Next();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace deck::translator
