/*
 * Drives a Manager in a temporary directory through saving, activating and restoring profiles, and
 * checks the outcomes, the config files on disk and the ledgers. An activation asks the fixture's
 * callbacks for gateway, token, folder and channel, then hands a change plan to a counting
 * applier, which records it and passes it on to the journalled one. The callbacks read fixture
 * members when they are called, so a test changes the conditions by assigning a member between two
 * calls. The tests at the end skip the Manager and call the target, sign-in and directory helpers
 * directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <atomic>
#include <future>
#include <thread>

#include "appfiles/appfiles.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "cfgedit/dotenv.h"
#include "cfgedit/jsonedit.h"
#include "configapply/applier.h"
#include "profiles/manager.h"
#include "toolreg/confighome.h"

namespace deck::profiles {
namespace {

namespace cfa = configapply;

// The engine's journalled applier, counted, with a switch that makes the
// next apply fail the way the applier reports a failure.
class CountingApplier final : public Applier {
 public:
  explicit CountingApplier(std::shared_ptr<Applier> real) : real_(std::move(real)) {}
  // Records the plan and the lock state before it can fail or block, so a refused apply is still
  // counted in plans and lock_held.
  cfa::ApplyResult Apply(const cfa::ChangePlan& plan) override {
    plans.push_back(plan);
    lock_held.push_back(SettingsLockHeld());
    if (on_apply) on_apply();
    // One-shot: the flag clears itself and the next apply goes through. The failing path returns
    // before the real applier is reached, so nothing is written or journalled.
    if (fail_next) {
      fail_next = false;
      cfa::ApplyResult r;
      r.WhatHappened = what;
      r.RawError = raw;
      return r;
    }
    return real_->Apply(plan);
  }
  // Notes the force flag, which tells the two kinds of revert apart: a restore passes false, while
  // taking back a write whose ledger could not be saved passes true.
  cfa::RevertResult Revert(const cfa::RevertSpec& spec, bool force) override {
    forced.push_back(force);
    lock_held.push_back(SettingsLockHeld());
    return real_->Revert(spec, force);
  }
  Result<cfa::Transaction> Transaction(std::string_view id) override { return real_->Transaction(id); }

  // One entry per Apply, failed ones included, so an unchanged size shows that an activation
  // started no transaction.
  std::vector<cfa::ChangePlan> plans;
  std::vector<bool> forced;
  std::vector<bool> lock_held;  // whether the agent-settings lock was held, per call
  // Runs on the activating thread inside Apply, so a hook that blocks keeps that activation in
  // progress.
  std::function<void()> on_apply;
  bool fail_next = false;
  // what and raw fill the failed result; unlike fail_next they keep their values until a test
  // clears them.
  std::string what;
  std::string raw;

 private:
  // Asked from another thread: the caller may be the owner.
  static bool SettingsLockHeld() {
    bool held = false;
    std::thread([&] {
      // A probe that does get the lock gives it back when the lambda ends, so asking leaves the
      // lock as it was.
      std::unique_lock probe(appfiles::ClaudeSettingsMu(), std::try_to_lock);
      held = !probe.owns_lock();
    }).join();
    return held;
  }

  std::shared_ptr<Applier> real_;
};

// Has no trailing slash and no /v1, so the tests can expect this exact text in the Claude, Gemini
// and quarn settings.
const std::string kGateway = "http://localhost:19191";

class ProfilesActivateTest : public ::testing::Test {
 protected:
  // Home, journal and profile data are siblings under the temporary directory, so checks on what
  // exists in home see just the config side.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    home_ = tmp_.path() + "/home";
    ASSERT_TRUE(MkdirAll(home_));
    auto journal = cfa::NewStoreAt(tmp_.path() + "/journal");
    ASSERT_TRUE(journal) << journal.error().message();
    applier_ = std::make_shared<CountingApplier>(WrapApplier(std::make_shared<cfa::Applier>(*journal)));
    Build();
  }

  // Wires the Manager to the fixture. Now, Lookup and Target stay unset, so the Manager falls back
  // to the system clock and the built-in tool catalogue.
  void Build() {
    Deps d;
    d.GatewayBaseURL = [this] { return gateway_; };
    // Three answers: an error if token_error_ is set, a successful but empty token if token_ is
    // empty, otherwise the prefix plus the tool, as in sk-deck-claude. The tool suffix shows
    // whether a token landed in the right file.
    d.TokenFor = [this](std::string_view tool) -> Result<std::string> {
      if (!token_error_.empty()) return Fail(token_error_);
      return token_.empty() ? std::string() : token_ + std::string(tool);
    };
    d.Installed = [this](std::string_view tool) { return installed_.contains(std::string(tool)); };
    // An entry in dirs_ wins even when it is empty, which is how a test plays a tool without a
    // folder. Otherwise the catalogue's path under home_ is used, with an empty environment so
    // that variables of the machine running the test cannot redirect it.
    d.ConfigHome = [this](std::string_view tool) -> std::string {
      if (auto it = dirs_.find(std::string(tool)); it != dirs_.end()) return it->second;
      auto t = toolreg::Lookup(tool);
      auto target = toolreg::LookupProfileTarget(tool);
      if (!t || !target) return "";
      return toolreg::ProfileConfigDir(*t, target->config_file, home_, EnvFromMap({}));
    };
    d.Applier = applier_;
    // Every channel exists unless listed in gone_, so tests can use names such as ch1 without
    // registering them.
    d.RelayExists = [this](std::string_view ch) { return !gone_.contains(std::string(ch)); };
    mgr_.emplace(tmp_.path() + "/data/profiles", std::move(d));
  }

  // Passes no ID, so each call stores a new profile: two calls with the same mapping give two
  // profiles with the same name and different IDs.
  Profile Save(ToolRelayMapping mapping, std::map<std::string, std::string> models = {}) {
    Profile p;
    p.Name = "工作";
    p.Mapping = std::move(mapping);
    p.Models = std::move(models);
    auto saved = mgr_->Save(p);
    EXPECT_TRUE(saved) << saved.error().message();
    return *saved;
  }

  // Reports an error as a test failure and returns an empty result, so the caller can go on
  // without dereferencing a failed one. Restore below does the same.
  ActivateResult Activate(const std::string& id) {
    auto r = mgr_->Activate(id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ActivateResult{};
  }
  // For profiles that name a single tool; more or fewer outcomes fail the test.
  ToolOutcome Only(const std::string& id) {
    auto r = Activate(id);
    EXPECT_EQ(r.Outcomes.size(), 1u);
    return r.Outcomes.empty() ? ToolOutcome{} : r.Outcomes[0];
  }
  RestoreResult Restore(const std::string& id) {
    auto r = mgr_->Restore(id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : RestoreResult{};
  }

  // Replaces the whole file and creates missing parent folders. Binary mode keeps line ends as
  // given, which the byte comparisons after a restore rely on.
  static void Write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(MkdirAll(ParentDir(path)));
    std::ofstream(path, std::ios::binary) << text;
  }
  // A missing file reads as a marker text, so comparing before and after also catches a file that
  // was created where none existed.
  static std::string Text(const std::string& path) { return ReadFile(path).value_or("<missing>"); }
  // Ledgers are filed per tool, not per profile, so a tool has one ledger at a time whichever
  // profile was applied last.
  std::string Ledger(const std::string& tool) const { return tmp_.path() + "/data/profiles/state/" + tool + ".json"; }
  std::string ClaudeFile() const { return home_ + "/.claude/settings.json"; }

  // Declared first and so destroyed last: the Manager and applier are gone before the directory
  // they work in is released.
  testutil::TempDir tmp_{"profiles-activate"};
  std::string home_;
  std::string gateway_ = kGateway;
  std::string token_ = "sk-deck-";
  std::string token_error_;
  std::set<std::string> installed_ = {"claude", "gemini", "qwen-code", "quarn"};
  std::set<std::string> gone_;
  std::map<std::string, std::string> dirs_;
  std::shared_ptr<CountingApplier> applier_;
  std::optional<Manager> mgr_;
};

// Holds a comment, a setting outside env and a foreign env entry, the three things an edit or a
// restore could lose.
const std::string kJSONC =
    "{\n  // my settings\n  \"theme\": \"dark\",\n  \"env\": {\n    \"OTHER\": \"keep\"\n  }\n}\n";

TEST_F(ProfilesActivateTest, ClaudeWrittenKeepingLayoutThenUnchangedThenRestoredToTheBytes) {
  Write(ClaudeFile(), kJSONC);
  Profile p = Save({{"claude", "ch1"}}, {{"claude", "m-1"}});
  ToolOutcome o = Only(p.ID);
  EXPECT_EQ(o.Status, "written") << o.Reason;
  EXPECT_EQ(o.FilePath, ClaudeFile());
  // Keys come back sorted, token before base URL, while the file text below has them in the order
  // they were inserted, base URL first.
  EXPECT_EQ(o.Keys, (std::vector<std::string>{"env.ANTHROPIC_AUTH_TOKEN", "env.ANTHROPIC_BASE_URL",
                                              "env.ANTHROPIC_MODEL"}));
  const std::string after = Text(ClaudeFile());
  EXPECT_EQ(after,
            "{\n  // my settings\n  \"theme\": \"dark\",\n  \"env\": {\n    \"OTHER\": \"keep\",\n"
            "    \"ANTHROPIC_BASE_URL\": \"http://localhost:19191\",\n"
            "    \"ANTHROPIC_AUTH_TOKEN\": \"sk-deck-claude\",\n    \"ANTHROPIC_MODEL\": \"m-1\"\n  }\n}\n");
  ASSERT_EQ(applier_->plans.size(), 1u);
  const cfa::ChangePlan& plan = applier_->plans[0];
  EXPECT_TRUE(plan.ID.starts_with("profiles-")) << plan.ID;
  EXPECT_EQ(plan.ID.size(), std::string("profiles-").size() + 24);
  EXPECT_EQ(plan.Intent, "profiles.activate");
  EXPECT_EQ(plan.Description, "切换模型档案「工作」:claude");
  EXPECT_TRUE(plan.CreatedAt.ends_with("Z")) << plan.CreatedAt;
  ASSERT_EQ(plan.Changes.size(), 1u);
  EXPECT_EQ(plan.Changes[0].Kind, "update");
  EXPECT_EQ(plan.Changes[0].Mode, 0600u);
  EXPECT_EQ(plan.Changes[0].Before, kJSONC);
  EXPECT_NE(plan.Changes[0].UnifiedDiff.find("+    \"ANTHROPIC_MODEL\": \"m-1\""), std::string::npos);
  // The ledger on disk is not plain JSON but starts with this prefix.
  EXPECT_TRUE(Text(Ledger("claude")).starts_with("sbx1:"));

  // The file already holds the wanted values, so the second run reports no keys and makes no plan.
  ToolOutcome again = Only(p.ID);
  EXPECT_EQ(again.Status, "unchanged");
  EXPECT_TRUE(again.Keys.empty());
  EXPECT_EQ(applier_->plans.size(), 1u) << "no new transaction";

  RestoreResult r = Restore("all");
  ASSERT_EQ(r.Outcomes.size(), 1u);
  EXPECT_EQ(r.Outcomes[0].Status, "written") << r.Outcomes[0].Reason;
  EXPECT_EQ(r.Outcomes[0].Keys, o.Keys);
  // Compares the whole text, so the comment, the spacing and the comma after the OTHER entry must
  // all be back as they were.
  EXPECT_EQ(Text(ClaudeFile()), kJSONC);
  EXPECT_FALSE(Exists(Ledger("claude")));
  EXPECT_EQ(applier_->forced, std::vector<bool>{false});
}

TEST_F(ProfilesActivateTest, CreatedFileAndFolderGoAgainOnRestore) {
  Profile p = Save({{"claude", "ch1"}});
  ToolOutcome o = Only(p.ID);
  ASSERT_EQ(o.Status, "written") << o.Reason;
  EXPECT_EQ(o.Keys, (std::vector<std::string>{"env.ANTHROPIC_AUTH_TOKEN", "env.ANTHROPIC_BASE_URL"}));
  ASSERT_EQ(applier_->plans.size(), 1u);
  // There was no settings file, so the plan says create where the test above saw update; the
  // restore must then delete the file instead of editing it.
  EXPECT_EQ(applier_->plans[0].Changes[0].Kind, "create");
  auto st = Stat(ClaudeFile());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0600u);

  // An empty ID reaches the ledger here just as "all" does in the other tests.
  RestoreResult r = Restore("");
  ASSERT_EQ(r.Outcomes.size(), 1u);
  EXPECT_EQ(r.Outcomes[0].Status, "written") << r.Outcomes[0].Reason;
  EXPECT_FALSE(Exists(ClaudeFile()));
  // The folder came with the activation and goes with it, while home_ existed before and has to
  // stay.
  EXPECT_FALSE(Exists(home_ + "/.claude"));
  EXPECT_TRUE(Exists(home_));
}

TEST_F(ProfilesActivateTest, ModelChangedByTheUserIsKeptAndReported) {
  Write(ClaudeFile(), kJSONC);
  Profile p = Save({{"claude", "ch1"}}, {{"claude", "m-1"}});
  ASSERT_EQ(Only(p.ID).Status, "written");
  // The quotes are part of the search text, so just the model value changes and the two gateway
  // keys stay as applied.
  Write(ClaudeFile(), ReplaceAll(Text(ClaudeFile()), "\"m-1\"", "\"m-mine\""));
  RestoreResult r = Restore(p.ID);
  ASSERT_EQ(r.Outcomes.size(), 1u);
  const ToolOutcome& o = r.Outcomes[0];
  // Still counts as written, because two of the three keys were taken back; the edited one is
  // listed in Kept and is missing from Keys.
  EXPECT_EQ(o.Status, "written") << o.Reason;
  EXPECT_EQ(o.Keys, (std::vector<std::string>{"env.ANTHROPIC_AUTH_TOKEN", "env.ANTHROPIC_BASE_URL"}));
  ASSERT_EQ(o.Kept.size(), 1u);
  EXPECT_EQ(o.Kept[0].Key, "env.ANTHROPIC_MODEL");
  EXPECT_EQ(o.Kept[0].Path, ClaudeFile());
  EXPECT_EQ(o.Kept[0].Reason, "「ANTHROPIC_MODEL」应用之后被你改过,已保留你的修改");
  const std::string now = Text(ClaudeFile());
  EXPECT_EQ(cfgedit::GetJSONString(now, {"env", "ANTHROPIC_MODEL"}), "m-mine");
  EXPECT_FALSE(cfgedit::GetJSON(now, {"env", "ANTHROPIC_BASE_URL"}));
  EXPECT_EQ(cfgedit::GetJSONString(now, {"env", "OTHER"}), "keep");
  // The ledger goes even though a key was kept: from here on that value belongs to the user.
  EXPECT_FALSE(Exists(Ledger("claude")));
}

TEST_F(ProfilesActivateTest, GeminiNeedsAPIKeySignInAndItsDotEnvIsNotTakenBackOnceEdited) {
  const std::string dir = home_ + "/.gemini";
  Profile p = Save({{"gemini", "ch1"}});
  // The sign-in check comes before any write: first without settings.json, then with an OAuth
  // sign-in, and both times .env must not appear.
  EXPECT_EQ(Only(p.ID).Reason, "还没有 Gemini 的 settings.json;请先在工具页用 API Key 接入一次,再切换档案");
  Write(dir + "/settings.json", "{\"security\": {\"auth\": {\"selectedType\": \"oauth-personal\"}}}");
  ToolOutcome skipped = Only(p.ID);
  EXPECT_EQ(skipped.Status, "skipped");
  EXPECT_EQ(skipped.Reason, "Gemini 当前不是 API Key 认证;请先在工具页接入网关后再切换档案");
  EXPECT_FALSE(Exists(dir + "/.env"));

  Write(dir + "/settings.json", "{\"security\": {\"auth\": {\"selectedType\": \"gemini-api-key\"}}}");
  Write(dir + "/.env", "# mine\nOTHER=1\n");
  ToolOutcome o = Only(p.ID);
  ASSERT_EQ(o.Status, "written") << o.Reason;
  EXPECT_EQ(o.FilePath, dir + "/.env");
  EXPECT_EQ(o.Keys, (std::vector<std::string>{"GEMINI_API_KEY", "GOOGLE_GEMINI_BASE_URL"}));
  auto env = cfgedit::ParseDotEnv(Text(dir + "/.env"));
  EXPECT_EQ(env["GOOGLE_GEMINI_BASE_URL"], kGateway);
  EXPECT_EQ(env["GEMINI_API_KEY"], "sk-deck-gemini");
  EXPECT_EQ(env["OTHER"], "1");

  // The added line touches none of the applied keys, yet it is enough to refuse the restore.
  // Claude's JSON, in the test above, is instead taken back key by key around an edit.
  Write(dir + "/.env", Text(dir + "/.env") + "MORE=2\n");
  RestoreResult r = Restore("all");
  ASSERT_EQ(r.Outcomes.size(), 1u);
  EXPECT_EQ(r.Outcomes[0].Status, "failed");
  EXPECT_EQ(r.Outcomes[0].Reason,
            "文件在应用之后被改动过(应用之后这个文件又被改动过),为避免覆盖已拒绝还原;检查该文件后重试,"
            "或在档案页丢弃该工具的账本");
  // A refused restore keeps its ledger, so the user can retry or discard it.
  EXPECT_TRUE(Exists(Ledger("gemini")));
}

TEST_F(ProfilesActivateTest, EachToolGetsItsOwnOutcome) {
  struct Case {
    std::string name;
    // Runs after the profile is saved and the tool is marked installed, so it can undo either
    // condition.
    std::function<void()> arrange;
    std::string tool;
    std::string status;
    // Compared as a prefix, since some reasons go on with details such as a parser message.
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"not in the catalogue", [] {}, "no-such-tool", "unsupported",
       "工具目录里没有这个工具,档案不会写它;请从档案里移除它"},
      {"target with a reason", [] {}, "aider", "unsupported",
       "该工具的配置是 YAML 文件,档案暂不托管;请在工具自己的页面里配置"},
      {"no target", [] {}, "codex", "unsupported", "这个工具的配置格式档案暂不托管,请在工具自己的页面里配置"},
      {"not installed", [this] { installed_.erase("claude"); }, "claude", "not-installed",
       "工具还没安装,档案不会替它创建配置;安装后再切换一次"},
      {"channel gone", [this] { gone_.insert("ch1"); }, "claude", "skipped",
       "档案里为这个工具选的渠道已不存在,已跳过;编辑档案重新选择渠道后再切换"},
      {"no folder", [this] { dirs_["claude"] = ""; }, "claude", "skipped",
       "找不到这个工具的配置目录,已跳过;确认工具已初始化过一次后重试"},
      {"token error", [this] { token_error_ = "no app"; }, "claude", "failed",
       "拿不到这个工具的网关令牌,请先在网关页确认已登录并重试:no app"},
      {"blank token", [this] { token_.clear(); }, "claude", "failed",
       "拿不到这个工具的网关令牌,请先在网关页确认已登录并重试"},
      {"not JSON", [this] { Write(ClaudeFile(), "{\"env\": [1,"); }, "claude", "failed", "配置文件不是有效的 JSON"},
      {"apply refused", [this] {
         applier_->fail_next = true;
         applier_->what = "文件被占用";
       }, "claude", "failed", "文件被占用;配置文件已保持原样,处理后重试"},
      {"apply failed without explanation", [this] {
         applier_->fail_next = true;
         applier_->raw = "disk full";
       }, "claude", "failed", "写入失败,配置文件已保持原样;检查文件是否只读或被占用后重试(disk full)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Saving has to come before arrange: Save refuses a mapping whose channel is gone, so the
    // "channel gone" case could not be set up the other way round.
    Profile p = Save({{c.tool, "ch1"}});
    // Marks tools such as codex and aider as installed, so that not-installed cannot hide the
    // outcome the case is about.
    installed_.insert(c.tool);
    c.arrange();
    // Read after arrange, because the "not JSON" case writes the file there, and that broken text
    // must survive too.
    const std::string before = Text(ClaudeFile());
    ToolOutcome o = Only(p.ID);
    EXPECT_EQ(o.Tool, c.tool);
    EXPECT_EQ(o.Status, c.status);
    EXPECT_TRUE(o.Reason.starts_with(c.reason)) << o.Reason;
    EXPECT_EQ(Text(ClaudeFile()), before) << "nothing written";
    EXPECT_FALSE(Exists(Ledger(c.tool)));
    // Back to the default arrangement.
    installed_ = {"claude", "gemini", "qwen-code", "quarn"};
    gone_.clear();
    dirs_.clear();
    token_ = "sk-deck-";
    token_error_.clear();
    applier_->what.clear();
    applier_->raw.clear();
    // Removes the broken file of the "not JSON" case, which would otherwise make the next cases
    // fail for the wrong reason.
    std::filesystem::remove_all(home_ + "/.claude");
  }
}

TEST_F(ProfilesActivateTest, ToolsFromBothMapsInOrderAndPersistSeesOnlyLiveChannels) {
  // gemini has a model but no channel. It still gets an outcome, because the tools are taken from
  // both maps.
  Profile p = Save({{"quarn", "ch1"}, {"claude", "ch2"}}, {{"gemini", "g-1"}});
  // Channel ch2 disappears after the save, so claude is still in the stored profile but is missing
  // from the copy given to the persist callback.
  gone_.insert("ch2");
  ToolRelayMapping persisted;
  auto r = mgr_->ActivateWith(p.ID, [&](const Profile& copy) -> Result<void> {
    persisted = copy.Mapping;
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(persisted, (ToolRelayMapping{{"quarn", "ch1"}}));
  ASSERT_EQ(r->Outcomes.size(), 3u);
  EXPECT_EQ(r->Outcomes[0].Tool, "claude");
  EXPECT_EQ(r->Outcomes[0].Reason, "档案里为这个工具选的渠道已不存在,已跳过;编辑档案重新选择渠道后再切换");
  EXPECT_EQ(r->Outcomes[1].Tool, "gemini");
  EXPECT_EQ(r->Outcomes[1].Reason, "档案没有给这个工具选渠道,已跳过;在档案里为它选一个渠道后再切换");
  EXPECT_EQ(r->Outcomes[2].Tool, "quarn");
  EXPECT_EQ(r->Outcomes[2].Status, "written") << r->Outcomes[2].Reason;
  EXPECT_EQ(cfgedit::GetJSONString(Text(home_ + "/.quarn/settings.json"), {"env", "QUARN_BASE_URL"}), kGateway);

  // A failing persist stops everything before any file is touched.
  Restore("all");
  auto refused = mgr_->ActivateWith(p.ID, [](const Profile&) -> Result<void> { return Fail("mapping locked"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "mapping locked");
  EXPECT_FALSE(Exists(home_ + "/.quarn/settings.json"));
}

TEST_F(ProfilesActivateTest, AgentSettingsFilesAreWrittenUnderTheSharedLock) {
  // Without an API key sign-in gemini would be skipped, and the list of lock states would be one
  // entry short.
  Write(home_ + "/.gemini/settings.json", "{\"security\": {\"auth\": {\"selectedType\": \"gemini-api-key\"}}}");
  Profile p = Save({{"claude", "ch1"}, {"gemini", "ch1"}, {"quarn", "ch1"}});
  ActivateResult r = Activate(p.ID);
  ASSERT_EQ(r.Outcomes.size(), 3u);
  for (const auto& o : r.Outcomes) EXPECT_EQ(o.Status, "written") << o.Tool << ": " << o.Reason;
  // Tools in order claude, gemini, quarn: the two agent settings files under the lock.
  EXPECT_EQ(applier_->lock_held, (std::vector<bool>{true, false, true}));
  // Reverts append to the same list as applies, so it is emptied before the restore is measured.
  applier_->lock_held.clear();
  RestoreResult back = Restore("all");
  ASSERT_EQ(back.Outcomes.size(), 3u);
  EXPECT_EQ(applier_->lock_held, (std::vector<bool>{true, false, true}));
  EXPECT_FALSE(Exists(home_ + "/.gemini/.env"));
}

TEST_F(ProfilesActivateTest, WholeRunErrorsAndBusy) {
  // A profile without tools is no error: the run succeeds with an empty list of outcomes.
  Profile empty = Save({});
  ActivateResult r = Activate(empty.ID);
  EXPECT_FALSE(r.Busy);
  EXPECT_EQ(r.ProfileID, empty.ID);
  EXPECT_TRUE(r.Outcomes.empty());

  auto missing = mgr_->Activate("0123456789abcdef");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "档案不存在,可能已被删除,请刷新列表");

  Profile p = Save({{"claude", "ch1"}});
  // Blanks count as an empty address, and the whole run fails instead of giving a result per tool.
  gateway_ = "  ";
  auto no_gateway = mgr_->Activate(p.ID);
  ASSERT_FALSE(no_gateway);
  EXPECT_EQ(no_gateway.error().message(), "网关地址为空,先启动网关再切换档案");

  gateway_ = kGateway;
  std::unique_lock held(mgr_->mu());
  ActivateResult busy = Activate(p.ID);
  // Busy arrives as a successful result with no outcomes, the same list an empty profile gives, so
  // a caller has to look at the flag to tell them apart.
  EXPECT_TRUE(busy.Busy);
  EXPECT_EQ(busy.ProfileID, p.ID);
  EXPECT_TRUE(busy.Outcomes.empty());
  EXPECT_FALSE(Exists(ClaudeFile()));
}

TEST_F(ProfilesActivateTest, RestoreWaitsForARunningActivation) {
  Profile p = Save({{"claude", "ch1"}});
  std::promise<void> in_apply, release;
  std::shared_future<void> released = release.get_future().share();
  // May run just once, since a promise cannot be set twice. That holds here: the second activation
  // returns Busy before it applies anything, and the restore goes through Revert, which does not
  // call the hook.
  applier_->on_apply = [&] {
    in_apply.set_value();
    released.wait();
  };
  std::thread activation([&] { Only(p.ID); });
  // From here the first activation is known to be stopped inside Apply, before its ledger exists.
  in_apply.get_future().wait();
  EXPECT_TRUE(Activate(p.ID).Busy) << "a second activation does not wait";

  std::atomic<bool> restoring = false;
  RestoreResult restored;
  std::thread restore([&] {
    restoring = true;
    restored = Restore("all");
  });
  // Gives the restore thread a chance to start while the activation is still blocked. The flag
  // says that the thread runs, not that it already waits; a restore that comes later finds the
  // finished ledger as well, so the checks below hold either way.
  for (int i = 0; i < 1000 && !restoring; ++i) std::this_thread::yield();
  release.set_value();
  activation.join();
  // restored is written by the other thread and may be read only after this join.
  restore.join();
  // Had it not waited, it would have found no ledger yet.
  ASSERT_EQ(restored.Outcomes.size(), 1u);
  EXPECT_EQ(restored.Outcomes[0].Status, "written");
  EXPECT_FALSE(Exists(ClaudeFile()));
}

TEST_F(ProfilesActivateTest, LedgerThatCannotBeSavedWithdrawsTheWrite) {
  Write(ClaudeFile(), kJSONC);
  Profile p = Save({{"claude", "ch1"}});
  // Every ledger write fails at its last step.
  auto saved_hook = atomicfile::SetWriteHookForTest([](std::string_view tmp) -> Result<void> {
    if (tmp.find("/profiles/state/") != std::string_view::npos) return Fail("disk full");
    return {};
  });
  ToolOutcome o = Only(p.ID);
  // The hook outlives the Manager's call, so it is put back at once and cannot disturb later
  // writes.
  atomicfile::SetWriteHookForTest(saved_hook);
  EXPECT_EQ(o.Status, "failed");
  EXPECT_TRUE(o.Reason.starts_with("写账本失败,已撤回本次写入:")) << o.Reason;
  EXPECT_EQ(Text(ClaudeFile()), kJSONC);
  // Exactly one revert, and a forced one; the file must then hold its original text again.
  EXPECT_EQ(applier_->forced, std::vector<bool>{true});
}

TEST_F(ProfilesActivateTest, MovedFolderAndOtherProfilesLedgers) {
  Write(ClaudeFile(), kJSONC);
  Profile a = Save({{"claude", "ch1"}});
  Profile b = Save({{"claude", "ch1"}});
  ASSERT_EQ(Only(a.ID).Status, "written");

  // The same values under another profile re-label the ledger without a write.
  ASSERT_EQ(Only(b.ID).Status, "unchanged");
  EXPECT_EQ(applier_->plans.size(), 1u);
  EXPECT_TRUE(Restore(a.ID).Outcomes.empty()) << "the ledger now answers to b";

  // The ledger still points to the file in the old folder. Writing to the new one would leave the
  // old values without a record, so the tool is skipped and the reason names the old file.
  dirs_["claude"] = home_ + "/elsewhere";
  ToolOutcome moved = Only(b.ID);
  EXPECT_EQ(moved.Status, "skipped");
  EXPECT_EQ(moved.Reason, "配置目录和上次切换时不一样(" + ClaudeFile() +
                              "),为避免写乱,已跳过;先还原或在档案页丢弃该工具的账本");
  dirs_.clear();

  // A ledger that cannot be opened shows up in every restore.
  Write(Ledger("quarn"), "{\"tool\":\"quarn\"}");
  RestoreResult r = Restore(a.ID);
  ASSERT_EQ(r.Outcomes.size(), 1u);
  EXPECT_EQ(r.Outcomes[0].Tool, "quarn");
  EXPECT_EQ(r.Outcomes[0].Status, "failed");
  r = Restore(b.ID);
  ASSERT_EQ(r.Outcomes.size(), 2u);
  EXPECT_EQ(r.Outcomes[0].Tool, "claude");
  EXPECT_EQ(r.Outcomes[0].Status, "written");
  EXPECT_EQ(Text(ClaudeFile()), kJSONC);
}

TEST_F(ProfilesActivateTest, DeletedFileRestoresAsUnchangedAndDropsTheLedger) {
  Write(ClaudeFile(), kJSONC);
  Profile p = Save({{"claude", "ch1"}});
  ASSERT_EQ(Only(p.ID).Status, "written");
  // With the file gone there is nothing to take back: the restore must neither recreate it nor
  // fail, just drop the ledger.
  ASSERT_TRUE(std::filesystem::remove(ClaudeFile()));
  RestoreResult r = Restore("all");
  ASSERT_EQ(r.Outcomes.size(), 1u);
  EXPECT_EQ(r.Outcomes[0].Status, "unchanged") << r.Outcomes[0].Reason;
  EXPECT_FALSE(Exists(Ledger("claude")));
  EXPECT_FALSE(Exists(ClaudeFile()));
}

TEST(ProfilesTargets, AddressesAndModelsPerTool) {
  struct Case {
    std::string tool;
    std::string gateway;
    std::string model;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // The gateway address is normalised per tool: claude drops the trailing /v1/ of its input,
  // qwen-code gains a /v1 that its input lacks. The model " q " is trimmed to "q", and gemini gets
  // no model entry at all.
  const std::vector<Case> cases = {
      {"claude", "http://localhost:1/v1/", "m",
       {{"env.ANTHROPIC_BASE_URL", "http://localhost:1"}, {"env.ANTHROPIC_AUTH_TOKEN", "tok"},
        {"env.ANTHROPIC_MODEL", "m"}}},
      {"qwen-code", "http://localhost:1", " q ",
       {{"OPENAI_BASE_URL", "http://localhost:1/v1"}, {"OPENAI_API_KEY", "tok"}, {"OPENAI_MODEL", "q"}}},
      {"gemini", "http://localhost:1", "ignored",
       {{"GOOGLE_GEMINI_BASE_URL", "http://localhost:1"}, {"GEMINI_API_KEY", "tok"}}},
  };
  for (const auto& c : cases) {
    auto tool = toolreg::Lookup(c.tool);
    auto target = toolreg::LookupProfileTarget(c.tool);
    ASSERT_TRUE(tool && target) << c.tool;
    std::vector<std::pair<std::string, std::string>> got;
    // dotted joins the path parts, so env and ANTHROPIC_MODEL become env.ANTHROPIC_MODEL. The
    // lists are compared in order, which also fixes the order of the targets.
    for (const auto& t : buildTargets(c.gateway, "tok", c.model, *tool, *target)) got.emplace_back(dotted(t.path), t.value);
    EXPECT_EQ(got, c.want) << c.tool;
  }
}

TEST(ProfilesTargets, GeminiSignInGate) {
  testutil::TempDir tmp{"profiles-gemini"};
  const std::string not_key = "Gemini 当前不是 API Key 认证;请先在工具页接入网关后再切换档案";
  struct Case {
    std::string name;
    std::optional<std::string> settings;  // nothing: no file
    // Empty means that the gate lets the tool through, as it answers with an empty reason.
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "还没有 Gemini 的 settings.json;请先在工具页用 API Key 接入一次,再切换档案"},
      {"api key, with a comment", "{\n  // mine\n  \"security\": {\"auth\": {\"selectedType\": \"gemini-api-key\"}}\n}", ""},
      {"oauth", "{\"security\": {\"auth\": {\"selectedType\": \"oauth-personal\"}}}", not_key},
      {"not a string", "{\"security\": {\"auth\": {\"selectedType\": [\"gemini-api-key\"]}}}", not_key},
      {"not JSON", "{\"security\": ", not_key},
  };
  for (const auto& c : cases) {
    // A folder per case keeps one case's settings.json out of the next, above all out of "no
    // file".
    const std::string dir = tmp.path() + "/" + ReplaceAll(c.name, " ", "-");
    ASSERT_TRUE(MkdirAll(dir));
    if (c.settings) std::ofstream(dir + "/settings.json") << *c.settings;
    const std::string got = geminiAPIKeyAuthGate(dir);
    // Every string starts with an empty prefix, so the passing case needs a comparison of its own.
    if (c.want_prefix.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_TRUE(got.starts_with(c.want_prefix)) << c.name << ": " << got;
    }
  }
  // A settings path that cannot be read as a file.
  ASSERT_TRUE(MkdirAll(tmp.path() + "/dir/settings.json"));
  EXPECT_TRUE(geminiAPIKeyAuthGate(tmp.path() + "/dir").starts_with("读不到 Gemini settings.json:"));
}

TEST(ProfilesTargets, MissingDirsOutermostFirst) {
  testutil::TempDir tmp{"profiles-dirs"};
  // Parents come before children, the order in which the folders can be created; a folder that
  // exists, like the temporary one, is not listed.
  EXPECT_EQ(missingDirs(tmp.path() + "/a/b"),
            (std::vector<std::string>{tmp.path() + "/a", tmp.path() + "/a/b"}));
  EXPECT_TRUE(missingDirs(tmp.path()).empty());
}

}  // namespace
}  // namespace deck::profiles
