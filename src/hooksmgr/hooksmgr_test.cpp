#include "hooksmgr/hooksmgr.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testutil.h"
#include "hooksmgr/test_files.h"

namespace deck::hooksmgr {
namespace {

using namespace hooksmgr::testfiles;

std::string golden(const std::string& name) { return slurp(std::string(DECK_HOOKSMGR_TESTDATA) + "/" + name); }

const std::string kGuardFile = R"({
  "hooks": {
    "PreToolUse": [
      {"matcher": "Bash|PowerShell", "hooks": [
        {"type": "command", "command": "/opt/other", "args": ["--check"]},
        {"type": "command", "command": "/opt/kavra-deck", "args": ["--bashguard"], "_kavra": "kavra-bashguard"}
      ]}
    ],
    "Stop": [{"hooks": [{"type": "command", "command": "/bin/a"}, {"type": "command", "command": "/bin/a", "args": ["x"]}]}]
  }
})";

class HooksFile : public ::testing::Test {
 protected:
  testutil::TempDir dir_{"hooksmgr"};
  std::string path_ = dir_.path() + "/settings.json";
};

TEST_F(HooksFile, WholeRewriteMatchesGoldenAndKeepsModeAndNumbers) {
  spit(path_, golden("rewrite_before.json"));
  ::chmod(path_.c_str(), 0640);
  ASSERT_TRUE(Add(path_, "PreToolUse", "Bash", "/usr/bin/lint", {"--fast"}, true, 30));
  EXPECT_EQ(slurp(path_), golden("rewrite_after_add.json"));
  EXPECT_EQ(modeOf(path_), 0640u);
}

TEST_F(HooksFile, MissingFileListsNothingAndAddCreatesPrivateFile) {
  auto none = List(path_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(Add(path_, "Stop", "", "/bin/done", {}, false, 0));
  EXPECT_EQ(slurp(path_), "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
                          "            \"command\": \"/bin/done\",\n            \"type\": \"command\"\n          }\n"
                          "        ]\n      }\n    ]\n  }\n}\n");
  EXPECT_EQ(modeOf(path_), 0600u);
}

TEST_F(HooksFile, FileOperationsRefuseAnythingButPlainJSON) {
  const std::string cases[] = {
      "{\n  // mine\n  \"hooks\": {}\n}",
      "\xEF\xBB\xBF{\"hooks\": {}}",
      "{\"hooks\": {\"Stop\": [],},}",
      "[1, 2]",
  };
  for (const auto& text : cases) {
    spit(path_, text);
    auto l = List(path_);
    ASSERT_FALSE(l) << text;
    EXPECT_NE(l.error().message().find("is not valid JSON"), std::string::npos) << l.error().message();
    EXPECT_FALSE(Add(path_, "Stop", "", "/bin/x", {}, false, 0)) << text;
    EXPECT_FALSE(Remove(path_, "Stop", "", "/bin/x", std::nullopt)) << text;
    EXPECT_EQ(slurp(path_), text);
  }
}

TEST_F(HooksFile, ListFlattensEveryTypeAndSortsByEventMatcherCommand) {
  spit(path_, R"({"hooks": {
    "Stop": [{"hooks": [{"type": "command", "command": "/b"}]}],
    "PreToolUse": [
      {"matcher": "Edit", "hooks": [{"type": "command", "command": "/z"}, {"type": "command", "command": "/Z"}]},
      {"matcher": "Bash", "hooks": [{"type": "prompt", "prompt": "check"},
        {"type": "command", "command": "/g", "args": ["--bashguard"], "_kavra": "kavra-bashguard", "async": true, "timeout": 9}]}
    ]}})");
  auto l = List(path_);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 5u);
  std::vector<std::string> order;
  for (const auto& e : *l) order.push_back(e.Event + "/" + e.Matcher + "/" + e.Command);
  EXPECT_EQ(order, (std::vector<std::string>{"PreToolUse/Bash/", "PreToolUse/Bash//g", "PreToolUse/Edit//Z",
                                             "PreToolUse/Edit//z", "Stop///b"}));
  const Entry& guard = (*l)[1];
  EXPECT_TRUE(guard.Managed);
  EXPECT_TRUE(guard.Async);
  EXPECT_EQ(guard.Timeout, 9);
  EXPECT_EQ(guard.Args, std::vector<std::string>{"--bashguard"});
  EXPECT_FALSE((*l)[0].Managed);
}

TEST_F(HooksFile, RemoveCases) {
  struct Case {
    const char* name;
    std::string event, matcher, command;
    std::optional<std::vector<std::string>> args;
    std::string error;  // empty: succeeds
    std::vector<std::string> left;  // event/command/args-count after
  };
  const std::vector<Case> cases = {
      {"any args", "Stop", "", "/bin/a", std::nullopt, "", {"PreToolUse//opt/kavra-deck/1", "PreToolUse//opt/other/1"}},
      {"no args only", "Stop", "", "/bin/a", std::vector<std::string>{}, "",
       {"PreToolUse//opt/kavra-deck/1", "PreToolUse//opt/other/1", "Stop//bin/a/1"}},
      {"exact args", "PreToolUse", "Bash|PowerShell", "/opt/other", std::vector<std::string>{"--check"}, "",
       {"PreToolUse//opt/kavra-deck/1", "Stop//bin/a/0", "Stop//bin/a/1"}},
      {"guard refused", "PreToolUse", "Bash|PowerShell", "/opt/kavra-deck", std::nullopt,
       "hooksmgr: refusing to remove a Deck-managed hook", {}},
      {"unknown event", "SessionEnd", "", "/bin/a", std::nullopt, "hooksmgr: event \"SessionEnd\" not found", {}},
      {"other matcher", "Stop", "Bash", "/bin/a", std::nullopt, "hooksmgr: hook not found", {}},
      {"other command", "Stop", "", "/bin/b", std::nullopt, "hooksmgr: hook not found", {}},
  };
  for (const auto& c : cases) {
    spit(path_, kGuardFile);
    auto r = Remove(path_, c.event, c.matcher, c.command, c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      EXPECT_EQ(slurp(path_), kGuardFile) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    auto l = List(path_);
    ASSERT_TRUE(l) << c.name;
    std::vector<std::string> left;
    for (const auto& e : *l) left.push_back(e.Event + "/" + e.Command + "/" + std::to_string(e.Args.size()));
    std::ranges::sort(left);
    EXPECT_EQ(left, c.left) << c.name;
  }
}

TEST_F(HooksFile, RemoveNeedsFileAndHooks) {
  auto missing = Remove(path_, "Stop", "", "/bin/a", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("hooksmgr: read "), std::string::npos);
  spit(path_, R"({"hooks": null})");
  auto none = Remove(path_, "Stop", "", "/bin/a", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "hooksmgr: no hooks configured");
}

TEST_F(HooksFile, RemovingTheLastHandlerLeavesAnEmptyHooksObject) {
  spit(path_, R"({"a": 1, "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "/bin/a"}]}]}})");
  ASSERT_TRUE(Remove(path_, "Stop", "", "/bin/a", std::nullopt));
  EXPECT_EQ(slurp(path_), R"({"a": 1, "hooks": {}})");
}

TEST_F(HooksFile, UnknownAndUndecodableMembersSurviveAnAddElsewhere) {
  spit(path_, R"({"hooks": {"Stop": [{"matcher": "", "extra": [1], "hooks": [
    {"type": "command", "command": "/n", "note": "keep", "timeout": 2.5},
    {"type": 7, "command": "/m", "timeout": "5", "async": "yes"}]}]}})");
  const std::string before = slurp(path_);
  ASSERT_TRUE(Add(path_, "Notification", "", "/bin/x", {}, false, 0));
  // An event the add does not touch stays as written.
  std::string out = slurp(path_);
  const std::string stop = before.substr(before.find("\"Stop\""), before.rfind("]}]") + 3 - before.find("\"Stop\""));
  EXPECT_NE(out.find(stop), std::string::npos) << out;

  // Rewritten with the event they belong to, they are carried through.
  ASSERT_TRUE(Add(path_, "Stop", "", "/bin/y", {}, false, 0));
  out = slurp(path_);
  for (const char* want : {"\"timeout\": 2.5", "\"note\": \"keep\"", "\"type\": 7", "\"timeout\": \"5\"",
                           "\"async\": \"yes\"", "\"extra\": [\n", "/bin/y"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  // An empty matcher is written without the member.
  EXPECT_EQ(out.find("\"matcher\""), std::string::npos) << out;
}

// The user's own layout: keys out of byte order, tab indentation. Adding and
// removing a handler change only the event they touch.
TEST_F(HooksFile, FileOperationsKeepEveryOtherLineOfTheUsersFile) {
  const std::string before =
      "{\n"
      "\t\"permissions\": {\"allow\": [\"Read\"]},\n"
      "\t\"hooks\": {\n"
      "\t\t\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"/bin/done\"}]}]\n"
      "\t},\n"
      "\t\"model\": \"opus\"\n"
      "}\n";
  spit(path_, before);
  ASSERT_TRUE(Add(path_, "PostToolUse", "Edit", "/bin/fmt", {}, false, 0));
  EXPECT_EQ(slurp(path_),
            "{\n"
            "\t\"permissions\": {\"allow\": [\"Read\"]},\n"
            "\t\"hooks\": {\n"
            "\t\t\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"/bin/done\"}]}],\n"
            "\t\t\"PostToolUse\": [\n"
            "\t\t\t{\n"
            "\t\t\t\t\"hooks\": [\n"
            "\t\t\t\t\t{\n"
            "\t\t\t\t\t\t\"command\": \"/bin/fmt\",\n"
            "\t\t\t\t\t\t\"type\": \"command\"\n"
            "\t\t\t\t\t}\n"
            "\t\t\t\t],\n"
            "\t\t\t\t\"matcher\": \"Edit\"\n"
            "\t\t\t}\n"
            "\t\t]\n"
            "\t},\n"
            "\t\"model\": \"opus\"\n"
            "}\n");
  ASSERT_TRUE(Remove(path_, "PostToolUse", "Edit", "/bin/fmt", std::nullopt));
  EXPECT_EQ(slurp(path_), before);
}

TEST_F(HooksFile, AddTwiceListsTwice) {
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Add(path_, "Stop", "", "/bin/x", {"a"}, false, 0));
  auto l = List(path_);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size(), 2u);
}

TEST_F(HooksFile, RestorePutsBackOnlyTheHooksValue) {
  EXPECT_EQ(Restore(path_).error().message(), "hooksmgr: no snapshot to restore");
  spit(path_, R"({"env": {"K": "old"}, "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "/bin/a"}]}]}})");
  ASSERT_TRUE(Snapshot(path_));
  EXPECT_EQ(modeOf(BackupPath(path_)), 0600u);
  ASSERT_TRUE(Add(path_, "PreToolUse", "Bash", "/bin/b", {}, false, 0));
  // A change made outside the hooks editor after the snapshot.
  std::string now = slurp(path_);
  now.replace(now.find("\"old\""), 5, "\"new\"");
  spit(path_, now);
  ::chmod(path_.c_str(), 0600);

  ASSERT_TRUE(Restore(path_));
  const std::string once = slurp(path_);
  EXPECT_NE(once.find("\"new\""), std::string::npos) << once;
  EXPECT_EQ(once.find("/bin/b"), std::string::npos) << once;
  EXPECT_NE(once.find("/bin/a"), std::string::npos) << once;
  EXPECT_EQ(modeOf(path_), 0600u);
  ASSERT_TRUE(Restore(path_));
  EXPECT_EQ(slurp(path_), once);
  EXPECT_TRUE(Exists(BackupPath(path_)));
}

TEST(HooksRender, AddKeepsTheCommentOutsideTheChangedEvent) {
  const std::string in =
      "{\n  // my model\n  \"model\": \"opus\",\n  \"hooks\": {\n    \"Stop\": [ /* keep */ {\"hooks\": "
      "[{\"type\": \"command\", \"command\": \"/a\"}]}],\n  },\n}\n";
  auto l = RenderList(in);
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ(l->size(), 1u);
  auto out = RenderAdd(in, {Entry{"PreToolUse", "Bash", "/g", {"--x"}, false, 5, false}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->find("// my model"), std::string::npos) << *out;
  EXPECT_NE(out->find("/* keep */"), std::string::npos) << *out;
  auto after = RenderList(*out);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[0].Command, "/g");
  EXPECT_EQ((*after)[0].Timeout, 5);
}

TEST(HooksRender, SameEntryTwiceUpdatesInPlace) {
  const Entry e{"Stop", "", "/a", {}, true, 7, false};
  auto out = RenderAdd("", {e, e});
  ASSERT_TRUE(out);
  auto l = RenderList(*out);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  Entry changed = e;
  changed.Async = false;
  changed.Timeout = 3;
  auto again = RenderAdd(*out, {changed});
  ASSERT_TRUE(again);
  l = RenderList(*again);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_FALSE((*l)[0].Async);
  EXPECT_EQ((*l)[0].Timeout, 3);
  EXPECT_EQ(*RenderAdd(*again, {changed}), *again);
  EXPECT_EQ(RenderAdd("{}", {Entry{"", "", "/a", {}, false, 0, false}}).error().message(), "hooksmgr: event and command are required");
}

TEST(HooksRender, TheGuardIsNeverTouched) {
  auto out = RenderAdd(kGuardFile, {Entry{"PreToolUse", "Bash|PowerShell", "/opt/kavra-deck", {"--bashguard"}, true, 99, false}});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, kGuardFile);
  auto rm = RenderRemove(kGuardFile, {Key{"Stop", "", "/bin/a", std::nullopt},
                                      Key{"PreToolUse", "Bash|PowerShell", "/opt/kavra-deck", std::nullopt}});
  ASSERT_FALSE(rm);
  EXPECT_TRUE(rm.error().Is(ErrManagedHook()));
}

TEST(HooksRender, RemoveDropsEmptiedEventsAndHooks) {
  const std::string one = "{\n  \"x\": 1, // mine\n  \"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"/a\"}]}]}\n}";
  auto out = RenderRemove(one, {Key{"Stop", "", "/a", std::nullopt}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->find("hooks"), std::string::npos) << *out;
  EXPECT_NE(out->find("// mine"), std::string::npos) << *out;
  // Keys that match nothing are skipped.
  auto same = RenderRemove(one, {Key{"Stop", "Bash", "/a", std::nullopt}, Key{"Nope", "", "/a", std::nullopt}});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, one);
  // Content without hooks comes back as it is, even if it is blank.
  EXPECT_EQ(*RenderRemove("  ", {Key{"Stop", "", "/a", std::nullopt}}), "  ");
  // An event with no groups disappears.
  auto emptied = RenderRemove(R"({"hooks": {"Stop": []}})", {});
  ASSERT_TRUE(emptied);
  EXPECT_EQ(emptied->find("hooks"), std::string::npos) << *emptied;
}

TEST(HooksRender, BadContentAndBadShape) {
  auto bad = RenderList("{\"a\": ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("hooksmgr: 设置文件不是合法的 JSON 对象: ", 0), 0u);
  auto shape = RenderList(R"({"hooks": {"Stop": [{"matcher": 3}]}})");
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().message().rfind("hooksmgr: 解析 hooks 块失败: matcher: ", 0), 0u) << shape.error().message();
}

}  // namespace
}  // namespace deck::hooksmgr
