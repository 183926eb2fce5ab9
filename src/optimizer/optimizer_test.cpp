#include "optimizer/optimizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace deck::optimizer {
namespace {

using Json = nlohmann::ordered_json;

LookPathFn gitFound() {
  return [](std::string_view) -> Result<std::string> { return "/usr/bin/git"; };
}
LookPathFn gitMissing() {
  return [](std::string_view name) -> Result<std::string> {
    return std::unexpected(Error("exec: \"" + std::string(name) + "\": executable file not found in $PATH"));
  };
}

installer::ToolStatus tool(bool installed, bool update = false) {
  installer::ToolStatus s;
  s.Installed = installed;
  s.UpdateAvailable = update;
  return s;
}
toolhealth::HealthResult health(std::string status) { return {"", std::move(status), {}}; }
installer::RuntimeStatus runtime(std::string id, bool installed, bool required) {
  installer::RuntimeStatus r;
  r.ID = std::move(id);
  r.Installed = installed;
  r.Required = required;
  return r;
}

std::vector<std::string> ids(const AnalysisResult& r) {
  std::vector<std::string> out;
  for (const auto& o : r.Optimizations) out.push_back(o.ID);
  return out;
}

const Optimization* find(const AnalysisResult& r, std::string_view id) {
  for (const auto& o : r.Optimizations) {
    if (o.ID == id) return &o;
  }
  return nullptr;
}

AnalysisInput runningGateway() {
  AnalysisInput in;
  in.GatewayRunning = true;
  return in;
}

TEST(Analyze, NothingToSuggestIsAnEmptyListNotNull) {
  AnalysisInput in = runningGateway();
  AnalysisResult r = Analyze(&in, gitFound());
  EXPECT_EQ(Json(r).dump(), R"({"optimizations":[],"fixableCount":0,"totalCount":0})");
  EXPECT_EQ(Json(Analyze(nullptr, gitMissing())).dump(), R"({"optimizations":[],"fixableCount":0,"totalCount":0})");
}

TEST(Analyze, EachSuggestionCarriesItsFields) {
  AnalysisInput in;
  in.DepCheck = installer::DepCheckResult{{runtime("bun", false, true)}, false};
  in.ToolStatuses = {{"codex", tool(false)}, {"claude", tool(true, true)}};
  in.HealthResults = {{"claude", health("yellow")}};
  AnalysisResult r = Analyze(&in, gitMissing());
  struct Want {
    std::string id, category;
    int priority;
    std::string title, desc, action, target;
    bool fixable;
  };
  const std::vector<Want> want = {
      {"install-runtime-bun", "runtime", 1, "optimizer.installRuntime.title", "optimizer.installRuntime.desc",
       "install-runtime", "bun", true},
      {"start-gateway", "gateway", 1, "optimizer.startGateway.title", "optimizer.startGateway.desc", "start-gateway",
       "", true},
      {"fix-config-claude", "config", 2, "optimizer.fixConfig.title", "optimizer.fixConfig.desc", "fix-config",
       "claude", true},
      {"install-git", "system", 2, "optimizer.installGit.title", "optimizer.installGit.desc", "install-git", "git",
       false},
      {"update-tool-claude", "tool", 2, "optimizer.updateTool.title", "optimizer.updateTool.desc", "update-tool",
       "claude", true},
      {"install-tool-codex", "tool", 3, "optimizer.installTool.title", "optimizer.installTool.desc", "install-tool",
       "codex", true},
  };
  ASSERT_EQ(r.Optimizations.size(), want.size()) << Json(r).dump();
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& o = r.Optimizations[i];
    const auto& w = want[i];
    SCOPED_TRACE(w.id);
    EXPECT_EQ(o.ID, w.id);
    EXPECT_EQ(o.Category, w.category);
    EXPECT_EQ(o.Priority, w.priority);
    EXPECT_EQ(o.Title, w.title);
    EXPECT_EQ(o.Description, w.desc);
    EXPECT_EQ(o.Action, w.action);
    EXPECT_EQ(o.Target, w.target);
    EXPECT_EQ(o.AutoFixable, w.fixable);
    EXPECT_EQ(o.Status, "pending");
  }
  EXPECT_EQ(r.TotalCount, 6);
  EXPECT_EQ(r.FixableCount, 5);
  Json j = r.Optimizations[0];
  EXPECT_FALSE(j.contains("error"));
  EXPECT_EQ(j.dump(),
            R"({"id":"install-runtime-bun","category":"runtime","priority":1,"title":"optimizer.installRuntime.title",)"
            R"("description":"optimizer.installRuntime.desc","action":"install-runtime","target":"bun",)"
            R"("autoFixable":true,"status":"pending"})");
}

TEST(Analyze, RuntimesOnlyWhenRequiredAndMissingAndFixableOnlyForBunAndNode) {
  AnalysisInput in = runningGateway();
  in.DepCheck = installer::DepCheckResult{{runtime("nodejs", false, true), runtime("bun", true, true),
                                           runtime("python", false, true), runtime("none", false, false)},
                                          false};
  AnalysisResult r = Analyze(&in, gitFound());
  EXPECT_EQ(ids(r), (std::vector<std::string>{"install-runtime-nodejs", "install-runtime-python"}));
  EXPECT_TRUE(find(r, "install-runtime-nodejs")->AutoFixable);
  EXPECT_FALSE(find(r, "install-runtime-python")->AutoFixable);
  EXPECT_EQ(r.FixableCount, 1);
  EXPECT_EQ(r.TotalCount, 2);
}

TEST(Analyze, GatewaySuggestions) {
  struct Case {
    std::string name;
    bool running;
    int installed, bound;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"stopped, nothing bound: only the start", false, 3, 0, {"start-gateway"}},
      {"stopped, no tools", false, 0, 0, {"start-gateway"}},
      {"running, some unbound", true, 3, 2, {"connect-all-tools"}},
      {"running, all bound", true, 2, 2, {}},
      {"running, no gateway tool installed", true, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnalysisInput in;
    in.GatewayRunning = c.running;
    in.InstalledGatewayTools = c.installed;
    in.BoundGatewayTools = c.bound;
    AnalysisResult r = Analyze(&in, gitFound());
    EXPECT_EQ(ids(r), c.want);
    if (const auto* o = find(r, "connect-all-tools")) {
      EXPECT_EQ(o->Action, "connect-gateway");
      EXPECT_EQ(o->Title, "optimizer.connectTools.title");
      EXPECT_EQ(o->Priority, 1);
    }
  }
}

TEST(Analyze, ConfigurationHealthOnlyForInstalledTools) {
  AnalysisInput in = runningGateway();
  in.ToolStatuses = {{"claude", tool(true)}, {"codex", tool(true)}, {"gemini", tool(true)}, {"quarn", tool(false)}};
  in.HealthResults = {{"claude", health("red")},  {"codex", health("yellow")}, {"gemini", health("green")},
                      {"quarn", health("red")},   {"aider", health("red")},    {"opencode", health("yellow")}};
  AnalysisResult r = Analyze(&in, gitFound());
  EXPECT_EQ(ids(r), (std::vector<std::string>{"fix-config-claude", "fix-config-codex", "install-tool-quarn"}));
  EXPECT_EQ(find(r, "fix-config-claude")->Priority, 1);
  EXPECT_EQ(find(r, "fix-config-codex")->Priority, 2);
}

TEST(Analyze, AnOutdatedBrokenToolGetsBothAndTheFixComesFirst) {
  AnalysisInput in = runningGateway();
  in.ToolStatuses = {{"codex", tool(true, true)}};
  in.HealthResults = {{"codex", health("red")}};
  AnalysisResult r = Analyze(&in, gitFound());
  EXPECT_EQ(ids(r), (std::vector<std::string>{"fix-config-codex", "update-tool-codex"}));
  EXPECT_EQ(find(r, "update-tool-codex")->Priority, 2);
}

TEST(Analyze, EqualPrioritiesSortByIdInByteOrder) {
  AnalysisInput in;
  in.DepCheck = installer::DepCheckResult{{runtime("bun", false, true)}, false};
  in.ToolStatuses = {{"claude", tool(true)}, {"zeroclaw", tool(false)}, {"aider", tool(false)}};
  in.HealthResults = {{"claude", health("red")}};
  AnalysisResult r = Analyze(&in, gitFound());
  EXPECT_EQ(ids(r), (std::vector<std::string>{"fix-config-claude", "install-runtime-bun", "start-gateway",
                                              "install-tool-aider", "install-tool-zeroclaw"}));
}

TEST(Analyze, GitLookedUpOnThePath) {
  AnalysisInput in = runningGateway();
  std::vector<std::string> asked;
  LookPathFn look = [&](std::string_view name) -> Result<std::string> {
    asked.emplace_back(name);
    return std::unexpected(Error("not found"));
  };
  AnalysisResult r = Analyze(&in, look);
  EXPECT_EQ(asked, std::vector<std::string>{"git"});
  EXPECT_EQ(ids(r), std::vector<std::string>{"install-git"});
  EXPECT_EQ(r.FixableCount, 0);
  EXPECT_EQ(r.TotalCount, 1);
  EXPECT_TRUE(Analyze(&in, gitFound()).Optimizations.empty());
}

TEST(FixResultJSON, EmptyTextsAreLeftOut) {
  EXPECT_EQ(Json(FixResult{"start-gateway", "success", "gateway started", ""}).dump(),
            R"({"id":"start-gateway","status":"success","message":"gateway started"})");
  EXPECT_EQ(Json(FixResult{"bogus", "failed", "", "unknown optimization ID: bogus"}).dump(),
            R"({"id":"bogus","status":"failed","error":"unknown optimization ID: bogus"})");
}

}  // namespace
}  // namespace deck::optimizer
