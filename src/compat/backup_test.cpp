#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "compat/fixture_test.h"

namespace deck::compat {
namespace {

// A clock that moves on one millisecond at every reading.
class StepClock : public Clock {
 public:
  explicit StepClock(Time t) : t_(t) {}
  Time Now() const override {
    Time now = t_;
    t_ = t_ + std::chrono::milliseconds(1);
    return now;
  }

 private:
  mutable Time t_;
};

class BackupTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    eng_.Now = &clock_;
  }
  std::string codex(const std::string& name) const { return codexHome() + "/" + name; }

  testutil::ScopedTZ tz_{"UTC"};
  StepClock clock_{Time::FromUnixMilli(1765800000123)};  // 2025-12-15 12:00:00.123 UTC
};

TEST_F(BackupTest, IdsAndSanitisedNames) {
  struct Case {
    std::string label, wantSuffix;
  } cases[] = {{"before upgrade/1.2", "before_upgrade_12"}, {"", "x"}, {"before-migrate", "before-migrate"}};
  write(codex("config.toml"), "a = 1\n");
  for (const auto& c : cases) {
    auto b = eng_.TakeBackup("codex", c.label, "0.146.0");
    ASSERT_TRUE(b.has_value()) << b.error().message();
    EXPECT_TRUE(std::regex_match(b->ID, std::regex("20251215-120000[0-9]{3}-" + c.wantSuffix))) << b->ID;
  }
  EXPECT_EQ(sanitize(std::string(50, 'a')), std::string(40, 'a'));
  EXPECT_EQ(sanitize("a  b//c"), "a_b_c");
  EXPECT_EQ(eng_.TakeBackup("Codex", "x", "").error().message(), "invalid tool name \"Codex\"");
  Engine noRoot = eng_;
  noRoot.BackupRoot.clear();
  EXPECT_EQ(noRoot.TakeBackup("codex", "x", "").error().message(), "backup root not configured");
}

TEST_F(BackupTest, ManifestStoredCopiesAndPrivateModes) {
  write(tmp_.path() + "/.gemini/settings.json", "{\"apiKey\": \"k\"}\n");
  auto b = eng_.TakeBackup("gemini", "before-migrate", "0.53.1");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  ASSERT_EQ(b->Files.size(), 2u);
  EXPECT_EQ(b->Files[0].Name, ".env");
  EXPECT_FALSE(b->Files[0].Existed);
  EXPECT_EQ(b->Files[0].Stored, "");
  EXPECT_EQ(b->Files[1].Name, "settings.json");
  EXPECT_EQ(b->Files[1].Stored, "01-settings.json");
  EXPECT_EQ(b->Files[1].Size, 16);
  EXPECT_EQ(b->Files[1].SHA256.size(), 64u);
  EXPECT_EQ(b->CreatedAt, "2025-12-15T12:00:00Z");

  const std::string folder = eng_.BackupRoot + "/gemini/" + b->ID;
  EXPECT_EQ(read(folder + "/01-settings.json"), "{\"apiKey\": \"k\"}\n");
  auto manifest = nlohmann::ordered_json::parse(read(folder + "/manifest.json"));
  EXPECT_EQ(manifest["files"][0].dump(), R"({"name":".env","path":")" + tmp_.path() +
                                             R"(/.gemini/.env","existed":false,"size":0})");
  EXPECT_EQ(manifest.begin().key(), "id");
  for (const auto& [path, want] : std::vector<std::pair<std::string, unsigned>>{
           {folder, 0700}, {eng_.BackupRoot + "/gemini", 0700}, {folder + "/manifest.json", 0600},
           {folder + "/01-settings.json", 0600}}) {
    auto st = Stat(path);
    ASSERT_TRUE(st.has_value()) << path;
    EXPECT_EQ(st->mode & 0777, want) << path;
  }
  auto listed = eng_.ListBackups("gemini");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Files[1].SHA256, b->Files[1].SHA256);
}

TEST_F(BackupTest, TenKeptNewestFirst) {
  write(codex("config.toml"), "a = 1\n");
  std::vector<std::string> ids;
  for (int i = 0; i < 11; ++i) {
    auto b = eng_.TakeBackup("codex", "before-upgrade", "");
    ASSERT_TRUE(b.has_value());
    ids.push_back(b->ID);
  }
  // A folder without a manifest is never listed.
  ASSERT_TRUE(MkdirAll(eng_.BackupRoot + "/codex/zzzz-partial").has_value());
  auto listed = eng_.ListBackups("codex");
  ASSERT_EQ(listed.size(), 10u);
  EXPECT_EQ(listed.front().ID, ids.back());
  EXPECT_EQ(listed.back().ID, ids[1]);
  EXPECT_FALSE(Exists(eng_.BackupRoot + "/codex/" + ids[0]));
  EXPECT_TRUE(eng_.ListBackups("no-such").empty());
  EXPECT_TRUE(eng_.ListBackups("../x").empty());
}

TEST_F(BackupTest, RestorePlansPutTheFilesBack) {
  write(codex("config.toml"), "old = 1\n");
  write(codex("work.config.toml"), "w = 1\n");
  auto b = eng_.TakeBackup("codex", "before-migrate", "");
  ASSERT_TRUE(b.has_value());

  auto same = eng_.PlanRestore("codex", b->ID);
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_TRUE(same->Changes.empty()) << "nothing changed since the backup";
  EXPECT_EQ(same->Intent, "compat-restore");
  EXPECT_EQ(same->Description, "恢复 codex 升级前的配置（2025-12-15T12:00:00Z）/ restore codex config from "
                               "2025-12-15T12:00:00Z");

  write(codex("config.toml"), "new = 2\n");
  ::unlink(codex("work.config.toml").c_str());
  write(codex("extra.config.toml"), "e = 1\n");  // the update made it: the backup knows nothing of it
  auto plan = eng_.PlanRestore("codex", b->ID);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  ASSERT_EQ(plan->Changes.size(), 2u);
  EXPECT_EQ(plan->Changes[0].Path, codex("config.toml"));
  EXPECT_EQ(plan->Changes[0].Kind, "update");
  EXPECT_EQ(plan->Changes[0].After, "old = 1\n");
  EXPECT_EQ(plan->Changes[1].Path, codex("work.config.toml"));
  EXPECT_EQ(plan->Changes[1].Kind, "create");
  EXPECT_EQ(plan->Changes[1].After, "w = 1\n");
}

TEST_F(BackupTest, RestoreDeletesWhatDidNotExistAndRefusesBadBackups) {
  write(tmp_.path() + "/.gemini/settings.json", "{}\n");
  auto b = eng_.TakeBackup("gemini", "before-upgrade", "");
  ASSERT_TRUE(b.has_value());
  write(tmp_.path() + "/.gemini/.env", "GEMINI_API_KEY=x\n");
  auto plan = eng_.PlanRestore("gemini", b->ID);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->Changes.size(), 1u);
  EXPECT_EQ(plan->Changes[0].Kind, "delete");
  EXPECT_EQ(plan->Changes[0].Before, "GEMINI_API_KEY=x\n");

  for (const std::string bad : {"", "a/b", "a\\b", ".."}) {
    EXPECT_EQ(eng_.PlanRestore("gemini", bad).error().message(), "invalid backup id \"" +
                                                                      std::string(bad == "a\\b" ? "a\\\\b" : bad) + "\"");
  }
  EXPECT_EQ(eng_.PlanRestore("gemini", "nope").error().message().rfind("备份不存在或已损坏 / backup not found: ", 0), 0u);

  const std::string folder = eng_.BackupRoot + "/gemini/" + b->ID;
  write(folder + "/01-settings.json", "{\"tampered\": 1}\n");
  EXPECT_EQ(eng_.PlanRestore("gemini", b->ID).error().message(),
            "备份文件校验失败 / backup file settings.json is corrupt");

  // A manifest pointing outside the tool's files is refused.
  auto manifest = nlohmann::ordered_json::parse(read(folder + "/manifest.json"));
  manifest["files"][1]["path"] = tmp_.path() + "/.bashrc";
  write(folder + "/manifest.json", manifest.dump(2));
  EXPECT_EQ(eng_.PlanRestore("gemini", b->ID).error().message(),
            "备份里的路径不属于 gemini / " + tmp_.path() + "/.bashrc is not a gemini config file");
  // And a stored name that leaves the backup folder.
  manifest["files"][1]["path"] = tmp_.path() + "/.gemini/settings.json";
  manifest["files"][1]["stored"] = "../../../.bashrc";
  manifest["files"][1].erase("sha256");
  write(folder + "/manifest.json", manifest.dump(2));
  EXPECT_EQ(eng_.PlanRestore("gemini", b->ID).error().message().rfind("备份文件缺失 / backup file missing: ", 0), 0u);
}

}  // namespace
}  // namespace deck::compat
