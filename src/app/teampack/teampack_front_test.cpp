#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/teampack/register.h"
#include "appconfig/settings.h"
#include "base/files.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A clock that moves on one second per reading.
struct SteppingClock : Clock {
  mutable Time t = Time::FromUnix(1'767'225'600);
  Time Now() const override {
    t = t + std::chrono::seconds(1);
    return t;
  }
};

class TeamPackFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ResetTeamPackForTest();
    saved_ = {teampackApplier, teampackDir, teampackHomeDir, teampackInstalledTools, teampackBeforeApplyHook,
              teampackSnapshotStore};
    home_ = tmp_.path() + "/home";
    teampackDir = [this] { return tmp_.path() + "/data/teampack"; };
    teampackHomeDir = [this]() -> Result<std::string> { return home_; };
    teampackInstalledTools = [](App*) { return std::vector<std::string>{"claude"}; };
    auto journal = configapply::NewStoreAt(tmp_.path() + "/data/configapply");
    ASSERT_TRUE(journal);
    auto applier = std::make_shared<const configapply::Applier>(*journal);
    teampackApplier = [applier]() -> Result<std::shared_ptr<const configapply::Applier>> { return applier; };
    teampackBeforeApplyHook = [this](App*) -> BeforeApplyHook {
      return [this](const std::string& tool, const std::vector<std::string>&) -> std::optional<Error> {
        hooked_.push_back(tool);
        return std::nullopt;
      };
    };
    pack_ = tmp_.path() + "/pack";
    put(pack_ + "/teampack.yaml",
        "name: Kit\nversion: 1.0.0\nnamespaces: [web]\nroles:\n  - id: dev\n    resources: {rules: [web]}\n");
    put(pack_ + "/rules/web/style.md", "Use tabs.\n");
    put(pack_ + "/env/secrets.yaml", "secrets:\n  - key: API_TOKEN\n");
    put(pack_ + "/mcp/mcp.yaml",
        "servers:\n  - name: docs\n    command: npx\n    args: [docs]\n    env: {TOKEN: \"${API_TOKEN}\"}\n");
  }
  void TearDown() override {
    std::tie(teampackApplier, teampackDir, teampackHomeDir, teampackInstalledTools, teampackBeforeApplyHook,
             teampackSnapshotStore) = saved_;
    ResetTeamPackForTest();
    if (auto path = appconfig::SettingsPath()) std::remove(path->c_str());
  }

  static void SetMode(const std::string& mode) {
    auto path = appconfig::SettingsPath();
    ASSERT_TRUE(path);
    put(*path, "{\"appMode\": \"" + mode + "\"}");
  }

  testutil::TempDir tmp_{"teampack-front"};
  std::string home_, pack_;
  std::vector<std::string> hooked_;
  std::tuple<decltype(teampackApplier), decltype(teampackDir), decltype(teampackHomeDir),
             decltype(teampackInstalledTools), decltype(teampackBeforeApplyHook), decltype(teampackSnapshotStore)>
      saved_;
};

TEST_F(TeamPackFrontTest, FromASourceToAnAppliedPack) {
  auto added = TeamPackAddSource("local", pack_, "", "", "");
  ASSERT_TRUE(added) << added.error().message();
  const std::string id = (*added)["id"];
  EXPECT_EQ((*added)["label"], "pack");
  auto roles = TeamPackPackRoles(id);
  ASSERT_TRUE(roles) << roles.error().message();
  EXPECT_EQ((*roles)[0]["id"], "dev");
  ASSERT_TRUE(TeamPackSetSourceRoles(id, {"dev"}));
  auto secrets = TeamPackListSecrets(id);
  ASSERT_TRUE(secrets);
  EXPECT_EQ((*secrets)[0]["state"], "missing");
  ASSERT_TRUE(TeamPackSetSecret(id, "API_TOKEN", "tok-1234567890"));
  EXPECT_EQ((*TeamPackListSecrets(id))[0]["state"], "set");

  auto view = TeamPackPreview(id, "en");
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->dump().find("tok-1234567890"), std::string::npos);
  const std::string token = (*view)["token"];
  ASSERT_FALSE(token.empty()) << view->dump(1);
  const auto out = TeamPackApply(token, "en");
  EXPECT_EQ(out["success"], true) << out.dump(1);
  EXPECT_EQ(out["title"], "Pack applied; you can remove what it wrote at any time");
  EXPECT_EQ(hooked_, std::vector<std::string>{"claude"});
  EXPECT_NE(ReadFile(home_ + "/.claude/CLAUDE.md").value_or("").find("Use tabs."), std::string::npos);
  EXPECT_NE(ReadFile(home_ + "/.claude.json").value_or("").find("tok-1234567890"), std::string::npos);

  auto status = TeamPackStatus("");
  ASSERT_TRUE(status);
  ASSERT_EQ((*status)["packs"].size(), 1u);
  EXPECT_EQ((*status)["packs"][0]["packName"], "Kit");
  auto hints = TeamPackCheckUpdates("en");
  ASSERT_TRUE(hints);
  EXPECT_TRUE(hints->empty());
  put(pack_ + "/rules/web/style.md", "Use spaces.\n");
  hints = TeamPackCheckUpdates("en");
  ASSERT_TRUE(hints);
  ASSERT_EQ(hints->size(), 1u);
  EXPECT_EQ((*hints)[0]["message"], "A new version of \"pack\" is available; preview to update.");

  auto rm = TeamPackPreviewRemove(id, "en");
  ASSERT_TRUE(rm);
  const std::string rm_token = (*rm)["token"];
  TeamPackCancelPreview(rm_token);
  EXPECT_EQ(TeamPackApply(rm_token, "en")["stale"], true) << "a cancelled preview is gone";
  ASSERT_TRUE(TeamPackDeleteSecret(id, "API_TOKEN"));
  EXPECT_EQ((*TeamPackListSecrets(id))[0]["state"], "missing");
  ASSERT_TRUE(TeamPackRemoveSource(id));
  EXPECT_TRUE(TeamPackListSources()->empty());
}

TEST_F(TeamPackFrontTest, TheWhiteLabelLockRefusesSourceEditsOnly) {
  auto added = TeamPackAddSource("local", pack_, "", "", "");
  ASSERT_TRUE(added);
  const std::string id = (*added)["id"];
  SetMode("enduser");
  EXPECT_TRUE(TeamPackLocked());
  const std::string want = "白标版本不能新增、移除资料包来源或改角色 / sources and roles cannot be changed in a white-label build";
  auto refused = TeamPackAddSource("local", tmp_.path(), "", "", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), want);
  EXPECT_EQ(TeamPackSetSourceRoles(id, {"dev"}).error().message(), want);
  EXPECT_EQ(TeamPackRemoveSource(id).error().message(), want);
  auto view = TeamPackPreview(id, "en");
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(TeamPackListSources()->size(), 1u);
}

TEST_F(TeamPackFrontTest, ALockedFirstCallBuildsNothing) {
  SetMode("enduser");
  ASSERT_FALSE(TeamPackAddSource("local", pack_, "", "", ""));
  TeamPackCancelPreview("8c7e6a1f-0000-4000-8000-000000000000");
  EXPECT_FALSE(fs::exists(tmp_.path() + "/data/teampack")) << "neither the lock nor a cancel makes the manager";
  EXPECT_EQ(teampackIfBuilt(), nullptr);
}

TEST_F(TeamPackFrontTest, AnApplierThatFailedToStartGivesTheFailureOutcome) {
  teampackApplier = []() -> Result<std::shared_ptr<const configapply::Applier>> { return Fail("journal gone"); };
  struct Case {
    std::string lang, title, reason;
  } cases[] = {
      {"en", "Team packs could not start", "Restart Deck and try again."},
      {"zh", "资料包功能没能启动", "重启 Deck 后再试一次。"},
      {"", "资料包功能没能启动", "重启 Deck 后再试一次。"},
  };
  for (const auto& c : cases) {
    const auto out = TeamPackApply("t", c.lang);
    EXPECT_EQ(out["success"], false);
    EXPECT_EQ(out["title"], c.title) << c.lang;
    EXPECT_EQ(out["reason"], c.reason) << c.lang;
    EXPECT_EQ(out["rawError"], "journal gone");
    EXPECT_EQ(out["nextSteps"], bind::Json::array());
    EXPECT_EQ(out["files"], bind::Json::array());
    EXPECT_EQ(out["stale"], false);
    EXPECT_EQ(out["recordId"], "");
  }
  EXPECT_EQ(TeamPackListSources().error().message(), "journal gone") << "every call tries again";
}

TEST_F(TeamPackFrontTest, FiveTeamPackSnapshotsAreKeptPerTool) {
  static SteppingClock clock;
  teampackSnapshotStore = [this]() -> Result<snapshot::Store> {
    return snapshot::NewStoreAt(tmp_.path() + "/data/teampack/snapshots", clock);
  };
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(teampackTakeSnapshot("claude", "{\"n\": " + std::to_string(i) + "}"));
  auto store = teampackSnapshotStore();
  ASSERT_TRUE(store);
  auto list = store->List("claude");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 5u);
  for (const auto& m : *list) EXPECT_EQ(m.Label, "pre-team-pack");
  EXPECT_EQ(*store->Restore("claude", list->back().ID), "{\"n\": 1}") << "the oldest went";
  EXPECT_TRUE(store->List("codex")->empty());
}

TEST_F(TeamPackFrontTest, TheDefaultSnapshotStoreIsPrivate) {
  auto store = teampackSnapshotStore();
  ASSERT_TRUE(store) << store.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((tmp_.path() + "/data/teampack/snapshots").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TeamPackFrontTest, NoSnapshotServiceMeansNoWrite) {
  auto err = teampackBeforeApply(nullptr, "claude");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "快照服务不可用,为安全起见未改配置");
}

}  // namespace
}  // namespace deck::app
