/*
 * Checks Compute from end to end, starting from one fixed input whose scores can be worked out by
 * hand. One test pins that input's whole report, a table then changes one aspect at a time and
 * looks at a single category and suggestion, and a last test covers the set-up with nothing to
 * report. GitOnPath is set in these inputs, so the results don't depend on the machine running the
 * tests.
 */
#include "healthscore/healthscore.h"

#include <gtest/gtest.h>

namespace deck::healthscore {
namespace {

installer::RuntimeStatus Runtime(std::string id, std::string name, bool installed, bool required) {
  installer::RuntimeStatus r;
  r.ID = std::move(id);
  r.Name = std::move(name);
  r.Installed = installed;
  r.Required = required;
  return r;
}

installer::ToolStatus Tool(bool installed, bool update = false) {
  installer::ToolStatus t;
  t.Installed = installed;
  t.UpdateAvailable = update;
  return t;
}

// The worked example: Node.js there and Bun missing, three of eight tools
// installed (one yellow), two of three core tools on a running gateway, git found.
ScoreInput Example() {
  ScoreInput in;
  in.Deps = installer::DepCheckResult{{Runtime("node", "Node.js", true, true), Runtime("bun", "Bun", false, true),
                                       Runtime("extra", "Extra", false, false)}};
  // The loop has to run before the three assignments below, which overwrite their entries with
  // installed ones.
  for (auto id : {"aider", "claude", "codex", "gemini", "nullclaw", "openclaw", "picoclaw", "zeroclaw"}) {
    in.Tools[id] = Tool(false);
  }
  in.Tools["claude"] = Tool(true);
  in.Tools["codex"] = Tool(true, true);
  in.Tools["gemini"] = Tool(true);
  in.Health["claude"] = {"claude", "green", {}};
  in.Health["codex"] = {"codex", "green", {}};
  in.Health["gemini"] = {"gemini", "yellow", {"deprecated key"}};
  in.Health["openclaw"] = {"openclaw", "red", {"config file not found"}};  // not installed: ignored
  in.GatewayRunning = true;
  // The two counts are set by hand and aren't derived from Tools, so a case that changes which
  // tools are installed leaves the gateway score alone.
  in.InstalledCount = 3;
  in.BoundCount = 2;
  in.GitOnPath = [] { return true; };
  return in;
}

// Keeps the report's order, so comparing the result also checks the order of the suggestions.
std::vector<std::string> Ids(const ScoreReport& r) {
  std::vector<std::string> out{};
  for (const auto& s : r.Suggestions) out.push_back(s.ID);
  return out;
}

TEST(Compute, WorkedExample) {
  ScoreReport r = Compute(Example());
  EXPECT_EQ(r.TotalScore, 71);
  EXPECT_EQ(r.MaxScore, 100);
  // Stops the test here on a wrong count, because the loop below indexes five entries.
  ASSERT_EQ(r.Categories.size(), 5u);
  // The expected points are 20 * 1 / 2 = 10 for runtimes, 10 + 3 * 15 / 8 = 15 for tools, 25 * 5 /
  // 6 = 20 for config, 10 + 10 * 2 / 3 = 16 for gateway and 5 + 5 = 10 for system, 71 together.
  struct Want {
    std::string category{};
    int score{}, max{};
    std::vector<std::string> issues{};
  } want[] = {
      {"runtimes", 10, 20, {"Bun not installed"}},
      {"tools", 15, 25, {}},
      {"config", 20, 25, {"gemini: deprecated key"}},
      {"gateway", 16, 20, {"some tools not connected to gateway"}},
      {"system", 10, 10, {}},
  };
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(r.Categories[i].Category, want[i].category);
    EXPECT_EQ(r.Categories[i].Label, "health." + want[i].category);
    EXPECT_EQ(r.Categories[i].Score, want[i].score) << want[i].category;
    EXPECT_EQ(r.Categories[i].Max, want[i].max);
    EXPECT_EQ(r.Categories[i].Issues, want[i].issues);
  }
  // Openclaw gets an install suggestion but no fix-config one, although its health is red, because
  // it isn't installed. The optional runtime Extra is missing too and yields nothing.
  EXPECT_EQ(Ids(r), (std::vector<std::string>{"install-runtime-bun", "install-tool-aider", "install-tool-nullclaw",
                                              "install-tool-openclaw", "install-tool-picoclaw", "install-tool-zeroclaw",
                                              "update-tool-codex", "connect-all-tools", "fix-config-gemini"}));
  EXPECT_EQ(r.Suggestions[0].Priority, 1);
  EXPECT_EQ(r.Suggestions[0].Title, "Bun not installed");
  EXPECT_EQ(r.Suggestions[0].Action, "install-runtime");
  EXPECT_EQ(r.Suggestions[0].Target, "bun");
  EXPECT_EQ(r.Suggestions[7].Action, "connect-gateway");

  bind::Json j = r;
  // Comparing dumped text fixes the key order and the null for empty issues as well as the values.
  EXPECT_EQ(j["categories"][1].dump(),
            R"({"category":"tools","score":15,"max":25,"label":"health.tools","issues":null})");
  EXPECT_EQ(j["suggestions"][6].dump(),
            R"({"id":"update-tool-codex","priority":2,"title":"codex has update available","action":"update-tool","target":"codex"})");
}

TEST(Compute, EdgeCases) {
  // Each row names the category it checks and the points expected after its change. With all eight
  // tools installed, tools reach 10 + 8 * 15 / 8 = 25 and openclaw's red health starts to count. A
  // SystemBasePoints of -3 falls back to 5, giving 10, while GitPoints of 9 is kept and gives 9 +
  // 5 = 14.
  struct Case {
    std::string name{};
    std::function<void(ScoreInput&)> change{};
    std::string category{};
    int score{};
    std::vector<std::string> issues{};
    std::string suggestion{};  // must be present ("" for none), or "!" + id: must be absent
  } cases[] = {
      {"failed dependency check", [](ScoreInput& in) { in.Deps.reset(); }, "runtimes", 0, {}, "!install-runtime-bun"},
      {"no runtime required", [](ScoreInput& in) { in.Deps = installer::DepCheckResult{}; }, "runtimes", 20, {}, ""},
      {"empty detection", [](ScoreInput& in) { in.Tools.clear(); }, "tools", 0, {"no tools detected"},
       "!fix-config-gemini"},
      {"empty detection leaves config empty", [](ScoreInput& in) { in.Tools.clear(); }, "config", 0, {}, ""},
      {"nothing installed",
       [](ScoreInput& in) {
         for (auto& [id, t] : in.Tools) t.Installed = false;
       },
       "tools", 0, {"no tools installed"}, "install-tool-claude"},
      {"everything installed",
       [](ScoreInput& in) {
         for (auto& [id, t] : in.Tools) t.Installed = true;
       },
       "tools", 25, {}, "fix-config-openclaw"},
      {"running without core tools", [](ScoreInput& in) { in.InstalledCount = in.BoundCount = 0; }, "gateway", 10, {},
       "!connect-all-tools"},
      {"all bound", [](ScoreInput& in) { in.BoundCount = 3; }, "gateway", 20, {}, "!connect-all-tools"},
      {"not running", [](ScoreInput& in) { in.GatewayRunning = false; }, "gateway", 0, {"gateway not running"},
       "start-gateway"},
      {"git missing", [](ScoreInput& in) { in.GitOnPath = [] { return false; }; }, "system", 5,
       {"git not found in PATH"}, "install-git"},
      {"settings below one take defaults", [](ScoreInput& in) { in.Cfg.SystemBasePoints = -3; }, "system", 10, {}, ""},
      {"own settings", [](ScoreInput& in) { in.Cfg.GitPoints = 9; }, "system", 14, {}, ""},
  };
  for (const auto& c : cases) {
    // A fresh example per case keeps one change from leaking into the next.
    ScoreInput in = Example();
    c.change(in);
    ScoreReport r = Compute(in);
    SCOPED_TRACE(c.name);
    const CategoryScore* cat = nullptr;
    for (const auto& x : r.Categories) {
      if (x.Category == c.category) cat = &x;
    }
    // Guards the dereferences below; a failure ends the whole test, so later cases don't run.
    ASSERT_NE(cat, nullptr);
    EXPECT_EQ(cat->Score, c.score);
    EXPECT_EQ(cat->Issues, c.issues);
    auto ids = Ids(r);
    // The leading "!" is cut off before the id is looked up.
    if (c.suggestion.starts_with("!")) {
      EXPECT_EQ(std::count(ids.begin(), ids.end(), c.suggestion.substr(1)), 0);
    } else if (!c.suggestion.empty()) {
      EXPECT_EQ(std::count(ids.begin(), ids.end(), c.suggestion), 1);
    }
    // Adding the scores up again shows that the total follows a change in whichever category the
    // case touched.
    int total = 0;
    for (const auto& x : r.Categories) total += x.Score;
    EXPECT_EQ(r.TotalScore, total);
  }
}

// One green, installed and bound tool gives 20 + 25 + 25 + 20 + 10 = 100. The empty DepCheckResult
// matters: without a value in Deps, runtimes would score 0.
TEST(Compute, NullWhenNothingToSay) {
  ScoreInput in;
  in.Deps = installer::DepCheckResult{};
  in.Tools["claude"] = Tool(true);
  in.Health["claude"] = {"claude", "green", {}};
  in.GatewayRunning = true;
  in.InstalledCount = in.BoundCount = 1;
  in.GitOnPath = [] { return true; };
  bind::Json j = Compute(in);
  EXPECT_TRUE(j["suggestions"].is_null());
  for (const auto& c : j["categories"]) EXPECT_TRUE(c["issues"].is_null()) << c.dump();
  EXPECT_EQ(j["totalScore"], 100);
}

}  // namespace
}  // namespace deck::healthscore
