#include "teampack/names.h"

#include <gtest/gtest.h>

namespace deck::teampack {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(IsSafeSegment, WindowsRulesOnEverySystem) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},           {".", false},          {"..", false},       {"...", false},
      {"name.", false},      {"name ", false},      {".git", false},     {".GiT", false},
      {"CON", false},        {"con.md", false},     {"con.tar.gz", false}, {"lpt1.txt", false},
      {"com9", false},       {"nul .txt", false},   {"a:b", false},      {"a|b", false},
      {"a/b", false},        {"a\\b", false},       {"a*b", false},      {"a?b", false},
      {"a\"b", false},       {"a<b", false},        {"a>b", false},      {"a\tb", false},
      {"a\x7f", false},      {"a\u0085b", false},   {"\xff", false},
      {" lead", true},       {".config", true},     {"console", true},   {"com0", true},
      {"com10", true},       {"lpt", true},         {"代码审查", true},  {"in ner", true},
      {repeat("审", 128), true}, {repeat("审", 129), false}, {repeat("a", 128), true}, {repeat("a", 129), false},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(IsSafeSegment(s), want) << s;
}

TEST(CanonicalName, LowerCaseWordsJoined) {
  EXPECT_EQ(CanonicalName("  Code \t Review\n"), "code-review");
  EXPECT_EQ(CanonicalName("\u00a0 \n"), "");
  EXPECT_EQ(CanonicalName("Ärger\u3000ԱԲ"), "ärger-աբ");
}

Pack selectionPack() {
  Pack p;
  p.Manifest.Namespaces = {"fe", "be"};
  p.Manifest.Roles = {Role{"front", "", RoleResources{{"fe"}, {}, {}, {}, {}}},
                      Role{"back", "", RoleResources{{"be"}, {}, {}, {}, {"be"}}},
                      Role{"both", "", RoleResources{{"be", "fe"}, {}, {}, {}, {}}}};
  p.Skills = {SkillDir{"review", "", {}, "r"}, SkillDir{"lint", "be", {}, "bl"}, SkillDir{"lint", "fe", {}, "fl"},
              SkillDir{"review", "fe", {}, "fr"}, SkillDir{"only", "be", {}, "o"}};
  p.Rules = {RuleFile{"style", "fe", "", {}, "s"}, RuleFile{"base", "", "", {}, "b"}};
  p.Hooks = {HookDecl{"check", "", "stop", "", "hooks/a.sh", {}, 0}, HookDecl{"check", "be", "stop", "", "hooks/b.sh", {}, 0}};
  p.Env.Vars = {{"A", "1"}};
  p.Env.Secrets = {SecretDecl{"K", "", ""}};
  p.Docs = {DocFile{"guide", "g"}};
  p.Culture = "c";
  p.HookScripts = {{"be/b.sh", nullptr}, {"a.sh", nullptr}};
  p.ContentHash = "hash";
  return p;
}

std::vector<std::string> names(const Pack& p) {
  std::vector<std::string> out;
  for (const auto& s : p.Skills) out.push_back("skill " + s.Namespace + "/" + s.Name);
  for (const auto& r : p.Rules) out.push_back("rule " + r.Namespace + "/" + r.Name);
  for (const auto& h : p.Hooks) out.push_back("hook " + h.Namespace + "/" + h.ID);
  return out;
}

TEST(Select, RolesTurnNamespacesOnPerKind) {
  const Pack p = selectionPack();
  struct Case {
    std::string name;
    std::vector<std::string> roles;
    std::vector<std::string> want;
    ShadowMap shadow;
    std::vector<NSConflict> conflicts;
  };
  const std::vector<Case> cases = {
      {"no role: root items only", {}, {"skill /review", "rule /base", "hook /check"}, {}, {}},
      {"fe for skills only: fe's rules stay out",
       {"front"},
       {"skill fe/lint", "skill fe/review", "rule /base", "hook /check"},
       {{"skill/review", "fe"}},
       {}},
      {"be shadows the root hook",
       {"back"},
       {"skill /review", "skill be/lint", "skill be/only", "rule /base", "hook be/check"},
       {{"hook/check", "be"}},
       {}},
      {"two roles both defining lint conflict in the order turned on",
       {"back", "front", "ghost", "back"},
       {"skill fe/review", "skill be/only", "rule /base", "hook be/check"},
       {{"hook/check", "be"}, {"skill/review", "fe"}},
       {NSConflict{"skill", "lint", {"be", "fe"}}}},
      {"one role turning on both", {"both"}, {"skill fe/review", "skill be/only", "rule /base", "hook /check"},
       {{"skill/review", "fe"}}, {NSConflict{"skill", "lint", {"be", "fe"}}}},
      {"an unknown role changes nothing", {"ghost"}, {"skill /review", "rule /base", "hook /check"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Selection sel = Select(p, c.roles);
    EXPECT_EQ(names(sel.pack), c.want);
    EXPECT_EQ(sel.shadow, c.shadow);
    EXPECT_EQ(sel.conflicts, c.conflicts);
    // What roles do not select comes along whole.
    EXPECT_EQ(sel.pack.Env.Vars, p.Env.Vars);
    EXPECT_EQ(sel.pack.Env.Secrets.size(), 1u);
    EXPECT_EQ(sel.pack.Docs.size(), 1u);
    EXPECT_EQ(sel.pack.Culture, "c");
    EXPECT_EQ(sel.pack.HookScripts.size(), 2u);
    EXPECT_EQ(sel.pack.ContentHash, "hash");
  }
}

TEST(Select, EffectiveForReportsUnknownRolesOnce) {
  const Pack p = selectionPack();
  Effective e = effectiveFor({"ghost", "back", "ghost", "front"}, nullptr, p.Manifest);
  EXPECT_EQ(e.namespaces, (std::vector<std::string>{"be", "fe"}));
  EXPECT_EQ(e.unknown, (std::vector<std::string>{"ghost"}));
  Effective hooks_only =
      effectiveFor({"front", "back"}, [](const RoleResources& r) -> const auto& { return r.Hooks; }, p.Manifest);
  EXPECT_EQ(hooks_only.namespaces, (std::vector<std::string>{"be"}));
}

TEST(Select, SkillFilesAreSharedWithTheSource) {
  Pack p = selectionPack();
  auto bytes = std::make_shared<const std::string>("x");
  p.Skills[0].Files["SKILL.md"] = bytes;
  Selection sel = Select(p, {});
  ASSERT_EQ(sel.pack.Skills.size(), 1u);
  EXPECT_EQ(sel.pack.Skills[0].Files.at("SKILL.md").get(), bytes.get());
}

TEST(ResolveNamespaced, NamespaceThatIsNotOnIsPassedOver) {
  Resolved r = ResolveNamespaced({{"skill", "a", "x"}, {"skill", "a", ""}, {"skill", "b", "x"}}, {"", "y"});
  EXPECT_EQ(r.chosen, (std::vector<NSItem>{{"skill", "a", ""}}));
  EXPECT_TRUE(r.shadow.empty());
  EXPECT_TRUE(r.conflicts.empty());
}

}  // namespace
}  // namespace deck::teampack
