/*
 * Runs applyChange, ChangeFromJson and the two validators on literal input and compares the
 * results exactly. The applyChange tests go through run, which builds a new fake environment for
 * each call, so no case depends on one before it. Successful edits are checked through hooksOf as
 * compact text, so the order of members and the survival of unknown ones are part of what is
 * tested. Refused edits are checked through code, where an empty string stands for success.
 */
#include "hookstudio/edit.h"

#include <gtest/gtest.h>

#include "hookstudio/fake_env_test_util.h"
#include "orderedjson/orderedjson.h"

namespace deck::hookstudio {
namespace {

// Serves both as ExePath in env and as the command of the bridge handler in Refusals, so the two
// stay equal.
const std::string kExe = "/opt/deck/kavra-deck";

Env env() {
  Env e = testing::FakeEnv("linux", {}, {kExe});
  e.ExePath = kExe;
  return e;
}

// Sets only the type and the command, so the other fields keep their Handler defaults. The
// ValidateHandler cases start from this valid handler and change what they test.
Handler cmd(std::string command) {
  Handler h;
  h.Type = "command";
  h.Command = std::move(command);
  return h;
}

// The "hooks" value of a file, compact.
std::string hooksOf(std::string_view bytes) {
  // Both failures come back as marker text that is not JSON, so a comparison with an expected
  // value fails visibly and no empty result is dereferenced.
  auto top = orderedjson::parseObject(orderedjson::stripBOM(bytes));
  if (!top) return "<not an object>";
  auto h = top->get("hooks");
  return h ? orderedjson::compactRaw(*h) : "<none>";
}

Coded<EditResult> run(std::string_view file, Change c) { return applyChange(file, c, env()); }

// Success maps to an empty string, which lets one table hold refused and accepted changes side by
// side.
std::string code(const Coded<EditResult>& r) { return r ? "" : r.error().Code; }

// Indices used by the tests: Stop has group 0 with handler a. PreToolUse has group 0 (Bash) with b
// at 0 and c at 1, and group 1 (*) with d at 0. The members x, note and zz mean nothing to the
// editor and are there to show that an edit keeps them.
const std::string kTwoGroups =
    R"({"x":1,"hooks":{"Stop":[{"hooks":[{"type":"command","command":"a"}]}],)"
    R"("PreToolUse":[{"matcher":"Bash","note":"mine","hooks":[{"type":"command","command":"b","zz":1},)"
    R"({"type":"command","command":"c"}]},{"matcher":"*","hooks":[{"type":"command","command":"d"}]}]}})";

// An empty file, an empty object, an object without hooks and a null hooks value must all lead to
// the same new hooks value. The matcher is left empty here, so the new group gets no matcher
// member.
TEST(ApplyChange, AddCreatesHooksAndEvent) {
  for (std::string_view file : {"", "{}", "{\"a\":1}", "{\"hooks\":null}"}) {
    auto r = run(file, {.Kind = "add-handler", .Scope = "user", .Event = "Stop", .Handler = cmd("echo hi")});
    ASSERT_TRUE(r) << file << ": " << r.error().Message;
    EXPECT_EQ(hooksOf(r->bytes), R"({"Stop":[{"hooks":[{"type":"command","command":"echo hi"}]}]})") << file;
    EXPECT_EQ(r->summary, "在 Stop 下新增一条 command hook");
    EXPECT_EQ(r->summaryEn, "Add a command hook under Stop");
  }
  // The blanks around the matcher must be gone from both the stored value and the summary. The
  // expected text is an ending, because a new event goes after those already in the file.
  auto r = run(kTwoGroups, {.Kind = "add-handler", .Event = "SessionStart", .Matcher = " startup ",
                            .Handler = cmd("m")});
  ASSERT_TRUE(r);
  EXPECT_TRUE(hooksOf(r->bytes).ends_with(R"("SessionStart":[{"matcher":"startup","hooks":[{"type":"command","command":"m"}]}]})"));
  EXPECT_EQ(r->summary, "在 SessionStart(startup) 下新增一条 command hook");
}

// Matchers are compared after trimming, and an empty one counts as "*". So three blanks join group
// 1, whose matcher is "*", and " Bash " joins group 0 without a second Bash group being made.
TEST(ApplyChange, AddJoinsTheGroupWithTheSameMatcher) {
  struct Case {
    std::string matcher;
    int group;  // index of the PreToolUse group that gets it; -1: a new group
  } cases[] = {{"*", 1}, {"", 1}, {"   ", 1}, {" Bash ", 0}, {"Edit", -1}};
  for (const auto& c : cases) {
    auto r = run(kTwoGroups, {.Kind = "add-handler", .Event = "PreToolUse", .Matcher = c.matcher, .Handler = cmd("n")});
    ASSERT_TRUE(r) << c.matcher << ": " << r.error().Message;
    Json hooks = Json::parse(hooksOf(r->bytes));
    const auto& groups = hooks["PreToolUse"];
    // A new group is expected at the end: Edit makes the two PreToolUse groups three, so g is 2.
    // Joining a group must leave the count at two.
    const size_t g = c.group < 0 ? groups.size() - 1 : size_t(c.group);
    EXPECT_EQ(groups.size(), c.group < 0 ? 3u : 2u) << c.matcher;
    EXPECT_EQ(groups[g]["hooks"].back()["command"], "n") << c.matcher;
    if (c.group < 0) {
      // Comparing dumped text works because Json keeps members in file order, with matcher before
      // hooks. A type that sorted its keys would put hooks first.
      EXPECT_EQ(groups[g].dump(), R"({"matcher":"Edit","hooks":[{"type":"command","command":"n"}]})");
    }
  }
  // No group without a matcher: the new one has no "matcher" member.
  auto r = run(R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[]}]}})",
               {.Kind = "add-handler", .Event = "PreToolUse", .Matcher = "*", .Handler = cmd("n")});
  ASSERT_TRUE(r);
  // The Bash group with its empty handler list must stay as it was: adding does not tidy up other
  // groups.
  EXPECT_EQ(hooksOf(r->bytes),
            R"({"PreToolUse":[{"matcher":"Bash","hooks":[]},{"hooks":[{"type":"command","command":"n"}]}]})");
}

// Covers the edits of existing entries, each applied to a fresh kTwoGroups. In a move the
// destination is clamped after the handler is taken out: moving b to 9 leaves [c], so b lands at
// 1, and moving d to -3 puts it at 0, before b and c. A blank matcher deletes the member while "*"
// is written out, yet both summaries say "*".
TEST(ApplyChange, EditKinds) {
  struct Case {
    std::string name;
    Change change;
    std::string event;  // the event's value afterwards ("-" when gone)
    std::string summary, summaryEn;
  } cases[] = {
      {"update keeps unknown members and order",
       {.Kind = "update-handler", .Event = "PreToolUse", .MatcherIndex = 0, .HandlerIndex = 0, .Handler = cmd("B")},
       R"([{"matcher":"Bash","note":"mine","hooks":[{"type":"command","command":"B","zz":1},{"type":"command","command":"c"}]},{"matcher":"*","hooks":[{"type":"command","command":"d"}]}])",
       "修改 PreToolUse 下的一条 command hook", "Edit a command hook under PreToolUse"},
      {"remove the last handler of a group drops the group",
       {.Kind = "remove-handler", .Event = "PreToolUse", .MatcherIndex = 1, .HandlerIndex = 0},
       R"([{"matcher":"Bash","note":"mine","hooks":[{"type":"command","command":"b","zz":1},{"type":"command","command":"c"}]}])",
       "移除 PreToolUse 下的一条 command hook", "Remove a command hook under PreToolUse"},
      {"remove the only handler of an event drops the event",
       {.Kind = "remove-handler", .Event = "Stop", .MatcherIndex = 0, .HandlerIndex = 0}, "-",
       "移除 Stop 下的一条 command hook", "Remove a command hook under Stop"},
      {"move within a group past the end goes last",
       {.Kind = "move-handler", .Event = "PreToolUse", .MatcherIndex = 0, .HandlerIndex = 0, .ToMatcherIndex = 0, .ToHandlerIndex = 9},
       R"([{"matcher":"Bash","note":"mine","hooks":[{"type":"command","command":"c"},{"type":"command","command":"b","zz":1}]},{"matcher":"*","hooks":[{"type":"command","command":"d"}]}])",
       "调整 PreToolUse 下 hook 的顺序", "Reorder hooks under PreToolUse"},
      {"move the only handler away drops its group",
       {.Kind = "move-handler", .Event = "PreToolUse", .MatcherIndex = 1, .HandlerIndex = 0, .ToMatcherIndex = 0, .ToHandlerIndex = -3},
       R"([{"matcher":"Bash","note":"mine","hooks":[{"type":"command","command":"d"},{"type":"command","command":"b","zz":1},{"type":"command","command":"c"}]}])",
       "调整 PreToolUse 下 hook 的顺序", "Reorder hooks under PreToolUse"},
      {"set an empty matcher deletes it",
       {.Kind = "set-matcher", .Event = "PreToolUse", .MatcherIndex = 0, .Matcher = " "},
       R"([{"note":"mine","hooks":[{"type":"command","command":"b","zz":1},{"type":"command","command":"c"}]},{"matcher":"*","hooks":[{"type":"command","command":"d"}]}])",
       "把 PreToolUse 的 matcher 改为 *", "Set the PreToolUse matcher to *"},
      {"set \"*\" writes it",
       {.Kind = "set-matcher", .Event = "PreToolUse", .MatcherIndex = 0, .Matcher = "*"},
       R"([{"matcher":"*","note":"mine","hooks":[{"type":"command","command":"b","zz":1},{"type":"command","command":"c"}]},{"matcher":"*","hooks":[{"type":"command","command":"d"}]}])",
       "把 PreToolUse 的 matcher 改为 *", "Set the PreToolUse matcher to *"},
      {"set a matcher without HTML escaping",
       {.Kind = "set-matcher", .Event = "PreToolUse", .MatcherIndex = 1, .Matcher = "Edit|Write<>"},
       R"([{"matcher":"Bash","note":"mine","hooks":[{"type":"command","command":"b","zz":1},{"type":"command","command":"c"}]},{"matcher":"Edit|Write<>","hooks":[{"type":"command","command":"d"}]}])",
       "把 PreToolUse 的 matcher 改为 Edit|Write<>", "Set the PreToolUse matcher to Edit|Write<>"},
      {"remove a group",
       {.Kind = "remove-matcher-group", .Event = "PreToolUse", .MatcherIndex = 0},
       R"([{"matcher":"*","hooks":[{"type":"command","command":"d"}]}])",
       "移除 PreToolUse 下的一个 matcher 组(含 2 条 hook)", "Remove a matcher group (2 hooks) under PreToolUse"},
  };
  for (const auto& c : cases) {
    auto r = run(kTwoGroups, c.change);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message;
    Json hooks = Json::parse(hooksOf(r->bytes));
    const std::string ev = c.change.Event;
    // contains is asked first because operator[] on a missing key would insert a null, and the
    // dump would then read "null" where the table expects "-" for a dropped event.
    EXPECT_EQ(hooks.contains(ev) ? hooks[ev].dump() : "-", c.event) << c.name;
    EXPECT_EQ(r->summary, c.summary) << c.name;
    EXPECT_EQ(r->summaryEn, c.summaryEn) << c.name;
    // The other event and the member outside hooks are untouched.
    EXPECT_TRUE(r->bytes.starts_with("{\"x\":1,")) << c.name;
  }
  // Both indices default to 0, which picks the sole handler. Its group and event go with it, but
  // the hooks member itself stays as an empty object.
  auto last = run(R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"a"}]}]}})",
                  {.Kind = "remove-handler", .Event = "Stop"});
  ASSERT_TRUE(last);
  EXPECT_EQ(hooksOf(last->bytes), "{}");
}

// The first Stop is empty and the last holds z. The result must hold z and the added y at the
// first Stop's place, before A, with the second occurrence gone.
TEST(ApplyChange, RepeatedEventReadsTheLastAndWritesTheFirstPlace) {
  auto r = run(R"({"hooks":{"Stop":[],"A":1,"Stop":[{"hooks":[{"type":"command","command":"z"}]}]}})",
               {.Kind = "add-handler", .Event = "Stop", .Handler = cmd("y")});
  ASSERT_TRUE(r);
  EXPECT_EQ(hooksOf(r->bytes),
            R"({"Stop":[{"hooks":[{"type":"command","command":"z"},{"type":"command","command":"y"}]}],"A":1})");
}

// Also pins the order of the checks. An add without a handler on a broken file reports the file,
// and a bogus kind on an event that is an object reports the event, so the shape of the file is
// examined before the handler and the kind.
TEST(ApplyChange, Refusals) {
  const std::string bridge = "{\"type\":\"command\",\"command\":\"" + kExe + "\",\"args\":[\"--hook\"]}";
  const std::string guard = R"({"type":"command","command":"x --bashguard","_kavra":"kavra-bashguard"})";
  // Stop holds the bridge alone. In PreToolUse the Bash group has the guard at 0 and the user's
  // handler at 1, so a case that leaves HandlerIndex at its default hits the guard, while index 1
  // is the user's own and may be removed. Changing the group's matcher or removing the group is
  // refused because the guard is inside, but adding to it is allowed.
  const std::string managed = R"({"hooks":{"Stop":[{"hooks":[)" + bridge + R"(]}],"PreToolUse":[{"matcher":"Bash","hooks":[)" +
                              guard + R"(,{"type":"command","command":"own"}]}]}})";
  // An empty code means the change must be accepted. An empty param means the error's parameters
  // are not checked.
  struct Case {
    std::string name, file;
    Change change;
    std::string code, param;
  } cases[] = {
      {"not json", "{", {.Kind = "add-handler", .Event = "Stop"}, "parse-error", ""},
      {"array", "[]", {.Kind = "add-handler", .Event = "Stop"}, "not-object", ""},
      {"hooks array", R"({"hooks":[]})", {.Kind = "add-handler", .Event = "Stop"}, "hooks-not-object", ""},
      {"no event", "{}", {.Kind = "add-handler"}, "event-required", ""},
      {"event object", R"({"hooks":{"Stop":{}}})", {.Kind = "bogus", .Event = "Stop"}, "event-malformed", "Stop"},
      {"group not object", R"({"hooks":{"Stop":[1]}})", {.Kind = "add-handler", .Event = "Stop"}, "group-malformed", "Stop"},
      {"group hooks null", R"({"hooks":{"Stop":[{"hooks":null}]}})", {.Kind = "add-handler", .Event = "Stop"}, "group-malformed", "Stop"},
      {"unknown event", "{}", {.Kind = "add-handler", .Event = "Stopp", .Handler = cmd("x")}, "unknown-event", "Stopp"},
      {"bad kind", "{}", {.Kind = "rename", .Event = "Stop"}, "invalid-kind", "rename"},
      {"group -1", kTwoGroups, {.Kind = "remove-matcher-group", .Event = "Stop", .MatcherIndex = -1}, "not-found", ""},
      {"handler past end", kTwoGroups, {.Kind = "remove-handler", .Event = "Stop", .HandlerIndex = 1}, "not-found", ""},
      {"move destination", kTwoGroups, {.Kind = "move-handler", .Event = "Stop", .ToMatcherIndex = 1}, "not-found", ""},
      {"update bridge", managed, {.Kind = "update-handler", .Event = "Stop", .Handler = cmd("x")}, "managed-by-deck", "bridge"},
      {"remove bridge", managed, {.Kind = "remove-handler", .Event = "Stop"}, "managed-by-deck", "bridge"},
      {"move guard", managed, {.Kind = "move-handler", .Event = "PreToolUse", .ToHandlerIndex = 1}, "managed-by-deck", "bashguard"},
      {"remove guard", managed, {.Kind = "remove-handler", .Event = "PreToolUse"}, "managed-by-deck", "bashguard"},
      {"matcher of guard's group", managed, {.Kind = "set-matcher", .Event = "PreToolUse", .Matcher = "Edit"}, "managed-by-deck", "bashguard"},
      {"guard's group", managed, {.Kind = "remove-matcher-group", .Event = "PreToolUse"}, "managed-by-deck", "bashguard"},
      {"add to guard's group", managed, {.Kind = "add-handler", .Event = "PreToolUse", .Matcher = "Bash", .Handler = cmd("x")}, "", ""},
      {"own handler beside guard", managed, {.Kind = "remove-handler", .Event = "PreToolUse", .HandlerIndex = 1}, "", ""},
      {"malformed handler", R"({"hooks":{"Stop":[{"hooks":[5]}]}})", {.Kind = "update-handler", .Event = "Stop", .Handler = cmd("x")}, "handler-malformed", ""},
      {"update without handler", kTwoGroups, {.Kind = "update-handler", .Event = "Stop"}, "handler-required", ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.file, c.change);
    EXPECT_EQ(code(r), c.code) << c.name << (r ? "" : ": " + r.error().Message);
    // Only the value of the first parameter is compared, not its name. A case that gives a param
    // needs an error with at least one, since begin() is dereferenced.
    if (!r && !c.param.empty()) {
      EXPECT_EQ(r.error().Params.begin()->second, c.param) << c.name;
    }
  }
  auto guarded = run(managed, {.Kind = "remove-handler", .Event = "PreToolUse"});
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error().Fix, "请到「命令守卫」卡片里开关它");
  auto parse = run("\xEF\xBB\xBF{\n  \"a\": 1,\n}", {.Kind = "add-handler", .Event = "Stop"});
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().Params.at("line"), "3");
  EXPECT_TRUE(parse.error().Message.starts_with("这份设置文件不是合法 JSON,JSON 格式错误(第 3 行")) << parse.error().Message;
}

// Event and ToHandlerIndex arrive capitalised, the other keys in camel case, and recipeId must
// fill RecipeID, so reading must not depend on one fixed spelling of the keys.
TEST(ChangeFromJson, KeysAsThePageSendsThem) {
  Change c = ChangeFromJson(Json::parse(
      R"({"kind":"move-handler","scope":"user","Event":"Stop","matcherIndex":1,"handlerIndex":2,"toMatcherIndex":3,)"
      R"("ToHandlerIndex":4,"expectedHash":"h","recipeId":"r","ignoreMissing":true,"handler":{"type":"command","command":"x"}})"));
  EXPECT_EQ(c.Kind, "move-handler");
  EXPECT_EQ(c.Event, "Stop");
  // The four indices have different values, so a mix-up between source and destination or between
  // group and handler would show.
  EXPECT_EQ(c.MatcherIndex, 1);
  EXPECT_EQ(c.HandlerIndex, 2);
  EXPECT_EQ(c.ToMatcherIndex, 3);
  EXPECT_EQ(c.ToHandlerIndex, 4);
  EXPECT_EQ(c.ExpectedHash, "h");
  EXPECT_EQ(c.RecipeID, "r");
  EXPECT_TRUE(c.IgnoreMissing);
  ASSERT_TRUE(c.Handler);
  EXPECT_EQ(c.Handler->Command, "x");
  // A missing handler must leave the optional empty and not make a default Handler. Without that
  // difference an update lacking one could not be refused as handler-required.
  EXPECT_FALSE(ChangeFromJson(Json::parse(R"({"kind":"add-handler"})")).Handler);
}

TEST(ValidateHandler, Rules) {
  // Takes a valid command handler, lets the callback alter it and returns it by value, so a case
  // spells out only what differs.
  auto with = [](auto f) {
    Handler h = cmd("x");
    f(h);
    return h;
  };
  struct Case {
    std::string name, event;
    Handler h;
    std::string code;
  } cases[] = {
      {"ok", "Stop", cmd("x"), ""},
      {"type", "Stop", with([](Handler& h) { h.Type = "shell"; }), "invalid-type"},
      {"http on SessionStart", "SessionStart", with([](Handler& h) { h.Type = "http"; }), "type-unsupported"},
      {"http url", "Stop", with([](Handler& h) { h.Type = "http"; h.URL = " "; }), "missing-field"},
      {"http scheme case", "Stop", with([](Handler& h) { h.Type = "http"; h.URL = "HTTPS://x"; }), "invalid-url"},
      {"prompt", "Stop", with([](Handler& h) { h.Type = "prompt"; }), "missing-field"},
      {"command", "Stop", cmd("  "), "missing-field"},
      {"shell case", "Stop", with([](Handler& h) { h.Shell = "Bash"; }), "invalid-shell"},
      {"mcp server", "Stop", with([](Handler& h) { h.Type = "mcp_tool"; h.Tool = "t"; }), "missing-field"},
      {"mcp input", "Stop", with([](Handler& h) { h.Type = "mcp_tool"; h.Server = "s"; h.Tool = "t"; h.Input = "[1]"; }), "invalid-input"},
      {"mcp null input", "Stop", with([](Handler& h) { h.Type = "mcp_tool"; h.Server = "s"; h.Tool = "t"; h.Input = " null "; }), ""},
      {"timeout 0", "Stop", with([](Handler& h) { h.Timeout = 0; }), "invalid-timeout"},
      {"if on Stop", "Stop", with([](Handler& h) { h.If = "Bash(git *)"; }), "if-never-runs"},
      {"if on PreToolUse", "PreToolUse", with([](Handler& h) { h.If = "Bash(git *)"; }), ""},
  };
  for (const auto& c : cases) {
    auto e = ValidateHandler(FindEvent(c.event), &c.h);
    EXPECT_EQ(e ? e->Code : "", c.code) << c.name;
  }
  // With neither event nor handler the result must be an error about the handler, so a null
  // handler has to be caught before it is read.
  EXPECT_EQ(ValidateHandler(nullptr, nullptr)->Code, "handler-required");
  Handler h = cmd("x");
  h.If = "Bash";
  EXPECT_FALSE(ValidateHandler(nullptr, &h)) << "without an event the if rule is skipped";
  // Index 2 is the "http on SessionStart" row. Inserting a row above it would make this check use
  // another handler.
  auto unsupported = ValidateHandler(FindEvent("SessionStart"), &cases[2].h);
  ASSERT_TRUE(unsupported);
  EXPECT_EQ(unsupported->Message, "SessionStart 不支持 http 类型");
}

// Stop takes no matcher, but "*" and an empty string still pass there because they restrict
// nothing. The unclosed parenthesis is refused as a pattern. The lookahead must pass, so a check
// based on RE2 alone, which has no lookahead, would be too strict.
TEST(ValidateMatcher, Rules) {
  struct Case {
    std::string event, matcher, code;
  } cases[] = {
      {"Stop", "*", ""},        {"Stop", "", ""},           {"Stop", "Bash", "matcher-unsupported"},
      {"PreToolUse", "Bash|Edit", ""}, {"PreToolUse", "mcp__(", "invalid-matcher"},
      {"PreToolUse", "(?=x)", ""},
  };
  for (const auto& c : cases) {
    auto e = validateMatcher(FindEvent(c.event), c.matcher);
    EXPECT_EQ(e ? e->Code : "", c.code) << c.event << " " << c.matcher;
  }
}

}  // namespace
}  // namespace deck::hookstudio
