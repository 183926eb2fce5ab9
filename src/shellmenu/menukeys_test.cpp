#include "shellmenu/menukeys.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace deck::shellmenu {
namespace {

std::vector<std::string> ids(const Spec& s) {
  std::vector<std::string> out;
  for (const auto& it : s.Items) out.push_back(it.ID);
  return out;
}

const Value* find(const KeyDump& k, std::string_view name) {
  for (const auto& v : k.Values) {
    if (v.Name == name) return &v;
  }
  return nullptr;
}

TEST(Build, ToolsTrimmedDedupedByCaseAndSortedByBytes) {
  auto s = Build("  /opt/deck/kavra-deck ", {"codex", " Claude ", "claude", "bad name", "", "x/y"}, "zh");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Exe, "/opt/deck/kavra-deck");
  EXPECT_EQ(ids(*s), (std::vector<std::string>{"assist", "distill", "terminal:Claude", "terminal:codex"}));
  EXPECT_EQ(s->Items[2].Label, "在此启动 Claude");
  EXPECT_EQ(s->Items[3].Label, "在此启动 Codex");
  EXPECT_EQ(s->Items[2].Tool, "Claude");
  EXPECT_EQ(s->Items[0].Icon, "/opt/deck/kavra-deck,0");
  EXPECT_EQ(s->Items[0].Command, "\"/opt/deck/kavra-deck\" \"deck://open?action=assist&cwd=%V\\.\"");
  EXPECT_EQ(s->Items[3].Command,
            "\"/opt/deck/kavra-deck\" \"deck://open?action=terminal&tool=codex&cwd=%V\\.\"");
}

TEST(Build, LabelsFollowTheLanguage) {
  struct Case {
    std::string lang;
    std::string assist;
  } cases[] = {{"en-US", "Work here with Deck assistant"}, {" EN ", "Work here with Deck assistant"},
               {"zh-CN", "用 Deck 助手在此工作"}, {"", "用 Deck 助手在此工作"}, {"fr", "用 Deck 助手在此工作"}};
  for (const auto& c : cases) {
    auto s = Build("/d/deck", {"gemini"}, c.lang);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Items[0].Label, c.assist) << c.lang;
  }
  EXPECT_EQ(Build("/d/deck", {"openclaw"}, "en")->Items[2].Label, "Launch Openclaw here");
}

TEST(Build, ProgramPathRules) {
  struct Case {
    std::string exe;
    bool ok;
    std::string error;
  } cases[] = {
      {"/usr/bin/kavra-deck", true, ""},
      {"C:\\Program Files\\Deck\\deck.exe", true, ""},
      {"c:/deck.exe", true, ""},
      {"\\\\server\\share\\deck.exe", true, ""},
      {"deck", false, "invalid: 程序路径必须是绝对路径,实际为 \"deck\""},
      {"1:\\deck.exe", false, "invalid: 程序路径必须是绝对路径"},
      {"   ", false, "invalid: 程序路径必须是绝对路径,实际为 \"\""},
      {"/opt/100%/deck", false, "invalid: 程序路径含有不能放进右键菜单命令的字符: \"/opt/100%/deck\""},
      {"/opt/a\"b", false, "invalid: 程序路径含有不能放进右键菜单命令的字符"},
      {"/opt/a\nb", false, "invalid: 程序路径含有不能放进右键菜单命令的字符"},
  };
  for (const auto& c : cases) {
    auto s = Build(c.exe, {}, "zh");
    EXPECT_EQ(bool(s), c.ok) << c.exe;
    if (!s) {
      EXPECT_TRUE(HasPrefix(s.error().message(), c.error)) << s.error().message();
    }
  }
}

TEST(Plan, TwoItemsGiveTwelveKeysWithoutSeparator) {
  auto s = Build("/d/deck", {}, "zh");
  ASSERT_TRUE(s);
  auto plan = s->Plan();
  ASSERT_EQ(plan.size(), 12u);  // 2 + 2k per root
  EXPECT_EQ(plan[0].Path, Roots()[0]);
  EXPECT_EQ(find(plan[0], "MUIVerb")->Str, "Kavra Deck");
  EXPECT_EQ(find(plan[0], "Icon")->Str, "/d/deck,0");
  ASSERT_NE(find(plan[0], "SubCommands"), nullptr);
  EXPECT_EQ(plan[1].Path, Roots()[0] + "\\shell");
  EXPECT_TRUE(plan[1].Values.empty());
  EXPECT_EQ(plan[2].Path, Roots()[0] + "\\shell\\01-assist");
  EXPECT_EQ(plan[3].Path, Roots()[0] + "\\shell\\01-assist\\command");
  EXPECT_EQ(plan[3].Values.at(0).Name, "");
  EXPECT_EQ(plan[5].Path, Roots()[0] + "\\shell\\02-distill\\command");
  EXPECT_EQ(plan[4].Path, Roots()[0] + "\\shell\\02-distill");
  EXPECT_EQ(plan[6].Path, Roots()[1]);
  EXPECT_EQ(plan[10].Path, Roots()[1] + "\\shell\\02-distill");
  EXPECT_EQ(plan[11].Values.at(0).Str, s->Items[1].Command);
  for (const auto& k : plan) EXPECT_EQ(find(k, "CommandFlags"), nullptr) << k.Path;
}

TEST(Plan, SeparatorOnTheFirstToolUnlessItOpensTheMenu) {
  auto s = Build("/d/deck", {"claude", "codex"}, "zh");
  ASSERT_TRUE(s);
  auto only = s->Select({"terminal:claude"}, false);
  ASSERT_TRUE(only);
  auto plan = only->Plan();
  ASSERT_EQ(plan.size(), 8u);
  EXPECT_EQ(plan[2].Path, Roots()[0] + "\\shell\\01-terminal-claude");
  EXPECT_EQ(find(plan[2], "CommandFlags"), nullptr);

  auto two = s->Select({"terminal:codex", " distill", "terminal:claude"}, false);
  ASSERT_TRUE(two);
  EXPECT_EQ(ids(*two), (std::vector<std::string>{"distill", "terminal:claude", "terminal:codex"}));
  plan = two->Plan();
  ASSERT_EQ(plan.size(), 16u);  // 2 + 2k per root
  int flagged = 0;
  for (const auto& k : plan) {
    if (const Value* f = find(k, "CommandFlags")) {
      ++flagged;
      EXPECT_EQ(f->Type, kRegDword);
      EXPECT_EQ(f->Int, 0x20u);
      EXPECT_TRUE(HasSuffix(k.Path, "\\shell\\02-terminal-claude")) << k.Path;
    }
  }
  EXPECT_EQ(flagged, 2);  // once per root
}

TEST(Select, Errors) {
  auto s = Build("/d/deck", {"claude"}, "zh");
  ASSERT_TRUE(s);
  struct Case {
    std::vector<std::string> ids;
    bool all;
    std::string error;  // empty: works
  } cases[] = {
      {{"terminal:gemini"}, false, "invalid: \"gemini\" 没有安装或不在可启动列表里,请先安装再启用"},
      {{"Assist"}, false, "invalid: 未知的菜单项 \"Assist\""},
      {{"assist", "nope", "terminal:x"}, false, "invalid: 未知的菜单项 \"nope\""},
      {{"", "  "}, false, "empty: 至少勾选一项菜单"},
      {{}, false, "empty: 至少勾选一项菜单"},
      {{" "}, true, ""},
  };
  for (const auto& c : cases) {
    auto r = s->Select(c.ids, c.all);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(ids(*r), std::vector<std::string>{"terminal:claude"});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  auto none = Build("/d/deck", {}, "zh");
  EXPECT_EQ(none->Select({}, true).error().message(), "empty: 至少勾选一项菜单");
}

TEST(SubKeys, NamesRoundTrip) {
  EXPECT_EQ(subKeyName(1, "assist"), "01-assist");
  EXPECT_EQ(subKeyName(3, "terminal:claude"), "03-terminal-claude");
  EXPECT_EQ(subKeyName(12, "distill"), "12-distill");
  struct Case {
    std::string in, out;
  } cases[] = {{"07-terminal-quarn", "terminal:quarn"}, {"7-assist", "7-assist"}, {"ab-assist", "ab-assist"},
               {"terminal-x", "terminal:x"}, {"assist", "assist"}, {"01-", "01-"}};
  for (const auto& c : cases) EXPECT_EQ(idFromSubKey(c.in), c.out) << c.in;
}

TEST(Ownership, OnlyTheTwoRootsAndBelow) {
  struct Case {
    std::string path;
    bool owned;
  } cases[] = {
      {"Software\\Classes\\Directory\\shell\\KavraDeck", true},
      {"software\\classes\\directory\\background\\shell\\kavradeck", true},
      {"Software\\Classes\\Directory\\shell\\KavraDeck\\shell\\01-assist\\command", true},
      {"Software\\Classes\\Directory\\shell\\KavraDeckEvil", false},
      {"Software\\Classes\\Directory\\shell\\KavraDeck\\..\\Other", false},
      {"Software\\Classes\\Directory\\shell\\KavraDeck\\\\x", false},
      {"Software\\Classes\\Directory\\shell\\KavraDeck\\.", false},
      {"Software/Classes/Directory/shell/KavraDeck", false},
      {"Software\\Classes\\Directory\\shell\\KavraDeck\\a\nb", false},
      {"Software\\Classes\\deck", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsOwned(c.path), c.owned) << c.path;
    auto r = AssertOwned(c.path);
    EXPECT_EQ(bool(r), c.owned);
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrOutOfScope()));
      EXPECT_TRUE(HasPrefix(r.error().message(), "out-of-scope: 拒绝改动 Deck 右键菜单以外的注册表键: \""));
    }
  }
}

TEST(Commands, ProgramAndLinkPrefix) {
  const std::string cmd = CommandLine("/opt/my deck/kavra-deck", "terminal", "codex");
  EXPECT_EQ(ExeFromCommand(cmd), "/opt/my deck/kavra-deck");
  EXPECT_EQ(cmdLinkPrefix(cmd), "deck://open?action=terminal&tool=codex&cwd=");
  EXPECT_EQ(ExeFromCommand("/opt/deck \"deck://open\""), "");
  EXPECT_EQ(ExeFromCommand("  \"/opt/deck"), "");
  EXPECT_EQ(cmdLinkPrefix("\"/opt/deck\" \"deck://open?action=assist&cwd=/tmp\""), "");
  EXPECT_EQ(cmdLinkPrefix("\"/opt/deck\" \"https://x/?&cwd=%V\\.\""), "");
  EXPECT_EQ(cmdLinkPrefix("\"/opt/deck\""), "");
}

TEST(Values, DisplayTypeNamesAndEquality) {
  Value dw{.Name = "x", .Type = kRegDword, .Int = 32};
  EXPECT_EQ(dw.Display(), "0x20");
  Value multi{.Type = kRegMultiSZ, .Strs = {"a", "b"}};
  EXPECT_EQ(multi.Display(), "a | b");
  Value bin{.Type = kRegBinary, .Bin = "abc"};
  EXPECT_EQ(bin.Display(), "(3 字节)");
  EXPECT_EQ(TypeName(kRegQword), "REG_QWORD");
  EXPECT_EQ(TypeName(0), "REG_0");
  EXPECT_EQ(TypeName(kRegExpandSZ), "REG_EXPAND_SZ");

  Value a{.Name = "A", .Type = kRegSZ, .Str = "x"};
  Value b{.Name = "B", .Type = kRegSZ, .Str = "x"};
  EXPECT_TRUE(sameValue(a, b));  // names are not compared
  b.Str = "X";
  EXPECT_FALSE(sameValue(a, b));
  Value e{.Type = kRegExpandSZ, .Str = "x"};
  EXPECT_FALSE(sameValue(a, e));
  Value m1{.Type = kRegMultiSZ, .Strs = {"a", "b"}};
  Value m2{.Type = kRegMultiSZ, .Strs = {"ab"}};
  EXPECT_FALSE(sameValue(m1, m2));
  Value q{.Type = kRegQword, .Int = 32};
  EXPECT_FALSE(sameValue(dw, q));
}

TEST(Values, JSONRoundTripKeepsEveryType) {
  Value raw{.Name = "n", .Type = 0, .Bin = std::string("\0\1", 2)};
  Json j = raw;
  EXPECT_EQ(j.dump(), R"({"name":"n","type":0,"bin":"AAE="})");
  auto back = valueFromJSON(j);
  ASSERT_TRUE(back);
  EXPECT_TRUE(sameValue(*back, raw));
  EXPECT_EQ(back->Type, 0u);
  Json sz = Value{.Name = "", .Type = kRegSZ};
  EXPECT_EQ(sz.dump(), R"({"name":"","type":1})");
  EXPECT_FALSE(valueFromJSON(Json::parse(R"({"name":"n","type":-1})")));
  EXPECT_FALSE(valueFromJSON(Json::parse(R"({"type":3,"bin":"!!"})")));
}

}  // namespace
}  // namespace deck::shellmenu
