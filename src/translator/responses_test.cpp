/*
 * Checks the conversion between Responses records and Chat Completions records in both directions,
 * and the replay of a finished answer as an event stream. The golden tests pass a file's text
 * through ConvertRequest or ConvertAnswer and compare the resulting text; the other tests build
 * small records inline. Answers get freshly generated item ids, so whole outputs go through
 * MaskIDs before they are compared.
 */
#include "translator/responses.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/rawjson.h"
#include "translator/golden_test_util.h"
#include "translator/ids_test_util.h"
#include "translator/testing_test_util.h"

namespace deck::translator {
namespace {

using testing::RecordingWriter;

// The Chat request, then the tool map and the dropped tools, one per line.
std::string ConvertRequest(const std::string& in) {
  ResponsesRequest req;
  // A decoding failure becomes ordinary output, so a golden file can pin it just like a successful
  // conversion.
  if (auto r = Unmarshal(in, req); !r) return "decode: " + r.error().message() + "\n";
  auto out = ResponsesRequestToOpenAI(&req);
  if (!out) {
    // The "fixed " prefix shows that the error matches the sentinel by identity, which the message
    // text alone would not prove.
    return std::string(out.error().Is(ErrPreviousResponseUnsupported) ? "fixed " : "") +
           "error: " + out.error().message() + "\n";
  }
  std::string s = Marshal(out->Request) + "\n";
  // A tool without a namespace prints an empty part before the slash, for example "custom
  // /apply_patch".
  for (const auto& [name, ref] : out->Tools) s += "tool " + name + " = " + ref.Kind + " " + ref.Namespace + "/" + ref.Name + "\n";
  for (const auto& d : out->Dropped) s += "dropped " + d + "\n";
  return s;
}

const ResponsesToolMap& AnswerTools() {
  // Being static, the map outlives the call, so the returned reference stays valid. Keys are the
  // flat function names a chat answer uses: fs__read leads back to tool read in namespace fs.
  static const ResponsesToolMap tools{
      {"fs__read", {.Kind = "namespace", .Name = "read", .Namespace = "fs"}},
      {"apply_patch", {.Kind = "custom", .Name = "apply_patch"}},
  };
  return tools;
}

std::string ConvertAnswer(const std::string& in) {
  OpenAIResponse resp;
  if (auto r = Unmarshal(in, resp); !r) return "decode: " + r.error().message() + "\n";
  return testing::MaskIDs(Marshal(ResponsesFromOpenAI(resp, "gpt-5-codex", AnswerTools())) + "\n");
}

TEST(ResponsesRequestToOpenAI, GoldenPairs) {
  testing::RunGolden("responses_request", ".in.json", ".out.json", ConvertRequest);
}

TEST(ResponsesFromOpenAI, GoldenPairs) {
  testing::RunGolden("responses_answer", ".in.json", ".out.json", ConvertAnswer);
}

// One request is changed step by step, so each check depends on the fields left by the one before:
// the previous response id must be blanked before the model and input errors can show.
TEST(ResponsesRequestToOpenAI, Refusals) {
  EXPECT_EQ(ResponsesRequestToOpenAI(nullptr).error().message(), "nil responses request");
  // Input holds raw JSON text, which is why the string value keeps its own quotes inside the raw
  // literal.
  ResponsesRequest req{.Model = "m", .Input = R"("x")", .PreviousResponseID = "resp_1"};
  auto r = ResponsesRequestToOpenAI(&req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrPreviousResponseUnsupported));
  EXPECT_EQ(r.error().message(),
            "previous_response_id is not supported by the Kavra Deck gateway (stateless bridge): send the full "
            "conversation in input");
  // An id made of whitespace counts as absent, so the same request now converts.
  req.PreviousResponseID = " \t";
  EXPECT_TRUE(ResponsesRequestToOpenAI(&req));
  // A model name of blanks is refused in the same way as a missing one.
  req.Model = "  ";
  EXPECT_EQ(ResponsesRequestToOpenAI(&req).error().message(), "model is required");
  // The decoder's error stays reachable inside the malformed-input error.
  req.Model = "m";
  req.Input = "[1,";
  r = ResponsesRequestToOpenAI(&req);
  ASSERT_FALSE(r);
  // rfind with position 0 can match at the start only, so this tests the prefix and leaves the
  // decoder's own wording free to vary.
  EXPECT_EQ(r.error().message().rfind("malformed input: ", 0), 0u) << r.error().message();
  EXPECT_FALSE(r.error().Unwrap().empty());
}

TEST(ResponsesRequestToOpenAI, SanitizesNames) {
  // The pairs fix these rules: a character outside the permitted set becomes one underscore, an
  // empty name stays empty, and a long name is cut to 64. The é takes two bytes in UTF-8 yet gives
  // a single underscore, so replacement goes by character and not by byte.
  const std::pair<std::string, std::string> cases[] = {
      {"a.b", "a_b"}, {"ok-name_1", "ok-name_1"}, {"é!", "__"}, {"", ""}, {std::string(80, 'x'), std::string(64, 'x')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeFunctionName(in), want) << in;
}

TEST(ResponsesReasoning, RoundTripThroughTheMarker) {
  // An answer with reasoning hands the client a reasoning item...
  OpenAIResponse chat;
  ASSERT_TRUE(Unmarshal(R"({"id":"chatcmpl-1","choices":[{"index":0,"finish_reason":"stop","message":)"
                        R"({"role":"assistant","reasoning_content":"weigh <a> & b","content":"Answer."}}]})",
                        chat));
  ResponsesResponse resp = ResponsesFromOpenAI(chat, "m", {});
  // Reasoning comes first and the message second; the std::get below and the item sent back later
  // both rely on that order.
  ASSERT_EQ(resp.Output.size(), 2u);
  const auto& rs = std::get<ResponsesReasoningItem>(resp.Output[0]);
  EXPECT_EQ(rs.EncryptedContent, "kavra-rc1:d2VpZ2ggPGE+ICYgYg==");
  // The reasoning must come back byte for byte, including the characters <, > and & that
  // HTML-aware JSON escaping would rewrite.
  EXPECT_EQ(decodeReasoning(rs.EncryptedContent), "weigh <a> & b");

  // ...which the client sends back with the rest of the conversation; the
  // reasoning reaches the assistant turn after the last user message only.
  const std::string item = Marshal(resp.Output[0]);
  ResponsesRequest next;
  ASSERT_TRUE(Unmarshal(R"({"model":"m","input":[{"role":"user","content":"q"},)" + item +
                            R"(,{"type":"message","role":"assistant","content":"Answer."},)"
                            R"({"type":"function_call","call_id":"c","name":"f","arguments":"{}"}]})",
                        next));
  auto conv = ResponsesRequestToOpenAI(&next);
  ASSERT_TRUE(conv);
  // Four input items become three messages: the user turn, one assistant turn that joins the
  // reasoning, the answer text and the function call, and a result message added because call "c"
  // has no output in the input.
  ASSERT_EQ(conv->Request.Messages.size(), 3u);
  EXPECT_EQ(conv->Request.Messages[1].ReasoningContent, "weigh <a> & b");
  EXPECT_EQ(conv->Request.Messages[1].ToolCalls.size(), 1u);
  // Content is compared as JSON text, so the expected value includes the quotes around the string.
  EXPECT_EQ(conv->Request.Messages[2].Content, "\"[no result was recorded for this call]\"");

  // A client may send back content that did not come from this bridge. A bare prefix, an
  // undecodable body, a missing prefix and a prefix with another number must all yield no
  // reasoning instead of garbage.
  for (const char* foreign : {"kavra-rc1:", "kavra-rc1:***", "gAAAA", "kavra-rc2:YQ==", "kavra-rc1:"}) {
    EXPECT_FALSE(decodeReasoning(foreign)) << foreign;
  }
}

TEST(ResponsesIDs, Shapes) {
  // The chat prefix is swapped for resp_ and the rest of the id is kept. When nothing is left to
  // keep, 24 hex digits are generated, as the next two checks show.
  EXPECT_EQ(responsesID("chatcmpl-abc"), "resp_abc");
  EXPECT_TRUE(std::regex_match(responsesID("chatcmpl-"), std::regex("resp_[0-9a-f]{24}")));
  EXPECT_TRUE(std::regex_match(responsesID(""), std::regex("resp_[0-9a-f]{24}")));
  EXPECT_NE(newItemID("fc"), newItemID("fc"));
  // A timestamp that is set passes through; zero is replaced by the current time, checked against
  // a lower bound because the exact value varies.
  EXPECT_EQ(orNow(42), 42);
  EXPECT_GT(orNow(0), 1700000000);
}

// Appends the number of flush calls to the written text, so one string comparison covers both the
// events and how often they were pushed out.
std::string Replay(const ResponsesResponse& resp) {
  RecordingWriter w;
  int flushes = 0;
  auto r = WriteResponsesAsSSE(w, [&] {
    ++flushes;
    return Result<void>{};
  }, resp);
  // EXPECT and not ASSERT, because ASSERT's bare return does not compile in a function that
  // returns a value.
  EXPECT_TRUE(r);
  return w.text() + "-- " + std::to_string(flushes) + " flushes\n";
}

// The answer has reasoning, text and a tool call, so the replay must give three output items with
// indexes 0 to 2. Reasoning and function call appear complete in both their added and done events;
// the message starts empty and in progress, then receives its part and one delta. Ten events carry
// sequence numbers 0 to 9 and cause ten flushes.
TEST(WriteResponsesAsSSE, ReplaysEachItemOnce) {
  OpenAIResponse chat;
  ASSERT_TRUE(Unmarshal(R"({"id":"chatcmpl-rp","created":1700000000,"choices":[{"index":0,"finish_reason":"tool_calls",)"
                        R"("message":{"role":"assistant","reasoning_content":"hm","content":"Text.",)"
                        R"("tool_calls":[{"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"}}]}}],)"
                        R"("usage":{"prompt_tokens":2,"completion_tokens":3,"total_tokens":5}})",
                        chat));
  const std::string got = testing::MaskIDs(Replay(ResponsesFromOpenAI(chat, "m", {})));
  const std::string want =
      "event: response.created\n"
      R"(data: {"response":{"id":"resp_rp","object":"response","created_at":0,"status":"in_progress","model":"m","output":[]},"sequence_number":0,"type":"response.created"})"
      "\n\n"
      "event: response.output_item.added\n"
      R"(data: {"item":{"type":"reasoning","id":"rs_1","summary":[],"content":[{"type":"reasoning_text","text":"hm"}],"encrypted_content":"kavra-rc1:aG0="},"output_index":0,"sequence_number":1,"type":"response.output_item.added"})"
      "\n\n"
      "event: response.output_item.done\n"
      R"(data: {"item":{"type":"reasoning","id":"rs_1","summary":[],"content":[{"type":"reasoning_text","text":"hm"}],"encrypted_content":"kavra-rc1:aG0="},"output_index":0,"sequence_number":2,"type":"response.output_item.done"})"
      "\n\n"
      "event: response.output_item.added\n"
      R"(data: {"item":{"type":"message","id":"msg_1","status":"in_progress","role":"assistant","content":[]},"output_index":1,"sequence_number":3,"type":"response.output_item.added"})"
      "\n\n"
      "event: response.content_part.added\n"
      R"(data: {"content_index":0,"item_id":"msg_1","output_index":1,"part":{"type":"output_text","text":"","annotations":[]},"sequence_number":4,"type":"response.content_part.added"})"
      "\n\n"
      "event: response.output_text.delta\n"
      R"(data: {"content_index":0,"delta":"Text.","item_id":"msg_1","output_index":1,"sequence_number":5,"type":"response.output_text.delta"})"
      "\n\n"
      "event: response.output_item.done\n"
      R"(data: {"item":{"type":"message","id":"msg_1","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Text.","annotations":[]}]},"output_index":1,"sequence_number":6,"type":"response.output_item.done"})"
      "\n\n"
      "event: response.output_item.added\n"
      R"(data: {"item":{"type":"function_call","id":"fc_1","status":"completed","call_id":"call_1","name":"f","arguments":"{}"},"output_index":2,"sequence_number":7,"type":"response.output_item.added"})"
      "\n\n"
      "event: response.output_item.done\n"
      R"(data: {"item":{"type":"function_call","id":"fc_1","status":"completed","call_id":"call_1","name":"f","arguments":"{}"},"output_index":2,"sequence_number":8,"type":"response.output_item.done"})"
      "\n\n"
      "event: response.completed\n"
      R"(data: {"response":{"id":"resp_rp","object":"response","created_at":0,"status":"completed","model":"m","output":[{"type":"reasoning","id":"rs_1","summary":[],"content":[{"type":"reasoning_text","text":"hm"}],"encrypted_content":"kavra-rc1:aG0="},{"type":"message","id":"msg_1","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Text.","annotations":[]}]},{"type":"function_call","id":"fc_1","status":"completed","call_id":"call_1","name":"f","arguments":"{}"}],"usage":{"input_tokens":2,"input_tokens_details":{"cached_tokens":0},"output_tokens":3,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":5}},"sequence_number":9,"type":"response.completed"})"
      "\n\n"
      "-- 10 flushes\n";
  // Comparing the whole text also pins member order: the event's own members are sorted, while the
  // nested items keep the order of their records, such as type before id.
  EXPECT_EQ(got, want);
}

// The finish reason "length" must make the replay end with response.incomplete and the reason
// max_output_tokens.
TEST(WriteResponsesAsSSE, IncompleteEndsWithIncompleteEvent) {
  OpenAIResponse chat;
  ASSERT_TRUE(Unmarshal(R"({"id":"x","choices":[{"index":0,"finish_reason":"length","message":{"role":"assistant","content":"c"}}]})",
                        chat));
  const std::string got = Replay(ResponsesFromOpenAI(chat, "m", {}));
  EXPECT_NE(got.find("event: response.incomplete\n"), std::string::npos);
  EXPECT_NE(got.find(R"("incomplete_details":{"reason":"max_output_tokens"})"), std::string::npos);
  // The created event carries neither usage nor incomplete details.
  const std::string first = got.substr(0, got.find("\n\n"));
  // A blank line ends an event, so the text before the first one is the created event alone.
  EXPECT_EQ(first.find("usage"), std::string::npos);
  EXPECT_EQ(first.find("incomplete_details"), std::string::npos);
}

}  // namespace
}  // namespace deck::translator
