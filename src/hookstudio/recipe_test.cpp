/*
 * Pins the recipe table, the tool lookup, the handlers built per system and the reasons a recipe
 * is blocked, then runs one recipe's POSIX command for real. The earlier tests work on fake
 * environments that map tool names to paths, so what is installed on the machine does not matter.
 * The last one needs a working sh and writes into a temporary directory. Several checks go by
 * position in the table, so reordering recipes breaks them.
 */
#include "hookstudio/recipe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testutil.h"
#include "hookstudio/fake_env_test_util.h"
#include "hookstudio/load.h"

namespace deck::hookstudio {
namespace {

// Folds ID and result into one string so a single comparison covers order, presence and lookup:
// prettier found and jq missing gives "prettier+", "jq-".
std::vector<std::string> ReqIDs(const std::vector<RequirementStatus>& st) {
  std::vector<std::string> out;
  for (const auto& s : st) out.push_back(s.Req.ID + (s.Found ? "+" : "-"));
  return out;
}

TEST(Recipes, TableShape) {
  ASSERT_EQ(Recipes().size(), 14u);
  EXPECT_EQ(Recipes().front().ID, "format-on-edit");
  EXPECT_EQ(Recipes().back().ID, "shell-audit-log");
  ASSERT_EQ(RecipeCategories().size(), 6u);
  for (const auto& r : Recipes()) {
    bool known = false;
    for (const auto& c : RecipeCategories()) known = known || c.ID == r.Category;
    EXPECT_TRUE(known) << r.ID;
    EXPECT_TRUE(r.DocURL.starts_with(DocBase())) << r.ID;
  }
  // An unknown id gives null. The tests below dereference the result unchecked, so renaming a
  // recipe id crashes them instead of failing an expectation.
  EXPECT_EQ(FindRecipe("no-edit-on-main")->Matcher, "Edit|Write");
  EXPECT_EQ(FindRecipe("nope"), nullptr);
}

TEST(Recipes, RequirementsPerPlatform) {
  const auto linux = testing::FakeEnv("linux", {{"prettier", "/bin/prettier"}, {"npm", "/bin/npm"}, {"go", "/bin/go"}});
  const auto win = testing::FakeEnv("windows", {{"powershell", "C:\\ps.exe"}});
  // A requirement for another platform is left out of the result, not reported as missing: jq
  // appears only on Linux here, powershell only on Windows.
  EXPECT_EQ(ReqIDs(checkRequirements(*FindRecipe("format-on-edit"), linux)), (std::vector<std::string>{"prettier+", "jq-"}));
  EXPECT_EQ(ReqIDs(checkRequirements(*FindRecipe("format-on-edit"), win)),
            (std::vector<std::string>{"prettier-", "powershell+"}));
  auto runner = checkRequirements(*FindRecipe("test-before-stop"), linux);
  EXPECT_EQ(runner[0].Path, "/bin/go");  // go before npm
  EXPECT_EQ(ReqIDs(missingRequirements(*FindRecipe("test-before-stop"), linux)), (std::vector<std::string>{"jq-"}));
}

TEST(Recipes, HandlersForEachSystem) {
  const Recipe& stop = *FindRecipe("notify-on-stop");
  Handler h = stop.HandlerFor("windows", "C:\\Deck\\deck.exe");
  // The bridge placeholder becomes the bare executable path, with "--hook" kept apart in Args.
  // That goes with the exec form; the shell-form handler below leaves Args unset.
  EXPECT_EQ(h.Command, "C:\\Deck\\deck.exe");
  EXPECT_EQ(*h.Args, std::vector<std::string>{"--hook"});
  EXPECT_TRUE(h.Async);
  EXPECT_EQ(*h.Timeout, 5);
  EXPECT_EQ(h.Form, "exec");
  EXPECT_EQ(h.Shell, "");

  Handler ps = FindRecipe("protect-secrets")->HandlerFor("windows", "x");
  EXPECT_EQ(ps.Shell, "powershell");
  EXPECT_EQ(ps.Form, "shell");
  Handler posix = FindRecipe("protect-secrets")->HandlerFor("linux", "x");
  EXPECT_EQ(posix.Shell, "");
  // After C++ unescaping the shell sees tr '\\' '/', which tr reads as one backslash, so a\b
  // becomes a/b.
  EXPECT_TRUE(posix.Command.starts_with("f=$(jq -r '.tool_input.file_path // empty' | tr '\\\\' '/')")) << posix.Command;
  EXPECT_FALSE(posix.Args.has_value());
  EXPECT_EQ(FindRecipe("test-before-stop")->HandlerFor("linux", "x").StatusMessage, "Running tests");
}

TEST(Recipes, ListBlocksBridgeRecipesUntilTheBridgeIsThere) {
  auto env = testing::FakeEnv("linux", {});
  env.ExePath = "/opt/kavra-deck";
  auto blocked = [](const RecipesResult& r) {
    std::vector<std::string> out;
    for (const auto& v : r.Recipes)
      if (!v.Installable) out.push_back(v.R->ID + ":" + v.BlockedCode);
    return out;
  };
  EXPECT_EQ(blocked(RecipeList(nullptr, env)),
            (std::vector<std::string>{"notify-on-stop:bridge-missing", "notify-permission:bridge-missing"}));

  // The bridge is installed, but only under Stop. That makes notify-on-stop a duplicate while
  // notify-permission becomes installable.
  Snapshot snap;
  snap.BridgeInstalled = true;
  HookSet user;
  user.Scope = "user";
  auto d = decodeHooks(R"({"Stop":[{"hooks":[{"type":"command","command":"/opt/kavra-deck","args":["--hook"]}]}]})");
  ASSERT_TRUE(d);
  user.Events = d->events;
  (*user.Events["Stop"][0].Handlers)[0].ManagedKind = "bridge";
  snap.Sets.push_back(user);
  auto r = RecipeList(&snap, env);
  EXPECT_TRUE(r.BridgeInstalled);
  EXPECT_EQ(blocked(r), (std::vector<std::string>{"notify-on-stop:already-present"}));
  // Missing tools never block in the list.
  const auto& fmt = r.Recipes[0];
  EXPECT_TRUE(fmt.Installable);
  EXPECT_EQ(fmt.Missing, 2);

  // The snapshot still holds the Stop hook, yet the code changes from already-present to
  // exe-unknown: an unknown executable path wins over the duplicate check.
  env.ExePath.clear();
  EXPECT_EQ(blocked(RecipeList(&snap, env)),
            (std::vector<std::string>{"notify-on-stop:exe-unknown", "notify-permission:exe-unknown"}));

  // Uses the result computed before ExePath was cleared.
  Json j = ToJson(r);
  EXPECT_EQ(j["categories"].size(), 6u);
  EXPECT_EQ(j["recipes"][0]["platform"], "posix");
  EXPECT_EQ(j["recipes"][0]["handler"]["form"], "shell");
  EXPECT_FALSE(j["recipes"][0]["requirements"][0]["found"].get<bool>());
  EXPECT_EQ(j["recipes"][3]["requiresBridge"], true);
}

// The environment file the agent sources must only ever get quoted values:
// a project's session.env cannot run commands through it.
TEST(Recipes, SessionEnvWritesOnlyQuotedValues) {
  testutil::TempDir tmp;
  const std::string proj = tmp.path() + "/proj";
  std::filesystem::create_directories(proj + "/.kavra");
  // SUB and TICK would run if written unquoted, and QUOTE would close a single-quoted value early.
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // script reads it.
  std::ofstream(proj + "/.kavra/session.env")
      << "GOOD=plain value\n"
         "SUB=$(touch " << tmp.path() << "/pwned)\n"
         "TICK=`touch " << tmp.path() << "/pwned2`\n"
         "QUOTE=a'b; touch " << tmp.path() << "/pwned3; '\n"
         "DQ=a\"b\n"
         "CR=x\r\n"
         "# comment\n"
         "1BAD=x\n";
  const std::string envFile = tmp.path() + "/env.sh";
  std::ofstream(envFile).close();
  const std::string script = tmp.path() + "/hook.sh";
  std::ofstream(script) << FindRecipe("session-env")->HandlerFor("linux", "").Command << "\n";
  const std::string run = "CLAUDE_PROJECT_DIR='" + proj + "' CLAUDE_ENV_FILE='" + envFile + "' sh '" + script + "'";
  ASSERT_EQ(std::system(run.c_str()), 0);

  std::stringstream written;
  written << std::ifstream(envFile).rdbuf();
  // Only three lines survive. Values holding a quote or a carriage return are dropped whole, as
  // are the comment and the name starting with a digit.
  EXPECT_EQ(written.str(), "export GOOD='plain value'\nexport SUB='$(touch " + tmp.path() + "/pwned)'\n" +
                               "export TICK='`touch " + tmp.path() + "/pwned2`'\n");
  // Sources the file in a fresh shell; the escaped dollar keeps the expected text literal, so exit
  // status 0 means SUB held the characters themselves.
  const std::string source = "sh -c '. \"" + envFile + "\" && [ \"$SUB\" = \"\\$(touch " + tmp.path() + "/pwned)\" ]'";
  EXPECT_EQ(std::system(source.c_str()), 0);
  for (auto name : {"/pwned", "/pwned2", "/pwned3"}) EXPECT_FALSE(std::filesystem::exists(tmp.path() + name)) << name;
  EXPECT_NE(FindRecipe("session-env")->Risk.find("执行"), std::string::npos);
}

}  // namespace
}  // namespace deck::hookstudio
