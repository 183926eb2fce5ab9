#include "translator/thinking.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/encoding.h"

namespace deck::translator {
namespace {

TEST(BridgeSignature, IsTheMarkerAndEightDigestBytes) {
  const std::string empty = BridgeSignature("");
  EXPECT_EQ(empty, "kavra-rc1:" + Sha256Hex("").substr(0, 16));
  EXPECT_EQ(empty.size(), 26u);
  EXPECT_TRUE(BridgeSignatureMatches(BridgeSignature("plan"), "plan"));
  EXPECT_FALSE(BridgeSignatureMatches(BridgeSignature("plan"), "other"));
  EXPECT_FALSE(BridgeSignatureMatches("kavra-rc1:", "plan"));
  EXPECT_FALSE(BridgeSignatureMatches("kavra", ""));
}

TEST(BudgetOfEffort, Table) {
  EXPECT_EQ(BudgetOfEffort("  High "), 16000);
  EXPECT_EQ(BudgetOfEffort("minimal"), 1024);
  EXPECT_EQ(BudgetOfEffort("max"), 24000);
  EXPECT_EQ(BudgetOfEffort("none"), 0);
}

using Piece = std::pair<bool, std::string>;

std::vector<Piece> Feed(thinkSplitter& s, std::string_view text) {
  std::vector<Piece> out;
  s.feed(text, [&](bool t, std::string_view p) {
    EXPECT_FALSE(p.empty());
    out.emplace_back(t, std::string(p));
  });
  return out;
}

TEST(ThinkSplitter, TagsSplitAcrossPieces) {
  thinkSplitter s;
  EXPECT_TRUE(Feed(s, "  \n").empty());
  EXPECT_TRUE(Feed(s, "<thi").empty());
  EXPECT_EQ(Feed(s, "nk>abc</thi"), (std::vector<Piece>{{true, "abc"}}));
  EXPECT_EQ(Feed(s, "nk>\n\nanswer"), (std::vector<Piece>{{false, "answer"}}));
  EXPECT_EQ(s.state(), thinkSplitter::State::after);
  // Later tags are plain text.
  EXPECT_EQ(Feed(s, "<think>x"), (std::vector<Piece>{{false, "<think>x"}}));
}

TEST(ThinkSplitter, NewlinesAfterTheCloseTagMayArriveAlone) {
  thinkSplitter s;
  EXPECT_EQ(Feed(s, "<thought>p</thought>"), (std::vector<Piece>{{true, "p"}}));
  EXPECT_TRUE(Feed(s, "\r\n").empty());
  EXPECT_EQ(Feed(s, "\nok\n"), (std::vector<Piece>{{false, "ok\n"}}));
}

TEST(ThinkSplitter, NoTagMeansAnswerAtOnce) {
  thinkSplitter a;
  EXPECT_TRUE(Feed(a, "<th").empty());
  EXPECT_EQ(a.pending(), "<th");
  thinkSplitter b;
  EXPECT_EQ(Feed(b, "  word"), (std::vector<Piece>{{false, "  word"}}));
  EXPECT_EQ(Feed(b, "more"), (std::vector<Piece>{{false, "more"}}));
  thinkSplitter c;
  EXPECT_EQ(Feed(c, "<b>bold"), (std::vector<Piece>{{false, "<b>bold"}}));
}

TEST(SplitLeadingThink, Cases) {
  EXPECT_EQ(SplitLeadingThink("<think>plan</think>\nanswer"), std::make_pair(std::string("plan"), std::string("answer")));
  EXPECT_EQ(SplitLeadingThink("<think>never closed"), std::make_pair(std::string("never closed"), std::string()));
  EXPECT_EQ(SplitLeadingThink("<think></think>answer"), std::make_pair(std::string(), std::string("answer")));
  EXPECT_EQ(SplitLeadingThink("answer <think>x</think>"),
            std::make_pair(std::string(), std::string("answer <think>x</think>")));
  EXPECT_EQ(SplitLeadingThink("<think>a</thi"), std::make_pair(std::string("a</thi"), std::string()));
}

TEST(DropForeignThinking, RemovesUnsignedAndBridgedThinking) {
  const std::string only_unsigned =
      R"({"model":"m","messages":[{"role":"user","content":"hi"},{"role":"assistant","content":[{"type":"thinking","thinking":"x","signature":""}]}]})";
  auto [out, changed] = DropForeignThinking(only_unsigned);
  EXPECT_TRUE(changed);
  EXPECT_EQ(out, R"({"messages":[{"content":"hi","role":"user"}],"model":"m"})");

  const std::string mixed = R"({"messages":[{"role":"assistant","content":[)"
                            R"({"type":"thinking","thinking":"t","signature":")" +
                            BridgeSignature("t") +
                            R"("},{"type":"thinking","thinking":"real","signature":"EqQBCgIYAh"},)"
                            R"({"type":"thinking","thinking":"short","signature":"abc"},)"
                            R"({"type":"redacted_thinking","data":"zz"},{"type":"text","text":"a < b"}]}]})";
  auto [out2, changed2] = DropForeignThinking(mixed);
  EXPECT_TRUE(changed2);
  EXPECT_EQ(out2,
            R"({"messages":[{"content":[{"type":"thinking","thinking":"real","signature":"EqQBCgIYAh"},)"
            R"({"type":"thinking","thinking":"short","signature":"abc"},{"type":"redacted_thinking","data":"zz"},)"
            R"({"type":"text","text":"a \u003c b"}],"role":"assistant"}]})");
}

TEST(DropForeignThinking, UnchangedBodyComesBackByteForByte) {
  const std::string body = "{ \"b\": 1,\n \"messages\": [ {\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"x\"}]} ] }";
  auto [out, changed] = DropForeignThinking(body);
  EXPECT_FALSE(changed);
  EXPECT_EQ(out, body);
  EXPECT_EQ(DropForeignThinking("not json").first, "not json");
  EXPECT_FALSE(DropAllThinking(R"({"messages":"x"})").second);
  EXPECT_FALSE(DropAllThinking(R"({"model":"m"})").second);
  // A message that is no object makes the whole body unreadable.
  EXPECT_FALSE(DropAllThinking(R"({"messages":[1,{"role":"assistant","content":[{"type":"thinking","thinking":"x"}]}]})").second);
}

TEST(DropAllThinking, RemovesThinkingSettingWhenALoopLosesItsLeadingThinking) {
  auto body = [](std::string_view first_block) {
    return std::string(R"({"thinking":{"type":"enabled","budget_tokens":1024},"messages":[)"
                       R"({"role":"user","content":"go"},{"role":"assistant","content":[)") +
           std::string(first_block) +
           R"({"type":"thinking","thinking":"x","signature":"s"},{"type":"tool_use","id":"t","name":"n","input":{}}]},)"
           R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"ok"}]}]})";
  };
  // The assistant turn now begins with text: thinking must go.
  auto [out, changed] = DropAllThinking(body(R"({"type":"text","text":"a"},)"));
  EXPECT_TRUE(changed);
  EXPECT_EQ(out.find("\"thinking\":{"), std::string::npos) << out;
  EXPECT_EQ(out.find("budget_tokens"), std::string::npos);

  // DropForeignThinking keeps a leading redacted block, so thinking stays.
  const std::string kept = std::string(R"({"thinking":{"type":"enabled"},"messages":[{"role":"user","content":"go"},)") +
                           R"({"role":"assistant","content":[{"type":"redacted_thinking","data":"d"},)"
                           R"({"type":"thinking","thinking":"x","signature":""},{"type":"tool_use","id":"t","name":"n","input":{}}]}]})";
  auto [out2, changed2] = DropForeignThinking(kept);
  EXPECT_TRUE(changed2);
  EXPECT_NE(out2.find(R"("thinking":{"type":"enabled"})"), std::string::npos) << out2;

  // A loop assistant message that starts with a text block and calls a tool.
  const std::string text_first = std::string(R"({"thinking":{"type":"adaptive"},"messages":[{"role":"user","content":"go"},)") +
                                 R"({"role":"assistant","content":[{"type":"thinking","thinking":"x","signature":""},)"
                                 R"({"type":"text","text":"a"},{"type":"tool_use","id":"t","name":"n","input":{}}]}]})";
  auto [out3, changed3] = DropForeignThinking(text_first);
  EXPECT_TRUE(changed3);
  EXPECT_EQ(out3.find("adaptive"), std::string::npos) << out3;
}

TEST(AnthropicThinkingSignatureRefused, Words) {
  EXPECT_TRUE(AnthropicThinkingSignatureRefused("Messages.1: THINKING blocks Must Start With A Thinking block"));
  EXPECT_TRUE(AnthropicThinkingSignatureRefused(R"({"error":{"message":"Invalid `signature` in `thinking` block"}})"));
  EXPECT_FALSE(AnthropicThinkingSignatureRefused("invalid signature"));
  EXPECT_FALSE(AnthropicThinkingSignatureRefused("thinking budget too small"));
}

}  // namespace
}  // namespace deck::translator
