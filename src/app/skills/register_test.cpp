#include "app/skills/register.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/services.h"
#include "base/files.h"
#include "base/testutil.h"
#include "datadir/datadir.h"
#include "proxy/proxy.h"

namespace deck::app {
namespace {

namespace fs = std::filesystem;
using Json = bind::Json;

class SkillsBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RegisterSkillsBindings(table_));
    home_ = *HomeDir();
    fs::remove_all(home_ + "/.claude");
    fs::remove_all(home_ + "/.cursor");
    invalidateSkillsScanCache();
    setSkillsCacheClockForTest(&clock_);
  }
  void TearDown() override {
    setSkillsCacheClockForTest(nullptr);
    fs::remove_all(home_ + "/.claude");
    fs::remove_all(home_ + "/.cursor");
  }
  void addSkill(const std::string& name) {
    fs::create_directories(home_ + "/.claude/skills/" + name);
    std::ofstream(home_ + "/.claude/skills/" + name + "/SKILL.md")
        << "---\nname: " << name << "\ndescription: d\n---\n";
  }
  Json call(std::string_view method, Json args) {
    auto got = table_.Call(method, args);
    return got ? *got : Json{{"error", got.error().message()}};
  }
  size_t scanned(Json folders, bool refresh = false) {
    Json r = call("SkillsScan", Json::array({folders, refresh}));
    return r["items"].is_null() ? 0 : r["items"].size();
  }

  bind::BindingTable table_;
  FakeClock clock_;
  std::string home_;
};

TEST_F(SkillsBindingsTest, ScanIsCachedFor120Seconds) {
  const std::string p = home_ + "/p";
  const std::string q = home_ + "/q";
  fs::create_directories(p);
  fs::create_directories(q);
  addSkill("one");
  EXPECT_EQ(scanned(Json::array({p, q})), 1u);
  addSkill("two");
  EXPECT_EQ(scanned(Json::array({p, q})), 1u);
  EXPECT_EQ(scanned(Json::array({q, p})), 2u) << "another folder order is another key";
  addSkill("three");
  clock_.Advance(std::chrono::seconds(119));
  EXPECT_EQ(scanned(Json::array({q, p})), 2u);
  EXPECT_EQ(scanned(Json::array({q, p}), true), 3u);
  addSkill("four");
  clock_.Advance(std::chrono::seconds(120));
  EXPECT_EQ(scanned(Json::array({q, p})), 4u);
}

TEST_F(SkillsBindingsTest, ActionsEmptyTheCache) {
  addSkill("one");
  EXPECT_EQ(scanned(Json::array()), 1u);
  // A failed copy leaves the cache; a successful one empties it.
  Json refused = call("SkillsCopyPlan", Json::array({home_ + "/.claude/skills/..", "skill", "cursor", "user", ""}));
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("invalid: ")) << refused.dump();
  Json plan = call("SkillsCopyPlan", Json::array({home_ + "/.claude/skills/one", "skill", "cursor", "user", ""}));
  ASSERT_EQ(plan["conflict"], "new") << plan.dump();
  Json stale = plan;
  stale["conflict"] = "same";
  EXPECT_EQ(call("SkillsCopyApply", Json::array({stale, false}))["error"],
            "conflict: 目标在预览后发生了变化,请重新预览");
  EXPECT_EQ(call("SkillsCopyApply", Json::array({nullptr, false}))["error"], "invalid: 没有可执行的计划");
  EXPECT_EQ(scanned(Json::array()), 1u);
  Json applied = call("SkillsCopyApply", Json::array({plan, false}));
  EXPECT_EQ(applied.dump(), R"({"dstPath":")" + home_ + R"(/.cursor/skills/one"})");
  EXPECT_EQ(scanned(Json::array()), 2u);

  addSkill("two");
  Json recycled = call("SkillsRecycle", Json::array({Json::array({home_ + "/.claude/skills/gone"})}));
  EXPECT_EQ(recycled.dump(), R"([{"path":")" + home_ + R"(/.claude/skills/gone","status":"missing"}])");
  EXPECT_EQ(scanned(Json::array()), 3u);
}

TEST_F(SkillsBindingsTest, ScanMarksDeliveredSkillsOnEveryAnswer) {
  addSkill("team");
  addSkill("starter");
  addSkill("plain");
  fs::create_directories(home_ + "/.claude/agents");
  std::ofstream(home_ + "/.claude/agents/helper.md") << "---\nname: helper\ndescription: d\n---\n";
  const std::string data = datadir::AppDataBaseDir();
  fs::remove_all(data + "/teampack");
  fs::remove_all(data + "/starterpack");
  auto marks = [&] {
    std::map<std::string, std::string> out;
    Json r = call("SkillsScan", Json::array({Json::array(), false}));
    for (const auto& it : r["items"]) {
      out[it["name"].get<std::string>()] = it.value("provenance", "") + "/" + it.value("provenanceLabel", "");
    }
    return out;
  };
  EXPECT_EQ(marks()["team"], "/");
  // Written after the report was cached: the cached answer is marked too.
  fs::create_directories(data + "/teampack");
  std::ofstream(data + "/teampack/ledger.json") << R"({"entries":[
    {"path":")" << home_ << R"(/.CLAUDE/skills/team","kind":"skill","sourceId":"src-1"},
    {"path":")" << home_ << R"(/.claude/agents","kind":"skill","packName":"Agents"},
    {"path":")" << home_ << R"(/.claude/skills/plain","kind":"mcp","packName":"Not a skill"}]})";
  fs::create_directories(data + "/starterpack/sub.json");
  std::ofstream(data + "/starterpack/web.json")
      << R"({"packId":"web","packTitle":{"zh":"网页入门"},"status":"applied","spec":{"files":[
    {"path":")" << home_ << R"(/.claude/skills/starter/SKILL.md"},{"path":")" << home_ << R"(/.claude/skills/team"}]}})";
  std::ofstream(data + "/starterpack/old.json")
      << R"({"packId":"old","status":"reverted","spec":{"files":[{"path":")" << home_ << R"(/.claude/skills/plain"}]}})";
  std::ofstream(data + "/starterpack/broken.json") << "{";
  std::ofstream(data + "/starterpack/plain.JSON")
      << R"({"packId":"caps","status":"applied","spec":{"files":[{"path":")" << home_ << R"(/.claude/skills/plain"}]}})";
  auto got = marks();
  EXPECT_EQ(got["team"], "team/src-1");
  EXPECT_EQ(got["starter"], "starter/网页入门");
  EXPECT_EQ(got["plain"], "/");
  EXPECT_EQ(got["helper"], "/");
  fs::remove_all(data + "/teampack");
  fs::remove_all(data + "/starterpack");
}

TEST_F(SkillsBindingsTest, UnknownSourceIsRefusedBeforeGit) {
  EXPECT_EQ(call("SkillsInstallFromGit", Json::array({"no-such", "https://h/r", "skills/x", "claude", "user", "", false}))
                ["error"],
            "not-found: 没有这个内置源: no-such");
  EXPECT_EQ(call("SkillsInstallFromGit", Json::array({"", "http://h/r", "skills/x", "claude", "user", "", false}))
                ["error"],
            "invalid: 仓库地址必须是 https:// 开头的地址");
  EXPECT_EQ(skillsUpstreamProxyURL(), "");
  Json sources = call("SkillsSources", Json::array());
  ASSERT_EQ(sources.size(), 5u);
  EXPECT_EQ(sources[4]["id"], "anthropic-skill-pdf");
  EXPECT_EQ(call("SkillsOpen", Json::array({home_ + "/gone"}))["error"].get<std::string>().rfind(
                "not-found: 这个路径已经不存在了,重新扫描一下看看", 0),
            0u);
}

TEST(SkillsUpstreamProxy, OnlyAnEnabledProxyWithAnAddress) {
  testutil::TempDir dir("skills-proxy");
  proxy::ProxyManagerOptions opts;
  opts.configPath = dir.path() + "/proxy.json";
  opts.seal = [](std::string_view v) -> Result<std::string> { return std::string(v); };
  opts.open = [](std::string_view v) -> Result<std::string> { return std::string(v); };
  auto mgr = proxy::NewProxyManager(opts);
  ASSERT_TRUE(mgr) << mgr.error().message();
  Services services;
  services.proxyMgr = std::move(*mgr);
  SetCore(&services);
  struct Case {
    std::optional<netproxy::Settings> up;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {netproxy::Settings{true, " http://127.0.0.1:3128 \n", "", ""}, "http://127.0.0.1:3128"},
      {netproxy::Settings{false, "http://127.0.0.1:3128", "", ""}, ""},
      {netproxy::Settings{true, "  ", "", ""}, ""},
  };
  for (const Case& c : cases) {
    proxy::ProxySettings s;
    s.UpstreamProxy = c.up;
    ASSERT_TRUE(services.proxyMgr->SaveSettings(s));
    EXPECT_EQ(skillsUpstreamProxyURL(), c.want);
  }
  SetCore(nullptr);
  EXPECT_EQ(skillsUpstreamProxyURL(), "");
}

TEST_F(SkillsBindingsTest, ToolsAndDeclarations) {
  Json tools = call("SkillsTools", Json::array());
  ASSERT_EQ(tools.size(), 11u);
  EXPECT_EQ(tools[3]["commandFormat"], "toml");
  EXPECT_FALSE(tools[2].contains("commandFormat"));
  auto ts = table_.TypeScript();
  ASSERT_TRUE(ts) << ts.error().message();
  for (const char* want : {"SkillsScan(projectDirs: string[], refresh: boolean): SkillsReport",
                           "SkillsCopyApply(plan: SkillCopyPlan | null, overwrite: boolean): SkillCopyResult",
                           "SkillsExport(items: SkillExportRequest[], outDir: string): string",
                           "SkillsRecycle(paths: string[]): SkillRecycleOutcome[]", "SkillsRestore(manifestPath: string)",
                           "SkillsSources(): SkillSource[]", "SkillsOpen(path: string)",
                           "SkillsInstallFromGit(sourceId: string, repo: string, subdir: string, dstTool: string, "
                           "dstScope: string, dstProjectDir: string, overwrite: boolean): SkillGitInstallResult"}) {
    EXPECT_NE(ts->find(want), std::string::npos) << want << "\n" << *ts;
  }
}

}  // namespace
}  // namespace deck::app
