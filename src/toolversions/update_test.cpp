/*
 * Tests a version-management service from the outside: updates, rollbacks, pre-update checks and
 * version changes found by observation. One fixture builds the service on a temporary folder with
 * a fake installer, transport and clock, so nothing is installed and replies are scripted. Each
 * test sets the fakes, calls the service, then compares three views of the result: the returned
 * value, the calls the fakes recorded, and the JSON state file with the backup folders on disk.
 * The state file carries lastSeen, history, skipped versions and pending reports from one call to
 * the next, so the order of calls within a test matters.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"
#include "toolversions/fakes_test.h"
#include "toolversions/toolversions.h"

namespace deck::toolversions {
namespace {

using fakes::FakeInstaller;
using fakes::FakeTransport;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The registry option returns this address, so latest-version lookups go here and not to the two
// registry addresses set in the fixture's environment.
constexpr const char* kMine = "http://mine.test/npm";
constexpr const char* kNotes = "http://notes.test";
const std::string kLatestURL = std::string(kMine) + "/@openai/codex/latest";

// A stand-in rule: an "old_key" line in Codex's config.toml stops working at 0.142.0.
compat::Rule oldKeyRule(const std::string& fix) {
  compat::Rule r;
  r.ID = "codex.old-key";
  r.Tool = "codex";
  // With this boundary, going from 0.141.0 to 0.142.0 brings the rule into force, while a copy
  // already at 0.142.0 is under it before any update.
  r.Since = "0.142.0";
  r.Severity = std::string(compat::kBreaksLoad);
  r.Fix = fix;
  r.TitleZh = "旧键";
  r.TitleEn = "Old key";
  // A plain substring search: it gives one hit however often old_key occurs, and none when
  // config.toml is not among the inputs.
  r.Detect = [](const compat::Input& in) {
    std::vector<compat::Hit> hits;
    auto it = in.Files.find("config.toml");
    if (it != in.Files.end() && it->second.Content.find("old_key") != std::string::npos) {
      hits.push_back({"config.toml", "old_key", "old_key = 1"});
    }
    return hits;
  };
  return r;
}

// Member order matters. The service gets raw pointers to clock and eng and callbacks that capture
// this, so svc is declared last and destroyed first, while dir comes first and outlives everything
// that uses its path.
struct UpdateService : ::testing::Test {
  testutil::TempDir dir{"toolversions-update"};
  std::shared_ptr<FakeTransport> net = std::make_shared<FakeTransport>();
  std::shared_ptr<FakeInstaller> inst = std::make_shared<FakeInstaller>();
  FakeClock clock;
  EnvLookupRestore env = SetEnvLookupForTest(EnvFromMap({{"KAVRA_NPM_REGISTRY_URL", "http://official.test"},
                                                         {"KAVRA_CN_MIRROR_URL", "http://mirror.test"},
                                                         {"KAVRA_RELEASE_NOTES_URL", kNotes}}));
  compat::Engine eng;
  std::vector<std::string> probed;  // the live probe's programs
  std::vector<std::string> healthMessages;
  // Read by make(), so a test that changes it must build a new service for it to take effect.
  bool withEngine = true;
  std::unique_ptr<Service> svc;

  // Fills in the engine and the installer before the first make(). Tests may still change eng,
  // inst and healthMessages afterwards, because the service reaches them through pointers or
  // callbacks; a replaced net needs another make().
  void SetUp() override {
    atomicfile::ResetNotes();
    eng.Home = dir.path() + "/home";
    // An empty map keeps the variables of the machine running the tests away from the engine.
    eng.Getenv = EnvFromMap({});
    eng.BackupRoot = dir.path() + "/data/upgrade-backups";
    eng.Now = &clock;
    // Records which program would have been run and returns canned output, so a probe starts no
    // process and tests can check the path it chose.
    eng.Runner = [this](const Context&, const std::string& program, const std::vector<std::string>&,
                        const std::vector<std::string>&) {
      probed.push_back(program);
      return compat::RunOutcome{"features ok\n", 0, std::nullopt};
    };
    // The starting config has no old_key, so oldKeyRule finds nothing until a test rewrites this
    // file.
    write(codexConfig(), "model = \"gpt-5\"\n");
    inst->plan.Cmd = "/usr/bin/npm";
    inst->plan.CanPin = true;
    // The fake installer moves the detected copy to the version asked for.
    inst->update = [this](const std::string& tool, const std::string& version) -> Result<installer::InstallResult> {
      // An empty version means the installer chooses, and 0.150.0 marks that choice. Storing the
      // result in inst->tools lets a following update start from it: after 1.0.1 is installed, the
      // next update records 1.0.1 as its "from".
      const std::string v = version.empty() ? "0.150.0" : version;
      inst->tools[tool].Version = v;
      installer::InstallResult r;
      r.Tool = tool;
      r.Success = true;
      r.Version = v;
      r.Message = "updated";
      return r;
    };
    svc = make();
  }
  // Each call builds a separate service on the same state folder. A second one therefore sees what
  // the first saved to disk, which is how tests check persistence.
  std::unique_ptr<Service> make() {
    Options o;
    o.installer = inst;
    o.stateDir = dir.path() + "/data";
    o.registry = [] { return std::string(kMine); };
    o.runningSessions = [](const std::string& t) { return t == "codex" ? 1 : 0; };
    // The client is built around the transport net points to at this moment; assigning net later
    // does not reach an existing service.
    o.http = platform::http::Client(net);
    o.now = &clock;
    o.classifyOrigin = [](std::string_view) { return std::string("npm"); };
    o.installCopies = [](std::string_view, std::string_view) { return std::vector<std::string>{}; };
    if (withEngine) o.compat = &eng;
    // Evaluated when the service calls it, so a test can set healthMessages after SetUp has built
    // the service.
    o.health = [this](const std::string&) { return healthMessages; };
    return std::make_unique<Service>(std::move(o));
  }
  std::string codexConfig() const { return dir.path() + "/home/.codex/config.toml"; }
  // A fatal assertion returns from this helper alone and the calling test goes on. The temporary
  // stream closes at the end of its statement, so the text is on disk when the helper returns.
  void write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(MkdirAll(ParentDir(path)));
    std::ofstream(path, std::ios::binary) << text;
  }
  // Sets the detected copy directly, with no entry in inst->updates. The last field is the program
  // path that the live probe is expected to run.
  void installCodex(const std::string& v) {
    inst->tools["codex"] = installer::ToolStatus{"codex", true, v, "", false, "/npm/bin/codex"};
  }
  void latest(const std::string& v) { net->Set(kLatestURL, {200, Json{{"version", v}}.dump()}); }
  // Reads the file anew on each call. A missing file becomes an empty object, so tests that must
  // prove nothing was written check for the file itself.
  Json state() { return Json::parse(ReadFile(dir.path() + "/data/toolversions.json").value_or("{}")); }
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error_code overload a missing folder gives an empty range instead of an exception,
    // so "no backup taken" comes back as an empty list.
    for (const auto& e : fs::directory_iterator(eng.BackupRoot + "/codex", ec)) out.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted to keep results stable.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(UpdateService, UpdateBacksUpInstallsRecordsAndReports) {
  installCodex("0.141.0");
  latest("0.142.0");
  // The target is marked as skipped first, so that its removal by the update can be seen in the
  // state below.
  ASSERT_TRUE(svc->skip("codex", "0.142.0"));
  healthMessages = {"model_reasoning_effort 无效"};
  auto out = svc->UpdateWithReport(Context(), "codex", "");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->install.Success);
  EXPECT_EQ(out->install.Version, "0.142.0");
  // The empty target was resolved through the registry, and the installer is given that exact
  // version rather than being left to choose.
  EXPECT_EQ(inst->updates, std::vector<std::string>{"codex@0.142.0"});

  // The backup is taken before the installer runs and named in history and report.
  auto folders = backups();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(folders[0].ends_with("-before-upgrade")) << folders[0];
  Json s = state();
  ASSERT_EQ(s["history"]["codex"].size(), 1u);
  EXPECT_EQ(s["history"]["codex"][0]["from"], "0.141.0");
  EXPECT_EQ(s["history"]["codex"][0]["to"], "0.142.0");
  EXPECT_EQ(s["history"]["codex"][0]["source"], "deck");
  EXPECT_EQ(s["history"]["codex"][0]["backupId"], folders[0]);
  EXPECT_EQ(s["lastSeen"]["codex"], "0.142.0");
  EXPECT_FALSE(s["skipped"].contains("codex"));

  ASSERT_TRUE(out->report);
  const PostUpdateReport& r = *out->report;
  EXPECT_EQ(r.from, "0.141.0");
  EXPECT_EQ(r.to, "0.142.0");
  EXPECT_EQ(r.source, "deck");
  EXPECT_EQ(r.backupId, folders[0]);
  EXPECT_TRUE(r.canRollback);
  // canRollback comes from planning an install of the old version, so the last plan asked for is
  // 0.141.0, not the version just installed.
  EXPECT_EQ(inst->plans.back(), "codex@0.141.0");
  ASSERT_TRUE(r.probe);
  EXPECT_EQ(probed, std::vector<std::string>{"/npm/bin/codex"});
  EXPECT_EQ(r.probe->Version, "0.142.0");
  // The health message becomes a finding of its own beside the probe; with no rules set in the
  // engine it is the single one.
  ASSERT_EQ(r.probe->Findings.size(), 1u);
  const compat::Finding& h = r.probe->Findings[0];
  EXPECT_EQ(h.RuleID, "health");
  EXPECT_EQ(h.Severity, "deprecated");
  EXPECT_EQ(h.Fix, "manual");
  EXPECT_EQ(h.TitleZh, "配置检查提示");
  EXPECT_EQ(h.TitleEn, "Config check");
  EXPECT_EQ(h.DetailEn, healthMessages[0]);
  EXPECT_EQ(h.Applies, "yes");
  EXPECT_FALSE(r.migrationAvailable);

  Json j = *out;
  EXPECT_EQ(j["install"]["version"], "0.142.0");
  EXPECT_EQ(j["report"]["source"], "deck");
  EXPECT_EQ(j["report"]["probe"]["findings"][0]["ruleId"], "health");
}

// An update with nothing to do succeeds but has no report and leaves no trace: no installer call,
// no backup, no state file.
TEST_F(UpdateService, AnswersWithoutChange) {
  struct Case {
    std::string name, installed, registry, target, message;
    // An explicit target equal to the installed version needs no registry request, while an empty
    // target costs one. With 0.143.0 installed and 0.142.0 as the latest, an empty target does not
    // downgrade.
    int registryAsks;
  } cases[] = {
      {"latest is installed", "0.142.0", "0.142.0", "", "已是这个版本", 1},
      {"explicit equals installed", "0.142.0", "0.150.0", "0.142.0", "已是这个版本", 0},
      {"newer than registry", "0.143.0", "0.142.0", "", "已安装的 0.143.0 比包仓库的最新版 0.142.0 还新,未做改动", 1},
  };
  for (const auto& c : cases) {
    // A fresh transport restarts the request count for each case, and the service must be rebuilt
    // to use it.
    net = std::make_shared<FakeTransport>();
    inst->updates.clear();
    svc = make();
    installCodex(c.installed);
    latest(c.registry);
    auto out = svc->UpdateWithReport(Context(), "codex", c.target);
    ASSERT_TRUE(out) << c.name;
    EXPECT_TRUE(out->install.Success) << c.name;
    EXPECT_EQ(out->install.Version, c.installed) << c.name;
    EXPECT_EQ(out->install.Message, c.message) << c.name;
    EXPECT_FALSE(out->report) << c.name;
    EXPECT_TRUE(inst->updates.empty()) << c.name;
    EXPECT_EQ(net->Count(kMine), static_cast<size_t>(c.registryAsks)) << c.name;
    EXPECT_TRUE(backups().empty()) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() + "/data/toolversions.json")) << c.name;
  }
}

// Going back is allowed when the version is named: 0.142.0 to 0.141.0 is installed and recorded
// like any other update, unlike the empty target that finds a newer copy in place.
TEST_F(UpdateService, OlderTargetAndUnknownLatestStillInstall) {
  installCodex("0.142.0");
  auto older = svc->UpdateWithReport(Context(), "codex", "0.141.0");
  ASSERT_TRUE(older);
  EXPECT_TRUE(older->install.Success);
  EXPECT_EQ(state()["history"]["codex"][0]["from"], "0.142.0");
  EXPECT_EQ(state()["history"]["codex"][0]["to"], "0.141.0");

  // No registry answers: the installer picks its own latest.
  auto own = svc->UpdateWithReport(Context(), "codex", "");
  ASSERT_TRUE(own);
  // Nothing follows the @ because the version passed was empty; the fake then settles on 0.150.0.
  EXPECT_EQ(inst->updates.back(), "codex@");
  EXPECT_EQ(own->install.Version, "0.150.0");

  // An unsupported tool is an error, not an outcome with Success false.
  auto refused = svc->UpdateWithReport(Context(), "opencode", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "opencode 不支持版本管理");
}

TEST_F(UpdateService, OnlyReleaseNumbersReachTheInstaller) {
  installCodex("0.141.0");
  struct Case {
    std::string version;
    bool passes;
  } cases[] = {
      {"0.142.0", true},        {"1.0.0-beta.1", true}, {"v2.0.0", true},
      {"file:../evil", false},  {"latest", false},      {"git+https://x.test/r", false},
      {"1.0.0 --force", false}, {"../../x", false},     {"1.0.0;id", false},
  };
  // The accepted targets each differ from the version installed before them. An equal one would be
  // answered without an installer call and break the count of one.
  for (const auto& c : cases) {
    inst->updates.clear();
    auto out = svc->UpdateWithReport(Context(), "codex", c.version);
    EXPECT_EQ(out.has_value(), c.passes) << c.version;
    EXPECT_EQ(inst->updates.size(), c.passes ? 1u : 0u) << c.version;
    // The check applies the same version test as the update, so a target refused by one is refused
    // by the other.
    EXPECT_EQ(svc->PreUpdateCheck(Context(), "codex", c.version).has_value(), c.passes) << c.version;
    if (!c.passes) {
      EXPECT_TRUE(out.error().message().starts_with("版本号无效: ")) << out.error().message();
    }
  }
  // A registry answering with something else than a version is not followed.
  inst->updates.clear();
  // The bad answer is treated like an unknown latest version: the update goes ahead with an empty
  // version instead of failing or passing the text on.
  latest("file:/tmp/x");
  ASSERT_TRUE(svc->UpdateWithReport(Context(), "codex", ""));
  EXPECT_EQ(inst->updates, std::vector<std::string>{"codex@"});
}

TEST_F(UpdateService, FailedBackupCancelsBeforeTheInstaller) {
  installCodex("0.141.0");
  latest("0.142.0");
  // A regular file sits where the tool's backup folder has to be, so the backup cannot be created.
  write(eng.BackupRoot + "/codex", "not a folder");
  auto out = svc->UpdateWithReport(Context(), "codex", "");
  // The cancelled update is still a returned outcome, with Success false and the version that
  // remains installed; it is not an error.
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->install.Success);
  EXPECT_EQ(out->install.Version, "0.141.0");
  EXPECT_TRUE(out->install.Message.starts_with(
      "升级前备份配置失败，已取消升级 / config backup failed, update cancelled: "))
      << out->install.Message;
  EXPECT_FALSE(out->report);
  EXPECT_TRUE(inst->updates.empty());
  EXPECT_FALSE(fs::exists(dir.path() + "/data/toolversions.json"));
}

// Covers both ways an installer can fail. A result without Success comes back as an outcome
// carrying its message; an error from the installer call is passed on as an error.
TEST_F(UpdateService, FailedInstallLeavesTheStateAlone) {
  installCodex("0.141.0");
  latest("0.142.0");
  inst->update = [](const std::string& tool, const std::string&) -> Result<installer::InstallResult> {
    installer::InstallResult r;
    r.Tool = tool;
    r.Message = "npm failed";
    return r;
  };
  auto out = svc->UpdateWithReport(Context(), "codex", "");
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->install.Success);
  EXPECT_EQ(out->install.Message, "npm failed");
  EXPECT_FALSE(out->report);
  // Neither history nor lastSeen is saved for an install that failed, so the file is not even
  // created.
  EXPECT_FALSE(fs::exists(dir.path() + "/data/toolversions.json"));

  inst->update = [](const std::string&, const std::string&) -> Result<installer::InstallResult> {
    return Fail(Error("runner gone"));
  };
  auto err = svc->UpdateWithReport(Context(), "codex", "");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "runner gone");
}

TEST_F(UpdateService, UnsavedHistoryIsToldInTheMessage) {
  installCodex("0.141.0");
  // A folder where the state file belongs cannot be replaced by a file.
  ASSERT_TRUE(MkdirAll(dir.path() + "/data/toolversions.json/x"));
  auto out = svc->UpdateWithReport(Context(), "codex", "0.142.0");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->install.Success);
  // The tool has already changed by the time saving fails, so the outcome stays a success and the
  // problem is appended to the installer's own "updated" message.
  EXPECT_TRUE(out->install.Message.starts_with("updated(回退记录保存失败:")) << out->install.Message;
  EXPECT_TRUE(out->install.Message.ends_with(")"));
  EXPECT_TRUE(out->report);
}

TEST_F(UpdateService, SkippedVersionClearedOnlyByAnUpdateThatReachesIt) {
  struct Case {
    std::string target;
    bool kept;
  } cases[] = {{"1.2.0", false}, {"1.3.0", false}, {"1.1.9", true}};
  for (const auto& c : cases) {
    // State carries over between the cases, so the installed version and the skip are set again
    // each time.
    installCodex("1.0.0");
    ASSERT_TRUE(svc->skip("codex", "1.2.0"));
    ASSERT_TRUE(svc->UpdateWithReport(Context(), "codex", c.target));
    EXPECT_EQ(state()["skipped"].contains("codex"), c.kept) << c.target;
  }
}

TEST_F(UpdateService, HistoryKeepsTheFiveNewest) {
  installCodex("1.0.0");
  // Six updates make six changes, 1.0.0 to 1.0.1 up to 1.0.5 to 1.0.6. The first is dropped, and
  // the rest stay oldest first, so index 0 starts from 1.0.1 and index 4 ends at 1.0.6.
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(svc->UpdateWithReport(Context(), "codex", "1.0." + std::to_string(i)));
  Json h = state()["history"]["codex"];
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h[0]["from"], "1.0.1");
  EXPECT_EQ(h[4]["to"], "1.0.6");
}

TEST_F(UpdateService, RollbacksWalkBackThroughTheHistory) {
  installCodex("0.140.0");
  // The first sighting sets the baseline and reports nothing. The next observation, 0.141.0, adds
  // an entry without a backup, and the update to 0.142.0 adds a second entry with one.
  ASSERT_TRUE(svc->ObserveVersions(Context(), {{"codex", "0.140.0"}}, nullptr).empty());
  installCodex("0.141.0");
  ASSERT_EQ(svc->ObserveVersions(Context(), {{"codex", "0.141.0"}}, nullptr).size(), 1u);
  ASSERT_TRUE(svc->UpdateWithReport(Context(), "codex", "0.142.0"));
  const std::string backupId = state()["history"]["codex"][1]["backupId"];
  // Cleared here because the update above also planned a rollback; the emptiness check below must
  // cover the rollback alone.
  inst->plans.clear();

  auto first = svc->RollbackWithReport(Context(), "codex");
  ASSERT_TRUE(first);
  EXPECT_EQ(inst->updates.back(), "codex@0.141.0");
  EXPECT_TRUE(first->install.Success);
  EXPECT_EQ(first->install.Message, "已回退到 0.141.0");
  ASSERT_TRUE(first->report);
  EXPECT_EQ(first->report->from, "0.142.0");
  EXPECT_EQ(first->report->to, "0.141.0");
  EXPECT_EQ(first->report->source, "rollback");
  EXPECT_EQ(first->report->backupId, backupId);
  EXPECT_FALSE(first->report->canRollback);
  EXPECT_TRUE(inst->plans.empty());  // a rollback is never offered a rollback
  EXPECT_EQ(state()["lastSeen"]["codex"], "0.141.0");
  // A rollback removes the entry it used and adds none. That is why repeated rollbacks go 0.142.0,
  // 0.141.0, 0.140.0 rather than switching between two versions.
  EXPECT_EQ(state()["history"]["codex"].size(), 1u);

  auto second = svc->RollbackWithReport(Context(), "codex");
  ASSERT_TRUE(second);
  EXPECT_EQ(inst->updates.back(), "codex@0.140.0");
  EXPECT_EQ(second->report->to, "0.140.0");
  // The entry used here came from an observed change, for which no backup was taken, so there is
  // no id to report.
  EXPECT_EQ(second->report->backupId, "");

  auto none = svc->RollbackWithReport(Context(), "codex");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->install.Success);
  EXPECT_EQ(none->install.Message, "没有可回退的版本记录(只记录经 Deck 完成的更新和 Deck 发现的版本变化)");
  EXPECT_FALSE(none->report);
  // One update and two rollbacks; the attempt with an empty history never got to the installer.
  EXPECT_EQ(inst->updates.size(), 3u);
}

TEST_F(UpdateService, FailedRollbackKeepsTheEntry) {
  installCodex("1.0.0");
  ASSERT_TRUE(svc->UpdateWithReport(Context(), "codex", "1.0.1"));
  inst->update = [](const std::string& tool, const std::string&) -> Result<installer::InstallResult> {
    installer::InstallResult r;
    r.Tool = tool;
    r.Message = "registry down";
    return r;
  };
  auto out = svc->RollbackWithReport(Context(), "codex");
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->install.Success);
  EXPECT_EQ(out->install.Message, "registry down");
  // The entry is given up only after a successful install, so the same rollback can be tried
  // again.
  EXPECT_EQ(state()["history"]["codex"].size(), 1u);
  EXPECT_EQ(state()["lastSeen"]["codex"], "1.0.1");
}

TEST_F(UpdateService, ObservedChangesWaitUntilDismissed) {
  auto pathOf = [](const std::string& tool) { return "/seen/" + tool; };
  // Blank or "unknown" versions do not touch the baseline. Codex therefore still counts as 0.140.0
  // in the last step and is reported from there, while claude, blank at first, gets its first real
  // sighting at 2.0.0. The opencode entry is dropped, as lastSeen shows below.
  struct Step {
    std::map<std::string, std::string> observed;
    size_t reports;
  } steps[] = {
      {{{"codex", "0.140.0"}, {"gemini", "unknown"}, {"claude", "  "}}, 0},  // first sighting only
      {{{"codex", " 0.140.0 "}}, 0},                                         // unchanged
      {{{"codex", "unknown"}, {"opencode", "1.0"}}, 0},                      // ignored
      {{{"codex", "0.141.0"}, {"claude", "2.0.0"}}, 1},                      // claude seen first now
  };
  std::vector<PostUpdateReport> last;
  for (const auto& s : steps) {
    last = svc->ObserveVersions(Context(), s.observed, pathOf);
    EXPECT_EQ(last.size(), s.reports);
  }
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].tool, "codex");
  EXPECT_EQ(last[0].from, "0.140.0");
  EXPECT_EQ(last[0].to, "0.141.0");
  EXPECT_EQ(last[0].source, "external");
  EXPECT_TRUE(last[0].canRollback);
  ASSERT_TRUE(last[0].probe);
  // The path comes from the callback passed to ObserveVersions, and a first sighting is not
  // probed, so claude is absent.
  EXPECT_EQ(probed, std::vector<std::string>{"/seen/codex"});
  Json s = state();
  // ordered_json compares objects with their key order, so this also requires the tools to be
  // stored in this sequence.
  EXPECT_EQ(s["lastSeen"], (Json{{"claude", "2.0.0"}, {"codex", "0.141.0"}}));
  EXPECT_FALSE(s["history"].contains("claude"));
  EXPECT_EQ(s["history"]["codex"][0]["source"], "external");
  EXPECT_FALSE(s["history"]["codex"][0].contains("backupId"));

  // A new service reads the pending report back from the file.
  auto again = make();
  auto pending = again->PendingChanges();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(Json(pending[0]), Json(last[0]));

  const auto before = fs::last_write_time(dir.path() + "/data/toolversions.json");
  ASSERT_TRUE(again->DismissChange("gemini"));  // nothing pending: nothing written
  EXPECT_EQ(fs::last_write_time(dir.path() + "/data/toolversions.json"), before);
  ASSERT_TRUE(again->DismissChange("codex"));
  EXPECT_TRUE(again->PendingChanges().empty());
  // Another service reads the file again, which shows that the dismissal was saved and not just
  // dropped from memory.
  EXPECT_TRUE(make()->PendingChanges().empty());
}

TEST_F(UpdateService, RollbackOfferedOnlyWhenTheOldVersionCanBePinned) {
  struct Case {
    std::string name, cmd;
    bool pin, planFails, want;
  } cases[] = {
      {"runner that pins", "/usr/bin/npm", true, false, true},
      {"runner without pin", "/usr/bin/npm", false, false, false},
      {"no runner", "", true, false, false},
      {"planning fails", "/usr/bin/npm", true, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    inst->plan.Cmd = c.cmd;
    inst->plan.CanPin = c.pin;
    if (c.planFails) inst->planError = Error("codex 尚未安装");
    // A report needs a version change, so each case moves one step on: 1.0.0 to 1.0.1, then 1.0.1
    // to 1.0.2, and so on. Only the first case has to set the baseline.
    const std::string from = "1.0." + std::to_string(n), to = "1.0." + std::to_string(n + 1);
    if (n == 0) svc->ObserveVersions(Context(), {{"codex", from}}, nullptr);
    auto got = svc->ObserveVersions(Context(), {{"codex", to}}, nullptr);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].canRollback, c.want) << c.name;
    // A planning error left in place would carry over into any case added after this one.
    inst->planError.reset();
    ++n;
  }
}

TEST_F(UpdateService, UpdateClearsThePendingReport) {
  installCodex("1.0.0");
  svc->ObserveVersions(Context(), {{"codex", "1.0.0"}}, nullptr);
  svc->ObserveVersions(Context(), {{"codex", "1.0.1"}}, nullptr);
  ASSERT_EQ(svc->PendingChanges().size(), 1u);
  // ObserveVersions is handed its versions and does not alter the fake installer, so the detected
  // copy is brought to 1.0.1 by hand before the update.
  installCodex("1.0.1");
  ASSERT_TRUE(svc->UpdateWithReport(Context(), "codex", "1.0.2"));
  EXPECT_TRUE(svc->PendingChanges().empty());
}

TEST_F(UpdateService, PreUpdateCheckShowsWhatTheTargetBrings) {
  installCodex("0.141.0");
  latest("0.142.0");
  write(codexConfig(), "old_key = 1\n");
  write(dir.path() + "/home/.codex/.env", "X=1\n");
  // Two releases are offered but one note is expected: 0.142.0 is what the update brings, while
  // 0.141.0 is already installed.
  net->Set(std::string(kNotes) + "/api/releases.json",
           {200, Json{{"schema", 1},
                      {"items",
                       {{{"tool", "codex"}, {"version", "0.142.0"}, {"hook", "new"}, {"url", "u"}},
                        {{"tool", "codex"}, {"version", "0.141.0"}, {"hook", "old"}, {"url", "u"}}}}}
                     .dump()});
  // Works although the service already exists, because it holds a pointer to eng rather than a
  // copy.
  eng.Rules = {oldKeyRule("auto")};
  auto c = svc->PreUpdateCheck(Context(), "codex", "");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->current, "0.141.0");
  EXPECT_EQ(c->target, "0.142.0");
  ASSERT_EQ(c->notes.size(), 1u);
  EXPECT_EQ(c->notes[0].version, "0.142.0");
  ASSERT_EQ(c->willApply.size(), 1u);
  EXPECT_EQ(c->willApply[0].RuleID, "codex.old-key");
  EXPECT_TRUE(c->alreadyPresent.empty());
  EXPECT_TRUE(c->migrationAvailable);
  EXPECT_EQ(c->runningSessions, 1);
  EXPECT_TRUE(c->canPinVersion);
  EXPECT_EQ(c->origin, "npm");
  EXPECT_TRUE(c->backup.enabled);
  EXPECT_EQ(c->backup.dir, eng.BackupRoot + "/codex");
  EXPECT_TRUE(std::find(c->backup.files.begin(), c->backup.files.end(), codexConfig()) != c->backup.files.end());
  EXPECT_TRUE(std::is_sorted(c->backup.files.begin(), c->backup.files.end()));

  // Already at the rule's version the finding is one in force.
  installCodex("0.142.0");
  // The installed copy is now at the rule's boundary, so moving on to 0.143.0 brings nothing new
  // and the finding shifts from willApply to alreadyPresent.
  auto at = svc->PreUpdateCheck(Context(), "codex", "0.143.0");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->target, "0.143.0");
  EXPECT_TRUE(at->willApply.empty());
  EXPECT_EQ(at->alreadyPresent.size(), 1u);
}

TEST_F(UpdateService, PreUpdateCheckWithoutEngineOrNetwork) {
  withEngine = false;
  // Rebuilt so that the options are made without the engine.
  svc = make();
  installCodex("0.141.0");
  auto c = svc->PreUpdateCheck(Context(), "codex", "");
  // Failed lookups do not fail the check. The target stays empty and each problem is given in its
  // own field, so the remaining results can still be used.
  ASSERT_TRUE(c);
  EXPECT_EQ(c->target, "");
  EXPECT_TRUE(c->targetError.starts_with("无法连接包仓库获取最新版本")) << c->targetError;
  EXPECT_TRUE(c->notesError.starts_with("更新说明暂时拿不到(不影响更新):")) << c->notesError;
  Json j = *c;
  // With backups off the JSON has no folder key at all, and empty lists are written as arrays
  // rather than null.
  EXPECT_EQ(j["backup"], (Json{{"enabled", false}, {"files", Json::array()}}));
  EXPECT_EQ(j["willApply"], Json::array());
  EXPECT_EQ(j["alreadyPresent"], Json::array());
  EXPECT_EQ(j["notes"], Json::array());

  // With no engine a report has no probe and an update takes no backup.
  auto out = svc->UpdateWithReport(Context(), "codex", "0.142.0");
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->report);
  EXPECT_FALSE(out->report->probe);
  EXPECT_EQ(Json(*out->report)["probe"], nullptr);
  EXPECT_TRUE(backups().empty());

  auto refused = svc->PreUpdateCheck(Context(), "aider", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "aider 不支持版本管理");
}

}  // namespace
}  // namespace deck::toolversions
