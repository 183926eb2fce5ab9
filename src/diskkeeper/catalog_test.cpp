#include "diskkeeper/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/files.h"
#include "diskkeeper/testtree_test.h"

namespace deck::diskkeeper {
namespace {

using testtree::testEnv;

const Location* find(const std::vector<Location>& list, const std::string& id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Location& l) { return l.ID == id; });
  return it == list.end() ? nullptr : &*it;
}

TEST(Catalog, HoldsEveryRecordWithItsTexts) {
  EXPECT_EQ(Catalog().size(), 39u);
  EXPECT_EQ(DownloadEngineCatalog().size(), 4u);
  std::set<std::string> categories(CategoryOrder().begin(), CategoryOrder().end());
  for (const auto* list : {&Catalog(), &DownloadEngineCatalog()}) {
    for (const auto& l : *list) {
      EXPECT_FALSE(l.Name.empty() || l.NameEn.empty() || l.Description.empty() || l.DescriptionEn.empty()) << l.ID;
      EXPECT_TRUE(categories.count(l.Category)) << l.ID;
      EXPECT_TRUE(l.Safety == "safe" || l.Safety == "review" || l.Safety == "large") << l.ID;
      EXPECT_FALSE(l.Paths.empty()) << l.ID;
      EXPECT_TRUE(l.Path.empty()) << l.ID;
      if (!l.AgeRule.PerFile) {
        EXPECT_EQ(l.AgeRule.MinAgeDays, 0) << l.ID;
      }
    }
  }
  const auto& claude = Catalog()[2];
  EXPECT_EQ(claude.ID, "claude-projects");
  EXPECT_EQ(claude.Name, "Claude Code 会话记录(兼容)");
  EXPECT_EQ(claude.NameEn, "Claude Code transcripts (legacy)");
  EXPECT_TRUE(claude.AgeRule.PerFile);
  EXPECT_EQ(claude.AgeRule.MinAgeDays, 90);
  EXPECT_EQ(claude.AgeRule.Exts, std::vector<std::string>{".jsonl"});
  EXPECT_EQ(claude.AgeRule.Keep, std::vector<std::string>{"memory"});
  EXPECT_EQ(Catalog()[28].ID, "deck-logs");
  EXPECT_EQ(Catalog()[28].AgeRule.MinAgeDays, 7);
  EXPECT_EQ(CategoryOrder(), (std::vector<std::string>{"transcripts", "caches", "models", "logs", "deck"}));
}

TEST(Resolve, LinuxTakesTheUnixAndLinuxRecordsOnly) {
  auto list = ResolveAll(testEnv("linux"));
  std::map<std::string, std::string> paths;
  for (const auto& l : list) {
    EXPECT_TRUE(l.Paths.empty()) << l.ID;
    EXPECT_TRUE(paths.emplace(l.ID, l.Path).second) << "twice: " << l.ID;
  }
  EXPECT_EQ(paths["npm-cache"], "/home/ada/.npm/_cacache");
  EXPECT_EQ(paths["pip-cache"], "/home/ada/.cache/pip");
  EXPECT_EQ(paths["go-build"], "/home/ada/.cache/go-build");
  EXPECT_EQ(paths["uv-cache"], "/home/ada/.cache/uv");
  EXPECT_EQ(paths["claude-projects"], "/home/ada/.claude/projects");
  EXPECT_EQ(paths["deck-logs"], "/home/ada/.config/kavra-deck/logs");
  EXPECT_EQ(paths["deck-model-catalog"], "/home/ada/.config/kavra-deck/model-catalog.json");
  for (const char* id : {"ollama-logs", "deck-download-engine", "deck-download-engine-logs"}) {
    EXPECT_EQ(paths.count(id), 0u) << id;
  }
  // The npm record that resolved is the unix one.
  EXPECT_EQ(find(list, "npm-cache")->OS, "unix");
  EXPECT_EQ(find(list, "pip-cache")->OS, "linux");
}

TEST(Resolve, WindowsTakesTheFirstRecordOfAnId) {
  auto list = ResolveAll(testEnv("windows"));
  EXPECT_EQ(find(list, "npm-cache")->Path, "/home/ada/AppData/Local/npm-cache");
  EXPECT_EQ(find(list, "npm-cache")->OS, "windows");
  ASSERT_NE(find(list, "deck-download-engine"), nullptr);
  EXPECT_EQ(find(list, "ollama-logs")->Path, "/home/ada/AppData/Local/Ollama");
}

TEST(Resolve, VariablesAndForbiddenRoots) {
  auto list = ResolveAll(testEnv("linux", {{"CLAUDE_CONFIG_DIR", "/data/claude"},
                                           {"UV_CACHE_DIR", "/home/ada"},
                                           {"XDG_CACHE_HOME", "/home/ada/xc"},
                                           {"GOCACHE", "/"},
                                           {"PIP_CACHE_DIR", "/home"}}));
  EXPECT_EQ(find(list, "claude-projects")->Path, "/data/claude/projects");
  EXPECT_EQ(find(list, "claude-debug")->Path, "/data/claude/debug");
  // A variable naming the home folder, its parent or the root is refused; the next candidate is used.
  EXPECT_EQ(find(list, "uv-cache")->Path, "/home/ada/xc/uv");
  EXPECT_EQ(find(list, "go-build")->Path, "/home/ada/xc/go-build");
  EXPECT_EQ(find(list, "pip-cache")->Path, "/home/ada/xc/pip");
}

TEST(Resolve, AClaimedPlaceDropsTheLaterRecord) {
  Location a;
  a.ID = "a";
  a.Paths = {"$A"};
  Location b;
  b.ID = "b";
  b.Paths = {"$B", "/elsewhere"};
  Location none;
  none.ID = "none";
  none.Paths = {"$UNSET", "/home/ada"};
  auto list = resolveFrom({a, b, none}, testEnv("linux", {{"A", "/x/cache"}, {"B", "/x//cache/"}}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "a");
  // Case matters here, so these are two places.
  list = resolveFrom({a, b}, testEnv("linux", {{"A", "/x/_cacache"}, {"B", "/x/_Cacache"}}));
  EXPECT_EQ(list.size(), 2u);
}

class EngineFolder : public ::testing::Test {
 protected:
  CatalogHooks saved = catalogHooks();
  std::map<std::string, std::string> files;
  std::vector<DirEntry> entries;
  void SetUp() override {
    catalogHooks().readFile = [this](const std::string& p) -> Result<std::string> {
      auto it = files.find(p);
      if (it == files.end()) return Fail(deck::Error("no such file"));
      return it->second;
    };
    catalogHooks().listDir = [this](const std::string&) -> Result<std::vector<DirEntry>> { return entries; };
  }
  void TearDown() override { catalogHooks() = saved; }
  void dir(const std::string& name, Time mtime) { entries.push_back({name, true, false, 0, mtime}); }
};

TEST_F(EngineFolder, KeepListOfTheProgramFolder) {
  Time now = Time::FromUnix(1'800'000'000);
  auto ago = [&](std::chrono::seconds d) { return now - d; };
  const std::chrono::seconds older(3 * 86400), newer(2 * 86400);
  struct Case {
    const char* name;
    std::chrono::seconds age209;
    std::chrono::seconds age210;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"2.0.9 changed after 2.1.0", newer, older, {"2.1.0", ".tmp-0a1b2c3d", "2.0.9"}},
      {"2.1.0 is the newest", older, newer, {"2.1.0", ".tmp-0a1b2c3d"}},
  };
  for (const auto& c : cases) {
    entries.clear();
    dir(".tmp-0a1b2c3d", ago(std::chrono::minutes(10)));
    dir(".tmp-ffff0000", ago(std::chrono::hours(24)));
    dir("2.1.0", ago(c.age210));
    dir("2.0.9", ago(c.age209));
    entries.push_back({"loose.bin", false, false, 10, ago(std::chrono::hours(1))});
    EXPECT_EQ(dlBinKeep("/bin", "2.1.0", now), c.want) << c.name;
  }
  // Without a version in use every version folder stays, in name order.
  EXPECT_EQ(dlBinKeep("/bin", "", now), (std::vector<std::string>{".tmp-0a1b2c3d", ".tmp-ffff0000", "2.0.9", "2.1.0"}));
  catalogHooks().listDir = [](const std::string&) -> Result<std::vector<DirEntry>> { return Fail(deck::Error("gone")); };
  EXPECT_TRUE(dlBinKeep("/bin", "2.1.0", now).empty());
}

TEST_F(EngineFolder, CurrentVersionFromTheStateFile) {
  Env env = testEnv("windows");
  const std::string state = "/home/ada/.config/kavra-deck/download-engine/state.json";
  struct Case {
    std::optional<std::string> text;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {R"({"engineVersion":" 2.1.0 "})", "2.1.0"},
      {R"({"engineVersion":"a/b"})", ""},
      {R"({"engineVersion":"a\\b"})", ""},
      {R"({"engineVersion":".."})", ""},
      {R"({"engineVersion":""})", ""},
      {R"({"engineVersion":7})", ""},
      {"not json", ""},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    files.clear();
    if (c.text) files[state] = *c.text;
    EXPECT_EQ(dlCurrentVersion(env), c.want) << c.text.value_or("(none)");
  }
  // The resolved engine folder gets the keep list.
  files[state] = R"({"engineVersion":"2.1.0"})";
  entries.clear();
  dir("2.1.0", Time::FromUnix(100));
  dir("2.0.9", Time::FromUnix(50));
  auto list = DownloadEngineLocations(env);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].ID, "deck-download-engine");
  EXPECT_EQ(list[0].AgeRule.Keep, std::vector<std::string>{"2.1.0"});
}

}  // namespace
}  // namespace deck::diskkeeper
