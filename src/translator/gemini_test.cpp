#include "translator/gemini.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/stack_test_util.h"
#include "translator/golden_test_util.h"
#include "translator/ids_test_util.h"

namespace deck::translator {
namespace {

std::string ConvertRequest(const std::string& in) {
  GeminiRequest req;
  if (auto r = Unmarshal(in, req); !r) return "decode: " + r.error().message() + "\n";
  auto out = GeminiRequestToOpenAI("models/gemini-2.5-pro", &req, false);
  if (!out) return "error: " + out.error().message() + "\n";
  return Marshal(*out) + "\n";
}

std::string ConvertAnswer(const std::string& in) {
  OpenAIResponse resp;
  if (auto r = Unmarshal(in, resp); !r) return "decode: " + r.error().message() + "\n";
  std::string out = Marshal(GeminiResponseFromOpenAI(resp, "gemini-2.5-pro")) + "\n";
  // An answer without an id gets 16 random hex digits.
  static const std::regex random_id(R"("responseId":"[0-9a-f]{16}")");
  return testing::MaskIDs(std::regex_replace(out, random_id, "\"responseId\":\"RAND\""));
}

TEST(GeminiRequestToOpenAI, GoldenPairs) {
  testing::RunGolden("gemini_request", ".in.json", ".out.json", ConvertRequest);
}

TEST(GeminiResponseFromOpenAI, GoldenPairs) {
  testing::RunGolden("gemini_answer", ".in.json", ".out.json", ConvertAnswer);
}

TEST(GeminiRequestToOpenAI, Refusals) {
  EXPECT_EQ(GeminiRequestToOpenAI("m", nullptr, false).error().message(), "nil gemini request");
  GeminiRequest req;
  req.Contents.push_back(GeminiContent{.Role = "user", .Parts = {GeminiPart{.Text = "x"}}});
  EXPECT_EQ(GeminiRequestToOpenAI("  ", &req, false).error().message(), "model is required");
  EXPECT_EQ(GeminiRequestToOpenAI(" models/ ", &req, false).error().message(), "model is required");
  GeminiRequest empty;
  EXPECT_EQ(GeminiRequestToOpenAI("m", &empty, false).error().message(), "contents is required");
}

TEST(GeminiRequestToOpenAI, SchemasTooDeepToWalkAreRefused) {
  auto nested = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += R"({"type":"OBJECT","properties":{"a":)";
    s += R"({"type":"STRING"})";
    for (int i = 0; i < n; ++i) s += "}}";
    return s;
  };
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // "" when the request converts
  };
  const std::string contents = R"("contents":[{"role":"user","parts":[{"text":"x"}]}])";
  const Case cases[] = {
      {"shallow parameters", "{" + contents + R"(,"tools":[{"functionDeclarations":[{"name":"f","parameters":)" +
                                 nested(100) + "}]}]}",
       ""},
      {"deep parameters", "{" + contents + R"(,"tools":[{"functionDeclarations":[{"name":"f","parameters":)" +
                              nested(4995) + "}]}]}",
       R"(error: function "f" parameters: schema nests deeper than 256 levels)"},
      {"deep response schema",
       "{" + contents + R"(,"generationConfig":{"responseMimeType":"application/json","responseSchema":)" +
           nested(4995) + "}}",
       "error: responseSchema: schema nests deeper than 256 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = ConvertRequest(c.body);
    if (c.want.empty()) {
      EXPECT_TRUE(got.starts_with("{")) << got;
    } else {
      EXPECT_EQ(got, c.want + "\n");
    }
  }
  // The deepest schema still walked fits a 1 MiB thread stack.
  std::string got;
  ASSERT_TRUE(testutil::RunOnStack(size_t{1} << 20, [&] {
    got = ConvertRequest("{" + contents + R"(,"tools":[{"functionDeclarations":[{"name":"f","parameters":)" +
                         nested(126) + "}]}]}");
  }));
  EXPECT_TRUE(got.starts_with("{")) << got.substr(0, 200);
}

TEST(GeminiRequestToOpenAI, StreamAsksForUsage) {
  GeminiRequest req;
  req.Contents.push_back(GeminiContent{.Parts = {GeminiPart{.Text = "x"}}});
  auto out = GeminiRequestToOpenAI(" models/gemini-flash", &req, true);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Model, "gemini-flash");
  EXPECT_EQ(Marshal(*out),
            R"({"model":"gemini-flash","messages":[{"role":"user","content":"x"}],"stream":true,)"
            R"("stream_options":{"include_usage":true}})");
}

TEST(GeminiRequestToOpenAI, ThinkingBudgetToEffort) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"thinkingBudget":1})", "low"},     {R"({"thinkingBudget":4096})", "low"},
      {R"({"thinkingBudget":4097})", "medium"}, {R"({"thinkingBudget":12000})", "medium"},
      {R"({"thinkingBudget":12001})", "high"}, {R"({"thinkingBudget":-1})", ""},
      {R"({"thinkingBudget":0})", ""},        {R"({"includeThoughts":true})", ""},
      {R"({"thinkingBudget":"lots"})", ""},   {"[1,", ""},
  };
  for (const auto& [config, want] : cases) {
    SCOPED_TRACE(config);
    GeminiRequest req;
    req.Contents.push_back(GeminiContent{.Parts = {GeminiPart{.Text = "x"}}});
    req.GenerationConfig = GeminiGenerationConfig{.ThinkingConfig = config};
    auto out = GeminiRequestToOpenAI("m", &req, false);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->ReasoningEffort, want);
  }
}

TEST(GeminiRequestToOpenAI, FunctionCallingModes) {
  struct Case {
    std::string mode;
    std::vector<std::string> allowed;
    std::string want;
  };
  const Case cases[] = {
      {"ANY", {"a", "b"}, R"("required")"},
      {"ANY", {"a"}, R"({"function":{"name":"a"},"type":"function"})"},
      {" any ", {}, R"("required")"},
      {"AUTO", {}, R"("auto")"},
      {"validated", {}, R"("auto")"},
      {"NONE", {}, R"("none")"},
      {"", {}, ""},
      {"MODE_UNSPECIFIED", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    GeminiRequest req;
    req.Contents.push_back(GeminiContent{.Parts = {GeminiPart{.Text = "x"}}});
    req.Tools.push_back(GeminiTool{.FunctionDeclarations = {GeminiFunctionDeclaration{.Name = "a"}}});
    req.ToolConfig = GeminiToolConfig{
        .FunctionCallingConfig = GeminiFunctionCallingConfig{.Mode = c.mode, .AllowedFunctionNames = c.allowed}};
    auto out = GeminiRequestToOpenAI("m", &req, false);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->ToolChoice, c.want);
  }
  // Without a forwarded tool no choice is sent.
  GeminiRequest req;
  req.Contents.push_back(GeminiContent{.Parts = {GeminiPart{.Text = "x"}}});
  req.Tools.push_back(GeminiTool{.GoogleSearch = "{}"});
  req.ToolConfig = GeminiToolConfig{.FunctionCallingConfig = GeminiFunctionCallingConfig{.Mode = "ANY"}};
  auto out = GeminiRequestToOpenAI("m", &req, false);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Tools.empty());
  EXPECT_EQ(out->ToolChoice, "");
}

TEST(EstimateGeminiTokens, CountsBytesAtFourPerToken) {
  EXPECT_EQ(EstimateGeminiTokens(nullptr), 0);
  GeminiCountTokensRequest empty;
  EXPECT_EQ(EstimateGeminiTokens(&empty), 0);

  GeminiCountTokensRequest req;
  ASSERT_TRUE(Unmarshal(R"({"contents":[{"role":"user","parts":[{"text":"0123456789"},)"
                        R"({"inlineData":{"mimeType":"image/png","data":"AAAAAAAAAAAAAAAAAAAAAAAAAAAA"}},)"
                        R"({"fileData":{"fileUri":"gs://big/file"}}]}]})",
                        req));
  EXPECT_EQ(EstimateGeminiTokens(&req), (10 + 1032) / 4 + 1);  // 261

  // A generateContentRequest wins over the outer contents and adds its
  // system text and tools.
  GeminiCountTokensRequest wrapped;
  ASSERT_TRUE(Unmarshal(R"({"contents":[{"parts":[{"text":"ignored ignored ignored"}]}],)"
                        R"("generateContentRequest":{"systemInstruction":{"parts":[{"text":"sys"}]},)"
                        R"("tools":[{"functionDeclarations":[{"name":"f"}]}],)"
                        R"("contents":[{"parts":[{"text":"abcd","thought":true},)"
                        R"({"functionCall":{"name":"fn","args":{"a":1}}},)"
                        R"({"functionResponse":{"name":"fn","response":{"r":2}}}]}]}})",
                        wrapped));
  const int64_t tools = static_cast<int64_t>(std::string(R"([{"functionDeclarations":[{"name":"f"}]}])").size());
  const int64_t bytes = 3 + tools + 4 + (7 + 2) + (7 + 2);
  EXPECT_EQ(EstimateGeminiTokens(&wrapped), bytes / 4 + 1);
}

TEST(RepairToolPairing, AnswersEveryCallOnce) {
  auto msg = [](std::string role, std::string content, std::vector<std::string> calls = {}, std::string id = "") {
    OpenAIMessage m;
    m.Role = std::move(role);
    m.Content = std::move(content);
    for (auto& c : calls) m.ToolCalls.push_back(OpenAIToolCall{.ID = c, .Type = "function"});
    m.ToolCallID = std::move(id);
    return m;
  };
  std::vector<OpenAIMessage> in = {
      msg("assistant", R"("")", {"a", "b"}),
      msg("tool", R"("ra")", {}, "a"),
      msg("tool", R"("late")", {}, "a"),  // a second answer is an orphan
      msg("assistant", R"("")", {"c"}),
      msg("user", R"("next")"),
      msg("assistant", R"("")", {"d"}),
  };
  std::string got;
  for (const auto& m : repairToolPairing(in)) got += Marshal(m) + "\n";
  EXPECT_EQ(got,
            "{\"role\":\"assistant\",\"content\":\"\",\"tool_calls\":[{\"id\":\"a\",\"type\":\"function\",\"function\":"
            "{\"name\":\"\",\"arguments\":\"\"}},{\"id\":\"b\",\"type\":\"function\",\"function\":{\"name\":\"\","
            "\"arguments\":\"\"}}]}\n"
            "{\"role\":\"tool\",\"content\":\"ra\",\"tool_call_id\":\"a\"}\n"
            "{\"role\":\"tool\",\"content\":\"[no result was recorded for this call]\",\"tool_call_id\":\"b\"}\n"
            "{\"role\":\"user\",\"content\":\"[tool result a]\\nlate\"}\n"
            "{\"role\":\"assistant\",\"content\":\"\",\"tool_calls\":[{\"id\":\"c\",\"type\":\"function\",\"function\":"
            "{\"name\":\"\",\"arguments\":\"\"}}]}\n"
            "{\"role\":\"tool\",\"content\":\"[no result was recorded for this call]\",\"tool_call_id\":\"c\"}\n"
            "{\"role\":\"user\",\"content\":\"next\"}\n"
            "{\"role\":\"assistant\",\"content\":\"\",\"tool_calls\":[{\"id\":\"d\",\"type\":\"function\",\"function\":"
            "{\"name\":\"\",\"arguments\":\"\"}}]}\n"
            "{\"role\":\"tool\",\"content\":\"[no result was recorded for this call]\",\"tool_call_id\":\"d\"}\n");
}

TEST(GeminiHelpers, IdsAndReasons) {
  EXPECT_EQ(orGeneratedCallID("call_x", 3), "call_x");
  EXPECT_TRUE(std::regex_match(orGeneratedCallID("  ", 3), std::regex("call_3_[0-9a-f]{12}")));
  EXPECT_NE(orGeneratedCallID("", 0), orGeneratedCallID("", 0));
  EXPECT_EQ(geminiResponseID("chatcmpl-abc"), "abc");
  EXPECT_EQ(geminiResponseID("other"), "other");
  EXPECT_TRUE(std::regex_match(geminiResponseID("chatcmpl-"), std::regex("[0-9a-f]{16}")));
  const std::pair<const char*, const char*> reasons[] = {{"", "STOP"},          {"stop", "STOP"},
                                                         {"tool_calls", "STOP"}, {"function_call", "STOP"},
                                                         {"length", "MAX_TOKENS"}, {"content_filter", "SAFETY"},
                                                         {"eos", "OTHER"}};
  for (const auto& [chat, want] : reasons) EXPECT_EQ(GeminiFinishReason(chat), want) << chat;
  auto u = GeminiUsageFromOpenAI(OpenAIUsage{.PromptTokens = 5, .CompletionTokens = 3, .CompletionTokensDetails = {4}});
  EXPECT_EQ(u.CandidatesTokenCount, 0);  // never below zero
  EXPECT_EQ(u.TotalTokenCount, 8);
  EXPECT_EQ(u.ThoughtsTokenCount, 4);
}

}  // namespace
}  // namespace deck::translator
