/*
 * Tests the hooks codec from single values up to a whole settings file. Tables cover the decoding
 * of handlers and groups, the kind checks and JSON equality; the encoding tests decode a base
 * text, change the handler and compare the exact bytes that encodeHandler returns. The last test
 * does the same with a file from the test data and also renders the result back into that file's
 * style.
 */
#include "hookstudio/model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/testutil.h"
#include "orderedjson/orderedjson.h"

namespace deck::hookstudio {
namespace {

namespace oj = orderedjson;

// Binary mode keeps CR LF and the byte-order mark as stored. A file that cannot be opened gives an
// empty string, which the callers' checks then catch.
std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(DECK_HOOKSTUDIO_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The raw handler objects of an event's first group, straight from the file.
std::vector<std::string> Handlers(std::string_view file, const std::string& event) {
  // Expects a file whose hooks hold the event with at least one well-formed group; the steps below
  // dereference without checking.
  auto top = oj::parseObject(oj::stripBOM(file));
  EXPECT_TRUE(top);
  auto hooks = oj::parseObject(*top->get("hooks"));
  auto groups = oj::parseArray(*hooks->get(event));
  auto group = oj::parseObject(groups->front());
  return *oj::parseArray(*group->get("hooks"));
}

TEST(DecodeHandlerTest, KnownUnknownRepeatedAndWrongKind) {
  const Handler h = decodeHandler(
      R"({"type":"command","_kavra":"x","command":"a","command":"b","timeout":"5","async":false,)"
      R"("headers":{},"input":"str"})");
  EXPECT_EQ(h.Type, "command");
  EXPECT_EQ(h.Command, "b");  // the last occurrence counts
  // A quoted "5" is not converted to a number; it shows up in the type errors below instead.
  EXPECT_FALSE(h.Timeout);
  EXPECT_EQ(h.Form, "shell");
  EXPECT_FALSE(h.Args);
  EXPECT_EQ(h.UnknownKeys, std::vector<std::string>{"_kavra"});
  // Listed in the order of the file. The false async and the empty headers are of the right kind
  // and do not appear.
  EXPECT_EQ(h.TypeErrors, (std::vector<std::string>{"timeout", "input"}));
  // The raw text survives, quotes included, although the kind is wrong.
  EXPECT_EQ(h.Input, "\"str\"");
  EXPECT_TRUE(h.Malformed.empty());
}

// Separates a missing "args" from a null one: the missing one gives the shell form, the null one a
// present, empty list and the exec form. A value that is no array also gives exec, plus a fault.
TEST(DecodeHandlerTest, ArgsStates) {
  struct Case {
    std::string raw;
    bool present;
    std::vector<std::string> args;
    std::string form, code;
  } cases[] = {
      {R"({"type":"command","command":"x"})", false, {}, "shell", ""},
      {R"({"type":"command","command":"x","args":null})", true, {}, "exec", ""},
      {R"({"type":"command","command":"x","args":["-a","b"]})", true, {"-a", "b"}, "exec", ""},
      {R"({"type":"command","command":"x","args":"-a"})", true, {}, "exec", "args-not-array"},
  };
  for (const auto& c : cases) {
    const Handler h = decodeHandler(c.raw);
    EXPECT_EQ(h.Args.has_value(), c.present) << c.raw;
    // The list can be compared only when present; the check above has already covered its absence.
    if (h.Args) {
      EXPECT_EQ(*h.Args, c.args) << c.raw;
    }
    EXPECT_EQ(h.Form, c.form) << c.raw;
    EXPECT_EQ(h.MalformedCode, c.code) << c.raw;
  }
  // The page sees a null "args" when the key is absent.
  EXPECT_TRUE(ToJson(decodeHandler(cases[0].raw))["args"].is_null());
  EXPECT_EQ(decodeHandler("[1]").MalformedCode, "handler-not-object");
}

// The row with two faults, a number as matcher and an object as hooks, pins down which one is
// reported. In the other rows a matcher that was read stays available despite a missing hooks
// array.
TEST(DecodeGroupTest, Faults) {
  struct Case {
    std::string raw;
    std::string code;
    std::string matcher;
    bool has;
    size_t handlers;
  } cases[] = {
      {R"({"matcher":"Bash","hooks":[{"type":"command"}],"x":1})", "", "Bash", true, 1},
      {R"({"matcher":null,"hooks":[]})", "", "", true, 0},
      {R"({"matcher":5,"hooks":{}})", "hooks-not-array", "", false, 0},  // the later fault wins
      {R"({"matcher":5,"hooks":[]})", "matcher-not-string", "", false, 0},
      {R"({"matcher":"x"})", "hooks-missing", "x", true, 0},
      {R"("str")", "group-not-object", "", false, 0},
  };
  for (const auto& c : cases) {
    const MatcherGroup g = decodeGroup(c.raw);
    EXPECT_EQ(g.MalformedCode, c.code) << c.raw;
    EXPECT_EQ(g.Matcher, c.matcher) << c.raw;
    EXPECT_EQ(g.HasMatcher, c.has) << c.raw;
    // Stops here on null, as the size check below dereferences the list. Even a group that is not
    // an object has an empty list, not a null one.
    ASSERT_TRUE(g.Handlers) << c.raw;
    EXPECT_EQ(g.Handlers->size(), c.handlers) << c.raw;
  }
  EXPECT_EQ(decodeGroup(cases[0].raw).UnknownKeys, std::vector<std::string>{"x"});
}

TEST(DecodeHooksTest, OrderAndNonArrayEvents) {
  auto d = decodeHooks(R"({"Stop":[],"PreToolUse":{"a":1},"Stop":[{"hooks":[]}]})");
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->order);
  EXPECT_EQ(*d->order, (std::vector<std::string>{"Stop", "PreToolUse"}));
  // The first Stop has no groups and the second has one, so a size of 1 shows replacement.
  EXPECT_EQ(d->events["Stop"].size(), 1u);  // the last occurrence's groups
  ASSERT_EQ(d->events["PreToolUse"].size(), 1u);
  EXPECT_EQ(d->events["PreToolUse"][0].MalformedCode, "event-not-array");
  EXPECT_FALSE(d->events["PreToolUse"][0].Handlers);
  EXPECT_TRUE(ToJson(d->events["PreToolUse"][0])["handlers"].is_null());

  auto empty = decodeHooks("{}");
  ASSERT_TRUE(empty);
  // An empty object succeeds but has no order, whereas an array fails outright.
  EXPECT_FALSE(empty->order);
  EXPECT_FALSE(decodeHooks("[]"));
}

TEST(EncodeHandlerTest, RewritesOnlyChangedValues) {
  struct Case {
    std::string name;
    std::string base;
    std::function<void(Handler&)> change;
    std::string want;
  } cases[] = {
      {"unchanged keeps every byte but blanks", R"({"type": "command", "x":1, "command": "ls", "timeout": 30.0})",
       [](Handler&) {}, R"({"type":"command","x":1,"command":"ls","timeout":30.0})"},
      {"repeated key: first place, later dropped", R"({"type":"command","command":"a","command":"b"})",
       [](Handler& h) { h.Command = "c"; }, R"({"type":"command","command":"c"})"},
      {"wrong kind stays when unset", R"({"type":"command","command":"a","timeout":"30"})",
       [](Handler&) {}, R"({"type":"command","command":"a","timeout":"30"})"},
      {"a false async stays", R"({"type":"command","command":"a","async":false})", [](Handler&) {},
       R"({"type":"command","command":"a","async":false})"},
      {"a true async goes", R"({"type":"command","command":"a","async":true})",
       [](Handler& h) { h.Async = false; }, R"({"type":"command","command":"a"})"},
      {"empty headers stay, filled ones go", R"({"type":"http","url":"u","headers":{},"x":{"h":"v"}})",
       [](Handler&) {}, R"({"type":"http","url":"u","headers":{},"x":{"h":"v"}})"},
      {"filled headers removed", R"({"type":"http","url":"u","headers":{"a":"b"}})",
       [](Handler& h) { h.Headers.clear(); }, R"({"type":"http","url":"u"})"},
      {"new keys appended in handler-key order", R"({"_kavra":"m","type":"command","command":"a"})",
       [](Handler& h) {
         // Set in a different order from the one expected: args, timeout and statusMessage come
         // out by handlerKeys, not by the order of assignment. The angle brackets must stay
         // unescaped.
         h.StatusMessage = "<run>";
         h.Timeout = 5;
         h.Args = std::vector<std::string>{};
       },
       R"({"_kavra":"m","type":"command","command":"a","args":[],"timeout":5,"statusMessage":"<run>"})"},
  };
  for (const auto& c : cases) {
    // The handler comes from the same text that is later passed as base, so every difference in
    // the output stems from `change`.
    Handler h = decodeHandler(c.base);
    c.change(h);
    EXPECT_EQ(encodeHandler(c.base, h), c.want) << c.name;
  }
  // A new handler from nothing.
  Handler fresh;
  // With an empty base, the fields left at their defaults must add no keys, not even a false
  // boolean.
  fresh.Type = "prompt";
  fresh.Prompt = "done?";
  EXPECT_EQ(encodeHandler("", fresh), R"({"type":"prompt","prompt":"done?"})");
}

// Sends a handler to the page's JSON and back. The unknown "_kavra" is not a field of the returned
// handler; it survives because encodeHandler starts from the base text.
TEST(HandlerFromJsonTest, PageHandlersEncodeLikeFileHandlers) {
  const std::string base = R"({"type":"command","_kavra":"m","command":"x","args":[],"timeout":5})";
  const Handler fromFile = decodeHandler(base);
  // The page's copy, back through its JSON: the same object comes out.
  const Handler fromPage = HandlerFromJson(ToJson(fromFile));
  ASSERT_TRUE(fromPage.Args);
  EXPECT_TRUE(fromPage.Args->empty());
  // Byte equality holds because the base is already written in compact form.
  EXPECT_EQ(encodeHandler(base, fromPage), base);
  // A null "args" from the page is no argument list: the key goes.
  Json page = ToJson(fromFile);
  // Here null means no list, unlike a null in the file, which decodes to an empty one.
  page["args"] = nullptr;
  EXPECT_EQ(encodeHandler(base, HandlerFromJson(page)), R"({"type":"command","_kavra":"m","command":"x","timeout":5})");
}

TEST(SameJSONTest, Table) {
  EXPECT_TRUE(sameJSON("30.0", "30"));
  // Differs in member order, blanks, number spelling and a string escape at once, and is still
  // equal.
  EXPECT_TRUE(sameJSON(R"({"a":1,"b":"\u0041"})", R"({ "b":"A", "a":1.0 })"));
  EXPECT_FALSE(sameJSON("[1,2]", "[2,1]"));
  // Neither side parses, so the comparison falls back to the text without its outer blanks.
  EXPECT_TRUE(sameJSON(" {bad ", "{bad"));
  EXPECT_EQ(canonicalHandler(R"({"type":"command", "command":"x"})"), R"({"command":"x","type":"command"})");
}

TEST(KindTest, Table) {
  struct Case {
    std::string key, raw;
    bool ok;
  } cases[] = {
      {"timeout", "5", true},       {"timeout", "\"5\"", false}, {"timeout", "null", true},
      {"async", "true", true},      {"async", "1", false},       {"headers", "{\"a\":1}", false},
      {"headers", "{\"a\":\"b\"}", true}, {"headers", " ", true}, {"input", "[]", false},
      {"input", "{}", true},        {"allowedEnvVars", "[\"A\"]", true}, {"allowedEnvVars", "\"A\"", false},
      {"args", "5", true},          {"_kavra", "5", true},       {"command", "5", false},
  };
  // "args" and "_kavra" accept 5 because neither has a listed kind, and a blank headers value
  // passes like null.
  for (const auto& c : cases) EXPECT_EQ(keyTypeOK(c.key, c.raw), c.ok) << c.key << "=" << c.raw;
}

// A settings file in CR LF with tab indent and a byte-order mark, whose
// handler has an unknown key, a repeated key and a wrong-kind timeout.
TEST(CodecGoldenTest, RoundTripAndOneValueChange) {
  const std::string file = ReadTestdata("settings_crlf_tab_bom.json");
  // These two checks guard the test data itself: if a tool had stripped the mark or changed the
  // line ends, the byte comparisons below would prove nothing.
  ASSERT_TRUE(file.starts_with(oj::kBOM));
  ASSERT_NE(file.find("\r\n\t\t"), std::string::npos);
  const std::string_view body = oj::stripBOM(file);
  auto top = oj::parseObject(body);
  ASSERT_TRUE(top);
  auto hooksRaw = top->get("hooks");
  ASSERT_TRUE(hooksRaw);
  auto decoded = decodeHooks(*hooksRaw);
  ASSERT_TRUE(decoded);
  // Refers into `decoded`, which must outlive it.
  const Handler& h = decoded->events["PreToolUse"][0].Handlers->at(0);
  EXPECT_EQ(h.UnknownKeys, std::vector<std::string>{"_kavra"});
  EXPECT_EQ(h.TypeErrors, std::vector<std::string>{"timeout"});
  EXPECT_EQ(h.Command, "echo second");

  // Unchanged: the handler's object is its compact form, and the file's
  // bytes come back when nothing changed.
  const std::string raw = Handlers(file, "PreToolUse").front();
  // The repeated key and the quoted timeout must both come through, since no value changed.
  EXPECT_EQ(encodeHandler(raw, h), oj::compactRaw(raw));
  const oj::fileStyle st = oj::detectStyle(file);
  EXPECT_EQ(st, (oj::fileStyle{"\t", true, true, true}));
  // Goes through the compact form and back, so the style found by detectStyle must be enough to
  // restore the indent, line ends and mark.
  EXPECT_EQ(oj::render(st, oj::encodeCompact(*top)), file);

  // One value changed: exactly that value's bytes differ.
  Handler changed = h;
  // The characters `<`, `>` and `&` are ones that some JSON writers escape; here they must reach
  // the file as they are.
  changed.StatusMessage = "Checking <cmd> & more";
  const std::string encoded = encodeHandler(raw, changed);
  EXPECT_EQ(encoded, ReadTestdata("handler_changed.golden.json"));
  EXPECT_NE(encoded.find(R"("statusMessage":"Checking <cmd> & more")"), std::string::npos);

  // Rendered back into the file's style, only that value's bytes change.
  std::string compactFile = oj::encodeCompact(*top);
  const std::string oldHandler = oj::compactRaw(raw);
  // Finds the handler by its compact text, which works because compacting the file gives the same
  // bytes for it as compacting it alone. If it were not found, replace would throw.
  compactFile.replace(compactFile.find(oldHandler), oldHandler.size(), encoded);
  std::string want = file;
  const std::string oldValue = "\"statusMessage\": \"Checking\"";
  // Builds the expected file by editing the original text directly, without the codec, so the
  // comparison below is independent of it.
  want.replace(want.find(oldValue), oldValue.size(), "\"statusMessage\": \"Checking <cmd> & more\"");
  EXPECT_EQ(oj::render(st, compactFile), want);
}

}  // namespace
}  // namespace deck::hookstudio
