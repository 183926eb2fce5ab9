/*
 * Tests path selection, snapshot completion, bridge detection and id generation. The fixture
 * points a Studio at a fresh temporary folder, and the tests write settings files there and load
 * them back. Fields of the studio are changed in the middle of some tests, so the order of the
 * steps within a test matters.
 */
#include "hookstudio/studio.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/testutil.h"
#include "hookstudio/recipe.h"

namespace deck::hookstudio {
namespace {

// Creates the parent folders first, since an output stream does not make them. Binary mode keeps
// line ends as written.
void Write(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class StudioTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp;
  Studio st;
  void SetUp() override {
    st.Env = MachineEnv(tmp.path() + "/bin/kavra-deck", tmp.path());
    // Makes lookups by name fail on each machine, whatever is installed there.
    st.Env.LookPath = [](std::string_view) -> Result<std::string> { return Fail("not found"); };
    st.UserSettingsPath = tmp.path() + "/user/settings.json";
    // Not empty, because an empty root stands for the folder next to the user settings file.
    st.PluginsRoot = "-";
    // The file only has to exist: a bridge handler naming it then counts as live, not as a moved
    // copy.
    Write(st.Env.ExePath, "");
  }
  std::string bridge(std::string_view exe) const {
    return "{\"type\":\"command\",\"command\":\"" + std::string(exe) + "\",\"args\":[\"--hook\"],\"async\":true,\"timeout\":5}";
  }
};

// The padded " proj/ " must lose its blanks and its final slash. A plain file given as the folder
// yields project-missing just like an absent one.
TEST_F(StudioTest, TargetPaths) {
  const std::string proj = tmp.path() + "/proj";
  std::filesystem::create_directories(proj);
  Write(tmp.path() + "/file", "");
  struct Case {
    std::string scope, dir;
    std::string path, code;
    std::string param;
  } cases[] = {
      {"user", "", st.UserSettingsPath, "", ""},
      {"project", " " + proj + "/ ", proj + "/.quarn/settings.json", "", ""},
      {"local", proj, proj + "/.quarn/settings.local.json", "", ""},
      {"project", "", "", "project-required", ""},
      {"local", tmp.path() + "/file", "", "project-missing", tmp.path() + "/file"},
      {"plugin", proj, "", "readonly-scope", "plugin"},
      {"managed", proj, "", "readonly-scope", "managed"},
      {"global", proj, "", "invalid-scope", "global"},
  };
  for (const auto& c : cases) {
    auto t = st.targetPath(c.scope, c.dir);
    EXPECT_EQ(t.path, c.path) << c.scope << " " << c.dir;
    EXPECT_EQ(t.err ? t.err->Code : "", c.code) << c.scope << " " << c.dir;
    // Params is looked at only where a case names a value, since project-required carries none and
    // begin() of an empty map must not be read.
    if (!c.param.empty() && t.err) {
      EXPECT_EQ(t.err->Params.begin()->second, c.param);
    }
  }
  EXPECT_EQ(st.targetPath("global", "").err->Message, "未知的作用域「global」");
  // From here on the studio itself is changed, so these checks have to follow the table, which
  // relies on the default folder and the user path.
  st.ProjectConfigDir = ".claude";
  EXPECT_EQ(st.targetPath("project", proj).path, proj + "/.claude/settings.json");
  st.UserSettingsPath.clear();
  auto noHome = st.targetPath("user", "");
  ASSERT_TRUE(noHome.err);
  EXPECT_EQ(noHome.err->Code, "no-home");
  EXPECT_EQ(noHome.err->Message, "找不到用户目录,无法确定用户级设置文件");
}

// Two project folders exist, but ProjectConfigDir selects .claude. The event "Nope" sits in the
// .quarn file and would show up as unknown-event if that file were read.
TEST_F(StudioTest, LoadCompletesTheSnapshot) {
  const std::string proj = tmp.path() + "/proj";
  Write(st.UserSettingsPath, "{\"hooks\":{\"Stop\":[{\"hooks\":[" + bridge(st.Env.ExePath) + "]}]}}");
  Write(proj + "/.claude/settings.json", "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"echo\"}]}]}}");
  Write(proj + "/.quarn/settings.json", "{\"hooks\":{\"Nope\":[]}}");
  st.ProjectConfigDir = ".claude";
  // 5000000 nanoseconds are 5 milliseconds, hence the ".005" looked for in LoadedAt below.
  st.Now = [] { return Time::FromUnix(1700000000, 5000000); };

  Snapshot s = st.Load(proj + "//");
  EXPECT_EQ(s.ProjectDir, proj);
  EXPECT_EQ(s.Platform, "linux");
  EXPECT_EQ(s.ExePath, st.Env.ExePath);
  EXPECT_TRUE(s.BridgeInstalled);
  ASSERT_GE(s.Sets.size(), 2u);
  EXPECT_EQ(s.Sets[1].File, proj + "/.claude/settings.json");
  EXPECT_EQ((*s.Sets[0].Events["Stop"][0].Handlers)[0].ManagedKind, "bridge");
  std::set<std::string> codes;
  for (const auto& i : s.Issues) codes.insert(i["code"].get<std::string>());
  EXPECT_TRUE(codes.contains("managed-by-deck"));
  EXPECT_FALSE(codes.contains("unknown-event"));  // the other agent's folder is not read
  EXPECT_TRUE(s.LoadedAt.find(".005") != std::string::npos) << s.LoadedAt;
}

// Neither a stale bridge in the user file nor a live one in the project file is enough alone. The
// callback then overrides that same result.
TEST_F(StudioTest, BridgeDetection) {
  const std::string proj = tmp.path() + "/proj";
  // Only a moved copy in the user scope, a live one only in the project scope.
  Write(st.UserSettingsPath, "{\"hooks\":{\"Stop\":[{\"hooks\":[" + bridge(tmp.path() + "/gone/kavra-deck") + "]}]}}");
  Write(proj + "/.quarn/settings.json", "{\"hooks\":{\"Stop\":[{\"hooks\":[" + bridge(st.Env.ExePath) + "]}]}}");
  EXPECT_FALSE(st.Load(proj).BridgeInstalled);
  st.BridgeInstalled = [](const Snapshot&) { return true; };
  EXPECT_TRUE(st.Load(proj).BridgeInstalled);
}

// Checks length, alphabet and uniqueness over 50 draws; with 64 random bits a chance repeat is
// practically impossible.
TEST(StudioIDs, NewIDsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = newID();
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace deck::hookstudio
