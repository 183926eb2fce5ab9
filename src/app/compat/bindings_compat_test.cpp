#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/compat/register.h"
#include "base/files.h"
#include "datadir/datadir.h"
#include "updater/scheduler.h"

namespace deck::app {
namespace {

constexpr const char* kChat =
    "# keep me\nmodel = \"m\"\nmodel_provider = \"relay\"\n\n[model_providers.relay]\nname = \"Relay\"\n"
    "base_url = \"https://relay.example/v1\"\nwire_api = \"chat\"\n";

// Every test works in the private home of this binary.
class CompatBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = *HomeDir();
    ASSERT_TRUE(MkdirAll(codexHome()).has_value());
    // A stand-in for the Codex command line: refuses a chat provider the way
    // the real one words it, loads anything else.
    fake_ = home_ + "/fake-codex";
    std::ofstream(fake_) << "#!/bin/sh\n"
                            "echo \"WARNING: proceeding, even though we could not create PATH aliases\" >&2\n"
                            "if grep -q 'wire_api = \"chat\"' \"$CODEX_HOME/config.toml\" 2>/dev/null; then\n"
                            "  echo 'Error: failed to load bootstrap configuration' >&2\n"
                            "  echo '    `wire_api = \"chat\"` is no longer supported.' >&2\n"
                            "  exit 1\nfi\necho 'features ok'\n";
    ::chmod(fake_.c_str(), 0755);
    saved_ = compatDetect;
    compatDetect = [this](const Context&) {
      std::map<std::string, installer::ToolStatus> all;
      all["codex"] = {"codex", true, version_, "", false, fake_};
      all["gemini"] = {"gemini", false, "", "", false, ""};
      return std::optional(all);
    };
    ResetCompatSweepForTest();
    std::error_code ec;
    std::filesystem::remove_all(backupRoot(), ec);
  }
  void TearDown() override { compatDetect = saved_; }

  std::string codexHome() const { return home_ + "/.codex"; }
  std::string config() const { return codexHome() + "/config.toml"; }
  std::string backupRoot() const { return datadir::AppDataBaseDir() + "/upgrade-backups"; }
  void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  std::string read(const std::string& path) { return ReadFile(path).value_or("<missing>"); }

  configapply::ChangePlan migrationPlan() {
    auto m = PlanCompatMigration("codex", "0.146.0");
    EXPECT_TRUE(m.has_value());
    EXPECT_TRUE(m->Plan.has_value());
    return m->Plan.value_or(configapply::ChangePlan{});
  }

  std::string home_, fake_, version_ = "0.169.0";
  decltype(compatDetect) saved_;
};

TEST_F(CompatBindingsTest, ProbeFillsTheSweepWithTheLiveVerdict) {
  write(config(), kChat);
  auto res = ProbeToolConfig("codex");
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->Method, "live");
  EXPECT_EQ(res->Version, "0.169.0");
  EXPECT_EQ(res->ExitCode, 1);
  EXPECT_FALSE(res->LoadOK);
  ASSERT_EQ(res->Findings.size(), 1u);
  EXPECT_EQ(res->Findings[0].RuleID, "codex.wire-api-chat");
  EXPECT_TRUE(res->Findings[0].ConfirmedLive);
  EXPECT_EQ(res->RawOutput.find("PATH aliases"), std::string::npos);

  auto sweep = GetCompatSweep();
  ASSERT_EQ(sweep.size(), 1u);
  EXPECT_EQ(sweep[0].Tool, "codex");
  // Tools outside the sweep answer but are never listed.
  ASSERT_TRUE(ProbeToolConfig("claude").has_value());
  EXPECT_EQ(GetCompatSweep().size(), 1u);
  ASSERT_TRUE(ProbeToolConfig("gemini").has_value());
  sweep = GetCompatSweep();
  ASSERT_EQ(sweep.size(), 2u);
  EXPECT_EQ(sweep[1].Tool, "gemini");
  EXPECT_EQ(sweep[1].Method, "rules");

  // A version the tool cannot tell is no version.
  version_ = "unknown";
  EXPECT_EQ(ProbeToolConfig("codex")->Version, "");
  auto m = PlanCompatMigration("codex", "");
  ASSERT_TRUE(m.has_value());
  ASSERT_FALSE(m->Fixed.empty());
  EXPECT_EQ(m->Plan.value().Changes.size(), 1u);

  compatDetect = [](const Context&) { return std::optional<std::map<std::string, installer::ToolStatus>>(); };
  EXPECT_EQ(ProbeToolConfig("codex").error().message(), kCompatNotReady);
}

TEST_F(CompatBindingsTest, MigrateThenRestoreThroughBackups) {
  write(config(), kChat);
  configapply::ChangePlan plan = migrationPlan();
  auto applied = ApplyCompatPlan("codex", plan);
  ASSERT_TRUE(applied.Success) << applied.RawError;
  const std::string fixed = read(config());
  EXPECT_NE(fixed.find("wire_api = \"responses\""), std::string::npos);
  EXPECT_NE(fixed.find("# keep me"), std::string::npos);
  EXPECT_TRUE(ProbeToolConfig("codex")->LoadOK) << "the tool loads the migrated file";

  auto backups = ListConfigBackups("codex");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].Label, "before-migrate");
  EXPECT_EQ(backups[0].Version, "0.169.0");
  EXPECT_NE(backups[0].ID.find("-before-migrate"), std::string::npos);
  EXPECT_EQ(read(backupRoot() + "/codex/" + backups[0].ID + "/00-config.toml"), kChat);

  auto restore = PlanConfigBackupRestore("codex", backups[0].ID);
  ASSERT_TRUE(restore.has_value()) << restore.error().message();
  auto back = ApplyCompatPlan("codex", *restore);
  ASSERT_TRUE(back.Success) << back.RawError;
  EXPECT_EQ(read(config()), kChat);
  auto after = ListConfigBackups("codex");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].Label, "before-restore");
}

TEST_F(CompatBindingsTest, RefusalsComeBackAsValidateResultsWithoutABackup) {
  write(config(), kChat);
  configapply::ChangePlan good = migrationPlan();
  struct Case {
    std::string name;
    configapply::ChangePlan plan;
    std::string want;
  };
  configapply::ChangePlan otherIntent = good;
  otherIntent.Intent = "save-single-file";
  configapply::ChangePlan outside = good;
  outside.Changes[0].Path = home_ + "/.bashrc";
  std::vector<Case> cases = {
      {"intent", otherIntent, "不支持的变更类型 / unsupported intent: save-single-file"},
      {"path", outside, home_ + "/.bashrc 不属于 codex 的配置文件 / not a codex config file"},
  };
  for (const auto& c : cases) {
    auto r = ApplyCompatPlan("codex", c.plan);
    EXPECT_FALSE(r.Success) << c.name;
    EXPECT_EQ(r.Phase, "validate") << c.name;
    EXPECT_EQ(r.WhatHappened, c.want) << c.name;
    EXPECT_EQ(r.RawError, c.want) << c.name;
    EXPECT_EQ(r.PlanID, good.ID) << c.name;
  }
  // Edited by hand after planning.
  write(config(), std::string(kChat) + "# edited\n");
  auto stale = ApplyCompatPlan("codex", good);
  EXPECT_FALSE(stale.Success);
  EXPECT_EQ(stale.Phase, "validate");
  EXPECT_NE(stale.WhatHappened.find("file changed since the preview"), std::string::npos) << stale.WhatHappened;
  EXPECT_EQ(read(config()), std::string(kChat) + "# edited\n");
  EXPECT_TRUE(ListConfigBackups("codex").empty()) << "nothing is backed up before a refusal";
}

TEST_F(CompatBindingsTest, RestoringADeletedProfileFileIsApplied) {
  write(config(), "model = \"m\"\n");
  write(codexHome() + "/work.config.toml", "model = \"w\"\n");
  // A backup of both files, then the profile file goes.
  write(config(), kChat);
  configapply::ChangePlan mig = migrationPlan();
  ASSERT_TRUE(ApplyCompatPlan("codex", mig).Success);
  ::unlink((codexHome() + "/work.config.toml").c_str());
  auto backups = ListConfigBackups("codex");
  ASSERT_EQ(backups.size(), 1u);
  auto restore = PlanConfigBackupRestore("codex", backups[0].ID);
  ASSERT_TRUE(restore.has_value()) << restore.error().message();
  for (auto& c : restore->Changes) c.Mode = 04777;  // a page cannot choose what a created file becomes
  auto r = ApplyCompatPlan("codex", *restore);
  ASSERT_TRUE(r.Success) << r.RawError;
  EXPECT_EQ(read(codexHome() + "/work.config.toml"), "model = \"w\"\n");
  auto st = Stat(codexHome() + "/work.config.toml");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->mode & 07777, 0600u);
  EXPECT_EQ(read(config()), kChat);
  ::unlink((codexHome() + "/work.config.toml").c_str());
}

TEST_F(CompatBindingsTest, HealthIssuesLeaveOutWhatTheRulesExplain) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {kChat, {}},
      {"# nothing\n", {"model is empty"}},
      {"model = \"m\"\n", {}},
  };
  for (const auto& c : cases) {
    write(config(), c.text);
    EXPECT_EQ(compatHealthIssues("codex"), c.want) << c.text;
  }
  ::unlink(config().c_str());
  EXPECT_TRUE(compatHealthIssues("codex").empty()) << "a missing file is not an issue here";
}

TEST_F(CompatBindingsTest, ToolVersionHistoryRecords) {
  recordToolVersionHistory("codex", "0.1.0", nullptr, nullptr);  // no history yet: nothing, no crash
  const std::string dir = home_ + "/history";
  ASSERT_TRUE(MkdirAll(dir).has_value());
  updater::InitStd(dir);
  installer::InstallResult ok{"codex", true, "0.169.0", "", ""};
  installer::InstallResult bad{"codex", false, "0.146.0", "shadowed by another copy", ""};
  Error boom("npm failed");
  recordToolVersionHistory("codex", "0.146.0", &ok, nullptr);
  recordToolVersionHistory("codex", "0.146.0", &bad, nullptr);
  recordToolVersionHistory("codex", "0.146.0", nullptr, &boom);
  recordToolVersionHistory("codex", "0.146.0", nullptr, nullptr);
  auto list = updater::StdHistory()->List(0);
  updater::ResetStd();
  ASSERT_EQ(list.size(), 4u);
  // Newest first.
  std::vector<std::string> got;
  for (const auto& e : list) got.push_back(e.kind + "|" + e.outcome + "|" + e.toVersion + "|" + e.error);
  EXPECT_EQ(got, (std::vector<std::string>{"tool|failed||no result", "tool|failed||npm failed",
                                           "tool|failed|0.146.0|shadowed by another copy", "tool|success|0.169.0|"}));
  EXPECT_EQ(list[0].fromVersion, "0.146.0");
  EXPECT_EQ(list[0].name, "codex");
}

}  // namespace
}  // namespace deck::app
