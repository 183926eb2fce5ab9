/*
 * Pins down the contract of ExplainRun and its helpers through expected values. The first test
 * runs a table of made-up hook runs and compares the ordered finding codes and the outcome word,
 * while the second looks closely at messages and parameters for a few runs. The remaining tests
 * cover the text helpers and the order of outcome words. Nothing is shared between tests, and
 * inputs are literals, so a failure points to the explaining code or to the event catalogue it
 * reads.
 */
#include "hookstudio/explain.h"

#include <gtest/gtest.h>

namespace deck::hookstudio {
namespace {

// Reduces an explanation to its codes in their original order, so comparing the result catches a
// missing, extra, repeated or reordered finding. Message wording is left out, which lets the table
// survive a change of text.
std::vector<std::string> codes(const Explanation& e) {
  std::vector<std::string> out;
  for (const auto& f : e.findings) out.push_back(f.Code);
  return out;
}

// One run and what is expected of it. The rows below fill this by position, so the field order is
// binding: timedOut and async are neighbouring bools, and swapping them would still compile while
// changing the meaning of the rows.
struct Case {
  std::string name;
  std::string event;
  // Rows for a timed-out run put -1 here, and the expected codes then come from the timeout rather
  // than from an exit code finding.
  int exit;
  std::string out;
  std::string err;
  bool timedOut;
  bool async;
  // Order matters, and a code may occur twice: the row with zeta and alpha expects field-unknown
  // once for each of them, after system-message.
  std::vector<std::string> codes;
  std::string outcome;
};

TEST(ExplainRun, FindingsAndOutcomes) {
  // Many rows differ from a neighbour in one respect to fix a boundary. "{not json" lacks the
  // closing brace and counts as plain output, while "{word}" has both braces and is reported as
  // invalid JSON. On WorktreeCreate the similar "{x}" is taken as a path instead. Exit code 2
  // blocks PreToolUse but not SessionStart, and the string "false" for continue does not stop
  // anything.
  const std::vector<Case> cases = {
      {"silent", "PreToolUse", 0, "", "", false, false, {"ok-silent"}, "none"},
      {"empty object", "PreToolUse", 0, "{}", "", false, false, {"ok-silent"}, "none"},
      {"empty object non-zero", "PreToolUse", 1, " {} ", "", false, false, {}, "none"},
      {"exit 2 blocks", "PreToolUse", 2, "", "rm is not allowed\nmore", false, false,
       {"exit2-block", "exit2-reason"}, "block"},
      {"exit 2 cannot block", "SessionStart", 2, "", "why", false, false, {"exit2-noblock"}, "none"},
      {"exit 127", "Stop", 127, "", "", false, false, {"exit-127"}, "error"},
      {"exit 1 plain", "Stop", 1, "oops", "bad\nthing", false, false, {"exit-nonzero"}, "error"},
      {"timeout pretool", "PreToolUse", -1, "{\"decision\":\"block\"}", "", true, false,
       {"timeout", "timeout-pretool"}, "error"},
      {"timeout model switch", "PreModelSwitch", -1, "", "", true, false, {"timeout", "timeout-blocks"}, "block"},
      {"async silent", "PostToolUse", 0, "", "", false, true, {"async"}, "none"},
      {"brace not closed is plain", "PostToolUse", 0, "{not json", "", false, false, {"stdout-debug"}, "none"},
      {"braces but not JSON", "PostToolUse", 0, "{word}", "", false, false, {"json-invalid"}, "error"},
      {"plain becomes context", "SessionStart", 0, "hello", "", false, false, {"stdout-context"}, "context"},
      {"output ignored", "Notification", 0, "{\"decision\":\"block\",\"terminalSequence\":\"\\u0007\"}", "", false,
       false, {"output-ignored", "terminal-sequence"}, "none"},
      {"bad terminal sequence", "Notification", 0, "{\"terminalSequence\":\"\\u001b[31m\"}", "", false, false,
       {"terminal-sequence-invalid"}, "none"},
      {"continue false", "Stop", 0, "{\"continue\":false,\"stopReason\":\"done\"}", "", false, false,
       {"continue-false"}, "stop"},
      {"continue string false", "Stop", 0, "{\"continue\":\"false\"}", "", false, false, {"ok-silent"}, "none"},
      {"deprecated with deny", "PreToolUse", 0,
       "{\"hookSpecificOutput\":{\"permissionDecision\":\"deny\",\"hookEventName\":\"PreToolUse\"},"
       "\"decision\":\"approve\"}",
       "", false, false, {"decision-deprecated", "permission-deny"}, "deny"},
      {"stop block without reason", "Stop", 0, "{\"decision\":\"block\"}", "", false, false,
       {"decision-block", "stop-reason-required"}, "block"},
      {"decision other value", "Stop", 0, "{\"decision\":\"allow\"}", "", false, false, {"decision-invalid"}, "none"},
      {"decision unsupported", "SessionStart", 0, "{\"decision\":\"block\"}", "", false, false,
       {"field-unsupported"}, "none"},
      {"unknown fields sorted", "Stop", 0, "{\"zeta\":1,\"alpha\":2,\"systemMessage\":\"hi\"}", "", false, false,
       {"system-message", "field-unknown", "field-unknown"}, "none"},
      {"hso not object", "PreToolUse", 0, "{\"hookSpecificOutput\":[1]}", "", false, false, {"hso-invalid"}, "none"},
      {"hso without event", "SessionStart", 0, "{\"hookSpecificOutput\":{\"additionalContext\":\"x\"}}", "", false,
       false, {"hso-event-mismatch", "additional-context"}, "context"},
      {"defer on pretool", "PreToolUse", 0,
       "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"defer\"}}", "", false,
       false, {"permission-defer"}, "none"},
      {"ask", "PreToolUse", 0,
       "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"ask\"}}", "", false,
       false, {"permission-ask"}, "ask"},
      {"inner unsupported", "PreToolUse", 0,
       "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"sessionTitle\":\"t\"}}", "", false, false,
       {"field-unsupported"}, "none"},
      {"request deny", "PermissionRequest", 0,
       "{\"hookSpecificOutput\":{\"hookEventName\":\"PermissionRequest\",\"decision\":{\"behavior\":\"deny\","
       "\"message\":\"no\"}}}",
       "", false, false, {"request-deny"}, "deny"},
      {"request not object", "PermissionRequest", 0,
       "{\"hookSpecificOutput\":{\"hookEventName\":\"PermissionRequest\",\"decision\":\"deny\"}}", "", false, false,
       {"request-invalid"}, "none"},
      {"updated tool output", "PostToolUse", 0,
       "{\"hookSpecificOutput\":{\"hookEventName\":\"PostToolUse\",\"updatedToolOutput\":\"x\"}}", "", false, false,
       {"updated-tool-output"}, "none"},
      {"worktree path", "WorktreeCreate", 0, "/tmp/wt", "", false, false, {"worktree-path"}, "none"},
      {"worktree bad json is a path", "WorktreeCreate", 0, "{x}", "", false, false, {"worktree-path"}, "none"},
      {"worktree no path", "WorktreeCreate", 0, "", "", false, false, {"worktree-no-path"}, "block"},
      {"worktree 127 not special", "WorktreeRemove", 127, "", "", false, false, {"worktree-nonzero"}, "block"},
      {"unknown event", "NoSuchEvent", 2, "", "x", false, false, {"exit2-noblock"}, "none"},
  };
  for (const auto& c : cases) {
    // The rows share the assertion lines below, so without this trace a failure would not say
    // which row it belongs to.
    SCOPED_TRACE(c.name);
    // The timeout of 60 is the same for every row because codes and outcomes are compared here,
    // not the seconds shown in a message; those are checked in the next test.
    const auto got = ExplainRun(c.event, c.exit, c.out, c.err, c.timedOut, c.async, 60);
    EXPECT_EQ(codes(got), c.codes);
    EXPECT_EQ(got.outcome, c.outcome);
  }
}

TEST(ExplainRun, MessagesAndParams) {
  auto t = ExplainRun("PreModelSwitch", -1, "", "", true, false, 1.5);
  // Fatal on purpose of the next line: indexing an empty vector is undefined behaviour, so the
  // test has to end here if no finding came back.
  ASSERT_FALSE(t.findings.empty());
  EXPECT_EQ(t.findings[0].Message, "超过 1.5 秒被取消,输出被丢弃,多数事件上等于没有做决定");
  EXPECT_EQ(t.findings[0].Params.at("sec"), "1.5");
  // A whole number of seconds must print without decimals, "60" and not "60.0", whereas 1.5 above
  // keeps its fraction.
  t = ExplainRun("Stop", -1, "", "", true, false, 60);
  EXPECT_EQ(t.findings[0].Params.at("sec"), "60");

  // The stderr text starts with blanks and has a second line. The expected reason is the trimmed
  // first line alone, and it arrives as a finding separate from the one that names the effect.
  auto b = ExplainRun("PreToolUse", 2, "", "  rm is not allowed\nsecond line", false, false, 60);
  ASSERT_EQ(b.findings.size(), 2u);
  EXPECT_EQ(b.findings[0].Message, "退出码 2:阻止这次工具调用");
  EXPECT_EQ(b.findings[0].Params.at("behavior"), "阻止这次工具调用");
  EXPECT_EQ(b.findings[1].Message, "原因取自 stderr:rm is not allowed");

  auto n = ExplainRun("Stop", 3, "", "boom", false, false, 60);
  EXPECT_EQ(n.findings[0].Message, "退出码 3:非阻塞错误,动作照常继续;记录里会显示 hook error 并附 stderr 第一行");
  EXPECT_EQ(n.findings[0].Params.at("code"), "3");
  EXPECT_EQ(n.findings[0].Params.at("stderr"), "boom");

  auto d = ExplainRun("PreToolUse", 0,
                      "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"deny\","
                      "\"permissionDecisionReason\":\"no rm\"}}",
                      "", false, false, 60);
  ASSERT_EQ(d.findings.size(), 1u);
  EXPECT_EQ(d.findings[0].Message, "permissionDecision=deny:拒绝这次调用,原因会交给模型。no rm");
  // Compares the whole map, so an additional parameter fails the test just as a missing one does.
  EXPECT_EQ(d.findings[0].Params, (std::map<std::string, std::string>{{"reason", "no rm"}, {"value", "deny"}}));

  // Two things at once: an absent hookEventName is shown as an empty name in the message, and a
  // context given as the number 1 is still accepted, with its raw text "1" as the parameter.
  auto m = ExplainRun("SessionStart", 0, "{\"hookSpecificOutput\":{\"additionalContext\":1}}", "", false, false, 60);
  EXPECT_EQ(m.findings[0].Message, "hookSpecificOutput.hookEventName 必须是「SessionStart」,现在是「」");
  EXPECT_EQ(m.findings[1].Params.at("text"), "1");

  // With a reason present it is appended to the block message and there is one finding. The table
  // row without a reason expects a second one, stop-reason-required.
  auto s = ExplainRun("Stop", 0, "{\"decision\":\"block\",\"reason\":\"keep going\"}", "", false, false, 60);
  ASSERT_EQ(s.findings.size(), 1u);
  EXPECT_EQ(s.findings[0].Message, "decision: \"block\":阻止结束,让对话继续(stderr 作为继续的理由)。keep going");

  // Json keeps insertion order and b is written before a, so the expected "a, b" proves that the
  // ignored names are sorted. The terminalSequence field is not among them, as it has its own
  // finding.
  auto o = ExplainRun("Notification", 0, "{\"b\":1,\"a\":2,\"terminalSequence\":\"\\u0007\"}", "", false, false, 60);
  EXPECT_EQ(o.findings[0].Params.at("fields"), "a, b");

  auto defer = ExplainRun(
      "PermissionRequest", 0,
      "{\"hookSpecificOutput\":{\"hookEventName\":\"PermissionRequest\",\"permissionDecision\":\"defer\"}}", "",
      false, false, 60);
  // permissionDecision is not accepted there: reported, not judged.
  EXPECT_EQ(codes(defer), std::vector<std::string>{"field-unsupported"});
}

TEST(ShortText, CutsAtLineAndLength) {
  EXPECT_EQ(shortText("  first\nsecond", 200), "first");
  EXPECT_EQ(shortText("a\rb", 200), "a");
  const std::string long300(300, 'x');
  // The limit counts the kept text and not the ellipsis: 300 characters cut at 200 give 200 plus
  // the mark.
  EXPECT_EQ(shortText(long300, 200), std::string(200, 'x') + "…");
  // Characters, not bytes.
  std::string zh;
  // Each of these characters takes three bytes in UTF-8, so 150 of them are 450 bytes. A limit of
  // 200 must leave them whole, which a byte count would not.
  for (int i = 0; i < 150; ++i) zh += "中";
  EXPECT_EQ(shortText(zh, 200), zh);
  std::string cut;
  for (int i = 0; i < 100; ++i) cut += "中";
  EXPECT_EQ(shortText(zh, 100), cut + "…");
}

TEST(RawString, StringsDecodedOthersRaw) {
  // After C++ unescaping, the input holds a backslash and an n inside JSON quotes; decoding turns
  // that pair into a real line break. The object further down must come back with its inner blank
  // untouched.
  EXPECT_EQ(rawString("\"a\\nb\""), "a\nb");
  EXPECT_EQ(rawString(" 12 "), "12");
  EXPECT_EQ(rawString("{\"a\": 1}"), "{\"a\": 1}");
  EXPECT_EQ(rawString(""), "");
}

// Checks neighbours only; as less-than is transitive, the seven comparisons fix a strict order
// over all eight words. The numbers themselves stay free to change, apart from the documented 0
// for "none".
TEST(OutcomeRank, StrongestWins) {
  EXPECT_LT(outcomeRank("none"), outcomeRank("context"));
  EXPECT_LT(outcomeRank("context"), outcomeRank("allow"));
  EXPECT_LT(outcomeRank("allow"), outcomeRank("error"));
  EXPECT_LT(outcomeRank("error"), outcomeRank("ask"));
  EXPECT_LT(outcomeRank("ask"), outcomeRank("deny"));
  EXPECT_LT(outcomeRank("deny"), outcomeRank("block"));
  EXPECT_LT(outcomeRank("block"), outcomeRank("stop"));
}

}  // namespace
}  // namespace deck::hookstudio
