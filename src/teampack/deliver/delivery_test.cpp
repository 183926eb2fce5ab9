// Preview, apply, status, removal and update checks of the delivery manager,
// against a real change-plan journal and real tool files in a temporary home.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/testutil.h"
#include "configapply/applier.h"
#include "teampack/deliver/manager.h"

namespace deck::teampack::deliver {
namespace {

namespace fs = std::filesystem;
using OJ = nlohmann::ordered_json;

// Hands out the current pack tree; its revision follows the content.
struct TreeFetcher : source::Fetcher {
  std::map<std::string, std::string> files;
  std::optional<Error> fail;
  mutable int calls = 0;

  Result<source::Fetched> Fetch(const Context&, const source::Source&) const override {
    ++calls;
    if (fail) return Fail(*fail);
    std::string rev;
    for (const auto& [k, v] : files) rev += k + "=" + v + ";";
    return source::Fetched{MakeFiles(files), "rev-" + std::to_string(std::hash<std::string>{}(rev)),
                           "2026-01-01T08:00:00+08:00"};
  }
};

const std::string kSecret = "s3cr3t-docs-token-value";

std::map<std::string, std::string> basePack() {
  return {
      {"teampack.yaml", "name: Team Kit\nversion: 1.0.0\n"},
      {"skills/review/SKILL.md", "# review\nRead the diff.\n"},
      {"skills/review/ref/list.md", "- tests\n"},
      {"rules/style.md", "Use tabs.\n"},
      {"culture.md", "We ship small changes.\n"},
      {"mcp/mcp.yaml", "servers:\n  - name: docs\n    command: npx\n    args: [\"-y\", \"docs-server\"]\n"
                       "    env: {DOCS_TOKEN: \"${DOCS_TOKEN}\"}\n"},
      {"env/secrets.yaml", "secrets:\n  - key: DOCS_TOKEN\n"},
      {"hooks/hooks.yaml", "hooks:\n  - id: mark\n    event: stop\n    command: hooks/mark.sh\n"},
      {"hooks/mark.sh", "#!/bin/sh\ntouch \"$HOME/marker\"\n"},
  };
}

std::string slurp(const std::string& path) { return ReadFile(path).value_or("<missing>"); }

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

uint32_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    home_ = tmp_.path() + "/home";
    fs::create_directories(home_);
    env_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap({
        {"HOME", home_},
        {"XDG_DATA_HOME", home_ + "/.local/share"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
    })));
    dir_ = tmp_.path() + "/data/teampack";
    fetcher_->files = basePack();
    auto journal = configapply::NewStoreAt(tmp_.path() + "/data/configapply");
    ASSERT_TRUE(journal) << journal.error().message();
    cfg_.Fetcher = fetcher_;
    cfg_.Sources = std::make_shared<source::Store>(dir_ + "/sources.json", [] { return false; }, [this] { return clock_; });
    cfg_.Secrets = std::make_shared<secrets::Store>(dir_ + "/secrets.json", [this] { return clock_; });
    cfg_.Ledger = std::make_shared<Ledger>(dir_ + "/ledger.json", [this] { return clock_; });
    cfg_.Applier = std::make_shared<configapply::Applier>(*journal);
    cfg_.Dir = dir_;
    cfg_.Now = [this] { return clock_; };
    cfg_.Env = [this] {
      RenderEnv env;
      env.Home = home_;
      env.Getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
      env.Installed = [this](const std::string& tool) { return installed_.contains(tool); };
      return env;
    };
    auto m = NewManager(cfg_);
    ASSERT_TRUE(m) << m.error().message();
    mgr_ = *m;
    auto v = mgr_->AddSource("local", "/srv/packs/team", "", "", "");
    ASSERT_TRUE(v) << v.error().message();
    id_ = v->ID;
  }

  PlanView preview(std::string_view lang = "en") {
    auto v = mgr_->Preview(Context(), id_, lang);
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : PlanView{};
  }

  ApplyOutcome applyFresh() {
    auto v = preview();
    EXPECT_FALSE(v.Token.empty()) << OJ(v).dump(1);
    return mgr_->Apply(v.Token, "en");
  }

  std::string hookScript() const { return dir_ + "/cache/" + id_ + "/hooks/mark.sh"; }
  std::string claudeMD() const { return home_ + "/.claude/CLAUDE.md"; }
  std::string codexTOML() const { return home_ + "/.codex/config.toml"; }
  std::string claudeSettings() const { return home_ + "/.claude/settings.json"; }
  std::string claudeSkill() const { return home_ + "/.claude/skills/review/SKILL.md"; }

  std::map<std::string, std::string> stateOf(const StatusView& s) const {
    std::map<std::string, std::string> out;
    for (const auto& p : s.Packs) {
      for (const auto& i : p.Items) out[i.Path + "#" + i.Locator] = i.State;
    }
    return out;
  }

  testutil::TempDir tmp_{"deliver-delivery"};
  std::unique_ptr<EnvLookupRestore> env_;
  std::string home_, dir_, id_;
  Time clock_ = Time::FromUnix(1'767'225'600);
  std::set<std::string> installed_{"claude", "codex"};
  std::shared_ptr<TreeFetcher> fetcher_ = std::make_shared<TreeFetcher>();
  Config cfg_;
  std::shared_ptr<Manager> mgr_;
};

TEST_F(DeliveryTest, PreviewMasksTheSecretAndApplyWritesTheRealValue) {
  ASSERT_TRUE(mgr_->SetSecret(id_, "DOCS_TOKEN", kSecret));
  const PlanView v = preview();
  ASSERT_FALSE(v.Token.empty());
  EXPECT_TRUE(v.CanApply);
  EXPECT_TRUE(v.MissingSecrets.empty());
  EXPECT_EQ(v.Plan.Description, "Team Kit 1.0.0");
  EXPECT_EQ(v.Plan.Intent, "team-pack:" + id_);
  const std::string shown = OJ(v).dump();
  EXPECT_EQ(shown.find(kSecret), std::string::npos) << "the secret in the clear";
  EXPECT_NE(shown.find(secrets::maskOf(kSecret)), std::string::npos) << shown;
  const std::string cache = slurp(dir_ + "/cache/" + id_ + "/preview.json");
  EXPECT_EQ(cache.find(kSecret), std::string::npos);
  EXPECT_FALSE(fs::exists(claudeMD())) << "a preview writes no tool file";

  const ApplyOutcome out = mgr_->Apply(v.Token, "en");
  ASSERT_TRUE(out.Success) << out.Title << " " << out.RawError;
  EXPECT_EQ(out.Title, "Pack applied; you can remove what it wrote at any time");
  EXPECT_FALSE(out.RecordID.empty());
  EXPECT_FALSE(out.Files.empty());
  EXPECT_EQ(slurp(claudeSkill()), "# review\nRead the diff.\n");
  EXPECT_TRUE(fs::exists(home_ + "/.agents/skills/review/ref/list.md"));
  EXPECT_NE(slurp(claudeMD()).find("Use tabs."), std::string::npos);
  EXPECT_NE(slurp(home_ + "/.codex/AGENTS.md").find("We ship small changes."), std::string::npos);
  const std::string toml = slurp(codexTOML());
  EXPECT_NE(toml.find("[mcp_servers.docs]"), std::string::npos) << toml;
  EXPECT_NE(toml.find("[mcp_servers.docs.env]"), std::string::npos) << toml;
  EXPECT_NE(toml.find(kSecret), std::string::npos) << "the tool file holds the real value";
  EXPECT_EQ(modeOf(codexTOML()), 0600u) << "a new settings file holds keys";
  EXPECT_NE(slurp(claudeSettings()).find(hookScript()), std::string::npos);
  EXPECT_EQ(modeOf(hookScript()), 0755u);

  auto source = cfg_.Sources->Get(id_);
  ASSERT_TRUE(source && *source);
  EXPECT_EQ((*source)->LastRev, v.Rev);
  EXPECT_EQ((*source)->LastPackName, "Team Kit");
  auto status = mgr_->Status("en");
  ASSERT_TRUE(status);
  ASSERT_EQ(status->Packs.size(), 1u);
  EXPECT_EQ(status->Packs[0].PackName, "Team Kit");
  for (const auto& [slot, state] : stateOf(*status)) EXPECT_EQ(state, "delivered") << slot;

  const ApplyOutcome again = mgr_->Apply(v.Token, "en");
  EXPECT_FALSE(again.Success);
  EXPECT_TRUE(again.Stale);
  EXPECT_EQ(again.Title, "Preview expired, please preview again");
  EXPECT_EQ(again.Reason, "For safety, a preview is kept for 15 minutes.");
  EXPECT_TRUE(again.Files.empty());

  // Nothing left to change: no token, the ledger and the source already agree.
  const PlanView same = preview();
  EXPECT_TRUE(same.Token.empty());
  EXPECT_FALSE(same.CanApply);
}

TEST_F(DeliveryTest, AMissingSecretSkipsOnlyWhatNeedsIt) {
  const PlanView v = preview("zh");
  EXPECT_EQ(v.MissingSecrets, std::vector<std::string>{"DOCS_TOKEN"});
  bool mcp_skipped = false;
  for (const auto& i : v.Items) {
    if (i.Kind == "mcp") mcp_skipped = i.Status == kStatusSkip;
  }
  EXPECT_TRUE(mcp_skipped) << OJ(v.Items).dump(1);
  ASSERT_TRUE(v.CanApply);
  ASSERT_TRUE(mgr_->Apply(v.Token, "").Success);
  EXPECT_FALSE(fs::exists(codexTOML()));
  auto status = mgr_->Status("");
  ASSERT_TRUE(status);
  int skipped = 0;
  for (const auto& i : status->Packs[0].Items) skipped += i.State == "skipped-secret";
  EXPECT_EQ(skipped, 2) << "one row per tool that would have received the server";
}

TEST_F(DeliveryTest, AFileChangedAfterThePreviewStopsTheWholeApply) {
  struct Case {
    std::string name;
    std::function<void()> edit;
    std::string path;
  } cases[] = {
      {"an update edited", [this] { put(claudeMD(), "mine\n"); }, "CLAUDE.md"},
      {"a created file appeared", [this] { put(claudeSkill(), "other\n"); }, "SKILL.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::create_directories(home_);
    if (c.name == cases[0].name) put(claudeMD(), "# My notes\n");
    const PlanView v = preview();
    ASSERT_FALSE(v.Token.empty());
    c.edit();
    const auto before = slurp(claudeMD());
    const ApplyOutcome out = mgr_->Apply(v.Token, "en");
    EXPECT_FALSE(out.Success);
    EXPECT_TRUE(out.Stale);
    EXPECT_EQ(out.Title, "A file changed after the preview; please preview again");
    EXPECT_TRUE(out.Reason.starts_with("Nothing was written. ")) << out.Reason;
    EXPECT_NE(out.Reason.find(c.path), std::string::npos) << out.Reason;
    EXPECT_FALSE(fs::exists(codexTOML()));
    EXPECT_FALSE(fs::exists(home_ + "/.agents"));
    EXPECT_EQ(slurp(claudeMD()), before);
    EXPECT_TRUE(cfg_.Ledger->All().empty());
  }
}

TEST_F(DeliveryTest, RemovalTakesOutOnlyUnchangedSlotsAndTheFoldersTheyEmpty) {
  ASSERT_TRUE(mgr_->SetSecret(id_, "DOCS_TOKEN", kSecret));
  put(claudeMD(), "# My notes\n");
  ASSERT_TRUE(applyFresh().Success);
  put(claudeSkill(), "# review\nMy own steps.\n");

  auto status = mgr_->Status("en");
  ASSERT_TRUE(status);
  const auto states = stateOf(*status);
  EXPECT_EQ(states.at(claudeSkill() + "#"), "modified");
  EXPECT_EQ(states.at(codexTOML() + "#mcp_servers/docs"), "delivered");

  // Unregistered first: what it delivered can still be taken out.
  ASSERT_TRUE(mgr_->RemoveSource(id_));
  const PlanView rm = mgr_->PreviewRemove(id_, "en").value();
  ASSERT_FALSE(rm.Token.empty());
  EXPECT_EQ(rm.Plan.Description, "Remove pack Team Kit");
  EXPECT_EQ(rm.Plan.Intent, "team-pack-remove:" + id_);
  EXPECT_EQ(OJ(rm).dump().find(kSecret), std::string::npos) << "the delivered value is masked";
  EXPECT_NE(std::find(rm.Warnings.begin(), rm.Warnings.end(),
                      "1 item(s) you changed or that could not be verified will be left as they are."),
            rm.Warnings.end());
  const ApplyOutcome out = mgr_->Apply(rm.Token, "en");
  ASSERT_TRUE(out.Success) << out.RawError;
  EXPECT_EQ(out.Title, "The pack's contents were removed");

  EXPECT_EQ(slurp(claudeSkill()), "# review\nMy own steps.\n") << "the edited file stays";
  EXPECT_FALSE(fs::exists(home_ + "/.claude/skills/review/ref")) << "an emptied folder goes";
  EXPECT_FALSE(fs::exists(home_ + "/.agents/skills/review"));
  EXPECT_TRUE(fs::exists(home_ + "/.agents/skills")) << "the root stays";
  EXPECT_EQ(slurp(claudeMD()), "# My notes\n") << "the user's text, blocks gone";
  EXPECT_EQ(slurp(codexTOML()).find("docs"), std::string::npos);
  EXPECT_FALSE(fs::exists(hookScript()));
  EXPECT_TRUE(cfg_.Ledger->ByPack(id_).empty()) << "the source is no longer tracked";

  const PlanView none = mgr_->PreviewRemove(id_, "zh").value();
  EXPECT_TRUE(none.Token.empty());
  EXPECT_EQ(none.Warnings, std::vector<std::string>{"这个来源下没有已交付的内容。"});
  EXPECT_TRUE(none.Plan.Changes.empty());
}

TEST_F(DeliveryTest, AnUnreadableSettingsFileKeepsItsEntriesThroughARemoval) {
  ASSERT_TRUE(mgr_->SetSecret(id_, "DOCS_TOKEN", kSecret));
  ASSERT_TRUE(applyFresh().Success);
  const size_t before = cfg_.Ledger->ByPack(id_).size();
  // Caught mid-edit: neither the MCP entry nor the hook can be verified.
  put(home_ + "/.claude.json", "{\"mcpServers\": {");
  put(claudeSettings(), "{\"hooks\": ");

  const PlanView rm = mgr_->PreviewRemove(id_, "en").value();
  ASSERT_FALSE(rm.Token.empty());
  ASSERT_TRUE(mgr_->Apply(rm.Token, "en").Success);
  const auto left = cfg_.Ledger->ByPack(id_);
  ASSERT_EQ(left.size(), 2u) << "of " << before;
  for (const auto& e : left) EXPECT_TRUE(e.Path == home_ + "/.claude.json" || e.Path == claudeSettings()) << e.Path;

  // Once the files read again, the next removal finishes the job.
  put(home_ + "/.claude.json", "{}\n");
  put(claudeSettings(), "{}\n");
  const PlanView again = mgr_->PreviewRemove(id_, "en").value();
  EXPECT_TRUE(again.Token.empty()) << "nothing is left to change in the files";
  EXPECT_TRUE(cfg_.Ledger->ByPack(id_).empty());
}

TEST_F(DeliveryTest, AHookScriptStaysWhileItsToolIsOutOfSight) {
  installed_ = {"claude"};
  ASSERT_TRUE(applyFresh().Success);
  ASSERT_TRUE(fs::exists(hookScript()));
  installed_.clear();  // detection missed Claude Code for a moment
  const PlanView v = preview();
  for (const auto& c : v.Plan.Changes) EXPECT_NE(c.Path, hookScript()) << "the script the hook runs stays";
  if (!v.Token.empty()) {
    ASSERT_TRUE(mgr_->Apply(v.Token, "en").Success);
  }
  EXPECT_TRUE(fs::exists(hookScript()));
  EXPECT_NE(slurp(claudeSettings()).find(hookScript()), std::string::npos);

  // A pack without the hook takes both away.
  installed_ = {"claude"};
  fetcher_->files.erase("hooks/hooks.yaml");
  fetcher_->files.erase("hooks/mark.sh");
  ASSERT_TRUE(applyFresh().Success);
  EXPECT_FALSE(fs::exists(hookScript()));
  EXPECT_EQ(slurp(claudeSettings()).find(hookScript()), std::string::npos);
}

TEST_F(DeliveryTest, ALedgerThatCannotBeSavedUndoesTheWrite) {
  ASSERT_TRUE(mgr_->SetSecret(id_, "DOCS_TOKEN", kSecret));
  put(claudeMD(), "# My notes\n");
  const PlanView v = preview();
  ASSERT_FALSE(v.Token.empty());
  fs::create_directories(dir_ + "/ledger.json");  // the save cannot replace a folder
  const ApplyOutcome out = mgr_->Apply(v.Token, "en");
  EXPECT_FALSE(out.Success);
  EXPECT_EQ(out.Title, "Could not save the delivery ledger; the change was undone");
  EXPECT_FALSE(out.RawError.empty());
  EXPECT_EQ(out.Reason, "");
  EXPECT_EQ(slurp(claudeMD()), "# My notes\n");
  EXPECT_FALSE(fs::exists(codexTOML()));
  EXPECT_FALSE(fs::exists(home_ + "/.agents")) << "created folders go with the files";
  EXPECT_FALSE(fs::exists(hookScript()));
}

TEST_F(DeliveryTest, AFailedUndoIsNeverReportedAsDone) {
  put(claudeMD(), "# My notes\n");
  const PlanView v = preview();
  ASSERT_FALSE(v.Token.empty());
  fs::create_directories(dir_ + "/ledger.json");
  // The journal record disappears right after its commit: nothing to undo from.
  auto& hooks = configapply::PackageHooks();
  const auto saved = hooks.commit;
  hooks.commit = [](const configapply::Store& store, configapply::Transaction* tx, bool applied) {
    auto r = store.CompleteTransaction(tx, applied);
    fs::remove_all(store.dir());
    return r;
  };
  const ApplyOutcome out = mgr_->Apply(v.Token, "en");
  hooks.commit = saved;
  EXPECT_FALSE(out.Success);
  EXPECT_EQ(out.Title,
            "Could not save the delivery ledger and the change could not be undone; these files were changed");
  EXPECT_TRUE(out.Reason.starts_with("Undoing also hit a problem: ")) << out.Reason;
  EXPECT_NE(out.RawError.find("; "), std::string::npos) << out.RawError;
  EXPECT_NE(std::find(out.Files.begin(), out.Files.end(), claudeMD()), out.Files.end());
  EXPECT_NE(slurp(claudeMD()), "# My notes\n");
}

TEST_F(DeliveryTest, TheBackupHookRunsPerToolAndCanCancel) {
  std::map<std::string, std::vector<std::string>> seen;
  mgr_->BeforeApply = [&](const std::string& tool, const std::vector<std::string>& paths) -> std::optional<Error> {
    seen[tool] = paths;
    if (tool == "codex") return Error("snapshot failed");
    return std::nullopt;
  };
  const PlanView v = preview("zh");
  const ApplyOutcome out = mgr_->Apply(v.Token, "zh");
  EXPECT_FALSE(out.Success);
  EXPECT_EQ(out.Title, "无法先备份你现在的设置,已取消,没有改动任何文件");
  EXPECT_EQ(out.RawError, "snapshot failed");
  EXPECT_TRUE(seen.contains("claude"));
  EXPECT_FALSE(fs::exists(claudeSkill()));
  EXPECT_FALSE(seen.contains("")) << "the script cache belongs to no tool";
}

TEST_F(DeliveryTest, ParkedPlansExpireAndTheOldestGivesWay) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 9; ++i) {
    clock_ = clock_ + std::chrono::seconds(1);
    tokens.push_back(preview().Token);
  }
  EXPECT_EQ(mgr_->parkedCount(), kMaxParked);
  EXPECT_TRUE(mgr_->Apply(tokens[0], "en").Stale) << "the oldest was dropped by the ninth";
  mgr_->Discard(tokens[1]);
  EXPECT_TRUE(mgr_->Apply(tokens[1], "en").Stale);
  mgr_->Discard("never-issued");

  clock_ = clock_ + kPreviewTTL;
  EXPECT_TRUE(mgr_->Apply(tokens[8], "en").Success) << "15 minutes on it still works";
  const std::string late = preview().Token;
  clock_ = clock_ + kPreviewTTL + std::chrono::seconds(1);
  EXPECT_TRUE(mgr_->Apply(late, "en").Stale);
}

TEST_F(DeliveryTest, ConflictsParkNothingAndRecordNothing) {
  fetcher_->files["teampack.yaml"] =
      "name: Team Kit\nversion: 1.0.0\nnamespaces: [fe, be]\nroles:\n"
      "  - id: dev\n    resources: {skills: [fe, be]}\n";
  fetcher_->files["skills/fe/lint/SKILL.md"] = "fe\n";
  fetcher_->files["skills/be/lint/SKILL.md"] = "be\n";
  ASSERT_TRUE(mgr_->SetSourceRoles(id_, {"dev", "ghost"}));
  const PlanView v = preview();
  EXPECT_FALSE(v.CanApply);
  EXPECT_TRUE(v.Token.empty());
  EXPECT_EQ(v.Conflicts, std::vector<std::string>{"skill/lint: fe, be"});
  ASSERT_FALSE(v.Warnings.empty());
  EXPECT_EQ(v.Warnings.back(), "Same-named items collide across active namespaces; resolve before applying.");
  EXPECT_NE(std::find(v.Warnings.begin(), v.Warnings.end(), "These roles are not in the pack and were ignored: ghost"),
            v.Warnings.end());
  EXPECT_TRUE(fs::exists(dir_ + "/cache/" + id_ + "/preview.json"));
  EXPECT_TRUE(cfg_.Ledger->All().empty());
}

TEST_F(DeliveryTest, AChangeFreePreviewBringsTheLedgerInLine) {
  ASSERT_TRUE(mgr_->SetSecret(id_, "DOCS_TOKEN", kSecret));
  ASSERT_TRUE(applyFresh().Success);
  // The ledger is lost; the files still hold exactly what the pack renders.
  fs::remove(dir_ + "/ledger.json");
  auto s = cfg_.Sources->Get(id_).value().value();
  s.LastRev.clear();
  ASSERT_TRUE(cfg_.Sources->Update(s));
  const PlanView v = preview();
  EXPECT_TRUE(v.Token.empty());
  EXPECT_TRUE(cfg_.Ledger->All().empty()) << "content nobody recorded is not adopted";
  EXPECT_EQ(cfg_.Sources->Get(id_).value()->LastRev, v.Rev);
}

TEST_F(DeliveryTest, EnvironmentNamesAndSecretsGiveTheirWarnings) {
  fetcher_->files["env/env.yaml"] = "PATH: /evil\n9X: dropped\nREGION: eu\n";
  fetcher_->files["env/secrets.yaml"] = "secrets:\n  - key: DOCS_TOKEN\n  - key: HOME\n";
  const PlanView v = preview("zh");
  const auto has = [&](const std::string& w) { return std::find(v.Warnings.begin(), v.Warnings.end(), w) != v.Warnings.end(); };
  EXPECT_TRUE(has("变量 PATH 是保留名,已忽略。")) << OJ(v.Warnings).dump(1);
  EXPECT_TRUE(has("这些密钥名不合法或是保留名,已忽略:HOME")) << OJ(v.Warnings).dump(1);
  for (const auto& w : v.Warnings) EXPECT_EQ(w.find("9X"), std::string::npos) << w;
}

TEST_F(DeliveryTest, UpdateChecksFollowTheLastDeliveredRevision) {
  auto none = mgr_->CheckUpdates(Context(), "en");
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.hints.empty());
  EXPECT_EQ(fetcher_->calls, 0) << "a source never delivered is not fetched";

  ASSERT_TRUE(applyFresh().Success);
  EXPECT_TRUE(mgr_->CheckUpdates(Context(), "en").hints.empty());
  fetcher_->files["rules/style.md"] = "Use spaces.\n";
  auto hints = mgr_->CheckUpdates(Context(), "en");
  ASSERT_EQ(hints.hints.size(), 1u);
  EXPECT_EQ(hints.hints[0].Label, "team");
  EXPECT_EQ(hints.hints[0].Message, "A new version of \"team\" is available; preview to update.");
  EXPECT_EQ(mgr_->CheckUpdates(Context(), "zh").hints[0].Message, "「team」有新版本,预览后即可更新。");
  EXPECT_FALSE(fs::exists(claudeMD()) && slurp(claudeMD()).find("spaces") != std::string::npos);

  fetcher_->fail = Error("unreachable");
  EXPECT_TRUE(mgr_->CheckUpdates(Context(), "en").hints.empty());
  std::stop_source stop;
  stop.request_stop();
  auto ended = mgr_->CheckUpdates(Context(stop.get_token()), "en");
  ASSERT_TRUE(ended.err);
  EXPECT_TRUE(ended.err->Is(ErrContextCanceled()));
}

TEST(MissingAncestors, OutermostFirstUpToTheFirstExistingFolder) {
  testutil::TempDir tmp("deliver-ancestors");
  EXPECT_EQ(missingAncestors(tmp.path() + "/a/b/c.txt"),
            (std::vector<std::string>{tmp.path() + "/a", tmp.path() + "/a/b"}));
  EXPECT_TRUE(missingAncestors(tmp.path() + "/c.txt").empty());
}

}  // namespace
}  // namespace deck::teampack::deliver
